#pragma once
// Shared pieces of the gateway's tests: a log handler that keeps lines, a clock tests set.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace corvane::pam::testing {

// Keeps every log line; installed as the process default while alive.
class CaptureLog : public base::LogHandler {
 public:
  static std::shared_ptr<CaptureLog> Install() {
    auto h = std::make_shared<CaptureLog>();
    h->previous_ = base::log::DefaultHandler();
    base::log::SetDefault(h);
    return h;
  }
  void Uninstall() { base::log::SetDefault(previous_); }
  bool Enabled(base::LogLevel) const override { return true; }
  void Handle(const base::LogRecord& r) override {
    std::lock_guard lk(mu_);
    lines_.push_back(base::TextHandler::Format(r));
  }
  std::vector<std::string> Lines(std::string_view containing = {}) const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(containing) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::shared_ptr<base::LogHandler> previous_;
};

// A log capture for the length of a test.
struct ScopedLog {
  std::shared_ptr<CaptureLog> log = CaptureLog::Install();
  ~ScopedLog() { log->Uninstall(); }
  CaptureLog* operator->() { return log.get(); }
};

// A wall clock the test moves.
class TestClock {
 public:
  explicit TestClock(base::SystemTime start = base::SystemTime(std::chrono::seconds(1700000000)))
      : now_(start.time_since_epoch().count()) {}
  base::SystemTime Now() const { return base::SystemTime(base::SystemTime::duration(now_.load())); }
  void Advance(base::Duration d) {
    now_ += std::chrono::duration_cast<base::SystemTime::duration>(d).count();
  }
  std::function<base::SystemTime()> Func() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<base::SystemTime::rep> now_;
};

}  // namespace corvane::pam::testing
