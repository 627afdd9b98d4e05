#include "nat/stun.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/format.h"
#include "doubles/stun_server.h"
#include "nat/stun_internal.h"

namespace corvane::nat {
namespace {

std::vector<std::uint8_t> Header(std::uint16_t type, std::size_t size = 20) {
  std::vector<std::uint8_t> m(size);
  m[0] = static_cast<std::uint8_t>(type >> 8);
  m[1] = static_cast<std::uint8_t>(type);
  m[4] = 0x21;
  m[5] = 0x12;
  m[6] = 0xA4;
  m[7] = 0x42;
  return m;
}

TEST(IsBindingResponse, Table) {
  auto badCookie = Header(0x0101);
  badCookie[7] = 0x43;
  // A WireGuard handshake response of the right size: type 2, then zeros.
  std::vector<std::uint8_t> wgResponse(92);
  wgResponse[0] = 2;
  auto wgLike = Header(0x0101);  // a WireGuard message has a zero second byte, so never 0x01
  wgLike[1] = 0;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> msg;
    bool want;
  } cases[] = {
      {"success response", Header(0x0101), true},
      {"error response", Header(0x0111), true},
      {"success response with attributes", Header(0x0101, 32), true},
      {"binding request", Header(0x0001), false},
      {"indication", Header(0x0011), false},
      {"other method's success", Header(0x0103), false},
      {"19 bytes", Header(0x0101, 19), false},
      {"empty", {}, false},
      {"wrong cookie", badCookie, false},
      {"zero second byte", wgLike, false},
      {"wireguard response", wgResponse, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBindingResponse(c.msg), c.want) << c.name;
}

const TxID kID = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

std::vector<std::uint8_t> Attr(std::uint16_t type, std::vector<std::uint8_t> value, bool pad = true) {
  std::vector<std::uint8_t> a = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                                 static_cast<std::uint8_t>(value.size() >> 8),
                                 static_cast<std::uint8_t>(value.size())};
  for (std::uint8_t b : value) a.push_back(b);  // insert() trips a false -Warray-bounds in g++ 12
  while (pad && a.size() % 4) a.push_back(0);
  return a;
}

// An address value: reserved byte, family, port, four address bytes (as they go on the wire).
std::vector<std::uint8_t> AddrValue(std::uint8_t family, std::uint16_t port, std::array<std::uint8_t, 4> a) {
  return {0, family, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), a[0], a[1], a[2], a[3]};
}

// 192.0.2.1:1000 as MAPPED-ADDRESS and 198.51.100.7:4242 as XOR-MAPPED-ADDRESS.
const auto kMapped = Attr(kAttrMappedAddress, AddrValue(1, 1000, {192, 0, 2, 1}));
const auto kXor = Attr(kAttrXorMappedAddress,
                       AddrValue(1, 4242 ^ 0x2112, {198 ^ 0x21, 51 ^ 0x12, 100 ^ 0xA4, 7 ^ 0x42}));

std::vector<std::uint8_t> Response(std::vector<std::vector<std::uint8_t>> attrs, int declared = -1,
                                   std::uint16_t type = 0x0101, const TxID& id = kID) {
  auto m = Header(type);
  std::copy(id.begin(), id.end(), m.begin() + 8);
  for (const auto& a : attrs) m.insert(m.end(), a.begin(), a.end());
  const std::size_t len = declared >= 0 ? static_cast<std::size_t>(declared) : m.size() - 20;
  m[2] = static_cast<std::uint8_t>(len >> 8);
  m[3] = static_cast<std::uint8_t>(len);
  return m;
}

TEST(ParseBindingResponse, Table) {
  auto noCookie = Response({kXor});
  noCookie[5] = 0;
  TxID other = kID;
  other[11] = 99;
  auto overrun = kXor;
  overrun[3] = 40;  // declares more value bytes than there are
  struct Case {
    const char* name;
    std::vector<std::uint8_t> msg;
    std::string want;  // endpoint text or error text
  } cases[] = {
      {"xor mapped", Response({kXor}), "198.51.100.7:4242"},
      {"mapped only", Response({kMapped}), "192.0.2.1:1000"},
      {"xor wins after mapped", Response({kMapped, kXor}), "198.51.100.7:4242"},
      {"xor wins before mapped", Response({kXor, kMapped}), "198.51.100.7:4242"},
      {"ipv6 xor falls back to mapped",
       Response({Attr(kAttrXorMappedAddress, std::vector<std::uint8_t>(20, 0x02)), kMapped}),
       "192.0.2.1:1000"},
      {"later mapped replaces earlier",
       Response({kMapped, Attr(kAttrMappedAddress, AddrValue(1, 7, {10, 0, 0, 1}))}), "10.0.0.1:7"},
      {"unknown attributes skipped", Response({Attr(0x8022, {'a', 'b', 'c'}), kXor}), "198.51.100.7:4242"},
      {"last attribute without padding", Response({kMapped, Attr(0x8022, {'a'}, false)}), "192.0.2.1:1000"},
      {"overrunning attribute stops the walk; earlier mapped counts", Response({kMapped, overrun}),
       "192.0.2.1:1000"},
      {"trailing bytes beyond the declared length ignored", Response({kMapped, kXor}, 12), "192.0.2.1:1000"},
      {"too short", Header(0x0101, 19), "stun response too short: 19 bytes"},
      {"error response", Response({kXor}, -1, 0x0111), "unexpected stun message type: 0x0111"},
      {"request", Response({}, -1, 0x0001), "unexpected stun message type: 0x0001"},
      {"no cookie", noCookie, "stun response missing magic cookie (rfc 3489 server?)"},
      {"other transaction", Response({kXor}, -1, 0x0101, other), "stun transaction id mismatch"},
      {"declared past the end", Response({kXor}, 16), "stun response truncated"},
      {"no address", Response({Attr(0x8022, {'x'})}), "no mapped address attribute in stun response"},
      {"short xor only", Response({Attr(kAttrXorMappedAddress, {0, 1, 0, 0})}),
       "no mapped address attribute in stun response"},
  };
  for (const auto& c : cases) {
    auto got = parseBindingResponse(c.msg, kID);
    EXPECT_EQ(got ? got->String() : got.error().Message(), c.want) << c.name;
  }
}

TEST(ParseAddressAttributes, Errors) {
  EXPECT_EQ(parseXorMappedAddress(std::vector<std::uint8_t>(7)).error().Message(), "xor-mapped-address too short");
  EXPECT_EQ(parseXorMappedAddress(AddrValue(2, 1, {})).error().Message(), "xor-mapped-address: unsupported family 2");
  EXPECT_EQ(parseMappedAddress(std::vector<std::uint8_t>(4)).error().Message(), "mapped-address too short");
  EXPECT_EQ(parseMappedAddress(AddrValue(2, 1, {})).error().Message(), "mapped-address: unsupported family 2");
}

TEST(BuildBindingRequest, HeaderOnly) {
  const auto m = buildBindingRequest(kID);
  const std::vector<std::uint8_t> want = {0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(std::vector<std::uint8_t>(m.begin(), m.end()), want);
  auto a = newTransactionID(), b = newTransactionID();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST(DedupeNonEmpty, KeepsFirstOccurrenceInOrder) {
  EXPECT_EQ(dedupeNonEmpty({"", "b:1", "a:1", "", "b:1", "c:1", "a:1"}),
            (std::vector<std::string>{"b:1", "a:1", "c:1"}));
  EXPECT_TRUE(dedupeNonEmpty({"", ""}).empty());
}

TEST(ResolveUDP4, Table) {
  struct Case {
    const char* server;
    std::string want;
  } cases[] = {
      {"192.0.2.1:3478", "192.0.2.1:3478"},
      {"[::ffff:192.0.2.1]:3478", "192.0.2.1:3478"},
      {"localhost:19302", "127.0.0.1:19302"},
      {"[::1]:3478", "::1 is not ipv4"},
      {"192.0.2.1:70000", "port \"70000\": strconv.ParseUint: parsing \"70000\": value out of range"},
      {"192.0.2.1:x", "port \"x\": strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"192.0.2.1", "address 192.0.2.1: missing port in address"},
      {"::1:3478", "address ::1:3478: too many colons in address"},
  };
  for (const auto& c : cases) {
    auto got = resolveUDP4(base::Context::Background(), c.server);
    EXPECT_EQ(got ? got->String() : got.error().Message(), c.want) << c.server;
  }
}

TEST(DefaultSTUNServers, TwoOn19302ThenOneOn3478) {
  const auto& s = DefaultSTUNServers();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_TRUE(s[0].ends_with(":19302") && s[1].ends_with(":19302") && s[2].ends_with(":3478"));
}

// An exchange that records what it was given and answers from a script.
struct ScriptedExchange {
  struct Call {
    std::vector<std::uint8_t> request;
    base::AddrPort server;
    base::Duration wait;  // time left on the context it got
  };
  std::mutex mu;
  std::vector<Call> calls;
  std::function<base::Result<std::vector<std::uint8_t>>(const Call&, int n)> answer;

  Exchange Fn() {
    return [this](const base::Context& ctx, std::span<const std::uint8_t> req, base::AddrPort server)
               -> base::Result<std::vector<std::uint8_t>> {
      Call c{{req.begin(), req.end()}, server, *ctx.Deadline() - base::RealClock().Now()};
      int n;
      {
        std::lock_guard lock(mu);
        calls.push_back(c);
        n = static_cast<int>(calls.size());
      }
      return answer(c, n);
    };
  }
};

TEST(BindingOver, ResendsTheSameRequestWithDoublingWaits) {
  ScriptedExchange ex;
  ex.answer = [](const ScriptedExchange::Call& c, int n) -> base::Result<std::vector<std::uint8_t>> {
    if (n <= 3) return base::ErrDeadlineExceeded;
    return corvane::testing::SuccessFor(c.request, base::MustParseAddrPort("203.0.113.9:777"));
  };
  auto got = bindingOver(base::Context::Background(), "192.0.2.1:3478", ex.Fn());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->String(), "203.0.113.9:777");
  ASSERT_EQ(ex.calls.size(), 4u);
  const base::Duration want[] = {std::chrono::milliseconds(500), std::chrono::seconds(1),
                                 std::chrono::seconds(2), std::chrono::seconds(4)};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(ex.calls[i].request, ex.calls[0].request) << i;
    EXPECT_EQ(ex.calls[i].server.String(), "192.0.2.1:3478");
    EXPECT_LE(ex.calls[i].wait, want[i]) << i;
    EXPECT_GT(ex.calls[i].wait, want[i] - std::chrono::milliseconds(200)) << i;
  }
}

TEST(BindingOver, OtherErrorsAndTheCallersEndStopAtOnce) {
  ScriptedExchange ex;
  ex.answer = [](const ScriptedExchange::Call&, int) -> base::Result<std::vector<std::uint8_t>> {
    return base::Error::New("send stun request: refused");
  };
  EXPECT_EQ(bindingOver(base::Context::Background(), "192.0.2.1:1", ex.Fn()).error().Message(),
            "send stun request: refused");
  EXPECT_EQ(ex.calls.size(), 1u);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ScriptedExchange ex2;
  ex2.answer = [&, cancel = cancel](const ScriptedExchange::Call&, int) -> base::Result<std::vector<std::uint8_t>> {
    cancel();
    return base::ErrDeadlineExceeded;
  };
  auto got = bindingOver(ctx, "192.0.2.1:1", ex2.Fn());
  EXPECT_TRUE(got.error().Is(base::ErrCanceled));
  EXPECT_EQ(ex2.calls.size(), 1u);
  EXPECT_EQ(bindingOver(base::Context::Background(), "[::1]:1", ex.Fn()).error().Message(),
            "resolve: ::1 is not ipv4");
}

TEST(DiscoverOver, FirstSuccessWinsAndEachServerIsAskedOnce) {
  ScriptedExchange ex;
  ex.answer = [](const ScriptedExchange::Call& c, int) -> base::Result<std::vector<std::uint8_t>> {
    if (c.server.String() == "192.0.2.1:1") return base::Error::New("refused");
    return corvane::testing::SuccessFor(c.request, base::MustParseAddrPort("198.51.100.7:4000"));
  };
  auto got = DiscoverOver(base::Context::Background(), {"", "192.0.2.1:1", "192.0.2.2:1", "192.0.2.1:1"}, ex.Fn());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->String(), "198.51.100.7:4000");
  EXPECT_LE(ex.calls.size(), 2u);
}

TEST(DiscoverOver, EveryFailureIsListed) {
  ScriptedExchange ex;
  ex.answer = [](const ScriptedExchange::Call& c, int) -> base::Result<std::vector<std::uint8_t>> {
    auto bad = corvane::testing::SuccessFor(c.request, {});
    bad[1] = 0x11;  // an error response
    return bad;
  };
  EXPECT_EQ(DiscoverOver(base::Context::Background(), {"", ""}, ex.Fn()).error().Message(),
            "no stun servers provided");
  auto got = DiscoverOver(base::Context::Background(), {"192.0.2.1:1", "[::1]:2"}, ex.Fn());
  const std::string text = got.error().Message();
  EXPECT_EQ(text.rfind("stun over shared socket: ", 0), 0u) << text;
  EXPECT_NE(text.find("192.0.2.1:1: unexpected stun message type: 0x0111"), std::string::npos) << text;
  EXPECT_NE(text.find("[::1]:2: resolve: ::1 is not ipv4"), std::string::npos) << text;
}

}  // namespace
}  // namespace corvane::nat
