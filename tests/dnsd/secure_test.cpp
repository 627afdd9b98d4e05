// Secure DNS, aliases and connector handling through the server's query path.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <future>
#include <mutex>

#include "base/runtime.h"
#include "dnsd/dnsmsg.h"
#include "dnsd/server.h"
#include "doubles/fake_dns.h"

namespace corvane::dnsd {
namespace {

using namespace std::chrono_literals;
using corvane::testing::FakeDNS;

base::Addr A(const char* s) {
  return *base::Addr::Parse(s);
}

// Answers every question with 192.0.2.53, or fails as scripted (the last entry repeats).
class FakeDoH final : public DoHExchanger {
 public:
  boost::asio::awaitable<DoHResponse> Exchange(base::Context, std::string url,
                                               std::vector<base::Addr> boot, Bytes query,
                                               std::string auth) override {
    DoHResponse r;
    {
      // Server work runs on the runtime's threads while the test thread scripts and counts, so the
      // call is recorded under the lock. The lock is released before the reply is built.
      std::lock_guard lk(mu);
      ++calls;
      this->url = url;
      this->boot = boot;
      this->auth = auth;
      // An empty script means success. The last entry is never erased, so {failure, OK, failure}
      // gives those three results and then failure for every later call.
      r.result = script.empty() ? DoHResult::kDoHOK : script.front();
      if (script.size() > 1) script.erase(script.begin());
    }
    if (r.result != DoHResult::kDoHOK) {
      r.err = base::Error::New("dnsd doh: scripted");
      co_return r;
    }
    // Turns the query into its own reply: byte 2 gets the response bit, byte 3 recursion
    // available, and byte 7, the low half of the answer count, becomes 1. The record is appended
    // at the end, so this suits a query that ends with its question.
    r.reply = query;
    r.reply[2] |= 0x80;
    r.reply[3] |= 0x80;
    r.reply[7] = 1;
    // 0xc00c is a compression pointer to offset 12, where the question's name starts, so the
    // answer repeats the name as asked. Then come type A, class IN, a TTL of 120 and four address
    // bytes.
    const std::uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 120, 0, 4, 192, 0, 2, 53};
    r.reply.insert(r.reply.end(), std::begin(rr), std::end(rr));
    co_return r;
  }
  void CloseConnections() override {
    std::lock_guard lk(mu);
    ++closes;
  }
  void Script(std::vector<DoHResult> s) {
    std::lock_guard lk(mu);
    script = std::move(s);
  }
  int Calls() {
    std::lock_guard lk(mu);
    return calls;
  }

  // Guards the fields below, which are shared between the test thread and the server's work.
  std::mutex mu;
  std::vector<DoHResult> script;
  int calls = 0, closes = 0;
  std::string url, auth;
  std::vector<base::Addr> boot;
};

// Runs a real Server with a scripted DoH client and a hand-moved clock. Queries enter through Ask,
// and the two observers record health changes and observed addresses in health_ and observed_. A
// test usually calls Configure, scripts doh_, asks, and then compares the reply, the recorded
// changes and the call counts.
class SecureTest : public ::testing::Test {
 protected:
  SecureTest() {
    rt_ = std::move(base::Runtime::Start(2).value());
    Server::Options o;
    // The server gets plain pointers to the fixture's clock and timers, so both must live until it
    // is gone. Retry delays pass only when the test advances this clock.
    o.clock = &clock_;
    o.timers = &timers_;
    o.doh = doh_;
    srv_ = Server::New(base::AddrPort(kServerAddr, 53), rt_->Io().get_executor(), o);
    srv_->SetSecureDNSObserver([this](const SecureDNSHealth& h) {
      std::lock_guard lk(mu_);
      // Joined as state/reason. A state without a reason keeps the slash, as in "checking/".
      health_.push_back(h.state + "/" + h.reason);
    });
    srv_->SetAnswerObserver([this](const std::string& name, const std::vector<base::Addr>& a) {
      std::lock_guard lk(mu_);
      // Records just the first address, or nothing after "=" when there is none.
      observed_.push_back(name + "=" + (a.empty() ? "" : a[0].String()));
    });
  }
  ~SecureTest() override {
    // The server runs on the runtime's executor, so it is closed and released before the runtime
    // shuts down.
    srv_->Close();
    srv_.reset();
    rt_->Shutdown();
  }

  // Asks and, while the answer is outstanding, moves the manual clock on while something waits
  // on it (a retry's 500 ms): an attempt in progress never sees time pass, however slow.
  Reply Ask(const Bytes& q, bool peer = false) {
    // The callback shares ownership of the promise, so the promise lives as long as the server
    // keeps the callback, and the callback stays copyable.
    auto p = std::make_shared<std::promise<Reply>>();
    auto f = p->get_future();
    auto done = [p](Reply r) { p->set_value(std::move(r)); };
    if (peer) {
      srv_->AnswerPeerQuery(ctx_, q, false, A("100.64.0.9"), done);
    } else {
      srv_->AnswerUDPQuery(ctx_, q, done);
    }
    // Bounded at 10000 waits of 2 ms, about 20 s of real time. Each round with a pending timer
    // advances 100 ms, so a 500 ms retry delay takes five rounds.
    for (int i = 0; i < 10000 && f.wait_for(2ms) != std::future_status::ready; ++i) {
      if (timers_.PendingCount() > 0) clock_.Advance(100ms);
    }
    return f.get();
  }
  testing::Pkt AskPkt(const Bytes& q, bool peer = false) {
    auto r = Ask(q, peer);
    EXPECT_TRUE(r);
    // A dropped query fails the expectation and yields null, which callers must check before using
    // the packet.
    return r ? testing::Decode(*r) : nullptr;
  }
  int RCode(const Bytes& q, bool peer = false) {
    auto p = AskPkt(q, peer);
    return p ? ldns_pkt_get_rcode(p.get()) : -1;
  }

  // "fallback" is the policy name ("automatic" or "strict"), while "fallbacks" are the servers
  // that policy may turn to. "resolvers" are the ordinary plaintext ones. The local zone, DoH URL,
  // bootstrap address and token are the same for all tests.
  void Configure(const std::string& fallback, std::vector<std::string> fallbacks,
                 std::vector<std::string> resolvers = {},
                 std::map<std::string, std::vector<std::string>> routes = {},
                 std::vector<Record> records = {}) {
    srv_->SetConfig(
        records, resolvers, routes, "corp.example", {},
        SecureDNSConfig{"https://doh.example/dns-query", fallback, {A("192.0.2.1")}, "tok"},
        fallbacks);
  }
  // Returns the changes since the last call and clears them. Calling it and ignoring the result
  // therefore discards earlier changes.
  std::vector<std::string> Health() {
    std::lock_guard lk(mu_);
    auto out = health_;
    health_.clear();
    return out;
  }

  // The timer queue is built from the clock, so the clock has to be declared first. It is then
  // also destroyed after the queue.
  base::ManualClock clock_;
  base::TimerQueue timers_{clock_};
  std::shared_ptr<FakeDoH> doh_ = std::make_shared<FakeDoH>();
  std::unique_ptr<base::Runtime> rt_;
  std::shared_ptr<Server> srv_;
  base::Context ctx_;
  std::mutex mu_;
  std::vector<std::string> health_, observed_;
};

using V = std::vector<std::string>;

TEST_F(SecureTest, ProtectedAfterCheckingWithTheConfiguredResolver) {
  Configure("automatic", {});
  auto p = AskPkt(testing::Query("www.example.com", kTypeA));
  ASSERT_TRUE(p);
  EXPECT_EQ(testing::Answers(p.get()), V{"www.example.com. 120 A 192.0.2.53"});
  // Configuring publishes "checking/", and the first successful exchange moves it to "protected/".
  EXPECT_EQ(Health(), (V{"checking/", "protected/"}));
  EXPECT_EQ(doh_->url, "https://doh.example/dns-query");
  EXPECT_EQ(doh_->auth, "tok");
  EXPECT_EQ(doh_->boot, std::vector<base::Addr>{A("192.0.2.1")});
  EXPECT_EQ(observed_, V{"www.example.com=192.0.2.53"});
  EXPECT_GE(doh_->closes, 1);  // a new configuration closes the old connections
}

TEST_F(SecureTest, FallbackAndFailurePolicy) {
  FakeDNS fallback("127.0.0.1"), plain("127.0.0.1");
  fallback.Add("www.example.com. 300 IN A 198.51.100.1");
  plain.Add("www.example.com. 300 IN A 198.51.100.2");
  // Under "automatic", a timeout or TLS failure lets a local client use the fallback servers. A
  // peer gets SERVFAIL for the same timeout. A protocol failure, or any failure tried here under
  // "strict", is never answered in plaintext.
  struct Case {
    std::string name;
    std::string policy;
    DoHResult result;
    bool peer;
    int rcode;
    std::string health;
  } cases[] = {
      {"timeout, local", "automatic", DoHResult::kDoHTimeout, false, LDNS_RCODE_NOERROR,
       "plaintext_fallback/timeout"},
      {"timeout, peer", "automatic", DoHResult::kDoHTimeout, true, LDNS_RCODE_SERVFAIL,
       "unavailable/timeout"},
      {"TLS", "automatic", DoHResult::kDoHTLSFailure, false, LDNS_RCODE_NOERROR,
       "plaintext_fallback/tls_failure"},
      {"protocol", "automatic", DoHResult::kDoHProtocolFailure, false, LDNS_RCODE_SERVFAIL,
       "unavailable/protocol_failure"},
      {"strict", "strict", DoHResult::kDoHHTTPFailure, false, LDNS_RCODE_SERVFAIL,
       "unavailable/http_failure"},
  };
  // The fake servers count over the whole test, so this is a running total: 1 after the first
  // case, 2 after the TLS case, and unchanged by the others.
  int fallback_queries = 0;
  for (const auto& c : cases) {
    // Configuring again empties the cache, so the same name reaches the DoH client in every case.
    Configure(c.policy, {fallback.target()}, {plain.target()});
    doh_->Script({c.result});
    // Discards the "checking/" that Configure published, leaving just the change caused by the
    // query.
    Health();
    auto p = AskPkt(testing::Query("www.example.com", kTypeA), c.peer);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(ldns_pkt_get_rcode(p.get()), c.rcode) << c.name;
    EXPECT_EQ(Health(), V{c.health}) << c.name;
    if (c.rcode == LDNS_RCODE_NOERROR) {
      ++fallback_queries;
      EXPECT_EQ(testing::Answers(p.get()), V{"www.example.com. 300 A 198.51.100.1"}) << c.name;
    }
    EXPECT_EQ(fallback.UdpQueries(), fallback_queries) << c.name;
    EXPECT_EQ(plain.UdpQueries(), 0) << c.name;  // never asked while secure DNS is on
  }
  // An unusable configuration (what an invalid control-plane origin gives) fails closed.
  srv_->SetConfig({}, {plain.target()}, {}, "", {}, SecureDNSConfig{"", "strict", {}, ""},
                  {fallback.target()});
  doh_->Script({DoHResult::kDoHProtocolFailure});  // what the client says to an empty URL
  Health();
  EXPECT_EQ(RCode(testing::Query("www.example.com", kTypeA)), LDNS_RCODE_SERVFAIL);
  EXPECT_EQ(plain.UdpQueries(), 0);
  EXPECT_EQ(fallback.UdpQueries(), fallback_queries);
  EXPECT_EQ(Health(), V{"unavailable/protocol_failure"});
}

TEST_F(SecureTest, NetworkFailuresRetriedOnlyEarlyInAGeneration) {
  Configure("strict", {});
  doh_->Script({DoHResult::kDoHNetworkFailure});
  EXPECT_EQ(RCode(testing::Query("a.example.com", kTypeA)), LDNS_RCODE_SERVFAIL);
  // Every 500 ms for 3 s: seven attempts in all.
  EXPECT_EQ(doh_->Calls(), 7);
  // The retry period was used up by the first query, so this one gets a single attempt: 7 + 1 = 8.
  EXPECT_EQ(RCode(testing::Query("b.example.com", kTypeA)), LDNS_RCODE_SERVFAIL);
  EXPECT_EQ(doh_->Calls(), 8);
  // A new generation retries again, until its first success; after that, never.
  srv_->MarkSecureDNSChecking();
  doh_->Script({DoHResult::kDoHNetworkFailure, DoHResult::kDoHOK, DoHResult::kDoHNetworkFailure});
  EXPECT_EQ(RCode(testing::Query("c.example.com", kTypeA)), LDNS_RCODE_NOERROR);
  // One failure and one success on retry bring the count from 8 to 10.
  EXPECT_EQ(doh_->Calls(), 10);
  EXPECT_EQ(RCode(testing::Query("d.example.com", kTypeA)), LDNS_RCODE_SERVFAIL);
  // The repeated last script entry fails here, and the earlier success has ended retries for this
  // generation, so just one call is added.
  EXPECT_EQ(doh_->Calls(), 11);
  // Other failures are never retried.
  srv_->MarkSecureDNSChecking();
  doh_->Script({DoHResult::kDoHTLSFailure});
  EXPECT_EQ(RCode(testing::Query("e.example.com", kTypeA)), LDNS_RCODE_SERVFAIL);
  EXPECT_EQ(doh_->Calls(), 12);
}

TEST_F(SecureTest, CheckingGenerationsAndTokens) {
  Configure("automatic", {});
  ASSERT_EQ(RCode(testing::Query("a.example.com", kTypeA)), LDNS_RCODE_NOERROR);
  EXPECT_EQ(Health(), (V{"checking/", "protected/"}));
  // Configure has already closed connections, so the next check compares against this count
  // instead of a fixed number.
  const int closes = doh_->closes;
  srv_->MarkSecureDNSChecking();
  EXPECT_EQ(Health(), V{"checking/"});
  EXPECT_EQ(doh_->closes, closes + 1);
  // The cache stays: the same question is not asked again.
  ASSERT_EQ(RCode(testing::Query("a.example.com", kTypeA)), LDNS_RCODE_NOERROR);
  EXPECT_EQ(doh_->Calls(), 1);

  // Repeats the configured token, then changes it. Neither may publish a state, and the cached
  // answer just above published none either, so the record must still be empty.
  srv_->SetSecureDNSAuthorization("tok");
  srv_->SetSecureDNSAuthorization("tok-2");
  EXPECT_TRUE(Health().empty());
  ASSERT_EQ(RCode(testing::Query("b.example.com", kTypeA)), LDNS_RCODE_NOERROR);
  EXPECT_EQ(doh_->auth, "tok-2");
  // The state left "checking/" only now, because this is the first question since then that needed
  // a real exchange.
  EXPECT_EQ(Health(), V{"protected/"});

  srv_->SetConfig({}, {}, {}, "", {}, std::nullopt, {});
  EXPECT_EQ(Health(), V{"disabled/"});
  srv_->MarkSecureDNSChecking();  // nothing without secure DNS
  EXPECT_TRUE(Health().empty());
}

TEST_F(SecureTest, RouteZonesAndConnectorNamesBypassSecureDNS) {
  FakeDNS zone("127.0.0.1"), fallback("127.0.0.1");
  zone.Add("db.internal.example. 300 IN A 10.1.0.5");
  fallback.Add("app.shop.example. 300 IN A 203.0.113.7");
  // The predicate compares exact lower-case names, so it matches App.Shop.example below only if
  // the server passes a normalised name. It also claims db.internal.example, to show that the
  // route zone wins over it.
  srv_->SetConnectorDomains(
      [](const std::string& n) { return n == "app.shop.example" || n == "db.internal.example"; });
  Configure("automatic", {fallback.target()}, {}, {{"internal.example", {zone.target()}}});
  EXPECT_EQ(RCode(testing::Query("db.internal.example", kTypeA)), LDNS_RCODE_NOERROR);
  EXPECT_EQ(zone.UdpQueries(), 1);
  EXPECT_EQ(RCode(testing::Query("App.Shop.example", kTypeA)), LDNS_RCODE_NOERROR);
  // A connector name goes to the fallback server in plaintext although secure DNS is on and
  // working.
  EXPECT_EQ(fallback.UdpQueries(), 1);
  EXPECT_EQ(doh_->Calls(), 0);
  EXPECT_EQ(observed_, (V{"db.internal.example=10.1.0.5", "app.shop.example=203.0.113.7"}));
  // Connector domains never get IPv6 addresses: an empty authoritative answer, no upstream,
  // also for service names in front of them.
  for (const char* name : {"app.shop.example", "_443._https.app.shop.example"}) {
    // The predicate is false for the full service name, so the server has to look past the leading
    // underscore labels to find the connector domain.
    auto p = AskPkt(testing::Query(name, kTypeAAAA));
    ASSERT_TRUE(p);
    EXPECT_EQ(ldns_pkt_get_rcode(p.get()), LDNS_RCODE_NOERROR) << name;
    EXPECT_TRUE(ldns_pkt_aa(p.get())) << name;
    EXPECT_EQ(ldns_pkt_ancount(p.get()), 0) << name;
  }
  // Still the one query from the A lookup, so both AAAA answers were made locally.
  EXPECT_EQ(fallback.UdpQueries(), 1);
}

TEST_F(SecureTest, AliasChains) {
  FakeDNS up("127.0.0.1");
  up.Add("ext.example.com. 30 IN A 198.51.100.30");
  // A record holds either an address or an alias target. a leads through b to c, which has an
  // address; x and y point at each other; out leaves the local zone and needs the upstream.
  srv_->SetConfig({{"a.corp.example", {}, "b.corp.example"},
                   {"b.corp.example", {}, "c.corp.example."},
                   {"c.corp.example", A("100.64.0.3"), ""},
                   {"x.corp.example", {}, "y.corp.example"},
                   {"y.corp.example", {}, "x.corp.example"},
                   {"out.corp.example", {}, "ext.example.com"}},
                  {up.target()}, {}, "corp.example", {}, std::nullopt, {});
  // The capital A and the id 77 must survive the chain: the question and the first CNAME keep the
  // client's spelling. Aliases carry a TTL of 60 and the final address 600.
  auto p = AskPkt(testing::Query("A.corp.example", kTypeA, {.id = 77}));
  ASSERT_TRUE(p);
  EXPECT_EQ(ldns_pkt_id(p.get()), 77);
  EXPECT_EQ(testing::Answers(p.get()),
            (V{"A.corp.example. 60 CNAME b.corp.example.",
               "b.corp.example. 60 CNAME c.corp.example.", "c.corp.example. 600 A 100.64.0.3"}));
  EXPECT_EQ(testing::RdfText(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(p.get()), 0))),
            "A.corp.example.");
  // An alias loop has no address at its end and must finish with SERVFAIL.
  EXPECT_EQ(RCode(testing::Query("x.corp.example", kTypeA)), LDNS_RCODE_SERVFAIL);
  p = AskPkt(testing::Query("a.corp.example", kTypeCNAME));
  ASSERT_TRUE(p);
  EXPECT_TRUE(ldns_pkt_aa(p.get()));
  // Asked for the CNAME itself, the server returns the one alias and does not follow it.
  EXPECT_EQ(testing::Answers(p.get()), V{"a.corp.example. 60 CNAME b.corp.example."});
  p = AskPkt(testing::Query("out.corp.example", kTypeA));
  ASSERT_TRUE(p);
  // The alias takes the upstream record's shorter TTL of 30 in place of the 60 seen above.
  EXPECT_EQ(testing::Answers(p.get()), (V{"out.corp.example. 30 CNAME ext.example.com.",
                                          "ext.example.com. 30 A 198.51.100.30"}));
}

}  // namespace
}  // namespace corvane::dnsd
