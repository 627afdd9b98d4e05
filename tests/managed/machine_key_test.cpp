/*
 * Checks how a machine key file is located, loaded and validated, how control-plane URLs are
 * compared, and how the poller turns loads and fetches into hook calls. The loader tests write
 * real files into a temporary directory per test, because mode, owner and link rules need a file
 * system. The poller tests swap the file, the device token and the request for lambdas that log
 * into one list, so the order of calls can be compared. Each step of the poller sequence builds on
 * what the poller remembers from the step before.
 */
#include "managed/machine_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/errors.h"
#include "base/sync.h"

namespace corvane::managed {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The network is a bare host; the https scheme in the expected URLs comes from the loader. The key
// text is what the table searches for in error messages.
constexpr const char* kGood =
    R"({"version":1,"network":"acme.corvane.example","machine_key":"mk-secret"})";

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/machine-key-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Only the name is set here. A test that puts nothing there sees a missing file, which the
    // ENOENT check relies on.
    path_ = (dir_ / "machinekey.conf").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces the config. The old file is removed first because an earlier case may have left it at
  // 0400, which a non-root user can't reopen for writing. The explicit chmod makes the mode
  // independent of the umask.
  void Put(const std::string& text, mode_t mode = 0600) {
    fs::remove(path_);
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // mode changes.
    std::ofstream(path_, std::ios::binary) << text;
    ::chmod(path_.c_str(), mode);
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(LoadTest, Table) {
  struct Case {
    std::string text;
    mode_t mode;
    std::string error;  // empty: loads
    std::string url;
  };
  // Well-formed JSON of just over 70000 bytes with supported fields: its size is the only reason
  // for the decode error expected below.
  const std::string big =
      R"({"version":1,"network":"a.b","machine_key":")" + std::string(70000, 'k') + "\"}";
  // Both 0600 and 0400 load, while 0644 and 0660 don't: access for group or others is what counts,
  // not one exact mode. White space may follow the object, but neither a second object nor other
  // text may.
  const Case cases[] = {
      {kGood, 0600, "", "https://acme.corvane.example"},
      {std::string(kGood) + " \n\t", 0400, "", "https://acme.corvane.example"},
      {R"({"version":1,"network":"acme.example:8443","machine_key":"k"})", 0600, "",
       "https://acme.example:8443"},
      {kGood, 0644, "machine key config must be owner-only", ""},
      {kGood, 0660, "machine key config must be owner-only", ""},
      {std::string(kGood) + kGood, 0600, "machine key config must contain one JSON object", ""},
      {std::string(kGood) + " x", 0600, "machine key config must contain one JSON object", ""},
      {R"({"version":1,"network":"a.b","machine_key":"k","extra":1})", 0600,
       "decode machine key config: unknown field \"extra\"", ""},
      {R"({"version":"1","network":"a.b","machine_key":"k"})", 0600,
       "decode machine key config: field \"version\": not an integer", ""},
      {"[1]", 0600, "decode machine key config: not a JSON object", ""},
      {"{", 0600, "decode machine key config:", ""},
      {"", 0600, "decode machine key config:", ""},
      {big, 0600, "decode machine key config:", ""},
      {R"({"version":2,"network":"a.b","machine_key":"k"})", 0600,
       "machine key config is incomplete or unsupported", ""},
      {R"({"version":1,"network":"a.b"})", 0600, "machine key config is incomplete or unsupported",
       ""},
      {R"({"version":1,"network":"","machine_key":"k"})", 0600,
       "machine key config is incomplete or unsupported", ""},
  };
  for (const Case& c : cases) {
    // Cut to 80 characters so that the 70000-byte case doesn't flood a failure report.
    SCOPED_TRACE(c.text.substr(0, 80));
    Put(c.text, c.mode);
    auto cfg = LoadMachineKey(path_);
    if (c.error.empty()) {
      ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
      EXPECT_EQ(cfg->ControlplaneURL(), c.url);
      continue;
    }
    ASSERT_FALSE(cfg.ok());
    // rfind from position 0 can only match at the start, so this is a prefix test. Cases that end
    // at "config:" leave the rest of the decoder's wording open.
    EXPECT_EQ(cfg.error().Message().rfind(c.error, 0), 0u) << "got: " << cfg.error().Message();
    // The key never shows in an error.
    EXPECT_EQ(cfg.error().Message().find("mk-secret"), std::string::npos);
  }
}

TEST_F(LoadTest, NetworkMustBeATenantDomain) {
  // Each entry is something other than a host with an optional port: a path, user info, a query, a
  // fragment, a port without a host, a space, or just a trailing slash.
  const char* bad[] = {
      "acme.example/path", "user@acme.example", "acme.example?q=1", "acme.example#frag", ":443",
      "acme example",      "acme.example/"};
  for (const char* network : bad) {
    SCOPED_TRACE(network);
    // The network is pasted in unescaped. That works because no entry holds a quote or backslash,
    // so the JSON stays valid and only the network rule can refuse it.
    Put(std::string(R"({"version":1,"machine_key":"k","network":")") + network + "\"}");
    auto cfg = LoadMachineKey(path_);
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().Message(), "machine key network must be a tenant domain");
  }
}

// Uses the same path in turn for a link, a folder, nothing and a foreign file; each stage is
// removed before the next one.
TEST_F(LoadTest, LinksFoldersAndOwners) {
  const std::string real = (dir_ / "real.conf").string();
  std::ofstream(real) << kGood;
  ::chmod(real.c_str(), 0600);
  // The target is a valid 0600 config, so the link itself is the only ground for refusal. ELOOP is
  // what open gives for a final symbolic link under O_NOFOLLOW.
  fs::create_symlink(real, path_);
  auto linked = LoadMachineKey(path_);
  ASSERT_FALSE(linked.ok());
  EXPECT_TRUE(linked.error().IsErrno(ELOOP)) << linked.error().Message();
  fs::remove(path_);

  // Mode 0700 gives nothing to group or others, so the refusal must come from the file type and
  // not from the mode rule.
  fs::create_directory(path_);
  ::chmod(path_.c_str(), 0700);
  auto folder = LoadMachineKey(path_);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().Message(), "machine key config must be a regular file");
  fs::remove(path_);

  EXPECT_TRUE(LoadMachineKey(path_).error().IsErrno(ENOENT));
  // Giving a file to another uid takes root, so other users skip this part. Root can read the file
  // whoever owns it, which leaves the owner check as the one to refuse it.
  if (::geteuid() == 0) {
    Put(kGood);
    ASSERT_EQ(::chown(path_.c_str(), 4321, 4321), 0);
    auto foreign = LoadMachineKey(path_);
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error().Message(), "machine key config owner must match effective uid");
  }
}

// The variable wins over the default and is trimmed at both ends; one holding only white space
// counts as unset. It is process-wide, so it is unset again before the last check.
TEST(MachineKeyPathTest, EnvironmentFirst) {
  ::setenv("CORVANE_MACHINE_KEY_FILE", "  /etc/corvane/mk.conf \n", 1);
  EXPECT_EQ(MachineKeyPath("/run/corvane/machinekey.conf"), "/etc/corvane/mk.conf");
  ::setenv("CORVANE_MACHINE_KEY_FILE", "  ", 1);
  EXPECT_EQ(MachineKeyPath("/run/corvane/machinekey.conf"), "/run/corvane/machinekey.conf");
  ::unsetenv("CORVANE_MACHINE_KEY_FILE");
  EXPECT_EQ(MachineKeyPath("/run/corvane/machinekey.conf"), "/run/corvane/machinekey.conf");
}

TEST(SameControlplaneDeploymentTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Scheme and port must agree, and the hosts must be equal apart from case or share a parent that
  // isn't a public suffix. For example, api.corvane.example and acme.corvane.example share
  // corvane.example. IP addresses match only when equal, and two identical strings without a host
  // still don't match.
  const Case cases[] = {
      {"https://acme.corvane.example", "https://ACME.Corvane.Example", true},
      {"https://api.corvane.example", "https://acme.corvane.example", true},
      {"https://api.corvane.example.", "https://acme.corvane.example", true},
      {"https://api.corvane.example:8443", "https://acme.corvane.example:8443", true},
      {"https://api.corvane.example:8443", "https://acme.corvane.example", false},
      {"https://api.corvane.example", "https://acme.other.example", false},
      {"http://api.corvane.example", "https://acme.corvane.example", false},
      {"http://api.corvane.example", "http://api.corvane.example", true},
      // Siblings directly under a public suffix are strangers.
      {"https://api.example", "https://acme.example", false},
      {"https://a.github.io", "https://b.github.io", false},
      {"https://a.co.uk", "https://b.co.uk", false},
      {"https://a.corvane.co.uk", "https://b.corvane.co.uk", true},
      {"https://10.0.0.1", "https://10.0.0.2", false},
      {"https://10.0.0.1", "https://10.0.0.1", true},
      {"https://localhost", "https://other", false},
      {"not a url", "https://acme.corvane.example", false},
      {"https://", "https://", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameControlplaneDeployment(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
  // Lower-cases the name and drops the trailing dot and the first label. An empty result means no
  // usable parent, as under a public suffix or for an IP address.
  EXPECT_EQ(SiblingParent("API.Corvane.Example."), "corvane.example");
  EXPECT_EQ(SiblingParent("a.github.io"), "");
  EXPECT_EQ(SiblingParent("2001:db8::1"), "");
}

// Zero selects the 60 s default; other values are clamped to 30 s to 3600 s, so -5 lands on the
// lower bound and not on the default.
TEST(MachineKeyRefreshDelayTest, Table) {
  EXPECT_EQ(MachineKeyRefreshDelay(0), 60s);
  EXPECT_EQ(MachineKeyRefreshDelay(10), 30s);
  EXPECT_EQ(MachineKeyRefreshDelay(-5), 30s);
  EXPECT_EQ(MachineKeyRefreshDelay(300), 300s);
  EXPECT_EQ(MachineKeyRefreshDelay(7200), 3600s);
}

// Records the poller's calls to the orchestrator and the control plane, in order.
struct Fake {
  std::vector<std::string> calls;
  // Must be set before the first poll, since Load() dereferences it without a check.
  std::optional<base::Result<MachineKeyConfig>> file;
  base::Result<agent::InternetSecurityConfig> reply = agent::InternetSecurityConfig{};
  std::string token;

  // The lambdas hold this object's address and read its fields when called. It must therefore
  // outlive the poller and stay in place, and a test can change the reply or token between polls.
  MachineKeyHooks Hooks() {
    MachineKeyHooks h;
    h.set_secret = [this](std::string s) { calls.push_back("secret=" + s); };
    h.set_controlplane_url = [this](std::string u) { calls.push_back("url=" + u); };
    h.set_secure_dns = [this](std::optional<agent::NetMapSecureDNS> s) {
      calls.push_back(s ? "dns=" + s->resolver_url + "|" + s->fallback + "|" + s->authorization
                        : "dns=none");
    };
    h.device_token = [this](const std::string& url) {
      calls.push_back("token-for=" + url);
      return token;
    };
    h.fetch = [this](const base::Context&, const std::string& url, const std::string& key,
                     const std::string& tok) {
      calls.push_back("fetch " + url + " " + key + " " + tok);
      return reply;
    };
    return h;
  }
  std::function<base::Result<MachineKeyConfig>(const std::string&)> Load() {
    return [this](const std::string&) { return *file; };
  }
  // Empties the log, so each expectation covers just the calls since the previous Take().
  std::vector<std::string> Take() { return std::exchange(calls, {}); }
};

// Fills in the URL by hand, because no loader runs in the poller tests.
MachineKeyConfig Config(std::string key) {
  MachineKeyConfig c{1, "acme.corvane.example", std::move(key)};
  c.controlplane_url = "https://acme.corvane.example";
  return c;
}

agent::InternetSecurityConfig Reply(std::int64_t refresh, bool dns = true) {
  agent::InternetSecurityConfig r;
  r.version = 1;
  if (dns) r.secure_dns = agent::InternetSecuritySecureDNS{"https://dns.acme/dns-query", "strict"};
  r.refresh_after_seconds = refresh;
  return r;
}

TEST(MachineKeyPollerTest, Sequence) {
  Fake f;
  MachineKeyPoller poller("/x/machinekey.conf", f.Hooks(), f.Load());
  const std::string url = "https://acme.corvane.example";

  // No file: the override and the secret go.
  f.file = base::Error::New("open: no such file");
  EXPECT_EQ(poller.PollOnce({}), 60s);
  EXPECT_EQ(f.Take(), (std::vector<std::string>{"secret=", "dns=none"}));

  // A new file: withdrawn first, then asked for, then installed.
  f.file = Config("k1");
  f.token = "dev-token";
  f.reply = Reply(10);
  // The server's 10 s is raised to the 30 s minimum.
  EXPECT_EQ(poller.PollOnce({}), 30s);
  EXPECT_EQ(f.Take(), (std::vector<std::string>{
                          "dns=none", "token-for=" + url, "fetch " + url + " k1 dev-token",
                          "secret=k1", "url=" + url, "dns=https://dns.acme/dns-query|strict|"}));

  // The same file again: no withdrawal before the request.
  f.token.clear();
  f.reply = Reply(7200);
  EXPECT_EQ(poller.PollOnce({}), 3600s);
  // Had the poller taken this for a new source, the first call would have been "dns=none".
  EXPECT_EQ(f.Take().front(), "token-for=" + url);

  // A server failure keeps the override; a rejected key withdraws it.
  f.reply = base::Error::New("unexpected status 502 from GET /api/v1/internet-security/config");
  EXPECT_EQ(poller.PollOnce({}), 60s);
  EXPECT_EQ(f.Take(), (std::vector<std::string>{"token-for=" + url, "fetch " + url + " k1 "}));
  f.reply = agent::ErrMachineKeyInvalid;
  EXPECT_EQ(poller.PollOnce({}), 60s);
  // The withdrawal is the last call: it follows the request that was rejected.
  EXPECT_EQ(f.Take().back(), "dns=none");

  // Only the key changed: withdrawn before the new request.
  f.file = Config("k2");
  f.reply = Reply(0, /*dns=*/false);
  EXPECT_EQ(poller.PollOnce({}), 60s);
  // The first "dns=none" is for the changed key, the second for a reply without secure DNS, which
  // also clears the secret.
  EXPECT_EQ(f.Take(), (std::vector<std::string>{"dns=none", "token-for=" + url,
                                                "fetch " + url + " k2 ", "secret=", "dns=none"}));

  // A file that fails to load forgets the source: the next good one withdraws first again.
  f.file = base::Error::New("machine key config must be owner-only");
  poller.PollOnce({});
  f.Take();
  f.file = Config("k2");
  f.reply = Reply(100);
  EXPECT_EQ(poller.PollOnce({}), 100s);
  // The key equals the one loaded before the failure, so a poller that still remembered it would
  // start with the token lookup.
  EXPECT_EQ(f.Take().front(), "dns=none");
}

TEST(MachineKeyPollerTest, RunPollsAtOnceOnWakeAndEndsWithTheContext) {
  std::mutex mu;
  int polls = 0;
  MachineKeyHooks h;
  h.set_secret = [](std::string) {};
  h.set_controlplane_url = [](std::string) {};
  h.set_secure_dns = [](std::optional<agent::NetMapSecureDNS>) {};
  // Every load fails, so the poller never reaches the token and fetch hooks, which are left unset.
  // The count needs the mutex because the loader runs on the other thread.
  MachineKeyPoller poller("/x", h, [&](const std::string&) -> base::Result<MachineKeyConfig> {
    std::lock_guard l(mu);
    ++polls;
    return base::Error::New("missing");
  });
  auto count = [&] {
    std::lock_guard l(mu);
    return polls;
  };
  base::Notify wake;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread run([&, c = ctx] { poller.Run(c, wake); });
  // Waits about 5 s, far less than the 60 s delay after a failed load, so a second poll in that
  // time comes from the wake signal.
  auto wait_for = [&](int n) {
    for (int i = 0; i < 5000 && count() < n; ++i) std::this_thread::sleep_for(1ms);
    return count() >= n;
  };
  ASSERT_TRUE(wait_for(1));
  wake.Signal();
  ASSERT_TRUE(wait_for(2));
  // Cancel has to precede join, or the thread would keep polling. Reading the count after join
  // shows that cancelling caused no extra poll.
  cancel();
  run.join();
  EXPECT_EQ(count(), 2);
}

}  // namespace
}  // namespace corvane::managed
