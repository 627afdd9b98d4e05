// The flow-identity registry, its listener on flow_id.sock, and the per-application join.

#include "tunnel/flow_identity.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/json_read.h"
#include "base/log.h"
#include "base/strings.h"
#include "tunnel/packet_proxy.h"

namespace corvane::tunnel {

namespace log = base::log;
namespace json = boost::json;

// ---- decoding ----

namespace {

enum class field { none, proto, remoteAddr, remotePort, remoteHost, appBundleID };

field fieldFor(std::string_view key) {
  static constexpr std::pair<std::string_view, field> kFields[] = {
      {"proto", field::proto},
      {"remoteAddr", field::remoteAddr},
      {"remotePort", field::remotePort},
      {"remoteHost", field::remoteHost},
      {"appBundleID", field::appBundleID}};
  for (const auto& [name, f] : kFields)
    if (key == name) return f;
  for (const auto& [name, f] : kFields)
    if (base::EqualFold(key, name)) return f;
  return field::none;
}

base::Result<std::uint64_t> unsignedIn(const json::value& v, std::string_view key,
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
  if (n > max) return base::Errorf("json: cannot unmarshal number %d into field %s", n, key);
  return n;
}

base::Result<std::string> textOf(const json::value& v, std::string_view key) {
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

base::Result<AppFlowIdentity> parseAppFlowIdentity(std::string_view line) {
  auto doc = base::ParseJson(line);
  if (!doc) return doc.error();
  if (doc->is_null()) return AppFlowIdentity{};
  auto obj = base::AsObject(*doc);
  if (!obj) return obj.error();
  AppFlowIdentity out;
  for (const auto& member : **obj) {
    const json::value& v = member.value();
    const field f = fieldFor(member.key());
    if (f == field::none || v.is_null()) continue;
    switch (f) {
      case field::proto: {
        auto n = unsignedIn(v, "proto", 0xff);
        if (!n) return n.error();
        out.Proto = static_cast<std::uint8_t>(*n);
        break;
      }
      case field::remotePort: {
        auto n = unsignedIn(v, "remotePort", 0xffff);
        if (!n) return n.error();
        out.RemotePort = static_cast<std::uint16_t>(*n);
        break;
      }
      case field::remoteAddr:
      case field::remoteHost:
      case field::appBundleID: {
        auto s = textOf(v, member.key());
        if (!s) return s.error();
        (f == field::remoteAddr   ? out.RemoteAddr
         : f == field::remoteHost ? out.RemoteHost
                                  : out.AppBundleID) = *s;
        break;
      }
      case field::none:
        break;
    }
  }
  return out;
}

base::Result<PeerFlowKey> toPeerFlowKey(const AppFlowIdentity& id) {
  auto addr = base::ParseAddr(id.RemoteAddr);
  if (!addr) return base::Errorf("parse remoteAddr: %w", addr.error());
  // Kept in the form given: an IPv4-mapped address does not match flows to the IPv4 address.
  return PeerFlowKey{id.Proto, *addr, id.RemotePort};
}

// ---- registry ----

std::shared_ptr<FlowIdentityRegistry> NewFlowIdentityRegistry() {
  return std::make_shared<FlowIdentityRegistry>();
}

base::Error FlowIdentityRegistry::Record(std::uint8_t proto, std::string_view remoteAddr,
                                         std::uint16_t remotePort, std::string remoteHost,
                                         std::string appBundleID) {
  AppFlowIdentity id;
  id.Proto = proto;
  id.RemoteAddr = std::string(remoteAddr);
  id.RemotePort = remotePort;
  auto key = toPeerFlowKey(id);
  if (!key) return key.error();
  if (appBundleID.size() > kMaxAppBundleID)
    return base::Errorf("appBundleID longer than %d bytes", kMaxAppBundleID);
  if (remoteHost.size() > kMaxRemoteHost)
    return base::Errorf("remoteHost longer than %d bytes", kMaxRemoteHost);
  const base::SystemTime now = now_();
  std::unique_lock lock(mu_);
  auto it = flows_.find(*key);
  if (it == flows_.end()) {
    if (flows_.size() >= kMaxEntries)
      return base::Errorf("flow identity registry full (%d endpoints)", kMaxEntries);
    it = flows_.emplace(*key, entry{}).first;
  }
  it->second = entry{{std::move(appBundleID), std::move(remoteHost)}, now};
  return {};
}

std::unordered_map<PeerFlowKey, FlowIdentity> FlowIdentityRegistry::Snapshot() const {
  std::shared_lock lock(mu_);
  std::unordered_map<PeerFlowKey, FlowIdentity> out;
  out.reserve(flows_.size());
  for (const auto& [key, e] : flows_) out.emplace(key, e.identity);
  return out;
}

void FlowIdentityRegistry::Sweep(const std::optional<std::unordered_set<PeerFlowKey>>& live,
                                 base::Duration maxAge) {
  const base::SystemTime cutoff = now_() - maxAge;
  std::unique_lock lock(mu_);
  std::erase_if(flows_, [&](const auto& item) {
    if (live && live->count(item.first)) return false;
    return item.second.lastRecord < cutoff;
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
    const PeerFlowKey pk = key.PeerKey();
    auto id = ids.find(pk);
    if (id == ids.end()) continue;
    auto [it, fresh] = rows.try_emplace(pk);
    AppTraffic& row = it->second;
    if (fresh) {
      row.AppBundleID = id->second.AppBundleID;
      row.RemoteHost = id->second.RemoteHost;
      row.Proto = pk.Proto;
      row.RemoteAddr = pk.RemoteAddr.String();
      row.RemotePort = pk.RemotePort;
    }
    ++row.Connections;
    row.TxBytes += stats.TxBytes;
    row.RxBytes += stats.RxBytes;
  }
  std::vector<AppTraffic> out;
  out.reserve(rows.size());
  for (auto& [key, row] : rows) out.push_back(std::move(row));
  return out;
}

// ---- listener ----

// The open reporting connections, so that the end of the listener can wake and wait for them.
// A connection's thread files itself under done when it ends; the accept loop joins those.
struct FlowIdentityListener::conns {
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<int> open;
  std::unordered_map<int, std::thread> threads;  // by descriptor
  std::vector<std::thread> done;
  bool stopping = false;
};

FlowIdentityListener::FlowIdentityListener(std::string sockPath,
                                           std::shared_ptr<FlowIdentityRegistry> registry,
                                           base::Duration idleTimeout)
    : sockPath_(std::move(sockPath)), registry_(std::move(registry)), idleTimeout_(idleTimeout) {}

FlowIdentityListener::~FlowIdentityListener() = default;

void FlowIdentityListener::SetPeerCheck(std::function<bool(std::uint32_t)> check) {
  peerCheck_ = std::move(check);
}

base::Error FlowIdentityListener::Run(const base::Context& ctx) {
  auto listener = listenLocalUnixSocket(ctx, sockPath_);
  if (!listener) return base::Errorf("flow identity listener: %w", listener.error());
  log::Info("tunnel.flow_identity.started", {{"path", sockPath_}});

  conns state;
  base::Error result;
  for (;;) {
    auto conn = acceptLocal(listener->fd);
    if (!conn) {
      if (!ctx.Done()) result = base::Errorf("flow identity listener accept: %w", conn.error());
      break;
    }
    auto cred = peerCredentials(*conn);
    const bool allowed =
        cred && (peerCheck_ ? peerCheck_(cred->uid) : (cred->uid == 0 || cred->uid == ::geteuid()));
    if (!allowed) {
      log::Warn("tunnel.flow_identity.rejected",
                {{"reason", "peer_not_allowed"},
                 {"uid", cred ? static_cast<std::int64_t>(cred->uid) : -1}});
      ::close(*conn);
      continue;
    }
    std::vector<std::thread> finished;
    {
      std::lock_guard lock(state.mu);
      finished.swap(state.done);
      if (state.open.size() >= kMaxConnections) {
        log::Warn("tunnel.flow_identity.rejected", {{"reason", "too_many_connections"},
                                                    {"uid", static_cast<std::int64_t>(cred->uid)}});
        ::close(*conn);
      } else {
        state.open.insert(*conn);
        state.threads.emplace(*conn, std::thread([this, &state, c = *conn] {
          handleConn(c);
          std::lock_guard done(state.mu);
          state.open.erase(c);
          // Its descriptor number may be taken again once closed.
          // (At the listener's end the thread is joined from there.)
          if (auto self = state.threads.find(c); self != state.threads.end()) {
            state.done.push_back(std::move(self->second));
            state.threads.erase(self);
          }
          ::close(c);
        }));
      }
    }
    for (std::thread& t : finished) t.join();
  }
  listener->cleanup();
  // Wake every reporting connection; each closes its own descriptor once its reader is done.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state.mu);
    for (int c : state.open) ::shutdown(c, SHUT_RDWR);
    for (auto& [fd, t] : state.threads) threads.push_back(std::move(t));
    state.threads.clear();
  }
  for (std::thread& t : threads) t.join();
  // Those that ended meanwhile; none can be added now.
  for (std::thread& t : state.done) t.join();
  return result;
}

void FlowIdentityListener::handleConn(int conn) {
  std::string pending;
  std::vector<char> buf(16 * 1024);
  auto handleLine = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto id = parseAppFlowIdentity(line);
    if (!id) {
      log::Warn("tunnel.flow_identity.parse_failed", {{"err", id.error()}});
      return;
    }
    if (base::Error err =
            registry_->Record(id->Proto, id->RemoteAddr, id->RemotePort, std::move(id->RemoteHost),
                              std::move(id->AppBundleID))) {
      log::Warn("tunnel.flow_identity.record_failed", {{"err", err}});
    }
  };
  // Each line must arrive within the idle time-out from the end of the previous one; bytes
  // trickling in without a newline do not extend it.
  auto deadline = std::chrono::steady_clock::now() + idleTimeout_;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;  // idle: closed without a word
    pollfd p{conn, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      log::Debug("tunnel.flow_identity.read_failed", {{"err", base::Error::FromErrno(errno)}});
      return;
    }
    if (r == 0) continue;
    const ssize_t n = ::read(conn, buf.data(), buf.size());
    if (n == 0) {
      if (!pending.empty()) handleLine(pending);
      return;
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      log::Debug("tunnel.flow_identity.read_failed", {{"err", base::Error::FromErrno(errno)}});
      return;
    }
    pending.append(buf.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl - start > kMaxLine) break;
      handleLine(std::string_view(pending).substr(start, nl - start));
      deadline = std::chrono::steady_clock::now() + idleTimeout_;
    }
    pending.erase(0, start);
    if (pending.size() > kMaxLine) {
      log::Debug("tunnel.flow_identity.read_failed",
                 {{"err", base::Error::New("line longer than 65535 bytes")}});
      return;
    }
  }
}

}  // namespace corvane::tunnel
