/*
 * Turns terminal output, resizes and notes into timed JSON lines and writes them to an exclusively
 * created file or a line sink. Output holds back split characters, optionally adds carriage
 * returns, then hands the text to EventLocked, which checks the budget and passes lines to
 * WriteLineLocked, where bytes are written and charged. WriteHeader has to come before any event,
 * since it sets the start time that event times are measured from. The first failure is kept in
 * failure_ and sets stopped_, after which output is dropped. Methods ending in Locked expect mu_
 * to be held, except during creation.
 */
#include "pam/recording.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "pam/private_file.h"

namespace corvane::pam {

const base::Error kErrRecordingUnavailable = base::Error::New("the gateway can't write recordings");
const base::Error kErrRecordingLimit = base::Error::New("the session reached its recording limit");
const base::Error kErrOutputNotRecorded = base::Error::New("the output was not recorded");

namespace {

// 4 << 20 is 4,194,304. EventLocked compares it with the bytes written since the last look at free
// space, so the disk is not queried for each event.
constexpr std::int64_t kStatEvery = 4 << 20;
constexpr std::string_view kLimitNote =
    "[corvane: recording stopped at the session size limit, the gateway closed the channel]";
constexpr std::string_view kSpaceNote =
    "[corvane: recording stopped, the gateway's recording directory is almost full, the gateway "
    "closed the channel]";

// Serialises the lines of concurrent stderr-mode recordings; not the audit log's line lock.
std::mutex& StderrLock() {
  // Taken while a recording's own mu_ is already held. Keep that order: taking a recording's mu_
  // under this lock could deadlock.
  static std::mutex mu;
  return mu;
}

// An error whose text is message and which Is every one of causes.
base::Error WrapAll(std::string message, std::vector<base::Error> causes) {
  return base::Error::WithCause(std::move(message), base::Error::Join(std::move(causes)));
}

base::JsonWriter LineWriter() {
  base::JsonWriter w;
  w.SetRawReplacement(true);  // HTML escaping stays on
  return w;
}

// The bytes each ASCII character takes inside a JSON string, measured once.
const std::array<std::uint8_t, 128>& AsciiCosts() {
  // Measured with the same writer that produces the lines, so the size estimate in
  // StderrPartLocked follows its escaping. The 2 taken off are the quotes: "a" is 3 bytes long, so
  // the letter costs 1.
  static const std::array<std::uint8_t, 128> kCosts = [] {
    std::array<std::uint8_t, 128> t{};
    for (int c = 0; c < 128; ++c) {
      base::JsonWriter w = LineWriter();
      w.String(std::string_view(reinterpret_cast<const char*>(&c), 1));
      t[c] = static_cast<std::uint8_t>(w.str().size() - 2);
    }
    return t;
  }();
  return kCosts;
}

std::string EventLine(double time, std::string_view code, std::string_view data) {
  base::JsonWriter w = LineWriter();
  w.BeginArray().Double(time).String(code).String(data).EndArray();
  return w.Take();
}

// Loops because write may accept only part of the data. written holds the count even when an error
// is returned, so the caller can charge the budget for a line that was cut short.
base::Error WriteAll(int fd, std::string_view data, std::size_t& written) {
  written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::FromErrno(errno);
    written += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

base::Result<RecordingMode> ParseRecordingMode(std::string_view text) {
  if (text.empty() || text == kRecordingFile) return RecordingMode(kRecordingFile);
  if (text == kRecordingStderr || text == kRecordingOff) return RecordingMode(text);
  return base::Errorf("unknown recording mode %q (file, stderr or off)", text);
}

std::shared_ptr<RecordingBudget> NewRecordingBudget(std::int64_t max_bytes) {
  // Each call makes a separate budget. Recordings share a limit only when they are given the same
  // pointer.
  return std::make_shared<RecordingBudget>(max_bytes > 0 ? max_bytes : kDefaultRecordingBudget);
}

// Only closes the descriptor. Characters still held in partial_ are written by CloseWithNote, not
// here.
Recording::~Recording() {
  std::lock_guard lk(mu_);
  CloseOutputLocked();
}

// Can be called repeatedly: closed_ makes later calls return at once, so a descriptor number the
// system has since reused is not closed by mistake.
void Recording::CloseOutputLocked() {
  if (closed_) return;
  closed_ = true;
  if (fd_ >= 0) ::close(fd_);  // a close error changes nothing for the recording
  fd_ = -1;
}

base::Result<std::unique_ptr<Recording>> Recording::CreateRecording(
    const RecordingOptions& opts, std::shared_ptr<RecordingBudget> budget, std::string name,
    bool onlcr, RecordingClock now) {
  // Checked before anything is created, so a session with a spent budget leaves no empty file
  // behind.
  if (budget->remaining.load() <= 0) return kErrRecordingLimit;
  std::unique_ptr<Recording> r(new Recording());
  r->name_ = std::move(name);
  r->mode_ = opts.mode;
  r->now_ = now ? std::move(now) : [] { return std::chrono::system_clock::now(); };
  r->budget_ = std::move(budget);
  r->onlcr_ = onlcr;
  // Stderr mode returns before the name and directory checks. dir_ and fd_ keep their defaults,
  // which is what later turns off the free-space check and the unlink in Discard.
  if (opts.mode == kRecordingStderr) {
    r->stderr_ = opts.stderr_sink ? opts.stderr_sink : [](std::string_view line) {
      std::size_t n = 0;
      return WriteAll(2, line, n);
    };
    return r;
  }
  // The name must be a single path component, because it is joined to the directory below. A slash
  // or ".." could place the file elsewhere.
  if (r->name_.empty() || r->name_.find('/') != std::string::npos || r->name_ == "." ||
      r->name_ == "..")
    return base::Errorf("%w: invalid recording name %q", kErrRecordingUnavailable, r->name_);
  if (base::Error err = base::MkdirAll(opts.dir, 0700))
    return WrapAll(base::Sprintf("%s: %s", kErrRecordingUnavailable.Message(), err.Message()),
                   {kErrRecordingUnavailable, err});
  if (LowOnSpace(opts.dir))
    return base::Errorf("%w: %s is almost full", kErrRecordingUnavailable, opts.dir);
  const std::string path = base::JoinPath(opts.dir, r->name_);
  // O_EXCL makes an existing name an error instead of overwriting an earlier recording, and
  // O_NOFOLLOW refuses a symbolic link as the last component. Mode 0600 limits access to the
  // owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    base::Error cause = base::Errorf("open %s: %w", path, base::Error::FromErrno(errno));
    return WrapAll(base::Sprintf("%s: %s", kErrRecordingUnavailable.Message(), cause.Message()),
                   {kErrRecordingUnavailable, cause});
  }
  r->fd_ = fd;
  // Set only once the open has succeeded. Discard unlinks by dir_ and name_, so it must not be
  // able to delete a file this object did not create.
  r->dir_ = opts.dir;
  return r;
}

base::Result<std::unique_ptr<Recording>> Recording::OpenRecording(
    const RecordingOptions& opts, std::shared_ptr<RecordingBudget> budget, std::string name,
    bool onlcr, const CastHeader& header, RecordingClock now) {
  auto r = CreateRecording(opts, std::move(budget), std::move(name), onlcr, std::move(now));
  if (!r.ok()) return r.error();
  // The file already exists at this point, so a failed header has to remove it, or a recording
  // without a valid first line would remain.
  if (base::Error err = (*r)->WriteHeader(header)) {
    (*r)->Discard();
    return err;
  }
  return r;
}

base::Error Recording::WriteHeader(const CastHeader& h) {
  std::lock_guard lk(mu_);
  // Read once for both uses: the header's timestamp in whole seconds and the zero point of every
  // event time.
  started_ = now_();
  base::JsonWriter w = LineWriter();
  w.BeginObject();
  w.Member("version", 2).Member("width", h.width).Member("height", h.height);
  w.Member(
      "timestamp",
      static_cast<std::int64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(started_.time_since_epoch()).count()));
  w.MemberOmitEmpty("title", h.title);
  if (!h.env.empty()) w.Key("env").StringMap(h.env);
  w.EndObject();
  WriteLineLocked(w.Take());
  return failure_;
}

double Recording::EventTimeLocked() const {
  const std::int64_t d =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now_() - started_).count();
  // Whole seconds and the remainder are converted separately, which keeps the nanosecond count out
  // of a single large double. 1,500,000,000 ns gives 1 + 0.5 = 1.5.
  return static_cast<double>(d / 1000000000) + static_cast<double>(d % 1000000000) / 1e9;
}

// Writes one event, with the budget checked before and after. A single event may therefore
// overshoot the budget, and the overshoot is noticed right after it.
void Recording::EventLocked(std::string_view code, std::string_view data) {
  const double t = EventTimeLocked();
  if (budget_->remaining.load() <= 0) {
    // Nothing of this event has been written, so the error also carries kErrOutputNotRecorded. The
    // check after the write reports the limit alone, because that output did reach the recording.
    FailLocked(WrapAll(base::Sprintf("%s: %s", kErrRecordingLimit.Message(),
                                     kErrOutputNotRecorded.Message()),
                       {kErrRecordingLimit, kErrOutputNotRecorded}),
               t);
    return;
  }
  if (mode_ == kRecordingStderr) {
    // Long data becomes several events that share the time t, so playback shows them together. A
    // failed write sets stopped_ and ends the loop.
    while (!data.empty() && !stopped_) {
      const std::size_t n = StderrPartLocked(code, data, t);
      WriteLineLocked(EventLine(t, code, data.substr(0, n)));
      data.remove_prefix(n);
    }
  } else {
    WriteLineLocked(EventLine(t, code, data));
  }
  if (stopped_) return;
  if (budget_->remaining.load() <= 0) {
    FailLocked(kErrRecordingLimit, t);
    return;
  }
  if (!dir_.empty() && since_stat_ >= kStatEvery) {
    since_stat_ = 0;
    if (LowOnSpace(dir_))
      FailLocked(base::Errorf("%w: %s is almost full", kErrRecordingUnavailable, dir_), t);
  }
}

// Returns how many bytes of data fit in one wrapped line, counted after escaping. If the empty
// event takes 12 bytes and the name 20, the limit is 8159 - 12 - 20 = 8127, so 10,000 plain
// letters split into 8127 and 1873. The floor of 64 keeps a long name from driving the limit to
// zero or below.
std::size_t Recording::StderrPartLocked(std::string_view code, std::string_view data, double t) {
  const std::string empty = EventLine(t, code, "");
  std::int64_t limit =
      8159 - static_cast<std::int64_t>(empty.size()) - static_cast<std::int64_t>(name_.size());
  if (limit < 64) limit = 64;
  const auto& ascii = AsciiCosts();
  std::int64_t cost = 0;
  std::size_t i = 0;
  while (i < data.size()) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    std::size_t size = 1;
    std::int64_t add;
    if (c < 0x80) {
      add = ascii[c];
    } else {
      const base::DecodedRune r = base::DecodeRune(data.substr(i));
      size = r.size;
      if ((r.rune == base::kRuneError && r.size == 1) || r.rune == 0x2028 || r.rune == 0x2029)
        add = 6;
      else
        add = static_cast<std::int64_t>(r.size);
    }
    // Breaks only between characters, so none is split across two events. The i > 0 test
    // guarantees progress, since the caller would loop forever on a result of 0.
    if (cost + add > limit && i > 0) break;
    cost += add;
    i += size;
  }
  return i;
}

// The single place where bytes leave the recording. It reports failure through stopped_ and
// failure_, not a return value, so callers must look at those afterwards.
void Recording::WriteLineLocked(const std::string& line) {
  std::string out;
  std::unique_lock<std::mutex> stderr_lock;
  if (mode_ == kRecordingStderr) {
    base::JsonWriter w = LineWriter();
    w.BeginObject().Member("corvane_recording", name_).Key("line").Raw(line).EndObject();
    out = w.Take();
    stderr_lock = std::unique_lock<std::mutex>(StderrLock());
  } else {
    out = line;
  }
  out.push_back('\n');
  std::size_t written = 0;
  base::Error err;
  if (closed_) {
    err = base::Error::New("recording closed");
  } else if (mode_ == kRecordingStderr) {
    err = stderr_(out);
    written = err ? 0 : out.size();
  } else {
    err = WriteAll(fd_, out, written);
  }
  // Charges what was really written, including the newline and the stderr wrapper, even if the
  // write then failed. The subtraction is atomic because other recordings of the session use the
  // same budget under their own locks.
  budget_->remaining.fetch_sub(static_cast<std::int64_t>(written));
  since_stat_ += static_cast<std::int64_t>(written);
  if (err) {
    base::log::Warn("pam.recording.write_failed",
                    {{"action", "stop"}, {"file", name_}, {"err", err}});
    stopped_ = true;
    // An earlier failure stays in place, for example when the closing note of FailLocked cannot be
    // written either.
    if (!failure_)
      failure_ = WrapAll(base::Sprintf("%s: %s: %s", kErrRecordingUnavailable.Message(),
                                       kErrOutputNotRecorded.Message(), err.Message()),
                         {kErrRecordingUnavailable, kErrOutputNotRecorded, err});
  }
}

// Stores the reason, then writes a last event telling the viewer why the recording ends. It calls
// WriteLineLocked directly, as EventLocked would find the budget spent and come back here.
// stopped_ is set last so that the note still gets out.
void Recording::FailLocked(const base::Error& err, double t) {
  if (!failure_) failure_ = err;
  const std::string_view text = err.Is(kErrRecordingLimit) ? kLimitNote : kSpaceNote;
  std::string data = "\r\n";
  data.append(text);
  data.append("\r\n");
  if (!stopped_) WriteLineLocked(EventLine(t, "o", data));
  stopped_ = true;
}

// Walks back at most three bytes to find the last lead byte. For "a" followed by E2 82, the lead
// E2 announces 3 bytes and only 2 are there, so the result is 1 and both are held back. Bytes that
// cannot become a valid character are not held, as waiting would not complete them.
std::size_t Recording::CompleteUTF8Prefix(std::string_view b) {
  const std::size_t n = b.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const unsigned char c = static_cast<unsigned char>(b[n - back]);
    if (c < 0x80) return n;            // ASCII ends the walk
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte
    // A lead byte: k bytes from it to the end, s announced.
    const std::size_t k = back;
    std::size_t s = 1;
    if ((c & 0xE0) == 0xC0)
      s = 2;
    else if ((c & 0xF0) == 0xE0)
      s = 3;
    else if ((c & 0xF8) == 0xF0)
      s = 4;
    if (k >= s) return n;
    if (k == 1) return n - 1;
    const unsigned char second = static_cast<unsigned char>(b[n - back + 1]);
    // Some lead bytes allow a narrower second byte: after E0 it starts at A0, which rules out
    // overlong forms, and after ED it ends at 9F, which rules out surrogates. E0 80 is thus passed
    // on at once.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0)
      lo = 0xA0;
    else if (c == 0xED)
      hi = 0x9F;
    else if (c == 0xF0)
      lo = 0x90;
    else if (c == 0xF4)
      hi = 0x8F;
    if (second < lo || second > hi) return n;
    if (k == 3) {
      const unsigned char third = static_cast<unsigned char>(b[n - 1]);
      if (third < 0x80 || third > 0xBF) return n;
    }
    return n - k;
  }
  return n;
}

// Puts a CR before each LF that lacks one: "a\nb\r\n" becomes "a\r\nb\r\n".
std::string Recording::OnlcrLocked(int stream, std::string_view b) {
  // Read before being overwritten. A CR that ended the previous piece of the same stream counts
  // for an LF at the start of this one, so no second CR is added.
  const bool prev_cr = last_cr_[stream];
  last_cr_[stream] = !b.empty() && b.back() == '\r';
  if (b.find('\n') == std::string_view::npos) return std::string(b);
  std::string out;
  out.reserve(b.size() + 16);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b[i] == '\n' && !(i == 0 ? prev_cr : b[i - 1] == '\r')) out.push_back('\r');
    out.push_back(b[i]);
  }
  return out;
}

base::Error Recording::Output(int stream, std::string_view bytes) {
  std::lock_guard lk(mu_);
  if (stopped_ || bytes.empty()) return failure_;
  // Each stream has its own remainder. With a shared one, stderr bytes could land in the middle of
  // a stdout character.
  std::string& held = partial_[stream & 1];
  held.append(bytes);
  const std::size_t complete = CompleteUTF8Prefix(held);
  std::string prefix = held.substr(0, complete);
  held = held.substr(complete);
  // Everything so far belongs to an unfinished character, so there is no event to write yet.
  if (prefix.empty()) return {};
  if (onlcr_) prefix = OnlcrLocked(stream & 1, prefix);
  EventLocked("o", prefix);
  return failure_;
}

void Recording::Note(std::string_view text) {
  std::lock_guard lk(mu_);
  if (stopped_) return;
  std::string data(text);
  data.append("\r\n");
  EventLocked("o", data);
}

void Recording::resize(std::uint32_t columns, std::uint32_t rows) {
  std::lock_guard lk(mu_);
  if (stopped_) return;
  EventLocked("r", std::to_string(columns) + "x" + std::to_string(rows));
}

base::Error Recording::Err() const {
  std::lock_guard lk(mu_);
  return failure_;
}

void Recording::CloseWithNote(std::string_view text) {
  std::lock_guard lk(mu_);
  // No more bytes will come to finish these characters, so they are written as they are, ahead of
  // the closing note. EventLocked may stop the recording at any step, hence the repeated stopped_
  // tests.
  for (std::string& held : partial_) {
    if (!held.empty() && !stopped_) EventLocked("o", held);
    held.clear();
  }
  if (!text.empty() && !stopped_) {
    std::string data(text);
    data.append("\r\n");
    EventLocked("o", data);
  }
  stopped_ = true;
  CloseOutputLocked();
}

void Recording::Discard() {
  std::lock_guard lk(mu_);
  stopped_ = true;
  CloseOutputLocked();
  // In stderr mode dir_ is empty and there is no file to delete.
  if (!dir_.empty()) ::unlink(base::JoinPath(dir_, name_).c_str());
}

}  // namespace corvane::pam
