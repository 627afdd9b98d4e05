#include "wireguard/conn/std_bind.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::wireguard::conn {
namespace {

using base::AddrPort;
using base::MustParseAddrPort;
using std::chrono::seconds;

const base::Addr kLo4 = base::MustParseAddr("127.0.0.1");
const base::Addr kLo6 = base::Addr::IPv6Loopback();

// Whether the bind can open its IPv6 socket at all.
bool HaveIPv6Sockets() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// Whether IPv6 traffic can flow on loopback.
bool HaveIPv6() {
  static const bool kHave = [] {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_storage ss;
    socklen_t len;
    base::ToSockaddr(AddrPort(base::Addr::IPv6Loopback(), 0), &ss, &len);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    ::close(fd);
    return ok;
  }();
  return kHave;
}

// A plain loopback UDP socket for the far side of a test.
class Peer {
 public:
  explicit Peer(base::Addr local, std::uint16_t port = 0) {
    fd_ = ::socket(local.Is4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (local.Is6()) {
      const int one = 1;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    sockaddr_storage ss;
    socklen_t len;
    base::ToSockaddr(AddrPort(local, port), &ss, &len);
    bind_errno_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 0 : errno;
    len = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    addr_ = base::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  }
  ~Peer() { ::close(fd_); }

  int BindErrno() const { return bind_errno_; }
  AddrPort addr() const { return addr_; }

  void SendTo(AddrPort to, const std::string& data) {
    sockaddr_storage ss;
    socklen_t len;
    base::ToSockaddr(to, &ss, &len);
    ASSERT_EQ(::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len),
              static_cast<ssize_t>(data.size()));
  }
  // The next datagram and its sender, or nothing within the timeout.
  std::optional<std::pair<std::string, AddrPort>> Recv(int timeout_ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
    char buf[2048];
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) return std::nullopt;
    return std::make_pair(std::string(buf, n),
                          base::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len));
  }

 private:
  int fd_;
  int bind_errno_;
  AddrPort addr_;
};

// Closes the bind if a test is still waiting after the deadline, so a lost datagram fails
// the test instead of hanging it.
class Watchdog {
 public:
  explicit Watchdog(Bind& bind, seconds limit = seconds(20))
      : thread_([this, &bind, limit] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            ADD_FAILURE() << "watchdog: closing the bind after " << limit.count() << "s";
            (void)bind.Close();  // the failure is already reported
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

struct Packet {
  std::string data;
  Endpoint ep;
};

// Caller-side receive buffers, as the device offers them.
struct RecvBuffers {
  explicit RecvBuffers(std::size_t n) : storage(n), spans(n), sizes(n), eps(n) {
    for (std::size_t i = 0; i < n; ++i) spans[i] = storage[i];
  }
  std::vector<std::array<std::uint8_t, 2048>> storage;
  std::vector<std::span<std::uint8_t>> spans;
  std::vector<int> sizes;
  std::vector<Endpoint> eps;

  RecvResult Call(const ReceiveFunc& fn) { return fn(spans, sizes, eps); }
};

// Receives until count datagrams have arrived; stops early on an error.
std::vector<Packet> Collect(const ReceiveFunc& fn, std::size_t count, int* calls = nullptr) {
  RecvBuffers rb(128);
  std::vector<Packet> out;
  while (out.size() < count) {
    const RecvResult r = rb.Call(fn);
    if (calls) ++*calls;
    if (r.err) {
      ADD_FAILURE() << fn.pretty_name << ": " << r.err.Message();
      break;
    }
    for (int i = 0; i < r.n; ++i)
      out.push_back(
          {std::string(reinterpret_cast<char*>(rb.storage[i].data()), rb.sizes[i]), rb.eps[i]});
  }
  return out;
}

const ReceiveFunc& Fn(const Opened& o, const std::string& name) {
  for (const auto& f : o.fns)
    if (f.pretty_name == name) return f;
  static const ReceiveFunc kNone;
  ADD_FAILURE() << "no receive function " << name;
  return kNone;
}

std::vector<std::span<std::uint8_t>> Spans(std::vector<std::string>& data) {
  std::vector<std::span<std::uint8_t>> out;
  for (auto& d : data) out.emplace_back(reinterpret_cast<std::uint8_t*>(d.data()), d.size());
  return out;
}

// The bind's descriptors as the kernel reports them: every UDP socket of this process
// bound to port.
std::vector<int> SocketsOnPort(std::uint16_t port) {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || fd == ::dirfd(dir)) continue;
    int type = 0;
    socklen_t tl = sizeof type;
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_DGRAM) continue;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
    const AddrPort ap = base::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    if (ap.IsValid() && ap.Port() == port) fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

int IntOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

int Family(int fd) {
  return IntOption(fd, SOL_SOCKET, SO_DOMAIN);
}

TEST(StdNetBindParseEndpoint, Table) {
  StdNetBind bind;
  struct Case {
    const char* in;
    const char* want;  // nullptr: must fail
  } cases[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[2001:DB8::1]:51820", "[2001:db8::1]:51820"},
      {"[::ffff:192.0.2.1]:65535", "[::ffff:192.0.2.1]:65535"},
      {"example.com:51820", nullptr},
      {"localhost:51820", nullptr},
      {"2001:db8::1:51820", nullptr},  // IPv6 without brackets
      {"[192.0.2.1]:51820", nullptr},
      {"192.0.2.1", nullptr},
      {"192.0.2.1:65536", nullptr},
      {"192.0.2.1:-1", nullptr},
      {"[fe80::1%eth0]:51820", nullptr},  // zones are not kept
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ep = bind.ParseEndpoint(c.in);
    if (!c.want) {
      EXPECT_FALSE(ep.ok());
      continue;
    }
    ASSERT_TRUE(ep.ok()) << ep.error().Message();
    EXPECT_EQ(ep->DstToString(), c.want);
    EXPECT_EQ(ep->SrcToString(), "");
  }
}

TEST(StdNetBindParseEndpoint, DstToBytesPutsPortLowByteFirst) {
  StdNetBind bind;
  EXPECT_EQ(bind.ParseEndpoint("192.0.2.1:51820")->DstToBytes(),
            std::string("\xc0\x00\x02\x01\x6c\xca", 6));
  EXPECT_EQ(bind.ParseEndpoint("[2001:db8::1]:258")->DstToBytes(),
            std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01" + "\x02\x01");
  // A mapped address is a different endpoint from the plain IPv4 one.
  EXPECT_NE(bind.ParseEndpoint("[::ffff:192.0.2.1]:1")->DstToBytes(),
            bind.ParseEndpoint("192.0.2.1:1")->DstToBytes());
}

TEST(StdNetBind, BatchSizeOption) {
  EXPECT_EQ(StdNetBind().BatchSize(), 128);
  EXPECT_EQ(StdNetBind({.batch_size = 1}).BatchSize(), 1);
  EXPECT_EQ(StdNetBind({.batch_size = 0}).BatchSize(), 1);
}

TEST(StdNetBind, SocketsShareOnePortWithTheirOptions) {
  StdNetBind bind;
  auto opened = bind.Open(0);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  ASSERT_NE(opened->port, 0);

  std::vector<int> fds = SocketsOnPort(opened->port);
  std::vector<int> families;
  for (int fd : fds) families.push_back(Family(fd));
  std::sort(families.begin(), families.end());
  EXPECT_EQ(families, HaveIPv6Sockets() ? std::vector<int>({AF_INET, AF_INET6})
                                        : std::vector<int>({AF_INET}));
  std::vector<std::string> names;
  for (const auto& f : opened->fns) names.push_back(f.pretty_name);
  EXPECT_EQ(names, HaveIPv6Sockets() ? std::vector<std::string>({"v4", "v6"})
                                     : std::vector<std::string>({"v4"}));

  for (int fd : fds) {
    SCOPED_TRACE(Family(fd));
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    if (Family(fd) == AF_INET6) {
      EXPECT_EQ(IntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY), 1);
    }
    if (::geteuid() == 0) {  // past rmem_max; the kernel reports twice the size it was given
      EXPECT_GE(IntOption(fd, SOL_SOCKET, SO_RCVBUF), StdNetBind::kSocketBufferSize);
      EXPECT_GE(IntOption(fd, SOL_SOCKET, SO_SNDBUF), StdNetBind::kSocketBufferSize);
    }
  }
}

TEST(StdNetBind, SetMarkAppliesToOpenAndLaterSockets) {
  StdNetBind bind;
  auto opened = bind.Open(0);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  const base::Error err = bind.SetMark(0x51);
  if (err.IsErrno(EPERM)) GTEST_SKIP() << "SO_MARK needs CAP_NET_ADMIN";
  ASSERT_TRUE(err.ok()) << err.Message();
  std::vector<int> fds = SocketsOnPort(opened->port);
  ASSERT_FALSE(fds.empty());
  for (int fd : fds) EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_MARK), 0x51);

  ASSERT_TRUE(bind.Close().ok());
  opened = bind.Open(0);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  fds = SocketsOnPort(opened->port);
  ASSERT_FALSE(fds.empty());
  for (int fd : fds) EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_MARK), 0x51);
}

TEST(StdNetBind, TakenPortFailsWithAddrInUse) {
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "taken for IPv6" : "taken for IPv4");
    if (v6 && !HaveIPv6Sockets()) continue;
    // Holds the wildcard of one family only; the bind needs both.
    Peer holder(v6 ? base::Addr::IPv6Unspecified() : base::Addr::IPv4Unspecified());
    ASSERT_EQ(holder.BindErrno(), 0);
    const std::uint16_t port = holder.addr().Port();

    StdNetBind bind;
    auto opened = bind.Open(port);
    ASSERT_FALSE(opened.ok());
    EXPECT_TRUE(opened.error().IsErrno(EADDRINUSE)) << opened.error().Message();
    // Nothing was kept open on the way out, and no other port was taken instead.
    EXPECT_EQ(SocketsOnPort(port).size(), 1u);
    Peer other(v6 ? base::Addr::IPv4Unspecified() : base::Addr::IPv6Unspecified(), port);
    EXPECT_EQ(other.BindErrno(), 0);
  }
}

TEST(StdNetBind, OpenCloseLifecycle) {
  StdNetBind bind;
  auto first = bind.Open(0);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto again = bind.Open(0);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(ErrBindAlreadyOpen));

  EXPECT_TRUE(bind.Close().ok());
  EXPECT_TRUE(bind.Close().ok());  // a second Close is harmless
  EXPECT_TRUE(SocketsOnPort(first->port).empty());
  std::vector<std::string> data{"x"};
  EXPECT_TRUE(bind.Send(Spans(data), Endpoint(AddrPort(kLo4, first->port))).IsErrno(EAFNOSUPPORT));

  auto reopened = bind.Open(0);
  ASSERT_TRUE(reopened.ok()) << reopened.error().Message();
  Peer peer(kLo4);
  peer.SendTo(AddrPort(kLo4, reopened->port), "hello");
  Watchdog wd(bind);
  auto got = Collect(Fn(*reopened, "v4"), 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, "hello");
}

// The main data paths, for batched system calls and for one datagram per call.
class StdNetBindIO : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    auto o = bind_.Open(0);
    ASSERT_TRUE(o.ok()) << o.error().Message();
    opened_ = std::move(*o);
  }
  AddrPort Self4() const { return AddrPort(kLo4, opened_.port); }
  AddrPort Self6() const { return AddrPort(kLo6, opened_.port); }

  StdNetBind bind_{{.batch_size = GetParam()}};
  Opened opened_;
  Watchdog watchdog_{bind_};
};

TEST_P(StdNetBindIO, EachFamilyArrivesOnItsOwnSocket) {
  if (!HaveIPv6()) GTEST_SKIP() << "no IPv6";
  Peer p4(kLo4), p6(kLo6);
  // IPv4 first: an IPv6 socket that took IPv4 too would return it before the IPv6 datagram.
  p4.SendTo(Self4(), "four");
  p6.SendTo(Self6(), "six");

  auto six = Collect(Fn(opened_, "v6"), 1);
  ASSERT_EQ(six.size(), 1u);
  EXPECT_EQ(six[0].data, "six");
  EXPECT_EQ(six[0].ep.Dst(), p6.addr());

  auto four = Collect(Fn(opened_, "v4"), 1);
  ASSERT_EQ(four.size(), 1u);
  EXPECT_EQ(four[0].data, "four");
  EXPECT_EQ(four[0].ep.Dst(), p4.addr());
  EXPECT_TRUE(four[0].ep.DstIP().Is4());  // a plain IPv4 address, not a mapped one
}

TEST_P(StdNetBindIO, ZeroLengthDatagramHasNoEndpoint) {
  Peer peer(kLo4);
  for (const char* d : {"a", "", "b"}) peer.SendTo(Self4(), d);
  auto got = Collect(Fn(opened_, "v4"), 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].data, "a");
  EXPECT_EQ(got[0].ep.Dst(), peer.addr());
  EXPECT_EQ(got[1].data, "");
  EXPECT_FALSE(got[1].ep.IsValid());
  EXPECT_EQ(got[2].data, "b");
  EXPECT_EQ(got[2].ep.Dst(), peer.addr());
}

TEST_P(StdNetBindIO, SendPicksTheSocketByFamily) {
  Peer p4(kLo4);
  std::vector<std::string> data{"ping"};
  ASSERT_TRUE(bind_.Send(Spans(data), Endpoint(p4.addr())).ok());
  auto got = p4.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, Self4());

  // The mapped form goes through the IPv6 socket, which is IPv6-only and so refuses it.
  const base::Error err = bind_.Send(
      Spans(data), Endpoint(AddrPort(base::MustParseAddr("::ffff:127.0.0.1"), p4.addr().Port())));
  EXPECT_TRUE(err.IsErrno(HaveIPv6Sockets() ? ENETUNREACH : EAFNOSUPPORT)) << err.Message();
  EXPECT_FALSE(p4.Recv(200));

  if (!HaveIPv6()) return;
  Peer p6(kLo6);
  ASSERT_TRUE(bind_.Send(Spans(data), Endpoint(p6.addr())).ok());
  got = p6.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, Self6());
}

TEST_P(StdNetBindIO, HundredDatagramsInOneSend) {
  std::vector<std::string> data;
  for (int i = 0; i < 100; ++i) data.push_back("datagram " + std::to_string(i));
  ASSERT_TRUE(bind_.Send(Spans(data), Endpoint(Self4())).ok());

  int calls = 0;
  auto got = Collect(Fn(opened_, "v4"), 100, &calls);
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(got[i].data, data[i]);
    EXPECT_EQ(got[i].ep.Dst(), Self4());
  }
  if (GetParam() == 1) {
    EXPECT_EQ(calls, 100);
  }
}

TEST_P(StdNetBindIO, SendStopsAtTheFirstFailure) {
  Peer peer(kLo4);
  // Larger than any UDP datagram over IPv4.
  std::vector<std::string> data{"first", std::string(70000, 'x'), "third"};
  const base::Error err = bind_.Send(Spans(data), Endpoint(peer.addr()));
  EXPECT_TRUE(err.IsErrno(EMSGSIZE)) << err.Message();
  auto got = peer.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "first");
  EXPECT_FALSE(peer.Recv(200));

  // The system's error comes back as it is: no broadcast without SO_BROADCAST.
  EXPECT_TRUE(
      bind_.Send(Spans(data), Endpoint(MustParseAddrPort("127.255.255.255:9"))).IsErrno(EACCES));
}

TEST_P(StdNetBindIO, CloseWakesBlockedReceive) {
  const ReceiveFunc old_fn = Fn(opened_, "v4");
  auto blocked = std::async(std::launch::async, [&] {
    RecvBuffers rb(static_cast<std::size_t>(bind_.BatchSize()));
    return rb.Call(old_fn);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(bind_.Close().ok());
  ASSERT_EQ(blocked.wait_for(seconds(10)), std::future_status::ready);
  RecvResult r = blocked.get();
  EXPECT_EQ(r.n, 0);
  EXPECT_TRUE(r.err.Is(ErrClosed)) << r.err.Message();

  // Reopening on the same port works while the old function is still held; the old one
  // keeps failing and the new one receives.
  auto reopened = bind_.Open(opened_.port);
  ASSERT_TRUE(reopened.ok()) << reopened.error().Message();
  RecvBuffers rb(4);
  r = rb.Call(old_fn);
  EXPECT_EQ(r.n, 0);
  EXPECT_TRUE(r.err.Is(ErrClosed));
  Peer peer(kLo4);
  peer.SendTo(Self4(), "again");
  auto got = Collect(Fn(*reopened, "v4"), 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, "again");
}

INSTANTIATE_TEST_SUITE_P(BatchSize, StdNetBindIO, ::testing::Values(128, 1),
                         [](const auto& info) { return "Batch" + std::to_string(info.param); });

// ---- Segmentation offload and receive coalescing ----

// Whether this kernel takes each offload at all.
bool KernelHasGSO() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int v = 0;
  socklen_t len = sizeof v;
  const bool ok = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &v, &len) == 0;
  ::close(fd);
  return ok;
}
bool KernelHasGRO() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int one = 1;
  const bool ok = ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  ::close(fd);
  return ok;
}

// Distinct contents for datagram i of the given size.
std::string Datagram(int i, std::size_t size) {
  std::string d(size, '\0');
  for (std::size_t k = 0; k < size; ++k) d[k] = static_cast<char>((i * 131 + k * 7) & 0xff);
  if (size >= 2) {
    d[0] = static_cast<char>(i & 0xff);
    d[1] = static_cast<char>(i >> 8);
  }
  return d;
}

std::vector<std::string> Datagrams(const std::vector<std::size_t>& sizes, int first = 0) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < sizes.size(); ++i)
    out.push_back(Datagram(first + static_cast<int>(i), sizes[i]));
  return out;
}

// n sizes of size each, then the rest.
std::vector<std::size_t> Repeat(std::size_t n, std::size_t size,
                                std::vector<std::size_t> rest = {}) {
  std::vector<std::size_t> out(n, size);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Caller-side buffers of any size, as many per call as asked.
class Receiver {
 public:
  Receiver(std::size_t n, std::size_t size)
      : storage_(n * size), spans_(n), sizes_(n, -1), eps_(n) {
    for (std::size_t i = 0; i < n; ++i) spans_[i] = {storage_.data() + i * size, size};
  }

  // Receives until count datagrams have arrived, with per_call buffers each call; stops
  // early on an error.
  std::vector<Packet> Collect(const ReceiveFunc& fn, std::size_t count, std::size_t per_call) {
    std::vector<Packet> out;
    while (out.size() < count) {
      const RecvResult r = fn(std::span(spans_).first(per_call), std::span(sizes_).first(per_call),
                              std::span(eps_).first(per_call));
      if (r.err) {
        ADD_FAILURE() << fn.pretty_name << ": " << r.err.Message();
        break;
      }
      EXPECT_GE(r.n, 1);
      EXPECT_LE(r.n, static_cast<int>(per_call));
      for (int i = 0; i < r.n; ++i) {
        EXPECT_LE(static_cast<std::size_t>(sizes_[i]), spans_[i].size());
        out.push_back({std::string(reinterpret_cast<char*>(spans_[i].data()), sizes_[i]), eps_[i]});
      }
    }
    return out;
  }

 private:
  std::vector<std::uint8_t> storage_;
  std::vector<std::span<std::uint8_t>> spans_;
  std::vector<int> sizes_;
  std::vector<Endpoint> eps_;
};

// Datagrams compared one by one, so that a failure names the first one out of place.
void ExpectSame(const std::vector<Packet>& got, const std::vector<std::string>& want,
                AddrPort from) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(got[i].data.size(), want[i].size());
    ASSERT_TRUE(got[i].data == want[i]);
    if (want[i].empty()) {
      EXPECT_FALSE(got[i].ep.IsValid());
    } else {
      EXPECT_EQ(got[i].ep.Dst(), from);
    }
  }
}

constexpr std::size_t kDeviceBuffer = 65535;  // what the WireGuard device offers

TEST(StdNetBindOffload, OptionsAndEnvironment) {
  const bool gso = KernelHasGSO(), gro = KernelHasGRO();
  struct Case {
    const char* name;
    StdNetBind::Options options;
    const char* env;  // CORVANE_UDP_OFFLOAD, nullptr: unset
    bool want_gso, want_gro;
  } cases[] = {
      {"default", {}, nullptr, gso, gro},
      {"batch of one", {.batch_size = 1}, nullptr, false, false},
      {"no gso", {.gso = false}, nullptr, false, gro},
      {"no gro", {.gro = false}, nullptr, gso, false},
      {"environment off", {}, "0", false, false},
      {"environment on", {}, "1", gso, gro},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env) {
      ::setenv("CORVANE_UDP_OFFLOAD", c.env, 1);
    } else {
      ::unsetenv("CORVANE_UDP_OFFLOAD");
    }
    StdNetBind bind(c.options);
    ::unsetenv("CORVANE_UDP_OFFLOAD");
    EXPECT_FALSE(bind.Offload().gso_v4);  // nothing open yet
    auto opened = bind.Open(0);
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    const StdNetBind::OffloadStats st = bind.Offload();
    EXPECT_EQ(st.gso_v4, c.want_gso);
    EXPECT_EQ(st.gro_v4, c.want_gro);
    EXPECT_EQ(st.gso_v6, HaveIPv6Sockets() && c.want_gso);
    EXPECT_EQ(st.gro_v6, HaveIPv6Sockets() && c.want_gro);
    // The kernel's own view of the sockets.
    for (int fd : SocketsOnPort(opened->port))
      EXPECT_EQ(IntOption(fd, SOL_UDP, UDP_GRO), c.want_gro);
  }
}

// Sends from the bind to itself on loopback, for each family, with the device's buffers and
// with small ones.
struct LoopCase {
  bool v6;
  std::size_t buffer;
};
void PrintTo(const LoopCase& c, std::ostream* os) {
  *os << (c.v6 ? "IPv6" : "IPv4") << " with buffers of " << c.buffer;
}

class StdNetBindLoop : public ::testing::TestWithParam<LoopCase> {
 protected:
  void SetUp() override {
    if (GetParam().v6 && !HaveIPv6()) GTEST_SKIP() << "no IPv6";
    auto o = bind_.Open(0);
    ASSERT_TRUE(o.ok()) << o.error().Message();
    opened_ = std::move(*o);
    self_ = AddrPort(GetParam().v6 ? kLo6 : kLo4, opened_.port);
    const StdNetBind::OffloadStats st = bind_.Offload();
    gso_ = GetParam().v6 ? st.gso_v6 : st.gso_v4;
    gro_ = GetParam().v6 ? st.gro_v6 : st.gro_v4;
  }
  const ReceiveFunc& ReceiveFn() const { return Fn(opened_, GetParam().v6 ? "v6" : "v4"); }
  // Sends sizes in one Send and checks that they come back as sent.
  void RoundTrip(const std::vector<std::size_t>& sizes) {
    std::vector<std::string> data = Datagrams(sizes);
    ASSERT_TRUE(bind_.Send(Spans(data), Endpoint(self_)).ok());
    Receiver rx(static_cast<std::size_t>(bind_.BatchSize()), GetParam().buffer);
    ExpectSame(rx.Collect(ReceiveFn(), data.size(), static_cast<std::size_t>(bind_.BatchSize())),
               data, self_);
  }

  StdNetBind bind_;
  Opened opened_;
  AddrPort self_;
  bool gso_ = false, gro_ = false;
  Watchdog watchdog_{bind_};
};

TEST_P(StdNetBindLoop, EqualRunWithShorterLastArrivesAsSent) {
  EXPECT_EQ(gso_, KernelHasGSO());
  EXPECT_EQ(gro_, KernelHasGRO());
  RoundTrip(Repeat(100, 1200, {300}));
  const StdNetBind::OffloadStats st = bind_.Offload();
  if (gso_) {
    EXPECT_EQ(st.gso_datagrams, 101u);  // every one of them went in a segmented message
    EXPECT_EQ(st.gso_fallbacks, 0u);
  }
  if (gso_ && gro_) {
    EXPECT_GE(st.gro_messages, 1u);
    EXPECT_LE(st.gro_datagrams, 101u);
  }
}

TEST_P(StdNetBindLoop, MixedSizesArriveAsSent) {
  // The biggest UDP payload, or what the caller's buffers hold.
  const std::size_t largest =
      std::min<std::size_t>(GetParam().v6 ? 65527 : 65507, GetParam().buffer);
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {"a longer one starts a new run", {100, 200, 200, 50, 50, 300}},
      {"zero-length inside a run", {400, 400, 0, 400, 400, 0}},
      {"past the segment limit", Repeat(130, 700)},
      {"past the payload limit", Repeat(120, 1300)},
      {"one-byte segments", Repeat(200, 1)},
      {"largest payloads alone and together", {largest, 10, 10, largest / 2, largest / 2, 1}},
      {"alternating", {1000, 1, 1000, 1, 1000, 1, 1000}},
      {"runs back to back", Repeat(40, 1400, Repeat(40, 1000, Repeat(40, 600, {5})))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoundTrip(c.sizes);
  }
}

TEST_P(StdNetBindLoop, RefusedSegmentationFallsBack) {
  if (!gso_) GTEST_SKIP() << "no segmentation offload";
  // Without UDP checksums the kernel cannot segment and says EINVAL.
  auto refuse = [&](int on) {
    for (int fd : SocketsOnPort(opened_.port)) {
      if (Family(fd) == AF_INET && !GetParam().v6) {
        ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
      } else if (Family(fd) == AF_INET6 && GetParam().v6) {
        ASSERT_EQ(::setsockopt(fd, SOL_UDP, UDP_NO_CHECK6_TX, &on, sizeof on), 0);
        ASSERT_EQ(::setsockopt(fd, SOL_UDP, UDP_NO_CHECK6_RX, &on, sizeof on), 0);
      }
    }
  };
  auto gso_on = [&] {
    const auto st = bind_.Offload();
    return GetParam().v6 ? st.gso_v6 : st.gso_v4;
  };

  // Refused on the socket's first try: it stops segmenting for good.
  refuse(1);
  RoundTrip(Repeat(20, 500, {100}));
  EXPECT_EQ(bind_.Offload().gso_fallbacks, 1u);
  EXPECT_FALSE(gso_on());
  refuse(0);
  RoundTrip(Repeat(20, 500));
  EXPECT_EQ(bind_.Offload().gso_fallbacks, 1u);
  EXPECT_EQ(bind_.Offload().gso_messages, 0u);
}

TEST_P(StdNetBindLoop, RefusalAfterSuccessCostsOnlyThatSend) {
  if (!gso_) GTEST_SKIP() << "no segmentation offload";
  RoundTrip(Repeat(20, 500));
  const std::uint64_t messages = bind_.Offload().gso_messages;
  ASSERT_GE(messages, 1u);
  const int one = 1, zero = 0;
  std::vector<int> fds;
  for (int fd : SocketsOnPort(opened_.port))
    if (Family(fd) == (GetParam().v6 ? AF_INET6 : AF_INET)) fds.push_back(fd);
  ASSERT_EQ(fds.size(), 1u);
  const int level = GetParam().v6 ? SOL_UDP : SOL_SOCKET;
  const int option = GetParam().v6 ? UDP_NO_CHECK6_TX : SO_NO_CHECK;
  if (GetParam().v6) {
    ASSERT_EQ(::setsockopt(fds[0], SOL_UDP, UDP_NO_CHECK6_RX, &one, sizeof one), 0);
  }

  ASSERT_EQ(::setsockopt(fds[0], level, option, &one, sizeof one), 0);
  // Plain datagrams first: only the segmented message is refused, and is sent again.
  RoundTrip({7, 8, 9, 300, 300, 300, 300, 20});
  EXPECT_EQ(bind_.Offload().gso_fallbacks, 1u);
  EXPECT_EQ(bind_.Offload().gso_messages, messages);
  ASSERT_EQ(::setsockopt(fds[0], level, option, &zero, sizeof zero), 0);
  RoundTrip(Repeat(20, 500));
  EXPECT_EQ(bind_.Offload().gso_messages, messages + 1);
}

TEST_P(StdNetBindLoop, SplitsAtTheEndOfTheCallersBuffers) {
  if (!gso_ || !gro_) GTEST_SKIP() << "no coalescing on this kernel";
  struct Case {
    const char* name;
    std::vector<std::vector<std::size_t>> sends;  // each one Send, one run each
    std::size_t per_call;
  } cases[] = {
      {"one buffer per call", {Repeat(64, 100)}, 1},
      {"a few per call", {Repeat(63, 100, {40})}, 5},
      {"exactly filled, then the next run", {Repeat(64, 100), Repeat(64, 90)}, 64},
      {"second run cut short", {Repeat(50, 100), Repeat(64, 200, {3})}, 100},
      // Twice what the caller's entries hold, read at once: half of it waits for the next call.
      {"many runs in one read",
       {Repeat(64, 400), Repeat(64, 300), Repeat(64, 200), Repeat(64, 100)},
       128},
      {"plain datagrams after a run", {Repeat(64, 300), {10}, {20}, {0}, {30}}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> all;
    for (const auto& sizes : c.sends) {
      std::vector<std::string> data = Datagrams(sizes, static_cast<int>(all.size()));
      ASSERT_TRUE(bind_.Send(Spans(data), Endpoint(self_)).ok());
      all.insert(all.end(), data.begin(), data.end());
    }
    Receiver rx(c.per_call, GetParam().buffer);
    ExpectSame(rx.Collect(ReceiveFn(), all.size(), c.per_call), all, self_);
  }
  EXPECT_GE(bind_.Offload().gro_messages, 1u);
}

TEST_P(StdNetBindLoop, AShortRunBetweenLongOnesDoesNotEndReadingInPlace) {
  if (!gso_ || !gro_) GTEST_SKIP() << "no coalescing on this kernel";
  // A long run is learnt; a call that finds only a burst's short tail queued is followed by
  // another long run, which is still read straight into the entries. Lone datagrams call
  // after call do end it.
  const std::vector<std::vector<std::size_t>> sends = {
      Repeat(64, 1000), Repeat(3, 1000), Repeat(64, 1000), {10}, {20}, {30}, {40}, Repeat(64, 900),
  };
  const bool scattered[] = {false, true, true, true, true, true, true, false};
  int first = 0;
  for (std::size_t i = 0; i < sends.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<std::string> data = Datagrams(sends[i], first);
    first += static_cast<int>(sends[i].size());
    ASSERT_TRUE(bind_.Send(Spans(data), Endpoint(self_)).ok());
    const std::uint64_t before = bind_.Offload().gro_scattered;
    Receiver rx(128, GetParam().buffer);
    ExpectSame(rx.Collect(ReceiveFn(), data.size(), 128), data, self_);
    EXPECT_EQ(bind_.Offload().gro_scattered > before, scattered[i]);
  }
}

TEST_P(StdNetBindLoop, LongRunsReadStraightIntoEntriesFollowTheSegmentSize) {
  if (!gso_ || !gro_) GTEST_SKIP() << "no coalescing on this kernel";
  const std::size_t single = std::min<std::size_t>(3000, GetParam().buffer);
  // In order: each run is cut at the size the one before it had, so every way of not
  // matching it comes by (and one that matches); a lone datagram ends reading this way and a
  // long run starts it again.
  const std::vector<std::vector<std::size_t>> sends = {
      Repeat(64, 1000),         // learnt
      Repeat(64, 1000, {200}),  // as expected, a shorter last
      Repeat(64, 1400),         // larger
      Repeat(63, 500, {7}),     // smaller
      {single},                 // one larger datagram alone
      Repeat(64, 800),          // read whole again, learnt
      {0},                      // zero-length
      Repeat(64, 800, {0, 5}),  // then a run
      Repeat(64, 1),            // one-byte segments
      Repeat(64, 800),
  };
  int first = 0;
  for (const auto& sizes : sends) {
    SCOPED_TRACE(::testing::Message() << sizes.size() << " datagrams from " << sizes[0]);
    std::vector<std::string> data = Datagrams(sizes, first);
    first += static_cast<int>(sizes.size());
    ASSERT_TRUE(bind_.Send(Spans(data), Endpoint(self_)).ok());
    Receiver rx(128, GetParam().buffer);
    ExpectSame(rx.Collect(ReceiveFn(), data.size(), 128), data, self_);
  }
  EXPECT_GE(bind_.Offload().gro_scattered, 8u);

  // Waiting this way for the next run, a close still wakes the call.
  auto blocked = std::async(std::launch::async, [&] {
    RecvBuffers rb(128);
    return rb.Call(ReceiveFn());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(bind_.Close().ok());
  ASSERT_EQ(blocked.wait_for(seconds(10)), std::future_status::ready);
  const RecvResult r = blocked.get();
  EXPECT_EQ(r.n, 0);
  EXPECT_TRUE(r.err.Is(ErrClosed)) << r.err.Message();
}

TEST_P(StdNetBindLoop, CloseDropsWhatWasKept) {
  if (!gso_ || !gro_) GTEST_SKIP() << "no coalescing on this kernel";
  std::vector<std::string> data = Datagrams(Repeat(64, 100));
  ASSERT_TRUE(bind_.Send(Spans(data), Endpoint(self_)).ok());
  Receiver rx(1, GetParam().buffer);
  ASSERT_EQ(rx.Collect(ReceiveFn(), 1, 1).size(), 1u);  // the rest of the run is kept
  ASSERT_TRUE(bind_.Close().ok());
  RecvBuffers rb(4);
  const RecvResult r = rb.Call(ReceiveFn());
  EXPECT_EQ(r.n, 0);
  EXPECT_TRUE(r.err.Is(ErrClosed)) << r.err.Message();
}

TEST_P(StdNetBindLoop, UnreachableDestinationStillFails) {
  std::vector<std::string> data = Datagrams(Repeat(10, 200));
  // An IPv4-mapped address on the IPv6-only socket, and IPv4 broadcast without SO_BROADCAST.
  const base::Error err =
      GetParam().v6
          ? bind_.Send(Spans(data),
                       Endpoint(AddrPort(base::MustParseAddr("::ffff:127.0.0.1"), opened_.port)))
          : bind_.Send(Spans(data), Endpoint(MustParseAddrPort("127.255.255.255:9")));
  EXPECT_TRUE(err.IsErrno(GetParam().v6 ? ENETUNREACH : EACCES)) << err.Message();
  EXPECT_EQ(bind_.Offload().gso_fallbacks, 0u);

  // Port 0 is refused with EINVAL, which a socket's first segmented message also gets when
  // the kernel cannot segment: the plain datagram fails alike, so the offload stays on.
  const base::Error port0 = bind_.Send(Spans(data), Endpoint(AddrPort(self_.Addr(), 0)));
  EXPECT_TRUE(port0.IsErrno(EINVAL)) << port0.Message();
  const auto st = bind_.Offload();
  EXPECT_EQ(GetParam().v6 ? st.gso_v6 : st.gso_v4, gso_);
}

INSTANTIATE_TEST_SUITE_P(Families, StdNetBindLoop,
                         ::testing::Values(LoopCase{false, kDeviceBuffer},
                                           LoopCase{true, kDeviceBuffer}, LoopCase{false, 2048},
                                           LoopCase{true, 2048}),
                         [](const auto& info) {
                           return std::string(info.param.v6 ? "IPv6" : "IPv4") + "Buffer" +
                                  std::to_string(info.param.buffer);
                         });

// Runs body on a thread in a network namespace of its own, whose loopback has a small MTU.
void InNetnsWithMTU(int mtu, const std::function<void()>& body) {
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "unshare(CLONE_NEWNET): " << std::strerror(errno);
      return;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    ifr.ifr_mtu = mtu;
    const bool ok = ::ioctl(fd, SIOCSIFMTU, &ifr) == 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                    (ifr.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    ::close(fd);
    if (!ok) {
      ADD_FAILURE() << "setting up lo: " << std::strerror(errno);
      return;
    }
    body();
  });
  t.join();
}

TEST(StdNetBindOffload, SegmentsPastThePathMTUAreSentPlain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (!KernelHasGSO()) GTEST_SKIP() << "no segmentation offload";
  InNetnsWithMTU(1280, [] {
    StdNetBind bind;
    auto opened = bind.Open(0);
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    Watchdog wd(bind);
    const AddrPort self(kLo4, opened->port);
    // Segments that fit go out segmented; larger ones are refused for this Send only and
    // leave as fragmented datagrams.
    for (const std::size_t size : {1000, 1400, 1000}) {
      SCOPED_TRACE(size);
      std::vector<std::string> data = Datagrams(Repeat(10, size));
      const std::uint64_t before = bind.Offload().gso_fallbacks;
      ASSERT_TRUE(bind.Send(Spans(data), Endpoint(self)).ok());
      EXPECT_EQ(bind.Offload().gso_fallbacks, before + (size > 1280 ? 1 : 0));
      Receiver rx(128, kDeviceBuffer);
      ExpectSame(rx.Collect(Fn(*opened, "v4"), data.size(), 128), data, self);
    }
    EXPECT_TRUE(bind.Offload().gso_v4);
    EXPECT_EQ(bind.Offload().gso_datagrams, 20u);
  });
}

}  // namespace
}  // namespace corvane::wireguard::conn
