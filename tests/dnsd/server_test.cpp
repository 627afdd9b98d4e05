/*
 * Drives a Server from raw query bytes to raw replies, with FakeDNS instances on loopback as its
 * upstreams. ServerTest owns the runtime, the server and a hand-moved clock. A test sets the
 * upstreams with Configure, sends queries through Ask or AskPkt, and checks the reply, the
 * upstream query counts and what the observers saw. The ServerLife test builds its own server
 * because it must control the last reference, and the Forward tests call the upstream helpers
 * without any server.
 */
#include "dnsd/server.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>

#include "base/runtime.h"
#include "dnsd/dnsmsg.h"
#include "doubles/fake_dns.h"
#include "doubles/wait.h"

namespace corvane::dnsd {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::testing::FakeDNS;

base::Addr A(const char* s) {
  return *base::Addr::Parse(s);
}

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    rt_ = std::move(base::Runtime::Start(2).value());
    Server::Options o;
    // With a manual clock, cached answers age only when a test advances it.
    o.clock = &clock_;
    srv_ = Server::New(base::AddrPort(kServerAddr, 53), rt_->Io().get_executor(), o);
  }
  ~ServerTest() override {
    // The server has to be closed and released while the runtime it runs on is still alive.
    srv_->Close();
    srv_.reset();
    rt_->Shutdown();
  }

  // Blocks until the callback has run, which is why the promise can live on this stack frame. The
  // callback must come exactly once, since a second set_value would throw. An empty Reply means
  // the query was dropped. The tcp flag has an effect for peer queries only.
  Reply Ask(const Bytes& q, bool peer = false, bool tcp = false) {
    std::promise<Reply> p;
    auto f = p.get_future();
    auto done = [&p](Reply r) { p.set_value(std::move(r)); };
    if (peer) {
      srv_->AnswerPeerQuery(ctx_, q, tcp, A("100.64.0.9"), done);
    } else {
      srv_->AnswerUDPQuery(ctx_, q, done);
    }
    return f.get();
  }

  testing::Pkt AskPkt(const Bytes& q, bool peer = false, bool tcp = false) {
    auto r = Ask(q, peer, tcp);
    EXPECT_TRUE(r);
    // A dropped query fails the expectation and yields null.
    return r ? testing::Decode(*r) : nullptr;
  }

  void Configure(std::vector<std::string> resolvers,
                 std::map<std::string, std::vector<std::string>> routes = {}) {
    // The fixed part is one local record, the local zone corp.example and the sealed zone
    // internal.example, with secure DNS off. Tests vary just the resolvers and routes.
    srv_->SetConfig({{"laptop.corp.example", A("100.64.0.7"), ""}}, resolvers, routes,
                    "corp.example", {"internal.example"}, std::nullopt, {});
  }

  base::ManualClock clock_;
  std::unique_ptr<base::Runtime> rt_;
  std::shared_ptr<Server> srv_;
  base::Context ctx_;
};

TEST_F(ServerTest, RejectsAndDrops) {
  Configure({});
  // No reply at all: a response, or bytes that are no query.
  EXPECT_FALSE(Ask([] {
    Bytes q = testing::Query("a.example", kTypeA);
    // Sets the response bit. Answering a response could make two servers reply to each other
    // without end.
    q[2] |= 0x80;
    return q;
  }()));
  // One byte short of the 12-byte header.
  EXPECT_FALSE(Ask(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_FALSE(Ask([] {
    Bytes q = testing::Query("a.example", kTypeA);
    // The name a.example ends at byte 23, so this cuts the message inside it.
    q.resize(20);
    return q;
  }()));

  Bytes none = testing::Query("a.example", kTypeA, {.flags = kFlagRD | kFlagCD, .questions = 0});
  auto r = Ask(none);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), kHeaderLen);
  EXPECT_EQ(Load16(r->data()), 0x1234);
  // With no question to echo, the reply is a bare header. Recursion desired is copied from the
  // query, but checking disabled is not.
  EXPECT_EQ(Load16(r->data() + 2), kFlagQR | kFlagRD | kFlagRA | kRcodeFormErr);

  auto two = AskPkt(testing::Query("a.example", kTypeA, {.questions = 2}));
  EXPECT_EQ(ldns_pkt_get_rcode(two.get()), LDNS_RCODE_FORMERR);
  // Two questions are malformed here, and the error reply carries just one.
  EXPECT_EQ(ldns_pkt_qdcount(two.get()), 1);

  // The opcode starts at bit 11, and 2 is STATUS, which is not implemented.
  auto status = AskPkt(testing::Query("a.example", kTypeA, {.flags = 2 << 11}));
  EXPECT_EQ(ldns_pkt_get_rcode(status.get()), LDNS_RCODE_NOTIMPL);

  // Zone transfer is refused even for the server's own local zone. A size of 0 means the reply has
  // no EDNS record, although the query had one.
  auto axfr = AskPkt(testing::Query("corp.example", kTypeAXFR, {.edns = true}));
  EXPECT_EQ(ldns_pkt_get_rcode(axfr.get()), LDNS_RCODE_REFUSED);
  EXPECT_EQ(ldns_pkt_qdcount(axfr.get()), 1);
  EXPECT_EQ(ldns_pkt_edns_udp_size(axfr.get()), 0);
}

TEST_F(ServerTest, ServfailBeforeTheFirstConfiguration) {
  // Unlike the rejections above, this SERVFAIL goes to a well-formed query. It carries an EDNS
  // record offering 1232 bytes and repeats the DNSSEC OK, recursion desired and checking disabled
  // bits.
  auto p = AskPkt(testing::Query("a.example", kTypeA,
                                 {.flags = kFlagRD | kFlagCD, .edns = true, .dnssec_ok = true}));
  EXPECT_EQ(ldns_pkt_get_rcode(p.get()), LDNS_RCODE_SERVFAIL);
  EXPECT_EQ(ldns_pkt_edns_udp_size(p.get()), 1232);
  EXPECT_TRUE(ldns_pkt_edns_do(p.get()));
  EXPECT_TRUE(ldns_pkt_qr(p.get()) && ldns_pkt_ra(p.get()) && ldns_pkt_rd(p.get()) &&
              ldns_pkt_cd(p.get()));
  EXPECT_FALSE(ldns_pkt_ad(p.get()));
}

TEST_F(ServerTest, LocalAnswersAndTheObserver) {
  Configure({});
  std::vector<QueryEvent> events;
  std::mutex mu;
  srv_->SetQueryObserver([&](const QueryEvent& e) {
    std::lock_guard l(mu);
    events.push_back(e);
  });
  auto a = AskPkt(testing::Query("Laptop.Corp.Example", kTypeA));
  EXPECT_EQ(testing::Answers(a.get()),
            std::vector<std::string>{"Laptop.Corp.Example. 600 A 100.64.0.7"});
  EXPECT_TRUE(ldns_pkt_aa(a.get()));
  auto nx = AskPkt(testing::Query("a.internal.example", kTypeA));
  EXPECT_EQ(ldns_pkt_get_rcode(nx.get()), LDNS_RCODE_NXDOMAIN);
  // Checked as soon as the second reply is in, so it relies on the observer being called before
  // the reply is handed over.
  ASSERT_EQ(events.size(), 2u);
  // The event's name is lower case without a final dot, while the reply keeps the client's
  // spelling.
  EXPECT_EQ(events[0].name, "laptop.corp.example");
  EXPECT_EQ(events[0].addrs, std::vector<base::Addr>{A("100.64.0.7")});
  // A local query has no source address.
  EXPECT_FALSE(events[0].src);
  EXPECT_EQ(events[1].rcode, 3);
  EXPECT_TRUE(events[1].addrs.empty());
}

TEST_F(ServerTest, TheFirstUsableAnswerWins) {
  FakeDNS refused("127.0.0.1", FakeDNS::Mode::kRefused);
  FakeDNS slow("127.0.0.1");
  slow.Add("www.example.com. 60 IN A 192.0.2.10");
  // The refusal comes back at once and the real answer 200 ms later, so a server that took the
  // first reply of any kind would fail here.
  slow.SetDelay(200ms);
  Configure({refused.target(), slow.target()});
  auto p = AskPkt(testing::Query("www.example.com", kTypeA, {.id = 0x4242}));
  EXPECT_EQ(ldns_pkt_get_rcode(p.get()), LDNS_RCODE_NOERROR);
  EXPECT_EQ(ldns_pkt_id(p.get()), 0x4242);
  EXPECT_EQ(testing::Answers(p.get()),
            std::vector<std::string>{"www.example.com. 60 A 192.0.2.10"});
}

TEST_F(ServerTest, RefusalsAreKeptWhenNothingBetterComes) {
  FakeDNS a("127.0.0.1", FakeDNS::Mode::kServFail), b("127.0.0.1", FakeDNS::Mode::kRefused);
  Configure({a.target(), b.target()});
  auto p = AskPkt(testing::Query("www.example.com", kTypeA));
  const int rcode = ldns_pkt_get_rcode(p.get());
  // Both upstreams are asked and neither is usable. Which reply is kept depends on timing, so
  // either code passes.
  EXPECT_TRUE(rcode == LDNS_RCODE_SERVFAIL || rcode == LDNS_RCODE_REFUSED) << rcode;
}

TEST_F(ServerTest, IdenticalQueriesShareOneExchangeAndHitsCountDown) {
  FakeDNS up("127.0.0.1");
  up.Add("www.example.com. 3600 IN A 192.0.2.10");
  // Keeps the first exchange open long enough for the second query to arrive and join it.
  up.SetDelay(300ms);
  Configure({up.target()});
  auto f1 = std::async(std::launch::async,
                       [&] { return Ask(testing::Query("www.example.com", kTypeA, {.id = 1})); });
  // Differs from the first query in id and letter case. It must still share the exchange, and each
  // client must get its own id back.
  auto f2 = std::async(std::launch::async,
                       [&] { return Ask(testing::Query("WWW.example.com", kTypeA, {.id = 2})); });
  auto r1 = f1.get(), r2 = f2.get();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(Load16(r1->data()), 1);
  EXPECT_EQ(Load16(r2->data()), 2);
  EXPECT_EQ(up.UdpQueries(), 1);
  clock_.Advance(100s);
  auto p = AskPkt(testing::Query("www.example.com", kTypeA, {.id = 3}));
  EXPECT_EQ(up.UdpQueries(), 1);
  // The upstream's TTL of 3600 is held to 300 in the cache, and 100 s later 200 remain.
  EXPECT_EQ(testing::Answers(p.get()),
            std::vector<std::string>{"www.example.com. 200 A 192.0.2.10"});
  // A peer's question is cached apart.
  AskPkt(testing::Query("www.example.com", kTypeA), true);
  EXPECT_EQ(up.UdpQueries(), 2);
  // A new configuration empties the cache.
  Configure({up.target()});
  AskPkt(testing::Query("www.example.com", kTypeA));
  EXPECT_EQ(up.UdpQueries(), 3);
}

TEST_F(ServerTest, TruncatedUDPAnswersAreAskedAgainOverTCPForTCPClients) {
  FakeDNS up("127.0.0.1", FakeDNS::Mode::kTruncate);
  up.Add("big.example.com. 60 IN A 192.0.2.10");
  Configure({up.target()});
  auto udp = AskPkt(testing::Query("big.example.com", kTypeA), true, false);
  // A UDP client is handed the truncation flag and can retry over TCP by itself.
  EXPECT_TRUE(ldns_pkt_tc(udp.get()));
  auto tcp = AskPkt(testing::Query("big.example.com", kTypeA, {.id = 7}), true, true);
  EXPECT_FALSE(ldns_pkt_tc(tcp.get()));
  EXPECT_EQ(ldns_pkt_id(tcp.get()), 7);
  EXPECT_EQ(testing::Answers(tcp.get()).size(), 1u);
  // The count covers both queries, so the UDP client's question caused no TCP exchange.
  EXPECT_EQ(up.TcpQueries(), 1);
}

TEST_F(ServerTest, PeerUDPRepliesFitTheClient) {
  FakeDNS up("127.0.0.1");
  // Each A record needs at least 16 bytes, so 40 of them with the header and question come to 674
  // bytes or more. That is over the 512 bytes a UDP client without EDNS accepts.
  for (int i = 0; i < 40; ++i) up.Add("many.example.com. 60 IN A 192.0.2." + std::to_string(i));
  Configure({up.target()});
  auto whole = AskPkt(testing::Query("many.example.com", kTypeA), false);
  // A local client gets the whole answer regardless of size.
  EXPECT_EQ(testing::Answers(whole.get()).size(), 40u);
  auto small = AskPkt(testing::Query("many.example.com", kTypeA), true);
  EXPECT_TRUE(ldns_pkt_tc(small.get()));
  // An oversized reply loses all its answers but keeps the question, so that the client can still
  // match it.
  EXPECT_EQ(ldns_pkt_ancount(small.get()), 0);
  EXPECT_EQ(ldns_pkt_qdcount(small.get()), 1);
  // The client now announces room for 4096 bytes, so the same answer goes out whole.
  auto edns =
      AskPkt(testing::Query("many.example.com", kTypeA, {.edns = true, .udp_size = 4096}), true);
  EXPECT_FALSE(ldns_pkt_tc(edns.get()));
}

TEST_F(ServerTest, RoutesNoUpstreamsAndSecureDNS) {
  FakeDNS corp("127.0.0.1"), pub("127.0.0.1");
  corp.Add("db.lab.corp.example. 60 IN A 10.1.0.1");
  // The route lies inside the local zone corp.example. Without it, db.lab.corp.example would get a
  // local NXDOMAIN.
  Configure({pub.target()}, {{"lab.corp.example", {corp.target()}}});
  auto p = AskPkt(testing::Query("db.lab.corp.example", kTypeA));
  EXPECT_EQ(testing::Answers(p.get()).size(), 1u);
  EXPECT_EQ(corp.UdpQueries(), 1);
  EXPECT_EQ(pub.UdpQueries(), 0);

  // Nothing to ask: SERVFAIL.
  Configure({});
  EXPECT_EQ(ldns_pkt_get_rcode(AskPkt(testing::Query("www.example.com", kTypeA)).get()),
            LDNS_RCODE_SERVFAIL);

  // Secure DNS that reaches no resolver (an empty URL): SERVFAIL, never the plain resolvers.
  std::vector<std::string> health;
  srv_->SetSecureDNSObserver(
      [&](const SecureDNSHealth& h) { health.push_back(h.state + "/" + h.reason); });
  srv_->SetConfig({}, {pub.target()}, {}, "", {}, SecureDNSConfig{"", "strict", {}, ""}, {});
  // Setting the same configuration twice must not restart checking: the list below holds a single
  // "checking/".
  srv_->SetConfig({}, {pub.target()}, {}, "", {}, SecureDNSConfig{"", "strict", {}, ""}, {});
  EXPECT_EQ(ldns_pkt_get_rcode(AskPkt(testing::Query("www.example.com", kTypeA)).get()),
            LDNS_RCODE_SERVFAIL);
  EXPECT_EQ(pub.UdpQueries(), 0);
  srv_->SetConfig({}, {}, {}, "", {}, std::nullopt, {});
  EXPECT_EQ(health,
            (std::vector<std::string>{"checking/", "unavailable/protocol_failure", "disabled/"}));
}

// A query task holds the server: when everyone else has let go, the task's end frees it on
// the loop thread, which must not then wait for that very task.
TEST(ServerLife, TheLastQueryTaskFreesTheServerWithoutBlockingTheLoop) {
  // A single thread makes a blocked loop visible, because no other thread could run the work
  // posted below.
  auto rt = std::move(base::Runtime::Start(1).value());
  // An upstream that never replies keeps the query task alive until the test cancels it.
  FakeDNS silent("127.0.0.1", FakeDNS::Mode::kSilent);
  auto srv = Server::New(base::AddrPort(kServerAddr, 53), rt->Io().get_executor());
  srv->SetConfig({}, {silent.target()}, {}, "corp.example", {}, std::nullopt, {});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::promise<Reply> replied;
  srv->AnswerUDPQuery(ctx, testing::Query("www.example.com", kTypeA),
                      [&](Reply r) { replied.set_value(std::move(r)); });
  std::weak_ptr<Server> gone = srv;
  // Drops the last reference outside the server, so the pending query task alone keeps it alive.
  srv.reset();
  EXPECT_FALSE(gone.expired());
  // Ends the exchange, so the reply comes and the task finishes, which in turn frees the server on
  // the loop thread.
  cancel();
  ASSERT_EQ(replied.get_future().wait_for(20s), std::future_status::ready);
  std::promise<void> loop_ran;
  // This marker runs only if the loop thread is free again.
  asio::post(rt->Io(), [&] { loop_ran.set_value(); });
  if (loop_ran.get_future().wait_for(20s) != std::future_status::ready) {
    (void)rt.release();  // its thread is stuck: joining it would hang the test
    FAIL() << "the loop thread is blocked";
  }
  // Polled, because the server may be freed slightly after the reply was delivered.
  EXPECT_TRUE(corvane::testing::WaitFor([&] { return gone.expired(); }));
}

TEST(Forward, Upstreams) {
  std::vector<std::string> plain, doh;
  // Bare addresses get port 53, with brackets around IPv6, and a given port is kept. An https URL
  // counts as DoH only when its host is an address. The one with a host name ends up in neither
  // list, as it would first need resolving.
  SplitUpstreams({"9.9.9.9", "2001:db8::53", "192.0.2.1:5353", "https://192.0.2.1/dns-query",
                  "https://dns.example/dns-query", "https://[2001:db8::1]:8443/q"},
                 &plain, &doh);
  EXPECT_EQ(plain, (std::vector<std::string>{"9.9.9.9:53", "[2001:db8::53]:53", "192.0.2.1:5353"}));
  EXPECT_EQ(doh, (std::vector<std::string>{"https://192.0.2.1/dns-query",
                                           "https://[2001:db8::1]:8443/q"}));
}

TEST(Forward, ResponsesMustMatchTheQuery) {
  const Bytes q = testing::Query("a.example", kTypeA, {.id = 9});
  // Makes a valid response from the query and then applies one edit, so each rejected case differs
  // from an accepted one in a single point.
  auto resp = [&](auto edit) {
    Bytes r = q;
    r[2] |= 0x80;
    edit(r);
    return r;
  };
  EXPECT_TRUE(ResponseMatchesQuery(q, resp([](Bytes&) {})));
  // Byte 12 is the label's length and byte 13 its letter. Names match without regard to case, so
  // "A" passes while "b" below does not.
  EXPECT_TRUE(ResponseMatchesQuery(q, resp([](Bytes& r) { r[13] = 'A'; })));
  // Changes the low byte of the id from 9 to 8.
  EXPECT_FALSE(ResponseMatchesQuery(q, resp([](Bytes& r) { r[1] = 8; })));
  EXPECT_FALSE(ResponseMatchesQuery(q, resp([](Bytes& r) { r[13] = 'b'; })));
  // The last four bytes are type and class, so this is the low byte of the type: A becomes AAAA
  // (28).
  EXPECT_FALSE(ResponseMatchesQuery(q, resp([](Bytes& r) { r[r.size() - 3] = 28; })));
  EXPECT_FALSE(ResponseMatchesQuery(q, resp([](Bytes& r) { r[2] &= 0x7f; })));
  // Sets the lowest opcode bit, so the opcode no longer equals the query's.
  EXPECT_FALSE(ResponseMatchesQuery(q, resp([](Bytes& r) { r[2] |= 0x08; })));
}

}  // namespace
}  // namespace corvane::dnsd
