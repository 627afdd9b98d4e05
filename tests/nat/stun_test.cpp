/*
 * Checks the parts of the STUN client around the actual socket: cleaning the server list,
 * resolving a server to IPv4, and the request logic for one server and for several. The request
 * functions take the exchange as a parameter, so a scripted one can record each request and return
 * a chosen reply or error. A timeout is simply returned at once, which lets the resend schedule be
 * tested without waiting it out.
 */
#include "nat/stun.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/format.h"
#include "doubles/stun_server.h"
#include "nat/stun_internal.h"

namespace corvane::nat {
namespace {

TEST(DedupeNonEmpty, KeepsFirstOccurrenceInOrder) {
  EXPECT_EQ(DedupeNonEmpty({"", "b:1", "a:1", "", "b:1", "c:1", "a:1"}),
            (std::vector<std::string>{"b:1", "a:1", "c:1"}));
  EXPECT_TRUE(DedupeNonEmpty({"", ""}).empty());
}

// The column want holds the endpoint on success and otherwise the exact error text. An IPv4-mapped
// address is accepted and comes out as plain IPv4, whereas ::1 is refused. An IPv6 address without
// brackets fails because its colons cannot be told from the one before the port.
TEST(ResolveUDP4, Table) {
  struct Case {
    const char* server;
    std::string want;
  } cases[] = {
      {"192.0.2.1:3478", "192.0.2.1:3478"},
      {"[::ffff:192.0.2.1]:3478", "192.0.2.1:3478"},
      {"localhost:19302", "127.0.0.1:19302"},
      {"[::1]:3478", "::1 is not ipv4"},
      {"192.0.2.1:70000",
       "port \"70000\": strconv.ParseUint: parsing \"70000\": value out of range"},
      {"192.0.2.1:x", "port \"x\": strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"192.0.2.1", "address 192.0.2.1: missing port in address"},
      {"::1:3478", "address ::1:3478: too many colons in address"},
  };
  for (const auto& c : cases) {
    auto got = ResolveUDP4(base::Context::Background(), c.server);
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

  // The returned function refers to this object, which therefore has to outlive every call made
  // through it.
  Exchange Fn() {
    return [this](const base::Context& ctx, std::span<const std::uint8_t> req,
                  base::AddrPort server) -> base::Result<std::vector<std::uint8_t>> {
      // Dereferences the deadline unchecked, so the code under test has to pass a context that has
      // one, even when its own caller's has none.
      Call c{{req.begin(), req.end()}, server, *ctx.Deadline() - base::RealClock().Now()};
      int n;
      {
        std::lock_guard lock(mu);
        calls.push_back(c);
        // The number of this call, counting from 1, taken under the lock so that parallel calls
        // get different numbers. The answer itself runs outside the lock.
        n = static_cast<int>(calls.size());
      }
      return answer(c, n);
    };
  }
};

TEST(BindingOver, ResendsTheSameRequestWithDoublingWaits) {
  ScriptedExchange ex;
  ex.answer = [](const ScriptedExchange::Call& c,
                 int n) -> base::Result<std::vector<std::uint8_t>> {
    // Three timeouts and then a success make four calls, one for each of the waits 500 ms, 1 s, 2
    // s and 4 s.
    if (n <= 3) return base::ErrDeadlineExceeded;
    return corvane::testing::SuccessFor(c.request, base::MustParseAddrPort("203.0.113.9:777"));
  };
  auto got = BindingOver(base::Context::Background(), "192.0.2.1:3478", ex.Fn());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->String(), "203.0.113.9:777");
  ASSERT_EQ(ex.calls.size(), 4u);
  const base::Duration want[] = {std::chrono::milliseconds(500), std::chrono::seconds(1),
                                 std::chrono::seconds(2), std::chrono::seconds(4)};
  for (int i = 0; i < 4; ++i) {
    // Identical bytes include the transaction ID, so a late reply to an earlier sending still
    // matches.
    EXPECT_EQ(ex.calls[i].request, ex.calls[0].request) << i;
    EXPECT_EQ(ex.calls[i].server.String(), "192.0.2.1:3478");
    // Some time passes between setting the deadline and measuring it, so the rest is never above
    // the nominal wait. The slack of 200 ms is below every step: the second call must see more
    // than 800 ms and at most 1 s.
    EXPECT_LE(ex.calls[i].wait, want[i]) << i;
    EXPECT_GT(ex.calls[i].wait, want[i] - std::chrono::milliseconds(200)) << i;
  }
}

// Only a timeout of the single attempt leads to a resend. Any other error is returned unchanged
// after one call.
TEST(BindingOver, OtherErrorsAndTheCallersEndStopAtOnce) {
  ScriptedExchange ex;
  ex.answer = [](const ScriptedExchange::Call&, int) -> base::Result<std::vector<std::uint8_t>> {
    return base::Error::New("send stun request: refused");
  };
  EXPECT_EQ(BindingOver(base::Context::Background(), "192.0.2.1:1", ex.Fn()).error().Message(),
            "send stun request: refused");
  EXPECT_EQ(ex.calls.size(), 1u);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ScriptedExchange ex2;
  ex2.answer = [&, cancel = cancel](const ScriptedExchange::Call&,
                                    int) -> base::Result<std::vector<std::uint8_t>> {
    // Cancels the caller's context and then reports a timeout, which by itself would mean trying
    // again. The caller's end has to take precedence, giving ErrCanceled after one call.
    cancel();
    return base::ErrDeadlineExceeded;
  };
  auto got = BindingOver(ctx, "192.0.2.1:1", ex2.Fn());
  EXPECT_TRUE(got.error().Is(base::ErrCanceled));
  EXPECT_EQ(ex2.calls.size(), 1u);
  EXPECT_EQ(BindingOver(base::Context::Background(), "[::1]:1", ex.Fn()).error().Message(),
            "resolve: ::1 is not ipv4");
}

// One server's refusal must not end the search while another can still answer. Dropping the empty
// entry and the repeated one leaves two servers.
TEST(DiscoverOver, FirstSuccessWinsAndEachServerIsAskedOnce) {
  ScriptedExchange ex;
  ex.answer = [](const ScriptedExchange::Call& c, int) -> base::Result<std::vector<std::uint8_t>> {
    if (c.server.String() == "192.0.2.1:1") return base::Error::New("refused");
    return corvane::testing::SuccessFor(c.request, base::MustParseAddrPort("198.51.100.7:4000"));
  };
  auto got = DiscoverOver(base::Context::Background(),
                          {"", "192.0.2.1:1", "192.0.2.2:1", "192.0.2.1:1"}, ex.Fn());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->String(), "198.51.100.7:4000");
  // An upper bound only, because the second server may win before the first has been asked.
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
  // One server fails by its reply and the other before anything is sent; the joined text has to
  // name both with their reasons.
  auto got = DiscoverOver(base::Context::Background(), {"192.0.2.1:1", "[::1]:2"}, ex.Fn());
  const std::string text = got.error().Message();
  EXPECT_EQ(text.rfind("stun over shared socket: ", 0), 0u) << text;
  EXPECT_NE(text.find("192.0.2.1:1: unexpected stun message type: 0x0111"), std::string::npos)
      << text;
  EXPECT_NE(text.find("[::1]:2: resolve: ::1 is not ipv4"), std::string::npos) << text;
}

}  // namespace
}  // namespace corvane::nat
