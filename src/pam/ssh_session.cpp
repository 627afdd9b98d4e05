/*
 * Serves one SSH session: it takes a member's connection, logs in to the target with a
 * certificate, and relays channels and global requests between the two. SshHandler starts Task on
 * the group and blocks until it has ended. Serve gets a host signer and runs the server handshake,
 * during which Authenticate judges the login and connects to the target; Relay starts only after
 * that. Shutdown can arrive while any of this runs, so the connections, the outcome and the report
 * flags are guarded by mu_. A session gets at most one final event, from ReportFinal or from
 * Finish.
 */
#include "pam/ssh_session.h"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <future>

#include "base/task_group.h"
#include "pam/ssh_async.h"
#include "pam/ssh_channel.h"

namespace corvane::pam {

namespace {

using Clock = std::chrono::steady_clock;
// Applies to the member's and the target's handshake separately; the member's is renewed when its
// login succeeds.
constexpr auto kHandshakeTime = std::chrono::seconds(30);
// Limits the request for the host signer and the one for the user certificate, each by itself.
constexpr auto kCertificateTime = std::chrono::seconds(30);
constexpr auto kDialTime = std::chrono::seconds(10);
constexpr std::string_view kVersion = "SSH-2.0-Corvane";

}  // namespace

// ---- the session record ----

SshSession::~SshSession() = default;

// Ends the session from outside its task. The first outcome wins: after "revoked", a later
// "closed" changes neither outcome nor reason. The connections are copied under mu_ and closed
// after its release, so closing them can't block on code that needs the lock.
void SshSession::Shutdown(std::string_view outcome, std::string_view reason) {
  std::shared_ptr<ssh::Conn> server, target;
  {
    std::lock_guard lk(mu_);
    if (outcome_.empty()) {
      outcome_ = std::string(outcome);
      reason_ = std::string(reason);
    }
    server = server_;
    target = target_;
    // The condition WaitDone waits for. It is set under the waiters' mutex, or a waiter could miss
    // the notification.
    done_ = true;
  }
  cv_.notify_all();
  // Logged before the connections close: closing them lets the serving task log
  // "pam.session.stopped", which must come after.
  if (outcome == "revoked") proxy.LogSession(*this, base::LogLevel::kInfo, "pam.session.revoked");
  if (server) server->Close();
  if (target) target->Close();
  // Closing on the way out: its error changes nothing.
  if (conn) (void)conn->Close();
}

void SshSession::SetUsername(std::string name) {
  std::lock_guard lk(mu_);
  username_ = std::move(name);
}

std::string SshSession::Username() const {
  std::lock_guard lk(mu_);
  return username_;
}

std::pair<std::string, std::string> SshSession::EndState() const {
  std::lock_guard lk(mu_);
  return {outcome_, reason_};
}

bool SshSession::WaitDone(const base::Context& ctx) {
  base::ContextWaiter waiter(ctx);
  std::unique_lock lk(mu_);
  return waiter.Wait(lk, cv_, [this] { return done_; });
}

std::string SshSession::NextRecordingName() {
  std::lock_guard lk(mu_);
  ++recordings_;
  // The first recording is id.cast, the second id-2.cast, the third id-3.cast.
  if (recordings_ == 1) return id + ".cast";
  return id + "-" + std::to_string(recordings_) + ".cast";
}

void SshSession::NoteRecording(std::string name) {
  std::lock_guard lk(mu_);
  // Events name one recording per session, so later ones are not kept here.
  if (first_recording_.empty()) first_recording_ = std::move(name);
}

// The caller must hold mu_, because username_ and first_recording_ are read here.
SessionEvent SshSession::EventLocked(std::string_view outcome, std::string_view reason,
                                     std::optional<SystemTime> ended) const {
  SessionEvent ev;
  ev.id = id;
  ev.resource_id = resource.id;
  ev.protocol = "ssh";
  ev.source_addr = source.Addr().String();
  ev.username = username_;
  ev.outcome = std::string(outcome);
  ev.reason = std::string(reason);
  ev.recording = first_recording_;
  ev.started_at = started;
  ev.ended_at = ended;
  ev.bytes_in = bytes_in.load();
  ev.bytes_out = bytes_out.load();
  return ev;
}

// Sets reported_, without which Finish stays silent. The event is built under the lock but sent
// after its release, so a slow report doesn't hold up Shutdown.
void SshSession::ReportActive() {
  SessionEvent ev;
  {
    std::lock_guard lk(mu_);
    reported_ = true;
    ev = EventLocked("active", "", std::nullopt);
  }
  proxy.options().report(ev);
}

// Reports a login that ended before the session became active. Setting both flags makes a second
// call, and a later Finish, do nothing.
void SshSession::ReportFinal(std::string_view outcome, std::string_view reason) {
  const SystemTime now = proxy.options().now();
  SessionEvent ev;
  {
    std::lock_guard lk(mu_);
    if (final_reported_) return;
    reported_ = final_reported_ = true;
    ev = EventLocked(outcome, reason, now);
  }
  proxy.options().report(ev);
}

void SshSession::Finish() {
  const SystemTime now = proxy.options().now();
  SessionEvent ev;
  {
    std::lock_guard lk(mu_);
    // Skips a session that never became active and one whose final event is already out.
    if (!reported_ || final_reported_) return;
    final_reported_ = true;
    std::string outcome = outcome_;
    std::string reason = reason_;
    // An empty outcome means that no Shutdown came and the session ended by itself, which counts
    // as "closed" without a reason. Another outcome, such as "revoked", keeps its reason.
    if (outcome.empty() || outcome == "closed") {
      outcome = "closed";
      reason.clear();
    }
    ev = EventLocked(outcome, reason, now);
  }
  proxy.LogSession(
      *this, base::LogLevel::kInfo, "pam.session.stopped",
      {{"outcome", ev.outcome}, {"bytes_in", ev.bytes_in}, {"bytes_out", ev.bytes_out}});
  proxy.options().report(ev);
}

void SshSession::CloseTarget() {
  std::shared_ptr<ssh::Conn> target;
  {
    std::lock_guard lk(mu_);
    target = target_;
  }
  if (target) target->Close();
}

// ---- serving ----

struct SshServe {
  // A coroutine that takes its parameters by value, so it owns what it uses even if the callback
  // that created it is gone when the check runs.
  static asio::awaitable<base::Error> CheckHostKey(base::TaskGroup& group, HostKeyCallback check,
                                                   std::string target, base::AddrPort remote,
                                                   ssh::PublicKey key) {
    auto fn = [check = std::move(check), target = std::move(target), remote,
               key = std::move(key)](const base::Context&) { return check(target, remote, key); };
    co_return co_await OffLoop(group, std::move(fn));
  }

  // Runs inside the member's handshake and does all the work of reaching the target: judge the
  // login, get a certificate, dial, log in, store the connection. An empty error lets the member
  // in. Each failure after the first check reports a final event and returns an error that denies
  // access.
  static asio::awaitable<base::Error> Authenticate(SshSession& s, base::TaskGroup& group,
                                                   asio::any_io_executor ex,
                                                   std::shared_ptr<ssh::Conn> member,
                                                   std::string user) {
    {
      std::lock_guard lk(s.mu_);
      // Only the first attempt of a connection is judged.
      if (s.attempted_) co_return ErrAccessDenied;
      s.attempted_ = true;
      s.username_ = user;
    }
    Proxy& p = s.proxy;
    const SshDecision d = Decide(s, user);
    if (!d.reason.empty()) {
      s.ReportFinal("denied", d.reason);
      p.LogSession(s, base::LogLevel::kInfo, "pam.session.rejected",
                   {{"username", user}, {"reason", d.reason}});
      co_return ErrAccessDenied;
    }
    // A copy, so the resource stays the same through the awaits below even if the configuration
    // changes.
    const Resource r = *d.resource;

    const std::string source = s.source.Addr().String();
    // Built on the Background context, so the group's end doesn't cut it short; only
    // kCertificateTime does. The lambda refers to locals of this coroutine, which stay alive while
    // it awaits OffLoop.
    auto sign = [&p, &s, &r, &user, &source](const base::Context&) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCertificateTime);
      auto signer = p.UserCertSigner(ctx, s.id, source, user, r);
      cancel();
      return signer;
    };
    auto signer = co_await OffLoop(group, std::move(sign));
    if (!signer.ok()) {
      const std::string reason = SignerReason(signer.error());
      s.ReportFinal("failed", reason);
      p.LogSession(s, base::LogLevel::kWarn, "pam.user_cert.sign_failed",
                   {{"username", user}, {"reason", reason}, {"err", signer.error()}});
      // The banner text travels as the error's value, while its message and the error it wraps
      // stay those of ErrAccessDenied.
      co_return base::Error::WithValue(
          ssh::BannerError{"Corvane: the gateway couldn't get a certificate for " + r.name +
                           " from its certificate authority. Ask your Corvane admin.\r\n"},
          ErrAccessDenied.Message(), ErrAccessDenied);
    }

    const std::string target_text = r.target.String();
    // The group's end cuts the dial short.
    auto dial = [&p, &target_text](const base::Context& group_ctx) {
      auto [ctx, cancel] = base::WithTimeout(group_ctx, kDialTime);
      auto c = p.options().dial(ctx, "tcp", target_text);
      cancel();
      return c;
    };
    auto tcp = co_await OffLoop(group, std::move(dial));
    if (!tcp.ok()) {
      // A dial cut short by shutdown ends with its outcome.
      const auto [end, end_reason] = s.EndState();
      if (end.empty()) {
        s.ReportFinal("failed", "target_unreachable");
      } else {
        s.ReportFinal(end, end_reason);
      }
      p.LogSession(s, base::LogLevel::kWarn, "pam.target.dial_failed",
                   {{"username", user}, {"err", tcp.error()}});
      co_return ErrAccessDenied;
    }

    auto target = ssh::Conn::New(ex, std::make_unique<ConnStream>(ex, *tcp));
    // Bounds the whole login, including the host key check. It is cleared after success, or it
    // would cut off the relay.
    target->SetDeadline(Clock::now() + kHandshakeTime);
    ssh::ClientConfig cc;
    cc.transport.version = std::string(kVersion);
    cc.user = user;
    cc.signer = *signer;
    HostKeyCallback check = p.targets().Callback(r.ca_public_key, target_text);
    cc.host_key_check = [&group, check, target_text, remote = r.target](const ssh::PublicKey& key) {
      return CheckHostKey(group, check, target_text, remote, key);
    };
    const base::Error err = co_await target->ClientHandshake(std::move(cc));
    if (err) {
      target->Close();
      // The default for failures not recognised below. A refused login is found by its message
      // text, so other wording from the client handshake would change the reported reason.
      std::string reason = "target_unreachable";
      if (err.Is(kErrTargetHostCertificateRequired)) {
        reason = "target_host_certificate_required";
      } else if (err.Is(kErrTargetHostKeyChanged)) {
        reason = "target_host_key_changed";
      } else if (err.Message().find("unable to authenticate") != std::string::npos) {
        reason = "target_auth_failed";
      }
      s.ReportFinal("failed", reason);
      p.LogSession(s, base::LogLevel::kWarn, "pam.target.login_failed",
                   {{"username", user}, {"reason", reason}, {"err", err}});
      if (reason == "target_host_certificate_required") {
        co_return base::Error::WithValue(
            ssh::BannerError{"Corvane: " + r.name +
                             " didn't present a host certificate from its certificate authority,"
                             " so the gateway won't connect to it. Ask your Corvane admin.\r\n"},
            ErrAccessDenied.Message(), ErrAccessDenied);
      }
      co_return ErrAccessDenied;
    }
    target->SetDeadline({});

    std::string end, end_reason;
    {
      // Storing target_ and reading outcome_ under one lock leaves no gap with Shutdown: either
      // Shutdown finds the target and closes it, or its outcome is seen here.
      std::lock_guard lk(s.mu_);
      s.target_ = target;
      end = s.outcome_;
      end_reason = s.reason_;
    }
    if (!end.empty()) {
      // Ended while the login ran.
      target->Close();
      s.ReportFinal(end, end_reason);
      co_return ErrAccessDenied;
    }
    // Gives the rest of the member's handshake a fresh 30 seconds, since the certificate, the dial
    // and the login used up part of the first.
    member->SetDeadline(Clock::now() + kHandshakeTime);
    s.ReportActive();
    p.LogSession(s, base::LogLevel::kInfo, "pam.session.started", {{"username", user}});
    co_return base::Error();
  }

  // Relay runs this once in each direction, so the end of either connection ends both and no
  // accept loop is left waiting.
  static asio::awaitable<void> WaitThenClose(std::shared_ptr<ssh::Conn> a,
                                             std::shared_ptr<ssh::Conn> b) {
    co_await a->Wait();
    b->Close();
  }

  static asio::awaitable<void> ForwardGlobalRequests(std::shared_ptr<ssh::Conn> from,
                                                     std::shared_ptr<ssh::Conn> to) {
    // Handles one request at a time: SSH answers to global requests carry no number and are
    // matched by order.
    while (true) {
      std::optional<ssh::Request> req = co_await from->NextGlobalRequest();
      if (!req) break;
      auto res = co_await to->SendRequest(req->type, req->want_reply, req->payload);
      if (!req->want_reply) continue;
      // The answer's payload must go back too: for a tcpip-forward request with port 0 it carries
      // the port that was chosen.
      if (res.ok() && res->first) {
        req->Reply(true, res->second);
      } else {
        req->Reply(false);
      }
    }
  }

  static void LogChannel(SshSession& s, std::string_view event, const std::string& type,
                         const std::string& destination) {
    if (destination.empty()) {
      s.proxy.LogSession(s, base::LogLevel::kInfo, event, {{"type", type}});
    } else {
      s.proxy.LogSession(s, base::LogLevel::kInfo, event,
                         {{"type", type}, {"destination", destination}});
    }
  }

  // Opens the channel on the other connection before accepting the incoming one, so the opener
  // hears of a failure as a rejected open and not as a channel that closes at once.
  static asio::awaitable<void> ProxyChannel(SshSession& s, ssh::NewChannel incoming,
                                            std::shared_ptr<ssh::Conn> other, bool by_member) {
    const std::string type = incoming.type();
    const std::string extra = incoming.extra();
    if (type == "x11") {
      (void)co_await incoming.Reject(ssh::openfail::kAdministrativelyProhibited,
                                     "X11 forwarding isn't supported by Corvane");
      co_return;
    }
    auto opened = co_await other->OpenChannel(type, extra);
    if (!opened.ok()) {
      // The other side's own reason and message are passed on; a failure without them becomes
      // kConnectFailed.
      if (const auto* oe = opened.error().As<ssh::OpenChannelError>()) {
        (void)co_await incoming.Reject(oe->reason, oe->message);
      } else {
        (void)co_await incoming.Reject(ssh::openfail::kConnectFailed,
                                       "corvane: " + opened.error().Message());
      }
      co_return;
    }
    auto mine = co_await incoming.Accept();
    // The channel opened on the other side has no partner now, so it is closed here.
    if (!mine.ok()) {
      (void)co_await (*opened)->Close();
      co_return;
    }
    const std::string destination = ForwardDestination(type, extra);
    LogChannel(s, "pam.channel.started", type, destination);
    // Splice expects the member's side as up. For a channel opened by the target, mine is the
    // target's end, so the two swap.
    auto up = by_member ? *mine : *opened;
    auto down = by_member ? *opened : *mine;
    std::shared_ptr<ChannelRecorder> rec;
    // Other channels, such as port forwards, go through Splice with a null recorder, so their data
    // is relayed without being recorded.
    if (by_member && type == "session") rec = std::make_shared<ChannelRecorder>(s);
    co_await Splice(s, std::move(up), std::move(down), std::move(rec));
    LogChannel(s, "pam.channel.stopped", type, destination);
  }

  static asio::awaitable<void> TargetChannels(SshSession& s, std::shared_ptr<ssh::Conn> target,
                                              std::shared_ptr<ssh::Conn> member) {
    const auto ex = co_await asio::this_coro::executor;
    TaskSet channels(ex);
    while (true) {
      std::optional<ssh::NewChannel> open = co_await target->AcceptChannel();
      if (!open) break;
      channels.Spawn(ProxyChannel(s, std::move(*open), member, false));
    }
    // The channel tasks hold a reference to the session, so this must not return before they end.
    co_await channels.Join();
  }

  static asio::awaitable<void> Relay(SshSession& s, std::shared_ptr<ssh::Conn> member,
                                     std::shared_ptr<ssh::Conn> target) {
    const auto ex = co_await asio::this_coro::executor;
    TaskSet background(ex);
    background.Spawn(WaitThenClose(member, target));
    background.Spawn(WaitThenClose(target, member));
    background.Spawn(ForwardGlobalRequests(member, target));
    background.Spawn(ForwardGlobalRequests(target, member));
    background.Spawn(TargetChannels(s, target, member));
    TaskSet channels(ex);
    while (true) {
      std::optional<ssh::NewChannel> open = co_await member->AcceptChannel();
      if (!open) break;
      channels.Spawn(ProxyChannel(s, std::move(*open), target, true));
    }
    // The accept loop ends when the member's connection does. Both sets are joined because their
    // tasks use s, and because the channels add their byte totals as they end.
    co_await channels.Join();
    co_await background.Join();
  }

  static asio::awaitable<void> Serve(SshSession& s, base::TaskGroup& group,
                                     asio::any_io_executor ex) {
    Proxy& p = s.proxy;
    auto member = ssh::Conn::New(ex, std::make_unique<ConnStream>(ex, s.conn));
    bool ended = false;
    {
      // The same exchange as for target_: a Shutdown that came before this point left an outcome,
      // and a later one finds server_.
      std::lock_guard lk(s.mu_);
      s.server_ = member;
      ended = !s.outcome_.empty();
    }
    if (ended) member->Close();
    member->SetDeadline(Clock::now() + kHandshakeTime);

    auto host_signer = [&p, &s](const base::Context&) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCertificateTime);
      auto signer = p.HostSigner(ctx, s.resource);
      cancel();
      return signer;
    };
    auto host = co_await OffLoop(group, std::move(host_signer));
    if (!host.ok()) {
      const base::Error& err = host.error();
      // Only these two errors produce a final event; others are just logged. Access is looked up
      // again, so a source that is no longer allowed is reported as denied and not as a signer
      // failure.
      if (err.Is(kErrCertificateSignerUnavailable) || err.Is(kErrCertificateNotSignedByCa)) {
        const auto current = p.CurrentResource(s.resource.target);
        if (current && current->id == s.resource.id && current->Allows(s.source.Addr())) {
          s.ReportFinal("failed", SignerReason(err));
        } else {
          s.ReportFinal("denied", "not_authorized");
        }
      }
      p.LogSession(s, base::LogLevel::kWarn, "pam.host_cert.unavailable",
                   {{"reason", HostCertReason(err)}, {"err", err}});
      member->Close();
      // Waits for the connection to wind down, because the session may go away once Serve returns.
      co_await member->Finished();
      co_return;
    }

    ssh::ServerConfig cfg;
    cfg.transport.version = std::string(kVersion);
    cfg.transport.host_keys = {*host};
    cfg.max_auth_tries = 3;
    // Only explains a refusal to the member; Authenticate calls Decide again and enforces it.
    cfg.banner = [&s](std::string_view user) -> std::string {
      const SshDecision d = Decide(s, user);
      if (d.reason.empty()) return {};
      return "Corvane: " + d.message + "\r\n";
    };
    // The config is handed to the connection, so a strong pointer in its callback could make the
    // connection keep itself alive.
    std::weak_ptr<ssh::Conn> weak_member = member;
    cfg.none_auth = [&s, &group, ex, weak_member](std::string user) {
      return Authenticate(s, group, ex, weak_member.lock(), std::move(user));
    };
    const base::Error err = co_await member->ServerHandshake(std::move(cfg));
    // The target may already be logged in when the member's handshake fails, so it is closed here.
    // Finish then reports the end if the session had become active.
    if (err) {
      s.CloseTarget();
      s.Finish();
      // The member's connection closes after the last answer (a banner, a refusal) went out.
      member->Close();
      co_await member->Finished();
      co_return;
    }
    member->SetDeadline({});
    std::shared_ptr<ssh::Conn> target;
    {
      std::lock_guard lk(s.mu_);
      target = s.target_;
      ended = !s.outcome_.empty();
    }
    if (ended) member->Close();
    if (target) co_await Relay(s, member, target);
    // Comes after Relay because the byte totals in the final event are complete only when the
    // channels have ended.
    s.Finish();
    member->Close();
    if (target) target->Close();
    co_await member->Finished();
  }

  // One session on its task; done is set when everything of it has ended.
  static asio::awaitable<void> Task(base::Context task_ctx, base::TaskGroup* group, SshSession* s,
                                    std::shared_ptr<std::promise<void>> done) {
    // Fulfils the promise from a destructor, so a throw in Serve also releases the thread waiting
    // in SshHandler. It is declared before stop and so destroyed after it.
    struct Done {
      std::shared_ptr<std::promise<void>> p;
      ~Done() { p->set_value(); }
    } signal{std::move(done)};
    // The group's end reaches the session through shutdown, which closes its connections so
    // that every task of the session ends; a cancellation of what the task awaits would leave
    // Serve while those tasks still use the session.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    base::Registration stop = task_ctx.OnDone([s] { s->Shutdown("closed", ""); });
    // Both connections of the session work on the task's strand: the relay hands data from
    // one to the other without passing it between threads.
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    try {
      co_await Serve(*s, *group, ex);
    } catch (...) {
      (void)s->conn->Close();  // closing on the way out: its error changes nothing
      throw;
    }
    (void)s->conn->Close();  // closing on the way out: its error changes nothing
  }
};

// The returned handler blocks its thread until the task has ended, which is why the session can be
// passed by reference. It must not run on a thread the task needs.
std::function<void(const base::Context&, SshSession&)> SshHandler(base::TaskGroup& tasks) {
  return [&tasks](const base::Context& ctx, SshSession& s) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    auto start = [&tasks, &s, done](base::Context task_ctx) {
      return SshServe::Task(std::move(task_ctx), &tasks, &s, done);
    };
    // A true result means the task didn't start, so nothing would fulfil the promise and waiting
    // would hang.
    if (tasks.Spawn(start)) {
      (void)s.conn->Close();  // closing on the way out: its error changes nothing
      return;
    }
    // Watches the caller's context as well as the group's; the end of either leads to the same
    // Shutdown, and the wait below still lasts until the task is through.
    base::Registration stop = ctx.OnDone([&s] { s.Shutdown("closed", ""); });
    finished.wait();
  };
}

}  // namespace corvane::pam
