#pragma once
// Helpers of the wire tests: a log handler that keeps records, and a scripted inner bind.

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/netip.h"
#include "wireguard/conn/conn.h"
#include "wireguard/keys/keys.h"

namespace corvane::wireguard::wire::testing {

using Bytes = std::vector<std::uint8_t>;

// Installed as the process default for its lifetime; keeps every record as text.
class CaptureLog final : public base::LogHandler {
 public:
  struct Record {
    base::LogLevel level;
    std::string message;
    std::vector<std::pair<std::string, std::string>> attrs;
    std::string Attr(std::string_view key) const {
      for (const auto& [k, v] : attrs)
        if (k == key) return v;
      return "<none>";
    }
  };

  static std::shared_ptr<CaptureLog> Install(base::LogLevel threshold) {
    auto log = std::make_shared<CaptureLog>(threshold);
    log->previous_ = base::log::DefaultHandler();
    base::log::SetDefault(log);
    return log;
  }
  explicit CaptureLog(base::LogLevel threshold) : threshold_(threshold) {}
  void Restore() {
    if (previous_) base::log::SetDefault(std::move(previous_));
  }

  bool Enabled(base::LogLevel level) const override { return level >= threshold_; }
  void Handle(const base::LogRecord& r) override {
    Record rec{r.level, std::string(r.message), {}};
    for (const auto& a : r.attrs) rec.attrs.emplace_back(std::string(a.key), a.value.Text());
    std::lock_guard lock(mu_);
    records_.push_back(std::move(rec));
  }
  std::vector<Record> Records(std::string_view message = {}) {
    std::lock_guard lock(mu_);
    std::vector<Record> out;
    for (const auto& r : records_)
      if (message.empty() || r.message == message) out.push_back(r);
    return out;
  }

 private:
  const base::LogLevel threshold_;
  std::shared_ptr<base::LogHandler> previous_;
  std::mutex mu_;
  std::vector<Record> records_;
};

// Restores the previous default handler at the end of a scope.
struct ScopedCaptureLog {
  explicit ScopedCaptureLog(base::LogLevel threshold = base::LogLevel::kDebug)
      : log(CaptureLog::Install(threshold)) {}
  ~ScopedCaptureLog() { log->Restore(); }
  CaptureLog* operator->() { return log.get(); }
  std::shared_ptr<CaptureLog> log;
};

// Key bytes 00 01 02 ... 1f, the example key of the configuration texts.
inline keys::PublicKey SequentialKey() {
  keys::PublicKey k;
  for (std::size_t i = 0; i < k.bytes.size(); ++i) k.bytes[i] = static_cast<std::uint8_t>(i);
  return k;
}

inline keys::PublicKey RandomPublicKey() {
  return keys::GenerateKey()->Public().value();
}

// A STUN binding message of the given type with transaction id bytes all equal to id.
inline Bytes StunMessage(std::uint16_t type, std::uint8_t id, std::size_t size = 20) {
  Bytes m(size);
  m[0] = static_cast<std::uint8_t>(type >> 8);
  m[1] = static_cast<std::uint8_t>(type);
  m[2] = static_cast<std::uint8_t>((size - 20) >> 8);
  m[3] = static_cast<std::uint8_t>(size - 20);
  m[4] = 0x21;
  m[5] = 0x12;
  m[6] = 0xA4;
  m[7] = 0x42;
  for (int i = 8; i < 20; ++i) m[i] = id;
  return m;
}

}  // namespace corvane::wireguard::wire::testing
