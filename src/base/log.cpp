/*
 * Turns log events into single text lines and hands them to a sink. A Logger takes its own handler
 * or the process default, asks it whether the level is enabled, and passes it a LogRecord that
 * only borrows its text and attributes. TextHandler builds the line from that record and calls the
 * sink under a lock. Attributes bound by With outlive the call that gave them, so they are stored
 * as owned text.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/utf8.h"

namespace corvane::base {

// Adds the distance from the nearest name at or below the level: 2 gives "INFO+2" and 5 gives
// "WARN+1". Everything below 0 counts from DEBUG at -4, so -6 gives "DEBUG-2".
std::string LevelName(LogLevel level) {
  auto named = [](const char* name, int delta) {
    return delta == 0 ? std::string(name) : Sprintf("%s%+d", name, delta);
  };
  const int v = static_cast<int>(level);
  if (v < 0) return named("DEBUG", v + 4);
  if (v < 4) return named("INFO", v);
  if (v < 8) return named("WARN", v - 4);
  return named("ERROR", v - 8);
}

namespace {

// Bytes below 0x80 that a bare value may hold: printable ASCII but '"', '=' and space, and
// DEL, which Go's text handler lets through unquoted.
bool SafeAscii(unsigned char b) {
  if (b == ' ' || b == '"' || b == '=') return false;
  return (b >= 0x21 && b < 0x7F) || b == 0x7F;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      if (!SafeAscii(b)) return true;
      s.remove_prefix(1);
      continue;
    }
    auto [r, n] = DecodeRune(s);
    // A width of 1 marks a byte that did not decode; a properly encoded U+FFFD is three bytes long
    // and passes this first test.
    if ((r == kRuneError && n == 1) || IsSpace(r) || !IsPrint(r)) return true;
    s.remove_prefix(n);
  }
  return false;
}

void AppendValue(std::string& out, const LogValue& value) {
  const auto& v = value.storage();
  // Text goes straight to AppendLogText, which spares the copy that Text() would make.
  if (auto* s = std::get_if<std::string_view>(&v)) return AppendLogText(out, *s);
  if (auto* s = std::get_if<std::string>(&v)) return AppendLogText(out, *s);
  AppendLogText(out, value.Text());
}

}  // namespace

void AppendLogText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

std::string LogValue::Text() const {
  struct Visitor {
    std::string operator()(std::string_view s) const { return std::string(s); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(std::uint64_t v) const { return std::to_string(v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(double v) const { return FormatFloat(v, 'g', -1); }
    std::string operator()(Duration d) const { return FormatDuration(d); }
    std::string operator()(const ZonedTime& t) const {
      return FormatLogTime(t.time, t.offset_seconds);
    }
    std::string operator()(const Error& e) const { return e ? e.Message() : "<nil>"; }
    // The items "a" and "b" give [a b], which AppendLogText then quotes because of the space; a
    // single item gives [a], which can stay bare.
    std::string operator()(const std::vector<std::string>& list) const {
      std::string out = "[";
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out.push_back(' ');
        out += list[i];
      }
      out.push_back(']');
      return out;
    }
  };
  return std::visit(Visitor{}, v_);
}

LogValue LogValue::Owned() const {
  if (auto* s = std::get_if<std::string_view>(&v_)) return LogValue(std::string(*s));
  return *this;
}

LogSink FdSink(int fd) {
  return [fd](std::string_view line) {
    while (!line.empty()) {
      const ssize_t n = ::write(fd, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      // A result of 0 ends the loop as well, since trying again might never make progress.
      if (n <= 0) return;  // a line that cannot be written is lost
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  };
}

// Held by shared_ptr, so copies of a TextHandler use the same mutex and sink.
struct TextHandler::State {
  std::mutex mu;
  LogSink sink;
};

TextHandler::TextHandler(LogSink sink, LogLevel threshold)
    : state_(std::make_shared<State>()), threshold_(threshold) {
  state_->sink = std::move(sink);
}

std::string TextHandler::Format(const LogRecord& record) {
  std::string line;
  line.reserve(128);
  line += "time=";
  line += FormatLogTime(record.time);
  line += " level=";
  line += LevelName(record.level);
  line += " msg=";
  AppendLogText(line, record.message);
  // Bound attributes come before those of the call; a key present in both is written twice.
  for (auto list : {record.bound, record.attrs}) {
    for (const LogAttr& a : list) {
      line.push_back(' ');
      AppendLogText(line, a.key);
      line.push_back('=');
      AppendValue(line, a.value);
    }
  }
  line.push_back('\n');
  return line;
}

void TextHandler::Handle(const LogRecord& record) {
  // Formatted before the lock is taken, so threads hold each other up only for the sink.
  const std::string line = Format(record);
  std::lock_guard lock(state_->mu);
  state_->sink(line);
}

// Builds a new Bound and leaves the one of this logger alone, because other loggers may share it.
Logger Logger::With(std::initializer_list<LogAttr> attrs) const {
  auto bound = std::make_shared<Bound>();
  if (bound_) {
    bound->keys = bound_->keys;
    // The key stays empty for now: a view taken here could dangle once keys grows and moves its
    // strings. The values were already made owned by the With that added them.
    for (const LogAttr& a : bound_->attrs) bound->attrs.push_back({{}, a.value});
  }
  for (const LogAttr& a : attrs) {
    bound->keys.emplace_back(a.key);
    bound->attrs.push_back({{}, a.value.Owned()});
  }
  // Keys point into the keys vector, which no longer grows.
  for (std::size_t i = 0; i < bound->attrs.size(); ++i) bound->attrs[i].key = bound->keys[i];
  Logger out(handler_);
  out.bound_ = std::move(bound);
  return out;
}

bool Logger::Enabled(LogLevel level) const {
  auto h = handler_ ? handler_ : log::DefaultHandler();
  return h->Enabled(level);
}

void Logger::Log(LogLevel level, std::string_view message,
                 std::initializer_list<LogAttr> attrs) const {
  // Looked up at each call, so a logger without its own handler follows a later SetDefault. The
  // local shared_ptr keeps the handler alive through Handle even if the default is replaced
  // meanwhile.
  auto h = handler_ ? handler_ : log::DefaultHandler();
  if (!h->Enabled(level)) return;
  LogRecord record{
      std::chrono::system_clock::now(), level, message, {}, {attrs.begin(), attrs.size()}};
  if (bound_) record.bound = bound_->attrs;
  h->Handle(record);
}

namespace log {

namespace {
std::shared_ptr<LogHandler>& DefaultSlot() {
  // Built on first use, so logging also works from the static initializers of other files.
  static std::shared_ptr<LogHandler> handler =
      std::make_shared<TextHandler>(FdSink(STDERR_FILENO), LogLevel::kInfo);
  return handler;
}
}  // namespace

void SetDefault(std::shared_ptr<LogHandler> handler) {
  // Other threads may be logging at this moment; a plain assignment would race with the load in
  // DefaultHandler.
  std::atomic_store(&DefaultSlot(), std::move(handler));
}

std::shared_ptr<LogHandler> DefaultHandler() {
  return std::atomic_load(&DefaultSlot());
}

bool Enabled(LogLevel level) {
  return DefaultHandler()->Enabled(level);
}

void Log(LogLevel level, std::string_view message, std::initializer_list<LogAttr> attrs) {
  Logger().Log(level, message, attrs);
}

void Plain(std::string_view text) {
  // Removes one line feed only. A further one makes AppendLogText quote the message, so the event
  // still takes one line.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  Info(text);
}

}  // namespace log
}  // namespace corvane::base
