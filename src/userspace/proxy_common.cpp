// What both proxies share that needs no event loop: their listening sockets and the
// host:port split.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "userspace/proxy.h"

namespace corvane::userspace {

namespace {

// A decimal port 1..65535 (leading zeros allowed).
std::optional<std::uint16_t> ParsePort(std::string_view s, bool allow_zero) {
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so v stays at most 65535 before the next multiplication and cannot
    // overflow: "65536" is refused at its last digit.
    if (v > 65535) return std::nullopt;
  }
  // Port 0 makes sense for listening, where the kernel then picks a free port, but not as a
  // destination.
  if (v == 0 && !allow_zero) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

base::Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view text,
                                                                  std::uint16_t default_port) {
  std::string_view host, port;
  if (base::SplitHostPort(text, &host, &port)) {
    auto p = ParsePort(port, false);
    if (!p) return base::Errorf("invalid port %q", port);
    return std::pair<std::string, std::uint16_t>(std::string(host), *p);
  }
  // No port could be split off, so the whole text is the host: "[::1]" with default 443 gives
  // "::1" and 443.
  std::string_view rest = text;
  if (rest.starts_with('[')) rest.remove_prefix(1);
  if (rest.ends_with(']')) rest.remove_suffix(1);
  if (rest.empty()) return base::Error::New("missing host");
  return std::pair<std::string, std::uint16_t>(std::string(rest), default_port);
}

// Turns the address into an IP and port first, then opens the socket through the lambda below,
// which can run a second time for the IPv4 fallback.
base::Result<int> ListenProxy(std::string_view address) {
  std::string_view host, port_text;
  if (!base::SplitHostPort(address, &host, &port_text)) {
    return base::Errorf("listen tcp %s: missing port in address", address);
  }
  auto port = ParsePort(port_text, true);
  if (!port) return base::Errorf("listen tcp %s: invalid port %q", address, port_text);
  base::Addr ip;
  bool any = false;
  if (host.empty()) {
    // Together with IPV6_V6ONLY switched off below, this one socket accepts IPv4 clients as well.
    ip = base::Addr::IPv6Unspecified();
    any = true;
  } else if (host == "localhost") {
    ip = base::Addr::From4(std::uint32_t{0x7f000001});
  } else {
    // Without a '%', find returns npos and substr keeps the whole host.
    std::string_view literal = host.substr(0, host.find('%'));
    auto parsed = base::ParseAddr(literal);
    if (!parsed) return base::Errorf("listen tcp %s: %w", address, parsed.error());
    ip = *parsed;
  }
  auto open = [&](base::Addr a) -> base::Result<int> {
    sockaddr_storage ss;
    socklen_t sl;
    base::ToSockaddr(base::AddrPort(a, *port), &ss, &sl);
    const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Error::FromErrno(errno);
    const int one = 1, zero = 0;
    // Lets a restarted proxy bind its port while old connections linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The result is not checked: on the IPv4 retry any is still true, and the option fails there
    // without effect.
    if (any) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      // Saved first because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return base::Error::FromErrno(e);
    }
    return fd;
  };
  auto fd = open(ip);
  // A host without IPv6 listens on every IPv4 address instead.
  if (!fd && any && fd.error().IsErrno(EAFNOSUPPORT)) fd = open(base::Addr::IPv4Unspecified());
  if (!fd) return base::Errorf("listen tcp %s: %w", address, fd.error());
  return fd;
}

base::AddrPort ListenerAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  // On failure the caller gets a default AddrPort, not an error.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) return {};
  return base::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), sl);
}

}  // namespace corvane::userspace
