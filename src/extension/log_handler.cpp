/*
 * Formats each log record as one line of key=value text and hands it, newline included, to a
 * caller-supplied sink.
 */
#include "extension/log_handler.h"

#include <mutex>
#include <string>

#include "base/format.h"
#include "logvalue/logvalue.h"

namespace corvane::extension {
namespace {

class Handler final : public base::LogHandler {
 public:
  Handler(base::LogSink sink, base::LogLevel min) : sink_(std::move(sink)), min_(min) {}
  // The minimum itself passes. Handle does not test the level again, so a record given to it
  // directly is written whatever its level.
  bool Enabled(base::LogLevel level) const override { return level >= min_; }
  void Handle(const base::LogRecord& r) override {
    std::string line = "time=" + base::FormatLogTime(r.time, 0) +
                       " level=" + base::LevelName(r.level) + " msg=" + std::string(r.message);
    // Bound attributes come before the record's own; a key present in both is written twice.
    for (auto attrs : {r.bound, r.attrs}) {
      for (const auto& a : attrs) {
        line += ' ';
        line += a.key;
        line += '=';
        line += logvalue::LogValue(a.value.Text());
      }
    }
    line += '\n';
    // Taken only once the line is complete, so threads format in parallel but enter this handler's
    // sink one at a time.
    std::lock_guard lk(mu_);
    sink_(line);
  }

 private:
  std::mutex mu_;
  base::LogSink sink_;
  const base::LogLevel min_;
};

}  // namespace

std::shared_ptr<base::LogHandler> NewLogHandler(base::LogSink sink, base::LogLevel min_level) {
  return std::make_shared<Handler>(std::move(sink), min_level);
}

}  // namespace corvane::extension
