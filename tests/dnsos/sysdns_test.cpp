/*
 * Checks how SysDNSApplier keeps its snapshot of physical resolvers and bootstrap addresses, using
 * fake capture and resolve functions instead of the system and the network. Prepare fills the
 * snapshot, Refresh replaces it and Revert empties it. Tests change the fakes' results between
 * calls and read their counters to see whether the applier asked again or used what it had. The
 * captured servers also go into the process-wide resolver list, so several tests check that list
 * beside the snapshot, and the fixture clears it afterwards.
 */
#include "dnsos/sysdns.h"

#include <gtest/gtest.h>

#include <atomic>

#include "dnsos/physical.h"

namespace corvane::dnsos {
namespace {

using Strings = std::vector<std::string>;
using Addrs = std::vector<base::Addr>;

base::Addr A(std::string_view s) {
  return base::MustParseAddr(s);
}

// Capture and host resolution that count their calls and answer what the test says.
struct Fakes {
  std::atomic<int> captures{0}, resolves{0};
  base::Result<Strings> capture_result = Strings{"192.0.2.1"};
  base::Result<Addrs> resolve_result = Addrs{A("198.51.100.1")};
  std::vector<std::pair<std::string, Strings>> resolved;

  // The lambda holds a pointer to this object and reads capture_result when called, so a test can
  // change the result after building the applier. The Fakes must outlive that applier, which holds
  // here because it is a fixture member and the appliers are locals.
  CaptureFunc Capture() {
    return [this] {
      ++captures;
      return capture_result;
    };
  }
  ResolveHostFunc Resolve() {
    return [this](const base::Context& ctx, std::string_view host, const Strings& resolvers) {
      ++resolves;
      // Checked inside the fake so that every test that resolves also proves the applier set a
      // time limit.
      EXPECT_TRUE(ctx.Deadline().has_value());
      resolved.emplace_back(std::string(host), resolvers);
      return resolve_result;
    };
  }
};

DNSFrame Frame(std::optional<std::string> url = std::nullopt, bool dns = true) {
  DNSFrame f;
  f.has_dns = dns;
  f.secure_dnsurl = std::move(url);
  return f;
}

class Snapshot : public ::testing::Test {
 protected:
  void TearDown() override { SetPhysicalResolvers({}); }
  Fakes fakes_;
};

TEST_F(Snapshot, PrepareCapturesOnceAndResolvesEachURLOnce) {
  SysDNSApplier a(true, fakes_.Capture(), fakes_.Resolve());
  a.Prepare(Frame("https://doh.example/dns-query"));
  a.Prepare(Frame("https://doh.example/dns-query"));
  EXPECT_EQ(fakes_.captures, 1);
  EXPECT_EQ(fakes_.resolves, 1);
  // Only the host part of the URL is resolved, through the servers just captured. Those carry no
  // port here; the process-wide list adds :53.
  EXPECT_EQ(fakes_.resolved[0], (std::pair<std::string, Strings>{"doh.example", {"192.0.2.1"}}));
  EXPECT_EQ(a.ResolverSnapshot(), (std::pair<Strings, Addrs>{{"192.0.2.1"}, {A("198.51.100.1")}}));
  EXPECT_EQ(PhysicalResolverTargets(), Strings{"192.0.2.1:53"});

  // A new URL needs its own resolution but reuses the capture, so only the second counter moves.
  a.Prepare(Frame("https://other.example/dns-query"));
  EXPECT_EQ(fakes_.captures, 1);
  EXPECT_EQ(fakes_.resolves, 2);
}

TEST_F(Snapshot, FailuresAreNotRetriedUntilRefreshOrClear) {
  fakes_.capture_result = base::Error::New("no resolv.conf");
  fakes_.resolve_result = base::Error::New("timeout");
  SysDNSApplier a(true, fakes_.Capture(), fakes_.Resolve());
  a.Prepare(Frame("https://doh.example/"));
  a.Prepare(Frame("https://doh.example/"));
  EXPECT_EQ(fakes_.captures, 1);
  EXPECT_EQ(fakes_.resolves, 1);
  EXPECT_EQ(a.ResolverSnapshot(), (std::pair<Strings, Addrs>{}));
  // Revert returns an error value, so false means success. It also forgets the failed attempts,
  // which is why the next Prepare tries both again.
  ASSERT_FALSE(a.Revert());
  a.Prepare(Frame("https://doh.example/"));
  EXPECT_EQ(fakes_.captures, 2);
  EXPECT_EQ(fakes_.resolves, 2);
}

// Each applier has one condition missing: the first has a URL but does not accept DNS, the second
// accepts DNS but its frame has none.
TEST_F(Snapshot, NothingWithoutAcceptDNSOrWithoutDNSInTheFrame) {
  SysDNSApplier off(false, fakes_.Capture(), fakes_.Resolve());
  off.Prepare(Frame("https://doh.example/"));
  off.Refresh(Frame("https://doh.example/"));
  SysDNSApplier on(true, fakes_.Capture(), fakes_.Resolve());
  on.Prepare(Frame(std::nullopt, false));
  on.Refresh(Frame(std::nullopt, false));
  EXPECT_EQ(fakes_.captures, 0);
  EXPECT_EQ(fakes_.resolves, 0);
  // Tunnel mode: Apply and Reapply touch nothing.
  on.Apply(Frame());
  EXPECT_FALSE(on.Reapply());
}

TEST_F(Snapshot, RefreshReplacesOnlyWithACompleteNewSet) {
  SysDNSApplier a(true, fakes_.Capture(), fakes_.Resolve());
  a.Prepare(Frame("https://doh.example/"));
  const auto before = a.ResolverSnapshot();

  fakes_.capture_result = Strings{"203.0.113.1"};
  // The capture now succeeds with a new server but the resolution fails. Neither half may change,
  // or new servers would be paired with old bootstrap addresses.
  fakes_.resolve_result = base::Error::New("timeout");
  a.Refresh(Frame("https://doh.example/"));
  EXPECT_EQ(a.ResolverSnapshot(), before);
  EXPECT_EQ(PhysicalResolverTargets(), Strings{"192.0.2.1:53"});

  fakes_.resolve_result = Addrs{A("0.0.0.0")};  // nothing usable: keep the old
  a.Refresh(Frame("https://doh.example/"));
  EXPECT_EQ(a.ResolverSnapshot(), before);

  fakes_.capture_result = Strings{};  // an empty capture: keep the old
  a.Refresh(Frame("https://doh.example/"));
  EXPECT_EQ(a.ResolverSnapshot(), before);

  fakes_.capture_result = Strings{"203.0.113.1"};
  // The mapped address is stored as plain IPv4, 198.51.100.9.
  fakes_.resolve_result = Addrs{A("::ffff:198.51.100.9")};
  a.Refresh(Frame("https://doh.example/"));
  EXPECT_EQ(a.ResolverSnapshot(),
            (std::pair<Strings, Addrs>{{"203.0.113.1"}, {A("198.51.100.9")}}));
  EXPECT_EQ(PhysicalResolverTargets(), Strings{"203.0.113.1:53"});
  // The new bootstrap counts as done for that URL.
  const int resolves = fakes_.resolves;
  a.Prepare(Frame("https://doh.example/"));
  EXPECT_EQ(fakes_.resolves, resolves);

  ASSERT_FALSE(a.Revert());
  EXPECT_EQ(a.ResolverSnapshot(), (std::pair<Strings, Addrs>{}));
  EXPECT_TRUE(PhysicalResolverTargets().empty());
}

TEST_F(Snapshot, OwnServersAreNeverCapturedAsPhysical) {
  fakes_.capture_result = Strings{"100.64.0.53", "192.0.2.1"};
  OwnedLinkDNS link{
      "corvane-test0", {A("100.64.0.53")}, "/nonexistent/sysdns.json", "/nonexistent/resolv.conf"};
  SysDNSApplier a(true, fakes_.Capture(), fakes_.Resolve(), link);
  a.Prepare(Frame());
  EXPECT_EQ(a.ResolverSnapshot().first, Strings{"192.0.2.1"});
}

}  // namespace
}  // namespace corvane::dnsos
