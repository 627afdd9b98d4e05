#include "runtime/overlay_dns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "base/runtime.h"
#include "dnsd/dnsmsg.h"
#include "dnsd/server.h"
#include "dnsos/sysdns.h"
#include "doubles/fake_dns.h"

namespace corvane::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::testing::FakeDNS;
using dnsd::testing::Answers;
using dnsd::testing::Decode;
using dnsd::testing::Query;

base::Addr A(const char* s) {
  return *base::Addr::Parse(s);
}

agent::NetMapFrame Frame() {
  agent::NetMapFrame f;
  f.Self.Hostname = "mac";
  f.Self.OverlayIPv4 = "100.64.0.5";
  f.Self.OverlayIPv6 = "fd48:e067:47b4::5/128";
  agent::NetMapPeer p;
  p.Hostname = "db";
  p.OverlayIPv4 = "100.64.0.6";
  p.OverlayIPv6 = "::ffff:100.64.0.6";  // mapped: no IPv6 record
  f.Peers.push_back(p);
  p.Hostname = std::string(250, 'x');  // too long with the zone
  p.OverlayIPv4 = "100.64.0.7";
  f.Peers.push_back(p);
  f.DNS.emplace();
  f.DNS->SearchDomains = {"corp.example", "b.example"};
  f.DNS->Resolvers = {"192.0.2.53"};
  f.DNS->Routes = {{"corp.example", {"192.0.2.54"}}};
  f.DNS->ExtraRecords = {{"db.corp.example", "A", "100.64.0.60"},
                         {"low.corp.example", "a", "100.64.0.61"},
                         {"loop.corp.example", "CNAME", "LOOP.corp.example"},
                         {"dot.corp.example.", "A", "100.64.0.62"},
                         {"www.corp.example", "CNAME", "db.corp.example"},
                         {"v6.corp.example", "AAAA", "fd48:e067:47b4::9"}};
  return f;
}

std::vector<std::string> Text(const std::vector<dnsd::Record>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    out.push_back(r.Name + " " + (r.Target.empty() ? r.Addr.String() : r.Target));
  }
  return out;
}

TEST(FrameDNSConfig, RecordsZoneAndSettings) {
  const auto c = DnsdConfigFromFrame(Frame());
  EXPECT_EQ(Text(c.records), (std::vector<std::string>{
                                 "mac.corp.example 100.64.0.5",
                                 "mac.corp.example fd48:e067:47b4::5",
                                 "db.corp.example 100.64.0.6",
                                 "db.corp.example 100.64.0.60",
                                 "www.corp.example db.corp.example",
                                 "v6.corp.example fd48:e067:47b4::9",
                             }));
  EXPECT_EQ(c.local_zone, "corp.example");
  EXPECT_EQ(c.resolvers, std::vector<std::string>{"192.0.2.53"});
  EXPECT_FALSE(c.secure_dns);

  auto s = DesiredDNSSettings(Frame());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Servers, std::vector<std::string>{"100.127.53.53"});
  EXPECT_EQ(s->SelfName, "mac.corp.example");
  ASSERT_TRUE(s->MatchDomains);
  const auto& m = *s->MatchDomains;
  // Search domains, route zones once, valid extra names (not "dot.corp.example."), then the
  // reverse zones.
  ASSERT_EQ(m.size(), 2u + 5u + 64u + 1u);
  EXPECT_EQ(m[0], "corp.example");
  EXPECT_EQ(m[1], "b.example");
  EXPECT_EQ(m[2], "db.corp.example");
  EXPECT_EQ(std::count(m.begin(), m.end(), "dot.corp.example."), 0);
  EXPECT_EQ(m[7], "64.100.in-addr.arpa");
  EXPECT_EQ(m.back(), "4.b.7.4.7.6.0.e.8.4.d.f.ip6.arpa");
}

TEST(FrameDNSConfig, Variants) {
  struct Case {
    const char* name;
    std::function<void(agent::NetMapFrame&)> edit;
    std::size_t records;
    std::string zone;
    bool settings;
    std::optional<std::vector<std::string>> match;
  };
  const std::vector<Case> cases = {
      {"no search domains: extra records only",
       [](agent::NetMapFrame& f) { f.DNS->SearchDomains.clear(); }, 3, "", true, std::nullopt},
      {"secure DNS only",
       [](agent::NetMapFrame& f) {
         f.DNS.reset();
         f.SecureDNS = agent::NetMapSecureDNS{"https://doh.example/q", "strict", ""};
       },
       0, "", true, std::vector<std::string>{""}},
      {"neither", [](agent::NetMapFrame& f) { f.DNS.reset(); }, 0, "", false, std::nullopt},
      {"override local DNS", [](agent::NetMapFrame& f) { f.DNS->OverrideLocalDNS = true; }, 6,
       "corp.example", true, std::vector<std::string>{""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent::NetMapFrame f = Frame();
    c.edit(f);
    const auto cfg = DnsdConfigFromFrame(f);
    EXPECT_EQ(cfg.records.size(), c.records);
    EXPECT_EQ(cfg.local_zone, c.zone);
    const auto s = DesiredDNSSettings(f);
    EXPECT_EQ(s.has_value(), c.settings);
    if (s && c.match) EXPECT_EQ(s->MatchDomains, c.match);
    if (s && !c.zone.empty()) EXPECT_FALSE(s->SelfName.empty());
    if (s && c.zone.empty()) EXPECT_TRUE(s->SelfName.empty());
  }
}

// The applier's calls, in order.
class RecordingApplier final : public dnsos::DnsApplier {
 public:
  void Apply(const dnsos::DNSFrame&) override { calls.push_back("apply"); }
  void Prepare(const dnsos::DNSFrame&) override { calls.push_back("prepare"); }
  base::Error Reapply() override { return {}; }
  void Refresh(const dnsos::DNSFrame&) override {}
  std::pair<std::vector<std::string>, std::vector<base::Addr>> ResolverSnapshot() override {
    calls.push_back("snapshot");
    return {{"192.0.2.99"}, {}};
  }
  base::Error Revert() override {
    calls.push_back("revert");
    return {};
  }
  std::vector<std::string> calls;
};

class OverlayDNS : public ::testing::Test {
 protected:
  OverlayDNS() {
    // Two loop threads: more waiting queries than threads shows that none holds one.
    rt = std::move(base::Runtime::Start(2).value());
    srv = dnsd::Server::New(base::AddrPort(dnsd::kServerAddr, 53), rt->Io().get_executor());
  }
  ~OverlayDNS() override {
    srv->Close();
    srv.reset();
    rt->Shutdown();
  }
  void Configure(const std::string& upstream) {
    srv->SetConfig({{"db.corp.example", A("100.64.0.6"), ""}}, {upstream}, {}, "corp.example", {},
                   std::nullopt, {});
  }
  dnsd::Reply Respond(const tunnel::DNSResponder& r, dnsd::Bytes q, base::Context ctx = {}) {
    return asio::co_spawn(rt->Io(), r(std::move(ctx), std::move(q)), asio::use_future).get();
  }

  std::unique_ptr<base::Runtime> rt;
  std::shared_ptr<dnsd::Server> srv;
};

TEST_F(OverlayDNS, FramesConfigureTheServerAfterTheApplierIsPrepared) {
  auto applier = std::make_shared<RecordingApplier>();
  auto hook = NewFrameDNS(srv, applier);
  EXPECT_EQ(hook->Apply(Frame()), (std::vector<std::string>{"corp.example", "b.example"}));
  EXPECT_EQ(applier->calls, (std::vector<std::string>{"prepare", "snapshot", "apply"}));
  auto responder = TunnelDNSResponder(srv);
  auto r = Respond(responder, Query("MAC.corp.example", dnsd::kTypeA));
  ASSERT_TRUE(r);
  auto p = Decode(*r);
  EXPECT_TRUE(ldns_pkt_aa(p.get()));
  EXPECT_EQ(Answers(p.get()), std::vector<std::string>{"MAC.corp.example. 600 A 100.64.0.5"});

  agent::NetMapFrame none;
  EXPECT_TRUE(hook->Apply(none).empty());
  EXPECT_EQ(applier->calls.back(), "revert");
  // Emptied: no local answer any more, and no upstream to ask.
  r = Respond(responder, Query("mac.corp.example", dnsd::kTypeA));
  ASSERT_TRUE(r);
  EXPECT_TRUE(Answers(Decode(*r).get()).empty());
}

TEST_F(OverlayDNS, WaitingAnswersHoldNoLoopThread) {
  FakeDNS silent("127.0.0.1", FakeDNS::Mode::kSilent);
  Configure(silent.target());
  auto responder = TunnelDNSResponder(srv);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // More upstream queries than loop threads, all waiting on a silent upstream.
  std::vector<std::future<dnsd::Reply>> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(asio::co_spawn(
        rt->Io(), responder(ctx, Query("n" + std::to_string(i) + ".example", dnsd::kTypeA)),
        asio::use_future));
  }
  // Local answers still come while they wait.
  auto r = Respond(responder, Query("db.corp.example", dnsd::kTypeA));
  ASSERT_TRUE(r);
  EXPECT_EQ(Answers(Decode(*r).get()),
            std::vector<std::string>{"db.corp.example. 600 A 100.64.0.6"});
  cancel();
  for (auto& w : waiting) EXPECT_EQ(w.wait_for(10s), std::future_status::ready);
}

TEST_F(OverlayDNS, TheResolverWaitsBoundedAndNeverOnALoopThread) {
  FakeDNS silent("127.0.0.1", FakeDNS::Mode::kSilent);
  Configure(silent.target());
  auto answer = ResolverDNSAnswer(*rt, srv, 200ms);
  const base::Context bg;
  // A local name at once; a silent upstream gives up after the bound.
  auto local = answer(bg, Query("db.corp.example", dnsd::kTypeA));
  ASSERT_TRUE(local);
  EXPECT_EQ(Answers(Decode(*local).get()).size(), 1u);
  // At the bound the server may still give up first (SERVFAIL): either way, no address.
  auto far = answer(bg, Query("far.example", dnsd::kTypeA));
  if (far) {
    auto p = Decode(*far);
    EXPECT_EQ(ldns_pkt_get_rcode(p.get()), LDNS_RCODE_SERVFAIL);
    EXPECT_TRUE(Answers(p.get()).empty());
  }

  // On a loop thread: the local answer, and no wait for the upstream one.
  std::promise<std::pair<bool, bool>> on_loop;
  asio::post(rt->Io(), [&] {
    auto a = answer(bg, Query("db.corp.example", dnsd::kTypeA));
    auto b = answer(base::Context::Background(), Query("far2.example", dnsd::kTypeA));
    on_loop.set_value({a.has_value(), b.has_value()});
  });
  auto got = on_loop.get_future().get();
  EXPECT_TRUE(got.first);
  EXPECT_FALSE(got.second);
}

TEST_F(OverlayDNS, PeerQueriesAreFittedToTheClient) {
  FakeDNS up("127.0.0.1");
  Configure(up.target());
  auto answer = PeerDNSAnswer(srv);
  auto r = asio::co_spawn(
               rt->Io(), answer({}, Query("db.corp.example", dnsd::kTypeA), false, A("100.64.0.9")),
               asio::use_future)
               .get();
  ASSERT_TRUE(r);
  EXPECT_TRUE(ldns_pkt_aa(Decode(*r).get()));
}

}  // namespace
}  // namespace corvane::runtime
