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
  f.self.hostname = "mac";
  f.self.overlay_ipv4 = "100.64.0.5";
  f.self.overlay_ipv6 = "fd48:e067:47b4::5/128";
  agent::NetMapPeer p;
  p.hostname = "db";
  p.overlay_ipv4 = "100.64.0.6";
  p.overlay_ipv6 = "::ffff:100.64.0.6";  // mapped: no IPv6 record
  f.peers.push_back(p);
  p.hostname = std::string(250, 'x');  // too long with the zone
  p.overlay_ipv4 = "100.64.0.7";
  f.peers.push_back(p);
  f.dns.emplace();
  f.dns->search_domains = {"corp.example", "b.example"};
  f.dns->resolvers = {"192.0.2.53"};
  f.dns->routes = {{"corp.example", {"192.0.2.54"}}};
  f.dns->extra_records = {{"db.corp.example", "A", "100.64.0.60"},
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
    out.push_back(r.name + " " + (r.target.empty() ? r.addr.String() : r.target));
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
  EXPECT_EQ(s->servers, std::vector<std::string>{"100.127.53.53"});
  EXPECT_EQ(s->self_name, "mac.corp.example");
  ASSERT_TRUE(s->match_domains);
  const auto& m = *s->match_domains;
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
       [](agent::NetMapFrame& f) { f.dns->search_domains.clear(); }, 3, "", true, std::nullopt},
      {"secure DNS only",
       [](agent::NetMapFrame& f) {
         f.dns.reset();
         f.secure_dns = agent::NetMapSecureDNS{"https://doh.example/q", "strict", ""};
       },
       0, "", true, std::vector<std::string>{""}},
      {"neither", [](agent::NetMapFrame& f) { f.dns.reset(); }, 0, "", false, std::nullopt},
      {"override local DNS", [](agent::NetMapFrame& f) { f.dns->override_local_dns = true; }, 6,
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
    if (s && c.match) EXPECT_EQ(s->match_domains, c.match);
    if (s && !c.zone.empty()) EXPECT_FALSE(s->self_name.empty());
    if (s && c.zone.empty()) EXPECT_TRUE(s->self_name.empty());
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
    rt_ = std::move(base::Runtime::Start(2).value());
    srv_ = dnsd::Server::New(base::AddrPort(dnsd::kServerAddr, 53), rt_->Io().get_executor());
  }
  ~OverlayDNS() override {
    srv_->Close();
    srv_.reset();
    rt_->Shutdown();
  }
  void Configure(const std::string& upstream) {
    srv_->SetConfig({{"db.corp.example", A("100.64.0.6"), ""}}, {upstream}, {}, "corp.example", {},
                    std::nullopt, {});
  }
  dnsd::Reply Respond(const tunnel::DNSResponder& r, dnsd::Bytes q, base::Context ctx = {}) {
    return asio::co_spawn(rt_->Io(), r(std::move(ctx), std::move(q)), asio::use_future).get();
  }

  std::unique_ptr<base::Runtime> rt_;
  std::shared_ptr<dnsd::Server> srv_;
};

TEST_F(OverlayDNS, FramesConfigureTheServerAfterTheApplierIsPrepared) {
  auto applier = std::make_shared<RecordingApplier>();
  auto hook = NewFrameDNS(srv_, applier);
  EXPECT_EQ(hook->Apply(Frame()), (std::vector<std::string>{"corp.example", "b.example"}));
  EXPECT_EQ(applier->calls, (std::vector<std::string>{"prepare", "snapshot", "apply"}));
  auto responder = TunnelDNSResponder(srv_);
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
  auto responder = TunnelDNSResponder(srv_);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // More upstream queries than loop threads, all waiting on a silent upstream.
  std::vector<std::future<dnsd::Reply>> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(asio::co_spawn(
        rt_->Io(), responder(ctx, Query("n" + std::to_string(i) + ".example", dnsd::kTypeA)),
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
  auto answer = ResolverDNSAnswer(*rt_, srv_, 200ms);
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
  asio::post(rt_->Io(), [&] {
    auto a = answer(bg, Query("db.corp.example", dnsd::kTypeA));
    auto b = answer(base::Context::Background(), Query("far2.example", dnsd::kTypeA));
    on_loop.set_value({a.has_value(), b.has_value()});
  });
  auto got = on_loop.get_future().get();
  EXPECT_TRUE(got.first);
  EXPECT_FALSE(got.second);
}

// The server's upstream dialer may hold the connector that holds the resolver: the resolver
// must not keep the server, or neither is ever freed.
TEST_F(OverlayDNS, TheResolverDoesNotKeepTheServer) {
  auto srv = dnsd::Server::New(base::AddrPort(dnsd::kServerAddr, 53), rt_->Io().get_executor());
  srv->SetConfig({{"db.corp.example", A("100.64.0.6"), ""}}, {}, {}, "corp.example", {},
                 std::nullopt, {});
  std::weak_ptr<dnsd::Server> weak = srv;
  auto answer = ResolverDNSAnswer(*rt_, srv, 200ms);
  EXPECT_TRUE(answer(base::Context(), Query("db.corp.example", dnsd::kTypeA)));
  srv->Close();
  srv.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(answer(base::Context(), Query("db.corp.example", dnsd::kTypeA)));
}

TEST_F(OverlayDNS, PeerQueriesAreFittedToTheClient) {
  FakeDNS up("127.0.0.1");
  Configure(up.target());
  auto answer = PeerDNSAnswer(srv_);
  auto r =
      asio::co_spawn(rt_->Io(),
                     answer({}, Query("db.corp.example", dnsd::kTypeA), false, A("100.64.0.9")),
                     asio::use_future)
          .get();
  ASSERT_TRUE(r);
  EXPECT_TRUE(ldns_pkt_aa(Decode(*r).get()));
}

}  // namespace
}  // namespace corvane::runtime
