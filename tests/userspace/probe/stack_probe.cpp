// stack_probe: a user-space stack joined to a TUN, for integration tests and benchmarks.
//
//   stack_probe run --tun-netns NS --tun NAME --addr A [--addr A6] [--forward]
//                   [--dns] [--delay D] [--loss P] [--drop-data N] [--dial-timeout D]
//                   [--udp-idle D]
//       Creates TUN NAME inside network namespace NS (the kernel there is the peer), runs the
//       stack on it in the probe's own namespace, prints "ready" and takes commands on
//       standard input, one per line, answering each with one line:
//         ping ADDR                   -> "ping ok <ns>" | "ping err <text>"
//         dial tcp ADDR PORT TEXT     -> sends TEXT, half-closes, reads to the end:
//                                        "dial ok <reply>" | "dial err <text>"
//         bench send|recv ADDR PORT BYTES
//                                     -> through the stack to a `serve` peer:
//                                        "bench ok <bytes> <seconds>" | "bench err <text>"
//         forwarding on|off           -> "ok"
//         flows                       -> "flows <active UDP flows>"
//         tcpsent                     -> "tcpsent <new> <resent> <dropped> <timeouts>": TCP
//                                        payload bytes the stack sent through --delay/--loss,
//                                        and its retransmission timeouts
//       Packets between the TUN and the stack are delayed by D and dropped with probability
//       P in each direction when asked; --drop-data N drops the Nth TCP segment with payload
//       that the stack sends for the first time (counting from 1, over all connections). Log
//       lines go to standard error at debug level.
//       With --http-proxy/--socks5-proxy ADDR the local proxies listen there, their connector
//       capturing 100.64.0.0/10 and fd48:e067:47b4::/48 into the stack (IP literals only;
//       --proxy-direct lets them dial other destinations on the host network).
//
//   stack_probe serve ADDR:PORT
//       A kernel-socket peer for "bench": a connection that starts with 'R' is read to its
//       end; one that starts with 'S' and an 8-byte big-endian count is sent that many bytes.
//
//   stack_probe proxy --http-proxy ADDR --uid UID
//       The HTTP proxy alone, dialling IP literals on the host network, run as UID (from
//       root). Prints "ready", then takes commands on standard input:
//         limit    -> sets RLIMIT_NPROC to the threads the process has now, so that no
//                     thread more can start: "limit <threads>"
//         threads  -> "threads <count>"

#include <fcntl.h>
#include <grp.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/log.h"
#include "base/netip.h"
#include "base/runtime.h"
#include "svclog/svclog.h"
#include "userspace/connector.h"
#include "userspace/proxy.h"
#include "userspace/stack.h"
#include "wireguard/tun/native_tun.h"

using namespace corvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "stack_probe: %s\n", what.c_str());
  std::exit(1);
}

base::Duration ParseDuration(const std::string& s) {
  double v = std::stod(s);
  if (s.ends_with("ms")) return std::chrono::duration_cast<base::Duration>(v * 1ms);
  if (s.ends_with("s")) return std::chrono::duration_cast<base::Duration>(v * 1s);
  Die("bad duration " + s);
}

// The TUN in netns, as the engine keeps its own: with virtio-net headers and segmentation
// offloads, so that the peer's kernel hands over and takes whole segmentation packets, which
// the device splits and merges. It stands in for the WireGuard device between the stack and a
// peer, and must not be what the measurements measure.
std::unique_ptr<wireguard::tun::Device> OpenTun(const std::string& netns, const std::string& name) {
  const int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (self < 0 || target < 0) Die("cannot open network namespaces");
  if (setns(target, CLONE_NEWNET) != 0) Die("setns");
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) Die("open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) Die("TUNSETIFF");
  // Made in the TUN's namespace: the device's control and netlink sockets belong there.
  auto dev = wireguard::tun::CreateTUNFromFile(fd, 0);
  if (!dev) Die("tun: " + dev.error().Message());
  if (setns(self, CLONE_NEWNET) != 0) Die("setns back");
  close(self);
  close(target);
  return std::move(*dev);
}

// Buffers with the WireGuard device's room in front of each packet.
struct Batch {
  explicit Batch(std::size_t n) : store(n, std::vector<uint8_t>(65535)), sizes(n) {
    for (auto& b : store) whole.emplace_back(b);
  }
  // The first n packets as the device's Write takes them.
  std::span<const std::span<uint8_t>> Packets(int n) {
    packets.clear();
    for (int i = 0; i < n; ++i)
      packets.emplace_back(store[i].data(), 16 + static_cast<std::size_t>(sizes[i]));
    return packets;
  }
  std::vector<std::vector<uint8_t>> store;
  std::vector<std::span<uint8_t>> whole;
  std::vector<int> sizes;
  std::vector<std::span<uint8_t>> packets;
};

void WriteAll(wireguard::tun::Device& dev, std::span<const std::span<uint8_t>> pkts) {
  (void)dev.Write(pkts, 16);
}

// One direction between the TUN and the stack, with the injected delay and loss.
class Line {
 public:
  using Out = std::function<void(const std::vector<std::vector<uint8_t>>&)>;
  Line(base::Duration delay, double loss, Out out)
      : delay_(delay), loss_(loss), out_(std::move(out)), rng_(std::random_device{}()) {
    if (delay_ > base::Duration(0)) worker_ = std::thread([this] { Run(); });
  }
  ~Line() { Stop(); }
  // Ends the delaying thread: nothing goes out after this returns.
  void Stop() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }
  // False when the packet was dropped.
  bool Send(std::vector<uint8_t> p) {
    if (loss_ > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < loss_) return false;
    if (delay_ <= base::Duration(0)) {
      out_({std::move(p)});
      return true;
    }
    std::lock_guard<std::mutex> lk(mu_);
    // The delay is the same for every packet, so a new one is never due before the queue's
    // first: the worker needs waking only from an empty queue (a wake-up per packet made this
    // thread, and the TUN it drains, the bottleneck of the measurement).
    const bool was_empty = q_.empty();
    q_.emplace_back(Clock::now() + delay_, std::move(p));
    if (was_empty) cv_.notify_one();
    return true;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (stop_) return;
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      const auto due = q_.front().first;
      if (Clock::now() < due) {
        cv_.wait_until(lk, due);
        continue;
      }
      // Everything due goes out together, as one batch of the device would.
      std::vector<std::vector<uint8_t>> due_now;
      const auto now = Clock::now();
      while (!q_.empty() && q_.front().first <= now && due_now.size() < 128) {
        due_now.push_back(std::move(q_.front().second));
        q_.pop_front();
      }
      lk.unlock();
      out_(due_now);
      lk.lock();
    }
  }
  base::Duration delay_;
  double loss_;
  Out out_;
  std::mt19937_64 rng_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<Clock::time_point, std::vector<uint8_t>>> q_;
  bool stop_ = false;
  std::thread worker_;
};

// TCP payload the stack sent: bytes sent for the first time, bytes that repeat earlier ones
// (retransmissions) and bytes the line dropped. Fed by one thread, read by another.
class TcpSent {
 public:
  // Returns the packet's TCP payload length; fresh tells whether any of it is sent for the
  // first time.
  uint32_t Add(const std::vector<uint8_t>& p, bool* fresh = nullptr) {
    if (fresh != nullptr) *fresh = false;
    std::size_t ip_len = 0;
    std::string key;
    if (p.size() >= 20 && (p[0] >> 4) == 4) {
      if (p[9] != 6) return 0;
      ip_len = (p[0] & 0x0f) * 4u;
      key.assign(p.begin() + 12, p.begin() + 20);
    } else if (p.size() >= 40 && (p[0] >> 4) == 6) {
      if (p[6] != 6) return 0;  // no extension headers from the stack's TCP
      ip_len = 40;
      key.assign(p.begin() + 8, p.begin() + 40);
    } else {
      return 0;
    }
    if (p.size() < ip_len + 20) return 0;
    const uint8_t* t = p.data() + ip_len;
    const std::size_t tcp_len = (t[12] >> 4) * 4u;
    if (p.size() < ip_len + tcp_len) return 0;
    const uint32_t len = static_cast<uint32_t>(p.size() - ip_len - tcp_len);
    if (len == 0) return 0;
    key.append(reinterpret_cast<const char*>(t), 4);  // ports
    const uint32_t seq = uint32_t{t[4]} << 24 | uint32_t{t[5]} << 16 | uint32_t{t[6]} << 8 | t[7];
    const uint32_t end = seq + len;
    auto [it, first] = high_.try_emplace(key, end);
    if (first) {
      new_ += len;
      if (fresh != nullptr) *fresh = true;
      return len;
    }
    uint32_t& high = it->second;
    if (static_cast<int32_t>(end - high) <= 0) {
      resent_ += len;
      return len;
    }
    if (static_cast<int32_t>(seq - high) < 0) {
      resent_ += high - seq;
      new_ += end - high;
    } else {
      new_ += len;
    }
    high = end;
    if (fresh != nullptr) *fresh = true;
    return len;
  }
  void Dropped(uint32_t len) { dropped_ += len; }
  std::string Report() const {
    return std::to_string(new_.load()) + " " + std::to_string(resent_.load()) + " " +
           std::to_string(dropped_.load());
  }

 private:
  std::map<std::string, uint32_t> high_;  // per connection: the end of the highest byte sent
  std::atomic<uint64_t> new_{0}, resent_{0}, dropped_{0};
};

std::string Oneline(std::string s) {
  for (char& c : s)
    if (c == '\n') c = ' ';
  return s;
}

int Serve(const std::string& at) {
  auto ap = base::ParseAddrPort(at);
  if (!ap) Die(ap.error().Message());
  sockaddr_storage ss;
  socklen_t sl;
  base::ToSockaddr(*ap, &ss, &sl);
  const int l = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(l, reinterpret_cast<sockaddr*>(&ss), sl) != 0 || listen(l, 1024) != 0) Die("bind");
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    const int c = accept(l, nullptr, nullptr);
    if (c < 0) continue;
    std::thread([c] {
      std::vector<char> buf(1 << 20);
      char mode = 0;
      if (recv(c, &mode, 1, MSG_WAITALL) != 1) return (void)close(c);
      if (mode == 'R') {
        while (recv(c, buf.data(), buf.size(), 0) > 0) {
        }
      } else if (mode == 'S') {
        unsigned char n8[8];
        if (recv(c, n8, 8, MSG_WAITALL) == 8) {
          uint64_t left = 0;
          for (unsigned char b : n8) left = left << 8 | b;
          while (left > 0) {
            const ssize_t n =
                send(c, buf.data(), std::min<uint64_t>(left, buf.size()), MSG_NOSIGNAL);
            if (n <= 0) break;
            left -= static_cast<uint64_t>(n);
          }
        }
      }
      close(c);
    }).detach();
  }
}

int CountThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

int ProxyAlone(int argc, char** argv) {
  std::string http_proxy;
  uid_t uid = 0;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--http-proxy")
      http_proxy = argv[i + 1];
    else if (a == "--uid")
      uid = static_cast<uid_t>(std::stoul(argv[i + 1]));
    else
      Die("unknown flag " + a);
  }
  base::log::SetDefault(svclog::NewHandler(STDERR_FILENO, base::LogLevel::kDebug));
  auto fd = userspace::ListenProxy(http_proxy);
  if (!fd) Die(fd.error().Message());
  // Every thread from here on belongs to uid, whose thread count RLIMIT_NPROC bounds.
  if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) {
    Die("drop privileges");
  }
  auto runtime = base::Runtime::Start();
  if (!runtime) Die(runtime.error().Message());
  auto connector = userspace::NewConnector(userspace::NewResolver(nullptr, nullptr), 15s);
  connector->SetDirect(true);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto proxy = userspace::NewHTTPProxy(**runtime, connector->AsDialer(), std::nullopt);
  std::thread serving([&, c = ctx, l = *fd] {
    if (base::Error err = proxy->Serve(c, l))
      base::log::Error("proxy.serve_failed", {{"err", err}});
  });
  const int serving_threads = CountThreads();
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "limit") {
      // The threads of finished dials may still be exiting (slowly on a loaded machine): a limit
      // that counted them would leave room for new dials once they are gone. Wait until the
      // count is back to the serving threads, or has held still for half a second (threads
      // that start lazily and stay).
      int threads = CountThreads();
      for (int still = 0, waited = 0; threads > serving_threads && still < 50 && waited < 3000;
           ++waited) {
        std::this_thread::sleep_for(10ms);
        const int now = CountThreads();
        still = now == threads ? still + 1 : 0;
        threads = now;
      }
      const rlimit lim{static_cast<rlim_t>(threads), static_cast<rlim_t>(threads)};
      if (setrlimit(RLIMIT_NPROC, &lim) != 0) Die("setrlimit");
      std::printf("limit %d\n", threads);
    } else if (line == "threads") {
      std::printf("threads %d\n", CountThreads());
    } else {
      std::printf("unknown command\n");
    }
    std::fflush(stdout);
  }
  cancel();
  serving.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "serve") return Serve(argv[2]);
  if (argc >= 2 && std::string(argv[1]) == "proxy") return ProxyAlone(argc, argv);
  if (argc < 2 || std::string(argv[1]) != "run")
    Die("usage: stack_probe run ... | serve ADDR:PORT");
  std::string netns, tun_name;
  std::vector<base::Addr> addrs;
  bool forward = false, dns = false, proxy_direct = false;
  std::string http_proxy, socks5_proxy;
  base::Duration delay(0), dial_timeout = 15s, udp_idle = 60s;
  double loss = 0;
  long drop_data = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--tun-netns")
      netns = next();
    else if (a == "--tun")
      tun_name = next();
    else if (a == "--addr")
      addrs.push_back(base::MustParseAddr(next()));
    else if (a == "--forward")
      forward = true;
    else if (a == "--dns")
      dns = true;
    else if (a == "--delay")
      delay = ParseDuration(next());
    else if (a == "--loss")
      loss = std::stod(next());
    else if (a == "--drop-data")
      drop_data = std::stol(next());
    else if (a == "--dial-timeout")
      dial_timeout = ParseDuration(next());
    else if (a == "--udp-idle")
      udp_idle = ParseDuration(next());
    else if (a == "--http-proxy")
      http_proxy = next();
    else if (a == "--socks5-proxy")
      socks5_proxy = next();
    else if (a == "--proxy-direct")
      proxy_direct = true;
    else
      Die("unknown flag " + a);
  }
  base::log::SetDefault(svclog::NewHandler(STDERR_FILENO, base::LogLevel::kDebug));
  std::unique_ptr<wireguard::tun::Device> tun = OpenTun(netns, tun_name);

  // The daemon's event loop: the forwarder's relays, DNS and the proxies run on it.
  auto runtime = base::Runtime::Start();
  if (!runtime) Die(runtime.error().Message());
  base::Runtime& rt = **runtime;

  auto made = userspace::NewStack(addrs, 1420);
  if (!made) Die(made.error().Message());
  std::shared_ptr<userspace::Stack> stack = *made;
  std::shared_ptr<userspace::Forwarder> fwd;
  if (forward) {
    auto f = stack->EnableForwarding(rt, nullptr);
    if (!f) Die(f.error().Message());
    fwd = *f;
    fwd->SetTimeouts(dial_timeout, udp_idle);
    fwd->SetForwarding(true);
  }

  // TUN to stack. Each packet gets the device's room in front of it, as WireGuard's do.
  auto into_stack = [&](const std::vector<std::vector<uint8_t>>& pkts) {
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<std::span<uint8_t>> spans;
    for (const auto& p : pkts) {
      std::vector<uint8_t> b(16 + p.size());
      std::memcpy(b.data() + 16, p.data(), p.size());
      bufs.push_back(std::move(b));
    }
    for (auto& b : bufs) spans.emplace_back(b);
    (void)stack->Write(spans, 16);
  };
  auto into_tun = [&](const std::vector<std::vector<uint8_t>>& pkts) {
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<std::span<uint8_t>> spans;
    for (const auto& p : pkts) {
      std::vector<uint8_t> b(16 + p.size());
      std::memcpy(b.data() + 16, p.data(), p.size());
      bufs.push_back(std::move(b));
    }
    for (auto& b : bufs) spans.emplace_back(b);
    WriteAll(*tun, spans);
  };
  Line to_stack(delay, loss, into_stack);
  Line to_tun(delay, loss, into_tun);
  const bool direct = delay <= base::Duration(0) && loss <= 0 && drop_data <= 0;
  long data_segments = 0;  // from_stack's: segments with new payload
  TcpSent tcp_sent;        // counted on the delayed/lossy path only
  std::thread from_tun([&] {
    Batch b(static_cast<std::size_t>(std::max(1, tun->BatchSize())));
    for (;;) {
      // A whole batch, as the WireGuard device's reader takes it (its last segmentation
      // packet split).
      auto r = tun->Read(b.whole, b.sizes, 16);
      if (r.n == 0 && r.err) {
        if (r.err.Is(wireguard::tun::ErrDeviceClosed)) return;
        continue;
      }
      if (direct) {
        (void)stack->Write(b.Packets(r.n), 16);
      } else {
        for (int i = 0; i < r.n; ++i) {
          const auto* at = b.store[i].data() + 16;
          to_stack.Send(std::vector<uint8_t>(at, at + b.sizes[i]));
        }
      }
    }
  });
  std::thread from_stack([&] {
    Batch b(userspace::Stack::kReadBatch);
    for (;;) {
      auto r = stack->Read(b.whole, b.sizes, 16);
      if (r.n <= 0) return;
      if (direct) {
        WriteAll(*tun, b.Packets(r.n));
        continue;
      }
      for (int i = 0; i < r.n; ++i) {
        const auto* at = b.store[i].data() + 16;
        std::vector<uint8_t> p(at, at + b.sizes[i]);
        bool fresh = false;
        const uint32_t payload = tcp_sent.Add(p, &fresh);
        if (fresh && ++data_segments == drop_data) {
          tcp_sent.Dropped(payload);
          continue;
        }
        if (!to_tun.Send(std::move(p))) tcp_sent.Dropped(payload);
      }
    }
  });

  // Named members, not a structured binding: lambdas below capture the context.
  auto dns_scope = base::WithCancel(base::Context::Background());
  const base::Context dns_ctx = dns_scope.first;
  auto& dns_cancel = dns_scope.second;
  std::thread dns_thread;
  if (dns) {
    dns_thread = std::thread([&, ctx = dns_ctx] {
      // The stub answer: an A record 192.0.2.53 for whatever was asked.
      auto answer = [](const base::Context&, std::span<const std::uint8_t> q, bool,
                       base::Addr) -> std::optional<std::vector<std::uint8_t>> {
        if (q.size() < 12) return std::nullopt;
        std::size_t end = 12;
        while (end < q.size() && q[end] != 0) end += q[end] + 1;
        end += 5;  // the root label, type and class
        if (end > q.size()) return std::nullopt;
        std::vector<std::uint8_t> r(q.begin(), q.begin() + end);
        r[2] = 0x81;  // response, recursion desired
        r[3] = 0x80;  // recursion available, no error
        r[4] = 0, r[5] = 1, r[6] = 0, r[7] = 1, r[8] = r[9] = r[10] = r[11] = 0;
        const std::uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 53};
        r.insert(r.end(), std::begin(rr), std::end(rr));
        return r;
      };
      if (base::Error err = stack->ServeDNS(rt, ctx, userspace::AnswerNow(answer))) {
        base::log::Warn("userspace.dns.serve_failed", {{"err", err}});
      }
    });
  }

  std::vector<std::thread> proxies;
  if (!http_proxy.empty() || !socks5_proxy.empty()) {
    auto connector = userspace::NewConnector(userspace::NewResolver(nullptr, nullptr), 15s);
    connector->SetTunnelRoutes([] {
      return std::vector<base::Prefix>{base::MustParsePrefix("100.64.0.0/10"),
                                       base::MustParsePrefix("fd48:e067:47b4::/48")};
    });
    connector->SetStack(stack);
    connector->SetDirect(proxy_direct);
    auto serve = [&](const std::string& at, bool http) {
      auto fd = userspace::ListenProxy(at);
      if (!fd) Die(fd.error().Message());
      proxies.emplace_back([&rt, ctx = dns_ctx, fd = *fd, http, dial = connector->AsDialer()] {
        base::Error err = http ? userspace::NewHTTPProxy(rt, dial, std::nullopt)->Serve(ctx, fd)
                               : userspace::NewSOCKS5Proxy(rt, dial, std::nullopt)->Serve(ctx, fd);
        if (err) base::log::Error("proxy.serve_failed", {{"err", err}});
      });
    };
    if (!http_proxy.empty()) serve(http_proxy, true);
    if (!socks5_proxy.empty()) serve(socks5_proxy, false);
  }

  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::string out;
    if (cmd == "ping") {
      std::string addr;
      in >> addr;
      const std::vector<uint8_t> payload(16, 0x5a);
      auto r = stack->Ping(base::Context::Background(), base::MustParseAddr(addr), payload, 2s);
      out = r ? "ping ok " + std::to_string(r->count()) : "ping err " + r.error().Message();
    } else if (cmd == "dial") {
      std::string net, addr, text;
      int port = 0;
      in >> net >> addr >> port >> text;
      auto c = stack->DialContext(base::Context::Background(), net, base::MustParseAddr(addr),
                                  static_cast<uint16_t>(port));
      if (!c) {
        out = "dial err " + c.error().Message();
      } else {
        (*c)->SetDeadline(base::RealClock().Now() + 10s);
        (void)(*c)->Write(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        (void)(*c)->CloseWrite();
        std::string reply;
        std::vector<uint8_t> buf(4096);
        for (;;) {
          auto n = (*c)->Read(buf);
          if (!n) break;
          reply.append(buf.begin(), buf.begin() + *n);
        }
        out = "dial ok " + Oneline(reply);
      }
    } else if (cmd == "bench") {
      std::string dir, addr;
      int port = 0;
      uint64_t bytes = 0;
      in >> dir >> addr >> port >> bytes;
      auto c = stack->DialContext(base::Context::Background(), "tcp", base::MustParseAddr(addr),
                                  static_cast<uint16_t>(port));
      if (!c) {
        out = "bench err " + c.error().Message();
      } else {
        std::vector<uint8_t> buf(1 << 20, 0x42);
        const auto start = Clock::now();
        uint64_t moved = 0;
        if (dir == "send") {
          (void)(*c)->Write(std::vector<uint8_t>{'R'});
          while (moved < bytes) {
            const std::size_t k = std::min<uint64_t>(buf.size(), bytes - moved);
            if (!(*c)->Write(std::span<const uint8_t>(buf.data(), k))) break;
            moved += k;
          }
          (void)(*c)->CloseWrite();
          std::vector<uint8_t> tail(16);
          while ((*c)->Read(tail)) {
          }
        } else {
          std::vector<uint8_t> req{'S'};
          for (int i = 7; i >= 0; --i) req.push_back(static_cast<uint8_t>(bytes >> (8 * i)));
          (void)(*c)->Write(req);
          for (;;) {
            auto n = (*c)->Read(buf);
            if (!n) break;
            moved += *n;
          }
        }
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        out = "bench ok " + std::to_string(moved) + " " + std::to_string(secs);
        (void)(*c)->Close();  // closing on the way out: its error changes nothing
      }
    } else if (cmd == "forwarding") {
      std::string v;
      in >> v;
      if (fwd) fwd->SetForwarding(v == "on");
      out = "ok";
    } else if (cmd == "tcpsent") {
      out = "tcpsent " + tcp_sent.Report() + " " +
            std::to_string(userspace::TcpRetransmissionTimeouts());
    } else if (cmd == "flows") {
      out = "flows " + std::to_string(fwd ? fwd->ActiveUDPFlows() : 0);
    } else if (cmd == "quit") {
      break;
    } else {
      out = "unknown command";
    }
    std::printf("%s\n", out.c_str());
    std::fflush(stdout);
  }

  dns_cancel();
  if (dns_thread.joinable()) dns_thread.join();
  for (auto& t : proxies) t.join();
  (void)stack->Close();  // closing on the way out: its error changes nothing
  from_stack.join();
  to_stack.Stop();
  to_tun.Stop();       // its thread writes to the TUN
  (void)tun->Close();  // ends the reader, removes the interface; its error changes nothing
  from_tun.join();
  return 0;
}
