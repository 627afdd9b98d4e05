/*
 * Tests the gateway in two layers: framing functions that turn netmap entries into resources,
 * identities and upstreams, and a whole PAMRuntime run over a live base::Runtime. The framing
 * tests call the free functions directly, while the fixture's Make builds gateways whose mode,
 * environment and redirect each test picks. Frames go in through ApplyFrame, and results come back
 * as blocked targets, slots and log events. LogLines swaps the process-wide default log handler to
 * capture those events, so tests that use it must not run at the same time in one process. Key
 * material comes from running openssl and ssh-keygen, which must be installed.
 */
#include "runtime/pam_runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "base/log.h"
#include "base/runtime.h"
#include "base/task_group.h"
#include "ssh/tool.h"

namespace corvane::runtime {
namespace {

using ssh::testing::RunTool;
using ssh::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// Captures what is logged through the default handler while the object lives, down to debug level.
// The handler points back at this object, so it must stay where it was built. Nested captures have
// to end in reverse order, because each one restores the handler it found.
class LogLines {
 public:
  LogLines() : saved_(base::log::DefaultHandler()) {
    base::log::SetDefault(std::make_shared<base::TextHandler>(
        [this](std::string_view line) {
          std::lock_guard lk(mu_);
          all_ += line;
        },
        base::LogLevel::kDebug));
  }
  // Puts the old handler back before the members are destroyed, so new log calls no longer reach
  // this buffer.
  ~LogLines() { base::log::SetDefault(saved_); }
  std::string All() {
    std::lock_guard lk(mu_);
    return all_;
  }
  // Counts lines by searching for the event between "msg=" and a space. The closing space stops
  // prefixes from matching: "pam.ca_key" does not count "msg=pam.ca_key.applied ". An event must
  // therefore be followed by another field on its line to be counted.
  int Count(std::string_view event) {
    const std::string all = All();
    const std::string needle = "msg=" + std::string(event) + " ";
    int n = 0;
    for (auto p = all.find(needle); p != std::string::npos; p = all.find(needle, p + 1)) ++n;
    return n;
  }

 private:
  std::shared_ptr<base::LogHandler> saved_;
  std::mutex mu_;
  std::string all_;
};

// Holds an X.509 CA certificate and an ed25519 SSH CA key pair, written to one temporary
// directory. The constructor uses EXPECT because gtest's ASSERT macros cannot be used in
// constructors; a failed tool run marks the test that first called F() and carries on.
struct Fixtures {
  TempDir dir;
  std::string ca_pem, ssh_ca_pub, ssh_ca_key;
  Fixtures() {
    const std::string key = dir / "ca.key", cert = dir / "ca.crt";
    EXPECT_EQ(RunTool("openssl ecparam -name prime256v1 -genkey -noout -out " + key +
                      " && openssl req -x509 -new -key " + key +
                      " -subj '/CN=Org CA' -days 30 -out " + cert)
                  .status,
              0);
    ca_pem = RunTool("cat " + cert).out;
    ssh_ca_key = dir / "ssh_ca";
    // The empty passphrase lets the private key file be loaded without a prompt, which
    // EnvironmentReadOnce depends on.
    EXPECT_EQ(RunTool("ssh-keygen -q -N '' -t ed25519 -f " + ssh_ca_key).status, 0);
    ssh_ca_pub = RunTool("cat " + ssh_ca_key + ".pub").out;
  }
};

// Builds the key material on the first call and shares it with later tests. The object is never
// deleted, so the key file paths stay usable until the process ends.
Fixtures& F() {
  static Fixtures* f = new Fixtures();
  return *f;
}

// Builds an entry that framing accepts when given an IPv4 address and a port in range; tests then
// spoil one field at a time. The port is an int so that values such as 65536 can be passed in.
agent::NetMapPrivilegedResource SSHResource(std::string id, std::string address, int port) {
  agent::NetMapPrivilegedResource r;
  r.id = std::move(id);
  r.name = "db";
  r.protocol = "ssh";
  r.address = std::move(address);
  r.port = port;
  r.allowed_sources = {"100.64.0.7"};
  r.ssh = agent::NetMapPrivilegedSSH{{"alice"}, F().ssh_ca_pub, "SHA256:x"};
  return r;
}

agent::NetMapPrivilegedResource WebAppResource(std::string id, std::string address,
                                               std::string upstream) {
  agent::NetMapPrivilegedResource r;
  r.id = std::move(id);
  r.name = "wiki";
  r.protocol = "web_app";
  r.address = std::move(address);
  r.port = 443;
  r.host_names = {"wiki.corp.test"};
  agent::NetMapPrivilegedWebApp w;
  w.upstream = std::move(upstream);
  w.ca_certificate = F().ca_pem;
  w.ca_fingerprint = "SHA256:org";
  w.issuer = "https://id.corp.test";
  r.web_app = w;
  return r;
}

// Separates three outcomes: entries dropped with a log line, entries dropped silently because of
// their protocol, and entries kept although their settings are missing or unusable. Only a bad
// target or protocol removes an entry here; bad settings just log an event.
TEST(FramePAMResources, KeepsOrRefusesEachEntry) {
  struct Case {
    const char* name;
    agent::NetMapPrivilegedResource in;
    bool kept;
    const char* log;  // event expected, or ""
  };
  // A mapped address is refused as a target even though it stands for an IPv4 one. As an allowed
  // source the same form is accepted and unmapped, as the next test shows.
  auto mapped = SSHResource("mapped", "::ffff:10.0.0.1", 22);
  auto upper = SSHResource("upper", "10.0.0.1", 22);
  upper.protocol = "SSH";
  auto other = SSHResource("other", "10.0.0.1", 22);
  other.protocol = "rdp";
  auto no_ssh = SSHResource("no-ssh", "10.0.0.1", 22);
  no_ssh.ssh.reset();
  auto bad_key = SSHResource("bad-key", "10.0.0.1", 22);
  bad_key.ssh->ca_public_key = "ssh-ed25519 AAAA-garbage";
  // The base entry has no kubernetes settings. The two variants are copied from it before their
  // settings are added, so the base still serves as the "without settings" case.
  agent::NetMapPrivilegedResource kube;
  kube.id = "kube";
  kube.protocol = "kubernetes";
  kube.address = "10.0.0.2";
  kube.port = 6443;
  auto kube_bad = kube;
  kube_bad.id = "kube-bad";
  kube_bad.kubernetes = agent::NetMapPrivilegedKubernetes{"not pem", "SHA256:k"};
  auto kube_ok = kube;
  kube_ok.id = "kube-ok";
  kube_ok.kubernetes = agent::NetMapPrivilegedKubernetes{F().ca_pem, "SHA256:k"};
  auto web_no = WebAppResource("web-no", "10.0.0.3", "http://10.0.0.9:8080");
  web_no.web_app.reset();
  const std::vector<Case> cases = {
      {"port 0", SSHResource("p0", "10.0.0.1", 0), false, "pam.resource.skipped"},
      {"port 65536", SSHResource("p65536", "10.0.0.1", 65536), false, "pam.resource.skipped"},
      {"IPv6", SSHResource("v6", "fd00::1", 22), false, "pam.resource.skipped"},
      {"IPv4-mapped", mapped, false, "pam.resource.skipped"},
      {"upper-case protocol", upper, false, ""},
      {"other protocol", other, false, ""},
      {"ssh without settings", no_ssh, true, "pam.resource.ca_public_key_invalid"},
      {"ssh with a bad key", bad_key, true, "pam.resource.ca_public_key_invalid"},
      {"ssh", SSHResource("ok", "10.0.0.1", 22), true, ""},
      {"kubernetes without settings", kube, true, "pam.resource.ca_certificate_invalid"},
      {"kubernetes with a bad CA", kube_bad, true, "pam.resource.ca_certificate_invalid"},
      {"kubernetes", kube_ok, true, ""},
      {"web app without settings", web_no, true, "pam.resource.web_app_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps the count of one from including lines of earlier cases.
    LogLines logs;
    const auto out = FramePAMResources({c.in});
    EXPECT_EQ(out.size(), c.kept ? 1u : 0u);
    if (*c.log) {
      EXPECT_EQ(logs.Count(c.log), 1) << logs.All();
      EXPECT_THAT(logs.All(), HasSubstr("resource_id=" + c.in.id));
    } else {
      // The capture takes debug lines too, so an empty text means that nothing was logged at any
      // level from debug up.
      EXPECT_EQ(logs.All(), "");
    }
  }
}

// Three sources go in and two come out: the unparsable one is left out without costing the
// resource its place, and the mapped one becomes plain 100.64.0.7. The entry without ssh settings
// is still framed, with no usernames and no key.
TEST(FramePAMResources, CopiesSettingsAndUnmapsSources) {
  auto r = SSHResource("ok", "10.0.0.1", 22);
  r.allowed_sources = {"::ffff:100.64.0.7", "not an address", "100.64.0.9"};
  auto no_ssh = SSHResource("no-ssh", "10.0.0.2", 22);
  no_ssh.ssh.reset();
  const auto out = FramePAMResources({r, no_ssh});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].target.String(), "10.0.0.1:22");
  ASSERT_EQ(out[0].allowed.size(), 2u);
  EXPECT_EQ(out[0].allowed[0].String(), "100.64.0.7");
  EXPECT_EQ(out[0].allowed[1].String(), "100.64.0.9");
  EXPECT_EQ(out[0].usernames, std::vector<std::string>{"alice"});
  EXPECT_TRUE(out[0].ca_public_key.has_value());
  EXPECT_TRUE(out[1].usernames.empty());
  EXPECT_FALSE(out[1].ca_public_key.has_value());
}

TEST(FramePAMResources, WebAppWithBadRulesIsKeptBareAndItsUpstreamListed) {
  auto good = WebAppResource("good", "10.0.0.3", "http://10.0.0.9:8080");
  auto bad = WebAppResource("bad", "10.0.0.4", "http://10.0.0.10:80");
  bad.web_app->rules = {{"explode", {}, {}, {}}};
  auto bad_addr = WebAppResource("bad-addr", "fd00::4", "https://10.0.0.11:8443");
  auto named = WebAppResource("named", "10.0.0.5", "http://wiki.internal:80");
  LogLines logs;
  const auto out = FramePAMResources({good, bad, bad_addr, named});
  ASSERT_EQ(out.size(), 3u);
  // The settings and the serving CA go together: a usable app has both, a refused one has neither.
  EXPECT_TRUE(out[0].web_app && out[0].serving_ca);
  EXPECT_FALSE(out[1].web_app || out[1].serving_ca);
  EXPECT_EQ(logs.Count("pam.resource.web_app_invalid"), 2) << logs.All();
  std::vector<std::string> ups;
  for (const auto& u : FrameWebAppUpstreams({good, bad, bad_addr, named}))
    ups.push_back(u.String());
  EXPECT_EQ(ups, (std::vector<std::string>{"10.0.0.9:8080", "10.0.0.10:80", "10.0.0.11:8443"}));
}

// An identity without a parsable source is left out, whether the source is blank or nonsense. The
// others keep their frame order, and a mapped source is unmapped.
TEST(FramePAMIdentities, LeavesOutUnparsableSourcesAndKeepsOrder) {
  const auto out = FramePAMIdentities({{"100.64.0.9", "bob", {"ops"}, {"g1"}},
                                       {"", "nobody", {}, {}},
                                       {"nonsense", "nobody", {}, {}},
                                       {"::ffff:100.64.0.7", "alice", {}, {}}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].user, "bob");
  EXPECT_EQ(out[0].group_ids, std::vector<std::string>{"g1"});
  EXPECT_EQ(out[1].source.String(), "100.64.0.7");
}

TEST(ParseOverlayIPv4, PrefixPlainOrNone) {
  EXPECT_EQ(ParseOverlayIPv4("100.64.0.5/32")->String(), "100.64.0.5");
  EXPECT_EQ(ParseOverlayIPv4("100.64.0.5/10")->String(), "100.64.0.5");
  EXPECT_EQ(ParseOverlayIPv4("100.64.0.5")->String(), "100.64.0.5");
  EXPECT_FALSE(ParseOverlayIPv4("nonsense").has_value());
  EXPECT_FALSE(ParseOverlayIPv4("").has_value());
}

// A zero duration is the starting state and gives one second. After 32 the doubled value would be
// 64, which is cut to 60 and stays there.
TEST(PAMRuntime, KeysBackoffDoublesFromOneSecondToAMinute) {
  std::vector<long> seen;
  base::Duration b{};
  for (int i = 0; i < 8; ++i) {
    b = PAMRuntime::NextKeysBackoff(b);
    seen.push_back(std::chrono::duration_cast<std::chrono::seconds>(b).count());
  }
  EXPECT_EQ(seen, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60}));
}

// Gives each test its own event runtime and state directory, and keeps every gateway that Make
// builds so that TearDown can close it.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { rt_ = std::move(base::Runtime::Start(2).value()); }
  // Gateways hold a raw pointer to the runtime, so they are closed and let go before it shuts
  // down. Close runs a second time on gateways that a test closed itself, so it has to tolerate
  // repeated calls.
  void TearDown() override {
    for (auto& r : made_) r->Close();
    made_.clear();
    rt_->Shutdown();
  }
  // Builds a gateway with the given mode, environment and redirect. New can return null, which is
  // passed on unrecorded, so callers assert the result before using it.
  std::shared_ptr<PAMRuntime> Make(bool userspace, std::map<std::string, std::string> env = {},
                                   std::shared_ptr<PAMRedirect> redirect = nullptr) {
    PAMRuntime::Deps deps;
    deps.rt = rt_.get();
    deps.ctx = base::Context::Background();
    deps.state_dir = dir_.Path();
    deps.userspace = userspace;
    deps.redirect = std::move(redirect);
    // The map is captured by value because the parameter is gone once Make returns. A name not in
    // the map reads as an empty string, so tests do not depend on the real environment.
    deps.env = [env](const std::string& name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    auto r = PAMRuntime::New(std::move(deps));
    if (r) made_.push_back(r);
    return r;
  }
  static agent::NetMapFrame Frame(std::vector<agent::NetMapPrivilegedResource> resources) {
    agent::NetMapFrame f;
    f.self.overlay_ipv4 = "100.64.0.5/10";
    f.self.privileged_resources = std::move(resources);
    return f;
  }
  static std::vector<std::string> Text(const std::vector<filter::Blocked>& list) {
    std::vector<std::string> out;
    for (const auto& b : list) {
      out.push_back(std::string(b.proto == filter::Proto::kTcp ? "tcp " : "udp ") + b.dst.String());
    }
    return out;
  }

  TempDir dir_;
  std::unique_ptr<base::Runtime> rt_;
  std::vector<std::shared_ptr<PAMRuntime>> made_;
};

TEST_F(RuntimeTest, EnvironmentReadOnce) {
  LogLines logs;
  auto r = Make(true, {{"CORVANE_PAM_RECORDING", "Stderr"},
                       {"CORVANE_SSH_VAULT_MOUNT", "ssh"},
                       {"CORVANE_SSH_CA_KEY_FILE", F().ssh_ca_key + ", /nonexistent/key"}});
  // "Stderr" is not an accepted recording mode, so the gateway logs one event, falls back to
  // "file" and records under the state directory.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->recording_mode(), "file");
  EXPECT_EQ(r->RecordingDir(), dir_.Path() + "/recordings");
  EXPECT_EQ(logs.Count("pam.recording.invalid"), 1);
  // One unreadable file: no key at all.
  EXPECT_EQ(logs.Count("pam.ca_key.load_failed"), 1);
  EXPECT_EQ(logs.Count("pam.ca_key.applied"), 0);
  // A blank Vault address: the other Vault settings are not looked at.
  EXPECT_THAT(logs.All(), Not(HasSubstr("pam.vault")));

  // This capture takes over from the first, so the counts below belong to the second gateway
  // alone.
  LogLines again;
  auto good = Make(true, {{"CORVANE_PAM_RECORDING_DIR", " /var/rec "},
                          {"CORVANE_SSH_CA_KEY_FILE", F().ssh_ca_key}});
  ASSERT_TRUE(good);
  // The blanks around the configured directory are trimmed.
  EXPECT_EQ(good->RecordingDir(), "/var/rec");
  EXPECT_EQ(again.Count("pam.ca_key.applied"), 1);
}

// Each held pointer is one slot, given back when its last owner lets go. The two limits are
// checked apart: 64 for one source, 512 for the gateway.
TEST_F(RuntimeTest, SlotsPerSourceAndInAll) {
  auto r = Make(true);
  ASSERT_TRUE(r);
  const auto a = *base::ParseAddr("100.64.0.7");
  std::vector<std::shared_ptr<void>> held;
  for (int i = 0; i < PAMRuntime::kSlotsPerSource; ++i) {
    held.push_back(r->Acquire(a));
    ASSERT_TRUE(held.back());
  }
  EXPECT_FALSE(r->Acquire(a));  // the 65th from one source
  held.pop_back();
  EXPECT_TRUE(r->Acquire(a));  // given back, taken again (and released at once)
  // Other sources fill the rest: 512 in all.
  for (int i = 0; held.size() < PAMRuntime::kSlots; ++i) {
    auto s = r->Acquire(*base::ParseAddr("100.64.1." + std::to_string(i / 60 + 1)));
    ASSERT_TRUE(s) << held.size();
    held.push_back(s);
  }
  // This source holds nothing yet, so the refusal can only come from the overall limit.
  EXPECT_FALSE(r->Acquire(*base::ParseAddr("100.64.9.9")));
  held.clear();
  EXPECT_TRUE(r->Acquire(*base::ParseAddr("100.64.9.9")));
}

TEST_F(RuntimeTest, BlockListInUserSpaceMode) {
  auto r = Make(true);
  ASSERT_TRUE(r);
  // A web app served at its own upstream address, one with a translated twin, a duplicate.
  r->ApplyFrame(Frame({WebAppResource("self", "10.0.0.8", "http://10.0.0.8:443"),
                       WebAppResource("w", "10.0.0.3", "http://10.0.0.9:8080"),
                       WebAppResource("dup", "10.0.0.4", "http://10.0.0.9:8080"),
                       SSHResource("ssh", "10.0.0.1", 22)}));
  // For "self" only UDP is blocked, since the gateway serves TCP at that very address and port.
  // The duplicate upstream appears once, and the SSH target is not listed in this mode.
  EXPECT_EQ(
      Text(r->BlockedTargets()),
      (std::vector<std::string>{"udp 10.0.0.8:443", "tcp 10.0.0.9:8080", "udp 10.0.0.9:8080"}));
  EXPECT_FALSE(r->RefreshTranslations());
  r->SetTranslator([] {
    return std::map<base::Addr, base::Addr>{
        {*base::ParseAddr("100.96.0.9"), *base::ParseAddr("10.0.0.9")}};
  });
  EXPECT_TRUE(r->RefreshTranslations());
  EXPECT_TRUE(r->RefreshTranslations());  // until the list is fetched
  EXPECT_EQ(Text(r->BlockedTargets()),
            (std::vector<std::string>{"udp 10.0.0.8:443", "tcp 10.0.0.9:8080", "udp 10.0.0.9:8080",
                                      "tcp 100.96.0.9:8080", "udp 100.96.0.9:8080"}));
  // Fetching the list above settled the change, so nothing new is reported.
  EXPECT_FALSE(r->RefreshTranslations());
}

// With no redirect the gateway cannot take over connections in kernel mode, so it blocks the SSH
// target instead. An empty frame gives no warning, and the second frame with a target does not
// repeat it. The port 0 entry is skipped and never blocked.
TEST_F(RuntimeTest, KernelModeBlocksEveryTargetAndWarnsOnce) {
  LogLines logs;
  auto r = Make(false);
  ASSERT_TRUE(r);
  r->ApplyFrame(Frame({}));
  EXPECT_TRUE(r->BlockedTargets().empty());
  EXPECT_EQ(logs.Count("pam.intercept.unavailable"), 0);
  r->ApplyFrame(Frame({SSHResource("ssh", "10.0.0.1", 22), SSHResource("p0", "10.0.0.2", 0)}));
  r->ApplyFrame(Frame({SSHResource("ssh", "10.0.0.1", 22)}));
  EXPECT_EQ(Text(r->BlockedTargets()), std::vector<std::string>{"tcp 10.0.0.1:22"});
  EXPECT_EQ(logs.Count("pam.intercept.unavailable"), 1);
  EXPECT_EQ(logs.Count("pam.resource.skipped"), 1);
}

// Counts what the gateway asks of the kernel's redirect.
class CountingRedirect final : public PAMRedirect {
 public:
  // A failing call returns before the counter moves, so Applied() counts successful updates only.
  base::Error Apply(const std::vector<base::AddrPort>&, base::AddrPort) override {
    std::lock_guard lk(mu_);
    if (failing_) return base::Error::New("no descriptor");
    ++applied_;
    return {};
  }
  void SetFailing(bool failing) {
    std::lock_guard lk(mu_);
    failing_ = failing;
  }
  void Clear() override {
    std::lock_guard lk(mu_);
    ++cleared_;
  }
  int Applied() {
    std::lock_guard lk(mu_);
    return applied_;
  }
  int Cleared() {
    std::lock_guard lk(mu_);
    return cleared_;
  }

 private:
  std::mutex mu_;
  bool failing_ = false;
  int applied_ = 0;
  int cleared_ = 0;
};

TEST_F(RuntimeTest, KernelModeRedirectStaysDownAfterClose) {
  LogLines logs;
  auto redirect = std::make_shared<CountingRedirect>();
  auto r = Make(false, {}, redirect);
  ASSERT_TRUE(r);
  r->ApplyFrame(Frame({SSHResource("ssh", "10.0.0.1", 22)}));
  EXPECT_EQ(redirect->Applied(), 1);
  // While the redirect stands, connections to the target reach the gateway, so there is nothing to
  // block.
  EXPECT_TRUE(r->BlockedTargets().empty());
  r->Close();
  EXPECT_EQ(redirect->Cleared(), 1);
  // A translation change after Close (the daemon stops the translation sync after the
  // gateway): no listener is opened, nothing redirected, the target is dropped.
  r->SetTranslator([] {
    return std::map<base::Addr, base::Addr>{
        {*base::ParseAddr("100.96.0.1"), *base::ParseAddr("10.0.0.1")}};
  });
  EXPECT_TRUE(r->RefreshTranslations());
  EXPECT_EQ(redirect->Applied(), 1);
  EXPECT_EQ(logs.Count("pam.proxy.listen_failed"), 0);
  // With the gateway closed the target moves to the block list, under its real address and its
  // translated one.
  EXPECT_EQ(Text(r->BlockedTargets()),
            (std::vector<std::string>{"tcp 10.0.0.1:22", "tcp 100.96.0.1:22"}));
}

TEST_F(RuntimeTest, KernelModeCloseClearsARedirectLeftByAFailedUpdate) {
  auto redirect = std::make_shared<CountingRedirect>();
  auto r = Make(false, {}, redirect);
  ASSERT_TRUE(r);
  r->ApplyFrame(Frame({SSHResource("ssh", "10.0.0.1", 22)}));
  EXPECT_EQ(redirect->Applied(), 1);
  // The next update fails (the kernel keeps the table of the last one): the target is dropped.
  redirect->SetFailing(true);
  r->ApplyFrame(Frame({SSHResource("ssh", "10.0.0.1", 22), SSHResource("b", "10.0.0.2", 22)}));
  // A failed update blocks all targets of the new frame, including the one that the kernel's old
  // table still covers.
  EXPECT_EQ(Text(r->BlockedTargets()),
            (std::vector<std::string>{"tcp 10.0.0.1:22", "tcp 10.0.0.2:22"}));
  r->Close();
  // Close has to clear even though the last Apply failed, because the table from the first update
  // is still in place.
  EXPECT_EQ(redirect->Cleared(), 1);
}

// Make sets no control plane client, so both kinds of report come back with an error instead of
// waiting for one.
TEST_F(RuntimeTest, ReportsWithoutAClientFail) {
  auto r = Make(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Send(base::Context::Background(), {}).Message(), "controlplane client not ready");
  EXPECT_EQ(r->SendSigningKeys(base::Context::Background(), {}).Message(),
            "controlplane client not ready");
}

}  // namespace
}  // namespace corvane::runtime
