// The flow-identity registry, its listener on flow_id.sock, and the per-application join.

#include "tunnel/flow_identity.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <mutex>

#include "base/json_read.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "tunnel/packet_proxy.h"

namespace corvane::tunnel {

namespace log = base::log;
namespace json = boost::json;
namespace asio = boost::asio;

// ---- decoding ----

namespace {

enum class Field { kNone, kProto, kRemoteAddr, kRemotePort, kRemoteHost, kAppBundleId };

// The second pass runs only when no name matches exactly: "proto" is found by the first, "PROTO"
// by the second. An unlisted key ends as kNone, which the decoder skips.
Field FieldFor(std::string_view key) {
  static constexpr std::pair<std::string_view, Field> kFields[] = {
      {"proto", Field::kProto},
      {"remoteAddr", Field::kRemoteAddr},
      {"remotePort", Field::kRemotePort},
      {"remoteHost", Field::kRemoteHost},
      {"appBundleID", Field::kAppBundleId}};
  for (const auto& [name, f] : kFields)
    if (key == name) return f;
  for (const auto& [name, f] : kFields)
    if (base::EqualFold(key, name)) return f;
  return Field::kNone;
}

// A json::value can hold a non-negative integer as int64 or uint64, so both are taken; negative
// numbers and doubles get the number error. Null never arrives, as the caller skips it, so the
// last kind left to name is object.
base::Result<std::uint64_t> UnsignedIn(const json::value& v, std::string_view key,
                                       std::uint64_t max) {
  std::uint64_t n = 0;
  if (v.is_uint64()) {
    n = v.get_uint64();
  } else if (v.is_int64() && v.get_int64() >= 0) {
    n = static_cast<std::uint64_t>(v.get_int64());
  } else if (v.is_number()) {
    return base::Errorf("json: cannot unmarshal number into field %s", key);
  } else {
    return base::Errorf("json: cannot unmarshal %s into field %s of type number",
                        v.is_string()  ? "string"
                        : v.is_bool()  ? "bool"
                        : v.is_array() ? "array"
                                       : "object",
                        key);
  }
  // With max 0xffff, 65535 passes and 65536 fails, so the caller's narrowing cast loses nothing.
  if (n > max) return base::Errorf("json: cannot unmarshal number %d into field %s", n, key);
  return n;
}

base::Result<std::string> TextOf(const json::value& v, std::string_view key) {
  if (!v.is_string())
    return base::Errorf("json: cannot unmarshal %s into field %s of type string",
                        v.is_number()  ? "number"
                        : v.is_bool()  ? "bool"
                        : v.is_array() ? "array"
                                       : "object",
                        key);
  return std::string(v.get_string());
}

}  // namespace

base::Result<AppFlowIdentity> ParseAppFlowIdentity(std::string_view line) {
  auto doc = base::ParseJson(line);
  if (!doc) return doc.error();
  if (doc->is_null()) return AppFlowIdentity{};
  auto obj = base::AsObject(*doc);
  if (!obj) return obj.error();
  AppFlowIdentity out;
  // Keys that differ only in case are separate members, and the later one overwrites:
  // {"proto":6,"PROTO":17} gives 17.
  for (const auto& member : **obj) {
    const json::value& v = member.value();
    const Field f = FieldFor(member.key());
    if (f == Field::kNone || v.is_null()) continue;
    switch (f) {
      case Field::kProto: {
        auto n = UnsignedIn(v, "proto", 0xff);
        if (!n) return n.error();
        out.proto = static_cast<std::uint8_t>(*n);
        break;
      }
      case Field::kRemotePort: {
        auto n = UnsignedIn(v, "remotePort", 0xffff);
        if (!n) return n.error();
        out.remote_port = static_cast<std::uint16_t>(*n);
        break;
      }
      case Field::kRemoteAddr:
      case Field::kRemoteHost:
      case Field::kAppBundleId: {
        auto s = TextOf(v, member.key());
        if (!s) return s.error();
        (f == Field::kRemoteAddr   ? out.remote_addr
         : f == Field::kRemoteHost ? out.remote_host
                                   : out.app_bundle_id) = *s;
        break;
      }
      case Field::kNone:
        break;
    }
  }
  return out;
}

// Host and application stay out of the key, so a later report for the same endpoint replaces the
// identity instead of adding a second entry.
base::Result<PeerFlowKey> ToPeerFlowKey(const AppFlowIdentity& id) {
  auto addr = base::ParseAddr(id.remote_addr);
  if (!addr) return base::Errorf("parse remoteAddr: %w", addr.error());
  // Kept in the form given: an IPv4-mapped address does not match flows to the IPv4 address.
  return PeerFlowKey{id.proto, *addr, id.remote_port};
}

// ---- registry ----

std::shared_ptr<FlowIdentityRegistry> NewFlowIdentityRegistry() {
  return std::make_shared<FlowIdentityRegistry>();
}

base::Error FlowIdentityRegistry::Record(std::uint8_t proto, std::string_view remote_addr,
                                         std::uint16_t remote_port, std::string remote_host,
                                         std::string app_bundle_id) {
  AppFlowIdentity id;
  id.proto = proto;
  id.remote_addr = std::string(remote_addr);
  id.remote_port = remote_port;
  auto key = ToPeerFlowKey(id);
  if (!key) return key.error();
  // Both limits are checked before the lock and before any insert, so a refused report leaves an
  // older entry as it was.
  if (app_bundle_id.size() > kMaxAppBundleID)
    return base::Errorf("appBundleID longer than %d bytes", kMaxAppBundleID);
  if (remote_host.size() > kMaxRemoteHost)
    return base::Errorf("remoteHost longer than %d bytes", kMaxRemoteHost);
  const base::SystemTime now = now_();
  std::unique_lock lock(mu_);
  auto it = flows_.find(*key);
  if (it == flows_.end()) {
    // Only a new endpoint is refused at the limit: with 16384 entries held, a report for one of
    // them still updates it.
    if (flows_.size() >= kMaxEntries)
      return base::Errorf("flow identity registry full (%d endpoints)", kMaxEntries);
    it = flows_.emplace(*key, Entry{}).first;
  }
  // Renews last_record too, so each stored report restarts the age that Sweep measures.
  it->second = Entry{{std::move(app_bundle_id), std::move(remote_host)}, now};
  return {};
}

// Copies under the shared lock, so JoinAppTraffic can work on the result without holding up
// Record; the time stamps stay behind.
std::unordered_map<PeerFlowKey, FlowIdentity> FlowIdentityRegistry::Snapshot() const {
  std::shared_lock lock(mu_);
  std::unordered_map<PeerFlowKey, FlowIdentity> out;
  out.reserve(flows_.size());
  for (const auto& [key, e] : flows_) out.emplace(key, e.identity);
  return out;
}

void FlowIdentityRegistry::Sweep(const std::optional<std::unordered_set<PeerFlowKey>>& live,
                                 base::Duration max_age) {
  const base::SystemTime cutoff = now_() - max_age;
  std::unique_lock lock(mu_);
  std::erase_if(flows_, [&](const auto& item) {
    // Live entries stay whatever their age, but their time is not renewed: with max_age 90 s, an
    // entry recorded 200 s ago goes at the first sweep that no longer lists its flow. Without a
    // live set age alone decides, and an entry exactly 90 s old stays.
    if (live && live->count(item.first)) return false;
    return item.second.last_record < cutoff;
  });
}

std::size_t FlowIdentityRegistry::Size() const {
  std::shared_lock lock(mu_);
  return flows_.size();
}

// ---- join ----

std::vector<AppTraffic> JoinAppTraffic(const std::unordered_map<FlowKey, FlowStats>& flows,
                                       const std::unordered_map<PeerFlowKey, FlowIdentity>& ids) {
  std::unordered_map<PeerFlowKey, AppTraffic> rows;
  for (const auto& [key, stats] : flows) {
    // PeerKey drops the local side, so connections from local ports 50001 and 50002 to one remote
    // address and port fall into one row with connections = 2.
    const PeerFlowKey pk = key.PeerKey();
    auto id = ids.find(pk);
    if (id == ids.end()) continue;
    auto [it, fresh] = rows.try_emplace(pk);
    AppTraffic& row = it->second;
    if (fresh) {
      row.app_bundle_id = id->second.app_bundle_id;
      row.remote_host = id->second.remote_host;
      row.proto = pk.proto;
      row.remote_addr = pk.remote_addr.String();
      row.remote_port = pk.remote_port;
    }
    ++row.connections;
    row.tx_bytes += stats.tx_bytes;
    row.rx_bytes += stats.rx_bytes;
  }
  std::vector<AppTraffic> out;
  out.reserve(rows.size());
  for (auto& [key, row] : rows) out.push_back(std::move(row));
  return out;
}

// ---- listener ----

// One reporting connection: lines until it ends, goes idle or the listener stops.
struct FlowIdentityListener::Conn {
  // self must outlive this coroutine; Run sees to that by waiting for the group before it returns.
  // conn takes over fd and closes it when the frame is destroyed.
  static asio::awaitable<void> Serve(FlowIdentityListener* self, int fd) {
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor conn(ex, fd);
    // Each line must arrive within the idle time-out from the end of the previous one; bytes
    // trickling in without a newline do not extend it.
    asio::steady_timer idle(ex);
    // The timer can fire while no read is pending (its completion queued, not yet resumed);
    // cancel() then has nothing to cancel, so the flag ends the loop at the next turn.
    bool idled = false;
    // Arming again cancels a wait still pending, whose handler then runs with an error and returns
    // without touching conn or idled.
    auto arm_idle = [&] {
      idle.expires_after(self->idle_timeout_);
      idle.async_wait([&conn, &idled](const boost::system::error_code& ec) {
        if (ec) return;
        idled = true;
        conn.cancel();  // idle: closed without a word
      });
    };
    arm_idle();
    std::string pending;
    std::vector<char> buf(16 * 1024);
    while (!idled) {
      boost::system::error_code ec;
      const std::size_t n = co_await conn.async_read_some(
          asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      // A last line without a newline still counts when the peer closes. It is within kMaxLine, as
      // the check after each read has ensured.
      if (ec == asio::error::eof) {
        if (!pending.empty()) self->HandleLine(pending);
        break;
      }
      if (ec) {
        // An aborted read comes from the idle time-out or from Stop, not from a failure, so it
        // goes unlogged.
        if (ec != asio::error::operation_aborted) {
          log::Debug("tunnel.flow_identity.read_failed",
                     {{"err", base::Error::FromErrno(ec.value())}});
        }
        break;
      }
      pending.append(buf.data(), n);
      std::size_t start = 0;
      // After "a\nb\nc" is read, a and b are handled and c waits in pending for its newline. start
      // moves past each handled line, so the bytes are erased once, after the loop.
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        // Leaves the long line in pending, where the size check below finds it and ends the
        // connection; the lines before it have already been handled.
        if (nl - start > kMaxLine) break;
        self->HandleLine(std::string_view(pending).substr(start, nl - start));
        arm_idle();
      }
      pending.erase(0, start);
      // Also stops a line that has no newline yet, so pending cannot grow without end: 65535 bytes
      // may wait, 65536 may not.
      if (pending.size() > kMaxLine) {
        log::Debug("tunnel.flow_identity.read_failed",
                   {{"err", base::Error::New("line longer than 65535 bytes")}});
        break;
      }
    }
    // The timer's handler refers to conn: it runs (aborted) before the frame goes.
    idle.cancel();
    boost::system::error_code ignored;
    // A zero wait suspends the coroutine, which gives the cancelled handler its turn on the loop;
    // ignored takes the wait's result, as nothing depends on it.
    idle.expires_after(std::chrono::nanoseconds(0));
    co_await idle.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
};

FlowIdentityListener::FlowIdentityListener(base::Runtime& rt, std::string sock_path,
                                           std::shared_ptr<FlowIdentityRegistry> registry,
                                           base::Duration idle_timeout)
    : rt_(rt),
      sock_path_(std::move(sock_path)),
      registry_(std::move(registry)),
      idle_timeout_(idle_timeout) {}

FlowIdentityListener::~FlowIdentityListener() = default;

// Run reads peer_check_ without a lock, so set it before Run starts. An empty function brings back
// the default rule.
void FlowIdentityListener::SetPeerCheck(std::function<bool(std::uint32_t)> check) {
  peer_check_ = std::move(check);
}

base::Error FlowIdentityListener::Run(const base::Context& ctx) {
  auto listener = ListenLocalUnixSocket(ctx, sock_path_);
  if (!listener) return base::Errorf("flow identity listener: %w", listener.error());
  log::Info("tunnel.flow_identity.started", {{"path", sock_path_}});

  base::TaskGroup conns(rt_.Io().get_executor(), ctx, "tunnel.flow_identity", kMaxConnections);
  base::Error result;
  for (;;) {
    auto conn = AcceptLocal(listener->fd);
    if (!conn) {
      // Once ctx has ended, a failed accept is the normal way out and leaves result empty.
      if (!ctx.Done()) result = base::Errorf("flow identity listener accept: %w", conn.error());
      break;
    }
    auto cred = PeerCredentials(*conn);
    // A peer without credentials is refused before peer_check_ is asked; the log then shows uid
    // -1.
    const bool allowed = cred && (peer_check_ ? peer_check_(cred->uid)
                                              : (cred->uid == 0 || cred->uid == ::geteuid()));
    if (!allowed) {
      log::Warn("tunnel.flow_identity.rejected",
                {{"reason", "peer_not_allowed"},
                 {"uid", cred ? static_cast<std::int64_t>(cred->uid) : -1}});
      ::close(*conn);
      continue;
    }
    // Serve owns the descriptor only once the spawn succeeds, so both failure branches close it
    // here. c is a copy because conn ends with this turn of the loop.
    base::Error err =
        conns.Spawn([this, c = *conn](base::Context) { return Conn::Serve(this, c); });
    if (err.Is(base::ErrGroupFull)) {
      log::Warn("tunnel.flow_identity.rejected", {{"reason", "too_many_connections"},
                                                  {"uid", static_cast<std::int64_t>(cred->uid)}});
      ::close(*conn);
    } else if (err) {
      log::Warn("tunnel.flow_identity.rejected", {{"reason", "no_task"}, {"err", err}});
      ::close(*conn);
    }
  }
  listener->cleanup();
  // Ends every reporting connection's read; each closes its own descriptor.
  conns.Stop();
  // The tasks use this listener and its registry, so Run must not return while one is still going.
  conns.Wait();
  return result;
}

// A line that fails to decode or to be stored is logged and dropped; Serve is not told, so the
// connection goes on with the next one.
void FlowIdentityListener::HandleLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto id = ParseAppFlowIdentity(line);
  if (!id) {
    log::Warn("tunnel.flow_identity.parse_failed", {{"err", id.error()}});
    return;
  }
  if (base::Error err =
          registry_->Record(id->proto, id->remote_addr, id->remote_port, std::move(id->remote_host),
                            std::move(id->app_bundle_id))) {
    log::Warn("tunnel.flow_identity.record_failed", {{"err", err}});
  }
}

}  // namespace corvane::tunnel
