#pragma once
// The application's logging: one Logger per area (its category: "Connection", "Auth",
// "MenuBar", ...), events as dotted names with key=value fields. Text fields pass through
// logvalue::LogValue, so no value can break the line or forge a field; numbers and Booleans
// are written plainly. Lines go to standard error and into the in-process store, which keeps
// the last 24 hours for the log export.
//
//   Logger log = app_log.For("Connection");
//   log.Info("app.connection.changed", {{"from", from}, {"to", to}});
//   // time=2026-03-01T08:05:09.042Z level=INFO category=Connection msg=app.connection.changed
//   from=idle to=connecting

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/clock.h"

namespace corvane::app {

inline constexpr std::string_view kLogSubsystem = "net.corvane.Corvane";

enum class LogLevel { kDebug, kInfo, kWarn, kError };
std::string_view LevelName(LogLevel level);

struct LogField {
  using Value =
      std::variant<std::string_view, std::string, std::int64_t, std::uint64_t, double, bool>;
  LogField(std::string_view k, const char* v) : key(k), value(std::string_view(v)) {}
  LogField(std::string_view k, std::string_view v) : key(k), value(v) {}
  LogField(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
  LogField(std::string_view k, std::string&& v) : key(k), value(std::move(v)) {}
  LogField(std::string_view k, bool v) : key(k), value(v) {}
  LogField(std::string_view k, double v) : key(k), value(v) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
      LogField(std::string_view k, T v)
      : key(k), value(static_cast<std::int64_t>(v)) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
      LogField(std::string_view k, T v)
      : key(k), value(static_cast<std::uint64_t>(v)) {}

  std::string_view key;
  Value value;
};

// A number with a fixed count of decimals, as a text field ("%.*f").
std::string Fixed(double v, int decimals);

struct LogEntry {
  std::chrono::system_clock::time_point time;
  Duration boot_time{};  // on the boot clock, which decides what is older than 24 h
  LogLevel level = LogLevel::kInfo;
  std::string category;
  std::string text;  // "event key=value ..."
};

// The entries of the last 24 hours, at most max_entries of them (the oldest go first).
// Thread-safe.
class LogStore {
 public:
  static constexpr Duration kKeep = std::chrono::hours(24);
  explicit LogStore(Clock& boot, std::size_t max_entries = 100000);
  void Add(LogEntry entry);
  // Several at once, under one lock.
  void AddMany(std::vector<LogEntry> entries);
  // Oldest first.
  std::vector<LogEntry> Entries() const;

 private:
  void Prune(Duration now) const;
  Clock& boot_;
  std::size_t max_entries_;
  mutable std::mutex mu_;
  mutable std::deque<LogEntry> entries_;
};

// Where the application's lines go: a sink for whole lines, one or more a call (standard error
// by default), and the store. Entries below the threshold are dropped entirely.
class AppLog {
 public:
  using Sink = std::function<void(std::string_view line)>;
  AppLog(LogStore& store, Clock& boot, LogLevel threshold = LogLevel::kInfo, Sink sink = nullptr);

  class Logger For(std::string category);
  void Write(LogLevel level, std::string_view category, std::string_view event,
             std::initializer_list<LogField> fields);
  // Many entries of one category at their levels, written with one call of the sink: for
  // floods of lines from elsewhere. format(i, out) appends the text of entry i, "event
  // key=value ..." as FormatEvent makes it, to out; it is called only for the entries at or
  // above the threshold, under the sink's lock, and must not log. Only the entries at
  // store_from or above are also kept in the store.
  void WriteEach(std::string_view category, const std::vector<LogLevel>& levels,
                 const std::function<void(std::size_t i, std::string& out)>& format,
                 LogLevel store_from = LogLevel::kDebug);
  LogLevel Threshold() const { return threshold_; }
  void SetThreshold(LogLevel level) { threshold_ = level; }
  LogStore& store() { return store_; }

 private:
  LogStore& store_;
  Clock& boot_;
  LogLevel threshold_;
  Sink sink_;
  std::mutex sink_mu_;
  std::string batch_;  // under sink_mu_: kept, so a flood does not map fresh pages every time
};

// The formatted line without the time and level: "event key=value ...".
std::string FormatEvent(std::string_view event, std::initializer_list<LogField> fields);

class Logger {
 public:
  Logger() = default;
  Logger(AppLog* log, std::string category) : log_(log), category_(std::move(category)) {}

  void Debug(std::string_view e, std::initializer_list<LogField> f = {}) const {
    Write(LogLevel::kDebug, e, f);
  }
  void Info(std::string_view e, std::initializer_list<LogField> f = {}) const {
    Write(LogLevel::kInfo, e, f);
  }
  void Warn(std::string_view e, std::initializer_list<LogField> f = {}) const {
    Write(LogLevel::kWarn, e, f);
  }
  void Error(std::string_view e, std::initializer_list<LogField> f = {}) const {
    Write(LogLevel::kError, e, f);
  }
  const std::string& Category() const { return category_; }
  // Entries at their levels, each formatted in place by format, in one write (AppLog).
  void WriteEach(const std::vector<LogLevel>& levels,
                 const std::function<void(std::size_t i, std::string& out)>& format,
                 LogLevel store_from = LogLevel::kDebug) const {
    if (log_ != nullptr) log_->WriteEach(category_, levels, format, store_from);
  }
  // Whether an entry at level would be kept.
  bool Enabled(LogLevel level) const { return log_ != nullptr && level >= log_->Threshold(); }

 private:
  void Write(LogLevel level, std::string_view event, std::initializer_list<LogField> fields) const {
    if (log_ != nullptr) log_->Write(level, category_, event, fields);
  }
  AppLog* log_ = nullptr;  // none: logs nothing
  std::string category_;
};

}  // namespace corvane::app
