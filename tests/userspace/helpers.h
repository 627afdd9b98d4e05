#pragma once
// Helpers of the user-space stack tests: stacks joined back to back, hand-made packets and a
// log handler that keeps records.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/netip.h"
#include "doubles/runtime.h"
#include "doubles/wait.h"
#include "userspace/stack.h"

namespace corvane::userspace::testing {

using corvane::testing::WaitFor;

using corvane::testing::TestRuntime;

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

inline base::Addr A(std::string_view s) {
  return base::MustParseAddr(s);
}
inline base::AddrPort AP(std::string_view s) {
  return base::MustParseAddrPort(s);
}
inline base::MonoTime In(base::Duration d) {
  return base::RealClock().Now() + d;
}

// Reads one packet from a stack as the WireGuard device does (offset 16).
inline Bytes ReadPacket(Stack& s) {
  std::vector<std::uint8_t> buf(65535);
  std::span<std::uint8_t> b(buf);
  int size = 0;
  auto r = s.Read(std::span<const std::span<std::uint8_t>>(&b, 1), std::span<int>(&size, 1), 16);
  if (r.n != 1) return {};
  return Bytes(buf.begin() + 16, buf.begin() + 16 + size);
}

inline void WritePacket(Stack& s, const Bytes& pkt) {
  std::vector<std::uint8_t> buf(16 + pkt.size());
  std::copy(pkt.begin(), pkt.end(), buf.begin() + 16);
  std::span<std::uint8_t> b(buf);
  (void)s.Write(std::span<const std::span<std::uint8_t>>(&b, 1), 16);
}

// Two stacks joined back to back: every packet one sends is written into the other, unless
// the filter (given the packet and whether it goes from a to b) says to drop it.
class Wire {
 public:
  using Filter = std::function<bool(const Bytes&, bool a_to_b)>;
  Wire(std::shared_ptr<Stack> a, std::shared_ptr<Stack> b, Filter filter = nullptr)
      : a_(std::move(a)), b_(std::move(b)), filter_(std::move(filter)) {
    ab_ = std::thread([this] { Pump(*a_, *b_, true); });
    ba_ = std::thread([this] { Pump(*b_, *a_, false); });
  }
  ~Wire() {
    (void)a_->Close();
    (void)b_->Close();
    ab_.join();
    ba_.join();
  }

 private:
  void Pump(Stack& from, Stack& to, bool a_to_b) {
    for (;;) {
      Bytes p = ReadPacket(from);
      if (p.empty()) return;
      if (filter_ && !filter_(p, a_to_b)) continue;
      WritePacket(to, p);
    }
  }
  std::shared_ptr<Stack> a_, b_;
  Filter filter_;
  std::thread ab_, ba_;
};

inline std::uint16_t InetChecksum(const Bytes& b, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) sum += std::uint32_t{b[i]} << 8 | b[i + 1];
  if (b.size() % 2 == 1) sum += std::uint32_t{b.back()} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An IPv4 packet around a payload.
inline Bytes IPv4(base::Addr src, base::Addr dst, std::uint8_t proto, const Bytes& payload) {
  Bytes p(20 + payload.size());
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = proto;
  const auto s = src.As4(), d = dst.As4();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  const std::uint16_t sum = InetChecksum(Bytes(p.begin(), p.begin() + 20));
  p[10] = static_cast<std::uint8_t>(sum >> 8);
  p[11] = static_cast<std::uint8_t>(sum);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

// An ICMP echo message (type 8 request, 0 reply) with its checksum.
inline Bytes Echo(std::uint8_t type, std::uint16_t id, std::uint16_t seq, const Bytes& data) {
  Bytes m{type,
          0,
          0,
          0,
          static_cast<std::uint8_t>(id >> 8),
          static_cast<std::uint8_t>(id),
          static_cast<std::uint8_t>(seq >> 8),
          static_cast<std::uint8_t>(seq)};
  m.insert(m.end(), data.begin(), data.end());
  const std::uint16_t sum = InetChecksum(m);
  m[2] = static_cast<std::uint8_t>(sum >> 8);
  m[3] = static_cast<std::uint8_t>(sum);
  return m;
}

// An IPv6 packet with an ICMPv6 echo request.
inline Bytes IPv6EchoRequest(base::Addr src, base::Addr dst, std::uint16_t id) {
  Bytes icmp{128, 0, 0,   0,  static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id),
             0,   1, 'h', 'i'};
  Bytes pseudo;
  const auto s = src.As16(), d = dst.As16();
  pseudo.insert(pseudo.end(), s.begin(), s.end());
  pseudo.insert(pseudo.end(), d.begin(), d.end());
  pseudo.insert(pseudo.end(), {0, 0, 0, static_cast<std::uint8_t>(icmp.size()), 0, 0, 0, 58});
  pseudo.insert(pseudo.end(), icmp.begin(), icmp.end());
  const std::uint16_t sum = InetChecksum(pseudo);
  icmp[2] = static_cast<std::uint8_t>(sum >> 8);
  icmp[3] = static_cast<std::uint8_t>(sum);
  Bytes p(40);
  p[0] = 0x60;
  p[5] = static_cast<std::uint8_t>(icmp.size());
  p[6] = 58;
  p[7] = 64;
  std::copy(s.begin(), s.end(), p.begin() + 8);
  std::copy(d.begin(), d.end(), p.begin() + 24);
  p.insert(p.end(), icmp.begin(), icmp.end());
  return p;
}

// Installed as the process default for its lifetime; keeps every record as text.
class CaptureLog final : public base::LogHandler {
 public:
  struct Record {
    std::string message;
    std::vector<std::pair<std::string, std::string>> attrs;
    base::LogLevel level;
    std::string Attr(std::string_view key) const {
      for (const auto& [k, v] : attrs)
        if (k == key) return v;
      return "<none>";
    }
  };
  CaptureLog() : previous_(base::log::DefaultHandler()) {}
  ~CaptureLog() override = default;
  static std::shared_ptr<CaptureLog> Install() {
    auto log = std::make_shared<CaptureLog>();
    base::log::SetDefault(log);
    return log;
  }
  void Restore() { base::log::SetDefault(previous_); }
  bool Enabled(base::LogLevel) const override { return true; }
  void Handle(const base::LogRecord& r) override {
    Record rec{std::string(r.message), {}, r.level};
    for (const auto& a : r.attrs) rec.attrs.emplace_back(std::string(a.key), a.value.Text());
    std::lock_guard<std::mutex> lock(mu_);
    records_.push_back(std::move(rec));
  }
  std::vector<Record> Records(std::string_view message) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Record> out;
    for (const auto& r : records_)
      if (r.message == message) out.push_back(r);
    return out;
  }

 private:
  std::shared_ptr<base::LogHandler> previous_;
  std::mutex mu_;
  std::vector<Record> records_;
};

// Polls cond every few milliseconds until it holds or the time is up.
}  // namespace corvane::userspace::testing
