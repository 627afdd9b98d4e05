/*
 * Turns events into single text lines and delivers them to a sink and to a bounded store in
 * memory. A Logger passes its category to AppLog, which drops entries below the threshold, formats
 * the rest, calls the sink under its own mutex and then hands the entries to LogStore, which has a
 * separate one. The sink's mutex is released before the store's is taken, so a reader copying the
 * store does not hold up output.
 */
#include "app/log.h"

#include <unistd.h>

#include <cstdio>

#include "base/format.h"
#include "logvalue/logvalue.h"

namespace corvane::app {

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  // Reached only by a value outside the enumeration.
  return "INFO";
}

std::string Fixed(double v, int decimals) {
  return base::FormatFloat(v, 'f', decimals);
}

// The event and the keys are copied as they are, so callers must pass plain names; for example,
// event a.b with n=3 and ok=true gives "a.b n=3 ok=true".
std::string FormatEvent(std::string_view event, std::initializer_list<LogField> fields) {
  std::string out(event);
  for (const auto& f : fields) {
    out += ' ';
    out += f.key;
    out += '=';
    std::visit(
        [&out](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string_view> || std::is_same_v<V, std::string>) {
            out += logvalue::LogValue(v);
          } else if constexpr (std::is_same_v<V, bool>) {
            out += v ? "true" : "false";
          } else if constexpr (std::is_same_v<V, double>) {
            out += logvalue::LogValue(base::FormatFloat(v, 'g', -1));
          } else {
            out += std::to_string(v);
          }
        },
        f.value);
  }
  return out;
}

LogStore::LogStore(Clock& boot, std::size_t max_entries) : boot_(boot), max_entries_(max_entries) {}

// The caller must hold mu_. An entry exactly 24 hours old stays. Age goes first, then count: with
// a limit of 3 and 5 recent entries, the 2 at the front are dropped.
void LogStore::Prune(Duration now) const {
  while (!entries_.empty() && now - entries_.front().boot_time > kKeep) entries_.pop_front();
  while (entries_.size() > max_entries_) entries_.pop_front();
}

void LogStore::Add(LogEntry entry) {
  std::lock_guard lock(mu_);
  Duration now = entry.boot_time;
  entries_.push_back(std::move(entry));
  Prune(now);
}

void LogStore::AddMany(std::vector<LogEntry> entries) {
  // WriteEach passes an empty list when no entry reaches store_from, and back() needs an element.
  if (entries.empty()) return;
  std::lock_guard lock(mu_);
  Duration now = entries.back().boot_time;
  for (auto& e : entries) entries_.push_back(std::move(e));
  Prune(now);
}

std::vector<LogEntry> LogStore::Entries() const {
  std::lock_guard lock(mu_);
  // Pruning again by the current time drops entries that expired while nothing was being added.
  Prune(boot_.Now());
  return {entries_.begin(), entries_.end()};
}

AppLog::AppLog(LogStore& store, Clock& boot, LogLevel threshold, Sink sink)
    : store_(store), boot_(boot), threshold_(threshold), sink_(std::move(sink)) {
  if (!sink_) {
    sink_ = [](std::string_view line) {
      std::size_t off = 0;
      // One write may take only part of the line, so the loop resumes at off; an error ends it and
      // drops the rest.
      while (off < line.size()) {
        ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
    };
  }
}

Logger AppLog::For(std::string category) {
  return Logger(this, std::move(category));
}

void AppLog::Write(LogLevel level, std::string_view category, std::string_view event,
                   std::initializer_list<LogField> fields) {
  if (level < threshold_) return;
  LogEntry entry;
  entry.time = std::chrono::system_clock::now();
  entry.boot_time = boot_.Now();
  entry.level = level;
  entry.category = category;
  entry.text = FormatEvent(event, fields);
  std::string line = "time=" + base::FormatLogTime(entry.time) +
                     " level=" + std::string(LevelName(level)) +
                     " category=" + logvalue::LogValue(category) + " msg=" + entry.text + "\n";
  {
    // The lock keeps lines from different threads whole. The mutex is not recursive, so a sink
    // must not log through this AppLog.
    std::lock_guard lock(sink_mu_);
    sink_(line);
  }
  store_.Add(std::move(entry));
}

void AppLog::WriteEach(std::string_view category, const std::vector<LogLevel>& levels,
                       const std::function<void(std::size_t i, std::string& out)>& format,
                       LogLevel store_from) {
  // One pair of times is taken for the whole batch, so its entries share a stamp.
  const auto time = std::chrono::system_clock::now();
  const Duration boot_time = boot_.Now();
  const std::string stamp = "time=" + base::FormatLogTime(time) + " level=";
  const std::string quoted_category = " category=" + logvalue::LogValue(category) + " msg=";
  std::vector<LogEntry> kept;
  std::unique_lock lock(sink_mu_);
  // The buffer still holds the previous call's text until here.
  batch_.clear();
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const LogLevel level = levels[i];
    if (level < threshold_) continue;
    batch_ += stamp;
    batch_ += LevelName(level);
    batch_ += quoted_category;
    const std::size_t start = batch_.size();
    // The index counts skipped entries too: with levels debug and warn and a threshold of info,
    // format is called once, with i = 1.
    format(i, batch_);
    if (level >= store_from) {
      LogEntry entry;
      entry.time = time;
      entry.boot_time = boot_time;
      entry.level = level;
      entry.category = category;
      // Only what format appended is stored, without the prefix before start or the newline added
      // below.
      entry.text.assign(batch_, start, batch_.size() - start);
      kept.push_back(std::move(entry));
    }
    batch_ += '\n';
  }
  if (!batch_.empty()) sink_(batch_);
  lock.unlock();
  store_.AddMany(std::move(kept));
}

}  // namespace corvane::app
