/*
 * Answers which process owns a connection from two hash maps, one for TCP and one for UDP. Of
 * fills them from a scan, AddTCP and AddUDP add single entries, and Owner looks a record up. Both
 * sides bring remote addresses to one canonical text before building a TCP key, so different
 * spellings of an address meet in the same entry.
 */
#include "sockowner/index.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

#include "sockowner/scan.h"

namespace corvane::sockowner {
namespace {

// Matches ::ffff:0:0/96, ten zero bytes and then two 0xff; the IPv4 address is the last four
// bytes, hence bytes + 12 in CanonicalOf.
bool IsMapped(const std::uint8_t* b) {
  static constexpr std::uint8_t kZero[10] = {};
  return std::memcmp(b, kZero, 10) == 0 && b[10] == 0xff && b[11] == 0xff;
}

// Folds ASCII letters of text without regard to the locale; lower must already be lower-case.
bool EqualsLower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

void AppendNumber(std::string& out, unsigned value) {
  // A 32-bit value has at most 10 digits, so the conversion cannot run out of room.
  char buf[12];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

}  // namespace

std::string SocketOwnerIndex::Ntop(int family, const void* bytes) {
  // Room for the longest IPv6 text and its final zero. Zero-filled, so a family inet_ntop refuses
  // yields an empty string.
  char buf[46] = {};
  ::inet_ntop(family, bytes, buf, sizeof buf);
  return buf;
}

std::string SocketOwnerIndex::CanonicalOf(int family, const std::uint8_t* bytes) {
  if (family == AF_INET6 && IsMapped(bytes)) return Ntop(AF_INET, bytes + 12);
  return Ntop(family, bytes);
}

std::optional<std::string> SocketOwnerIndex::Canonical(std::string_view address) {
  // At most 45 characters, which leaves the terminating zero that inet_pton needs in text.
  if (address.empty() || address.size() >= 46) return std::nullopt;
  char text[46] = {};
  std::memcpy(text, address.data(), address.size());
  std::uint8_t bytes[16];
  if (::inet_pton(AF_INET, text, bytes) == 1) return Ntop(AF_INET, bytes);
  if (::inet_pton(AF_INET6, text, bytes) == 1) return CanonicalOf(AF_INET6, bytes);
  return std::nullopt;
}

std::string SocketOwnerIndex::TCPKey(std::uint16_t local_port, std::string_view remote,
                                     std::uint16_t remote_port) {
  std::string key;
  key.reserve(remote.size() + 12);
  AppendNumber(key, local_port);
  key += '|';
  key += remote;
  key += '|';
  AppendNumber(key, remote_port);
  return key;
}

void SocketOwnerIndex::AddTCP(std::uint16_t local_port, std::string_view remote,
                              std::uint16_t remote_port, pid_t pid) {
  auto canonical = Canonical(remote);
  if (!canonical) return;
  tcp_.insert_or_assign(TCPKey(local_port, *canonical, remote_port), pid);
}

void SocketOwnerIndex::AddUDP(std::uint16_t local_port, pid_t pid) {
  auto [it, added] = udp_.try_emplace(local_port, pid);
  // An ambiguous port stays so: pids 10, 10, 20 leave 10, 10, then empty, and a further 10 does
  // not bring the owner back.
  if (!added && it->second != pid) it->second = std::nullopt;
}

std::optional<pid_t> SocketOwnerIndex::Owner(const ConnectionKey& c) const {
  if (EqualsLower(c.proto, "udp")) {
    auto it = udp_.find(c.local_port);
    // An unknown port and a shared one both come back empty.
    return it == udp_.end() ? std::nullopt : it->second;
  }
  if (EqualsLower(c.proto, "tcp")) {
    auto remote = Canonical(c.remote_addr);
    if (!remote) return std::nullopt;
    auto it = tcp_.find(TCPKey(c.local_port, *remote, c.remote_port));
    if (it == tcp_.end()) return std::nullopt;
    return it->second;
  }
  return std::nullopt;
}

SocketOwnerIndex SocketOwnerIndex::Of(const Scan& scan) {
  SocketOwnerIndex index;
  index.tcp_.reserve(scan.sockets.size());
  for (const Socket& s : scan.sockets) {
    for (const Holder& h : scan.HoldersOf(s.inode)) {
      if (scan.Executable(h.pid) == nullptr) continue;
      if (s.protocol == IPPROTO_TCP) {
        // Same key form as AddTCP, made from the raw bytes without parsing text again. When
        // several processes hold the socket, the last holder visited is kept.
        index.tcp_.insert_or_assign(
            TCPKey(s.local_port, CanonicalOf(s.family, s.remote_addr.data()), s.remote_port),
            h.pid);
      } else if (s.protocol == IPPROTO_UDP) {
        index.AddUDP(s.local_port, h.pid);
      }
    }
  }
  return index;
}

}  // namespace corvane::sockowner
