// The gateway's SSH sessions: the access decision and the texts it judges, and sessions driven
// through Proxy::Handle by a member speaking SSH by hand (and, as root, against sshd).

#include "pam/ssh_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>

#include "base/runtime.h"
#include "base/task_group.h"
#include "pam/pam_testing.h"
#include "ssh/cert.h"
#include "ssh/conn_testing.h"
#include "ssh/messages.h"
#include "ssh/tool.h"
#include "ssh/transport.h"
#include "userspace/hostnet.h"

namespace corvane::pam {
namespace {

using ssh::testing::RunTool;
using ssh::testing::TempDir;
using ssh::testing::WriteText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The parse result is dereferenced without a check, so s must be a valid address.
base::Addr A(const char* s) {
  return *base::Addr::Parse(s);
}

// A forwarding payload is judged as host and port. An IPv6 host gets brackets, so fd00::1 with
// port 22 reads as [fd00::1]:22 and the last colon stays unambiguous. One byte left over after a
// valid payload gives no destination, and neither does another channel type such as x11, even with
// a payload that would parse.
TEST(SshPolicy, ChannelDestinations) {
  struct Case {
    std::string type;
    std::string extra;
    std::string want;
  } cases[] = {
      {"direct-tcpip", ssh::TCPIPChannel{"db.internal", 5432, "127.0.0.1", 40000}.Marshal(),
       "db.internal:5432"},
      {"forwarded-tcpip", ssh::TCPIPChannel{"10.0.0.1", 80, "10.0.0.9", 1}.Marshal(),
       "10.0.0.1:80"},
      {"direct-tcpip", ssh::TCPIPChannel{"fd00::1", 22, "::1", 2}.Marshal(), "[fd00::1]:22"},
      {"direct-tcpip", "\x00\x00", ""},
      {"direct-tcpip", ssh::TCPIPChannel{"h", 1, "o", 2}.Marshal() + "x", ""},
      {"session", "", ""},
      {"x11", ssh::TCPIPChannel{"h", 1, "o", 2}.Marshal(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ForwardDestination(c.type, c.extra), c.want) << c.want;
}

// The program is matched by its last path element, so /usr/bin/scp counts as scp, and scp needs -t
// or -f, the flags of the end that a remote client starts. A command with shell syntax such as ;,
// | or $( is no transfer even if it begins like one, because a shell would run more than the
// transfer. A blank command and one made of slashes must come out as neither.
TEST(SshPolicy, FileTransfersAndSFTPServers) {
  struct Case {
    const char* command;
    bool transfer, sftp;
  } cases[] = {
      {"scp -t /tmp", true, false},
      {"scp -f file", true, false},
      {"/usr/bin/scp -v -t -- dir", true, false},
      {"scp file", false, false},
      {"scp -t /tmp; rm -rf /", false, false},
      {"rsync --server -vlogDtpre.iLsfxC . /dst", true, false},
      {"rsync -av a b", false, false},
      {"/usr/lib/openssh/sftp-server", true, true},
      {"internal-sftp -l INFO", true, true},
      {"sftp-server | tee x", false, false},
      {"  ", false, false},
      {"///", false, false},
      {"echo $(scp -t x)", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsFileTransfer(c.command), c.transfer) << c.command;
    EXPECT_EQ(IsSFTPServer(c.command), c.sftp) << c.command;
  }
}

TEST(SshPolicy, CutTextKeepsWholeCharacters) {
  EXPECT_EQ(CutText("short", 64), "short");
  EXPECT_EQ(CutText("abcdef", 3), "abc…");
  // "é" is two bytes: a cut inside it moves back to its start.
  EXPECT_EQ(CutText("aé", 2), "a…");
  // a, é and b take 1 + 2 + 1 = 4 bytes; the cut at 3 falls right after é, so nothing moves back.
  EXPECT_EQ(CutText("aéb", 3), "aé…");
}

// ---- sessions through Handle ----

struct Gateway {
  TempDir dir;
  std::shared_ptr<Proxy> proxy;
  std::unique_ptr<base::TaskGroup> tasks;
  std::mutex mu;
  std::vector<SessionEvent> events;
  std::condition_variable changed;
  base::Addr source = A("100.64.0.7");
  std::vector<std::thread> threads;
  testing::ScopedLog log;

  // tweak runs after the defaults are set and before the proxy exists, so it can add CA keys, a
  // Vault signer or a dial function, or override a default.
  explicit Gateway(std::function<void(Options&)> tweak = {}) {
    Options o;
    o.state_dir = dir / "state";
    o.report = [this](const SessionEvent& e) {
      std::lock_guard lk(mu);
      events.push_back(e);
      changed.notify_all();
    };
    if (tweak) tweak(o);
    proxy = *Proxy::New(o);
    tasks = std::make_unique<base::TaskGroup>(ssh::testing::Executor(), base::Context::Background(),
                                              "pam.ssh");
    Proxy::Handlers h;
    h.ssh = SshHandler(*tasks);
    proxy->SetHandlers(std::move(h));
  }
  // The order matters. Closing the proxy first ends the sessions, so that the Handle threads can
  // return and be joined; a std::thread destroyed while joinable would terminate the process. The
  // task group is waited for last, while the event list and mutex that the report callback uses
  // still exist.
  ~Gateway() {
    proxy->Close(std::chrono::seconds(5));
    for (auto& t : threads) t.join();
    tasks->Stop();
    tasks->Wait();
  }

  // A member connection handed to Handle for target; the member's end.
  int Connect(base::AddrPort target) {
    auto [member, gateway_end] = ssh::testing::SocketPair();
    // Handle gets a thread of its own, so the test can play the member at the same time; the
    // destructor joins it.
    threads.emplace_back([this, fd = gateway_end, target] {
      proxy->Handle(base::Context::Background(), userspace::NewSocketConn(fd),
                    base::AddrPort(source, 40000), target);
    });
    return member;
  }

  std::vector<std::pair<std::string, std::string>> Outcomes() {
    std::lock_guard lk(mu);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : events) out.emplace_back(e.outcome, e.reason);
    return out;
  }

  // True once at least n events are in, false after 30 seconds. More than n also passes, which is
  // why the tests compare the whole list from Outcomes afterwards.
  bool WaitEvents(std::size_t n) {
    std::unique_lock lk(mu);
    return changed.wait_for(lk, std::chrono::seconds(30), [&] { return events.size() >= n; });
  }
};

// A member speaking SSH by hand over a blocking socket.
class RawMember {
 public:
  // Takes over fd. The flush sends what the transport queued on construction, so the handshake can
  // start before the first Next.
  explicit RawMember(int fd) : fd_(fd), t_(ssh::TransportConfig{}) { Flush(); }
  ~RawMember() { ::close(fd_); }

  // Tests call this before the first Next, so before the key exchange has finished: the transport
  // has to hold the payload until it may go out.
  void Send(std::string_view payload) {
    t_.Send(payload);
    Flush();
  }
  // The next message of the layers above; none when the connection ended.
  std::optional<std::string> Next() {
    // Each round first takes what the transport can decode from the bytes it has, and reads the
    // socket when it asks for more. One read may bring several messages, so reading first could
    // block with a message at hand.
    while (true) {
      std::string_view m;
      switch (t_.Next(m)) {
        case ssh::Transport::Step::kMessage:
          return std::string(m);
        case ssh::Transport::Step::kHostKey:
          // An empty verdict lets the handshake go on: this member doesn't check which host key it
          // is shown.
          t_.HostKeyVerdict({});
          Flush();
          continue;
        case ssh::Transport::Step::kFailed:
          Flush();
          return std::nullopt;
        case ssh::Transport::Step::kNeedMore:
          break;
      }
      // Must come before the blocking read: if the peer is waiting for these bytes, neither side
      // would move.
      Flush();
      auto buf = t_.ReceiveBuffer(65536);
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n <= 0) return std::nullopt;
      t_.Commit(static_cast<std::size_t>(n));
    }
  }
  const ssh::Transport& transport() const { return t_; }

 private:
  // Loops because a socket may take part of the output at a time. On a failed write the rest is
  // dropped, and the dead connection shows up at the next read. The output is cleared either way,
  // so bytes aren't sent twice.
  void Flush() {
    const std::string& out = t_.Output();
    std::size_t at = 0;
    while (at < out.size()) {
      const ssize_t n = ::write(fd_, out.data() + at, out.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    t_.ClearOutput();
  }
  int fd_;
  ssh::Transport t_;
};

// A resource with the given login names and member addresses, and no CA key. Its target is a fixed
// address; tests in which the gateway dials put a port of their own in its place.
Resource SshResource(std::vector<std::string> users, std::vector<base::Addr> allowed) {
  Resource r;
  r.id = "res-1";
  r.name = "Prod DB";
  r.protocol = "ssh";
  r.target = *base::AddrPort::Parse("127.0.0.1:1");
  r.usernames = std::move(users);
  r.allowed = std::move(allowed);
  return r;
}

std::string NoneAuth(std::string_view user) {
  return ssh::UserauthRequest{user, "ssh-connection", "none", ""}.Marshal();
}

// Three attempts over one connection. The first is judged, reported and answered with a banner and
// a failure; the next two get a failure without a banner although their name is allowed; after the
// third the gateway disconnects.
TEST(SshSession, OnlyTheFirstAttemptIsJudgedAndTheThirdFailureEndsTheConnection) {
  Gateway gw;
  const Resource r = SshResource({"alice"}, {A("100.64.0.7")});
  gw.proxy->Update({r}, {});
  RawMember m(gw.Connect(r.target));
  m.Send(ssh::ServiceRequest{"ssh-userauth"}.Marshal());
  auto msg = m.Next();
  ASSERT_TRUE(msg);
  EXPECT_EQ(ssh::MessageType(*msg), ssh::msg::kServiceAccept);
  EXPECT_TRUE(m.transport().Strict());

  // "Alice" differs only in case: refused, with the banner naming the allowed users.
  m.Send(NoneAuth("Alice"));
  msg = m.Next();
  ASSERT_TRUE(msg);
  ssh::UserauthBanner banner;
  ASSERT_TRUE(ssh::UserauthBanner::Parse(*msg, banner));
  EXPECT_EQ(banner.message,
            "Corvane: \"Alice\" isn't an allowed username for Prod DB. Allowed usernames: "
            "alice.\r\n");
  msg = m.Next();
  ssh::UserauthFailure failure;
  ASSERT_TRUE(msg && ssh::UserauthFailure::Parse(*msg, failure));
  EXPECT_TRUE(failure.methods.empty()) << "no method is offered";

  // A retry, now with an allowed name, is refused without a judgement or a report.
  m.Send(NoneAuth("alice"));
  msg = m.Next();
  ASSERT_TRUE(msg && ssh::UserauthFailure::Parse(*msg, failure));
  m.Send(NoneAuth("alice"));
  msg = m.Next();
  ASSERT_TRUE(msg) << m.transport().error().Message();
  ASSERT_TRUE(ssh::UserauthFailure::Parse(*msg, failure)) << int(ssh::MessageType(*msg));
  EXPECT_FALSE(m.Next()) << "the third failure disconnects";
  // The transport's error keeps the reason the peer sent, which tells a deliberate disconnect from
  // a socket that just closed.
  const auto* d = m.transport().error().As<ssh::PeerDisconnect>();
  ASSERT_NE(d, nullptr) << m.transport().error().Message();
  EXPECT_EQ(d->reason, ssh::disconnect::kNoMoreAuthMethods);

  ASSERT_TRUE(gw.WaitEvents(1));
  EXPECT_THAT(gw.Outcomes(),
              ElementsAre(std::pair<std::string, std::string>("denied", "username_not_allowed")));
  const auto rejected = gw.log->Lines("msg=pam.session.rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_THAT(rejected[0], HasSubstr("session_id="));
  EXPECT_THAT(rejected[0], HasSubstr("resource_id=res-1 source=100.64.0.7 username=Alice "
                                     "reason=username_not_allowed"));
}

TEST(SshSession, DecisionsByResourceAndCA) {
  auto ca = *ssh::PrivateKey::GenerateEd25519();
  struct Case {
    std::string name;
    bool ca_key;       // the resource has a CA public key
    bool local_key;    // the gateway holds it
    bool vault;        // a Vault signer is configured
    std::string user;  // the login name
    std::string reason;
    std::string message;
  } cases[] = {
      {"allowed", true, true, false, "alice", "", ""},
      {"vault signs for a CA held elsewhere", true, false, true, "alice", "", ""},
      {"no CA key", false, false, false, "alice", "ca_key_unavailable",
       "the certificate authority for Prod DB can't be used. Ask your Corvane admin."},
      {"CA private key missing", true, false, false, "alice", "ca_key_unavailable",
       "the gateway for Prod DB doesn't hold the private key of its certificate authority. "
       "Ask your Corvane admin."},
      {"odd login name", true, true, false, "a\x01\xff", "username_not_allowed",
       "\"a\\x01\\xff\" isn't an allowed username for Prod DB. Allowed usernames: alice, bob."},
  };
  // Sign fails here, so the Vault row shows that a decision rests on a signer being configured and
  // not on a signature.
  struct NoVault : CertificateSigner {
    base::Result<ssh::Certificate> Sign(const base::Context&, const ssh::Certificate&) override {
      return base::Error::New("unused");
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    TempDir dir;
    o.state_dir = dir / "state";
    if (c.local_key) o.ca_keys[ca->Public().Fingerprint()] = ca;
    if (c.vault) o.vault = std::make_shared<NoVault>();
    auto proxy = *Proxy::New(o);
    Resource r = SshResource({"alice", "bob"}, {A("100.64.0.7")});
    if (c.ca_key) {
      r.ca_public_key = ca->Public();
      r.ca_fingerprint = ca->Public().Fingerprint();
    }
    proxy->Update({r}, {});
    SshSession s(*proxy, NewSessionID(), r, *base::AddrPort::Parse("100.64.0.7:1"), nullptr, {},
                 nullptr);
    const SshDecision d = Decide(s, c.user);
    EXPECT_EQ(d.reason, c.reason);
    // The decision holds the bare text; the banner a member sees adds the Corvane prefix and a
    // line end. In the odd login name the bytes 01 and ff come out as \x01 and \xff, so they don't
    // reach a terminal raw.
    EXPECT_EQ(d.message, c.message);
    EXPECT_EQ(d.resource.has_value(), c.reason.empty());
    // Another member, or the resource gone: not authorized.
    SshSession other(*proxy, NewSessionID(), r, *base::AddrPort::Parse("100.64.0.8:1"), nullptr, {},
                     nullptr);
    // The expected text is the same in each row, even where the CA key or the login name is bad as
    // well: missing access outweighs the other reasons, so a stranger learns nothing about them.
    EXPECT_EQ(Decide(other, c.user).message, "you don't have access to Prod DB through Corvane.");
  }
}

// The connection ends before a login name is known, so the failure leaves a log line and no
// session event.
TEST(SshSession, UnavailableHostKeyEndsTheConnectionWithoutAnEvent) {
  Gateway gw;
  // A folder where the key file should be: unreadable as a key, so no host key.
  ASSERT_EQ(::mkdir((gw.dir / "state").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((gw.dir / "state/pam_host_key").c_str(), 0700), 0);
  const Resource r = SshResource({"alice"}, {A("100.64.0.7")});
  gw.proxy->Update({r}, {});
  RawMember m(gw.Connect(r.target));
  EXPECT_FALSE(m.Next());
  // The log line may be written after the member sees the end, so it is waited for.
  ASSERT_TRUE(ssh::testing::WaitFor(
      [&] { return !gw.log->Lines("msg=pam.host_cert.unavailable").empty(); }));
  EXPECT_THAT(gw.log->Lines("msg=pam.host_cert.unavailable")[0],
              HasSubstr("reason=host_key_unavailable"));
  EXPECT_TRUE(gw.Outcomes().empty());
}

// A member's first "none" attempt; the messages that answer it until the connection ends.
std::vector<std::string> LoginOnce(Gateway& gw, const Resource& r, std::string_view user) {
  RawMember m(gw.Connect(r.target));
  m.Send(ssh::ServiceRequest{"ssh-userauth"}.Marshal());
  std::vector<std::string> got;
  if (!m.Next()) return got;
  m.Send(NoneAuth(user));
  while (auto msg = m.Next()) {
    got.push_back(*msg);
    // After a refusal the gateway keeps the connection open for another attempt, so one more Next
    // would block.
    if (ssh::MessageType(*msg) == ssh::msg::kUserauthFailure) break;
  }
  return got;
}

std::string BannerOf(const std::vector<std::string>& msgs) {
  for (const auto& m : msgs) {
    ssh::UserauthBanner b;
    if (ssh::UserauthBanner::Parse(m, b)) return std::string(b.message);
  }
  return {};
}

// Both logins pass the access decision and fail later, so their outcome is failed and not denied.
// One stops at the user certificate, the other at the connection to the target.
TEST(SshSession, FailuresToSignOrToReachTheTarget) {
  auto ca = *ssh::PrivateKey::GenerateEd25519();
  // Signs host certificates only, as a Vault role without the user template would.
  struct HostOnlyVault : CertificateSigner {
    std::shared_ptr<ssh::Signer> ca;
    base::Result<ssh::Certificate> Sign(const base::Context&, const ssh::Certificate& c) override {
      // Host certificates still get signed, so the gateway can identify itself and the failure
      // under test is the user certificate.
      if (c.cert_type != ssh::kHostCert) return base::Error::New("vault: permission denied");
      ssh::Certificate out = c;
      if (base::Error err = out.Sign(*ca)) return err;
      return out;
    }
  };
  // A port nobody listens on.
  int port = 0;
  ::close(ssh::testing::Listen(port));

  struct Case {
    std::string name;
    bool vault;
    std::string outcome, reason, log, banner;
  } cases[] = {
      {"user certificate refused", true, "failed", "ca_signer_unavailable",
       "msg=pam.user_cert.sign_failed",
       "Corvane: the gateway couldn't get a certificate for Prod DB from its certificate "
       "authority. Ask your Corvane admin.\r\n"},
      {"target unreachable", false, "failed", "target_unreachable", "msg=pam.target.dial_failed",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gw([&](Options& o) {
      if (c.vault) {
        auto v = std::make_shared<HostOnlyVault>();
        v->ca = ca;
        o.vault = v;
      } else {
        o.ca_keys[ca->Public().Fingerprint()] = ca;
      }
    });
    Resource r = SshResource({"alice"}, {A("100.64.0.7")});
    // Both cases point at the closed port. The first still reports ca_signer_unavailable, so the
    // certificate failure takes precedence over the target.
    r.target = *base::AddrPort::Parse("127.0.0.1:" + std::to_string(port));
    r.ca_public_key = ca->Public();
    r.ca_fingerprint = ca->Public().Fingerprint();
    gw.proxy->Update({r}, {});
    const auto msgs = LoginOnce(gw, r, "alice");
    EXPECT_EQ(BannerOf(msgs), c.banner);
    ASSERT_TRUE(gw.WaitEvents(1));
    EXPECT_THAT(gw.Outcomes(),
                ElementsAre(std::pair<std::string, std::string>(c.outcome, c.reason)));
    ASSERT_TRUE(ssh::testing::WaitFor([&] { return !gw.log->Lines(c.log).empty(); }));
    EXPECT_THAT(gw.log->Lines(c.log)[0], HasSubstr("username=alice"));
  }
}

// The first name is the session ID alone; noting a recording moves the next name on to the suffix
// -2, then -3, so one session's recordings keep separate names.
TEST(SshSession, RecordingNamesCountUp) {
  TempDir dir;
  Options o;
  o.state_dir = dir / "state";
  auto proxy = *Proxy::New(o);
  SshSession s(*proxy, "abc", SshResource({}, {}), {}, nullptr, {}, nullptr);
  EXPECT_EQ(s.NextRecordingName(), "abc.cast");
  s.NoteRecording("abc.cast");
  EXPECT_EQ(s.NextRecordingName(), "abc-2.cast");
  s.NoteRecording("abc-2.cast");
  EXPECT_EQ(s.NextRecordingName(), "abc-3.cast");
}

// As root: sshd as the target, trusting the resource's CA.
class SshSessionWithSshd : public ::testing::Test {
 protected:
  // One CA plays two parts: it signs the host key of sshd, and sshd trusts it for user
  // certificates. The gateway gets the same key to sign with, which is what lets its logins in.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "sshd needs root";
    ASSERT_EQ(RunTool("ssh-keygen -q -N '' -t ed25519 -C '' -f " + (dir_ / "ca")).status, 0);
    ASSERT_EQ(RunTool("ssh-keygen -q -N '' -t ed25519 -C '' -f " + (dir_ / "host")).status, 0);
    ASSERT_EQ(RunTool("ssh-keygen -q -s " + (dir_ / "ca") + " -I t -h -n 127.0.0.1 " +
                      (dir_ / "host.pub"))
                  .status,
              0);
    port_ = ssh::testing::FreePort();
    // With passwords, keyboard-interactive login and authorized keys turned off, a certificate
    // signed by the CA is the way left to log in. StrictModes no skips the ownership and mode
    // checks on files.
    WriteText(dir_ / "sshd_config",
              "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " +
                  (dir_ / "host") + "\nHostCertificate " + (dir_ / "host-cert.pub") +
                  "\nTrustedUserCAKeys " + (dir_ / "ca.pub") +
                  "\nAuthorizedKeysFile none\nPasswordAuthentication no\n"
                  "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                  "UsePAM no\nStrictModes no\nPidFile none\n");
    sshd_ = std::make_unique<ssh::testing::Sshd>(dir_ / "sshd_config", dir_ / "sshd.log");
    ASSERT_TRUE(sshd_->WaitListening()) << sshd_->Log();
    auto keys = LoadCAKeys({dir_ / "ca"});
    ASSERT_TRUE(keys.ok());
    ca_ = *keys;
  }

  Resource Target() {
    Resource r = SshResource({"root"}, {A("100.64.0.7")});
    r.target = *base::AddrPort::Parse("127.0.0.1:" + std::to_string(port_));
    r.ca_public_key = ca_.begin()->second->Public();
    r.ca_fingerprint = ca_.begin()->first;
    return r;
  }

  // Declared before sshd_, so the server object goes away before its configuration and keys do.
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ssh::testing::Sshd> sshd_;
  std::map<std::string, std::shared_ptr<ssh::Signer>> ca_;
};

// Holds the login inside the dial function, closes the proxy meanwhile, and then lets the dial go
// on. The member must be cut off without waiting for the target, and the session must still report
// one event.
TEST_F(SshSessionWithSshd, ShutdownDuringTheTargetLoginReportsItsOutcome) {
  std::promise<void> dialing, release;
  auto released = release.get_future().share();
  Gateway gw([&](Options& o) {
    o.ca_keys = ca_;
    o.dial = [&, released](const base::Context& ctx, std::string_view network,
                           std::string_view address) {
      // A promise takes one value, so a second dial would throw here.
      dialing.set_value();
      released.wait();
      return userspace::DialHost(ctx, network, address, std::chrono::seconds(10));
    };
  });
  const Resource r = Target();
  gw.proxy->Update({r}, {});
  auto member = std::async(std::launch::async, [&] {
    RawMember m(gw.Connect(r.target));
    m.Send(ssh::ServiceRequest{"ssh-userauth"}.Marshal());
    (void)m.Next();
    m.Send(NoneAuth("root"));
    std::vector<int> types;
    while (auto msg = m.Next()) types.push_back(ssh::MessageType(*msg));
    return types;
  });
  ASSERT_EQ(dialing.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Close while the login waits: the member's connection ends at once; then the login goes on.
  auto closing = std::async(std::launch::async, [&] { gw.proxy->Close(std::chrono::seconds(10)); });
  // Checked before release, so the member's connection ends while the dial is still held.
  ASSERT_EQ(member.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  release.set_value();
  closing.get();
  const auto types = member.get();
  EXPECT_THAT(types, ::testing::Not(::testing::Contains(ssh::msg::kUserauthSuccess)));
  ASSERT_TRUE(gw.WaitEvents(1));
  EXPECT_THAT(gw.Outcomes(), ElementsAre(std::pair<std::string, std::string>("closed", "")));
}

TEST_F(SshSessionWithSshd, StoppingTheTasksEndsARelayingSession) {
  Gateway gw([&](Options& o) { o.ca_keys = ca_; });
  const Resource r = Target();
  gw.proxy->Update({r}, {});
  RawMember m(gw.Connect(r.target));
  m.Send(ssh::ServiceRequest{"ssh-userauth"}.Marshal());
  ASSERT_TRUE(m.Next());
  m.Send(NoneAuth("root"));
  std::optional<std::string> msg;
  while ((msg = m.Next()) && ssh::MessageType(*msg) != ssh::msg::kUserauthSuccess) {
  }
  ASSERT_TRUE(msg) << "the login went through";
  ASSERT_TRUE(gw.WaitEvents(1));
  // The daemon's end: the session's task group stops.
  gw.tasks->Stop();
  // Reads until the gateway ends the connection; that the loop finishes shows the stop reached the
  // session.
  while (m.Next()) {
  }
  ASSERT_TRUE(gw.WaitEvents(2));
  EXPECT_THAT(gw.Outcomes(), ElementsAre(std::pair<std::string, std::string>("active", ""),
                                         std::pair<std::string, std::string>("closed", "")));
}

}  // namespace
}  // namespace corvane::pam
