// The relay latency probe: one HTTPS GET of /generate_204 on a fresh connection, timed until
// the response head arrives. Plain sockets and OpenSSL in non-blocking mode, each wait a poll
// on the socket and an eventfd that the probe's context wakes when it ends.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>

#include "base/fdwait.h"
#include "base/format.h"
#include "base/sync.h"
#include "dnsos/resolver.h"
#include "httpio/head.h"
#include "netcheck/netcheck.h"
#include "sockmark/sockmark.h"

namespace corvane::netcheck {

namespace {

const base::Error ErrProbeStatus = base::Error::New("netcheck: probe status is not 204");
// Wraps every failure of a name lookup: the probe then dials the target's addresses.
const base::Error ErrNameResolution = base::Error::New("name resolution failed");

// Sole owner of a descriptor, so early returns close it. -1 means none, which is also what a
// moved-from Fd holds.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// One attempt at one address: start the connect, wait until the socket is writable, then ask how
// it ended. The Fd closes the socket on the error returns.
base::Result<Fd> ConnectTCP(const base::Context& ctx, const base::ContextWaker& waker,
                            base::AddrPort ap) {
  sockaddr_storage sa{};
  socklen_t len = 0;
  if (!base::ToSockaddr(ap, &sa, &len)) return base::Error::New("invalid address");
  const int family = ap.Addr().Is4() ? AF_INET : AF_INET6;
  Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0)
    return base::Errorf("dial tcp %s: %w", ap.String(), base::Error::FromErrno(errno));
  const std::string network = family == AF_INET ? "tcp4" : "tcp6";
  // Before connect, since the connection's first packet must already go out marked.
  if (base::Error err = sockmark::Control(network, ap.String(), fd.get()))
    return base::Errorf("dial tcp %s: %w", ap.String(), err);
  // Small writes go out at once; Nagle's delay could otherwise count into the measured time.
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    if (errno != EINPROGRESS)
      return base::Errorf("dial tcp %s: connect: %w", ap.String(), base::Error::FromErrno(errno));
    if (base::Error err = base::WaitFd(ctx, waker, fd.get(), POLLOUT))
      return base::Errorf("dial tcp %s: %w", ap.String(), err);
    // Writable only means that the connect is over. SO_ERROR tells how: 0 for connected, otherwise
    // an errno such as ECONNREFUSED.
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0)
      return base::Errorf("dial tcp %s: connect: %w", ap.String(), base::Error::FromErrno(soerr));
  }
  return fd;
}

// How a probe reaches the endpoint: a connected socket, or why not.
using DialFunc = std::function<base::Result<Fd>(const base::Context&, const base::ContextWaker&)>;

struct SslDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslDeleter>;
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

// Reports the oldest queued error and drops the rest, as the queue belongs to the thread and
// leftovers would mislead a later SSL_get_error. With an empty queue the result is just the text
// of what.
std::string OpenSSLError(std::string_view what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// The client side of one probe's TLS: roots, lowest version, verification.
base::Result<SslCtxPtr> NewTLSContext(const TLSConfig& cfg) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return base::Error::New(OpenSSLError("tls: new context"));
  SSL_CTX_set_min_proto_version(
      ctx.get(), cfg.min_version == TLSVersion::kTLS13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  // OpenSSL clients do not insist on a valid certificate by default; with this a chain that fails
  // verification ends the handshake.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_default_verify_paths(ctx.get());
  // The file's roots join the default ones in the same store. If it cannot be loaded, ProbeOne
  // reports the node as not ok.
  if (!cfg.ca_file.empty() &&
      SSL_CTX_load_verify_locations(ctx.get(), cfg.ca_file.c_str(), nullptr) != 1)
    return base::Error::New(OpenSSLError("tls: load " + cfg.ca_file));
  return ctx;
}

// Drives one TLS operation to completion over the non-blocking socket.
template <class Op>
base::Result<int> SslIO(const base::Context& ctx, const base::ContextWaker& waker, SSL* ssl, int fd,
                        std::string_view what, Op op) {
  // Repeats op until it finishes or fails, or a wait fails, so op must be repeatable with
  // unchanged arguments. A positive result is op's own; 0 means the peer closed the TLS session,
  // which the callers turn into their own EOF error.
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so an old entry could be read as this
    // operation's failure.
    ERR_clear_error();
    const int rc = op();
    if (rc > 0) return rc;
    const int e = SSL_get_error(ssl, rc);
    // The direction comes from OpenSSL, not from op: a handshake needs both, and SSL_read may have
    // to write first.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (base::Error err =
              base::WaitFd(ctx, waker, fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT))
        return err;
      continue;
    }
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      if (errno != 0 && rc < 0) return base::Errorf("%s: %w", what, base::Error::FromErrno(errno));
      return base::Errorf("%s: %w", what, base::Error::New("EOF"));
    }
    if (e == SSL_ERROR_SSL) {
      // A handshake refused over the certificate leaves its reason here, such as an expired
      // certificate, which says more than the general text in the queue.
      const long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK)
        return base::Error::New(base::Sprintf("%s: certificate verify failed: %s", what,
                                              X509_verify_cert_error_string(verify)));
    }
    return base::Error::New(OpenSSLError(std::string(what)));
  }
}

// One GET of https://endpoint/generate_204 through dial; the time until the response head.
base::Result<base::Duration> ProbeGet(const base::Context& parent, const DialFunc& dial,
                                      SSL_CTX* tls, const TLSConfig& cfg,
                                      const std::string& endpoint, base::Duration timeout) {
  // Named, not bound: clang 14 cannot capture a structured binding in a lambda.
  auto timed = base::WithTimeout(parent, timeout);
  const base::Context& ctx = timed.first;
  const base::CancelFunc& cancel = timed.second;
  base::ContextWaker waker(ctx);
  const std::string url = "https://" + endpoint + "/generate_204";
  // Releases the timed context and wraps the cause with %w, so that ProbeOne can still find
  // ErrNameResolution in it.
  auto failed = [&](const base::Error& err) {
    cancel();
    return base::Errorf("Get %q: %w", url, err);
  };

  // The clock starts with the dial; the TLS context was built before and is not counted. A steady
  // clock ignores changes of the wall time.
  const auto start = std::chrono::steady_clock::now();
  auto fd = dial(ctx, waker);
  if (!fd) return failed(fd.error());

  SslPtr ssl(SSL_new(tls));
  if (!ssl) return failed(base::Error::New(OpenSSLError("tls: new connection")));
  // SSL_set_fd does not take ownership: the Fd closes the socket, after ssl, which is declared
  // later, has been freed.
  SSL_set_fd(ssl.get(), fd->get());
  // Server Name Indication carries only DNS names, so for an address none is sent and the
  // certificate's IP entries are checked. For a name SSL_set1_host is needed too: the chain check
  // alone would accept a certificate issued for another name.
  const bool ip_name = base::ParseAddr(cfg.server_name).ok();
  if (ip_name) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), cfg.server_name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), cfg.server_name.c_str());
    SSL_set1_host(ssl.get(), cfg.server_name.c_str());
  }
  SSL* s = ssl.get();
  if (auto hs = SslIO(ctx, waker, s, fd->get(), "tls handshake", [s] { return SSL_connect(s); });
      !hs || *hs == 0) {
    return failed(hs ? base::Error::New("tls handshake: EOF") : hs.error());
  }

  const std::string request = "GET /generate_204 HTTP/1.1\r\nHost: " + endpoint +
                              "\r\nUser-Agent: corvane-netcheck\r\nConnection: close\r\n\r\n";
  std::size_t written = 0;
  while (written < request.size()) {
    // written moves only after a success, so a repeat after WANT_READ or WANT_WRITE passes the
    // same pointer and length, which SSL_write demands.
    auto n = SslIO(ctx, waker, s, fd->get(), "write", [&] {
      return SSL_write(s, request.data() + written, static_cast<int>(request.size() - written));
    });
    if (!n) return failed(n.error());
    if (*n == 0) return failed(base::Error::New("write: EOF"));
    written += static_cast<std::size_t>(*n);
  }

  httpio::ResponseHead head(64 << 10);
  char buf[2048];
  // The head may arrive in pieces, which Feed collects up to 64 << 10 = 65536 bytes. A connection
  // that ends before the head is complete is a failure.
  while (!head.Done()) {
    auto n = SslIO(ctx, waker, s, fd->get(), "read", [&] { return SSL_read(s, buf, sizeof buf); });
    if (!n) return failed(n.error());
    if (*n == 0) return failed(base::Error::New("EOF before the response head"));
    auto used = head.Feed(std::string_view(buf, static_cast<std::size_t>(*n)));
    if (!used && used.error().Is(httpio::ErrHeadTooLarge))
      return failed(base::Error::New("response head too long"));
    if (!used) return failed(base::Error::New("malformed HTTP response"));
  }
  const auto took =
      std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start);
  cancel();
  // Closed unread: only the head counts.
  const int status = head.Status();
  // Any other status fails the probe, even a 200 or a redirect.
  if (status != 204) return ErrProbeStatus;
  return took;
}

struct HostPort {
  std::string host;  // without brackets
  std::uint16_t port = 443;
};

// The endpoint's host and port; the whole text is the host when it names no port.
HostPort SplitEndpoint(const std::string& endpoint) {
  std::string_view host, port;
  // "relay:8443" gives port 8443; "relay:0", "relay:x" and "relay:70000" keep the host and fall to
  // 443.
  if (base::SplitHostPort(endpoint, &host, &port)) {
    unsigned p = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec == std::errc() && ptr == port.data() + port.size() && p > 0 && p <= 0xffff)
      return {std::string(host), static_cast<std::uint16_t>(p)};
    return {std::string(host), 443};
  }
  std::string h = endpoint;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return {h, 443};
}

// The GET of one probe through dial (which opens a TCP connection to the endpoint's address);
// the time until the response head arrived.
NodeLatency ProbeOne(const base::Context& ctx, const TLSConfigFunc& tls_config,
                     const NodeTarget& target, const ProbeOptions& options) {
  // Starts with ok false and rtt 0, so an early return is already a failed result, carrying the
  // target's fields copied next.
  NodeLatency out;
  static_cast<NodeTarget&>(out) = target;
  const HostPort hp = SplitEndpoint(target.endpoint);
  const std::string server_name = !target.hostname.empty() ? target.hostname : hp.host;
  const TLSConfig cfg =
      tls_config ? tls_config(server_name) : TLSConfig{server_name, TLSVersion::kTLS12, {}};
  auto tls = NewTLSContext(cfg);
  if (!tls) return out;
  const ResolveFunc resolve = options.resolve ? options.resolve : dnsos::ProcessResolveFunc();

  // The endpoint as it is: its name through the resolver, each address in turn.
  DialFunc by_name = [&](const base::Context& c,
                         const base::ContextWaker& waker) -> base::Result<Fd> {
    std::vector<base::Addr> addrs;
    if (auto literal = base::ParseAddr(hp.host)) {
      addrs.push_back(*literal);
    } else {
      auto found = resolve(c, hp.host);
      if (!found) {
        // Keeps the resolver's text and adds ErrNameResolution as a cause; the fallback to the
        // target's literal addresses depends on finding it.
        return base::Errorf(
            "dial tcp %s: lookup %s: %w", target.endpoint, hp.host,
            base::Error::WithCause(found.error().Message(),
                                   base::Error::Join({ErrNameResolution, found.error()})));
      }
      // An empty answer must be an error here: the loop below would run zero times and return last
      // without an error in it.
      if (found->empty()) {
        return base::Errorf("dial tcp %s: lookup %s: %w", target.endpoint, hp.host,
                            base::Error::WithCause("no such host", ErrNameResolution));
      }
      addrs = std::move(*found);
    }
    base::Error last;
    for (const base::Addr& a : addrs) {
      auto fd = ConnectTCP(c, waker, base::AddrPort(a, hp.port));
      if (fd) return fd;
      last = fd.error();
      // The addresses share one timeout, so once it is spent the rest are not tried.
      if (c.Done()) break;
    }
    return last;
  };

  auto got = ProbeGet(ctx, by_name, tls->get(), cfg, target.endpoint, options.timeout);
  // Only a failed lookup leads to the literal addresses, IPv4 first; a refused connection, a TLS
  // failure or a wrong status stands as the result.
  if (!got && got.error().Is(ErrNameResolution)) {
    for (const base::Addr& literal : {target.ipv4, target.ipv6}) {
      if (!literal.IsValid()) continue;
      // The same URL and server name; only the address dialled differs.
      DialFunc direct = [&](const base::Context& c, const base::ContextWaker& waker) {
        return ConnectTCP(c, waker, base::AddrPort(literal.Unmap(), hp.port));
      };
      // A new ProbeGet has its own clock and the full timeout: the failed lookup is not part of
      // the rtt, and a target may use up to three timeouts, 15 s by default.
      got = ProbeGet(ctx, direct, tls->get(), cfg, target.endpoint, options.timeout);
      if (got) break;
    }
  }
  if (got) {
    out.rtt = *got;
    out.ok = true;
  }
  return out;
}

}  // namespace

std::vector<NodeLatency> ProbeNodes(const base::Context& ctx,
                                    const std::vector<NodeTarget>& targets,
                                    const TLSConfigFunc& tls_config, const ProbeOptions& options) {
  // Full size from the start: each task writes only its own slot, so no lock is needed and the
  // order follows targets.
  std::vector<NodeLatency> results(targets.size());
  std::vector<std::thread> tasks;
  tasks.reserve(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // i is copied because the loop moves on; the rest is captured by reference and outlives the
    // tasks, which are joined before the return. tls_config and options.resolve must bear calls
    // from several threads at once.
    base::StartOrRun(tasks,
                     [&, i] { results[i] = ProbeOne(ctx, tls_config, targets[i], options); });
  }
  for (std::thread& t : tasks) t.join();
  return results;
}

}  // namespace corvane::netcheck
