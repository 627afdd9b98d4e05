/*
 * Checks a SOCKS5 server-side negotiation against hand-written client bytes, with no socket
 * involved. Negotiate plays the connection: it hands over as many bytes as the negotiation asks
 * for, gathers the answers, and condenses the end state into an Outcome that the case tables
 * compare. One table runs with no credentials configured, the other with a user and password. The
 * answer to an accepted CONNECT is not part of those exchanges; it is built by Reply, which has
 * its own test.
 */
#include "userspace/socks5_negotiation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::userspace::socks5 {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Holds either an error or a destination: host and port keep their defaults unless the negotiation
// finished without an error.
struct Outcome {
  Bytes answers;    // everything written to the client
  std::string err;  // "" when a destination was taken, "unfinished" when bytes ran out
  std::string host;
  int port = 0;
  std::size_t unread = 0;
};

// Feeds the client's bytes in the pieces the negotiation asks for.
Outcome Negotiate(const Bytes& client, const ProxyAuth* auth) {
  Negotiation n(auth);
  Outcome o;
  std::size_t pos = 0;
  // Stops at a verdict or when fewer bytes remain than the next piece needs. Since pos advances
  // only by amounts that fit, the unsigned subtraction cannot wrap.
  while (!n.Finished() && client.size() - pos >= n.Need()) {
    const std::size_t need = n.Need();
    auto a = n.Feed({client.data() + pos, need});
    pos += need;
    o.answers.insert(o.answers.end(), a.begin(), a.end());
  }
  o.unread = client.size() - pos;
  // Running out of input is told apart first, so a truncated client is not mistaken for one whose
  // destination was accepted.
  if (!n.Finished()) {
    o.err = "unfinished";
  } else if (n.Err()) {
    o.err = n.Err().Message();
  } else {
    o.host = n.Dst().host;
    o.port = n.Dst().port;
  }
  return o;
}

const Bytes kGreet{5, 1, 0};
const Bytes kMethodNone{5, 0};
const Bytes kConnectV4{5, 1, 0, 1, 10, 0, 0, 7, 0x1f, 0x90};
// A refusal still has the full reply shape: an IPv4 address and port, all zero, follow the code.
Bytes Failure(std::uint8_t rep) {
  return {5, rep, 0, 1, 0, 0, 0, 0, 0, 0};
}

TEST(Socks5Negotiation, WithoutCredentials) {
  // Rejected inputs end at the byte that decides them: BIND stops after the four-byte header, so
  // asking for the address first would yield "unfinished" instead of code 7. The name case also
  // shows that a nonzero reserved byte (7) is accepted and letter case is kept.
  struct Case {
    const char* what;
    Bytes client;
    Bytes answers;
    std::string err, host;
    int port = 0;
  } cases[] = {
      {"IPv4", Cat({kGreet, kConnectV4}), kMethodNone, "", "10.0.0.7", 8080},
      {"IPv6",
       Cat({kGreet, {5, 1, 0, 4, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 22}}),
       kMethodNone, "", "fd00::9", 22},
      {"name as sent", Cat({kGreet, {5, 1, 7, 3, 4}, Text("Db.x"), {0, 80}}), kMethodNone, "",
       "Db.x", 80},
      {"several methods", Cat({{5, 3, 2, 1, 0}, kConnectV4}), kMethodNone, "", "10.0.0.7", 8080},
      {"no methods", {5, 0}, {5, 0xFF}, "socks: no acceptable auth method", "", 0},
      {"only user and password", {5, 1, 2}, {5, 0xFF}, "socks: no acceptable auth method", "", 0},
      {"version 4", {4, 1}, {}, "socks: unsupported version 4", "", 0},
      {"request version", Cat({kGreet, {4, 1, 0, 1}}), kMethodNone, "socks: bad request version",
       "", 0},
      {"BIND", Cat({kGreet, {5, 2, 0, 1}}), Cat({kMethodNone, Failure(7)}),
       "socks: unsupported command", "", 0},
      {"UDP ASSOCIATE", Cat({kGreet, {5, 3, 0, 1}}), Cat({kMethodNone, Failure(7)}),
       "socks: unsupported command", "", 0},
      {"address type 2", Cat({kGreet, {5, 1, 0, 2}}), Cat({kMethodNone, Failure(8)}),
       "socks: unsupported address type", "", 0},
      {"port 0", Cat({kGreet, {5, 1, 0, 1, 10, 0, 0, 7, 0, 0}}), Cat({kMethodNone, Failure(8)}),
       "socks: bad destination", "", 0},
      {"empty name", Cat({kGreet, {5, 1, 0, 3, 0, 0, 80}}), Cat({kMethodNone, Failure(8)}),
       "socks: bad destination", "", 0},
      {"cut short", Cat({kGreet, {5, 1, 0, 3, 9}, Text("short")}), kMethodNone, "unfinished", "",
       0},
  };
  for (const Case& c : cases) {
    const Outcome o = Negotiate(c.client, nullptr);
    EXPECT_EQ(o.answers, c.answers) << c.what;
    EXPECT_EQ(o.err, c.err) << c.what;
    EXPECT_EQ(o.host, c.host) << c.what;
    EXPECT_EQ(o.port, c.port) << c.what;
    // For a truncated request, the leftover depends on the size of the piece being waited for, so
    // it is not checked.
    if (c.err != "unfinished") {
      EXPECT_EQ(o.unread, 0u) << c.what;
    }
  }
}

TEST(Socks5Negotiation, WithCredentials) {
  const ProxyAuth auth{"alice", "s3cret"};
  const ProxyAuth empty{"", ""};
  // Offers both no authentication (0) and user/password (2); with credentials configured, 2 must
  // be chosen although 0 is listed first.
  const Bytes greet{5, 2, 0, 2}, chosen{5, 2};
  // Each length travels in a single byte, so u and p must not exceed 255 characters.
  auto creds = [](std::string_view u, std::string_view p) {
    return Cat({{1, static_cast<std::uint8_t>(u.size())},
                Text(u),
                {static_cast<std::uint8_t>(p.size())},
                Text(p)});
  };
  struct Case {
    const char* what;
    const ProxyAuth* auth;
    Bytes client;
    Bytes answers;
    std::string err;
  } cases[] = {
      {"right", &auth, Cat({greet, creds("alice", "s3cret"), kConnectV4}), Cat({chosen, {1, 0}}),
       ""},
      {"wrong password", &auth, Cat({greet, creds("alice", "s3cre")}), Cat({chosen, {1, 1}}),
       "socks: authentication failed"},
      {"wrong user", &auth, Cat({greet, creds("bob", "s3cret")}), Cat({chosen, {1, 1}}),
       "socks: authentication failed"},
      {"empty against set", &auth, Cat({greet, creds("", "")}), Cat({chosen, {1, 1}}),
       "socks: authentication failed"},
      {"empty against empty", &empty, Cat({greet, creds("", ""), kConnectV4}),
       Cat({chosen, {1, 0}}), ""},
      {"auth version 5", &auth, Cat({greet, {5, 5}}), chosen, "socks: unsupported auth version 5"},
      {"no authentication only", &auth, kGreet, {5, 0xFF}, "socks: no acceptable auth method"},
  };
  for (const Case& c : cases) {
    const Outcome o = Negotiate(c.client, c.auth);
    EXPECT_EQ(o.answers, c.answers) << c.what;
    EXPECT_EQ(o.err, c.err) << c.what;
    EXPECT_EQ(o.unread, 0u) << c.what;
    if (c.err.empty()) {
      EXPECT_EQ(o.host + ":" + std::to_string(o.port), "10.0.0.7:8080") << c.what;
    }
  }
}

TEST(Socks5Negotiation, Replies) {
  // Port 4242 is 0x1092, sent high byte first.
  EXPECT_EQ(Reply(0, base::MustParseAddrPort("100.64.0.2:4242")),
            (Bytes{5, 0, 0, 1, 100, 64, 0, 2, 0x10, 0x92}));
  // An IPv4-mapped IPv6 address goes out as plain IPv4, type 1 with four bytes.
  EXPECT_EQ(Reply(0, base::MustParseAddrPort("[::ffff:10.1.2.3]:80")),
            (Bytes{5, 0, 0, 1, 10, 1, 2, 3, 0, 80}));
  EXPECT_EQ(Reply(0, base::MustParseAddrPort("[fd00::1]:1")),
            (Bytes{5, 0, 0, 4, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}));
  // A default AddrPort, as there is no bound address on failure, is encoded as zero IPv4 and port
  // 0.
  EXPECT_EQ(Reply(5, base::AddrPort()), Failure(5));
}

}  // namespace
}  // namespace corvane::userspace::socks5
