#include "wireguard/tun/native_tun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/format.h"

namespace corvane::wireguard::tun {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// What the WireGuard device passes: room for its transport header in front of each packet.
constexpr std::size_t kOffset = 16;
constexpr std::size_t kBufSize = 65535;

// Runs body on a thread in a network namespace of its own, so the host's links stay untouched.
// Sockets, TUN interfaces and `ip` commands made from that thread all live in the namespace.
void InFreshNetns(const std::function<void()>& body) {
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "unshare(CLONE_NEWNET): " << std::strerror(errno);
      return;
    }
    body();
  });
  t.join();
}

class NativeTunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  }
};

bool Sh(const std::string& cmd) {
  return std::system(cmd.c_str()) == 0;
}

std::string NameOf(Device& dev) {
  return dev.Name().value_or(std::string());
}

std::unique_ptr<Device> MustCreate(std::string_view name, int mtu = 0) {
  auto dev = CreateTUN(name, mtu);
  EXPECT_TRUE(dev) << dev.error().Message();
  return dev ? std::move(*dev) : nullptr;
}

std::optional<Event> NextEvent(Device& dev, base::Duration timeout = 5s) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  auto ev = dev.Events().Recv(ctx);
  cancel();
  return ev;
}

// True when no event arrives for a while.
bool QuietFor(Device& dev, base::Duration d = 300ms) {
  std::this_thread::sleep_for(d);
  return !dev.Events().TryRecv().has_value();
}

bool Readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

sockaddr_in Addr(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

std::uint16_t Checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n % 2) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An IPv4/UDP packet at kOffset of its buffer, behind scratch bytes of junk. The UDP checksum
// is left 0, which IPv4 allows.
std::vector<std::uint8_t> Udp4Packet(const sockaddr_in& src, const sockaddr_in& dst,
                                     std::string_view payload) {
  const std::size_t total = 20 + 8 + payload.size();
  std::vector<std::uint8_t> buf(kOffset + total, 0);
  std::memset(buf.data(), 0xAA, kOffset);
  std::uint8_t* ip = buf.data() + kOffset;
  const std::uint8_t head[] = {
      0x45, 0, std::uint8_t(total >> 8), std::uint8_t(total), 0, 1, 0x40, 0, 64, 17};
  std::memcpy(ip, head, sizeof(head));
  std::memcpy(ip + 12, &src.sin_addr, 4);
  std::memcpy(ip + 16, &dst.sin_addr, 4);
  const std::uint16_t sum = Checksum(ip, 20);
  ip[10] = sum >> 8;
  ip[11] = sum & 0xff;
  std::uint8_t* udp = ip + 20;
  std::memcpy(udp, &src.sin_port, 2);
  std::memcpy(udp + 2, &dst.sin_port, 2);
  udp[4] = std::uint8_t((8 + payload.size()) >> 8);
  udp[5] = std::uint8_t(8 + payload.size());
  std::memcpy(udp + 8, payload.data(), payload.size());
  return buf;
}

IOResult ReadOne(Device& dev, std::vector<std::uint8_t>& buf, int& size) {
  std::span<std::uint8_t> bufs[] = {buf};
  int sizes[1] = {0};
  IOResult r = dev.Read(bufs, sizes, kOffset);
  size = sizes[0];
  return r;
}

std::string ReceiveText(int sock, sockaddr_in* from, int timeout_ms = 5000) {
  if (!Readable(sock, timeout_ms)) return "<nothing>";
  char buf[512];
  socklen_t len = sizeof(*from);
  const ssize_t n = ::recvfrom(sock, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(from), &len);
  return n < 0 ? "<error>" : std::string(buf, static_cast<std::size_t>(n));
}

TEST_F(NativeTunTest, CreatesByTemplatePrefixOrFullNameAndRecordsKernelChosenNames) {
  char dir[] = "/tmp/tun-name-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string name_file = std::string(dir) + "/name";
  ::setenv("WG_TUN_NAME_FILE", name_file.c_str(), 1);

  struct Case {
    std::string_view request;
    std::string want;
    bool kernel_picks;
  } cases[] = {
      {"utun", "utun0", true},
      {"utun", "utun1", true},  // utun0 is still open
      {"tun%d", "tun0", true},
      {"cv%dx", "cv0x", true},
      {"abcdefghijklm", "abcdefghijklm0", true},  // the longest prefix with room for a unit
      {"utun7", "utun7", false},
      {"wg0", "wg0", false},
  };
  InFreshNetns([&] {
    std::vector<std::unique_ptr<Device>> open;
    for (const auto& c : cases) {
      ::unlink(name_file.c_str());
      auto dev = CreateTUN(c.request, 0);
      ASSERT_TRUE(dev) << c.request << ": " << dev.error().Message();
      EXPECT_EQ(NameOf(**dev), c.want) << c.request;
      EXPECT_NE(::if_nametoindex(c.want.c_str()), 0u) << c.want;
      struct stat st {};
      const bool written = ::stat(name_file.c_str(), &st) == 0;
      EXPECT_EQ(written, c.kernel_picks) << c.request;
      if (written) {
        EXPECT_EQ(st.st_mode & 07777, 0400u) << c.request;
        EXPECT_EQ(base::ReadFile(name_file).value_or(""), c.want + "\n") << c.request;
      }
      open.push_back(std::move(*dev));
    }

    auto taken = CreateTUN("wg0", 0);
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().IsErrno(EBUSY)) << taken.error().Message();

    EXPECT_FALSE(open.front()->Close());
    EXPECT_EQ(::if_nametoindex("utun0"), 0u) << "closing removes the interface";
  });
  ::unsetenv("WG_TUN_NAME_FILE");
  ::unlink(name_file.c_str());
  ::rmdir(dir);
}

TEST(CreateTUN, RefusesBadNamesBeforeOpeningAnything) {
  struct Case {
    std::string_view name, reason;
  } cases[] = {
      {"", "empty"},
      {"sixteen-bytes-xx", "longer than 15 bytes"},
      {"fourteen-bytes", "prefix leaves no room for a unit number"},
      {"a/b", "contains \"/\""},
      {"a:1", "contains \":\""},
      {"a b", "white space"},
      {"tab\tx", "white space"},
      {std::string_view("nul\0x", 5), "control character"},
      {"a%s", "exactly one %d"},
      {"a%d%d", "exactly one %d"},
      {"a%", "exactly one %d"},
      {"..", "reserved"},
  };
  // With the descriptor limit at the lowest free number every open fails with EMFILE, so a
  // validation error proves nothing was opened first.
  const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowest);
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer runtime's own type checks misfire when it cannot open anything.
  low = old;
#endif
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<base::Error> errs;
  for (const auto& c : cases) {
    auto dev = CreateTUN(c.name, 1420);
    errs.push_back(dev ? base::Error() : dev.error());
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

  for (std::size_t i = 0; i < errs.size(); ++i) {
    const std::string quoted = base::Quote(cases[i].name);
    ASSERT_TRUE(errs[i]) << quoted;
    EXPECT_FALSE(errs[i].IsErrno(EMFILE)) << quoted;
    EXPECT_THAT(errs[i].Message(), HasSubstr("invalid interface name " + quoted + ": "));
    EXPECT_THAT(errs[i].Message(), HasSubstr(cases[i].reason)) << quoted;
  }
}

TEST_F(NativeTunTest, MtuIsSetAtCreationOrLeftToTheKernel) {
  InFreshNetns([] {
    auto kept = MustCreate("utun", 0);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->MTU().value_or(-1), 1500);
    // A new interface is down: its first state gives the MTU event alone.
    EXPECT_EQ(NextEvent(*kept), EventMTUChanged);

    auto set = MustCreate("utun", 1380);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->MTU().value_or(-1), 1380);

    auto too_small = CreateTUN("utun", 20);
    ASSERT_FALSE(too_small);
    EXPECT_THAT(too_small.error().Message(), HasSubstr("failed to set MTU on utun2: "));
    EXPECT_TRUE(too_small.error().IsErrno(EINVAL));
    EXPECT_EQ(::if_nametoindex("utun2"), 0u) << "a failed creation leaves no interface";
  });
}

TEST_F(NativeTunTest, MtuChangeGivesOnlyTheMtuEvent) {
  InFreshNetns([] {
    auto dev = MustCreate("utun", 0);
    ASSERT_TRUE(dev);
    ASSERT_EQ(NextEvent(*dev), EventMTUChanged);
    ASSERT_TRUE(Sh("ip link set dev " + NameOf(*dev) + " mtu 1280"));
    EXPECT_EQ(NextEvent(*dev), EventMTUChanged);
    EXPECT_EQ(dev->MTU().value_or(-1), 1280);
    EXPECT_TRUE(QuietFor(*dev));
  });
}

TEST_F(NativeTunTest, DownThenUpGivesDownThenUp) {
  InFreshNetns([] {
    auto dev = MustCreate("utun", 0);
    ASSERT_TRUE(dev);
    const std::string link = "ip link set dev " + NameOf(*dev);
    ASSERT_EQ(NextEvent(*dev), EventMTUChanged);
    ASSERT_TRUE(Sh(link + " up"));
    EXPECT_EQ(NextEvent(*dev), EventInterfaceUp);
    ASSERT_TRUE(Sh(link + " down"));
    EXPECT_EQ(NextEvent(*dev), EventInterfaceDown);
    ASSERT_TRUE(Sh(link + " up"));
    EXPECT_EQ(NextEvent(*dev), EventInterfaceUp);
    EXPECT_TRUE(QuietFor(*dev));
  });
}

TEST_F(NativeTunTest, FromFileTakesOverAnOpenInterfaceAndReportsItUpFirst) {
  InFreshNetns([] {
    // Blocking and inheritable as given; the device must fix both.
    const int fd = ::open("/dev/net/tun", O_RDWR);
    ASSERT_GE(fd, 0);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strcpy(ifr.ifr_name, "given0");
    ASSERT_EQ(::ioctl(fd, TUNSETIFF, &ifr), 0);
    ASSERT_TRUE(Sh("ip link set dev given0 up"));

    auto dev = CreateTUNFromFile(fd, 0);
    ASSERT_TRUE(dev) << dev.error().Message();
    EXPECT_EQ((*dev)->File(), fd);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(NameOf(**dev), "given0");
    EXPECT_EQ(NextEvent(**dev), EventInterfaceUp);
    EXPECT_EQ(NextEvent(**dev), EventMTUChanged);

    // An Ethernet-framed descriptor would garble every packet: refused, and closed as promised.
    const int tap = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(tap, 0);
    ifreq tap_ifr{};
    tap_ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::strcpy(tap_ifr.ifr_name, "tap0");
    ASSERT_EQ(::ioctl(tap, TUNSETIFF, &tap_ifr), 0);
    auto refused = CreateTUNFromFile(tap, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "tap0 is not a TUN interface");
    EXPECT_EQ(::fcntl(tap, F_GETFD), -1);
  });
}

TEST_F(NativeTunTest, ReadsAPacketTheKernelRoutesIntoTheTunnel) {
  InFreshNetns([] {
    auto dev = MustCreate("utun", 0);
    ASSERT_TRUE(dev);
    const std::string name = NameOf(*dev);
    ASSERT_TRUE(Sh("ip addr add 10.77.0.1/24 dev " + name + " && ip link set dev " + name + " up"));

    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    const sockaddr_in to = Addr("10.77.0.2", 9999);
    const std::string payload = "through the tunnel";
    ASSERT_EQ(::sendto(sock, payload.data(), payload.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(payload.size()));

    std::vector<std::uint8_t> buf(kBufSize);
    bool found = false;
    // The interface may also carry IPv6 neighbour and router traffic of its own.
    for (int i = 0; i < 50 && !found; ++i) {
      ASSERT_TRUE(Readable(dev->File(), 5000)) << "no packet arrived";
      int size = 0;
      IOResult r = ReadOne(*dev, buf, size);
      ASSERT_EQ(r.n, 1) << r.err.Message();
      ASSERT_FALSE(r.err) << r.err.Message();
      const std::uint8_t* ip = buf.data() + kOffset;
      if ((ip[0] >> 4) != 4 || ip[9] != IPPROTO_UDP) continue;
      found = true;
      ASSERT_EQ(size, static_cast<int>(28 + payload.size()));
      EXPECT_EQ(ip[0], 0x45);
      EXPECT_EQ((ip[2] << 8) | ip[3], size);
      EXPECT_EQ(Checksum(ip, 20), 0) << "header checksum";
      std::uint8_t want_src[4] = {10, 77, 0, 1}, want_dst[4] = {10, 77, 0, 2};
      EXPECT_EQ(std::memcmp(ip + 12, want_src, 4), 0);
      EXPECT_EQ(std::memcmp(ip + 16, want_dst, 4), 0);
      EXPECT_EQ((ip[22] << 8) | ip[23], 9999);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(ip + 28), payload.size()), payload);
    }
    EXPECT_TRUE(found);
    ::close(sock);
  });
}

TEST_F(NativeTunTest, WritesPacketsToTheKernelAndStopsAtAnUnknownVersion) {
  InFreshNetns([] {
    auto dev = MustCreate("utun", 0);
    ASSERT_TRUE(dev);
    const std::string name = NameOf(*dev);
    ASSERT_TRUE(Sh("ip addr add 10.77.0.1/24 dev " + name + " && ip link set dev " + name + " up"));

    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in local = Addr("10.77.0.1", 0);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&local), sizeof(local)), 0);
    socklen_t len = sizeof(local);
    ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len), 0);
    const sockaddr_in peer = Addr("10.77.0.2", 40000);

    auto first = Udp4Packet(peer, local, "first");
    auto bogus = Udp4Packet(peer, local, "bogus");
    bogus[kOffset] = 0x55;  // version 5
    auto third = Udp4Packet(peer, local, "third");

    std::span<std::uint8_t> three[] = {first, bogus, third};
    IOResult r = dev->Write(three, kOffset);
    EXPECT_EQ(r.n, 1);
    EXPECT_TRUE(r.err.IsErrno(EAFNOSUPPORT)) << r.err.Message();
    sockaddr_in from{};
    EXPECT_EQ(ReceiveText(sock, &from), "first");
    EXPECT_EQ(from.sin_addr.s_addr, peer.sin_addr.s_addr);
    EXPECT_EQ(from.sin_port, peer.sin_port);
    EXPECT_EQ(ReceiveText(sock, &from, 300), "<nothing>") << "nothing behind the failure is sent";

    std::span<std::uint8_t> two[] = {first, third};
    r = dev->Write(two, kOffset);
    EXPECT_EQ(r.n, 2);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(ReceiveText(sock, &from), "first");
    EXPECT_EQ(ReceiveText(sock, &from), "third");
    ::close(sock);
  });
}

TEST_F(NativeTunTest, CloseWakesABlockedReadAndEndsEverything) {
  InFreshNetns([] {
    auto dev = MustCreate("utun", 0);
    ASSERT_TRUE(dev);
    const std::string name = NameOf(*dev);
    std::vector<std::uint8_t> buf(kBufSize);
    auto reading = std::async(std::launch::async, [&] {
      int size = 0;
      return ReadOne(*dev, buf, size);
    });
    ASSERT_EQ(reading.wait_for(200ms), std::future_status::timeout) << "Read did not wait";

    EXPECT_FALSE(dev->Close());
    ASSERT_EQ(reading.wait_for(5s), std::future_status::ready) << "Close did not wake Read";
    IOResult r = reading.get();
    EXPECT_EQ(r.n, 0);
    EXPECT_TRUE(r.err.Is(ErrDeviceClosed)) << r.err.Message();

    EXPECT_FALSE(dev->Close());
    int size = 0;
    EXPECT_TRUE(ReadOne(*dev, buf, size).err.Is(ErrDeviceClosed));
    auto pkt = Udp4Packet(Addr("10.77.0.2", 1), Addr("10.77.0.1", 2), "late");
    std::span<std::uint8_t> one[] = {pkt};
    r = dev->Write(one, kOffset);
    EXPECT_EQ(r.n, 0);
    EXPECT_TRUE(r.err.Is(ErrDeviceClosed));
    EXPECT_EQ(dev->File(), -1);
    EXPECT_EQ(NameOf(*dev), name);
    EXPECT_TRUE(dev->Events().Closed());
    EXPECT_EQ(::if_nametoindex(name.c_str()), 0u);
  });
}

TEST_F(NativeTunTest, CloseDoesNotHangOnAFullEventQueue) {
  InFreshNetns([] {
    auto dev = MustCreate("utun", 0);
    ASSERT_TRUE(dev);
    const std::string name = NameOf(*dev);
    // One event for the first state and one per change: more than the queue holds.
    for (int mtu = 1300; mtu < 1314; ++mtu) {
      ASSERT_TRUE(Sh(base::Sprintf("ip link set dev %s mtu %d", name, mtu)));
    }
    for (int i = 0; i < 500 && dev->Events().Size() < 10; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(dev->Events().Size(), 10u);

    auto closing = std::async(std::launch::async, [&] { return dev->Close(); });
    ASSERT_EQ(closing.wait_for(5s), std::future_status::ready) << "Close hung";
    EXPECT_FALSE(closing.get());
    int drained = 0;
    while (dev->Events().TryRecv()) ++drained;
    EXPECT_EQ(drained, 10);
    EXPECT_EQ(dev->Events().Recv(base::Context::Background()), std::nullopt);
  });
}

TEST_F(NativeTunTest, DeletedInterfaceGoesDownAndItsFailureWaitsForTheNextRead) {
  InFreshNetns([] {
    auto dev = MustCreate("utun", 0);
    ASSERT_TRUE(dev);
    const std::string name = NameOf(*dev);
    ASSERT_TRUE(Sh("ip link set dev " + name + " up"));
    ASSERT_EQ(NextEvent(*dev), EventMTUChanged);
    ASSERT_EQ(NextEvent(*dev), EventInterfaceUp);

    ASSERT_TRUE(Sh("ip link del dev " + name));
    EXPECT_EQ(NextEvent(*dev), EventInterfaceDown);
    EXPECT_TRUE(QuietFor(*dev));

    // The name can no longer be read from the kernel: the last known one comes back and the
    // failure is queued for the reader.
    EXPECT_EQ(NameOf(*dev), name);
    std::vector<std::uint8_t> buf(kBufSize);
    int size = 0;
    IOResult r = ReadOne(*dev, buf, size);
    EXPECT_EQ(r.n, 0);
    EXPECT_THAT(r.err.Message(), HasSubstr("unable to read the name of " + name));
    r = ReadOne(*dev, buf, size);  // the detached descriptor fails at once
    EXPECT_EQ(r.n, 0);
    EXPECT_TRUE(r.err && !r.err.Is(ErrDeviceClosed)) << r.err.Message();
    EXPECT_THAT(dev->MTU().error().Message(), HasSubstr("failed to get MTU on " + name + ": "));
    EXPECT_FALSE(dev->Close());
  });
}

}  // namespace
}  // namespace corvane::wireguard::tun
