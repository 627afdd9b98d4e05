/*
 * Runs a DoHClient against local resolver doubles and checks how each exchange is classified,
 * which addresses are dialled and when a connection is reused. The fixture's tests share one
 * control plane double, told through its control paths how to misbehave, while the HTTP/2 tests
 * each spawn a server of their own. Exchanges are coroutines on the shared test runtime, and the
 * test thread waits for them through futures. Dial and open counts belong to a client, so each
 * fixture test begins with a fresh one.
 */
#include "dnsd/doh.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "agent/cp_double.h"
#include "dnsd/dnsmsg.h"
#include "dnsd/doh_internal.h"
#include "doubles/runtime.h"

namespace corvane::dnsd {
namespace {

using namespace std::chrono_literals;
using agent::testing::ControlPlaneDouble;

// Dereferences the parse result unchecked, so it is only for literals known to be valid.
base::Addr A(const char* s) {
  return *base::Addr::Parse(s);
}

std::string Hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// One double for the whole file: it starts in about a second.
class DoHTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cp = new ControlPlaneDouble(); }
  static void TearDownTestSuite() {
    delete cp;
    cp = nullptr;
  }
  // Undoes every fault a former test may have set and replaces the client, so that no pooled
  // connection or dial count carries over. Table tests also call it between rows.
  void SetUp() override {
    cp->Control("/control/reset");
    cp->Control("/control/doh",
                R"({"records": {"a.test": "192.0.2.1"}, "down": false, "status": null,
                    "content_type": null, "raw": null, "delay": 0, "cert": "valid",
                    "flood": 0})");
    client_ = NewClient(cp->Ca());
  }

  // An empty ca leaves the client without the double's authority, which one test uses to make the
  // handshake fail. Returns null, after recording the failure, when the client cannot be made.
  static std::shared_ptr<DoHClient> NewClient(const std::string& ca, base::Duration timeout = {}) {
    DoHClient::Options o;
    o.ca_file = ca;
    o.timeout = timeout;
    auto c = DoHClient::New(corvane::testing::TestRuntime().Io().get_executor(), o);
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : nullptr;
  }

  // Keeps the double's port but lets the caller choose the host, so a test can go through a name
  // and its bootstrap addresses instead of an IP literal.
  std::string URL(const std::string& host = "127.0.0.1") const {
    auto hp = cp->HostPort();
    return "https://" + host + ":" + hp.substr(hp.rfind(':') + 1) + "/api/v1/dns-query";
  }
  std::string Port() const {
    auto hp = cp->HostPort();
    return hp.substr(hp.rfind(':') + 1);
  }

  // Runs one exchange to its end and hands back the result. It blocks on the future, so it must be
  // called from the test thread and not from the one driving the io context, which would wait for
  // itself. Without c it uses the fixture's client.
  DoHResponse Ex(const std::string& url, std::vector<base::Addr> boot, Bytes q,
                 std::string auth = "", base::Context ctx = base::Context::Background(),
                 DoHClient* c = nullptr) {
    if (!c) c = client_.get();
    auto task = c->Exchange(ctx, url, std::move(boot), std::move(q), std::move(auth));
    auto f = boost::asio::co_spawn(corvane::testing::TestRuntime().Io(), std::move(task),
                                   boost::asio::use_future);
    return f.get();
  }

  std::vector<boost::json::object> DoHRequests() { return cp->RequestsTo("/api/v1/dns-query"); }

  static ControlPlaneDouble* cp;
  std::shared_ptr<DoHClient> client_;
};
ControlPlaneDouble* DoHTest::cp = nullptr;

TEST_F(DoHTest, AnswersAndReusesOneConnection) {
  for (int i = 0; i < 3; ++i) {
    // The bootstrap address is not dialled, because the URL already holds an IP literal. The
    // blanks around the token must be gone from the header, and an empty token must send no header
    // at all.
    auto r = Ex(URL(), {A("192.0.2.99")}, testing::Query("A.test", kTypeA, {.id = 0x4242}),
                i == 0 ? "  tok-1 \t" : "");
    ASSERT_EQ(r.result, DoHResult::kDoHOK) << r.err.Message();
    auto p = testing::Decode(r.reply);
    ASSERT_TRUE(p);
    EXPECT_EQ(ldns_pkt_id(p.get()), 0x4242);
    EXPECT_EQ(ldns_pkt_ancount(p.get()), 1);
  }
  EXPECT_EQ(client_->GetStats().dials, 1u);
  auto reqs = DoHRequests();
  ASSERT_EQ(reqs.size(), 3u);
  const auto& h0 = reqs[0].at("headers").as_object();
  EXPECT_EQ(h0.at("authorization").as_string(), "Bearer tok-1");
  EXPECT_EQ(h0.at("content-type").as_string(), "application/dns-message");
  EXPECT_EQ(h0.at("accept").as_string(), "application/dns-message");
  EXPECT_FALSE(reqs[1].at("headers").as_object().contains("authorization"));
  EXPECT_EQ(reqs[0].at("method").as_string(), "POST");

  // Closing drops the pooled connection without spoiling the client: the next exchange dials anew,
  // which brings the count to 2.
  client_->CloseConnections();
  EXPECT_EQ(client_->GetStats().open, 0u);
  ASSERT_EQ(Ex(URL(), {}, testing::Query("a.test", kTypeA)).result, DoHResult::kDoHOK);
  EXPECT_EQ(client_->GetStats().dials, 2u);
}

TEST_F(DoHTest, DialsOnlyTheGivenTargets) {
  // A host name without usable bootstrap addresses: no connection at all.
  auto r = Ex(URL("localhost"), {A("0.0.0.0"), A("::")}, testing::Query("a.test", kTypeA));
  EXPECT_EQ(r.result, DoHResult::kDoHNetworkFailure);
  EXPECT_EQ(r.err.Message(), "dnsd doh: network failure");
  EXPECT_EQ(client_->GetStats().dials, 0u);
  // The first address refuses (nothing listens on 127.0.0.2), the second answers; the name
  // is checked against the certificate ("localhost").
  r = Ex(URL("localhost"), {A("127.0.0.2"), A("127.0.0.1")}, testing::Query("a.test", kTypeA));
  EXPECT_EQ(r.result, DoHResult::kDoHOK) << r.err.Message();
  EXPECT_TRUE(DoHRequests().size() == 1u);

  const std::string p = Port();
  struct Case {
    std::string url;
    std::vector<base::Addr> boot;
    std::vector<std::string> want;
  } cases[] = {
      {"https://192.0.2.7/q", {A("10.0.0.1")}, {"192.0.2.7:443"}},
      {"https://[2001:db8::1]:8443/q", {A("10.0.0.1")}, {"[2001:db8::1]:8443"}},
      {"https://dns.test/q",
       {A("10.0.0.1"), A("::ffff:10.0.0.1"), A("10.0.0.1"), A("::")},
       {"10.0.0.1:443"}},
      {"https://dns.test:853/q",
       {A("2001:db8::2"), A("10.0.0.2")},
       {"[2001:db8::2]:853", "10.0.0.2:853"}},
  };
  for (const auto& c : cases) {
    auto got = DoHBootstrapTargets(c.url, c.boot);
    ASSERT_TRUE(got) << c.url;
    EXPECT_EQ(*got, c.want) << c.url;
  }
  // Wrong scheme, user info, fragment, missing host and plain nonsense give no targets. Exchange
  // reports them as protocol failures even with a usable bootstrap address.
  for (const char* bad : {"http://1.2.3.4/q", "https://u@1.2.3.4/q", "https://1.2.3.4/q#f", "",
                          "https:///q", "not a url"}) {
    EXPECT_FALSE(DoHBootstrapTargets(bad, {})) << bad;
    EXPECT_EQ(Ex(bad, {A("127.0.0.1")}, testing::Query("a.test", kTypeA)).result,
              DoHResult::kDoHProtocolFailure)
        << bad;
  }
}

TEST_F(DoHTest, ClassifiesAnswers) {
  // Valid responses built by hand: 12-byte header, question "a." TXT, one TXT record whose
  // data fills the message to the given size.
  auto sized = [](std::size_t total) {
    Bytes b = {0x12, 0x34, 0x81, 0x80, 0,    1,    0, 1,  0, 0, 0, 0, 1, 'a', 0,
               0,    16,   0,    1,    0xc0, 0x0c, 0, 16, 0, 1, 0, 0, 0, 60};
    // The fixed part above is 29 bytes and the length field takes 2, so a total of 100 leaves 69
    // for the data. The total must be at least 31, or this wraps around. The zero bytes filling
    // the data read as empty TXT strings.
    const std::size_t rdlen = total - b.size() - 2;
    b.push_back(static_cast<std::uint8_t>(rdlen >> 8));
    b.push_back(static_cast<std::uint8_t>(rdlen));
    b.resize(total, 0);
    return b;
  };
  // The type is TXT, and the default ID 0x1234 is the one in the hand-built response; without both
  // matching, the size rows would fail for the wrong reason.
  const Bytes txt_query = testing::Query("a", 16);
  // The two size rows sit on either side of the limit: 65536 bytes pass and 65537 do not. A reply
  // must also match the query's ID and name, where letter case does not count.
  struct Case {
    std::string name;
    std::string control;
    Bytes query;
    DoHResult want;
  } cases[] = {
      {"redirect", R"({"status": 301})", testing::Query("a.test", kTypeA),
       DoHResult::kDoHHTTPFailure},
      {"media type in capitals with a parameter",
       R"({"content_type": "Application/DNS-Message; charset=x"})",
       testing::Query("a.test", kTypeA), DoHResult::kDoHOK},
      {"wrong media type", R"({"content_type": "text/plain"})", testing::Query("a.test", kTypeA),
       DoHResult::kDoHProtocolFailure},
      {"65536 bytes", R"({"raw": ")" + Hex(sized(65536)) + R"("})", txt_query, DoHResult::kDoHOK},
      {"65537 bytes", R"({"raw": ")" + Hex(sized(65537)) + R"("})", txt_query,
       DoHResult::kDoHProtocolFailure},
      {"another ID", R"({"raw": ")" + Hex(sized(100)) + R"("})", testing::Query("a", 16, {.id = 7}),
       DoHResult::kDoHProtocolFailure},
      {"another name", R"({"raw": ")" + Hex(sized(100)) + R"("})", testing::Query("b", 16),
       DoHResult::kDoHProtocolFailure},
      {"the name in other letters", R"({"raw": ")" + Hex(sized(100)) + R"("})",
       testing::Query("A", 16), DoHResult::kDoHOK},
  };
  for (const auto& c : cases) {
    // Clears the fault of the row before, since each control call sets only the fields it names.
    SetUp();
    cp->Control("/control/doh", c.control);
    auto r = Ex(URL(), {}, c.query);
    EXPECT_EQ(r.result, c.want) << c.name << ": " << r.err.Message();
    // The reply holds bytes exactly when the result is OK, so a refused body never reaches the
    // caller.
    EXPECT_EQ(r.reply.empty(), c.want != DoHResult::kDoHOK) << c.name;
  }
}

TEST_F(DoHTest, ClassifiesTransportFailures) {
  struct Case {
    std::string name;
    std::string control;
    DoHResult want;
  } cases[] = {
      {"endpoint down", R"({"down": true})", DoHResult::kDoHNetworkFailure},
      {"expired certificate", R"({"cert": "expired"})", DoHResult::kDoHTLSFailure},
  };
  for (const auto& c : cases) {
    SetUp();
    cp->Control("/control/doh", c.control);
    auto r = Ex(URL(), {}, testing::Query("a.test", kTypeA));
    EXPECT_EQ(r.result, c.want) << c.name << ": " << r.err.Message();
    EXPECT_TRUE(r.reply.empty()) << c.name;
  }
  // Refused outright; an authority we do not trust.
  SetUp();
  EXPECT_EQ(Ex("https://127.0.0.1:1/q", {}, testing::Query("a.test", kTypeA)).result,
            DoHResult::kDoHNetworkFailure);
  // The certificate is the valid one here; only the client's lack of the authority makes the
  // handshake fail.
  auto untrusting = NewClient("");
  EXPECT_EQ(Ex(URL(), {}, testing::Query("a.test", kTypeA), "", base::Context::Background(),
               untrusting.get())
                .result,
            DoHResult::kDoHTLSFailure);
  // Rejected before anything is sent.
  const auto before = DoHRequests().size();
  EXPECT_EQ(Ex(URL(), {}, testing::Query("a.test", kTypeA, {.flags = kFlagQR})).result,
            DoHResult::kDoHProtocolFailure);
  EXPECT_EQ(Ex(URL(), {}, testing::Query("a.test", kTypeA, {.questions = 2})).result,
            DoHResult::kDoHProtocolFailure);
  EXPECT_EQ(DoHRequests().size(), before);
}

TEST_F(DoHTest, TimeoutsAndCancellation) {
  // The resolver answers after 2 s, later than both limits below: the client's own 300 ms and then
  // the caller's 200 ms context. Either one ends as the same timeout result.
  cp->Control("/control/doh", R"({"delay": 2})");
  auto quick = NewClient(cp->Ca(), 300ms);
  auto r =
      Ex(URL(), {}, testing::Query("a.test", kTypeA), "", base::Context::Background(), quick.get());
  EXPECT_EQ(r.result, DoHResult::kDoHTimeout);
  EXPECT_EQ(r.err.Message(), "dnsd doh: timeout");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  r = Ex(URL(), {}, testing::Query("a.test", kTypeA), "", ctx);
  EXPECT_EQ(r.result, DoHResult::kDoHTimeout);
  cancel();
}

// A resolver whose chunk-size line never ends: the client gives up once the line is past its
// bound, a protocol failure well before the timeout, having read little of what was sent.
TEST_F(DoHTest, AnEndlessChunkLineIsRefused) {
  // 256 MiB, far more than the sockets can buffer, so the amount sent tells a client that stopped
  // early from one that read on.
  constexpr std::int64_t kFlood = 256 << 20;
  cp->Control("/control/doh", R"({"flood": )" + std::to_string(kFlood) + "}");
  // The long timeout keeps the two outcomes apart: had the client read on until its limit, the
  // result would be a timeout instead.
  auto patient = NewClient(cp->Ca(), 60s);
  auto r = Ex(URL(), {}, testing::Query("a.test", kTypeA), "", base::Context::Background(),
              patient.get());
  EXPECT_EQ(r.result, DoHResult::kDoHProtocolFailure) << r.err.Message();
  EXPECT_TRUE(r.reply.empty());
  // The resolver stops once the client has closed; what it got out is at most what the
  // sockets between them hold.
  std::int64_t sent = -1;
  // The double records flood_sent only when its side has ended, some time after the client
  // returns. This polls for up to 600 * 50 ms = 30 s, and -1 means it has not been seen yet.
  for (int i = 0; i < 600 && sent < 0; ++i) {
    for (const auto& req : DoHRequests()) {
      if (const auto* v = req.if_contains("flood_sent")) sent = v->to_number<std::int64_t>();
    }
    if (sent < 0) std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(sent, 0) << "the resolver never saw the connection end";
  // The bound is 32 MiB, an eighth of the flood, which leaves room for socket buffers of differing
  // sizes.
  EXPECT_LT(sent, kFlood / 8);
}

TEST(DoHPieces, MediaTypeAndFallback) {
  // The type is trimmed, lowercased and cut at the first parameter, so it can be compared with a
  // plain string.
  EXPECT_EQ(MediaType(" Application/DNS-Message ; q=1"), "application/dns-message");
  EXPECT_EQ(MediaType(""), "");
  // Failing to reach the resolver or to get a proper HTTP answer in time allows plain DNS. An
  // answer that breaks the protocol does not, and neither does success.
  for (auto r : {DoHResult::kDoHNetworkFailure, DoHResult::kDoHTLSFailure,
                 DoHResult::kDoHHTTPFailure, DoHResult::kDoHTimeout})
    EXPECT_TRUE(AllowsPlaintextFallback(r));
  EXPECT_FALSE(AllowsPlaintextFallback(DoHResult::kDoHOK));
  EXPECT_FALSE(AllowsPlaintextFallback(DoHResult::kDoHProtocolFailure));
}

}  // namespace
}  // namespace corvane::dnsd

namespace corvane::dnsd {
namespace {

// A resolver that speaks HTTP/2 only: every exchange is a stream of one shared connection.
TEST(DoHH2Test, ConcurrentExchangesShareOneConnection) {
  // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal.
  char tmpl[] = "/tmp/doh-h2-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, log = dir + "/requests.log";
  auto proc = corvane::testing::SpawnDouble("dns/doh_h2_server.py",
                                            {"--dir", dir, "--a", "a.test=192.0.2.1", "--log", log},
                                            "HTTP/2 DoH double");
  const std::string url = proc.hello.at("url").as_string().c_str();
  DoHClient::Options o;
  o.ca_file = proc.hello.at("ca").as_string().c_str();
  auto client = DoHClient::New(corvane::testing::TestRuntime().Io().get_executor(), o).value();

  auto& io = corvane::testing::TestRuntime().Io();
  auto ask = [&](std::uint16_t id, std::string auth) {
    auto task = client->Exchange(base::Context::Background(), url, {},
                                 testing::Query("a.test", kTypeA, {.id = id}), std::move(auth));
    return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  };
  // Finishing one exchange first puts an open connection in place, so the eight that follow have
  // one to share and need no dial.
  auto first = ask(100, " tok ").get();
  ASSERT_EQ(first.result, DoHResult::kDoHOK) << first.err.Message();
  std::vector<std::future<DoHResponse>> running;
  // All eight are started before any is waited for, so their streams can overlap. Each has its own
  // ID, and the check below shows that every reply went back to its own caller.
  for (std::uint16_t i = 0; i < 8; ++i) running.push_back(ask(i, ""));
  for (std::uint16_t i = 0; i < 8; ++i) {
    auto r = running[i].get();
    EXPECT_EQ(r.result, DoHResult::kDoHOK) << i << ": " << r.err.Message();
    if (r.result == DoHResult::kDoHOK) {
      EXPECT_EQ(Load16(r.reply.data()), i);
    }
  }
  EXPECT_EQ(client->GetStats().dials, 1u);

  std::ifstream f(log);
  std::string line;
  int lines = 0, with_token = 0;
  std::set<std::string> peers;
  // Each line of the log is one request as a JSON object. All replies are in by now, and the
  // exchange with ID 200 has not started, so it is not counted.
  while (std::getline(f, line)) {
    ++lines;
    auto doc = boost::json::parse(line).as_object();
    peers.insert(std::string(doc.at("peer").as_string()));
    EXPECT_EQ(doc.at("method").as_string(), "POST");
    EXPECT_EQ(doc.at("path").as_string(), "/dns-query");
    if (!doc.at("authorization").is_null()) {
      EXPECT_EQ(doc.at("authorization").as_string(), "Bearer tok");
      ++with_token;
    }
  }
  // One request with a token and eight without make 9 lines. A single peer address confirms from
  // the server's side what the dial count says.
  EXPECT_EQ(lines, 9);
  EXPECT_EQ(with_token, 1);
  EXPECT_EQ(peers.size(), 1u);

  client->CloseConnections();
  EXPECT_EQ(ask(200, "").get().result, DoHResult::kDoHOK);
  EXPECT_EQ(client->GetStats().dials, 2u);
  // The server is stopped before its directory, which holds the log, is removed.
  corvane::testing::StopDouble(proc, 5000);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::dnsd

namespace corvane::dnsd {
namespace {

// A stream that runs out of time is reset; the connection stays for the next exchanges.
TEST(DoHH2Test, ATimedOutStreamLeavesTheConnection) {
  char tmpl[] = "/tmp/doh-h2-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto proc = corvane::testing::SpawnDouble(
      "dns/doh_h2_server.py", {"--dir", dir, "--a", "a.test=192.0.2.1", "--delay", "1"},
      "HTTP/2 DoH double");
  const std::string url = proc.hello.at("url").as_string().c_str();
  DoHClient::Options o;
  o.ca_file = proc.hello.at("ca").as_string().c_str();
  // Shorter than the server's 1 s delay, so no exchange in this test gets its answer in time.
  o.timeout = std::chrono::milliseconds(300);
  auto client = DoHClient::New(corvane::testing::TestRuntime().Io().get_executor(), o).value();
  auto& io = corvane::testing::TestRuntime().Io();
  // The second round matters most: it has to go out on the connection that the first timeout left
  // behind.
  for (int i = 0; i < 2; ++i) {
    auto r = boost::asio::co_spawn(io,
                                   client->Exchange(base::Context::Background(), url, {},
                                                    testing::Query("a.test", kTypeA), ""),
                                   boost::asio::use_future)
                 .get();
    EXPECT_EQ(r.result, DoHResult::kDoHTimeout) << r.err.Message();
  }
  // A caller that gives up ends only its own stream.
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  auto r = boost::asio::co_spawn(
               io, client->Exchange(ctx, url, {}, testing::Query("a.test", kTypeA), ""),
               boost::asio::use_future)
               .get();
  cancel();
  EXPECT_EQ(r.result, DoHResult::kDoHTimeout);
  // Three timeouts and still one dial, with that connection open: each gave up its stream and
  // nothing more.
  EXPECT_EQ(client->GetStats().dials, 1u);
  EXPECT_EQ(client->GetStats().open, 1u);
  corvane::testing::StopDouble(proc, 5000);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::dnsd
