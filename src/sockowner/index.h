#pragma once
// The owners of one scan's sockets by the keys a connection list gives: TCP by local port,
// remote address and remote port (the local address plays no part: the daemon and the kernel
// may write it differently), UDP by local port alone, ambiguous when processes share it.
//
//   SocketOwnerIndex index = SocketOwnerIndex::Of(scan);
//   std::optional<pid_t> pid = index.Owner({"TCP", 50123, "::ffff:100.64.0.7", 443});

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane::sockowner {

struct Scan;

// What a connection record says about its socket.
struct ConnectionKey {
  std::string_view proto;  // "tcp" or "udp" in any case; other protocols have no owner
  std::uint16_t local_port = 0;
  std::string_view remote_addr;
  std::uint16_t remote_port = 0;
};

class SocketOwnerIndex {
 public:
  // Every socket of the scan that a process with a known executable holds.
  static SocketOwnerIndex Of(const Scan& scan);

  // A later socket with the same key replaces the earlier one. A remote address that does not
  // normalize is left out.
  void AddTCP(std::uint16_t local_port, std::string_view remote, std::uint16_t remote_port,
              pid_t pid);
  // One process on a port owns it; a second one makes the port ambiguous.
  void AddUDP(std::uint16_t local_port, pid_t pid);
  std::optional<pid_t> Owner(const ConnectionKey& c) const;

  // IPv4 as dotted decimal, an IPv4-mapped IPv6 address as its IPv4 address, other IPv6 in
  // the compressed lower-case form; nothing for names, zoned addresses and empty text.
  static std::optional<std::string> Canonical(std::string_view address);
  // Address text of family (AF_INET, AF_INET6) and raw bytes in network order.
  static std::string Ntop(int family, const void* bytes);
  // Canonical(Ntop(family, bytes)) without the round trip.
  static std::string CanonicalOf(int family, const std::uint8_t* bytes);

  const std::unordered_map<std::string, pid_t>& TCP() const { return tcp_; }
  // An empty value: several processes.
  const std::unordered_map<std::uint16_t, std::optional<pid_t>>& UDP() const { return udp_; }

 private:
  static std::string TCPKey(std::uint16_t local_port, std::string_view remote,
                            std::uint16_t remote_port);
  std::unordered_map<std::string, pid_t> tcp_;
  std::unordered_map<std::uint16_t, std::optional<pid_t>> udp_;
};

}  // namespace corvane::sockowner
