#pragma once
// A UDP bind in process, for WireGuard devices in tests. It runs alone (the test pushes what
// is received and reads what was sent), on a FakeNet (binds on 127.0.0.1 reach each other,
// and a tap sees every datagram), or over another bind such as a real socket (what is sent is
// kept, and the test can cut the wire). In every form it can refuse to open, and refuse sends
// to chosen destinations as a firewall would.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/netip.h"
#include "wireguard/conn/conn.h"

namespace corvane::testing {

class FakeBind;

// Binds on 127.0.0.1, each with its own port.
class FakeNet {
 public:
  struct Datagram {
    std::uint16_t from, to;
    std::vector<std::uint8_t> data;
  };
  // Every datagram is logged but none delivered.
  std::atomic<bool> drop{false};

  std::vector<Datagram> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // A datagram from port from to port to (tests replay logged ones).
  void Deliver(std::uint16_t from, std::uint16_t to, std::vector<std::uint8_t> data);

 private:
  friend class FakeBind;

  std::mutex mu_;  // taken before any bind's own
  std::map<std::uint16_t, FakeBind*> open_;
  std::vector<Datagram> log_;
  std::uint16_t next_port_ = 40000;
};

class FakeBind final : public wireguard::conn::Bind {
 public:
  using Bytes = std::vector<std::uint8_t>;
  struct Datagram {
    Bytes data;
    wireguard::conn::Endpoint ep;
  };
  using Batch = std::vector<Datagram>;

  // Alone: port 40000 unless asked for another; receives what Push gives it.
  FakeBind() : batch_size_(8) {}
  explicit FakeBind(std::shared_ptr<FakeNet> net) : net_(std::move(net)), batch_size_(1) {}
  explicit FakeBind(std::shared_ptr<wireguard::conn::Bind> inner)
      : inner_(std::move(inner)), batch_size_(inner_->BatchSize()) {}
  ~FakeBind() override {
    if (!net_) return;
    std::lock_guard lock(net_->mu_);
    if (auto it = net_->open_.find(port_); it != net_->open_.end() && it->second == this)
      net_->open_.erase(it);
  }

  int BatchSize() const override { return batch_size_; }
  base::Error Close() override {
    if (inner_) return inner_->Close();
    std::unique_lock<std::mutex> net_lock;
    if (net_) net_lock = std::unique_lock(net_->mu_);
    std::lock_guard lock(mu_);
    if (net_ && open_) net_->open_.erase(port_);
    open_ = false;
    ++generation_;
    cv_.notify_all();
    return {};
  }
  base::Result<wireguard::conn::Opened> Open(std::uint16_t port) override {
    {
      std::lock_guard lock(mu_);
      if (open_error_) return open_error_;
    }
    if (inner_) return inner_->Open(port);
    std::unique_lock<std::mutex> net_lock;
    if (net_) net_lock = std::unique_lock(net_->mu_);
    std::lock_guard lock(mu_);
    if (open_) return wireguard::conn::ErrBindAlreadyOpen;
    if (net_) {
      if (port == 0) port = net_->next_port_++;
      if (net_->open_.contains(port))
        return base::Errorf("listen: %w", base::Error::FromErrno(EADDRINUSE));
      net_->open_[port] = this;
    } else if (port == 0) {
      port = 40000;
    }
    port_ = port;
    open_ = true;
    in_.clear();
    wireguard::conn::Opened out;
    out.port = port;
    out.fns.push_back(
        {[this, gen = generation_](wireguard::conn::Buffers bufs, std::span<int> sizes,
                                   std::span<wireguard::conn::Endpoint> eps) {
           return Receive(gen, bufs, sizes, eps);
         },
         "fake"});
    return out;
  }
  base::Result<wireguard::conn::Endpoint> ParseEndpoint(std::string_view text) override {
    if (inner_) return inner_->ParseEndpoint(text);
    auto ap = base::AddrPort::Parse(text);
    if (!ap) return ap.error();
    return wireguard::conn::Endpoint(*ap);
  }
  base::Error Send(wireguard::conn::Buffers bufs, const wireguard::conn::Endpoint& ep) override {
    std::uint16_t from;
    {
      std::lock_guard lock(mu_);
      if (!inner_ && !net_ && !open_) return base::Errorf("send: %w", wireguard::conn::ErrClosed);
      // On a net its log keeps them.
      if (!net_)
        for (const auto& b : bufs) sent_.push_back({Bytes(b.begin(), b.end()), ep});
      cv_.notify_all();
      auto it = refuse_.find(ep.Dst());
      if (it == refuse_.end()) it = refuse_.find(base::AddrPort(base::Addr(), ep.Dst().Port()));
      if (it != refuse_.end())
        return base::Errorf("sendmsg: %w", base::Error::FromErrno(it->second));
      if (cut_) return {};
      from = port_;
    }
    if (inner_) return inner_->Send(bufs, ep);
    if (net_)
      for (const auto& b : bufs) net_->Deliver(from, ep.Dst().Port(), Bytes(b.begin(), b.end()));
    return {};
  }
  base::Error SetMark(std::uint32_t mark) override {
    return inner_ ? inner_->SetMark(mark) : base::Error();
  }

  // Open fails with err from now on.
  void FailOpen(base::Error err) {
    std::lock_guard lock(mu_);
    open_error_ = std::move(err);
  }
  // Sends to dst fail with errnum; a dst without an address stands for its port on every
  // address.
  void Refuse(base::AddrPort dst, int errnum) {
    std::lock_guard lock(mu_);
    refuse_[dst] = errnum;
  }
  // While cut, sends are kept and succeed but go nowhere. Either way the kept sends start over.
  void Cut(bool on) {
    std::lock_guard lock(mu_);
    cut_ = on;
    sent_.clear();
  }
  // A batch the receive function hands out (alone).
  void Push(Batch batch) {
    std::lock_guard lock(mu_);
    in_.push_back(std::move(batch));
    cv_.notify_all();
  }
  // What was sent (alone or over another bind).
  std::vector<Datagram> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Waits until at least n datagrams were sent.
  bool WaitSent(std::size_t n, std::chrono::nanoseconds bound = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return sent_.size() >= n; });
  }
  std::uint16_t Port() {
    std::lock_guard lock(mu_);
    return port_;
  }
  // Receive calls so far. Receivers take turns and each handles its datagram before the next
  // call, so once this grows past the count seen when a datagram was queued, it was handled.
  int Recvs() const { return recvs_.load(); }
  // Batches the receive function has handed out.
  int BatchesRead() const { return batches_read_.load(); }

 private:
  friend class FakeNet;
  void Arrive(std::uint16_t from, Bytes data) {
    std::lock_guard lock(mu_);
    in_.push_back({{std::move(data), wireguard::conn::Endpoint(
                                         base::AddrPort(base::MustParseAddr("127.0.0.1"), from))}});
    cv_.notify_all();
  }
  wireguard::conn::RecvResult Receive(int gen, wireguard::conn::Buffers bufs, std::span<int> sizes,
                                      std::span<wireguard::conn::Endpoint> eps) {
    recvs_.fetch_add(1);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return gen != generation_ || !in_.empty(); });
    if (gen != generation_) return {0, base::Errorf("recv: %w", wireguard::conn::ErrClosed)};
    Batch batch = std::move(in_.front());
    in_.pop_front();
    batches_read_.fetch_add(1);
    int n = 0;
    for (auto& d : batch) {
      std::copy(d.data.begin(), d.data.end(), bufs[n].begin());
      sizes[n] = static_cast<int>(d.data.size());
      eps[n] = d.ep;
      ++n;
    }
    return {n, {}};
  }

  const std::shared_ptr<FakeNet> net_;
  const std::shared_ptr<wireguard::conn::Bind> inner_;
  const int batch_size_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int generation_ = 0;
  std::uint16_t port_ = 0;
  base::Error open_error_;
  bool cut_ = false;
  std::map<base::AddrPort, int> refuse_;
  std::deque<Batch> in_;
  std::vector<Datagram> sent_;
  std::atomic<int> recvs_{0};
  std::atomic<int> batches_read_{0};
};

inline void FakeNet::Deliver(std::uint16_t from, std::uint16_t to, std::vector<std::uint8_t> data) {
  std::lock_guard lock(mu_);
  log_.push_back({from, to, data});
  if (drop) return;
  if (auto it = open_.find(to); it != open_.end()) it->second->Arrive(from, std::move(data));
}

}  // namespace corvane::testing
