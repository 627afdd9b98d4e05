/*
 * Runs the TUN device against the real Linux kernel, inside a throwaway network namespace for each
 * test that creates interfaces. The first half covers the device itself: names, MTU, events,
 * taking over a descriptor, closing, and several queues. The second half plays the remote end of
 * TCP and UDP flows, so packets the kernel routes into the interface are read from the device and
 * crafted answers are written back. Packets sit kOffset bytes into their buffers on both paths.
 * The parameterized tests run with offloads requested and without, and expect batching only where
 * the kernel granted the offload.
 */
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
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "wireguard/tun/packets.h"

namespace corvane::wireguard::tun {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

using testpkt::kOffset;
// Packets are read at kOffset within such a buffer, so the room for one packet is kBufSize -
// kOffset.
constexpr std::size_t kBufSize = 65535;

// Runs body on a thread in a network namespace of its own, so the host's links stay untouched.
// Sockets, TUN interfaces and `ip` commands made from that thread all live in the namespace.
void InFreshNetns(const std::function<void()>& body) {
  // unshare moves just the calling thread into the new namespace, which is why it happens on a
  // thread of its own. Threads and child processes started by body inherit the namespace. An
  // ASSERT inside body returns from that lambda alone, so the cleanup a test does after this call
  // still runs.
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "unshare(CLONE_NEWNET): " << std::strerror(errno);
      return;
    }
    body();
  });
  // The join keeps everything body captured by reference alive until it has finished.
  t.join();
}

// Every test runs with offloads (as far as the kernel grants them) and in the plain mode.
class NativeTunTest : public ::testing::TestWithParam<bool> {
 protected:
  // Skipping in SetUp keeps the test body from running at all, so the tests need no check of their
  // own.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  }
  bool Offload() const { return GetParam(); }
  TunOptions Opts() const { return TunOptions{Offload()}; }
};

std::string ModeName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Offload" : "Plain";
}

// The child process is forked from the calling thread and shares its namespace, so `ip` sees the
// test's interfaces. True means exit status 0; a command that could not run or was killed gives
// false.
bool Sh(const std::string& cmd) {
  return std::system(cmd.c_str()) == 0;
}

std::string NameOf(Device& dev) {
  return dev.Name().value_or(std::string());
}

// Records a failure and returns nullptr when creation fails, so callers must check the pointer
// before using it.
std::unique_ptr<Device> MustCreate(std::string_view name, int mtu, const TunOptions& opts) {
  auto dev = CreateTUN(name, mtu, opts);
  EXPECT_TRUE(dev) << dev.error().Message();
  return dev ? std::move(*dev) : nullptr;
}

// Empty when the timeout passes or when the event channel is closed and drained; the two are not
// told apart. The event is consumed, so calls in a row see successive events.
std::optional<Event> NextEvent(Device& dev, base::Duration timeout = 5s) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  auto ev = dev.Events().Recv(ctx);
  cancel();
  return ev;
}

// True when no event arrives for a while.
bool QuietFor(Device& dev, base::Duration d = 300ms) {
  // Sleeps first and looks once afterwards, so an event arriving at any time during the wait
  // counts. An event found here is taken off the queue.
  std::this_thread::sleep_for(d);
  return !dev.Events().TryRecv().has_value();
}

// poll also returns 1 for an error or hang-up condition, so true means that a read would not
// block, not that a packet is there.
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

// The Internet checksum over big-endian words. Computed with the checksum field zeroed it gives
// the value to store; computed over a header that already holds a correct checksum it gives 0,
// which is how the read test uses it.
std::uint16_t Checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  // A lone last byte counts as the high byte of a word whose low byte is zero.
  if (n % 2) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // The loop above has folded the carries back in until the sum fits 16 bits, so the cast drops
  // nothing of it before the complement.
  return static_cast<std::uint16_t>(~sum);
}

// An IPv4/UDP packet at kOffset of its buffer, behind scratch bytes of junk. The UDP checksum
// is left 0, which IPv4 allows.
std::vector<std::uint8_t> Udp4Packet(const sockaddr_in& src, const sockaddr_in& dst,
                                     std::string_view payload) {
  // 20 bytes of IPv4 header without options and 8 of UDP: the payload "first" makes a packet of 33
  // bytes.
  const std::size_t total = 20 + 8 + payload.size();
  std::vector<std::uint8_t> buf(kOffset + total, 0);
  std::memset(buf.data(), 0xAA, kOffset);
  std::uint8_t* ip = buf.data() + kOffset;
  const std::uint8_t head[] = {
      0x45, 0, std::uint8_t(total >> 8), std::uint8_t(total), 0, 1, 0x40, 0, 64, 17};
  std::memcpy(ip, head, sizeof(head));
  std::memcpy(ip + 12, &src.sin_addr, 4);
  std::memcpy(ip + 16, &dst.sin_addr, 4);
  // Must come after the addresses are copied in and while bytes 10 and 11 are still zero; head
  // stops at byte 9, so they are.
  const std::uint16_t sum = Checksum(ip, 20);
  ip[10] = sum >> 8;
  ip[11] = sum & 0xff;
  std::uint8_t* udp = ip + 20;
  // The ports in a sockaddr_in are already in network order and are copied as they stand.
  std::memcpy(udp, &src.sin_port, 2);
  std::memcpy(udp + 2, &dst.sin_port, 2);
  udp[4] = std::uint8_t((8 + payload.size()) >> 8);
  udp[5] = std::uint8_t(8 + payload.size());
  std::memcpy(udp + 8, payload.data(), payload.size());
  return buf;
}

// A batch of one. The packet starts at buf[kOffset] and size is its length without that offset;
// size comes back 0 if Read leaves the sizes alone.
IOResult ReadOne(Device& dev, std::vector<std::uint8_t>& buf, int& size) {
  std::span<std::uint8_t> bufs[] = {buf};
  int sizes[1] = {0};
  IOResult r = dev.Read(bufs, sizes, kOffset);
  size = sizes[0];
  return r;
}

// Returns markers rather than failing, so a test can also expect that nothing arrives. from is
// filled with the sender's address; a datagram longer than 512 bytes would be cut.
std::string ReceiveText(int sock, sockaddr_in* from, int timeout_ms = 5000) {
  if (!Readable(sock, timeout_ms)) return "<nothing>";
  char buf[512];
  socklen_t len = sizeof(*from);
  const ssize_t n = ::recvfrom(sock, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(from), &len);
  return n < 0 ? "<error>" : std::string(buf, static_cast<std::size_t>(n));
}

// The cases run in order within one namespace and their devices stay open, so unit numbers build
// on each other. The name file is removed before each creation, which ties its presence to that
// creation.
TEST_P(NativeTunTest, CreatesByTemplatePrefixOrFullNameAndRecordsKernelChosenNames) {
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
      auto dev = CreateTUN(c.request, 0, Opts());
      ASSERT_TRUE(dev) << c.request << ": " << dev.error().Message();
      EXPECT_EQ(NameOf(**dev), c.want) << c.request;
      EXPECT_NE(::if_nametoindex(c.want.c_str()), 0u) << c.want;
      struct stat st {};
      const bool written = ::stat(name_file.c_str(), &st) == 0;
      // The file is expected just where the kernel filled in the unit number. A caller who gave
      // the full name already knows it.
      EXPECT_EQ(written, c.kernel_picks) << c.request;
      if (written) {
        // Readable by the owner and writable by nobody. The content is the final name with a
        // newline, for example "utun0\n".
        EXPECT_EQ(st.st_mode & 07777, 0400u) << c.request;
        EXPECT_EQ(base::ReadFile(name_file).value_or(""), c.want + "\n") << c.request;
      }
      // Keeping the device open holds its name; otherwise the second "utun" would get utun0 again.
      open.push_back(std::move(*dev));
    }

    // wg0 is still held by the last device in open, so asking for it again must report that it is
    // busy.
    auto taken = CreateTUN("wg0", 0, Opts());
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().IsErrno(EBUSY)) << taken.error().Message();

    // Close returns an error value, so false means success. The front device is utun0, from the
    // first case.
    EXPECT_FALSE(open.front()->Close());
    EXPECT_EQ(::if_nametoindex("utun0"), 0u) << "closing removes the interface";
  });
  ::unsetenv("WG_TUN_NAME_FILE");
  ::unlink(name_file.c_str());
  ::rmdir(dir);
}

TEST(CreateTUN, RefusesBadNamesBeforeOpeningAnything) {
  struct Case {
    // name is a string_view so that the case with a NUL byte can state its length of 5; a plain C
    // string would end at "nul" and be a valid name.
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
  // The limit is one above the highest descriptor number allowed. With the limit equal to the
  // lowest free number, that number and those above it are refused.
  low.rlim_cur = static_cast<rlim_t>(lowest);
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer runtime's own type checks misfire when it cannot open anything.
  low = old;
#endif
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The errors are gathered while the limit is low and checked once it is restored, so the checks
  // themselves do not run short of descriptors.
  std::vector<base::Error> errs;
  for (const auto& c : cases) {
    auto dev = CreateTUN(c.name, 1420);
    // A creation that succeeds by mistake stores an empty error, which the ASSERT_TRUE below then
    // reports.
    errs.push_back(dev ? base::Error() : dev.error());
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

  for (std::size_t i = 0; i < errs.size(); ++i) {
    const std::string quoted = base::Quote(cases[i].name);
    ASSERT_TRUE(errs[i]) << quoted;
    // EMFILE here would mean that the name got past validation and an open was attempted.
    EXPECT_FALSE(errs[i].IsErrno(EMFILE)) << quoted;
    EXPECT_THAT(errs[i].Message(), HasSubstr("invalid interface name " + quoted + ": "));
    EXPECT_THAT(errs[i].Message(), HasSubstr(cases[i].reason)) << quoted;
  }
}

TEST_P(NativeTunTest, MtuIsSetAtCreationOrLeftToTheKernel) {
  InFreshNetns([&] {
    auto kept = MustCreate("utun", 0, Opts());
    ASSERT_TRUE(kept);
    // An MTU argument of 0 leaves the interface at the kernel's default, 1500.
    EXPECT_EQ(kept->MTU().value_or(-1), 1500);
    // A new interface is down: its first state gives the MTU event alone.
    EXPECT_EQ(NextEvent(*kept), kEventMtuChanged);

    auto set = MustCreate("utun", 1380, Opts());
    ASSERT_TRUE(set);
    EXPECT_EQ(set->MTU().value_or(-1), 1380);

    // utun0 and utun1 are still open, so this attempt gets unit 2 before its MTU is refused. That
    // is why the message and the check below name utun2.
    auto too_small = CreateTUN("utun", 20, Opts());
    ASSERT_FALSE(too_small);
    EXPECT_THAT(too_small.error().Message(), HasSubstr("failed to set MTU on utun2: "));
    EXPECT_TRUE(too_small.error().IsErrno(EINVAL));
    EXPECT_EQ(::if_nametoindex("utun2"), 0u) << "a failed creation leaves no interface";
  });
}

TEST_P(NativeTunTest, MtuChangeGivesOnlyTheMtuEvent) {
  InFreshNetns([&] {
    auto dev = MustCreate("utun", 0, Opts());
    ASSERT_TRUE(dev);
    // The event for the interface's first state has to be consumed first. It has the same value as
    // the one expected after the change and would otherwise pass for it.
    ASSERT_EQ(NextEvent(*dev), kEventMtuChanged);
    ASSERT_TRUE(Sh("ip link set dev " + NameOf(*dev) + " mtu 1280"));
    EXPECT_EQ(NextEvent(*dev), kEventMtuChanged);
    EXPECT_EQ(dev->MTU().value_or(-1), 1280);
    EXPECT_TRUE(QuietFor(*dev));
  });
}

TEST_P(NativeTunTest, DownThenUpGivesDownThenUp) {
  InFreshNetns([&] {
    auto dev = MustCreate("utun", 0, Opts());
    ASSERT_TRUE(dev);
    const std::string link = "ip link set dev " + NameOf(*dev);
    ASSERT_EQ(NextEvent(*dev), kEventMtuChanged);
    ASSERT_TRUE(Sh(link + " up"));
    EXPECT_EQ(NextEvent(*dev), kEventInterfaceUp);
    ASSERT_TRUE(Sh(link + " down"));
    EXPECT_EQ(NextEvent(*dev), kEventInterfaceDown);
    ASSERT_TRUE(Sh(link + " up"));
    EXPECT_EQ(NextEvent(*dev), kEventInterfaceUp);
    // The three changes must give exactly three events; a repeated or extra one would show up
    // here.
    EXPECT_TRUE(QuietFor(*dev));
  });
}

TEST_P(NativeTunTest, FromFileTakesOverAnOpenInterfaceAndReportsItUpFirst) {
  InFreshNetns([&] {
    // Blocking and inheritable as given; the device must fix both. A descriptor with
    // virtio-net headers gets its offloads set up.
    const int fd = ::open("/dev/net/tun", O_RDWR);
    ASSERT_GE(fd, 0);
    ifreq ifr{};
    // IFF_VNET_HDR is set just in the offload mode, so the test covers a descriptor with the extra
    // header and one without. The device has to find out which it was given.
    ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (Offload() ? IFF_VNET_HDR : 0));
    std::strcpy(ifr.ifr_name, "given0");
    ASSERT_EQ(::ioctl(fd, TUNSETIFF, &ifr), 0);
    ASSERT_TRUE(Sh("ip link set dev given0 up"));

    // The call takes ownership of fd: on success the device uses that same descriptor, and on
    // refusal it closes it, as the TAP case below shows. The test therefore closes neither.
    auto dev = CreateTUNFromFile(fd, 0, Opts());
    ASSERT_TRUE(dev) << dev.error().Message();
    EXPECT_EQ(static_cast<NativeTun&>(**dev).Offload().vnet_hdr, Offload());
    EXPECT_EQ(static_cast<NativeTun&>(**dev).Offload().tso4, Offload());
    EXPECT_EQ((*dev)->File(), fd);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(NameOf(**dev), "given0");
    // The interface was brought up before the device took it over, so the first state gives two
    // events, with up ahead of the MTU.
    EXPECT_EQ(NextEvent(**dev), kEventInterfaceUp);
    EXPECT_EQ(NextEvent(**dev), kEventMtuChanged);

    // An Ethernet-framed descriptor would garble every packet: refused, and closed as promised.
    const int tap = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(tap, 0);
    ifreq tap_ifr{};
    tap_ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::strcpy(tap_ifr.ifr_name, "tap0");
    ASSERT_EQ(::ioctl(tap, TUNSETIFF, &tap_ifr), 0);
    auto refused = CreateTUNFromFile(tap, 0, Opts());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "tap0 is not a TUN interface");
    // F_GETFD fails on a descriptor that is no longer open, which shows that the refused one was
    // closed.
    EXPECT_EQ(::fcntl(tap, F_GETFD), -1);
  });
}

TEST_P(NativeTunTest, ReadsAPacketTheKernelRoutesIntoTheTunnel) {
  InFreshNetns([&] {
    auto dev = MustCreate("utun", 0, Opts());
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
      // Waiting with a limit first turns a missing packet into a failure; Read itself would block.
      ASSERT_TRUE(Readable(dev->File(), 5000)) << "no packet arrived";
      int size = 0;
      IOResult r = ReadOne(*dev, buf, size);
      ASSERT_EQ(r.n, 1) << r.err.Message();
      ASSERT_FALSE(r.err) << r.err.Message();
      const std::uint8_t* ip = buf.data() + kOffset;
      if ((ip[0] >> 4) != 4 || ip[9] != IPPROTO_UDP) continue;
      found = true;
      // 20 + 8 bytes of headers and 18 of payload give 46, counted without kOffset or any
      // virtio-net header.
      ASSERT_EQ(size, static_cast<int>(28 + payload.size()));
      EXPECT_EQ(ip[0], 0x45);
      EXPECT_EQ((ip[2] << 8) | ip[3], size);
      EXPECT_EQ(Checksum(ip, 20), 0) << "header checksum";
      std::uint8_t want_src[4] = {10, 77, 0, 1}, want_dst[4] = {10, 77, 0, 2};
      EXPECT_EQ(std::memcmp(ip + 12, want_src, 4), 0);
      EXPECT_EQ(std::memcmp(ip + 16, want_dst, 4), 0);
      EXPECT_EQ((ip[22] << 8) | ip[23], 9999);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(ip + 28), payload.size()), payload);
      // With offloads the kernel leaves the UDP checksum to the reader.
      const auto pkt = std::span<const std::uint8_t>(ip, static_cast<std::size_t>(size));
      // In IPv4 a zero UDP checksum means that there is none, so a non-zero value is required
      // apart from the check that it is correct.
      EXPECT_NE((ip[26] << 8) | ip[27], 0);
      EXPECT_TRUE(testpkt::Parse(pkt).ChecksumsOk()) << "UDP checksum";
    }
    EXPECT_TRUE(found);
    ::close(sock);
  });
}

TEST_P(NativeTunTest, WritesPacketsToTheKernelAndStopsAtAnUnknownVersion) {
  InFreshNetns([&] {
    auto dev = MustCreate("utun", 0, Opts());
    ASSERT_TRUE(dev);
    const std::string name = NameOf(*dev);
    ASSERT_TRUE(Sh("ip addr add 10.77.0.1/24 dev " + name + " && ip link set dev " + name + " up"));

    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    // Port 0 lets the kernel choose. getsockname writes the chosen port back into local, which the
    // crafted packets then use as their destination.
    sockaddr_in local = Addr("10.77.0.1", 0);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&local), sizeof(local)), 0);
    socklen_t len = sizeof(local);
    ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len), 0);
    const sockaddr_in peer = Addr("10.77.0.2", 40000);

    auto first = Udp4Packet(peer, local, "first");
    auto bogus = Udp4Packet(peer, local, "bogus");
    // The high four bits of the first byte are the version, so this changes 4 to 5 in an otherwise
    // ordinary packet.
    bogus[kOffset] = 0x55;  // version 5
    auto third = Udp4Packet(peer, local, "third");

    std::span<std::uint8_t> three[] = {first, bogus, third};
    IOResult r = dev->Write(three, kOffset);
    // n counts the packets handled before the failure: "first" went out, "bogus" stopped the
    // batch, and "third" was not tried.
    EXPECT_EQ(r.n, 1);
    EXPECT_TRUE(r.err.IsErrno(EAFNOSUPPORT)) << r.err.Message();
    sockaddr_in from{};
    EXPECT_EQ(ReceiveText(sock, &from), "first");
    EXPECT_EQ(from.sin_addr.s_addr, peer.sin_addr.s_addr);
    EXPECT_EQ(from.sin_port, peer.sin_port);
    // Silence is the expected result, so the full wait is spent on each run; hence 300 ms rather
    // than the default five seconds.
    EXPECT_EQ(ReceiveText(sock, &from, 300), "<nothing>") << "nothing behind the failure is sent";

    // A failed batch must not leave the device unusable. The buffers are the ones passed before,
    // so their packets must have come through the first Write intact.
    std::span<std::uint8_t> two[] = {first, third};
    r = dev->Write(two, kOffset);
    EXPECT_EQ(r.n, 2);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(ReceiveText(sock, &from), "first");
    EXPECT_EQ(ReceiveText(sock, &from), "third");
    ::close(sock);
  });
}

TEST_P(NativeTunTest, OffloadsAreWhatTheKernelGrantsUnlessTheEnvironmentSaysNo) {
  InFreshNetns([&] {
    auto dev = MustCreate("utun", 0, Opts());
    ASSERT_TRUE(dev);
    const auto got = static_cast<NativeTun&>(*dev).Offload();
    EXPECT_EQ(got.vnet_hdr, Offload());
    // Any kernel with virtio-net headers on TUN has checksum and TCP offloads.
    EXPECT_EQ(got.csum && got.tso4 && got.tso6, Offload());
    EXPECT_EQ(dev->BatchSize(), Offload() ? 128 : 1);
    if (got.vnet_hdr) {
      // The kernel agrees about the header.
      int size = 0;
      EXPECT_EQ(::ioctl(dev->File(), TUNGETVNETHDRSZ, &size), 0);
      // Ten bytes is the size of the basic virtio_net_hdr. A different size would shift the start
      // of each packet.
      EXPECT_EQ(size, 10);
      // UDP segmentation depends on the kernel, so it is printed and not required; the flow tests
      // adapt their expectations to it.
      std::printf("granted: csum=%d tso4=%d tso6=%d uso=%d\n", got.csum, got.tso4, got.tso6,
                  got.uso);
    }

    ::setenv("CORVANE_TUN_OFFLOAD", "0", 1);
    // The variable overrides the options passed in, so the offload run also gets a plain device
    // here. The device keeps that mode after the variable is removed.
    auto off = MustCreate("utun", 0, Opts());
    ::unsetenv("CORVANE_TUN_OFFLOAD");
    ASSERT_TRUE(off);
    EXPECT_FALSE(static_cast<NativeTun&>(*off).Offload().vnet_hdr);
    EXPECT_EQ(off->BatchSize(), 1);
  });
}

TEST_P(NativeTunTest, CloseWakesABlockedReadAndEndsEverything) {
  InFreshNetns([&] {
    auto dev = MustCreate("utun", 0, Opts());
    ASSERT_TRUE(dev);
    const std::string name = NameOf(*dev);
    std::vector<std::uint8_t> buf(kBufSize);
    auto reading = std::async(std::launch::async, [&] {
      int size = 0;
      return ReadOne(*dev, buf, size);
    });
    // The timeout is the wanted result: it shows that Read is waiting, so the wake-up below can be
    // put down to Close.
    ASSERT_EQ(reading.wait_for(200ms), std::future_status::timeout) << "Read did not wait";

    EXPECT_FALSE(dev->Close());
    ASSERT_EQ(reading.wait_for(5s), std::future_status::ready) << "Close did not wake Read";
    IOResult r = reading.get();
    EXPECT_EQ(r.n, 0);
    EXPECT_TRUE(r.err.Is(ErrDeviceClosed)) << r.err.Message();

    // A second Close also reports success, and later reads and writes fail with the same error as
    // the one that was woken.
    EXPECT_FALSE(dev->Close());
    int size = 0;
    EXPECT_TRUE(ReadOne(*dev, buf, size).err.Is(ErrDeviceClosed));
    auto pkt = Udp4Packet(Addr("10.77.0.2", 1), Addr("10.77.0.1", 2), "late");
    std::span<std::uint8_t> one[] = {pkt};
    r = dev->Write(one, kOffset);
    EXPECT_EQ(r.n, 0);
    EXPECT_TRUE(r.err.Is(ErrDeviceClosed));
    EXPECT_EQ(dev->File(), -1);
    // The interface is gone, so the name must come from what the device remembered.
    EXPECT_EQ(NameOf(*dev), name);
    EXPECT_TRUE(dev->Events().Closed());
    EXPECT_EQ(::if_nametoindex(name.c_str()), 0u);
  });
}

TEST_P(NativeTunTest, CloseDoesNotHangOnAFullEventQueue) {
  InFreshNetns([&] {
    auto dev = MustCreate("utun", 0, Opts());
    ASSERT_TRUE(dev);
    const std::string name = NameOf(*dev);
    // One event for the first state and one per change: more than the queue holds.
    for (int mtu = 1300; mtu < 1314; ++mtu) {
      ASSERT_TRUE(Sh(base::Sprintf("ip link set dev %s mtu %d", name, mtu)));
    }
    // Fourteen changes and the first state make fifteen events for a queue of ten. Events arrive
    // on another thread, so this waits up to five seconds for the queue to fill.
    for (int i = 0; i < 500 && dev->Events().Size() < 10; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(dev->Events().Size(), 10u);

    // With the queue full, whoever posts events may be blocked on it, and nobody is receiving.
    // Close must get past that without help from a reader.
    auto closing = std::async(std::launch::async, [&] { return dev->Close(); });
    ASSERT_EQ(closing.wait_for(5s), std::future_status::ready) << "Close hung";
    EXPECT_FALSE(closing.get());
    int drained = 0;
    while (dev->Events().TryRecv()) ++drained;
    // Events queued before Close can still be received afterwards, and those that found no room
    // are dropped.
    EXPECT_EQ(drained, 10);
    // The background context has no deadline, so nothing but the closed and drained channel can
    // end this call.
    EXPECT_EQ(dev->Events().Recv(base::Context::Background()), std::nullopt);
  });
}

TEST_P(NativeTunTest, DeletedInterfaceGoesDownAndItsFailureWaitsForTheNextRead) {
  InFreshNetns([&] {
    auto dev = MustCreate("utun", 0, Opts());
    ASSERT_TRUE(dev);
    const std::string name = NameOf(*dev);
    ASSERT_TRUE(Sh("ip link set dev " + name + " up"));
    ASSERT_EQ(NextEvent(*dev), kEventMtuChanged);
    ASSERT_EQ(NextEvent(*dev), kEventInterfaceUp);

    ASSERT_TRUE(Sh("ip link del dev " + name));
    // The deletion must be reported as a single down event, with no MTU event or repeat after it.
    EXPECT_EQ(NextEvent(*dev), kEventInterfaceDown);
    EXPECT_TRUE(QuietFor(*dev));

    // The name can no longer be read from the kernel: the last known one comes back and the
    // failure is queued for the reader.
    EXPECT_EQ(NameOf(*dev), name);
    std::vector<std::uint8_t> buf(kBufSize);
    int size = 0;
    // The first Read returns the failure that NameOf queued above, not one from the descriptor. It
    // is handed out once, so the next Read reaches the descriptor and gets a different error.
    IOResult r = ReadOne(*dev, buf, size);
    EXPECT_EQ(r.n, 0);
    EXPECT_THAT(r.err.Message(), HasSubstr("unable to read the name of " + name));
    r = ReadOne(*dev, buf, size);  // the detached descriptor fails at once
    EXPECT_EQ(r.n, 0);
    // Nobody has called Close yet, so the failure must not look like an orderly shutdown.
    EXPECT_TRUE(r.err && !r.err.Is(ErrDeviceClosed)) << r.err.Message();
    EXPECT_THAT(dev->MTU().error().Message(), HasSubstr("failed to get MTU on " + name + ": "));
    EXPECT_FALSE(dev->Close());
  });
}

TEST_P(NativeTunTest, QueuesSplitFlowsKeepEachOnOneQueueAndAnswerWhereItWasWritten) {
  InFreshNetns([&] {
    TunOptions opts = Opts();
    opts.queues = 4;
    auto dev = MustCreate("utun", 0, opts);
    ASSERT_TRUE(dev);
    ASSERT_EQ(dev->Queues(), 4);
    const std::string name = NameOf(*dev);
    ASSERT_TRUE(Sh("ip addr add 10.77.0.1/24 dev " + name + " && ip link set dev " + name + " up"));

    // Each queue has a reader that records which flow (UDP source port) it saw, in order.
    struct Seen {
      std::mutex mu;
      std::map<int, std::vector<std::pair<int, int>>> by_port;  // port -> (queue, seq)
      int udp = 0;
    } seen;
    std::vector<std::thread> readers;
    for (int q = 0; q < 4; ++q) {
      readers.emplace_back([&, q] {
        std::vector<std::vector<std::uint8_t>> store(8, std::vector<std::uint8_t>(kBufSize));
        std::vector<std::span<std::uint8_t>> bufs(store.begin(), store.end());
        std::vector<int> sizes(bufs.size());
        for (;;) {
          // Blocks until its queue has packets or the device is closed. Packets returned along
          // with an error are recorded before the thread leaves.
          IOResult r = dev->ReadQueue(q, bufs, sizes, kOffset);
          for (int i = 0; i < r.n; ++i) {
            const std::uint8_t* ip = store[static_cast<std::size_t>(i)].data() + kOffset;
            if ((ip[0] >> 4) != 4 || ip[9] != IPPROTO_UDP) continue;
            // Flows to .2:9999 by their source port, the replies below by their destination.
            const int dport = (ip[22] << 8) | ip[23];
            // Keys a packet by the port on the flow's varying side: the source port for the
            // sixteen outgoing flows to 9999, and the destination port, 41000 + q, for the
            // replies.
            const int port = dport == 9999 ? (ip[20] << 8) | ip[21] : dport;
            // The payload is four digits without a terminating NUL, so exactly four bytes are
            // copied before atoi sees them.
            const int seq =
                std::atoi(std::string(reinterpret_cast<const char*>(ip + 28), 4).c_str());
            std::lock_guard lock(seen.mu);
            seen.by_port[port].emplace_back(q, seq);
            ++seen.udp;
          }
          if (r.err) return;
        }
      });
    }

    constexpr int kFlows = 16, kEach = 20;
    std::vector<int> socks;
    const sockaddr_in far = Addr("10.77.0.2", 9999);
    // The sockets are not bound, so the kernel gives each a source port of its own on its first
    // send. That makes one socket one flow.
    for (int f = 0; f < kFlows; ++f) {
      const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(sock, 0);
      socks.push_back(sock);
    }
    // One datagram per flow in turn, so packets of different flows are interleaved while the
    // queues are being read.
    for (int i = 0; i < kEach; ++i) {
      for (int sock : socks) {
        const std::string payload = base::Sprintf("%04d", i);
        ASSERT_EQ(::sendto(sock, payload.data(), payload.size(), 0,
                           reinterpret_cast<const sockaddr*>(&far), sizeof(far)),
                  4);
      }
    }
    // Waits up to five seconds for 16 * 20 = 320 datagrams, releasing the lock between looks so
    // the readers can record them.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(seen.mu);
        if (seen.udp >= kFlows * kEach) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    {
      std::lock_guard lock(seen.mu);
      ASSERT_EQ(seen.udp, kFlows * kEach);
      std::set<int> queues;
      ASSERT_EQ(seen.by_port.size(), static_cast<std::size_t>(kFlows));
      for (const auto& [port, got] : seen.by_port) {
        ASSERT_EQ(got.size(), static_cast<std::size_t>(kEach)) << port;
        for (int i = 0; i < kEach; ++i) {
          // Comparing with the flow's first packet needs no knowledge of how the kernel picks a
          // queue. As each queue has a single reader, the recorded order is the order read.
          EXPECT_EQ(got[static_cast<std::size_t>(i)].first, got[0].first)
              << "flow " << port << " changed queue";
          EXPECT_EQ(got[static_cast<std::size_t>(i)].second, i)
              << "flow " << port << " out of order";
        }
        queues.insert(got[0].first);
      }
      // Which queue a flow gets is the kernel's choice. The test asks for at least two in use, not
      // for an even spread.
      EXPECT_GT(queues.size(), 1u) << "every flow on one queue";
    }

    // A flow written on a queue has its replies read there: the kernel learns it from the write.
    const int local = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = Addr("10.77.0.1", 0);
    ASSERT_EQ(::bind(local, reinterpret_cast<const sockaddr*>(&at), sizeof(at)), 0);
    socklen_t len = sizeof(at);
    ASSERT_EQ(::getsockname(local, reinterpret_cast<sockaddr*>(&at), &len), 0);
    for (int q = 0; q < 4; ++q) {
      // A separate remote port per queue makes four distinct flows, so what the kernel learns from
      // one write does not affect the others.
      const sockaddr_in from = Addr("10.77.0.2", static_cast<std::uint16_t>(41000 + q));
      auto pkt = Udp4Packet(from, at, "ping");
      std::span<std::uint8_t> one[] = {pkt};
      ASSERT_EQ(dev->WriteQueue(q, one, kOffset).n, 1);
      sockaddr_in sender{};
      // Receiving before answering proves that the packet arrived and yields the address the reply
      // goes to.
      ASSERT_EQ(ReceiveText(local, &sender), "ping");
      const std::string reply = base::Sprintf("%04d", q);
      ASSERT_EQ(::sendto(local, reply.data(), reply.size(), 0,
                         reinterpret_cast<const sockaddr*>(&sender), sizeof(sender)),
                4);
    }
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(seen.mu);
        if (seen.udp >= kFlows * kEach + 4) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    {
      std::lock_guard lock(seen.mu);
      for (int q = 0; q < 4; ++q) {
        // One reply per flow, and it must have been read on the queue the flow was written to.
        const auto& got = seen.by_port[41000 + q];
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].first, q) << "the reply to a write on queue " << q;
      }
    }

    // Queues are numbered 0 to 3, so 4 is refused without waiting for a packet.
    EXPECT_EQ(dev->ReadQueue(4, {}, {}, kOffset).err.IsErrno(EINVAL), true);
    // Close has to come before the joins, because the readers leave their loops just on an error.
    EXPECT_FALSE(dev->Close());
    for (auto& t : readers) t.join();
    for (int sock : socks) ::close(sock);
    ::close(local);
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, NativeTunTest, ::testing::Bool(), ModeName);

// ---- flows through the kernel ----
//
// The test plays the far end of TCP and UDP flows: the interface has .1, and the peer .2 lies
// behind it, so whatever the kernel sends .2 is read from the device, and whatever .2 says is
// written to it.

using testpkt::Flow;
using testpkt::Parsed;
using Bytes = std::vector<std::uint8_t>;

// The sequence number of the peer's SYN. The SYN takes up one number, so the peer's data starts at
// kPeerIsn + 1.
constexpr std::uint32_t kPeerIsn = 0x7a000000;

struct FlowParam {
  bool offload;
  int family;
};

// Sets up one interface per run for either address family. Up creates and configures it, and the
// other helpers hide the family from the tests, which differ just in what they expect from the
// granted offloads.
class NativeTunFlowTest : public ::testing::TestWithParam<FlowParam> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  }
  bool Offload() const { return GetParam().offload; }
  int Family() const { return GetParam().family; }
  const char* Local() const { return Family() == 4 ? "10.88.0.1" : "fd88::1"; }
  const char* Remote() const { return Family() == 4 ? "10.88.0.2" : "fd88::2"; }
  // The default MTU of 1500 less 20 bytes of TCP header and 20 of IPv4 or 40 of IPv6 header: 1460
  // or 1440.
  std::uint16_t Mss() const { return Family() == 4 ? 1460 : 1440; }

  // A TUN with the local address, up; nullptr (after a failure) when that did not work.
  std::unique_ptr<Device> Up() {
    auto dev = MustCreate("utun", 0, TunOptions{Offload()});
    if (!dev) return nullptr;
    const std::string name = NameOf(*dev);
    const std::string addr = Family() == 4 ? "ip addr add 10.88.0.1/24 dev " + name
                                           : "ip -6 addr add fd88::1/64 nodad dev " + name;
    if (!Sh(addr + " && ip link set dev " + name + " up")) {
      ADD_FAILURE() << "could not configure " << name;
      return nullptr;
    }
    // The kernel takes an IPv6 address into use from a work queue of its own, even without
    // duplicate address detection: until its local route is there, packets to it are dropped.
    if (Family() == 6) {
      const std::string check =
          "ip -6 route show table local fd88::1 dev " + name + " | grep -q '^local'";
      const auto give_up = std::chrono::steady_clock::now() + 30s;
      // Up must not return before the address works, or the first packets written to it would
      // vanish. The wait ends after 30 seconds with a failure.
      while (!Sh(check)) {
        if (std::chrono::steady_clock::now() > give_up) {
          ADD_FAILURE() << "fd88::1 never came into use on " << name;
          return nullptr;
        }
        std::this_thread::sleep_for(10ms);
      }
    }
    return dev;
  }

  // sockaddr_storage has room for either family. len receives the size of the one filled in, which
  // bind, connect and sendto need.
  sockaddr_storage SockAddr(const char* ip, std::uint16_t port, socklen_t* len) const {
    sockaddr_storage ss{};
    if (Family() == 4) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      ::inet_pton(AF_INET, ip, &a->sin_addr);
      *len = sizeof(sockaddr_in);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      ::inet_pton(AF_INET6, ip, &a->sin6_addr);
      *len = sizeof(sockaddr_in6);
    }
    return ss;
  }
  int Socket(int type) const {
    return ::socket(Family() == 4 ? AF_INET : AF_INET6, type | SOCK_CLOEXEC, 0);
  }
};

std::string FlowName(const ::testing::TestParamInfo<FlowParam>& info) {
  return std::string(info.param.offload ? "Offload" : "Plain") + "IPv" +
         std::to_string(info.param.family);
}

// Reads whole batches from the device, as the WireGuard device does.
class BatchReader {
 public:
  // The buffers are made once and reused, so a later Read writes over the bytes of an earlier one.
  explicit BatchReader(Device& dev)
      : dev_(dev),
        bufs_(static_cast<std::size_t>(dev.BatchSize()), Bytes(kBufSize)),
        spans_(bufs_.begin(), bufs_.end()),
        sizes_(bufs_.size()) {}

  // The packets of one Read; none when nothing came within timeout_ms.
  std::vector<Parsed> Next(int timeout_ms) {
    std::vector<Parsed> out;
    // An empty result means that nothing came in time. Callers loop on a deadline of their own and
    // do not take it for an error.
    if (!Readable(dev_.File(), timeout_ms)) return out;
    const IOResult r = dev_.Read(spans_, sizes_, kOffset);
    EXPECT_FALSE(r.err) << r.err.Message();
    for (int i = 0; i < r.n; ++i) {
      const auto pkt =
          std::span<const std::uint8_t>(bufs_[static_cast<std::size_t>(i)])
              .subspan(kOffset, static_cast<std::size_t>(sizes_[static_cast<std::size_t>(i)]));
      out.push_back(testpkt::Parse(pkt));
    }
    return out;
  }

  // Reads until a packet satisfies want, for up to bound.
  template <class F>
  std::optional<Parsed> Find(F want, std::chrono::milliseconds bound = 5s) {
    // Packets that do not match are dropped, and so are those behind a match in the same batch. A
    // test must therefore not expect to find them later. ok is checked before want, so want can
    // read header fields.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const Parsed& p : Next(100)) {
        if (p.ok && want(p)) return p;
      }
    }
    return std::nullopt;
  }

 private:
  Device& dev_;
  // spans_ points into these buffers and is built from them, so bufs_ has to be declared first and
  // must not be resized.
  std::vector<Bytes> bufs_;
  std::vector<std::span<std::uint8_t>> spans_;
  std::vector<int> sizes_;
};

// The spans refer to the bytes in pkts, which must stay alive until Write returns. Passing the
// whole vector in one call is what lets the device merge packets.
IOResult WriteAll(Device& dev, std::vector<Bytes>& pkts) {
  std::vector<std::span<std::uint8_t>> spans(pkts.begin(), pkts.end());
  return dev.Write(spans, kOffset);
}

IOResult WriteOne(Device& dev, Bytes pkt) {
  std::vector<Bytes> one{std::move(pkt)};
  return WriteAll(dev, one);
}

NativeTun::Stats StatsOf(Device& dev) {
  return static_cast<NativeTun&>(dev).GetStats();
}

TEST_P(NativeTunFlowTest, KernelTcpSegmentsAreReadAsCheckedPacketsInSequence) {
  InFreshNetns([&] {
    auto dev = Up();
    ASSERT_TRUE(dev);
    const auto granted = static_cast<NativeTun&>(*dev).Offload();
    const bool tso = Family() == 4 ? granted.tso4 : granted.tso6;
    BatchReader reader(*dev);

    // Non-blocking, because connect would otherwise wait for a SYN-ACK that this same thread has
    // yet to write.
    const int sock = Socket(SOCK_STREAM | SOCK_NONBLOCK);
    ASSERT_GE(sock, 0);
    socklen_t len = 0;
    const sockaddr_storage to = SockAddr(Remote(), 7000, &len);
    ASSERT_EQ(::connect(sock, reinterpret_cast<const sockaddr*>(&to), len), -1);
    ASSERT_EQ(errno, EINPROGRESS);

    auto syn = reader.Find([](const Parsed& p) {
      return p.proto == IPPROTO_TCP && p.Dport() == 7000 && (p.Flags() & testpkt::kSYN);
    });
    ASSERT_TRUE(syn) << "no SYN from the kernel";
    const std::uint16_t kernel_port = syn->Sport();
    // The flow as seen from the peer: its source is the remote address and port 7000, its
    // destination the port the kernel chose for the socket.
    const Flow peer = Flow::Make(Remote(), 7000, Local(), kernel_port);
    testpkt::TcpFields synack;
    synack.seq = kPeerIsn;
    // The kernel's SYN takes up one sequence number, so it is acknowledged with its number plus
    // one.
    synack.ack = syn->Seq() + 1;
    synack.flags = testpkt::kSYN | testpkt::kACK;
    // Our MSS, and a window scale of 7, so one window holds megabytes.
    synack.options = {
        2, 4, static_cast<std::uint8_t>(Mss() >> 8), static_cast<std::uint8_t>(Mss()), 1, 3, 3, 7};
    ASSERT_FALSE(WriteOne(*dev, testpkt::TcpPacket(peer, {}, synack, "")).err);
    pollfd pfd{sock, POLLOUT, 0};
    ASSERT_EQ(::poll(&pfd, 1, 5000), 1) << "no connection";
    // Writability also follows a failed connect, so SO_ERROR has to confirm success. Starting at
    // -1 keeps an unwritten value from reading as 0.
    int soerr = -1;
    socklen_t soerr_len = sizeof(soerr);
    ASSERT_EQ(::getsockopt(sock, SOL_SOCKET, SO_ERROR, &soerr, &soerr_len), 0);
    ASSERT_EQ(soerr, 0);

    // The sender blocks in send; shutting the socket down below frees it if we stop early.
    ASSERT_EQ(::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) & ~O_NONBLOCK), 0);
    const std::string data = testpkt::Pattern(2 << 20);
    // Two mebibytes may not fit into the socket's buffers, so send can block until the loop below
    // acknowledges data. Sender and reader therefore need separate threads.
    std::thread sender([&] {
      std::size_t off = 0;
      while (off < data.size()) {
        const ssize_t n = ::send(sock, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
    });

    std::string got;
    // The number of the first data byte. It moves on with data received in order and is also what
    // the peer acknowledges.
    std::uint32_t next = syn->Seq() + 1;
    int max_batch = 0, data_packets = 0, bad_checksums = 0, gaps = 0;
    std::size_t largest = 0;
    const std::uint64_t reads_before = StatsOf(*dev).reads;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (got.size() < data.size() && std::chrono::steady_clock::now() < deadline) {
      int in_batch = 0;
      for (const Parsed& p : reader.Next(200)) {
        if (!p.ok || p.proto != IPPROTO_TCP || p.Sport() != kernel_port || p.Dport() != 7000)
          continue;
        if (!p.ChecksumsOk()) ++bad_checksums;
        largest = std::max(largest, p.pkt.size());
        if (p.payload().empty()) continue;
        ++in_batch;
        // Data at the expected number is appended. The signed difference in the other branch keeps
        // its meaning across the wrap at 2^32: with next at 0xffffff00, a packet at 0x100 is 512
        // ahead, a gap. Older data is a retransmission and is ignored.
        if (p.Seq() == next) {
          got += p.PayloadText();
          next += static_cast<std::uint32_t>(p.payload().size());
        } else if (static_cast<std::int32_t>(p.Seq() - next) > 0) {
          ++gaps;  // nothing is lost on this path, so this is a splitting fault
        }
      }
      // Batches without data are not acknowledged; otherwise one cumulative acknowledgement covers
      // the batch and lets the kernel send more.
      if (in_batch == 0) continue;
      data_packets += in_batch;
      max_batch = std::max(max_batch, in_batch);
      testpkt::TcpFields ack;
      ack.seq = kPeerIsn + 1;
      ack.ack = next;
      ASSERT_FALSE(WriteOne(*dev, testpkt::TcpPacket(peer, {}, ack, "")).err);
    }
    const std::uint64_t reads = StatsOf(*dev).reads - reads_before;
    // Counted from the device's creation, unlike reads. The bound below still holds it to at most
    // one in eight of the reads during the transfer.
    const std::uint64_t copied = StatsOf(*dev).copied;
    ::shutdown(sock, SHUT_RDWR);
    // The shutdown just above makes a blocked send return, so the join ends even if the loop
    // stopped at its deadline.
    sender.join();
    ::close(sock);

    EXPECT_EQ(got.size(), data.size());
    // Compared as a bool, so that a mismatch does not print two mebibytes of text.
    EXPECT_TRUE(got == data) << "the byte stream differs from what the socket sent";
    EXPECT_EQ(bad_checksums, 0);
    EXPECT_EQ(gaps, 0);
    EXPECT_LE(largest, 1500u) << "every packet fits the MTU";
    if (Offload() && tso) {
      EXPECT_GT(max_batch, 1) << "no read carried more than one segment";
      EXPECT_LT(reads, static_cast<std::uint64_t>(data_packets));
      // Segments land where they are read once the layout is known: a packet is split from a
      // copy only while it is learnt (or changes), not whenever a batch runs short of room.
      EXPECT_LE(copied * 8, reads) << copied << " of " << reads << " reads split from a copy";
    } else {
      // Without segmentation offload the kernel hands over one packet per read.
      EXPECT_EQ(max_batch, 1);
    }
    std::printf("%d data packets in %llu reads (%llu split from a copy), at most %d per read\n",
                data_packets, static_cast<unsigned long long>(reads),
                static_cast<unsigned long long>(copied), max_batch);
  });
}

TEST_P(NativeTunFlowTest, ConsecutiveTcpSegmentsReachTheKernelSocketInFewerWrites) {
  InFreshNetns([&] {
    auto dev = Up();
    ASSERT_TRUE(dev);
    const auto granted = static_cast<NativeTun&>(*dev).Offload();
    const bool tso = Family() == 4 ? granted.tso4 : granted.tso6;
    BatchReader reader(*dev);

    const int lis = Socket(SOCK_STREAM);
    ASSERT_GE(lis, 0);
    socklen_t len = 0;
    const sockaddr_storage at = SockAddr(Local(), 7001, &len);
    ASSERT_EQ(::bind(lis, reinterpret_cast<const sockaddr*>(&at), len), 0) << std::strerror(errno);
    // The kernel completes the handshake for a listening socket by itself, so the test can play
    // the client and call accept afterwards.
    ASSERT_EQ(::listen(lis, 1), 0);

    const Flow peer = Flow::Make(Remote(), 40000, Local(), 7001);
    testpkt::TcpFields syn;
    syn.seq = kPeerIsn;
    syn.flags = testpkt::kSYN;
    // MSS is the one option sent. Without window scaling the kernel's advertised window is taken
    // as it stands, which the size check further down relies on.
    syn.options = {2, 4, static_cast<std::uint8_t>(Mss() >> 8), static_cast<std::uint8_t>(Mss())};
    // Sent again each second as a client's TCP would: a fresh namespace's first packet is
    // sometimes not answered (seen with IPv6 under load).
    std::optional<Parsed> synack;
    for (int attempt = 0; attempt < 5 && !synack; ++attempt) {
      ASSERT_FALSE(WriteOne(*dev, testpkt::TcpPacket(peer, {}, syn, "")).err);
      synack = reader.Find(
          [](const Parsed& p) {
            return p.proto == IPPROTO_TCP && p.Sport() == 7001 && p.Dport() == 40000 &&
                   (p.Flags() & testpkt::kSYN);
          },
          1s);
    }
    ASSERT_TRUE(synack) << "no SYN-ACK from the kernel";
    testpkt::TcpFields ack;
    ack.seq = kPeerIsn + 1;
    ack.ack = synack->Seq() + 1;
    ASSERT_FALSE(WriteOne(*dev, testpkt::TcpPacket(peer, {}, ack, "")).err);
    // A listening socket turns readable once a finished connection is queued, so accept does not
    // block.
    ASSERT_TRUE(Readable(lis, 5000)) << "no connection to accept";
    const int conn = ::accept4(lis, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn, 0);

    // 40 segments, the last one short and pushed: one merged packet of 39,500 bytes.
    constexpr int kSegments = 40;
    constexpr std::size_t kSize = 1000;
    // 40 * 1000 - 500 = 39,500 bytes: 39 full segments and a last one of 500.
    const std::string data = testpkt::Pattern(kSegments * kSize - 500, 5);
    // The segments go out without waiting for acknowledgements, so the whole run must fit the
    // window offered in the SYN-ACK.
    ASSERT_GE(synack->Window(), data.size()) << "the kernel's first window is too small";
    std::vector<Bytes> pkts;
    for (int i = 0; i < kSegments; ++i) {
      testpkt::IpFields ip;
      ip.id = static_cast<std::uint16_t>(i + 1);
      testpkt::TcpFields seg = ack;
      // Segment i starts i * 1000 bytes into the stream, so each begins where the one before ends.
      // Merging them into one packet depends on that.
      seg.seq = kPeerIsn + 1 + static_cast<std::uint32_t>(i * kSize);
      if (i == kSegments - 1) seg.flags |= testpkt::kPSH;
      pkts.push_back(
          testpkt::TcpPacket(peer, ip, seg, std::string_view(data).substr(i * kSize, kSize)));
    }
    const std::uint64_t writes_before = StatsOf(*dev).writes;
    const IOResult r = WriteAll(*dev, pkts);
    const std::uint64_t writes = StatsOf(*dev).writes - writes_before;
    // n counts the packets passed in, not the writes they turned into: 40 here, even when a single
    // write carried them.
    EXPECT_EQ(r.n, kSegments);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(writes, Offload() && tso ? 1u : static_cast<std::uint64_t>(kSegments));

    std::string got;
    char buf[65536];
    // TCP keeps no message boundaries, so the data may come in pieces of any size and is collected
    // until complete.
    while (got.size() < data.size() && Readable(conn, 5000)) {
      const ssize_t n = ::recv(conn, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "the socket received something else";
    ::close(conn);
    ::close(lis);
  });
}

// UDP_SEGMENT from <linux/udp.h>, which clashes with <netinet/udp.h>.
constexpr int kUdpSegment = 103;

TEST_P(NativeTunFlowTest, KernelUdpSegmentsAreReadAsDatagrams) {
  InFreshNetns([&] {
    auto dev = Up();
    ASSERT_TRUE(dev);
    const bool uso = static_cast<NativeTun&>(*dev).Offload().uso;
    BatchReader reader(*dev);

    const int sock = Socket(SOCK_DGRAM);
    ASSERT_GE(sock, 0);
    socklen_t len = 0;
    const sockaddr_storage to = SockAddr(Remote(), 9000, &len);
    // One message after another at segment sizes that change, so that reads laid out for the
    // size before meet every other size (and the same again); a short message in between.
    struct Message {
      int segment;
      std::size_t bytes;
    } messages[] = {{1200, 10 * 1200 + 300}, {1200, 5 * 1200}, {1000, 12 * 1000 + 1},
                    {1300, 3 * 1300 + 700},  {1300, 40},       {1300, 9 * 1300}};
    for (const Message& m : messages) {
      SCOPED_TRACE(::testing::Message() << m.bytes << " bytes in segments of " << m.segment);
      // With this option the kernel cuts one send into datagrams of m.segment bytes, the last one
      // possibly shorter.
      ASSERT_EQ(::setsockopt(sock, IPPROTO_UDP, kUdpSegment, &m.segment, sizeof(m.segment)), 0);
      const std::string data = testpkt::Pattern(m.bytes, m.segment % 251);
      ASSERT_EQ(
          ::sendto(sock, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), len),
          static_cast<ssize_t>(data.size()));
      const auto seg = static_cast<std::size_t>(m.segment);
      // Rounds up: 12,300 bytes in segments of 1200 make 11 datagrams, and 40 bytes in segments of
      // 1300 make one.
      const std::size_t want = (m.bytes + seg - 1) / seg;
      std::vector<std::string> datagrams;
      std::size_t max_batch = 0;
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (datagrams.size() < want && std::chrono::steady_clock::now() < deadline) {
        std::size_t in_batch = 0;
        for (const Parsed& p : reader.Next(200)) {
          if (!p.ok || p.proto != IPPROTO_UDP || p.Dport() != 9000) continue;
          EXPECT_TRUE(p.ChecksumsOk()) << "datagram " << datagrams.size();
          datagrams.push_back(p.PayloadText());
          ++in_batch;
        }
        max_batch = std::max(max_batch, in_batch);
      }
      ASSERT_EQ(datagrams.size(), want);
      for (std::size_t i = 0; i < datagrams.size(); ++i) {
        // substr stops at the end of data, so the shorter last datagram is compared correctly.
        EXPECT_EQ(datagrams[i], data.substr(i * seg, seg)) << i;
      }
      // With UDP segmentation offload the whole message must come from a single read; otherwise
      // each read gives one datagram.
      EXPECT_EQ(max_batch, Offload() && uso ? want : 1);
    }
    ::close(sock);
  });
}

TEST_P(NativeTunFlowTest, UdpDatagramsOfAFlowReachTheKernelSocketInFewerWrites) {
  InFreshNetns([&] {
    auto dev = Up();
    ASSERT_TRUE(dev);
    const bool uso = static_cast<NativeTun&>(*dev).Offload().uso;

    const int sock = Socket(SOCK_DGRAM);
    ASSERT_GE(sock, 0);
    socklen_t len = 0;
    const sockaddr_storage at = SockAddr(Local(), 7002, &len);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&at), len), 0) << std::strerror(errno);

    const Flow peer = Flow::Make(Remote(), 40002, Local(), 7002);
    std::vector<std::string> sent;
    std::vector<Bytes> pkts;
    for (int i = 0; i < 10; ++i) {
      // Nine datagrams of 1200 bytes and a last one of 700. A shorter segment can only end a
      // merged run, so the whole batch can still go out in one write.
      sent.push_back(testpkt::Pattern(i == 9 ? 700 : 1200, static_cast<std::size_t>(i)));
      testpkt::IpFields ip;
      ip.id = static_cast<std::uint16_t>(i + 1);
      pkts.push_back(testpkt::UdpPacket(peer, ip, sent.back()));
    }
    const std::uint64_t writes_before = StatsOf(*dev).writes;
    const IOResult r = WriteAll(*dev, pkts);
    const std::uint64_t writes = StatsOf(*dev).writes - writes_before;
    EXPECT_EQ(r.n, 10);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(writes, Offload() && uso ? 1u : 10u);

    for (std::size_t i = 0; i < sent.size(); ++i) {
      ASSERT_TRUE(Readable(sock, 5000)) << "datagram " << i << " did not arrive";
      char buf[2048];
      const ssize_t n = ::recv(sock, buf, sizeof(buf), 0);
      ASSERT_GE(n, 0);
      // Unlike the TCP test, the boundaries count: each recv must return exactly one datagram as
      // sent, even if the device merged them on the way.
      EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), sent[i]) << i;
    }
    ::close(sock);
  });
}

// Both families in both modes, named by FlowName, for example OffloadIPv6 for the second entry.
INSTANTIATE_TEST_SUITE_P(Modes, NativeTunFlowTest,
                         ::testing::Values(FlowParam{true, 4}, FlowParam{true, 6},
                                           FlowParam{false, 4}, FlowParam{false, 6}),
                         FlowName);

}  // namespace
}  // namespace corvane::wireguard::tun
