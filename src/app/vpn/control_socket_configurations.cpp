/*
 * Reaches the tunnel host over a local stream socket. Each command opens its own connection, sends
 * one request and reads the reply to its end, while a single long-lived connection, kept by
 * FollowEvents, brings status and configuration events. Managers hold a configuration and a weak
 * link to the shared object; Status answers from what the event stream last said about the
 * manager's kind. Create the object through Create, then call Start, as without the event stream
 * no status is known and saved managers report kDisconnected.
 */
#include "app/vpn/control_socket_configurations.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/value.hpp>

#include "base/format.h"
#include "base/json_read.h"
#include "extshared/control_protocol.h"
#include "extshared/stop_reason.h"
#include "logvalue/logvalue.h"

namespace corvane::app::vpn {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;
using extshared::ControlRequest;

namespace {

// More than any list of configurations the host keeps.
constexpr std::size_t kMaxReply = 8u << 20;
constexpr Duration kConnectTimeout = std::chrono::seconds(3);
constexpr Duration kFirstBackoff = std::chrono::milliseconds(500);
constexpr Duration kMaxBackoff = std::chrono::seconds(5);

base::Error SocketError(std::string_view what, const boost::system::error_code& ec) {
  return base::Errorf("%s: %s", std::string(what), ec.message());
}

// The path is taken by value because the coroutine may run after the caller's string is gone; the
// socket is only borrowed and has to outlive the wait.
asio::awaitable<base::Error> Connect(stream_protocol::socket* s, std::string path) {
  boost::system::error_code ec;
  co_await s->async_connect(stream_protocol::endpoint(path),
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return SocketError("connect " + path, ec);
  co_return base::Error();
}

asio::awaitable<base::Error> Exchange(stream_protocol::socket* s, std::string request,
                                      std::string* reply) {
  boost::system::error_code ec;
  co_await asio::async_write(*s, asio::buffer(request),
                             asio::redirect_error(asio::use_awaitable, ec));
  // A host that refuses us answers before reading: its reply still follows.
  if (ec && ec != asio::error::broken_pipe && ec != asio::error::connection_reset)
    co_return SocketError("send", ec);
  // Closing the sending side marks the end of the request while the reply can still come in. The
  // result is not looked at, since the next read overwrites ec.
  s->shutdown(stream_protocol::socket::shutdown_send, ec);
  char buf[65536];
  for (;;) {
    const std::size_t n = co_await s->async_read_some(
        asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // The bytes are kept before the error is examined, so nothing that arrived is dropped. End of
    // file is the normal end of a reply, which carries no length of its own.
    reply->append(buf, n);
    if (ec == asio::error::eof) co_return base::Error();
    if (ec) co_return SocketError("read", ec);
    // The size is tested after each read, so a reply of exactly 8 MiB passes and the buffer can
    // exceed the limit by less than one read of 64 KiB.
    if (reply->size() > kMaxReply) co_return base::Error::New("reply too large");
  }
}

// op, or a time-out error once d has passed on clock.
asio::awaitable<base::Error> WithDeadline(Clock& clock, Duration d, asio::awaitable<base::Error> op,
                                          std::string_view what) {
  // The operator cancels the side that loses and waits for it to finish, so op no longer uses its
  // caller's socket and reply string once this returns. An op that fails also counts as finished,
  // because it returns its error instead of throwing; index 1 therefore means that the time ran
  // out.
  auto outcome = co_await (std::move(op) || clock.Sleep(d));
  if (outcome.index() == 1) co_return base::Errorf("%s: timed out", std::string(what));
  co_return std::get<0>(outcome);
}

}  // namespace

// One object serves as manager and as its own connection. The weak owner keeps a manager from
// prolonging the life of the shared object; once that is gone, requests that return an error say
// "shutting down". An empty identifier stands for a configuration that is not saved.
struct ControlSocketConfigurations::Manager final : TunnelManager, TunnelConnection {
  Manager(std::weak_ptr<ControlSocketConfigurations> o, ProviderKind kind)
      : TunnelManager(kind), owner(std::move(o)) {}

  asio::awaitable<base::Error> Adopt(base::Result<std::string> reply) {
    if (!reply) co_return reply.error();
    auto c = TunnelConfiguration::Decode(*reply);
    if (!c) co_return base::Errorf("the tunnel host's configuration: %w", c.error());
    // The local configuration is replaced as a whole, and only after the reply has been decoded; a
    // failed call leaves it as it was.
    configuration = std::move(*c);
    co_return base::Error();
  }

  asio::awaitable<base::Error> Save() override {
    // The locked pointer stays in the coroutine, so the owner cannot be destroyed while the reply
    // is awaited.
    auto o = owner.lock();
    if (!o) co_return base::Error::New("shutting down");
    ControlRequest req;
    req.command = ControlRequest::Command::kSave;
    req.configuration = configuration;
    co_return co_await Adopt(co_await o->Call(extshared::EncodeControlRequest(req)));
  }
  asio::awaitable<base::Error> LoadFromPreferences() override {
    auto o = owner.lock();
    if (!o) co_return base::Error::New("shutting down");
    if (configuration.identifier.empty()) co_return base::Error::New("not saved");
    co_return co_await Adopt(co_await o->Call("load " + configuration.identifier));
  }
  asio::awaitable<base::Error> RemoveFromPreferences() override {
    auto o = owner.lock();
    if (!o) co_return base::Error::New("shutting down");
    if (configuration.identifier.empty()) co_return base::Error::New("not saved");
    auto r = co_await o->Call("remove " + configuration.identifier);
    if (!r) co_return r.error();
    // The identifier is dropped only after the host has agreed. From then on Status gives
    // kInvalid, and loading or removing again fails with "not saved".
    configuration.identifier.clear();
    co_return base::Error();
  }
  TunnelConnection& Connection() override { return *this; }

  VPNStatus Status() const override {
    // An unsaved configuration is invalid whatever the host reports. Otherwise the status belongs
    // to the kind, so saved managers of one kind report the same one.
    if (configuration.identifier.empty()) return VPNStatus::kInvalid;
    auto o = owner.lock();
    auto host = o ? o->HostStatus(Kind()) : std::nullopt;
    return host.value_or(VPNStatus::kDisconnected);
  }

  base::Error StartTunnel(std::map<std::string, std::string> options) override {
    // Only these local conditions are reported to the caller. An empty error means that the
    // request was handed to a task, not that the tunnel runs.
    if (configuration.identifier.empty())
      return base::Error::New("The VPN configuration is invalid");
    if (!configuration.enabled) return base::Error::New("The VPN configuration is disabled");
    auto o = owner.lock();
    if (!o) return base::Error::New("shutting down");
    ControlRequest req;
    req.command = ControlRequest::Command::kStart;
    req.kind = Kind();
    req.options = std::move(options);
    req.wait = false;
    req.configuration_id = configuration.identifier;
    Send(o, extshared::EncodeControlRequest(req), "vpn.tunnel.start_request_failed");
    return {};
  }

  void StopVPNTunnel() override {
    auto o = owner.lock();
    if (!o) return;
    // The stop names just the kind, so it goes out even when this manager's configuration was
    // never saved.
    ControlRequest req;
    req.command = ControlRequest::Command::kStop;
    req.kind = Kind();
    req.stop_reason = extshared::kStopUserInitiated;
    Send(o, extshared::EncodeControlRequest(req), "vpn.tunnel.stop_request_failed");
  }

  asio::awaitable<base::Result<std::string>> SendProviderMessage(std::string message) override {
    auto o = owner.lock();
    if (!o) co_return base::Error::New("shutting down");
    // Uses Request and not Call: the provider's answer goes back byte for byte, without being read
    // as a control reply.
    co_return co_await o->Request("message\n" + message);
  }

  // The request on its way; a refusal is only logged, as the start's outcome arrives as
  // status changes.
  static void Send(std::shared_ptr<ControlSocketConfigurations> o, std::string request,
                   const char* failed_event) {
    MainTask::Start(
        o->options_.executor,
        [o, request = std::move(request), failed_event]() -> asio::awaitable<void> {
          auto r = co_await o->Call(request);
          if (!r) {
            o->options_.log.Warn(failed_event, {{"err", logvalue::LogValue(r.error().Message())}});
          }
        });
  }

  std::weak_ptr<ControlSocketConfigurations> owner;
};

std::shared_ptr<ControlSocketConfigurations> ControlSocketConfigurations::Create(Options options) {
  // Start and Track rely on weak_from_this, which gives a usable pointer only when a shared_ptr
  // owns the object.
  return std::shared_ptr<ControlSocketConfigurations>(
      new ControlSocketConfigurations(std::move(options)));
}

ControlSocketConfigurations::~ControlSocketConfigurations() {
  Stop();
}

void ControlSocketConfigurations::Start() {
  if (events_) return;
  std::weak_ptr<ControlSocketConfigurations> weak = weak_from_this();
  events_ = MainTask::Start(options_.executor, [weak]() -> asio::awaitable<void> {
    // The weak pointer is locked when the task runs. From there the strong reference keeps the
    // object alive as long as the events are followed.
    if (auto self = weak.lock()) co_await self->FollowEvents();
  });
}

void ControlSocketConfigurations::Stop() {
  if (events_) events_.Cancel();
}

std::optional<VPNStatus> ControlSocketConfigurations::HostStatus(ProviderKind kind) const {
  // Slot 1 is for kAppTraffic and slot 0 for the other kind; FollowEvents writes with the same
  // rule, so change both together. An empty slot means that the host has not told the status.
  return status_[kind == ProviderKind::kAppTraffic ? 1 : 0];
}

asio::awaitable<base::Result<std::string>> ControlSocketConfigurations::Request(
    std::string request) {
  stream_protocol::socket socket(co_await asio::this_coro::executor);
  // Connecting and exchanging have separate limits, so a call can take up to 3 seconds plus
  // request_timeout. On failure a partly read reply is discarded.
  if (base::Error err = co_await WithDeadline(*options_.clock, kConnectTimeout,
                                              Connect(&socket, options_.control_path), "connect"))
    co_return err;
  std::string reply;
  if (base::Error err = co_await WithDeadline(*options_.clock, options_.request_timeout,
                                              Exchange(&socket, std::move(request), &reply),
                                              "the tunnel host's reply"))
    co_return err;
  co_return reply;
}

asio::awaitable<base::Result<std::string>> ControlSocketConfigurations::Call(std::string request) {
  auto raw = co_await Request(std::move(request));
  if (!raw) co_return raw.error();
  auto reply = extshared::ParseControlReply(*raw);
  // A refusal by the host and a failed connection both reach the caller as an error; only the text
  // differs.
  if (!reply.ok) co_return base::Error::New(reply.error);
  co_return std::move(reply.body);
}

std::shared_ptr<ControlSocketConfigurations::Manager> ControlSocketConfigurations::Track(
    ProviderKind kind) {
  auto m = std::make_shared<Manager>(weak_from_this(), kind);
  // The list holds weak pointers and is purged here and in NotifyStatus, so dropped managers do
  // not pile up. The caller's pointer is what keeps the new manager alive.
  std::erase_if(managers_, [](const auto& w) { return w.expired(); });
  managers_.push_back(m);
  return m;
}

asio::awaitable<base::Result<TunnelConfigurations::Managers>> ControlSocketConfigurations::LoadAll(
    ProviderKind kind) {
  ControlRequest req;
  req.command = ControlRequest::Command::kConfigurations;
  req.only = kind;
  auto body = co_await Call(extshared::EncodeControlRequest(req));
  if (!body) co_return body.error();
  auto v = base::ParseJson(*body);
  if (!v) co_return v.error();
  auto obj = base::AsObject(*v);
  if (!obj) co_return obj.error();
  auto list = base::GetArray(**obj, "configurations");
  if (!list) co_return list.error();
  Managers out;
  for (const auto& item : **list) {
    // Decoding comes before the test of the kind, so a single unreadable entry fails the whole
    // list, even one of another kind.
    auto c = TunnelConfiguration::FromJson(item);
    if (!c) co_return c.error();
    if (c->kind != kind) continue;
    // Each load makes new managers; those from earlier loads keep their own configuration and
    // still get status notices while someone holds them.
    auto m = Track(kind);
    m->configuration = std::move(*c);
    out.push_back(std::move(m));
  }
  co_return out;
}

std::shared_ptr<TunnelManager> ControlSocketConfigurations::MakeEmpty(ProviderKind kind) {
  return Track(kind);
}

void ControlSocketConfigurations::NotifyStatus(ProviderKind kind) {
  std::erase_if(managers_, [](const auto& w) { return w.expired(); });
  // The loop runs over a copy, because an observer may load configurations, and Track would then
  // change managers_ during the iteration.
  auto live = managers_;
  for (const auto& weak : live) {
    auto m = weak.lock();
    if (m && m->Kind() == kind && !m->configuration.identifier.empty()) status_notices_.Notify(*m);
  }
}

asio::awaitable<void> ControlSocketConfigurations::FollowEvents() {
  Duration backoff = kFirstBackoff;
  for (;;) {
    {
      stream_protocol::socket socket(co_await asio::this_coro::executor);
      base::Error err = co_await WithDeadline(*options_.clock, kConnectTimeout,
                                              Connect(&socket, options_.control_path), "connect");
      boost::system::error_code ec;
      if (!err) {
        const std::string hello = "events\n";
        co_await asio::async_write(socket, asio::buffer(hello),
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
      std::string pending;
      char buf[16384];
      while (!err && !ec) {
        const std::size_t n = co_await socket.async_read_some(
            asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        // A read can end in the middle of a line. After "ok\nsta" the line "ok" is handled and
        // "sta" waits here for the next read.
        pending.append(buf, n);
        if (pending.size() > kMaxReply) break;
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
          const std::string line = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          if (!following_) {
            if (line != "ok") {
              // The break leaves only the loop over lines; the error set here is what ends the
              // reading loop too.
              ec = asio::error::connection_refused;  // refused, "error:..."
              break;
            }
            following_ = true;
            // The delay starts over only once the host has said "ok", so a host that accepts
            // connections but refuses the stream is still asked less and less often.
            backoff = kFirstBackoff;
            // The host is here (again): what it keeps may have changed meanwhile.
            change_notices_.Notify();
            continue;
          }
          auto event = extshared::ParseControlEvent(line);
          // A line that can't be parsed is skipped and the stream goes on.
          if (!event) continue;
          if (event->type == extshared::ControlEvent::Type::kConfigurations) {
            change_notices_.Notify();
          } else {
            // Stored before the notice goes out, since an observer that calls Status reads this
            // slot.
            status_[event->kind == ProviderKind::kAppTraffic ? 1 : 0] = event->status;
            NotifyStatus(event->kind);
          }
        }
      }
    }
    // Only a stream that had been accepted is reported as lost; failed attempts in a row cause no
    // notices. Both slots are emptied before the first notice, so observers of either kind see
    // kDisconnected for saved configurations.
    if (following_) {
      following_ = false;
      status_[0].reset();
      status_[1].reset();
      NotifyStatus(ProviderKind::kPacketTunnel);
      NotifyStatus(ProviderKind::kAppTraffic);
      change_notices_.Notify();
    }
    co_await options_.clock->Sleep(backoff);
    // While the host stays away the waits are 0.5, 1, 2 and 4 seconds, then 5 each time, as 8 is
    // cut to the maximum. The socket went out of scope before the wait, so no connection stays
    // open meanwhile.
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
}

}  // namespace corvane::app::vpn
