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

// An inner bind driven by the test: each read of its one receive function takes the next
// batch the test pushed (blocking until there is one or the bind closes); sends are kept and
// may be refused per destination.
class ScriptedBind final : public conn::Bind {
 public:
  struct Datagram {
    Bytes data;
    conn::Endpoint ep;
  };
  using Batch = std::vector<Datagram>;

  int BatchSize() const override { return 8; }
  base::Error Close() override {
    std::lock_guard lock(mu_);
    open_ = false;
    cv_.notify_all();
    return {};
  }
  base::Result<conn::Opened> Open(std::uint16_t port) override {
    std::lock_guard lock(mu_);
    if (open_error) return open_error;
    if (open_) return conn::ErrBindAlreadyOpen;
    open_ = true;
    conn::Opened out;
    out.port = port ? port : 40000;
    out.fns.push_back({[this](conn::Buffers bufs, std::span<int> sizes, std::span<conn::Endpoint> eps) {
                         return Read(bufs, sizes, eps);
                       },
                       "scripted"});
    return out;
  }
  base::Result<conn::Endpoint> ParseEndpoint(std::string_view text) override {
    auto ap = base::AddrPort::Parse(text);
    if (!ap) return ap.error();
    return conn::Endpoint(*ap);
  }
  base::Error Send(conn::Buffers bufs, const conn::Endpoint& ep) override {
    std::lock_guard lock(mu_);
    if (!open_) return base::Errorf("send: %w", conn::ErrClosed);
    for (const auto& b : bufs) sent_.push_back({Bytes(b.begin(), b.end()), ep});
    cv_.notify_all();
    auto it = refuse_.find(ep.Dst());
    if (it != refuse_.end()) return base::Errorf("sendmsg: %w", base::Error::FromErrno(it->second));
    return {};
  }
  base::Error SetMark(std::uint32_t) override { return {}; }

  void Push(Batch batch) {
    std::lock_guard lock(mu_);
    batches_.push_back(std::move(batch));
    cv_.notify_all();
  }
  // Sends to dst fail with errnum.
  void Refuse(base::AddrPort dst, int errnum) {
    std::lock_guard lock(mu_);
    refuse_[dst] = errnum;
  }
  std::vector<Datagram> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  bool WaitSent(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return sent_.size() >= n; });
  }
  int Reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }

  base::Error open_error;

 private:
  conn::RecvResult Read(conn::Buffers bufs, std::span<int> sizes, std::span<conn::Endpoint> eps) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !open_ || !batches_.empty(); });
    if (!open_) return {0, base::Errorf("recv: %w", conn::ErrClosed)};
    ++reads_;
    Batch batch = std::move(batches_.front());
    batches_.pop_front();
    int n = 0;
    for (auto& d : batch) {
      std::copy(d.data.begin(), d.data.end(), bufs[n].begin());
      sizes[n] = static_cast<int>(d.data.size());
      eps[n] = d.ep;
      ++n;
    }
    return {n, {}};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int reads_ = 0;
  std::deque<Batch> batches_;
  std::vector<Datagram> sent_;
  std::map<base::AddrPort, int> refuse_;
};

// Key bytes 00 01 02 ... 1f, the example key of the configuration texts.
inline keys::PublicKey SequentialKey() {
  keys::PublicKey k;
  for (std::size_t i = 0; i < k.bytes.size(); ++i) k.bytes[i] = static_cast<std::uint8_t>(i);
  return k;
}

inline keys::PublicKey RandomPublicKey() { return keys::GenerateKey()->Public().value(); }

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
