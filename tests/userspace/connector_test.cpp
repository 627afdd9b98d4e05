// The connector's capture rules and dial order, and the resolver's search order and DNS
// handling against a stub answer function.

#include "userspace/connector.h"

#include <gtest/gtest.h>

#include <mutex>

#include "helpers.h"

namespace corvane::userspace {
namespace {

using namespace testing;

// The question name of a query, as dotted text without the final dot, and its type.
std::pair<std::string, std::uint16_t> Question(std::span<const std::uint8_t> q) {
  std::string name;
  // The DNS header is 12 bytes long, so the first label's length byte is at offset 12. For "db"
  // the bytes there are 2, 'd', 'b', 0.
  std::size_t off = 12;
  while (off < q.size() && q[off] != 0) {
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(&q[off + 1]), q[off]);
    // Steps over the length byte and the label. Every nonzero length byte is taken as a plain
    // label, so the question name must not use compression pointers.
    off += q[off] + 1;
  }
  // The loop stops on the zero byte that ends the name, and the type follows it, high byte first.
  // The query must therefore hold a whole question.
  return {name, static_cast<std::uint16_t>(q[off + 1] << 8 | q[off + 2])};
}

// The types used here are the DNS numbers 1 for A, 5 for CNAME and 28 for AAAA; data is the record
// body without its length.
struct Record {
  std::uint16_t type;
  Bytes data;
};

// A reply to q with the given code and answer records, each owned by the question name.
Bytes Reply(std::span<const std::uint8_t> q, int rcode, const std::vector<Record>& answers = {}) {
  std::size_t end = 12;
  while (q[end] != 0) end += q[end] + 1;
  // Takes in the zero byte, two bytes of type and two of class. For "svc" the loop stops at 16, so
  // the question ends at 21.
  end += 5;
  // Copying the header and question keeps the query's ID and its question count; whatever followed
  // the question is left out.
  Bytes r(q.begin(), q.begin() + end);
  // 0x81 sets the response bit and recursion desired. The next byte sets recursion available and
  // carries the code in its low four bits, so code 3 gives 0x83.
  r[2] = 0x81;
  r[3] = static_cast<std::uint8_t>(0x80 | rcode);
  // Only the low byte of the answer count is written; the high byte stays as it was in the query.
  r[7] = static_cast<std::uint8_t>(answers.size());
  for (const Record& rec : answers) {
    // The record header is 12 bytes: a compression pointer to offset 12, where the question name
    // starts, then type, class IN, a TTL of 60 seconds and the body length. The truncation tests
    // below depend on this size.
    Bytes rr{0xc0,
             0x0c,
             static_cast<std::uint8_t>(rec.type >> 8),
             static_cast<std::uint8_t>(rec.type),
             0,
             1,
             0,
             0,
             0,
             60,
             static_cast<std::uint8_t>(rec.data.size() >> 8),
             static_cast<std::uint8_t>(rec.data.size())};
    rr.insert(rr.end(), rec.data.begin(), rec.data.end());
    r.insert(r.end(), rr.begin(), rr.end());
  }
  return r;
}

Bytes V4(std::string_view s) {
  auto a = A(s).As4();
  return Bytes(a.begin(), a.end());
}
Bytes V6(std::string_view s) {
  auto a = A(s).As16();
  return Bytes(a.begin(), a.end());
}
const Bytes kCNAME{3, 'w', 'w', 'w', 0xc0, 0x0c};

// A DNS server in process that records every question and answers by a table.
class StubDNS {
 public:
  using Table = std::function<std::optional<Bytes>(const std::string& name, std::uint16_t type,
                                                   std::span<const std::uint8_t> q)>;
  explicit StubDNS(Table t) : table_(std::move(t)) {}
  // The returned function holds a pointer to this object, so the stub must outlive each resolver
  // built from it.
  Answer Func() {
    return [this](const base::Context&, std::span<const std::uint8_t> q) {
      auto [name, type] = Question(q);
      {
        // The lock covers only the record of the question; the table runs after it is released.
        std::lock_guard<std::mutex> lk(mu_);
        // Every type other than 1 is written as AAAA, which is enough for tests that expect only
        // those two types to be asked.
        asked_.push_back(name + (type == 1 ? "/A" : "/AAAA"));
      }
      return table_(name, type, q);
    };
  }
  std::vector<std::string> Asked() {
    std::lock_guard<std::mutex> lk(mu_);
    return asked_;
  }

 private:
  Table table_;
  std::mutex mu_;
  std::vector<std::string> asked_;
};

// A host resolver that counts its calls.
struct StubHost {
  // Tests fill this struct by position, as {addrs, err, asked}, so the order of the fields
  // matters.
  std::vector<base::Addr> addrs;
  base::Error err;
  std::vector<std::string> asked;
  HostResolveFunc Func() {
    // Captures the struct by pointer: a test can change addrs or err after the resolver is built
    // and the next call sees it.
    return [this](const base::Context&,
                  std::string_view host) -> base::Result<std::vector<base::Addr>> {
      // Recorded before the error check, so a call that fails is counted too.
      asked.emplace_back(host);
      if (err) return err;
      return addrs;
    };
  }
};

std::vector<std::string> Texts(const std::vector<base::Addr>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.String());
  return out;
}

TEST(Resolver, CandidatesFollowTheSearchOrder) {
  Resolver r(nullptr, nullptr);
  // Domains are lowercased and lose their outer dots. An entry with nothing left, such as "" or
  // "...", is dropped.
  r.SetSearchDomains({".Corp.Example.", "", "example.org", "..."});
  EXPECT_EQ(r.SearchDomains(), (std::vector<std::string>{"corp.example", "example.org"}));
  struct Case {
    std::string name;
    std::vector<std::string> want;
  };
  // A name without a dot tries the search domains first and itself last. A name with a dot is
  // tried as given first. A final dot makes the name absolute, which leaves one candidate.
  const Case cases[] = {
      {"db", {"db.corp.example", "db.example.org", "db"}},
      {"db.internal", {"db.internal", "db.internal.corp.example", "db.internal.example.org"}},
      {"db.internal.", {"db.internal"}},
  };
  for (const Case& c : cases) EXPECT_EQ(r.Candidates(c.name), c.want) << c.name;
}

TEST(Resolver, LiteralsAreNeverLookedUp) {
  StubDNS dns([](const std::string&, std::uint16_t, std::span<const std::uint8_t>) {
    return std::nullopt;
  });
  StubHost host;
  Resolver r(dns.Func(), host.Func());
  // Brackets are removed, an IPv4-mapped address becomes plain IPv4, and a zone such as %eth0 is
  // dropped.
  const std::pair<std::string, std::string> cases[] = {
      {"100.64.0.7", "100.64.0.7"},
      {"[fd48:e067:47b4::7]", "fd48:e067:47b4::7"},
      {"fd48:e067:47b4::7", "fd48:e067:47b4::7"},
      {"[::ffff:10.1.2.3]", "10.1.2.3"},
      {"fe80::1%eth0", "fe80::1"},
  };
  for (const auto& [in, want] : cases) {
    auto got = r.Resolve(base::Context::Background(), in);
    ASSERT_TRUE(got.ok()) << in << ": " << got.error().Message();
    EXPECT_EQ(Texts(*got), std::vector<std::string>{want}) << in;
  }
  EXPECT_TRUE(dns.Asked().empty());
  EXPECT_TRUE(host.asked.empty());
}

TEST(Resolver, TriesCandidatesInOrderUntilOneHasAddresses) {
  // Only db.example.org exists; db.corp.example does not.
  StubDNS dns([](const std::string& name, std::uint16_t type,
                 std::span<const std::uint8_t> q) -> std::optional<Bytes> {
    // Code 3 is NXDOMAIN, the reply that rules out a candidate name.
    if (name != "db.example.org") return Reply(q, 3);
    // The CNAME comes before the address, so the parser has to pass over a record of another type
    // to find it.
    if (type == 1) return Reply(q, 0, {{5, kCNAME}, {1, V4("100.64.0.9")}});
    return Reply(q, 0, {{28, V6("fd48:e067:47b4::9")}});
  });
  StubHost host;
  Resolver r(dns.Func(), host.Func());
  r.SetSearchDomains({"corp.example", "example.org"});
  // The stub compares names exactly, so this succeeds only if the resolver lowercases the name
  // before asking.
  auto got = r.Resolve(base::Context::Background(), "DB");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(Texts(*got), (std::vector<std::string>{"100.64.0.9", "fd48:e067:47b4::9"}));
  // NXDOMAIN on A ends that candidate without asking for AAAA.
  EXPECT_EQ(dns.Asked(), (std::vector<std::string>{"db.corp.example/A", "db.example.org/A",
                                                   "db.example.org/AAAA"}));
  EXPECT_TRUE(host.asked.empty());
}

TEST(Resolver, NameErrorEverywhereNeverAsksTheHost) {
  StubDNS dns([](const std::string&, std::uint16_t,
                 std::span<const std::uint8_t> q) -> std::optional<Bytes> { return Reply(q, 3); });
  // The host resolver has an address to give, so a wrong fallback would show up as a successful
  // lookup.
  StubHost host{{A("192.0.2.1")}, {}, {}};
  Resolver r(dns.Func(), host.Func());
  r.SetSearchDomains({"corp.example"});
  auto got = r.Resolve(base::Context::Background(), "nothere");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrNoAddressForHost));
  // The message carries the name the caller gave, not the last candidate tried.
  EXPECT_EQ(got.error().Message(), "no address for host: nothere");
  EXPECT_EQ(dns.Asked(), (std::vector<std::string>{"nothere.corp.example/A", "nothere/A"}));
  EXPECT_TRUE(host.asked.empty());
}

TEST(Resolver, EmptyAnswersMoveOnAndEndWithoutTheHost) {
  // A CNAME alone for A moves on to AAAA; nothing anywhere means no address, and the host
  // resolver stays out of it.
  StubDNS dns([](const std::string&, std::uint16_t type,
                 std::span<const std::uint8_t> q) -> std::optional<Bytes> {
    if (type == 1) return Reply(q, 0, {{5, kCNAME}});
    return Reply(q, 0);
  });
  StubHost host{{A("192.0.2.1")}, {}, {}};
  Resolver r(dns.Func(), host.Func());
  // No search domains are set, so "a.b" is the only candidate and both of its queries appear in
  // the record.
  auto got = r.Resolve(base::Context::Background(), "a.b");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrNoAddressForHost));
  EXPECT_EQ(dns.Asked(), (std::vector<std::string>{"a.b/A", "a.b/AAAA"}));
  EXPECT_TRUE(host.asked.empty());
}

TEST(Resolver, FailuresOtherThanAMissingNameFallBackToTheHost) {
  struct Case {
    std::string what;
    StubDNS::Table table;
    std::string err;  // without a host resolver
  };
  // Three ways DNS can fail without saying that the name is missing: silence, code 2 (SERVFAIL),
  // and a reply of 3 bytes, too short for a DNS header.
  const Case cases[] = {
      {"no reply",
       [](const std::string&, std::uint16_t,
          std::span<const std::uint8_t>) -> std::optional<Bytes> { return std::nullopt; },
       "dnsd: no answer for svc"},
      {"servfail",
       [](const std::string&, std::uint16_t,
          std::span<const std::uint8_t> q) -> std::optional<Bytes> { return Reply(q, 2); },
       "dnsd: SERVFAIL for svc"},
      {"malformed",
       [](const std::string&, std::uint16_t,
          std::span<const std::uint8_t>) -> std::optional<Bytes> {
         return Bytes{1, 2, 3};
       },
       "dnsd: malformed answer: insufficient data for base length type"},
  };
  for (const Case& c : cases) {
    StubDNS dns(c.table);
    // The families are mixed on purpose: IPv6, mapped IPv4, plain IPv4. The expected result shows
    // both the sorting and the order kept within IPv4.
    StubHost host{{A("2001:db8::5"), A("::ffff:192.0.2.5"), A("192.0.2.6")}, {}, {}};
    Resolver r(dns.Func(), host.Func());
    // The final dot in "svc." must keep this domain out of the lookup; otherwise the host record
    // and the error texts would differ.
    r.SetSearchDomains({"corp.example"});
    auto got = r.Resolve(base::Context::Background(), "svc.");
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().Message();
    // IPv4 first (the mapped one unmapped), each family in the order received.
    EXPECT_EQ(Texts(*got), (std::vector<std::string>{"192.0.2.5", "192.0.2.6", "2001:db8::5"}))
        << c.what;
    EXPECT_EQ(host.asked, std::vector<std::string>{"svc"}) << c.what;

    // With no host resolver to fall back on, the DNS failure itself reaches the caller.
    Resolver alone(dns.Func(), nullptr);
    auto err = alone.Resolve(base::Context::Background(), "svc.");
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error().Message(), c.err) << c.what;
  }
}

TEST(Resolver, HostResolverAlone) {
  // No addresses and no error: an empty success from the host must still become a "no address"
  // error.
  StubHost host{{}, {}, {}};
  Resolver r(nullptr, host.Func());
  auto got = r.Resolve(base::Context::Background(), "Example.COM.");
  ASSERT_FALSE(got.ok());
  // The message keeps the final dot of the lowercased name, while the host resolver is asked
  // without it.
  EXPECT_EQ(got.error().Message(), "no address for host: example.com.");
  EXPECT_EQ(host.asked, std::vector<std::string>{"example.com"});
  host.err = base::Error::New("lookup failed");
  // An error from the host resolver is returned unchanged, not turned into "no address".
  EXPECT_EQ(r.Resolve(base::Context::Background(), "x").error(), host.err);
  Resolver none(nullptr, nullptr);
  EXPECT_TRUE(none.Resolve(base::Context::Background(), "x").error().Is(ErrNoAddressForHost));
}

TEST(BuildQuery, RecursionDesiredOnlyAndNoEDNS) {
  auto q = BuildQuery("db.corp.example", 28);
  ASSERT_TRUE(q.ok()) << q.error().Message();
  EXPECT_EQ((*q)[2], 0x01);  // RD
  EXPECT_EQ((*q)[3], 0x00);
  // The four counts are one question and no answer, authority or additional records. EDNS would
  // need an OPT record in the additional section, so a zero there rules it out.
  EXPECT_EQ(Bytes(q->begin() + 4, q->begin() + 12), (Bytes{0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Question(*q), (std::pair<std::string, std::uint16_t>{"db.corp.example", 28}));
  // The header is 12 bytes. The name takes 17: 15 characters of text, plus one for the first
  // length byte and one for the final zero, as each dot's place is taken by a length byte. Type
  // and class take 4.
  EXPECT_EQ(q->size(), 12u + 17u + 4u);

  // 63 bytes is the longest label DNS allows, so each label is valid alone. Encoded, the whole
  // name needs 4 * 64 + 2 + 1 = 259 bytes, over the limit of 255.
  const std::string label(63, 'a');
  const std::string long_name = label + "." + label + "." + label + "." + label + ".x";
  auto err = BuildQuery(long_name, 1);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.error().Message().starts_with("invalid host \"" + long_name + "\": "))
      << err.error().Message();
}

TEST(ParseAddrs, WalksOnlyTheAnswerSection) {
  auto q = *BuildQuery("h.example", 1);
  // An authority record that is cut off is never read.
  Bytes r = Reply(q, 0, {{1, V4("192.0.2.1")}, {28, V6("2001:db8::1")}, {1, V4("192.0.2.2")}});
  // Claims one authority record. The bytes added next stop after its type, so reading that record
  // would fail.
  r[9] = 1;
  r.insert(r.end(), {0xc0, 0x0c, 0, 1});
  auto got = ParseAddrs(r, 1);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // The AAAA record between the two A records is skipped, because type 1 was asked for.
  EXPECT_EQ(Texts(got->addrs), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));

  Bytes cut = Reply(q, 0, {{1, V4("192.0.2.1")}});
  // The record is 12 bytes of header and 4 of address, so removing 8 leaves 8 bytes of the header.
  cut.resize(cut.size() - 8);  // inside the record header
  EXPECT_TRUE(ParseAddrs(cut, 1).error().Message().starts_with("dnsd: malformed answer: "));
  Bytes body = Reply(q, 0, {{1, V4("192.0.2.1")}});
  body.pop_back();  // inside the body
  auto e = ParseAddrs(body, 1);
  ASSERT_FALSE(e.ok());
  // A cut inside the body gives an error without the prefix that a cut in the record header gets.
  EXPECT_FALSE(e.error().Message().starts_with("dnsd:"));
  // A refusal (code 5) is not a parse error: the result is ok and the caller must look at rcode.
  EXPECT_EQ(ParseAddrs(Reply(q, 5), 1)->rcode, 5);
}

// ---- the connector ----

// A host dialer that records each address and fails or succeeds by a table.
struct FakeHost {
  std::mutex mu;
  std::vector<std::string> dialed;
  // Every dial is refused unless a test replaces this function, so by default a dial works through
  // its whole address list.
  std::function<base::Result<std::shared_ptr<Conn>>(std::string_view)> outcome =
      [](std::string_view) { return base::Error::FromErrno(ECONNREFUSED); };
  HostDialer Func() {
    return [this](const base::Context& ctx, std::string_view, std::string_view address) {
      // Tests pass a background context, which has no deadline, so the one seen here must have
      // been set by the connector.
      EXPECT_TRUE(ctx.Deadline().has_value());
      std::lock_guard<std::mutex> lk(mu);
      dialed.emplace_back(address);
      return outcome(address);
    };
  }
};

std::vector<base::Prefix> Overlay() {
  return {base::MustParsePrefix("100.64.0.0/10"), base::MustParsePrefix("fd48:e067:47b4::/48")};
}

struct ConnectorFixture : ::testing::Test {
  // Any name resolves to one address outside the overlay and one inside. The outside one comes
  // first, so a test can see the connector change the order.
  StubHost names{{A("198.51.100.7"), A("100.64.0.7")}, {}, {}};
  FakeHost host;
  // Declared last because it is built from names and host, whose functions point back into those
  // members.
  std::shared_ptr<Connector> c = NewConnector(NewResolver(nullptr, names.Func()), 15s, host.Func());
};

TEST_F(ConnectorFixture, CaptureRules) {
  EXPECT_FALSE(c->Captures(A("100.64.0.7")));  // no tunnel routes: nothing captured
  c->SetTunnelRoutes(Overlay);
  EXPECT_TRUE(c->Captures(A("100.64.0.7")));
  EXPECT_TRUE(c->Captures(A("fd48:e067:47b4::7")));
  EXPECT_FALSE(c->Captures(A("198.51.100.7")));
  // Bypass wins whatever the lengths. Setting the same list again is no change.
  EXPECT_TRUE(c->SetBypassRoutes({base::MustParsePrefix("100.64.0.7/32")}));
  EXPECT_FALSE(c->SetBypassRoutes({base::MustParsePrefix("100.64.0.7/32")}));
  EXPECT_FALSE(c->Captures(A("100.64.0.7")));
  EXPECT_TRUE(c->Captures(A("100.64.0.8")));
  // A /0 bypass still beats the longer /10 tunnel route, but only for IPv4: the IPv6 address stays
  // captured.
  c->SetBypassRoutes({base::MustParsePrefix("0.0.0.0/0")});
  EXPECT_FALSE(c->Captures(A("100.64.0.8")));
  EXPECT_TRUE(c->Captures(A("fd48:e067:47b4::7")));
  EXPECT_TRUE(c->SetBypassRoutes({}));
  EXPECT_FALSE(c->SetBypassRoutes({}));
  EXPECT_TRUE(c->Captures(A("100.64.0.8")));
  // Without a route source the connector captures nothing again, as when it was new.
  c->SetTunnelRoutes(nullptr);
  EXPECT_FALSE(c->Captures(A("100.64.0.8")));
}

TEST_F(ConnectorFixture, OutsideWithoutProxyDirectIsNeverDialled) {
  auto got = c->Dial(base::Context::Background(), "tcp", "outside.example", 443);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), ErrOutsideNetwork);
  c->SetTunnelRoutes(Overlay);
  // The address is within the tunnel routes, but the bypass takes it out, so it counts as outside
  // and is refused while direct dialling is off.
  c->SetBypassRoutes({base::MustParsePrefix("100.64.0.0/16")});
  EXPECT_EQ(c->Dial(base::Context::Background(), "tcp", "100.64.0.7", 443).error(),
            ErrOutsideNetwork);
  EXPECT_TRUE(host.dialed.empty());
}

TEST_F(ConnectorFixture, CapturedWithoutATunnelPath) {
  // The address is captured, but neither a stack nor kernel routing is set, so there is no way
  // into the tunnel and the host dialer must not be used instead.
  c->SetTunnelRoutes(Overlay);
  auto got = c->Dial(base::Context::Background(), "tcp", "100.64.0.7", 80);
  EXPECT_TRUE(got.error().Is(ErrTunnelNotConnected));
  EXPECT_EQ(got.error().Message(), "corvane tunnel is not connected");
  EXPECT_TRUE(host.dialed.empty());
  // Kernel-routed: the system's routes lead into the tunnel.
  c->SetKernelRouted(true);
  got = c->Dial(base::Context::Background(), "tcp", "fd48:e067:47b4::7", 80);
  // The host dialer makes this attempt, yet the error says "tunnel dial", since the label follows
  // the route and not the dialer.
  EXPECT_EQ(got.error().Message(), "tunnel dial [fd48:e067:47b4::7]:80: " +
                                       base::Error::FromErrno(ECONNREFUSED).Message());
  EXPECT_EQ(host.dialed, std::vector<std::string>{"[fd48:e067:47b4::7]:80"});
}

TEST_F(ConnectorFixture, ProxyDirectTriesCapturedFirstAndJoinsEveryFailure) {
  c->SetTunnelRoutes(Overlay);
  c->SetKernelRouted(true);
  c->SetDirect(true);
  auto got = c->Dial(base::Context::Background(), "tcp", "both.example", 22);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(host.dialed, (std::vector<std::string>{"100.64.0.7:22", "198.51.100.7:22"}));
  const std::string refused = base::Error::FromErrno(ECONNREFUSED).Message();
  // The failures are joined in dial order, one per line, and the errno can still be found through
  // the joined error.
  EXPECT_EQ(got.error().Message(),
            "tunnel dial 100.64.0.7:22: " + refused + "\ndirect dial 198.51.100.7:22: " + refused);
  EXPECT_TRUE(got.error().IsErrno(ECONNREFUSED));

  // The first success ends the list, and is logged with its route.
  auto log = CaptureLog::Install();
  host.dialed.clear();
  host.outcome = [](std::string_view a) -> base::Result<std::shared_ptr<Conn>> {
    if (a.starts_with("100.")) return base::Error::FromErrno(EHOSTUNREACH);
    // A null connection is enough, as the test checks only that the dial succeeded.
    return std::shared_ptr<Conn>();
  };
  EXPECT_TRUE(c->Dial(base::Context::Background(), "tcp", "both.example", 22).ok());
  log->Restore();
  EXPECT_EQ(host.dialed, (std::vector<std::string>{"100.64.0.7:22", "198.51.100.7:22"}));
  auto recs = log->Records("userspace.connection.started");
  // One record for two attempts: the failed tunnel dial does not log a started connection.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, base::LogLevel::kDebug);
  EXPECT_EQ(recs[0].Attr("route"), "direct");
  EXPECT_EQ(recs[0].Attr("dst"), "198.51.100.7:22");
}

TEST_F(ConnectorFixture, ResolverErrorsComeBackAsTheyAre) {
  // Set after the connector was built; the stub reads it on the next call.
  names.err = base::Error::New("resolver down");
  EXPECT_EQ(c->Dial(base::Context::Background(), "tcp", "x.example", 1).error(), names.err);
}

TEST_F(ConnectorFixture, DialUpstream) {
  c->SetTunnelRoutes(Overlay);
  c->SetKernelRouted(true);
  // proxy-direct plays no part for an address; a name goes straight to the host dialer.
  (void)c->DialUpstream(base::Context::Background(), "udp", "198.51.100.53:53");
  (void)c->DialUpstream(base::Context::Background(), "udp", "100.100.100.100:53");
  // Direct dialling was never switched on, yet the outside address is dialled, unlike with Dial.
  // The second address is captured and reaches the host dialer through kernel routing.
  EXPECT_EQ(host.dialed, (std::vector<std::string>{"198.51.100.53:53", "100.100.100.100:53"}));
  host.dialed.clear();
  // FakeHost expects a deadline on every dial, but a name is passed on with the caller's context
  // as it is, so this test needs its own dialer.
  HostDialer plain = [&](const base::Context& ctx, std::string_view,
                         std::string_view address) -> base::Result<std::shared_ptr<Conn>> {
    EXPECT_FALSE(ctx.Deadline().has_value());
    host.dialed.emplace_back(address);
    return base::Error::FromErrno(ECONNREFUSED);
  };
  auto c2 = NewConnector(NewResolver(nullptr, names.Func()), 15s, plain);
  c2->SetTunnelRoutes(Overlay);
  (void)c2->DialUpstream(base::Context::Background(), "tcp", "dns.corp.example:53");
  EXPECT_EQ(host.dialed, std::vector<std::string>{"dns.corp.example:53"});
  // The connector leaves the name to the host dialer and does not ask its own resolver.
  EXPECT_TRUE(names.asked.empty());
}

// Dials through a real stack: two stacks joined back to back, the far one listening.
TEST(Connector, DialsThroughTheStack) {
  auto a = *NewStack({A("100.64.0.1")}, 1420);
  auto b = *NewStack({A("100.64.0.2")}, 1420);
  Wire wire(a, b);
  // Only port 7000 listens, which is why the dial to 7001 at the end is refused.
  auto l = b->ListenTCP(A("100.64.0.2"), 7000);
  ASSERT_TRUE(l.ok());
  // No host dialer is given; a captured address is dialled through the stack set below.
  auto c = NewConnector(NewResolver(nullptr, nullptr), 15s);
  c->SetTunnelRoutes(Overlay);
  c->SetStack(a);
  auto conn = c->AsDialer()(base::Context::Background(), "tcp", "100.64.0.2", 7000);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  // The local address belongs to the near stack, which shows that the connection went out through
  // it.
  EXPECT_EQ((*conn)->LocalAddr().Addr(), A("100.64.0.1"));
  auto peer = (*l)->Accept();
  ASSERT_TRUE(peer.ok());
  const Bytes hello{'h', 'i'};
  ASSERT_TRUE((*conn)->Write(hello).ok());
  Bytes buf(2);
  ASSERT_TRUE((*peer)->Read(buf).ok());
  EXPECT_EQ(buf, hello);
  // A refused attempt names the route and the address.
  auto refused = c->Dial(base::Context::Background(), "tcp", "100.64.0.2", 7001);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Message().starts_with("tunnel dial 100.64.0.2:7001: "))
      << refused.error().Message();
}

}  // namespace
}  // namespace corvane::userspace
