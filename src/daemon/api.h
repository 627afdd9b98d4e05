#pragma once
// The local API's routes, independent of the transport: the route table (method and exact
// path, checks in order, body cap, handler), the peer record of a connection, and the
// replies. The server (daemon/server.h) reads requests, runs the checks before it reads a
// body, reads the body through the route's cap and calls the handler.
//
// Replies are JSON with a trailing newline; failures are {"code","error","ok":false} with
// "reason" when there is one. Ad-hoc objects have their keys in alphabetical order, records
// keep their fields' order, and "<", ">", "&" are escaped inside strings.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace corvane::daemon {

class StateStore;
class Broadcaster;

// The rest of the daemon as the routes see it. Each interface is declared by the component
// that implements it; any of them may be absent, and a route that needs an absent one
// answers 501.
class AppTrafficProvider;
class Enroller;
class NetworkNotifier;
class EngineController;
class ManagedLogout;
class ProfileSwitcher;
class PeerProber;
class ConnectionsSource;
class SocketOwnerSource;
class NetChecker;
class ExitNetworkSelector;
class ExitNetworkStatusProvider;
class NetworkingConfigController;
class SSHConfigController;
class KubeConfigController;
class FeedbackSender;
class Updater;

struct ServeMuxOptions {
  std::shared_ptr<AppTrafficProvider> app_traffic;
  std::shared_ptr<Enroller> enroller;
  std::shared_ptr<NetworkNotifier> network_ntf;
  std::shared_ptr<EngineController> engine_ctl;
  std::shared_ptr<ManagedLogout> managed_logout;
  std::shared_ptr<ProfileSwitcher> switcher;
  std::shared_ptr<PeerProber> prober;
  std::shared_ptr<ConnectionsSource> connections;
  std::shared_ptr<SocketOwnerSource> socket_owners;
  std::shared_ptr<NetChecker> net_checker;
  std::shared_ptr<ExitNetworkSelector> exit_selector;
  std::shared_ptr<ExitNetworkStatusProvider> exit_status;
  std::shared_ptr<NetworkingConfigController> networking;
  std::shared_ptr<SSHConfigController> ssh_config;
  std::shared_ptr<KubeConfigController> kube_config;
  std::shared_ptr<FeedbackSender> feedback;
  std::shared_ptr<Updater> updater;
  bool allow_insecure_controlplane = false;
};

// The version the version route reports: "0.1.0-dev" until the daemon sets its build's.
void SetVersion(std::string version);
std::string Version();

// The process at the other end of one connection, read once when it is accepted.
struct Peer {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  bool privileged = false;  // uid 0 or the daemon's own effective uid
};

// The peer of a connected Unix stream socket (SO_PEERCRED); none when it cannot be read.
std::optional<Peer> PeerCredentials(int fd);

struct Reply {
  int status = 200;
  std::string content_type;  // none when empty
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A JSON body (without its newline, which these add) with status 200 or the one given.
Reply WriteJSON(std::string json);
Reply WriteJSONStatus(int status, std::string json);
// The API error reply; "reason" only when not empty.
Reply WriteError(int status, std::string_view code, std::string_view message,
                 std::string_view reason = {});
// {"ok":true}
Reply OKReply(int status = 200);

inline constexpr std::string_view kPrivilegedPeerMessage =
    "this operation requires root (or the user the daemon runs as); re-run with sudo";

struct Request {
  std::string_view method;
  std::string_view path;
  std::string_view query;
  const Peer* peer = nullptr;   // null: the connection's credentials are unknown
  base::Context ctx;            // ends when the client goes away or the server stops
  std::string_view body;        // as much as the route's cap let the server read
  bool body_truncated = false;  // the body went on past the cap (or its reading failed)
};

// A check that answers the request itself when it fails.
using Check = std::function<std::optional<Reply>(const Request&)>;

struct Route {
  enum class Body { kNone, kNotRead, kCapped };

  std::string method;
  std::string path;
  Body body = Body::kNone;
  std::size_t body_cap = 0;  // for kCapped
  // The event stream, which the server serves itself.
  bool stream = false;
  // The handler calls a controller that may block (network, child processes): the server
  // runs it off the event loop.
  bool blocking = false;
  std::vector<Check> checks;  // run in order before the body is read
  std::function<Reply(const Request&)> handle;
};

// Whether the request's connection is a privileged peer (false when its credentials are
// unknown).
bool PrivilegedPeer(const Request& request);

// Checks the routes share.
Check RequirePrivilegedPeer();
// 501 with code and message unless present is true.
Check RequireController(bool present, std::string code, std::string message);

class ServeMux {
 public:
  ServeMux(std::shared_ptr<StateStore> store, std::shared_ptr<Broadcaster> broadcaster,
           ServeMuxOptions options);
  ServeMux(const ServeMux&) = delete;
  ServeMux& operator=(const ServeMux&) = delete;

  // Registers a route; a method and path registered twice replaces the earlier one.
  void Add(Route route);

  struct Match {
    const Route* route = nullptr;  // null: reply holds the 404 or 405
    Reply reply;
  };
  // Exact method and path; HEAD finds the GET route.
  Match Find(std::string_view method, std::string_view path) const;
  // The first failing check's reply.
  std::optional<Reply> RunChecks(const Route& route, const Request& request) const;

  StateStore& store() const { return *store_; }
  Broadcaster& broadcaster() const { return *broadcaster_; }
  const ServeMuxOptions& options() const { return options_; }

 private:
  std::shared_ptr<StateStore> store_;
  std::shared_ptr<Broadcaster> broadcaster_;
  ServeMuxOptions options_;
  std::deque<Route> routes_;
  std::map<std::string, std::vector<const Route*>, std::less<>> by_path_;
};

// The mux with every route of the API registered.
std::shared_ptr<ServeMux> NewServeMux(std::shared_ptr<StateStore> store,
                                      std::shared_ptr<Broadcaster> broadcaster,
                                      ServeMuxOptions options);

}  // namespace corvane::daemon
