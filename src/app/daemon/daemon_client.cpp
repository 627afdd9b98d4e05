/*
 * Turns client operations into requests on the daemon's Unix socket: arguments become a small JSON
 * object, the transport sends it, and the reply is decoded into a record or dropped. Errors from
 * the transport or decoder pass straight to the caller, except in the network-change notice, which
 * logs them. These routes touch neither the app's state nor the client's caches; both are written
 * by the event dispatch and the refreshes. When the client is built without a socket path, a
 * default under the home folder is worked out and its folder made.
 */
#include "app/daemon/daemon_client.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cstdlib>

#include "app/daemon/json_fields.h"
#include "app/log.h"
#include "paths/paths.h"

// GCC 12 pairs an inlined coroutine frame's sized delete with the wrong allocation function
// and warns about Asio's own frame allocator; the pair is Asio's and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::app::daemon {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// A non-empty HOME wins over the password database, so a changed HOME moves the default socket
// with it. With neither at hand the result is an empty string, not an error.
std::string HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return {};
}

// mkdir -p with 0700 for the folders it makes.
void MakeFolders(const std::string& path) {
  // Starting at 1 skips the leading slash. "/a/b" makes "/a" at index 2 and "/a/b" at index 4,
  // parents before children; an empty path makes nothing. Results of mkdir are ignored, so a
  // folder that exists keeps its mode and the walk goes on.
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at == path.size() || path[at] == '/') ::mkdir(path.substr(0, at).c_str(), 0700);
  }
}

std::string Body(boost::json::object object) {
  return boost::json::serialize(object);
}

// Appends to out and recurses with depth + 1. The opening bracket carries no indent, because the
// caller has already written the key or the indent before it. At depth 0, {"b":1,"a":[]} gives
// "{", then "a" : [] and "b" : 1 on lines indented by two spaces, then "}".
void PrettyInto(const boost::json::value& v, int depth, std::string& out) {
  const std::string indent(static_cast<std::size_t>(depth + 1) * 2, ' ');
  const std::string close(static_cast<std::size_t>(depth) * 2, ' ');
  if (v.is_object()) {
    const auto& object = v.get_object();
    if (object.empty()) {
      out += "{}";
      return;
    }
    // The views point into the object's own keys, which stay put because the value is const for
    // the whole call.
    std::vector<std::string_view> keys;
    for (const auto& member : object) keys.push_back(member.key());
    std::sort(keys.begin(), keys.end());
    out += "{\n";
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // Serialising the key as a JSON string adds the quotes and escapes whatever it contains.
      out += indent + boost::json::serialize(boost::json::string(keys[i])) + " : ";
      PrettyInto(object.at(keys[i]), depth + 1, out);
      // The comma goes after each member but the last, since JSON allows no trailing one.
      out += i + 1 < keys.size() ? ",\n" : "\n";
    }
    out += close + "}";
  } else if (v.is_array()) {
    const auto& array = v.get_array();
    if (array.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < array.size(); ++i) {
      out += indent;
      PrettyInto(array[i], depth + 1, out);
      out += i + 1 < array.size() ? ",\n" : "\n";
    }
    out += close + "]";
  } else {
    out += boost::json::serialize(v);
  }
}

}  // namespace

std::string PrettySorted(const boost::json::value& v) {
  std::string out;
  PrettyInto(v, 0, out);
  return out;
}

// A client built this way has no executor and no loop clock, so Start and Detach do nothing on it;
// Create fills both in. An explicit path skips DefaultSocketPath and with it the making of the
// folder.
DaemonClient::DaemonClient(std::string socket_path, Logger logger, Clock& clock)
    : transport_(socket_path.empty() ? DefaultSocketPath() : std::move(socket_path), clock),
      logger_(std::move(logger)) {}

asio::awaitable<std::vector<models::AccountProfile>> DaemonClient::FetchProfiles() {
  std::string reply = co_await transport_.Request("GET", "/v1/profiles", {}, std::nullopt);
  co_return DecodeRecord<DaemonProfilesResponse>(reply).profiles;
}

std::string DaemonClient::DefaultSocketPath() {
  const std::string folder = paths::SharedFolderFor(HomeDirectory());
  MakeFolders(folder);
  return folder + "/daemon.sock";
}

asio::awaitable<DaemonStateResponse> DaemonClient::FetchState() {
  std::string reply = co_await transport_.Request("GET", "/v1/state", {}, std::nullopt);
  co_return DecodeRecord<DaemonStateResponse>(reply);
}

// The reply is dropped, so success means no more than that the request did not throw.
asio::awaitable<void> DaemonClient::SwitchProfile(std::string id) {
  std::string body = Body({{"id", id}});
  co_await transport_.Request("POST", "/v1/profiles/switch", {}, body);
}

asio::awaitable<ExitNetworkStatus> DaemonClient::FetchExitNetworks() {
  std::string reply = co_await transport_.Request("GET", "/v1/exit-networks", {}, std::nullopt);
  co_return DecodeRecord<ExitNetworkStatus>(reply);
}

asio::awaitable<void> DaemonClient::SelectExitNetwork(std::string network_id) {
  std::string body = Body({{"network_id", network_id}});
  co_await transport_.Request("PUT", "/v1/exit-network", {}, body);
}

asio::awaitable<void> DaemonClient::EnrollManaged(std::string access_token,
                                                  std::string controlplane_url) {
  // The member names are part of the daemon's interface and are camel case here, unlike
  // "network_id" above; keep each route's own spelling.
  std::string body = Body({{"accessToken", access_token}, {"controlplaneURL", controlplane_url}});
  co_await transport_.Request("POST", "/v1/managed/enroll", {}, body);
}

asio::awaitable<void> DaemonClient::LogoutManaged() {
  co_await transport_.Request("POST", "/v1/managed/logout", {}, std::nullopt);
}

asio::awaitable<void> DaemonClient::NotifyNetworkChanged() {
  std::string error;
  try {
    co_await transport_.Request("POST", "/v1/network-changed", {}, std::nullopt);
  } catch (const std::exception& e) {
    // The text is copied out because the exception is gone once the handler ends. A cancellation
    // that arrives as an exception is swallowed here too.
    error = e.what();
  }
  if (!error.empty()) {
    logger_.Debug("daemon_client.network_changed.notify_failed", {{"err", error}});
  }
}

asio::awaitable<std::string> DaemonClient::FeedbackDiagnostics() {
  std::string reply =
      co_await transport_.Request("GET", "/v1/feedback/diagnostics", {}, std::nullopt, 60s);
  boost::json::value v = ParseJson(reply);
  // A bare string, number or null is valid JSON but no diagnostics document, so it fails like an
  // undecodable reply.
  if (!v.is_object() && !v.is_array()) throw DecodeError("Expected a JSON object or array.");
  co_return PrettySorted(v);
}

asio::awaitable<void> DaemonClient::SendFeedback(std::string message, bool include_diagnostics) {
  std::string body = Body({{"message", message}, {"include_diagnostics", include_diagnostics}});
  co_await transport_.Request("POST", "/v1/feedback", {}, body, 60s);
}

asio::awaitable<std::vector<NetCheckResult>> DaemonClient::Netcheck() {
  std::string reply = co_await transport_.Request("GET", "/v1/netcheck", {}, std::nullopt);
  co_return DecodeRecord<NetCheckResponse>(reply).regions;
}

asio::awaitable<PingReport> DaemonClient::PingDevice(std::string node_id, std::int64_t count) {
  std::string body = Body({{"nodeId", node_id}, {"count", count}});
  std::string reply = co_await transport_.Request("POST", "/v1/ping", {}, body);
  co_return DecodeRecord<PingReport>(reply);
}

asio::awaitable<SSHConfigStatus> DaemonClient::FetchSSHConfig() {
  std::string reply = co_await transport_.Request("GET", "/v1/ssh/known-hosts", {}, std::nullopt);
  co_return DecodeRecord<SSHConfigStatus>(reply);
}

// The daemon answers a change with the resulting status, the same record FetchSSHConfig reads, so
// callers need no second request.
asio::awaitable<SSHConfigStatus> DaemonClient::SetSSHAutosync(bool autosync) {
  std::string body = Body({{"autosync", autosync}});
  std::string reply = co_await transport_.Request("PUT", "/v1/config/ssh", {}, body);
  co_return DecodeRecord<SSHConfigStatus>(reply);
}

asio::awaitable<KubeConfigStatus> DaemonClient::FetchKubeConfig() {
  std::string reply = co_await transport_.Request("GET", "/v1/kube/clusters", {}, std::nullopt);
  co_return DecodeRecord<KubeConfigStatus>(reply);
}

asio::awaitable<KubeConfigStatus> DaemonClient::SetKubeAutosync(bool autosync, std::string path) {
  std::string body = Body({{"autosync", autosync}, {"path", path}});
  std::string reply = co_await transport_.Request("PUT", "/v1/config/kube", {}, body);
  co_return DecodeRecord<KubeConfigStatus>(reply);
}

asio::awaitable<KubeSyncResult> DaemonClient::SyncKubeconfig(std::string resource_id,
                                                             std::string path) {
  std::string body = Body({{"resource_id", resource_id}, {"path", path}});
  std::string reply = co_await transport_.Request("POST", "/v1/kube/sync", {}, body);
  co_return DecodeRecord<KubeSyncResult>(reply);
}

}  // namespace corvane::app::daemon
