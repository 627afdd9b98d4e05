// The network-map stream against the control-plane double, with short limits and a recorded
// back-off in place of real waiting.

#include "agent/netmap_stream.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "agent/client.h"
#include "agent/errors.h"
#include "cp_double.h"
#include "doubles/runtime.h"
#include "doubles/wait.h"

namespace corvane::agent {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::CaptureLog;
using testing::ControlPlaneDouble;

// Boost.JSON's as_string throws when the value is not a string, so a header or query member of
// another type fails the test instead of being read as something else.
std::string Str(const boost::json::value& v) {
  return std::string(v.as_string());
}

// Drives a real Client against one control-plane double. A test scripts the double's netmap
// replies in order, calls Run, and then compares what was recorded: frames_, the link reports in
// link_, the back-offs in delays_ and the requests the double saw.
class NetmapStreamTest : public ::testing::Test {
 protected:
  // One double serves the whole suite, so whatever a test scripted or caused stays in it until the
  // next reset. SetUp relies on that reset to give each test an empty request list.
  static void SetUpTestSuite() { cp = new ControlPlaneDouble({"--keepalive-interval", "0"}); }
  static void TearDownTestSuite() {
    delete cp;
    cp = nullptr;
  }
  void SetUp() override {
    cp->Control("/control/reset");
    // The device has to be added after the reset, with the id and token the client below presents.
    cp->Control("/control/add_device", R"({"device_id":"dev-n","device_token":"tok-n"})");
    ClientOptions o;
    o.ca_file = cp->Ca();
    // Empty proxy settings choose a direct connection, which keeps the stream away from any proxy
    // in between.
    o.proxy = ProxySettings{};
    client_ = std::make_unique<Client>(corvane::testing::TestRuntime(), cp->Url(), "tok-n", "dev-n",
                                       "1.0", o);
    // A report becomes "up", or "down:" with the error's text, so that a whole sequence can be
    // compared as one list. mu_ covers the two recording callbacks; the tests read the lists
    // without it once Run has returned.
    client_->SetNetmapLinkObserver([this](bool up, const base::Error& err) {
      std::lock_guard lk(mu_);
      link_.push_back(up ? "up" : "down:" + err.Message());
    });
    log_ = CaptureLog::Install();
    options_.idle_timeout = seconds(30);
    // A draw from n values lies between 0 and n - 1, so this is the top one. A base delay of 1 s
    // is then expected as exactly 1500 ms.
    options_.rand = [](std::uint64_t n) { return n - 1; };  // the longest jitter
    // Notes the delay and returns at once. The result is false when the context is already done,
    // so a cancelled run is not told that its wait went through.
    options_.sleep = [this](const base::Context& ctx, base::Duration d) {
      std::lock_guard lk(mu_);
      delays_.push_back(d);
      return !ctx.Done();
    };
  }
  void TearDown() override { log_->Uninstall(); }

  // Runs the stream until stop_after frames arrived (then cancels) or it ends by itself.
  base::Error Run(std::size_t stop_after) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto [limit, cancel_limit] = base::WithTimeout(ctx, seconds(60));
    base::Error err = client_->RunNetmap(
        limit,
        [&](NetMapFrame f) {
          frames_.push_back(std::move(f));
          if (frames_.size() >= stop_after) cancel();
        },
        options_);
    cancel_limit();
    cancel();
    return err;
  }

  // Gives the version query of each netmap request in the order the requests came. One entry
  // stands for one connection, so the size of the list also counts the attempts.
  std::vector<std::string> Versions() {
    std::vector<std::string> out;
    for (const auto& r : cp->RequestsTo("/api/v1/device-agent/devices/dev-n/netmap"))
      out.push_back(Str(r.at("query").as_object().at("version")));
    return out;
  }

  static ControlPlaneDouble* cp;
  std::unique_ptr<Client> client_;
  std::shared_ptr<CaptureLog> log_;
  NetmapOptions options_;
  // Guards link_ and delays_ while the stream runs.
  std::mutex mu_;
  std::vector<std::string> link_;
  // Holds one entry for each back-off the stream asked for. A reconnect without a wait leaves
  // nothing here.
  std::vector<base::Duration> delays_;
  std::vector<NetMapFrame> frames_;
};

ControlPlaneDouble* NetmapStreamTest::cp = nullptr;

// The first connection delivers versions 5, 3 and 7 and then closes; the second delivers 8. Blank
// lines and keep-alives in between must not come out as frames.
TEST_F(NetmapStreamTest, VersionsRiseAcrossReconnects) {
  cp->Netmap(R"({"actions":[{"frame":{"version":5,"peers":[{"device_id":"a"}]}},{"blank":true},
    {"frame":{"version":3}},{"keepalive":true,"version":9},{"line":"{\"keepalive\":true,\"version\":9}"},
    {"frame":{"version":7,"self":{"hostname":"me"}}},{"close":true}]})");
  cp->Netmap(R"({"actions":[{"frame":{"version":8}},{"hold":true}]})");
  // Three frames come from the first connection, so the fourth can arrive only if the stream
  // reconnects after the close.
  EXPECT_TRUE(Run(4).Is(base::ErrCanceled));
  ASSERT_EQ(frames_.size(), 4u);
  EXPECT_EQ(frames_[0].version, 5);
  EXPECT_EQ(frames_[0].peers.at(0).device_id, "a");
  EXPECT_EQ(frames_[1].version, 3);  // delivered although older
  EXPECT_EQ(frames_[2].self.hostname, "me");
  // A first request asks from version 0. The second asks from 7, the version of the last frame
  // received, which is also the highest. The 9 carried by the two keep-alives does not count.
  EXPECT_EQ(Versions(), (std::vector<std::string>{"0", "7"}));
  auto reqs = cp->RequestsTo("/api/v1/device-agent/devices/dev-n/netmap");
  const auto& h = reqs[0].at("headers").as_object();
  EXPECT_EQ(Str(h.at("accept")), "application/x-ndjson");
  EXPECT_EQ(Str(h.at("authorization")), "Bearer tok-n");
  EXPECT_EQ(Str(reqs[0].at("query").as_object().at("resources")), "1");
  // A clean close is retried gently, at info level, after 1 s plus jitter.
  ASSERT_EQ(delays_.size(), 1u);
  // This is 1 s plus the longest jitter, half of it: 1000 + 500 ms.
  EXPECT_EQ(delays_[0], milliseconds(1500));
  EXPECT_EQ(log_->Lines("netmap.stream.retrying").size(), 1u);
  EXPECT_NE(log_->Lines("netmap.stream.retrying")[0].find("level=INFO"), std::string::npos);
  EXPECT_NE(log_->Lines("netmap.stream.retrying")[0].find("reason=closed_by_server"),
            std::string::npos);
  EXPECT_EQ(link_, (std::vector<std::string>{"up", "down:netmap: stream closed by server", "up"}));
}

// A refusal before any frame has arrived: the server names its own wait, and the stream tries
// again after at least that long.
TEST_F(NetmapStreamTest, ServiceUnavailableWithRetryAfter) {
  cp->Netmap(R"({"status":503,"headers":{"Retry-After":"5"},"body":{"code":"busy"}})");
  cp->Netmap(R"({"actions":[{"frame":{"version":1}},{"hold":true}]})");
  EXPECT_TRUE(Run(1).Is(base::ErrCanceled));
  ASSERT_EQ(delays_.size(), 1u);
  // Jitter is added on top of the server's 5 s and never taken off it. Half of 5 s is 2.5 s, which
  // gives the upper bound of 7.5 s.
  EXPECT_GE(delays_[0], seconds(5));
  EXPECT_LE(delays_[0], milliseconds(7500));
  auto lines = log_->Lines("netmap.stream.retrying");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=INFO"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("err=\"netmap: unexpected status 503\""), std::string::npos) << lines[0];
  // The first report is a "down" although no "up" came before it, because the very first
  // connection was refused.
  EXPECT_EQ(link_, (std::vector<std::string>{"down:netmap: unexpected status 503", "up"}));
  EXPECT_EQ(Versions().size(), 2u);
}

// The oversized line is 9437184 bytes, 9 MiB, against a limit of 8388608 bytes, 8 MiB. It costs
// the connection, not only the line.
TEST_F(NetmapStreamTest, OversizedLineIsRejectedAndReconnects) {
  cp->Netmap(
      R"({"actions":[{"frame":{"version":2}},{"oversized":9437184},{"frame":{"version":3}}]})");
  cp->Netmap(R"({"actions":[{"frame":{"version":4}},{"hold":true}]})");
  EXPECT_TRUE(Run(2).Is(base::ErrCanceled));
  ASSERT_EQ(frames_.size(), 2u);
  // The frame with version 3 was sent behind the long line and goes down with the connection, so
  // the second frame to arrive is the one from the new connection.
  EXPECT_EQ(frames_[1].version, 4);
  auto rejected = log_->Lines("netmap.frame.rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_NE(rejected[0].find("reason=too_large action=reconnect max_bytes=8388608"),
            std::string::npos)
      << rejected[0];
  // The reconnect asks from 2, the last version that was delivered before the long line.
  EXPECT_EQ(Versions(), (std::vector<std::string>{"0", "2"}));
  // An error, not a clean close: back-off at warning level.
  ASSERT_EQ(log_->Lines("netmap.stream.retrying").size(), 1u);
  EXPECT_NE(log_->Lines("netmap.stream.retrying")[0].find("level=WARN"), std::string::npos);
}

// Activity puts off the idle limit, and silence longer than the limit makes the stream reconnect.
TEST_F(NetmapStreamTest, SilenceExpiresTheStream) {
  // Longer than each scripted pause of 200 ms, so the stream may not expire before the hold.
  options_.idle_timeout = milliseconds(700);
  // Keep-alives and blank lines are activity; then silence.
  cp->Netmap(R"({"actions":[{"frame":{"version":1}},{"sleep":0.2},{"keepalive":true},{"sleep":0.2},
    {"blank":true},{"sleep":0.2},{"keepalive":true},{"hold":true}]})");
  cp->Netmap(R"({"actions":[{"frame":{"version":2}},{"hold":true}]})");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Run(2).Is(base::ErrCanceled));
  // The three pauses make 600 ms and the silence after the last keep-alive adds 700 ms, about 1300
  // ms in all; 50 ms is left for timer slack. A limit counted from the frame alone would expire
  // after about 700 ms and fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(1250));
  EXPECT_EQ(frames_.size(), 2u);
  auto expired = log_->Lines("netmap.stream.expired");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_NE(expired[0].find("idle_timeout=700ms action=reconnect"), std::string::npos)
      << expired[0];
  EXPECT_EQ(link_, (std::vector<std::string>{"up", "down:netmap stream idle timeout", "up"}));
}

// A line that cannot be decoded, here with a string as its version, ends the connection like a
// transport failure does. The next request asks from 6, the last version that decoded.
TEST_F(NetmapStreamTest, BrokenLineReconnects) {
  cp->Netmap(R"({"actions":[{"frame":{"version":6}},{"line":"{\"version\":\"seven\"}"}]})");
  cp->Netmap(R"({"actions":[{"frame":{"version":8}},{"hold":true}]})");
  EXPECT_TRUE(Run(2).Is(base::ErrCanceled));
  EXPECT_EQ(Versions(), (std::vector<std::string>{"0", "6"}));
  // The size is asserted because the next check indexes the list.
  ASSERT_EQ(link_.size(), 3u);
  // Only the start of the message is compared; the part after it describes the value that did not
  // fit.
  EXPECT_TRUE(link_[1].starts_with("down:netmap: decode frame: json: cannot unmarshal"))
      << link_[1];
}

// Some refusals cannot be mended by trying again, and RunNetmap returns them to its caller. Each
// case scripts one reply and expects one request, no back-off and no link report.
TEST_F(NetmapStreamTest, TerminalErrorsEndWithoutRetry) {
  // Pairs the double's reply with the error Run must return. A 401 without a body stands for an
  // invalid token, while a code in the body selects a more exact error.
  struct Case {
    std::string reply;
    base::Error want;
  } cases[] = {
      {R"({"status":401,"body":{"code":"device_owner_disabled"}})", ErrDeviceOwnerDisabled},
      {R"({"status":401})", ErrDeviceTokenInvalid},
      {R"({"status":403,"body":{"code":"device_blocked"}})", ErrBlockedByAdministrator},
      {R"({"status":403,"body":{"code":"tenant_suspended"}})", ErrTenantSuspendedByService},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.reply);
    // Without this reset the requests of the earlier cases would still be listed, and the check
    // for one request would fail from the second case on.
    cp->Control("/control/reset");
    cp->Control("/control/add_device", R"({"device_id":"dev-n","device_token":"tok-n"})");
    link_.clear();
    delays_.clear();
    cp->Netmap(tc.reply);
    // No frame comes, so nothing cancels the run: it returns only because the stream ends by
    // itself.
    base::Error err = Run(1);
    EXPECT_TRUE(err.Is(tc.want)) << err.Message();
    EXPECT_EQ(Versions().size(), 1u);
    EXPECT_TRUE(delays_.empty());
    EXPECT_TRUE(link_.empty());
  }
  // A sign-in policy refusal is retried, and the observer hears it.
  cp->Netmap(R"({"status":403,"body":{"code":"sign_in_policy_denied","reason":"mfa_required"}})");
  cp->Netmap(R"({"actions":[{"frame":{"version":1}},{"hold":true}]})");
  link_.clear();
  // No case above delivered a frame, so frames_ is still empty and the first frame here is the one
  // that stops the run.
  EXPECT_TRUE(Run(1).Is(base::ErrCanceled));
  EXPECT_EQ(link_, (std::vector<std::string>{"down:sign-in policy denied: mfa_required", "up"}));
}

// A re-enrolment replaced the token while the connection's request was out: the 401 it gets
// ends nothing, and the stream opens again at once with the new token.
TEST_F(NetmapStreamTest, A401ForAReplacedTokenReconnectsAtOnce) {
  const std::string path = "/api/v1/device-agent/devices/dev-n/netmap";
  // The double holds the first request until the release and then handles it in the ordinary way,
  // with the tokens it knows by that time.
  cp->Respond(R"({"method":"GET","path":")" + path + R"(","hold":true,"pass":true})");
  cp->Netmap(R"({"actions":[{"frame":{"version":3}},{"hold":true}]})");
  base::Error err;
  std::thread run([&] { err = Run(1); });
  // The token may change only once the request is held. Changed earlier, the request could go out
  // with the new token and there would be no 401 to test.
  ASSERT_TRUE(corvane::testing::WaitFor([&] {
    auto r = cp->RequestsTo(path);
    return !r.empty() && r[0].contains("held");
  }));
  // Both sides learn the new token before the release. The held request still carries tok-n, which
  // the double then refuses.
  cp->Control("/control/add_device", R"({"device_id":"dev-n","device_token":"tok-n2"})");
  client_->SetDeviceToken("tok-n2");
  cp->Control("/control/release");
  run.join();
  EXPECT_TRUE(err.Is(base::ErrCanceled)) << err.Message();
  ASSERT_EQ(frames_.size(), 1u);
  auto reqs = cp->RequestsTo(path);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].at("status").as_int64(), 401);
  EXPECT_EQ(Str(reqs[1].at("headers").as_object().at("authorization")), "Bearer tok-n2");
  // No back-off was asked for, and the observer below hears nothing of the 401; only the log tells
  // of the reconnect.
  EXPECT_TRUE(delays_.empty());
  EXPECT_EQ(link_, (std::vector<std::string>{"up"}));
  auto retrying = log_->Lines("netmap.stream.retrying");
  ASSERT_EQ(retrying.size(), 1u);
  EXPECT_NE(retrying[0].find("reason=device_token_replaced"), std::string::npos) << retrying[0];
}

// Next takes the time the stream was healthy and the error that ended it, and returns the delay
// with the log level. The two draws mark the ends of the jitter: one gives the bare delay, the
// other one and a half times that.
TEST(NetmapRetryPolicy, Delays) {
  auto longest = [](std::uint64_t n) { return n - 1; };
  auto none = [](std::uint64_t) { return std::uint64_t{0}; };
  const auto status = [](int code, std::optional<int> retry_after) {
    // The last member tells a missing Retry-After from one of zero seconds.
    NetmapStatusError e{code,
                        retry_after ? base::Duration(seconds(*retry_after)) : base::Duration(),
                        retry_after.has_value()};
    return base::Error::WithValue(e, "netmap: unexpected status");
  };
  const base::Error transport = base::Error::New("connection reset");
  {
    NetmapRetry r(none);
    std::vector<long> got;
    for (int i = 0; i < 9; ++i)
      got.push_back(std::chrono::duration_cast<seconds>(r.Next({}, transport).first).count());
    // The delay doubles from 1 s to 32 s; the next step would be 64 s and is held at 60 s.
    EXPECT_EQ(got, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  }
  {
    NetmapRetry r(longest);
    auto [d, level] = r.Next({}, status(503, 120));
    // The cap applies after the jitter as well: even with the longest draw the wait does not pass
    // 60 s.
    EXPECT_EQ(d, seconds(60));  // capped
    EXPECT_EQ(level, base::LogLevel::kInfo);
  }
  {
    NetmapRetry r(longest);
    auto [d, level] = r.Next({}, status(503, 5));
    // The server's 5 s plus half of it as jitter.
    EXPECT_EQ(d, milliseconds(7500));
    EXPECT_EQ(level, base::LogLevel::kInfo);
  }
  {
    NetmapRetry r(longest);
    (void)r.Next({}, transport);
    auto [d, level] = r.Next({}, status(429, 5));  // not gentle: 2 s grows, 5 s wins
    EXPECT_EQ(d, milliseconds(7500));
    // A 429 is logged as a warning here although it carries a Retry-After, unlike the 503 above.
    EXPECT_EQ(level, base::LogLevel::kWarn);
  }
  {
    // Healthy for 10 s, then a transport error: counted afresh as the first failure.
    NetmapRetry r(longest);
    // After waits of 1, 2, 4, 8 and 16 s the next would start from 32 s if the healthy time did
    // not clear the count.
    for (int i = 0; i < 5; ++i) (void)r.Next({}, transport);
    auto [d, level] = r.Next(seconds(10), transport);
    EXPECT_EQ(d, milliseconds(1500));
    EXPECT_EQ(r.Failures(), 1);
    // An empty error stands for a clean close. After a healthy stream it is no failure: the count
    // goes back to 0, and the wait is the gentle 1 s plus jitter.
    auto [d2, level2] = r.Next(seconds(30), base::Error());
    EXPECT_EQ(d2, milliseconds(1500));
    EXPECT_EQ(level2, base::LogLevel::kInfo);
    EXPECT_EQ(r.Failures(), 0);
  }
  {
    // A server that keeps closing a short-lived stream: three gentle retries, then growth.
    NetmapRetry r(none);
    std::vector<std::pair<long, base::LogLevel>> got;
    for (int i = 0; i < 6; ++i) {
      // Each stream lived 1 s, too short to clear the count. The first three closes wait 1 s at
      // info level; the fourth is treated as a failure and waits 2 s at warning level.
      auto [d, level] = r.Next(seconds(1), base::Error());
      got.emplace_back(std::chrono::duration_cast<seconds>(d).count(), level);
    }
    using L = base::LogLevel;
    EXPECT_EQ(got, (std::vector<std::pair<long, base::LogLevel>>{{1, L::kInfo},
                                                                 {1, L::kInfo},
                                                                 {1, L::kInfo},
                                                                 {2, L::kWarn},
                                                                 {4, L::kWarn},
                                                                 {8, L::kWarn}}));
  }
}

// A Retry-After is a number of seconds or one of the three HTTP date forms. A usable value is
// brought into the range of 0 to 60 s.
TEST(NetmapRetryPolicy, RetryAfterForms) {
  using namespace std::chrono;
  // The clock stands at 08:49:30, so a date of 08:49:37 is 7 s ahead.
  const base::SystemTime now =
      sys_days(year(1994) / November / 6) + hours(8) + minutes(49) + seconds(30);
  // No value means the header is ignored, which is not the same as zero, a wait that is already
  // over. A number too long to read is ignored, while 120 and a far-off date are capped.
  struct Case {
    const char* value;
    std::optional<base::Duration> want;
  } cases[] = {
      {"", std::nullopt},
      {"5", seconds(5)},
      {"+5", seconds(5)},
      {"0", seconds(0)},
      {"120", seconds(60)},
      {"-1", std::nullopt},
      {"5s", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT", seconds(7)},
      {"Sunday, 06-Nov-94 08:49:37 GMT", seconds(7)},
      {"Sun Nov  6 08:49:37 1994", seconds(7)},
      {"Sun, 06 Nov 1994 08:49:00 GMT", seconds(0)},   // in the past
      {"Sun, 06 Nov 1994 09:49:37 GMT", seconds(60)},  // capped
      {"Fri, 31 Dec 9999 23:59:59 GMT", seconds(60)},  // past the clock's range: capped too
      {"Mon, 01 Jan 0001 00:00:00 GMT", seconds(0)},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"06 Nov 1994 08:49:37 GMT", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRetryAfter(c.value, now), c.want) << c.value;
  // With an empty body the error keeps the status and the Retry-After, so NetmapRetry can use
  // both.
  base::Error err = NetmapResponseError(503, "5", "", now);
  ASSERT_NE(err.As<NetmapStatusError>(), nullptr);
  EXPECT_EQ(err.Message(), "netmap: unexpected status 503");
  EXPECT_TRUE(err.As<NetmapStatusError>()->has_retry_after);
  // A known code in the body wins over the plain status error.
  EXPECT_EQ(NetmapResponseError(403, "", R"({"code":"device_blocked"})", now),
            ErrBlockedByAdministrator);
  // A body that is not JSON must not hide the status: the caller still gets a status error with
  // 403 in it.
  EXPECT_EQ(NetmapResponseError(403, "", "junk", now).As<NetmapStatusError>()->status, 403);
}

}  // namespace
}  // namespace corvane::agent
