/*
 * Turns events from the packet path into JSON lines on a separate writer thread. Observer calls
 * fill a ring slot in place or count a drop; Run pops the items, lets Record complete them from
 * one telemetry snapshot and the path resolver, and gathers the lines in a buffer that it flushes
 * when full or when the queue runs dry. Start must succeed before Close has a writer to wait for.
 * Close raises the stop flag, wakes the writer and waits under mu_ for done_; if that takes too
 * long it cancels the context that lets a blocked output go.
 */
#include "managed/conn_log.h"

#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "managed/conn_telemetry.h"

namespace corvane::managed {

namespace log = base::log;
using namespace std::chrono_literals;

namespace {

// Age at which Record asks the factory for a new resolver, so a busy log does not ask once per
// flow.
constexpr base::Duration kResolverRefresh = 5s;
constexpr base::Duration kCloseBound = 2s;

std::string AddrString(base::Addr a) {
  return a.IsValid() ? a.Unmap().String() : std::string();
}

std::string TimeText(base::SystemTime t) {
  return base::FormatRFC3339Nano(t);
}

// Items are built in their queue slot, which still holds the moved-from rest of an earlier
// item. Field by field: assigning a fresh LogFlow costs as much again as the whole call.
void Reset(LogFlow& f) {
  f.id = 0;
  f.proto = 0;
  f.direction = tunnel::FlowDirection::kUnknown;
  f.remote = f.local = base::Addr();
  f.remote_port = f.local_port = 0;
  f.tx_bytes = f.rx_bytes = f.packets = 0;
  f.started_at = f.ended_at = f.timestamp = base::SystemTime{};
  f.path.peer_key_hex.clear();
  f.path.relayed = false;
  f.path.endpoint = base::Addr();
  // A stale true here would make Record trust the previous item's path. A field added to LogFlow
  // needs its line in this function for the same reason.
  f.path_known = false;
  f.domain.clear();
  f.resource_id.clear();
  f.event_type = f.status = {};
  f.has_duration = false;
}

// The strings are moved out of e, so an event can fill one slot only; the observers own e by
// value, which makes that possible. An open flow leaves path_known false and gets its path from
// the resolver in Record, while a closed one brings its own.
void ConnectionFlow(LogFlow& f, tunnel::ConnectionEvent& e, bool closed) {
  Reset(f);
  f.id = e.id;
  f.proto = e.proto;
  f.direction = e.direction;
  f.remote = e.remote_addr;
  f.remote_port = e.remote_port;
  f.local = e.local_addr;
  f.local_port = e.local_port;
  f.tx_bytes = e.tx_bytes;
  f.rx_bytes = e.rx_bytes;
  f.started_at = e.started_at;
  f.domain = std::move(e.domain);
  f.resource_id = std::move(e.resource_id);
  if (closed) {
    f.ended_at = e.ended_at;
    f.has_duration = true;
    f.path = std::move(e.path);
    f.path_known = true;
    f.event_type = e.failed ? "failed_connection" : "closed_connection";
    f.status = e.failed ? "CONNECTION_FAILED" : "NORMAL";
    f.timestamp = e.ended_at;
  } else {
    f.event_type = "established_connection";
    f.status = "NORMAL";
    f.timestamp = e.started_at;
  }
}

}  // namespace

ConnectionLog::ConnectionLog(std::shared_ptr<ConnTelemetry> telemetry,
                             PathResolverFunc path_resolver, std::function<base::SystemTime()> now)
    : telemetry_(std::move(telemetry)),
      path_resolver_(std::move(path_resolver)),
      now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {}

// Takes an item that is already complete, such as the lookup of a locked name from ConnTelemetry.
// The drop counter orders no other data, so relaxed access is enough.
void ConnectionLog::Offer(LogFlow&& item) {
  if (!ring_.TryPush(std::move(item))) dropped_.fetch_add(1, std::memory_order_relaxed);
}

template <class F>
void ConnectionLog::OfferWith(F&& fill) {
  if (!ring_.TryFill(std::forward<F>(fill))) dropped_.fetch_add(1, std::memory_order_relaxed);
}

void ConnectionLog::ConnectionEstablished(tunnel::ConnectionEvent e) {
  OfferWith([&e](LogFlow& f) { ConnectionFlow(f, e, false); });
}

void ConnectionLog::ConnectionClosed(tunnel::ConnectionEvent e) {
  OfferWith([&e](LogFlow& f) { ConnectionFlow(f, e, true); });
}

// The blocked sender is the remote side and its traffic counts as received. has_duration stays
// false, so the line shows an empty ended_at and a duration of 0.
void ConnectionLog::ConnectionBlocked(tunnel::BlockedFlow b) {
  OfferWith([&b](LogFlow& f) {
    Reset(f);
    f.id = b.id;
    f.proto = b.proto;
    f.direction = tunnel::FlowDirection::kInbound;
    f.remote = b.src_addr;
    f.remote_port = b.src_port;
    f.local = b.dst_addr;
    f.local_port = b.dst_port;
    f.rx_bytes = b.bytes;
    f.packets = b.packets;
    f.started_at = f.timestamp = b.first_seen;
    f.domain = std::move(b.domain);
    f.event_type = "blocked_connection";
    f.status = "BLOCKED";
  });
}

// Shares event type and status with ConnectionBlocked; the outbound direction tells the two apart.
// No local address is set here, so Record fills in this device's overlay address.
void ConnectionLog::AccessAttempted(tunnel::AccessAttempt a) {
  OfferWith([&a](LogFlow& f) {
    Reset(f);
    f.id = a.id;
    f.proto = a.proto;
    f.direction = tunnel::FlowDirection::kOutbound;
    f.remote = a.dst_addr;
    f.remote_port = a.dst_port;
    f.tx_bytes = a.bytes;
    f.packets = a.packets;
    f.started_at = f.timestamp = a.first_seen;
    f.domain = std::move(a.domain);
    f.resource_id = std::move(a.resource_id);
    f.event_type = "blocked_connection";
    f.status = "BLOCKED";
  });
}

// Has to run on one thread at a time: the resolver cache it updates has no lock. The steps build
// on each other, since the domain lookup needs the address before translation replaces it, and the
// resource lookup needs the results of both. An empty return means that no line is to be written.
std::string ConnectionLog::Record(LogFlow item) {
  // Stands in when there is no telemetry, so the code below needs no null checks. view_ptr holds
  // the snapshot until the return, which keeps all fields of a line from the same view.
  static const TelemetryView kEmptyView;
  const auto view_ptr = telemetry_ ? telemetry_->View() : nullptr;
  const TelemetryView& view = view_ptr ? *view_ptr : kEmptyView;

  // 1. The path of flows that did not bring one, through the resolver (refreshed every 5 s).
  if (!item.path_known && item.remote.IsValid()) {
    const auto mono = std::chrono::steady_clock::now();
    // resolver_asked_ marks the first call, so an empty resolver is cached for the period as well.
    // Asked at 100 s, the resolver still serves a flow at 104 s and is replaced for one at 106 s.
    // The steady clock keeps wall clock changes out of this.
    if (path_resolver_ && (!resolver_asked_ || mono - resolver_at_ > kResolverRefresh)) {
      resolver_ = path_resolver_();
      resolver_at_ = mono;
      resolver_asked_ = true;
    }
    if (resolver_) item.path = resolver_(item.remote);
  }
  // 2. An outbound connection no peer carries is not ours to log.
  if (item.event_type == "established_connection" &&
      item.direction == tunnel::FlowDirection::kOutbound && item.path.peer_key_hex.empty()) {
    return {};
  }
  // 3-4. Which side is the client, and the resource side.
  const bool self_client = item.direction == tunnel::FlowDirection::kOutbound ||
                           (item.direction == tunnel::FlowDirection::kUnknown && !view.Gateway());
  // With an unknown direction a gateway counts as the resource side and any other device as the
  // client.
  if (self_client && !item.local.IsValid()) item.local = view.SelfOverlay();
  base::Addr resource_addr = self_client ? item.remote : item.local;
  const std::uint16_t resource_port = self_client ? item.remote_port : item.local_port;
  // 5. Domain.
  if (item.domain.empty() && telemetry_) {
    // The first argument says who asked for the name: an invalid address stands for this device,
    // otherwise it is the client's address. ConnTelemetry::ObserveQuery files names under the same
    // keys.
    item.domain = self_client ? telemetry_->DomainFor(base::Addr(), resource_addr)
                              : telemetry_->DomainFor(item.remote, resource_addr);
  }
  // 6. The real address behind a virtual one.
  bool translated = false;
  if (!self_client && telemetry_) {
    // Blocked flows that came without a resource id take it from the translation. The translated
    // flag later keeps the lookup by address from running on the real address.
    if (auto u = telemetry_->Untranslate(view, resource_addr, item.domain)) {
      translated = true;
      item.domain = u->domain;
      resource_addr = u->real;
      if (item.status == "BLOCKED" && item.resource_id.empty() && u->resource) {
        item.resource_id = u->resource->id;
      }
    }
  }
  // 7. Path fields.
  const PathFields path =
      view.PathFieldsFor(item.path.peer_key_hex, item.path.relayed, item.path.endpoint);
  // 8. Client side.
  std::string client_ip, client_overlay, device_id, device_host, user_id;
  std::uint16_t client_port = 0;
  if (self_client) {
    client_overlay = AddrString(item.local);
    client_port = item.local_port;
    device_id = view.SelfID();
    device_host = view.SelfHostname();
  } else {
    client_ip = path.public_ip;
    client_overlay = AddrString(item.remote);
    client_port = item.remote_port;
    const TelemetryPeer* peer = view.PeerByAddr(item.remote);
    // The peer that owns the overlay address wins; the one found through the path's key is the
    // fallback.
    const TelemetryPeer& p = peer ? *peer : path.peer;
    device_id = p.device_id;
    device_host = p.hostname;
    user_id = p.user_id;
  }
  // 10. Resource.
  if ((item.status == "NORMAL" || item.status == "CONNECTION_FAILED") &&
      !(view.Gateway() && item.direction == tunnel::FlowDirection::kInbound &&
        (item.proto == 6 || item.proto == 17))) {
    // On normal and failed connections an id counts only for inbound TCP (6) or UDP (17) at a
    // gateway. ConnectionRows applies the same rule, so log and report agree.
    item.resource_id.clear();
  }
  std::string res_id, res_name, res_addr;
  // An id the view does not know is still written, with empty name and address.
  if (!item.resource_id.empty()) {
    res_id = item.resource_id;
    if (const TelemetryResource* r = view.ResourceByID(item.resource_id)) {
      res_name = r->name;
      res_addr = r->address;
    }
  } else if (item.status == "BLOCKED" && !translated) {
    if (auto r = view.ResourceFor(resource_addr, resource_port, item.domain)) {
      res_id = r->id;
      res_name = r->name;
      res_addr = r->address;
    }
  }

  base::JsonWriter w;
  w.SetEscapeHTML(false);
  w.BeginObject();
  w.Member("event_type", item.event_type);
  w.Member("timestamp", TimeText(item.timestamp));
  w.Member("status", item.status);
  w.Key("connection").BeginObject();
  // Written as text: above 2^53 a reader that keeps JSON numbers as doubles would lose digits of a
  // 64-bit id.
  w.Member("id", std::to_string(item.id));
  w.Member("protocol", ProtocolName(item.proto));
  w.Member("direction", tunnel::String(item.direction));
  w.Member("client_ip", client_ip);
  w.Member("client_overlay_ip", client_overlay);
  w.Member("client_port", client_port);
  w.Member("resource_ip", AddrString(resource_addr));
  w.Member("resource_port", resource_port);
  w.Member("domain", item.domain);
  w.Member("tx_bytes", item.tx_bytes);
  w.Member("rx_bytes", item.rx_bytes);
  w.Member("packets", item.packets);
  w.Member("started_at", TimeText(item.started_at));
  w.Member("ended_at", item.has_duration ? TimeText(item.ended_at) : std::string());
  std::int64_t duration_ms = 0;
  if (item.has_duration) {
    // The cast cuts off the fraction: 1.9996 s gives 1999 ms.
    duration_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(item.ended_at - item.started_at)
            .count();
  }
  w.Member("duration_ms", duration_ms);
  w.Member("path", path.path);
  w.Member("relay_region", path.relay_region);
  w.EndObject();
  w.Key("device").BeginObject().Member("id", device_id).Member("hostname", device_host).EndObject();
  w.Key("user").BeginObject().Member("id", user_id).EndObject();
  w.Key("resource")
      .BeginObject()
      .Member("id", res_id)
      .Member("name", res_name)
      .Member("address", res_addr)
      .EndObject();
  w.Key("reported_by")
      .BeginObject()
      .Member("id", view.SelfID())
      .Member("hostname", view.SelfHostname())
      .Member("role", view.Role())
      .EndObject();
  w.EndObject();
  return w.Take();
}

// started_ is set before the thread exists, so a Close that comes right after the spawn waits for
// the writer. A failed spawn takes it back, or Close would wait its full bound for nobody. A log
// not owned by a shared_ptr gets a null self, and its owner must then outlive the thread.
base::Error ConnectionLog::Start(base::TaskGroup& tasks, base::WriteFunc out) {
  {
    std::lock_guard lock(mu_);
    started_ = true;
  }
  // The thread keeps a shared log alive: Close may give up on a stalled output.
  base::Error err = tasks.SpawnThread([this, self = weak_from_this().lock(), out = std::move(out)](
                                          base::Context ctx) mutable { Run(ctx, std::move(out)); });
  if (err) {
    std::lock_guard lock(mu_);
    started_ = false;
  }
  return err;
}

void ConnectionLog::Run(const base::Context&, base::WriteFunc out) {
  const base::Context& given_up = give_up_.first;
  base::LineWriter lines(std::move(out));
  std::string buf;
  // A flush comes only after a line was appended, so the buffer can pass kBufferSize: 4095 bytes
  // plus a line of 4000 and its line feed make 8096, which still fits.
  buf.reserve(kBufferSize * 2);
  auto flush = [&] {
    if (buf.empty()) return;
    if (given_up.Done()) {
      buf.clear();
      return;
    }
    // A failed write is reported and its text dropped, not retried, so the buffer cannot grow
    // while the output is broken.
    if (base::Error err = lines.Write(buf)) log::Warn("conn_log.write_failed", {{"err", err}});
    buf.clear();
  };
  auto write = [&](LogFlow&& item) {
    std::string line = Record(std::move(item));
    if (line.empty()) return;
    buf.append(line).push_back('\n');
    if (buf.size() >= kBufferSize) flush();
  };
  // Stop and the tick are looked at between batches, also while the queue never runs empty.
  constexpr std::size_t kBatch = 256;
  // After the queue runs empty the writer looks again once after a short pause before it
  // parks: a steady stream of new flows then never pays for waking it.
  constexpr base::Duration kLinger = 1ms;
  LogFlow item;
  // tick_ is a plain member that this thread reads without a lock, so it has to be set before
  // Start.
  auto next_tick = std::chrono::steady_clock::now() + tick_;
  bool lingered = true;
  while (!stop_.load(std::memory_order_acquire)) {
    std::size_t n = 0;
    while (n < kBatch && ring_.TryPop(item)) {
      write(std::move(item));
      ++n;
    }
    if (n > 0) {
      // While more items are ready the lines stay buffered and share a write; once none is, they
      // go out at once instead of waiting for a full buffer.
      if (!ring_.Ready()) flush();
      lingered = false;
    } else if (!lingered) {
      std::this_thread::sleep_for(kLinger);
      lingered = true;
    } else {
      // Waking by next_tick lets drops be reported even when no new item arrives.
      ring_.WaitUntil(next_tick);
    }
    if (std::chrono::steady_clock::now() >= next_tick) {
      next_tick += tick_;
      // Reading and zeroing in one step loses no drop counted in between. Dropped() therefore
      // gives the count since the last report, not a total.
      if (const std::uint64_t dropped = dropped_.exchange(0)) {
        log::Warn("conn_log.dropped", {{"dropped", static_cast<std::int64_t>(dropped)},
                                       {"interval", tick_},
                                       {"reason", "queue_full"}});
      }
    }
  }
  // Stopped: what is queued now is written, then the writer is done.
  while (!given_up.Done() && ring_.TryPop(item)) write(std::move(item));
  flush();
  // Nothing touches the log after done: Close's caller may destroy it at once.
  std::lock_guard lock(mu_);
  // Notified with mu_ held, so Close cannot return from its wait until this thread lets go of the
  // mutex.
  done_ = true;
  done_cv_.notify_all();
}

// The flag is set before the wake: a writer woken first could find it unset and park again until
// the next tick. A second call finds done_ already set and returns without waiting.
void ConnectionLog::Close() {
  stop_.store(true, std::memory_order_release);
  ring_.Wake();
  std::unique_lock lock(mu_);
  if (!started_) return;
  // Cancelling frees a writer stuck in an output that watches OutputContext; from then on its
  // flush discards text instead of writing it.
  if (!done_cv_.wait_for(lock, kCloseBound, [this] { return done_; })) give_up_.second();
}

}  // namespace corvane::managed
