#include "runtime/autoenroll.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "cpurl/cpurl.h"
#include "daemon/errors.h"

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;

// The process log as lines, for the duration of a test.
class LogLines {
 public:
  LogLines() : saved_(base::log::DefaultHandler()) {
    base::log::SetDefault(std::make_shared<base::TextHandler>(
        [this](std::string_view line) {
          std::lock_guard lk(mu_);
          lines_.emplace_back(line);
        },
        base::LogLevel::kDebug));
  }
  ~LogLines() { base::log::SetDefault(saved_); }
  std::string All() {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::shared_ptr<base::LogHandler> saved_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(AutoEnroll, ParseTable) {
  struct Case {
    const char* name;
    std::string key, server, host;
    bool insecure;
    std::string reason;  // empty: enabled
    std::string err;     // substring of the error
    std::string url;     // normalised URL when enabled
    std::string hostname;
  };
  const std::vector<Case> cases = {
      {"no key", "", "https://cp.example", "", false, "no_auth_key", "", "", ""},
      {"only spaces", "   ", "https://cp.example", "", false, "invalid_auth_key",
       "CORVANE_AUTH_KEY is set but contains only whitespace", "", ""},
      {"embedded newline", "ab\ncd", "https://cp.example", "", false, "invalid_auth_key",
       "no embedded whitespace or control characters", "", ""},
      {"embedded no-break space",
       "ab\xc2\xa0"
       "cd",
       "https://cp.example", "", false, "invalid_auth_key", "no embedded whitespace", "", ""},
      {"C1 control",
       "ab\xc2\x85"
       "cd",
       "https://cp.example", "", false, "invalid_auth_key", "no embedded whitespace", "", ""},
      {"surrounding newlines trimmed", "\nkey-1\n", "https://cp.example", "", false, "", "",
       "https://cp.example", ""},
      {"default server needs the switch", "k", "", "", false, "invalid_login_server",
       "controlplane URL must use https (set CORVANE_INSECURE_HTTP=1", "", ""},
      {"default server with the switch", "k", "  ", "", true, "", "", "http://localhost:8080", ""},
      {"capitals and trailing slashes", "k", "HTTPS://CP.Example.COM/Base/Path//", " h1 ", false,
       "", "", "https://cp.example.com/Base/Path", "h1"},
      {"hyphens only host name", "k", "https://cp.example", "---", false, "invalid_hostname",
       "daemon: hostname must contain at least one letter or digit", "", ""},
      {"ftp scheme", "k", "ftp://cp.example", "", false, "invalid_login_server",
       "must use https (got", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AutoEnrollDecision d = ParseAutoEnrollEnv(c.key, c.server, c.host, c.insecure);
    EXPECT_EQ(d.reason, c.reason);
    EXPECT_EQ(d.spec.enabled, c.reason.empty());
    if (c.err.empty()) {
      EXPECT_FALSE(d.err) << d.err.Message();
    } else {
      EXPECT_NE(d.err.Message().find(c.err), std::string::npos) << d.err.Message();
    }
    if (d.spec.enabled) {
      EXPECT_EQ(d.spec.controlplane_url, c.url);
      EXPECT_EQ(d.spec.hostname, c.hostname);
      EXPECT_EQ(d.spec.auth_key, std::string(base::TrimSpace(c.key)));
    }
  }
  EXPECT_TRUE(ParseAutoEnrollEnv("k", "", "", false).err.Is(cpurl::ErrInsecureScheme));
  EXPECT_TRUE(ParseAutoEnrollEnv("k", "https://a", "-", false).err.Is(daemon::ErrInvalidHostname));
}

// A password in the login server's URL reaches neither the error nor the log line.
TEST(AutoEnroll, LoginServerCredentialsNeverLogged) {
  LogLines log;
  const std::string server = "https://alice:s3cret@cp.example/x";
  AutoEnrollDecision d = ParseAutoEnrollEnv("key-xyz", server, "", false);
  EXPECT_EQ(d.reason, "invalid_login_server");
  EXPECT_EQ(d.err.Message().find("s3cret"), std::string::npos) << d.err.Message();
  EXPECT_NE(d.err.Message().find("https://cp.example/x"), std::string::npos) << d.err.Message();
  LogAutoEnrollDecision(d, server);
  const std::string all = log.All();
  EXPECT_NE(all.find("msg=managed.auto_enroll.skipped"), std::string::npos) << all;
  EXPECT_NE(all.find("controlplane=https://cp.example/x"), std::string::npos) << all;
  EXPECT_EQ(all.find("s3cret"), std::string::npos) << all;
  EXPECT_EQ(all.find("alice"), std::string::npos) << all;
  EXPECT_EQ(all.find("key-xyz"), std::string::npos) << all;

  EXPECT_EQ(RedactURLUserinfo("https://u:p@h:1/a@b"), "https://h:1/a@b");
  EXPECT_EQ(RedactURLUserinfo("https://h/p"), "https://h/p");
  EXPECT_EQ(RedactURLUserinfo("not a url"), "not a url");
}

TEST(AutoEnroll, DecisionLogLevels) {
  LogLines log;
  LogAutoEnrollDecision(ParseAutoEnrollEnv("", "", "", false), "");
  LogAutoEnrollDecision(ParseAutoEnrollEnv("  ", "", "", false), "");
  LogAutoEnrollDecision(ParseAutoEnrollEnv("the-key", "https://CP.example/", "", false),
                        "https://CP.example/");
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("level=INFO msg=managed.auto_enroll.skipped reason=no_auth_key"),
            std::string::npos);
  EXPECT_NE(lines[1].find("level=ERROR msg=managed.auto_enroll.skipped reason=invalid_auth_key"),
            std::string::npos);
  EXPECT_NE(lines[2].find("level=INFO msg=managed.auto_enroll.started "
                          "controlplane=https://cp.example\n"),
            std::string::npos)
      << lines[2];
  EXPECT_EQ(log.All().find("the-key"), std::string::npos);
}

// The delays between attempts, as the sleep seam sees them.
struct Recorder {
  std::vector<base::Duration> waits;
  SleepFunc Sleep() {
    return [this](const base::Context&, base::Duration d) {
      waits.push_back(d);
      return true;
    };
  }
};

TEST(AutoEnroll, RetriesDoubleToOneMinuteThenUp) {
  LogLines log;
  Recorder rec;
  int attempts = 0, ups = 0;
  AutoEnroll(
      base::Context::Background(),
      [&](const base::Context&) {
        return ++attempts < 9 ? base::Error::New("dial tcp: connection refused") : base::Error();
      },
      [&](const base::Context&) {
        ++ups;
        return base::Error();
      },
      rec.Sleep());
  EXPECT_EQ(attempts, 9);
  EXPECT_EQ(ups, 1);
  const std::vector<base::Duration> want = {2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
  EXPECT_EQ(rec.waits, want);
  const std::string all = log.All();
  for (const char* next : {"next_retry=2s", "next_retry=32s", "next_retry=1m0s"})
    EXPECT_NE(all.find(next), std::string::npos) << next;
  EXPECT_NE(all.find("msg=managed.auto_enroll.succeeded"), std::string::npos);
}

TEST(AutoEnroll, FinalErrorsStopWithTheirHint) {
  struct Case {
    base::Error err;
    std::string hint;
  };
  const std::vector<Case> cases = {
      {base::Error::Wrap("register", daemon::ErrAccessTokenRejected), "check CORVANE_AUTH_KEY"},
      {daemon::ErrEnrollDeviceBlocked, "unblock it in the Admin Console"},
      {daemon::ErrInvalidHostname, "check CORVANE_HOSTNAME"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hint);
    LogLines log;
    Recorder rec;
    int attempts = 0, ups = 0;
    AutoEnroll(
        base::Context::Background(),
        [&](const base::Context&) {
          ++attempts;
          return c.err;
        },
        [&](const base::Context&) {
          ++ups;
          return base::Error();
        },
        rec.Sleep());
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(ups, 0);
    EXPECT_TRUE(rec.waits.empty());
    const std::string all = log.All();
    EXPECT_NE(all.find("level=ERROR msg=managed.auto_enroll.rejected action=stop"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find(c.hint), std::string::npos) << all;
  }
}

TEST(AutoEnroll, EndsQuietlyWhenTheContextEnds) {
  LogLines log;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  int attempts = 0;
  AutoEnroll(
      ctx,
      [&](const base::Context&) {
        ++attempts;
        return base::Error::New("unavailable");
      },
      nullptr,
      [&](const base::Context&, base::Duration) {
        cancel();
        return false;
      });
  EXPECT_EQ(attempts, 1);
  const std::string all = log.All();
  EXPECT_NE(all.find("next_retry=2s"), std::string::npos);
  EXPECT_EQ(all.find("succeeded"), std::string::npos);
  EXPECT_EQ(all.find("rejected"), std::string::npos);
}

TEST(AutoEnroll, UpFailureIsLogged) {
  LogLines log;
  AutoEnroll(
      base::Context::Background(), [](const base::Context&) { return base::Error(); },
      [](const base::Context&) { return daemon::ErrNotEnrolled; }, nullptr);
  EXPECT_NE(log.All().find("level=ERROR msg=managed.auto_enroll.up_failed"), std::string::npos);
}

}  // namespace
}  // namespace corvane::runtime
