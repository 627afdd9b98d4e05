#pragma once
// A STUN server on a loopback address (IPv4 or IPv6): answers binding requests on a thread of
// its own, the way each test tells it to.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/netip.h"

namespace corvane::testing {

inline int BindUDP(const std::string& ip, std::uint16_t port = 0) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const auto addr = base::ParseAddr(ip);
  if (!addr.ok() || !base::ToSockaddr(base::AddrPort(*addr, port), &ss, &len))
    throw std::runtime_error("bad address " + ip);
  const int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
    throw std::runtime_error("bind " + ip);
  return fd;
}

inline std::uint16_t PortOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return base::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len).Port();
}

// A binding success response to request carrying an XOR-MAPPED-ADDRESS of ep.
inline std::vector<std::uint8_t> SuccessFor(std::span<const std::uint8_t> request,
                                            base::AddrPort ep) {
  const bool v6 = ep.Addr().Is6() && !ep.Addr().Is4In6();
  const std::size_t alen = v6 ? 16 : 4;
  std::vector<std::uint8_t> m(20 + 8 + alen);
  m[0] = 0x01;
  m[1] = 0x01;
  m[3] = static_cast<std::uint8_t>(8 + alen);
  std::copy(request.begin() + 4, request.begin() + 20, m.begin() + 4);
  m[20] = 0x00;
  m[21] = 0x20;
  m[23] = static_cast<std::uint8_t>(4 + alen);
  m[25] = v6 ? 2 : 1;
  const std::uint16_t port = ep.Port() ^ 0x2112;
  m[26] = static_cast<std::uint8_t>(port >> 8);
  m[27] = static_cast<std::uint8_t>(port);
  // The address is masked by the magic cookie and then the transaction id.
  std::array<std::uint8_t, 16> raw{};
  if (v6) {
    raw = ep.Addr().As16();
  } else {
    const auto a4 = ep.Addr().As4();
    std::copy(a4.begin(), a4.end(), raw.begin());
  }
  std::array<std::uint8_t, 16> key = {0x21, 0x12, 0xA4, 0x42};
  std::copy(request.begin() + 8, request.begin() + 20, key.begin() + 4);
  for (std::size_t i = 0; i < alen; ++i) m[28 + i] = raw[i] ^ key[i];
  return m;
}

class StunServer {
 public:
  // Given the request and its sender: the reply, or nothing to stay silent.
  using Answer = std::function<std::optional<std::vector<std::uint8_t>>(
      std::span<const std::uint8_t> request, base::AddrPort from)>;

  // The default answer reports the sender's own address and port.
  explicit StunServer(std::string ip = "127.0.0.1", Answer answer = {})
      : ip_(std::move(ip)), fd_(BindUDP(ip_)), answer_(std::move(answer)) {
    if (!answer_) answer_ = [](auto req, base::AddrPort from) { return SuccessFor(req, from); };
    thread_ = std::thread([this] { Serve(); });
  }
  ~StunServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    if (reply_fd_ >= 0) ::close(reply_fd_);
  }

  // Replies go out from another socket (another address and port) from now on.
  void ReplyFrom(const std::string& ip) {
    std::lock_guard lock(mu_);
    reply_fd_ = BindUDP(ip);
  }
  void SetAnswer(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  std::string Addr() const {
    return base::AddrPort(base::ParseAddr(ip_).value(), PortOf(fd_)).String();
  }
  int Requests() const { return requests_.load(); }
  // Distinct transactions: a slow reply may draw a retransmission of the same one.
  std::size_t Transactions() const {
    std::lock_guard lock(mu_);
    std::set<std::vector<std::uint8_t>> ids;
    for (const auto& r : received_) ids.emplace(r.begin() + 8, r.begin() + 20);
    return ids.size();
  }
  std::vector<std::vector<std::uint8_t>> Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      std::uint8_t buf[1500];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 20) continue;
      ++requests_;
      Answer answer;
      int out;
      {
        std::lock_guard lock(mu_);
        received_.emplace_back(buf, buf + n);
        answer = answer_;
        out = reply_fd_ >= 0 ? reply_fd_ : fd_;
      }
      auto reply = answer(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)),
                          base::FromSockaddr(reinterpret_cast<sockaddr*>(&from), len));
      if (reply)
        ::sendto(out, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  std::string ip_;
  int fd_;
  int reply_fd_ = -1;
  mutable std::mutex mu_;
  Answer answer_;
  std::vector<std::vector<std::uint8_t>> received_;
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace corvane::testing
