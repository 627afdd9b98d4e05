/*
 * Turns the raw bytes of an HTTP answer into server-sent events, however the bytes are cut into
 * pieces. EventStreamReader gathers the head up to its blank line, then passes the body, through
 * ChunkDecoder when it is chunked, into a line buffer whose finished lines go to SSEParser. Each
 * stage keeps its unfinished part for the next call, so pieces must arrive in order. Broken
 * framing or an oversized buffer throws a TransportError. RFC3339Parser stands apart and reads
 * timestamps.
 */
#include "app/daemon/event_stream.h"

#include "app/daemon/http_reply.h"
#include "app/daemon/unix_socket_client.h"

namespace corvane::app::daemon {

namespace {

[[noreturn]] void Bad() {
  throw TransportError(TransportErrorKind::kBadServerResponse);
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// A size line is short; a longer one is not chunked coding.
constexpr std::size_t kMaxSizeLine = 4096;

}  // namespace

// Collects fields until an empty line completes the event: "event: add", "data: a", "data: b" and
// an empty line yield type add with a and b joined by a newline. Lines of other kinds are ignored.
std::optional<SSEEvent> SSEParser::Feed(std::string_view line) {
  if (!line.empty()) {
    if (line.starts_with("event:")) {
      event_type_ = std::string(TrimSpaces(line.substr(6)));
    } else if (line.starts_with("data:")) {
      data_lines_.emplace_back(TrimSpaces(line.substr(5)));
    }
    return std::nullopt;
  }
  if (data_lines_.empty()) return std::nullopt;
  SSEEvent event;
  event.type = event_type_.empty() ? "message" : event_type_;
  for (std::size_t i = 0; i < data_lines_.size(); ++i) {
    if (i > 0) event.data.push_back('\n');
    event.data += data_lines_[i];
  }
  event_type_.clear();
  data_lines_.clear();
  return event;
}

// Appends the payload to out and drops the framing: 5 CR LF hello CR LF 0 CR LF gives hello. The
// zero size ends the body, and whatever follows is ignored.
void ChunkDecoder::Feed(std::string_view input, std::string& out) {
  while (!input.empty()) {
    switch (state_) {
      case State::kDone:
        return;
      case State::kSizeLine: {
        std::size_t lf = input.find('\n');
        line_.append(input.substr(0, lf));
        // Checked before the return for more input, so a line without an LF cannot keep growing
        // across calls.
        if (line_.size() > kMaxSizeLine) Bad();
        if (lf == std::string_view::npos) return;
        input.remove_prefix(lf + 1);
        // The line must end in CR LF; the CR is the last byte collected.
        if (line_.empty() || line_.back() != '\r') Bad();
        line_.pop_back();
        auto size = ParseChunkSize(line_);
        line_.clear();
        if (!size) Bad();
        remaining_ = *size;
        state_ = remaining_ == 0 ? State::kDone : State::kData;
        break;
      }
      case State::kData: {
        // Compared in 64 bits, so a large remaining_ is not cut down where size_t is narrower.
        std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(remaining_, static_cast<std::uint64_t>(input.size())));
        out.append(input.substr(0, n));
        input.remove_prefix(n);
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::kDataEnd;
        break;
      }
      case State::kDataEnd: {
        // Two bytes, CR then LF, possibly split across pieces.
        line_.push_back(input.front());
        input.remove_prefix(1);
        if (line_ == "\r") break;
        if (line_ != "\r\n") Bad();
        // The next size line is collected in line_ too, so it has to be empty again here.
        line_.clear();
        state_ = State::kSizeLine;
        break;
      }
    }
  }
}

void EventStreamReader::Feed(std::string_view bytes, std::deque<SSEEvent>& out) {
  if (!head_done_) {
    // Only the tail that could hold a split CR LF CR LF is searched again.
    const std::size_t from = head_.size() < 3 ? 0 : head_.size() - 3;
    head_.append(bytes);
    std::size_t end = head_.find("\r\n\r\n", from);
    if (end == std::string::npos) {
      if (head_.size() > kMaxAnswerBytes) Bad();
      return;
    }
    head_done_ = true;
    chunked_ = IsChunked(std::string_view(head_).substr(0, end));
    // Copied out, since these bytes live in head_, which is cleared before they are used.
    std::string body = head_.substr(end + 4);
    head_.clear();
    head_.shrink_to_fit();
    FeedBody(body, out);
    return;
  }
  FeedBody(bytes, out);
}

void EventStreamReader::FeedBody(std::string_view body, std::deque<SSEEvent>& out) {
  // What is left from the last call holds no LF, so the search starts at the new bytes.
  std::size_t start = lines_.size();
  if (chunked_) {
    chunks_.Feed(body, lines_);
  } else {
    lines_.append(body);
  }
  std::size_t consumed = 0;
  for (;;) {
    std::size_t lf = lines_.find('\n', std::max(start, consumed));
    if (lf == std::string::npos) break;
    // Points into lines_, which is therefore erased only after the loop; the parser copies what it
    // keeps.
    std::string_view line(lines_.data() + consumed, lf - consumed);
    consumed = lf + 1;
    if (!IsValidUtf8(line)) line = {};
    while (!line.empty() && line.front() == '\r') line.remove_prefix(1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto event = parser_.Feed(line)) out.push_back(std::move(*event));
  }
  lines_.erase(0, consumed);
  // Only an unfinished line is left here, so the limit bounds one line and not the whole stream.
  if (lines_.size() > kMaxAnswerBytes) Bad();
}

std::optional<TimePoint> RFC3339Parser::Date(std::string_view s) {
  using namespace std::chrono;
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto at = [&](std::size_t i, char c) { return i < s.size() && s[i] == c; };
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (!at(4, '-') || !at(7, '-') || !at(10, 'T') || !at(13, ':') || !at(16, ':')) {
    return std::nullopt;
  }
  year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                      std::chrono::day(static_cast<unsigned>(*day))};
  // The ok() test refuses days such as 2023-02-29; a leap second written as 60 is refused too.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  std::size_t i = 19;
  microseconds fraction{0};
  if (at(i, '.')) {
    ++i;
    std::size_t n = 0;
    std::int64_t value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (++n > 9) return std::nullopt;
      value = value * 10 + (s[i] - '0');
      ++i;
    }
    if (n == 0) return std::nullopt;
    // Scales to nanoseconds, then cuts to microseconds: .5 becomes 500000000, hence 500000
    // microseconds.
    for (std::size_t k = n; k < 9; ++k) value *= 10;
    fraction = microseconds(value / 1000);
  }
  minutes offset{0};
  if (at(i, 'Z')) {
    ++i;
  } else if (at(i, '+') || at(i, '-')) {
    const bool negative = s[i] == '-';
    auto oh = digits(i + 1, 2), om = digits(i + 4, 2);
    if (!oh || !om || !at(i + 3, ':') || *oh > 23 || *om > 59) return std::nullopt;
    offset = hours(*oh) + minutes(*om);
    if (negative) offset = -offset;
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // A positive offset is ahead of UTC, so it is subtracted: 12:00:00+02:00 is 10:00:00 UTC.
  return TimePoint(sys_days(date).time_since_epoch() + hours(*hour) + minutes(*minute) +
                   seconds(*second) + fraction - offset);
}

}  // namespace corvane::app::daemon
