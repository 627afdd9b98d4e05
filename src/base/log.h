#pragma once
// Structured logging: one event per line, "time=… level=INFO msg=event.name key=value".
//
//   namespace log = corvane::base::log;
//   log::Info("daemon.started", {{"socket", path}, {"pid", getpid()}});
//   log::Error("engine.run_failed", {{"err", err}});
//
// Attribute values may refer to temporaries: a record lives only for the call.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace corvane::base {

enum class LogLevel : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR" (or "INFO+2"-style for levels between).
std::string LevelName(LogLevel level);

class LogValue {
 public:
  using Storage = std::variant<std::string_view, std::string, std::int64_t, std::uint64_t, bool,
                               double, Duration, ZonedTime, Error, std::vector<std::string>>;

  LogValue(const char* s) : v_(std::string_view(s ? s : "")) {}  // NOLINT
  LogValue(std::string_view s) : v_(s) {}                        // NOLINT
  LogValue(const std::string& s) : v_(std::string_view(s)) {}    // NOLINT
  LogValue(std::string&& s) : v_(std::move(s)) {}                // NOLINT
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) LogValue(T v) : v_(static_cast<std::int64_t>(v)) {}  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) LogValue(T v) : v_(static_cast<std::uint64_t>(v)) {}  // NOLINT
  LogValue(bool v) : v_(v) {}                                                            // NOLINT
  LogValue(double v) : v_(v) {}                                                          // NOLINT
  template <class Rep, class Period>
  LogValue(std::chrono::duration<Rep, Period> d)  // NOLINT
      : v_(std::chrono::duration_cast<Duration>(d)) {}
  LogValue(SystemTime t) : v_(ZonedTime{t, 0}) {}                   // NOLINT
  LogValue(ZonedTime t) : v_(t) {}                                  // NOLINT
  LogValue(const Error& e) : v_(e) {}                               // NOLINT
  LogValue(std::vector<std::string> list) : v_(std::move(list)) {}  // NOLINT
  template <class T>
  requires requires(const T& t) {
    { t.String() } -> std::convertible_to<std::string>;
  }
  LogValue(const T& t) : v_(std::string(t.String())) {}  // NOLINT

  const Storage& storage() const { return v_; }
  // The value's text before quoting.
  std::string Text() const;
  // A copy that owns its text, for attributes kept beyond the call.
  LogValue Owned() const;

 private:
  Storage v_;
};

struct LogAttr {
  std::string_view key;
  LogValue value;
};

struct LogRecord {
  SystemTime time;
  LogLevel level;
  std::string_view message;
  std::span<const LogAttr> bound;  // attributes of the logger (With)
  std::span<const LogAttr> attrs;  // attributes of the call
};

class LogHandler {
 public:
  virtual ~LogHandler() = default;
  virtual bool Enabled(LogLevel level) const = 0;
  virtual void Handle(const LogRecord& record) = 0;
};

// Receives whole lines, newline included.
using LogSink = std::function<void(std::string_view line)>;
LogSink FdSink(int fd);

// The text handler: the line format above, time in UTC, values quoted only when needed, one
// lock so lines from different threads never interleave.
class TextHandler final : public LogHandler {
 public:
  TextHandler(LogSink sink, LogLevel threshold);
  bool Enabled(LogLevel level) const override { return level >= threshold_; }
  void Handle(const LogRecord& record) override;
  // The line Handle would write, for tests.
  static std::string Format(const LogRecord& record);

 private:
  struct State;
  std::shared_ptr<State> state_;
  LogLevel threshold_;
};

// Appends key or value text, quoted with Go-style escapes when it is empty or holds white
// space, '"', '=', control characters, non-printable runes or invalid UTF-8.
void AppendLogText(std::string& out, std::string_view s);

class Logger {
 public:
  Logger() = default;  // logs to the process default
  explicit Logger(std::shared_ptr<LogHandler> handler) : handler_(std::move(handler)) {}

  // A logger that adds these attributes to every event.
  Logger With(std::initializer_list<LogAttr> attrs) const;

  bool Enabled(LogLevel level) const;
  void Log(LogLevel level, std::string_view message,
           std::initializer_list<LogAttr> attrs = {}) const;
  void Debug(std::string_view m, std::initializer_list<LogAttr> a = {}) const {
    Log(LogLevel::kDebug, m, a);
  }
  void Info(std::string_view m, std::initializer_list<LogAttr> a = {}) const {
    Log(LogLevel::kInfo, m, a);
  }
  void Warn(std::string_view m, std::initializer_list<LogAttr> a = {}) const {
    Log(LogLevel::kWarn, m, a);
  }
  void Error(std::string_view m, std::initializer_list<LogAttr> a = {}) const {
    Log(LogLevel::kError, m, a);
  }

 private:
  struct Bound {
    std::vector<std::string> keys;
    std::vector<LogAttr> attrs;
  };
  std::shared_ptr<LogHandler> handler_;
  std::shared_ptr<const Bound> bound_;
};

namespace log {

// The process-wide default: the text handler on standard error at info until replaced.
void SetDefault(std::shared_ptr<LogHandler> handler);
std::shared_ptr<LogHandler> DefaultHandler();

bool Enabled(LogLevel level);
void Log(LogLevel level, std::string_view message, std::initializer_list<LogAttr> attrs = {});
inline void Debug(std::string_view m, std::initializer_list<LogAttr> a = {}) {
  Log(LogLevel::kDebug, m, a);
}
inline void Info(std::string_view m, std::initializer_list<LogAttr> a = {}) {
  Log(LogLevel::kInfo, m, a);
}
inline void Warn(std::string_view m, std::initializer_list<LogAttr> a = {}) {
  Log(LogLevel::kWarn, m, a);
}
inline void Error(std::string_view m, std::initializer_list<LogAttr> a = {}) {
  Log(LogLevel::kError, m, a);
}
// Plain text (a library's own log output) becomes an info event without its final newline.
void Plain(std::string_view text);

}  // namespace log
}  // namespace corvane::base
