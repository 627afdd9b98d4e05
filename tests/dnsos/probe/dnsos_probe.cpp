// Test helper for the namespace tests of the daemon's resolver and system-DNS applier.
//
//   dnsos_probe lookup [--bootstrap URL] [--timeout-ms N] HOST...
//       captures the system's resolvers as the applier does, then looks each host up through
//       the process resolver; one JSON line per host, then one with the applier's snapshot.
//   dnsos_probe fetch --ca FILE URL
//       an HTTPS GET whose host name goes through the process resolver's ResolveFunc, as the
//       control-plane client's does; prints the status line and the body.
//   dnsos_probe apply --state FILE IFNAME [SEARCH...]
//       creates a TUN of its own, recovers what an earlier run left, applies DNS for it and
//       prints "applied"; reverts and prints "reverted" when standard input ends or SIGTERM
//       arrives.
//   dnsos_probe recover --state FILE IFNAME
//       what a restart does first: restores what a run that never reverted left.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "dnsos/resolver.h"
#include "dnsos/sysdns.h"

namespace {

using namespace corvane;

void Print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::vector<std::string> Texts(const std::vector<base::Addr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.String());
  return out;
}

std::unique_ptr<dnsos::SysDNSApplier> Applier(std::optional<dnsos::OwnedLinkDNS> link = {}) {
  return dnsos::NewSysDNSApplier(true, nullptr, dnsos::ResolveHostname, std::move(link));
}

int Lookup(std::vector<std::string> args) {
  dnsos::DNSFrame frame;
  frame.has_dns = true;
  long timeout_ms = 0;
  while (args.size() >= 2 && args[0].rfind("--", 0) == 0) {
    if (args[0] == "--bootstrap") frame.secure_dnsurl = args[1];
    if (args[0] == "--timeout-ms") timeout_ms = std::stol(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  auto applier = Applier();
  applier->Prepare(frame);
  for (const std::string& host : args) {
    auto [ctx, cancel] = timeout_ms > 0
                             ? base::WithTimeout({}, std::chrono::milliseconds(timeout_ms))
                             : base::WithCancel({});
    const auto start = std::chrono::steady_clock::now();
    auto got = dnsos::ProcessResolver().Lookup(ctx, host);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    base::JsonWriter w;
    w.BeginObject().Member("host", host).Member("ms", ms);
    if (got) {
      w.Member("addrs", Texts(*got));
    } else {
      w.Member("err", got.error().Message());
    }
    Print(w.EndObject().Take());
  }
  auto [resolvers, bootstrap] = applier->ResolverSnapshot();
  base::JsonWriter w;
  w.BeginObject().Member("resolvers", resolvers).Member("bootstrap", Texts(bootstrap));
  Print(w.EndObject().Take());
  return 0;
}

// A minimal HTTPS client: what matters is where its host name comes from.
int Fetch(const std::string& ca, const std::string& url, const dnsos::ResolveFunc& resolve) {
  auto u = boost::urls::parse_uri(url);
  if (!u || u->scheme() != "https") {
    std::fprintf(stderr, "want an https URL\n");
    return 2;
  }
  const std::string host = u->host();
  const int port = u->has_port() ? std::stoi(std::string(u->port())) : 443;
  auto addrs = resolve({}, host);
  if (!addrs) {
    std::fprintf(stderr, "resolve: %s\n", addrs.error().Message().c_str());
    return 1;
  }
  int fd = -1;
  for (const base::Addr& a : *addrs) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    base::ToSockaddr(base::AddrPort(a, static_cast<std::uint16_t>(port)), &ss, &len);
    fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) break;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  if (fd < 0) {
    std::fprintf(stderr, "connect: no address of %s answers\n", host.c_str());
    return 1;
  }
  SSL_CTX* tls = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(tls, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(tls, ca.c_str(), nullptr) != 1) return 1;
  SSL* ssl = SSL_new(tls);
  SSL_set_tlsext_host_name(ssl, host.c_str());
  SSL_set1_host(ssl, host.c_str());
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) {
    std::fprintf(stderr, "tls: %s\n", ERR_error_string(ERR_get_error(), nullptr));
    return 1;
  }
  const std::string path = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  SSL_write(ssl, request.data(), static_cast<int>(request.size()));
  std::string response;
  char buf[4096];
  for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) response.append(buf, n);
  SSL_free(ssl);
  SSL_CTX_free(tls);
  ::close(fd);
  const auto eol = response.find("\r\n");
  const auto body = response.find("\r\n\r\n");
  if (eol == std::string::npos || body == std::string::npos) return 1;
  Print(response.substr(0, eol));
  Print(response.substr(body + 4));
  return 0;
}

int CreateTun(const std::string& name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

dnsos::OwnedLinkDNS Link(const std::string& ifname, const std::string& state) {
  return {ifname, {base::MustParseAddr("100.127.53.53")}, state};
}

int Apply(const std::string& state, const std::string& ifname, std::vector<std::string> search) {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  const int sig = ::signalfd(-1, &mask, SFD_CLOEXEC);

  const int tun = CreateTun(ifname);
  if (tun < 0) {
    std::perror("tun");
    return 1;
  }
  auto applier = Applier(Link(ifname, state));
  if (base::Error err = applier->Recover())
    std::fprintf(stderr, "recover: %s\n", err.Message().c_str());
  dnsos::DNSFrame frame;
  frame.has_dns = true;
  frame.search_domains = std::move(search);
  applier->Prepare(frame);
  applier->Apply(frame);
  Print("applied");
  pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {sig, POLLIN, 0}};
  for (;;) {
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) break;
    char c[256];
    if (p[0].revents && ::read(STDIN_FILENO, c, sizeof c) <= 0) break;
  }
  if (base::Error err = applier->Revert()) {
    std::fprintf(stderr, "revert: %s\n", err.Message().c_str());
    return 1;
  }
  Print("reverted");
  ::close(tun);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  dnsos::InstallProcessResolver();
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string cmd = args.empty() ? "" : args[0];
  if (!args.empty()) args.erase(args.begin());
  if (cmd == "lookup") return Lookup(args);
  if (cmd == "fetch" && args.size() == 3 && args[0] == "--ca") {
    auto applier = Applier();
    dnsos::DNSFrame frame;
    frame.has_dns = true;
    applier->Prepare(frame);
    return Fetch(args[1], args[2], dnsos::ProcessResolveFunc());
  }
  if (cmd == "apply" && args.size() >= 3 && args[0] == "--state")
    return Apply(args[1], args[2], {args.begin() + 3, args.end()});
  if (cmd == "recover" && args.size() == 3 && args[0] == "--state") {
    if (base::Error err = Applier(Link(args[2], args[1]))->Recover()) {
      std::fprintf(stderr, "recover: %s\n", err.Message().c_str());
      return 1;
    }
    Print("recovered");
    return 0;
  }
  std::fprintf(stderr, "usage: see the top of dnsos_probe.cpp\n");
  return 2;
}
