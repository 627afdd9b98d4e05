/*
 * Tests NAT classification at two levels: ClassifyNAT end to end over a scripted in-memory socket,
 * and the helpers beneath it on fixed tables of addresses. A request written to the fake socket
 * looks up its destination in the script and queues a STUN success, which the next read hands
 * back. The fixture supplies that socket through the listen option and keeps a shared reference,
 * so a test can still see what was sent after the classifier has destroyed its handle. The
 * loopback and interface tests use the real machine instead.
 */
#include "nat/classify.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>

#include "doubles/stun_server.h"
#include "nat/classify_internal.h"
#include "nat/stun_internal.h"

namespace corvane::nat {
namespace {

base::AddrPort EP(const char* s) {
  return base::MustParseAddrPort(s);
}

// A socket whose "network" answers each request from a script: per server address, the
// mapped endpoint to report and the address the answer comes from.
class FakeConn final : public ClassifyConn {
 public:
  struct Reply {
    base::AddrPort mapped;
    std::optional<base::Addr> from;  // another source address than the server's
  };
  explicit FakeConn(std::map<base::Addr, Reply> script) : script_(std::move(script)) {}

  // The notify matters for a reader blocked without a deadline: nothing else would wake it to see
  // closed_ and return ErrConnClosed.
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Each pass checks closed, then queued data, then the deadline, and only then sleeps. So a close
  // hides queued answers, while an answer already queued is still delivered after the deadline has
  // passed. The loop is needed because a wake-up can also mean a changed deadline or nothing at
  // all.
  base::Result<Datagram> ReadFromUDPAddrPort(std::span<std::uint8_t> buf) override {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return ErrConnClosed;
      if (!queue_.empty()) {
        // Copies the front entry, so it stays valid after the pop.
        auto [bytes, from] = queue_.front();
        queue_.pop_front();
        // As with a UDP socket, a datagram longer than the buffer is cut and its rest is lost.
        const std::size_t n = std::min(bytes.size(), buf.size());
        std::copy_n(bytes.begin(), n, buf.begin());
        return Datagram{n, from};
      }
      if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) return ErrReadTimeout;
      if (deadline_) {
        // Running out of time is not reported here: the next pass finds the deadline reached and
        // returns ErrReadTimeout.
        cv_.wait_until(lock, *deadline_);
      } else {
        cv_.wait(lock);
      }
    }
  }
  // Wakes a waiting reader so that it sleeps again under the new deadline. The flag records that a
  // call was made at all, so it also becomes true for a call that clears the deadline.
  void SetReadDeadline(std::optional<base::MonoTime> t) override {
    std::lock_guard lock(mu_);
    deadline_ = t;
    deadline_set_ = true;
    cv_.notify_all();
  }
  // The destination is recorded before the script is consulted. A server missing from the script
  // therefore counts as sent to but stays silent, while a write after Close is refused and not
  // recorded.
  base::Result<std::size_t> WriteToUDPAddrPort(std::span<const std::uint8_t> b,
                                               base::AddrPort to) override {
    std::lock_guard lock(mu_);
    if (closed_) return ErrConnClosed;
    sent_.push_back(to);
    auto it = script_.find(to.Addr());
    if (it != script_.end()) {
      const base::AddrPort from(it->second.from.value_or(to.Addr()), to.Port());
      queue_.emplace_back(corvane::testing::SuccessFor(b, it->second.mapped), from);
      cv_.notify_all();
    }
    return b.size();
  }
  std::vector<base::AddrPort> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  bool DeadlineSet() {
    std::lock_guard lock(mu_);
    return deadline_set_;
  }

 private:
  // Held by every method while it uses the fields below; the condition variable releases it while
  // a read sleeps, so writes and Close can get in.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<base::Addr, Reply> script_;
  std::deque<std::pair<std::vector<std::uint8_t>, base::AddrPort>> queue_;
  // Empty means a read waits without limit.
  std::optional<base::MonoTime> deadline_;
  bool deadline_set_ = false;
  bool closed_ = false;
  std::vector<base::AddrPort> sent_;
};

// What ClassifyNAT owns: a handle on a FakeConn the test still holds.
class Handle final : public ClassifyConn {
 public:
  // Shared ownership lets the FakeConn and its records outlive this handle. Close, in contrast,
  // does act on the shared object.
  explicit Handle(std::shared_ptr<FakeConn> c) : c_(std::move(c)) {}
  void Close() override { c_->Close(); }
  base::Result<Datagram> ReadFromUDPAddrPort(std::span<std::uint8_t> buf) override {
    return c_->ReadFromUDPAddrPort(buf);
  }
  void SetReadDeadline(std::optional<base::MonoTime> t) override { c_->SetReadDeadline(t); }
  base::Result<std::size_t> WriteToUDPAddrPort(std::span<const std::uint8_t> b,
                                               base::AddrPort to) override {
    return c_->WriteToUDPAddrPort(b, to);
  }

 private:
  std::shared_ptr<FakeConn> c_;
};

class Classify : public ::testing::Test {
 protected:
  // Options whose socket is a FakeConn with this script, kept in conn to look at afterwards:
  // ClassifyNAT owns (and destroys) what it opens, so it gets a handle.
  ClassifyOptions Script(std::map<base::Addr, FakeConn::Reply> script) {
    // Replaces the FakeConn of an earlier call, so in a loop over cases conn_ belongs to the
    // current one.
    conn_ = std::make_shared<FakeConn>(std::move(script));
    // Held by pointer so that copies of the listen function share one flag.
    auto used = std::make_shared<bool>(false);
    ClassifyOptions o;
    o.listen = [c = conn_, used](const base::Context&,
                                 std::uint16_t) -> base::Result<std::unique_ptr<ClassifyConn>> {
      // The exchange yields the old value: false on the first call, true afterwards. A classifier
      // that opened a second socket would get an error instead of a second handle on the same
      // fake.
      if (std::exchange(*used, true)) return base::Error::New("used twice");
      return std::unique_ptr<ClassifyConn>(new Handle(c));
    };
    return o;
  }
  static base::Addr A(const char* s) { return base::MustParseAddr(s); }

  std::shared_ptr<FakeConn> conn_;
};

// The last case has two different mappings, which alone would mean symmetric, so it also fixes the
// precedence: a mapping on one of the machine's own addresses decides first.
TEST_F(Classify, MappingsOfTwoServerAddressesNameTheNAT) {
  struct Case {
    const char* name;
    const char* first;
    const char* second;
    std::string_view want;
  } cases[] = {
      {"same endpoint", "203.0.113.5:40000", "203.0.113.5:40000", kNATPortRestrictedCone},
      {"other port", "203.0.113.5:40000", "203.0.113.5:40001", kNATSymmetric},
      {"other address", "203.0.113.5:40000", "203.0.113.6:40000", kNATSymmetric},
      {"the machine's own address", "127.0.0.1:40000", "203.0.113.6:40000", kNATOpenInternet},
  };
  for (const auto& c : cases) {
    const ClassifyOptions options = Script({{A("192.0.2.1"), {EP(c.first), std::nullopt}},
                                            {A("192.0.2.2"), {EP(c.second), std::nullopt}}});
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ClassifyNAT(ctx, {"192.0.2.1:3478", "", "192.0.2.2:3478"}, 0, options), c.want)
        << c.name;
    // Two answers end the read at once.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << c.name;
    // The empty entry is skipped and each real server gets one request, hence two.
    EXPECT_EQ(conn_->Sent().size(), 2u) << c.name;
    cancel();
  }
}

// The second entry is the IPv4-mapped spelling of the first address, with another port. Both count
// as one server address, and a single outside mapping cannot tell a cone from a symmetric NAT.
TEST_F(Classify, ServersAtOneAddressCountOnce) {
  const ClassifyOptions options =
      Script({{A("192.0.2.1"), {EP("203.0.113.5:40000"), std::nullopt}}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ClassifyNAT(base::Context::Background(), {"192.0.2.1:3478", "[::ffff:192.0.2.1]:3479"},
                        0, options),
            kNATUnknown);
  // One mapping is not enough to end the read early, so the call waits for more until its read
  // deadline.
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST_F(Classify, AnswersFromElsewhereAreBlockedAfterTwoSeconds) {
  const ClassifyOptions options =
      Script({{A("192.0.2.1"), {EP("203.0.113.5:1"), A("192.0.2.99")}},
              {A("192.0.2.2"), {EP("203.0.113.5:1"), A("192.0.2.99")}}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(
      ClassifyNAT(base::Context::Background(), {"192.0.2.1:3478", "192.0.2.2:3478"}, 0, options),
      kNATBlocked);
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the stray answers did not end the read; the upper one that the wait
  // is limited even though the context has no deadline.
  EXPECT_GT(took, std::chrono::milliseconds(1800));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(conn_->DeadlineSet());
}

// No usable answer arrives here either, but the caller stops after 300 ms. Silence over a
// shortened wait does not prove blocking, so the result is unknown rather than blocked.
TEST_F(Classify, ACallerEndingFirstGivesUnknown) {
  const ClassifyOptions options =
      Script({{A("192.0.2.1"), {EP("203.0.113.5:1"), A("192.0.2.99")}}});
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ClassifyNAT(ctx, {"192.0.2.1:3478", "192.0.2.2:3478"}, 0, options), kNATUnknown);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  // The caller's deadline comes first: the read deadline is left to it.
  EXPECT_FALSE(conn_->DeadlineSet());
  cancel();
}

TEST_F(Classify, NothingToAskOrNoSocketGivesUnknown) {
  EXPECT_EQ(ClassifyNAT(base::Context::Background(), {}, 0), kNATUnknown);
  EXPECT_EQ(ClassifyNAT(base::Context::Background(), {"", ""}, 0), kNATUnknown);
  ClassifyOptions no_socket;
  no_socket.listen = [](const base::Context&,
                        std::uint16_t) -> base::Result<std::unique_ptr<ClassifyConn>> {
    return base::Error::New("no socket");
  };
  EXPECT_EQ(ClassifyNAT(base::Context::Background(), {"192.0.2.1:1"}, 0, no_socket), kNATUnknown);
  // Nothing could be sent: the socket is closed at once, not read for two seconds.
  const ClassifyOptions options = Script({});
  const auto start = std::chrono::steady_clock::now();
  // Neither entry yields an address to send to: ::1 is not IPv4 and x is not a port number.
  EXPECT_EQ(ClassifyNAT(base::Context::Background(), {"[::1]:3478", "192.0.2.1:x"}, 0, options),
            kNATUnknown);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// Runs on a real socket, as no options are passed. The server sees the request come from a
// loopback address, and that one answer is enough because the address is the machine's own.
TEST(ClassifyNATLoopback, OwnAddressIsOpenInternet) {
  corvane::testing::StunServer server("127.0.0.1");
  EXPECT_EQ(ClassifyNAT(base::Context::Background(), {server.Addr()}, 0), kNATOpenInternet);
}

// The predicate stands in for the machine's address list, so the rows do not depend on the host.
// The last row differs in the port alone (5 and 6), which already means symmetric.
TEST(ClassifyMappings, Table) {
  auto local = [](base::Addr a) { return a == base::MustParseAddr("10.0.0.2"); };
  EXPECT_EQ(ClassifyMappings({}, local), kNATBlocked);
  EXPECT_EQ(ClassifyMappings({EP("10.0.0.2:5")}, local), kNATOpenInternet);
  EXPECT_EQ(ClassifyMappings({EP("198.51.100.1:5")}, local), kNATUnknown);
  EXPECT_EQ(ClassifyMappings({EP("198.51.100.1:5"), EP("198.51.100.1:5")}, local),
            kNATPortRestrictedCone);
  EXPECT_EQ(ClassifyMappings({EP("198.51.100.1:5"), EP("198.51.100.1:6")}, local), kNATSymmetric);
}

TEST(LocalAddresses, FirstLANPrivateIPv4) {
  std::vector<base::Addr> addrs;
  for (const char* s :
       {"169.254.3.4", "100.64.0.7", "8.8.4.4", "10.1.2.3", "192.168.1.20", "172.16.0.1"})
    addrs.push_back(base::MustParseAddr(s));
  const base::Prefix excluded[] = {base::MustParsePrefix("10.1.2.0/24")};
  EXPECT_EQ(FirstLANPrivateIPv4(addrs, excluded), "192.168.1.20");
  EXPECT_EQ(FirstLANPrivateIPv4(addrs, {}), "10.1.2.3");
  // The first three are link-local, shared carrier space and public, none of which counts as LAN
  // private.
  EXPECT_EQ(FirstLANPrivateIPv4(std::span(addrs).first(3), {}), "");
  EXPECT_FALSE(IsLANPrivateIPv4(base::MustParseAddr("172.32.0.1")));
  EXPECT_FALSE(IsLANPrivateIPv4(base::MustParseAddr("fd00::1")));
}

TEST(LocalAddresses, PublicIPv6PrefersAStableAddress) {
  auto a = [](const char* s) { return base::MustParseAddr(s); };
  std::vector<Iface> ifaces = {
      {1, "lo", true, true, true, {{a("::1"), 128, 0}, {a("2001:db8:ff::1"), 64, 0}}},
      {2, "down0", false, false, false, {{a("2001:db8:fe::1"), 64, 0}}},
      {3,
       "eth0",
       true,
       true,
       false,
       {{a("fe80::1"), 64, 0},
        {a("fd00::5"), 64, 0},
        {a("::ffff:192.0.2.1"), 96, 0},
        {a("2001:db8:1::aaaa"), 64, kAddrFlagTemporary},
        {a("2001:db8:1::dead"), 64, kAddrFlagDeprecated},
        {a("2001:db8:1::5"), 64, 0x80 /* permanent */}}},
  };
  auto candidates = GlobalUnicastIPv6Candidates(ifaces);
  // Only the last three addresses of eth0 remain. Those of lo and down0 are left out although they
  // are in 2001:db8 too, as are the link-local, unique local and IPv4-mapped ones. Temporary and
  // deprecated addresses are still candidates; the preference is a separate step.
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0].iface, "eth0");
  EXPECT_EQ(candidates[0].addr.String(), "2001:db8:1::aaaa");
  auto flags = [&](const Ipv6Candidate& c) { return Ipv6AddrFlags(ifaces, c.iface, c.addr); };
  auto preferred = PreferStableIPv6(candidates, flags);
  ASSERT_TRUE(preferred);
  EXPECT_EQ(preferred->addr.String(), "2001:db8:1::5");
  // Every candidate temporary or deprecated: none preferred (the caller takes the first).
  EXPECT_FALSE(PreferStableIPv6(std::span(candidates).first(2), flags));
  // Flags that cannot be read do not count as stable.
  EXPECT_FALSE(
      PreferStableIPv6(candidates, [](const Ipv6Candidate&) -> base::Result<std::uint32_t> {
        return base::Error::New("no flags");
      }));
  // The interface name has to match as well: eth0 has this address, but asking for it on eth1 is
  // an error.
  EXPECT_FALSE(Ipv6AddrFlags(ifaces, "eth1", a("2001:db8:1::5")));
}

TEST(LocalAddresses, ThisMachinesInterfacesCanBeRead) {
  auto ifaces = ListInterfaces();
  ASSERT_TRUE(ifaces) << ifaces.error().Message();
  bool loopback = false;
  for (const Iface& i : *ifaces)
    if (i.loopback) loopback = i.name == "lo";
  EXPECT_TRUE(loopback);
  EXPECT_TRUE(IsLocalIP(base::MustParseAddr("127.0.0.1")));
  EXPECT_TRUE(IsLocalIP(base::MustParseAddr("::ffff:127.0.0.1")));
  // From a range reserved for documentation, so no host is expected to have it.
  EXPECT_FALSE(IsLocalIP(base::MustParseAddr("192.0.2.254")));
}

}  // namespace
}  // namespace corvane::nat
