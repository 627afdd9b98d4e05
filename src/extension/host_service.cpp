/*
 * Serves the control socket of the tunnel host: each accepted connection gets a thread that checks
 * the peer, reads one request and answers it, or stays open to stream events. Requests start and
 * stop the packet tunnel and the app-traffic source and edit the saved configurations. Changes of
 * status go out through Emit to every subscriber. Beside that, one worker thread runs the
 * on-demand loop, which starts the tunnel when the time set by Schedule comes. mu_ guards the
 * tunnel's status, od_mu_ the on-demand timing, flows_mu_ the app-traffic source and subs_mu_ the
 * subscriber list.
 */
#include "extension/host_service.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fdwait.h"
#include "base/json.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/task_group.h"
#include "extension/shared_directory.h"
#include "extension/unix_socket.h"
#include "extshared/stop_reason.h"
#include "tunnelsettings/tunnel_settings.h"

namespace corvane::extension {

using extshared::ControlEvent;
using extshared::ControlRequest;
using extshared::ProviderKind;
using extshared::TunnelConfiguration;
using extshared::VPNStatus;
using Command = ControlRequest::Command;

namespace {

// Counts for the whole request, not for each read, so a client that sends a byte at a time is cut
// off too.
constexpr auto kRequestDeadline = std::chrono::seconds(10);
// Events a subscriber may fall behind by before it is dropped (it reconnects and catches up
// from the statuses sent first).
constexpr std::size_t kSubscriberQueue = 256;
constexpr int kSendTimeoutSeconds = 5;

// Ok() gives "ok" and Ok("{}") gives "ok" and "{}" on two lines. RunOnDemandStart compares a reply
// with the bare "ok".
std::string Ok(std::string_view body = {}) {
  return body.empty() ? "ok" : "ok\n" + std::string(body);
}

std::string Fail(std::string_view why) {
  return "error:" + std::string(why);
}

// Gives up without a word on an error: the client has gone, and callers have nothing else to do
// with the reply.
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The request: everything until the client shuts its side down, or the events request's
// line, which keeps the connection open. None when it takes too long, grows too large or the
// run ends.
std::optional<std::string> ReadRequest(int fd, const base::Context& ctx) {
  base::ContextWaker waker(ctx);
  const base::Duration deadline = ContinuousNow() + kRequestDeadline;
  std::string req;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ContinuousNow());
    if (left.count() <= 0 || ctx.Done()) return std::nullopt;
    // Without a waker descriptor only the first entry is polled and fds[1].revents stays 0; the
    // end of the run is then noticed by the ctx.Done() check on the next round.
    pollfd fds[2] = {{fd, POLLIN, 0}, {waker.fd(), POLLIN, 0}};
    const int r = ::poll(fds, waker.fd() >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    if (fds[1].revents) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return req;
    req.append(buf, static_cast<std::size_t>(n));
    if (req.size() > extshared::kMaxRequest) return req;  // refused by the parser
    // This client keeps its sending side open, so waiting for the end of the stream would run into
    // the deadline. The text must match exactly; with anything more in the buffer the loop goes on
    // reading.
    if (req == "events\n") return std::string("events");
  }
}

// Settings a packet-tunnel configuration carries for its starts: they must read as a start
// would read them.
base::Error CheckProviderConfiguration(const TunnelConfiguration& c) {
  // Other kinds, and configurations that carry no provider settings, pass unchecked. So does a
  // packet tunnel that lacks either key below; only a value that is present has to parse.
  if (c.kind != ProviderKind::kPacketTunnel || !c.protocol || !c.protocol->provider_configuration)
    return {};
  const auto& pc = *c.protocol->provider_configuration;
  if (auto it = pc.find("tunnelSettings"); it != pc.end()) {
    if (!tunnelsettings::TunnelSettings::Decode(it->second))
      return base::Error::New("tunnelSettings do not decode");
  }
  if (auto it = pc.find("vpnAddress"); it != pc.end()) {
    if (!tunnelsettings::TunnelIPv4Config::Parse(it->second))
      return base::Error::New("vpnAddress is not an address with its prefix length");
  }
  return {};
}

bool IsOurs(const TunnelConfiguration& c) {
  return c.protocol && c.protocol->provider_bundle_identifier == extshared::kExtensionIdentifier;
}

}  // namespace

// A mailbox between the threads that emit events and the one ServeEvents thread that sends them.
// mu guards queue and overflow, while wake is an eventfd that the sender can poll together with
// its socket. Push never waits for the client.
struct HostService::Subscriber {
  Subscriber() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Subscriber() {
    if (wake >= 0) ::close(wake);
  }
  void Push(std::string line) {
    {
      std::lock_guard lk(mu);
      // The line is lost here, so the stream would have a gap. overflow is never cleared, and it
      // makes ServeEvents end the connection.
      if (queue.size() >= kSubscriberQueue) {
        overflow = true;
      } else {
        queue.push_back(std::move(line));
      }
    }
    // Written after mu is released. The eventfd adds up its writes, so three pushes may cause one
    // wake-up, and the reader therefore takes the whole queue at once.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  }
  std::mutex mu;
  std::deque<std::string> queue;
  bool overflow = false;
  const int wake;
};

HostService::HostService(base::Runtime& rt, Options options)
    : rt_(rt), options_(std::move(options)), store_(options_.configurations_folder) {
  TunnelHost::Options tunnel = options_.tunnel;
  tunnel.on_cancel = [this](base::Error err) { OnTunnelCancelled(std::move(err)); };
  // The caller's own hook is kept and runs first, because the assignment below replaces it.
  auto outer_syn = tunnel.provider_hooks.on_syn;
  tunnel.provider_hooks.on_syn = [this, outer_syn](const OutboundSyn& syn) {
    if (outer_syn) outer_syn(syn);
    // Holding the lock during Note keeps StopAppTraffic from taking the source away in the middle
    // of the call. Note does not block, so the packet path is held up only briefly.
    std::lock_guard lk(flows_mu_);
    if (flows_) flows_->Note(syn);
  };
  host_ = std::make_unique<TunnelHost>(rt_, std::move(tunnel));
  // Has to exist before the on-demand thread is spawned below, since that thread polls it.
  od_wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  workers_ = std::make_unique<base::TaskGroup>(rt_.Io().get_executor(), base::Context::Background(),
                                               "tunnel_provider.worker");
  connections_ =
      std::make_unique<base::TaskGroup>(rt_.Io().get_executor(), base::Context::Background(),
                                        "tunnel_provider.control", options_.max_connections);
  if (auto err = workers_->SpawnThread([this](base::Context ctx) { OnDemandLoop(ctx); })) {
    base::log::Error("tunnel_provider.on_demand.start_failed", {{"err", err}});
  }
}

// Both groups are told to stop before either is waited for, so they wind down together. od_wake_
// is closed last: a request still running may call Schedule, which writes to it, and the loop
// polls it until it ends.
HostService::~HostService() {
  connections_->Stop();
  workers_->Stop();
  connections_->Wait();
  workers_->Wait();
  StopAppTraffic();
  if (od_wake_ >= 0) ::close(od_wake_);
}

// Takes over fd. Serve closes it on each of its ways out; when no thread can be had, for instance
// with max_connections reached, the client reads "error:busy" and fd is closed here.
void HostService::Accept(int fd) {
  auto err = connections_->SpawnThread([this, fd](base::Context ctx) { Serve(fd, ctx); });
  if (err) {
    WriteAll(fd, Fail("busy"));
    ::close(fd);
  }
}

// Each kind has its own lock, and this takes one of them. A caller must hold neither mu_ nor
// flows_mu_.
VPNStatus HostService::Status(ProviderKind kind) {
  if (kind == ProviderKind::kAppTraffic) {
    std::lock_guard lk(flows_mu_);
    return flows_ ? VPNStatus::kConnected : VPNStatus::kDisconnected;
  }
  std::lock_guard lk(mu_);
  return packet_status_;
}

// ---- Requests ----

void HostService::Serve(int fd, const base::Context& ctx) {
  const auto peer = UnixSocketPeer::Uid(fd);
  const auto console = DaemonSharedDirectory::ForConsoleUser();
  // Root always passes; another uid passes only as the current console user. A peer whose uid
  // cannot be read is refused, and so is every non-root peer while nobody is at the console.
  if (!peer || (*peer != 0 && (!console || console->uid != *peer))) {
    base::log::Warn("tunnel_provider.control_socket.refused",
                    {{"uid", peer ? static_cast<std::int64_t>(*peer) : -1}});
    WriteAll(fd, Fail("permission denied"));
    // The request is not read; what the client still sends is taken in briefly, so that
    // closing does not reset the connection under its reply.
    ::shutdown(fd, SHUT_WR);
    pollfd pfd{fd, POLLIN, 0};
    char buf[4096];
    // Bounded on both sides: at most 64 reads of 4096 bytes, so 256 KiB, and at most one second of
    // silence before each. End of stream or an error ends it sooner.
    for (int i = 0; i < 64 && ::poll(&pfd, 1, 1000) > 0; ++i) {
      if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) break;
    }
    ::close(fd);
    return;
  }
  auto text = ReadRequest(fd, ctx);
  if (!text) {
    ::close(fd);
    return;
  }
  auto req = extshared::ParseControlRequest(*text);
  if (!req) {
    base::log::Warn("tunnel_provider.control_request.invalid", {{"err", req.error()}});
    WriteAll(fd, Fail("bad-request"));
    ::close(fd);
    return;
  }
  // Handled here rather than in Handle, because this command needs the descriptor itself and keeps
  // the thread until the client leaves or the run ends.
  if (req->command == Command::kEvents) {
    ServeEvents(fd, ctx);
    ::close(fd);
    return;
  }
  WriteAll(fd, Handle(*req));
  ::close(fd);
}

std::string HostService::Handle(const ControlRequest& req) {
  switch (req.command) {
    case Command::kStart:
      return req.kind == ProviderKind::kAppTraffic ? StartAppTraffic() : StartPacketTunnel(req);
    case Command::kStop:
      if (req.kind == ProviderKind::kAppTraffic) {
        StopAppTraffic();
      } else {
        StopPacketTunnel(req.stop_reason);
        // A stop by request clears the back-off. If the saved configuration still asks for
        // on-demand connection, this also sets a new due time, so the tunnel comes back after the
        // settle delay unless on demand is turned off.
        Schedule(true);
      }
      return Ok();
    case Command::kMessage:
      return host_->HandleAppMessage(req.message);
    case Command::kConfigurations:
      return Configurations(req);
    case Command::kSave:
      return Save(req);
    case Command::kLoad:
      return Load(req);
    case Command::kRemove:
      return Remove(req);
    case Command::kStatus: {
      base::JsonWriter w;
      w.BeginObject();
      for (ProviderKind k : {ProviderKind::kPacketTunnel, ProviderKind::kAppTraffic}) {
        w.Key(extshared::KindName(k)).Int(static_cast<int>(Status(k)));
      }
      w.EndObject();
      return Ok(w.Take());
    }
    // Serve has already dealt with this one; reaching it here gives "bad-request".
    case Command::kEvents:
      break;
  }
  return Fail("bad-request");
}

void HostService::ServeEvents(int fd, const base::Context& ctx) {
  auto sub = std::make_shared<Subscriber>();
  if (sub->wake < 0) return;
  // A client that stops reading is dropped rather than holding the sender.
  timeval tv{kSendTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  {
    // Registered before the statuses are read below. A change in between is then queued and may
    // reach the client twice, whereas the opposite order could lose it. The lock is released
    // before Status is called, since Emit takes subs_mu_ with mu_ held.
    std::lock_guard lk(subs_mu_);
    subs_.push_back(sub);
  }
  std::string first = "ok\n";
  for (ProviderKind k : {ProviderKind::kPacketTunnel, ProviderKind::kAppTraffic}) {
    first += extshared::EncodeControlEvent({ControlEvent::Type::kStatus, k, Status(k)}) + "\n";
  }
  WriteAll(fd, first);
  base::ContextWaker waker(ctx);
  for (;;) {
    pollfd fds[3] = {{fd, POLLIN, 0}, {sub->wake, POLLIN, 0}, {waker.fd(), POLLIN, 0}};
    const int r = ::poll(fds, waker.fd() >= 0 ? 3 : 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || ctx.Done() || fds[2].revents) break;
    if (fds[0].revents) {
      char buf[256];
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      // Whatever the client sends after its request is read and thrown away. Reading zero bytes
      // means it has closed, which ends the stream.
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
    if (fds[1].revents) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto n = ::read(sub->wake, &count, sizeof count);
      std::deque<std::string> lines;
      bool overflow = false;
      {
        std::lock_guard lk(sub->mu);
        // Swapping empties the queue in one short step, so that threads calling Push do not wait
        // while the lines are sent.
        lines.swap(sub->queue);
        overflow = sub->overflow;
      }
      if (overflow) break;
      std::string out;
      for (auto& l : lines) out += l + "\n";
      const ssize_t sent = out.empty() ? 0 : ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      // With the send timeout set, a slow client can leave a short count. The rest is not sent
      // later: the connection ends, and the client starts over with fresh statuses.
      if (sent < 0 || static_cast<std::size_t>(sent) != out.size()) break;
    }
  }
  std::lock_guard lk(subs_mu_);
  std::erase(subs_, sub);
}

// Callers may hold mu_, as the status changes do, so the lock order is mu_, then subs_mu_, then
// the subscriber's mu. Code that holds subs_mu_ must not take mu_.
void HostService::Emit(const ControlEvent& event) {
  const std::string line = extshared::EncodeControlEvent(event);
  std::lock_guard lk(subs_mu_);
  for (const auto& s : subs_) s->Push(line);
}

void HostService::EmitStatus(ProviderKind kind, VPNStatus status) {
  Emit({ControlEvent::Type::kStatus, kind, status});
}

// ---- The packet tunnel ----

std::string HostService::StartPacketTunnel(const ControlRequest& req) {
  StartRequest start{req.options, req.provider_configuration};
  // Kept even when the request brings its own provider configuration, so that StopIfRunning can
  // match the running tunnel when this configuration is disabled or removed.
  std::string configuration = req.configuration_id;
  // A start that brings no provider configuration of its own runs the saved one: the one it
  // names, or the console user's first enabled one of this extension.
  if (start.provider_configuration.empty()) {
    std::optional<TunnelConfiguration> found;
    if (auto console = DaemonSharedDirectory::ForConsoleUser()) {
      if (!configuration.empty()) {
        auto c = store_.Load(console->uid, configuration);
        // A name that leads to an app-traffic configuration gets the same answer as one that does
        // not exist.
        if (!c || c->kind != ProviderKind::kPacketTunnel) return Fail(kNotFound);
        if (!c->enabled) return Fail("configuration disabled");
        found = std::move(*c);
      } else if (auto all = store_.All(console->uid)) {
        for (const auto& c : *all) {
          if (c.kind == ProviderKind::kPacketTunnel && c.enabled && IsOurs(c)) {
            found = c;
            break;
          }
        }
      }
    } else if (!configuration.empty()) {
      return Fail(kNotFound);
    }
    // With no identifier given and no suitable configuration saved, found stays empty and the
    // start goes on with empty provider settings; the StartSettings check below decides whether
    // that will do.
    if (found) {
      configuration = found->identifier;
      if (found->protocol && found->protocol->provider_configuration)
        start.provider_configuration = *found->protocol->provider_configuration;
    }
  }
  // Settings that do not decode are refused before anything changes, also for a start that
  // is not waited for.
  if (auto settings = StartSettings(start); !settings) {
    base::log::Error("tunnel_provider.start_tunnel.invalid", {{"err", settings.error().Message()}});
    return Fail(kBadSettings);
  }
  {
    // Checking for kDisconnected and moving to kConnecting happen under one hold of the lock, so
    // of two starts at the same time one gets through and the other reads "already started".
    std::unique_lock lk(mu_);
    if (shutting_down_) return Fail("shutting down");
    // A stop under way finishes first; it does so at once.
    changed_.wait(lk, [this] { return packet_status_ != VPNStatus::kDisconnecting; });
    if (packet_status_ != VPNStatus::kDisconnected) return Fail("already started");
    packet_status_ = VPNStatus::kConnecting;
    running_configuration_ = configuration;
    // Sent with mu_ still held, so that subscribers get the statuses in the order in which they
    // were set.
    EmitStatus(ProviderKind::kPacketTunnel, packet_status_);
  }
  // Holds start by value, because without wait it runs on a worker after this method has returned.
  auto run = [this, start]() -> base::Error {
    // Runs without mu_: a start can take long, and a status query or a stop must get the lock
    // meanwhile. That is why the status is looked at again afterwards.
    base::Error err = host_->StartTunnel(start);
    std::lock_guard lk(mu_);
    // A stop that came meanwhile owns the status from here.
    if (packet_status_ == VPNStatus::kConnecting) {
      packet_status_ = err ? VPNStatus::kDisconnected : VPNStatus::kConnected;
      if (err) running_configuration_.clear();
      if (!err) started_at_ = ContinuousNow();
      EmitStatus(ProviderKind::kPacketTunnel, packet_status_);
      changed_.notify_all();
    }
    return err;
  };
  // A waiting client gets the outcome of the start. Otherwise "ok" means that the start is under
  // way, and the result shows up as a status event.
  if (req.wait) {
    base::Error err = run();
    return err ? Fail(err.Message()) : Ok();
  }
  if (auto err = workers_->SpawnThread([run](base::Context) {
        if (base::Error e = run())
          base::log::Warn("tunnel_provider.start.failed", {{"err", e.Message()}});
      })) {
    // No thread was had, so nothing will ever finish this start. kConnecting is taken back here,
    // or every later start would be told "already started".
    std::lock_guard lk(mu_);
    packet_status_ = VPNStatus::kDisconnected;
    running_configuration_.clear();
    EmitStatus(ProviderKind::kPacketTunnel, packet_status_);
    changed_.notify_all();
    return Fail(err.Message());
  }
  return Ok();
}

// Goes through kDisconnecting to kDisconnected, with the stop itself between two separate holds of
// mu_. A start that arrives in between waits on changed_ in StartPacketTunnel, and a start that is
// just ending sees that the status is no longer kConnecting and leaves it alone.
void HostService::StopPacketTunnel(int reason) {
  {
    std::lock_guard lk(mu_);
    if (packet_status_ != VPNStatus::kDisconnected) {
      base::log::Info("tunnel_provider.stop_tunnel.started",
                      {{"reason", reason}, {"configuration", running_configuration_}});
      packet_status_ = VPNStatus::kDisconnecting;
      EmitStatus(ProviderKind::kPacketTunnel, packet_status_);
    }
  }
  // Called whatever the status is, and without mu_, which a returning start needs in order to
  // finish.
  host_->StopTunnel(reason);
  std::lock_guard lk(mu_);
  // Another stop running at the same time may have got here first; then no second event goes out.
  if (packet_status_ != VPNStatus::kDisconnected) {
    packet_status_ = VPNStatus::kDisconnected;
    EmitStatus(ProviderKind::kPacketTunnel, packet_status_);
  }
  running_configuration_.clear();
  changed_.notify_all();
}

void HostService::OnTunnelCancelled(base::Error err) {
  // Called where the tunnel gave up (a loop thread, or an apply): the stop waits, so it runs
  // on a thread of its own.
  auto spawned = workers_->SpawnThread([this, err](base::Context) {
    base::log::Error("tunnel_provider.tunnel.cancelled", {{"err", err.Message()}});
    base::Duration ran{};
    {
      std::lock_guard lk(mu_);
      // Measured before the stop, so that the time spent stopping does not count as running time.
      ran = ContinuousNow() - started_at_;
    }
    StopPacketTunnel(extshared::kStopProviderFailed);
    {
      std::lock_guard lk(od_mu_);
      // A tunnel that ran for a while starts the back-off afresh.
      od_failures_ = ran >= std::chrono::minutes(1) ? 1 : od_failures_ + 1;
    }
    // Not a user's action, so the count set above stays and decides the delay.
    Schedule(false);
  });
  if (spawned) base::log::Error("tunnel_provider.tunnel.cancelled", {{"err", err.Message()}});
}

// ---- The app-traffic kind ----

std::string HostService::StartAppTraffic() {
  {
    std::lock_guard lk(flows_mu_);
    if (flows_) return Fail("already started");
    // A group of its own lets StopAppTraffic end and wait for this one thread without touching the
    // other workers.
    flow_tasks_ = std::make_unique<base::TaskGroup>(rt_.Io().get_executor(),
                                                    base::Context::Background(), "flow_identity");
    flows_ = std::make_shared<FlowSource>(*flow_tasks_);
  }
  base::log::Info("flow_identity.source.started");
  EmitStatus(ProviderKind::kAppTraffic, VPNStatus::kConnected);
  return Ok();
}

// The source and its group are moved out under the lock and ended outside it, since on_syn takes
// flows_mu_ for each SYN and would otherwise stall until the thread is done. A second call finds
// no group and returns without an event, so Shutdown and the destructor can both call this.
void HostService::StopAppTraffic() {
  std::shared_ptr<FlowSource> flows;
  std::unique_ptr<base::TaskGroup> tasks;
  {
    std::lock_guard lk(flows_mu_);
    flows = std::move(flows_);
    tasks = std::move(flow_tasks_);
  }
  if (!tasks) return;
  flows.reset();  // closes the queue: the lookup thread ends
  tasks->Stop();
  tasks->Wait();
  base::log::Info("flow_identity.source.stopped");
  EmitStatus(ProviderKind::kAppTraffic, VPNStatus::kDisconnected);
}

// ---- Configurations ----

std::string HostService::Configurations(const ControlRequest& req) {
  auto console = DaemonSharedDirectory::ForConsoleUser();
  if (!console) return Fail("no console user");
  auto all = store_.All(console->uid);
  if (!all) return Fail(all.error().Message());
  std::string body = "{\"configurations\":[";
  bool first = true;
  for (const auto& c : *all) {
    // req.only limits the answer to one kind; without it both kinds are listed.
    if (req.only && c.kind != *req.only) continue;
    if (!first) body += ",";
    first = false;
    body += c.Encoded();
  }
  body += "]}";
  return Ok(body);
}

std::string HostService::Save(const ControlRequest& req) {
  auto console = DaemonSharedDirectory::ForConsoleUser();
  if (!console) return Fail("no console user");
  // Checked before anything is stored, so bad settings are reported to whoever saves them and not
  // at some later start.
  if (base::Error err = CheckProviderConfiguration(req.configuration)) {
    base::log::Warn("tunnel_provider.configurations.save_refused", {{"err", err}});
    return Fail(kBadSettings);
  }
  auto saved = store_.Save(console->uid, req.configuration);
  if (!saved) return Fail(saved.error().Message());
  base::log::Info("tunnel_provider.configurations.saved",
                  {{"kind", std::string(extshared::KindName(saved->kind))},
                   {"id", saved->identifier},
                   {"enabled", saved->enabled},
                   {"on_demand", saved->on_demand_enabled}});
  // Says that the list has changed, not a tunnel's status; kInvalid merely fills the field.
  Emit({ControlEvent::Type::kConfigurations, saved->kind, VPNStatus::kInvalid});
  // Saving other changes to the running configuration does not stop the tunnel. It goes on with
  // the settings it was started with.
  if (!saved->enabled) StopIfRunning(saved->identifier, extshared::kStopConfigurationDisabled);
  // Comes after the stop, because Schedule sets a due time only when the tunnel is disconnected.
  Schedule(true);
  return Ok(saved->Encoded());
}

std::string HostService::Load(const ControlRequest& req) {
  auto console = DaemonSharedDirectory::ForConsoleUser();
  if (!console) return Fail("no console user");
  auto c = store_.Load(console->uid, req.identifier);
  if (!c) return Fail(c.error().Message());
  return Ok(c->Encoded());
}

std::string HostService::Remove(const ControlRequest& req) {
  auto console = DaemonSharedDirectory::ForConsoleUser();
  if (!console) return Fail("no console user");
  auto removed = store_.Remove(console->uid, req.identifier);
  if (!removed) return Fail(removed.error().Message());
  base::log::Info(
      "tunnel_provider.configurations.removed",
      {{"kind", std::string(extshared::KindName(removed->kind))}, {"id", removed->identifier}});
  Emit({ControlEvent::Type::kConfigurations, removed->kind, VPNStatus::kInvalid});
  // The entry is already out of the store, so the Schedule call that follows cannot pick it as the
  // candidate again.
  StopIfRunning(removed->identifier, extshared::kStopConfigurationRemoved);
  Schedule(true);
  return Ok();
}

void HostService::StopIfRunning(const std::string& id, int reason) {
  {
    std::lock_guard lk(mu_);
    // A tunnel started without a named or saved configuration has an empty running_configuration_
    // and so does not match a stored identifier. The lock ends with this block, since
    // StopPacketTunnel takes the same mutex.
    if (running_configuration_ != id || packet_status_ == VPNStatus::kDisconnected) return;
  }
  StopPacketTunnel(reason);
}

void HostService::Shutdown(int reason) {
  {
    std::lock_guard lk(mu_);
    // Set first: StartPacketTunnel refuses calls that see it, and Schedule then no longer wants a
    // start, so the stop below is not followed by a new on-demand start.
    shutting_down_ = true;
  }
  {
    std::lock_guard lk(od_mu_);
    od_due_.reset();
  }
  StopAppTraffic();
  bool running = false;
  {
    std::lock_guard lk(mu_);
    // Only looked up here; mu_ has to be free again for StopPacketTunnel.
    running = packet_status_ != VPNStatus::kDisconnected;
  }
  if (running) StopPacketTunnel(reason);
}

// ---- On demand ----

std::optional<TunnelConfiguration> HostService::OnDemandCandidate() {
  auto console = DaemonSharedDirectory::ForConsoleUser();
  if (!console) return std::nullopt;
  auto all = store_.All(console->uid);
  if (!all) return std::nullopt;
  for (const auto& c : *all) {
    if (c.kind != ProviderKind::kPacketTunnel || !c.enabled || !IsOurs(c)) continue;
    // The first enabled packet tunnel of this extension decides for the whole list, the same one
    // that an unnamed start would run. If it has on demand off, a later one with on demand on is
    // not considered.
    if (!c.on_demand_enabled) return std::nullopt;
    // Rules carry no conditions here, so the first one decides.
    const bool connect =
        c.on_demand_rules && !c.on_demand_rules->empty() &&
        c.on_demand_rules->front().action == extshared::OnDemandRule::Action::kConnect;
    if (!connect) return std::nullopt;
    return c;
  }
  return std::nullopt;
}

// Doubles the settle time once per failure, up to max_backoff. With a settle of 1 s and a limit of
// 60 s, three failures give 8 s; six give 64 s, cut to 60 s. The loop stops at the limit, so a
// large count cannot overflow the duration. The caller holds od_mu_, which guards od_failures_.
base::Duration HostService::OnDemandDelay() const {
  base::Duration d = options_.settle;
  for (int i = 0; i < od_failures_ && d < options_.max_backoff; ++i) d *= 2;
  return std::min(d, options_.max_backoff);
}

void HostService::Evaluate() {
  Schedule(false);
}

// Decides anew whether an on-demand start is due, and when. It takes mu_, the store's lock and
// od_mu_ one after another and never two at once, so the caller must hold neither mu_ nor od_mu_.
// A user action clears the failures and restarts the delay.
void HostService::Schedule(bool user_action) {
  bool want = false;
  {
    std::lock_guard lk(mu_);
    want = !shutting_down_ && packet_status_ == VPNStatus::kDisconnected;
  }
  want = want && OnDemandCandidate().has_value();
  {
    std::lock_guard lk(od_mu_);
    if (user_action) od_failures_ = 0;
    if (!want) {
      od_due_.reset();
    } else if (!od_due_ || user_action) {
      // A due time already set is kept unless the user acted, so a run of login events cannot keep
      // pushing the start back.
      od_due_ = ContinuousNow() + OnDemandDelay();
    }
  }
  // Wakes the loop even when the due time was cleared, since it must then disarm its timer.
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(od_wake_, &one, sizeof one);
}

// Runs on the on-demand thread once the due time has passed. The candidate is looked up again
// because it may have been disabled, removed or replaced during the delay.
void HostService::RunOnDemandStart() {
  auto candidate = OnDemandCandidate();
  if (!candidate) return;
  base::log::Info("tunnel_provider.on_demand.starting", {{"id", candidate->identifier}});
  ControlRequest req;
  req.command = Command::kStart;
  req.configuration_id = candidate->identifier;
  const std::string reply = StartPacketTunnel(req);
  if (reply == "ok") {
    base::log::Info("tunnel_provider.on_demand.started", {{"id", candidate->identifier}});
    return;
  }
  // Someone else's start got there first: nothing failed.
  if (reply == Fail("already started") || reply == Fail("shutting down")) return;
  base::Duration next{};
  {
    std::lock_guard lk(od_mu_);
    // Counted before the delay is worked out, so that the logged time already includes this
    // failure and agrees with what Schedule sets below.
    ++od_failures_;
    next = OnDemandDelay();
  }
  // substr(6) cuts off the "error:" that Fail puts in front, leaving the reason itself.
  base::log::Warn("tunnel_provider.on_demand.start_failed",
                  {{"err", reply.substr(6)}, {"next_attempt_in", base::FormatDuration(next)}});
  Schedule(false);
}

// One thread waits for four things: the end of the run, a call to Schedule, the due time and a
// change of login sessions. Each round reads od_due_ afresh and sets the timer from it, so
// Schedule needs only to store the time and write to od_wake_.
void HostService::OnDemandLoop(const base::Context& ctx) {
  base::ContextWaker waker(ctx);
  // CLOCK_BOOTTIME goes on counting while the machine is suspended, so a due time that passes
  // during sleep fires soon after resume.
  const int timer = ::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  if (timer < 0) {
    base::log::Error("tunnel_provider.on_demand.start_failed", {{"errno", errno}});
    return;
  }
  sd_login_monitor* logins = nullptr;
  // Without a monitor the loop still works: its poll entry gets -1, which poll ignores, and login
  // changes just do not wake it.
  if (options_.watch_logins && sd_login_monitor_new("session", &logins) < 0) logins = nullptr;
  for (;;) {
    std::optional<base::Duration> due;
    {
      std::lock_guard lk(od_mu_);
      due = od_due_;
    }
    // Left at zero when nothing is due, which disarms the timer.
    itimerspec spec{};
    if (due) {
      // A due time already past would give zero or less, and zero would disarm the timer instead
      // of firing it. The smallest step makes it fire at once. For 2.5 s left, tv_sec is 2 and
      // tv_nsec 500000000.
      const base::Duration left = std::max(*due - ContinuousNow(), base::Duration(1));
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
      spec.it_value.tv_sec = secs.count();
      spec.it_value.tv_nsec = static_cast<long>((left - secs).count());
    }
    ::timerfd_settime(timer, 0, &spec, nullptr);
    pollfd fds[4] = {{waker.fd(), POLLIN, 0},
                     {od_wake_, POLLIN, 0},
                     {timer, POLLIN, 0},
                     {logins ? sd_login_monitor_get_fd(logins) : -1, POLLIN, 0}};
    const int r = ::poll(fds, 4, -1);
    if (r < 0 && errno != EINTR) break;
    if (ctx.Done()) break;
    std::uint64_t count = 0;
    if (fds[1].revents) {
      // Resets the counter, or poll would return at once on every round. The new due time is
      // picked up at the top of the loop.
      [[maybe_unused]] auto n = ::read(od_wake_, &count, sizeof count);
    }
    if (fds[3].revents && logins) {
      // The monitor's descriptor stays readable until it is flushed. A login or logout may have
      // changed the console user, and with it the candidate, hence the Schedule call.
      sd_login_monitor_flush(logins);
      Schedule(false);
    }
    if (fds[2].revents) {
      [[maybe_unused]] auto n = ::read(timer, &count, sizeof count);
      bool run = false;
      {
        std::lock_guard lk(od_mu_);
        // Checked again under the lock, because Schedule may have cleared or moved the due time
        // after the timer expired. It is reset before the start, so that a Schedule call during
        // the start can set a new one.
        if (od_due_ && *od_due_ <= ContinuousNow()) {
          od_due_.reset();
          run = true;
        }
      }
      // Called with od_mu_ released, since a failed start takes that lock to count itself and
      // again in Schedule.
      if (run) RunOnDemandStart();
    }
  }
  if (logins) sd_login_monitor_unref(logins);
  ::close(timer);
}

}  // namespace corvane::extension
