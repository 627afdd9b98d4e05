#include "wireguard/conn/std_bind.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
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
  static const bool have = [] {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_storage ss;
    socklen_t len;
    base::ToSockaddr(AddrPort(base::Addr::IPv6Loopback(), 0), &ss, &len);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    ::close(fd);
    return ok;
  }();
  return have;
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

  int bind_errno() const { return bind_errno_; }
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
            bind.Close();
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
      ADD_FAILURE() << fn.PrettyName << ": " << r.err.Message();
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
    if (f.PrettyName == name) return f;
  static const ReceiveFunc none;
  ADD_FAILURE() << "no receive function " << name;
  return none;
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
  for (const auto& f : opened->fns) names.push_back(f.PrettyName);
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
    ASSERT_EQ(holder.bind_errno(), 0);
    const std::uint16_t port = holder.addr().Port();

    StdNetBind bind;
    auto opened = bind.Open(port);
    ASSERT_FALSE(opened.ok());
    EXPECT_TRUE(opened.error().IsErrno(EADDRINUSE)) << opened.error().Message();
    // Nothing was kept open on the way out, and no other port was taken instead.
    EXPECT_EQ(SocketsOnPort(port).size(), 1u);
    Peer other(v6 ? base::Addr::IPv4Unspecified() : base::Addr::IPv6Unspecified(), port);
    EXPECT_EQ(other.bind_errno(), 0);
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

}  // namespace
}  // namespace corvane::wireguard::conn
