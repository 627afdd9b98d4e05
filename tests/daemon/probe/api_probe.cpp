// Test program: the local API server on a given socket with a state store that commands on
// standard input drive, for the integration tests of the API until the daemon itself serves
// it. Each command line is answered with one line, "ok ..." or "error: ...".
//
//   api_probe -socket PATH [-manual-clock] [-ping-ms N] [-header-ms N] [-read-ms N]
//             [-idle-ms N] [-max-conns N] [-threads N] [-version V] [-log-level debug]
//             [-test-routes]
//
// Commands: daemon <state>; connection <json>; devices <json array>; vpn-address <text>;
// network-settings <json>; resources <json>; profiles <json array>; secure-dns <state>
// [reason]; controlplane <connected 0|1> [error]; challenge <id> <name> <reason>; reconcile
// [id...]; managed <device id>; needs-reauth [reason]; blocked [reason]; policy-denied
// <reason>; unblocked; unenrolled; blocked-reason [reason]; policy-reason <reason>;
// advance <ms> (manual clock); burst <count> <bytes> [first] (connection reports with an
// error text of that size, numbered from first); subscribers; connections; release (ends the held
// test call); shutdown; quit.
//
// -test-routes adds POST /v1/probe/echo (reads a capped body as the routes do and answers
// what it decoded) and POST /v1/probe/hold (a blocking call that lasts until "release" or
// until its client goes away; its end is reported on standard output as "held-call ...").

#include <unistd.h>

#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/strings.h"
#include "base/timer.h"
#include "daemon/api.h"
#include "daemon/body.h"
#include "daemon/server.h"
#include "daemon/state_store.h"
#include "svclog/svclog.h"

using namespace corvane;
using namespace corvane::daemon;
namespace json = boost::json;

namespace {

// Guards standard output, which the main loop and the handler of the held call both write to;
// without it their lines could interleave.
std::mutex out_mu;
void Say(const std::string& line) {
  std::lock_guard<std::mutex> lk(out_mu);
  // std::endl flushes, so a test reading through a pipe gets the line at once instead of waiting
  // for a full buffer.
  std::cout << line << std::endl;
}

base::Result<std::optional<std::string>> OptString(const json::object& o, std::string_view k) {
  return base::GetOptionalString(o, k);
}

// Treats a read error and an absent value alike, both giving the fallback. A member of the wrong
// type therefore doesn't fail the command; use Strings or the reader's own result where it should.
template <class T>
T Or(base::Result<std::optional<T>> r, T fallback) {
  return r.ok() && r->has_value() ? **r : fallback;
}

// Fails just when the value isn't an object. Members that can't be read take their defaults, so
// "{}" is a valid device with empty texts and zero counters.
base::Result<DeviceNode> ParseDevice(const json::value& v) {
  auto o = base::AsObject(v);
  if (!o) return o.error();
  const json::object& d = **o;
  DeviceNode n;
  n.node_id = Or<std::string>(OptString(d, "nodeID"), "");
  n.hostname = Or<std::string>(OptString(d, "hostname"), "");
  n.ip_address = Or<std::string>(OptString(d, "ipAddress"), "");
  n.ipv6_address = Or<std::string>(OptString(d, "ipv6Address"), "");
  n.overlay_dns_name = Or<std::string>(OptString(d, "overlayDNSName"), "");
  n.is_connector = Or<bool>(base::GetOptionalBool(d, "isConnector"), false);
  n.is_exit_node = Or<bool>(base::GetOptionalBool(d, "isExitNode"), false);
  n.is_online = Or<bool>(base::GetOptionalBool(d, "isOnline"), false);
  n.is_local_device = Or<bool>(base::GetOptionalBool(d, "isLocalDevice"), false);
  // The member counts seconds from the Unix epoch, which SystemTime{} stands for. When it is
  // absent last_seen stays unset, which DeviceNode writes as null, not as 1970.
  if (auto s = base::GetOptionalInt64(d, "lastSeenUnix"); s.ok() && s->has_value()) {
    n.last_seen = base::InLocalZone(base::SystemTime{} + std::chrono::seconds(**s));
  }
  n.tx_bytes = Or<std::uint64_t>(base::GetOptionalUint64(d, "txBytes"), 0);
  n.rx_bytes = Or<std::uint64_t>(base::GetOptionalUint64(d, "rxBytes"), 0);
  n.tx_rate = Or<double>(base::GetOptionalDouble(d, "txRate"), 0);
  n.rx_rate = Or<double>(base::GetOptionalDouble(d, "rxRate"), 0);
  n.connection_mode = Or<std::string>(OptString(d, "connectionMode"), "");
  // Copied as an optional and not through Or, because an absent latency and a latency of 0 are
  // different: the JSON leaves the first out and writes the second.
  if (auto l = base::GetOptionalDouble(d, "latencyMs"); l.ok()) n.latency_ms = *l;
  n.relay_region = Or<std::string>(OptString(d, "relayRegion"), "");
  return n;
}

// An absent list becomes an empty one, but a read error is passed on, in contrast to Or.
base::Result<std::vector<std::string>> Strings(const json::object& o, std::string_view k) {
  auto v = base::GetOptionalStrings(o, k);
  if (!v) return v.error();
  return v->value_or(std::vector<std::string>{});
}

// The held test call: waits for "release" or the end of its request's context.
struct Hold {
  // Guards released, and is the mutex the handler waits with on cv.
  std::mutex mu;
  std::condition_variable cv;
  // Stays set if "release" arrives while no call is held, so the next held call finds it already
  // true.
  bool released = false;
} hold;

// Called from main before the mux is handed to the server, so the test routes are in place when
// the first request arrives.
void AddTestRoutes(ServeMux& mux) {
  Route echo;
  echo.method = "POST";
  echo.path = "/v1/probe/echo";
  echo.body = Route::Body::kCapped;
  echo.body_cap = 4096;
  echo.handle = [](const Request& r) {
    std::string node_id;
    std::int64_t count = 0;
    bool all = false;
    std::optional<std::string> network_id;
    // Ties each member name to the address of a local, so the locals have to be declared first and
    // stay in scope through the decoding. Their initial values are what the reply shows for
    // members a body leaves out.
    const BodyField fields[] = {BodyField::String("nodeId", &node_id),
                                BodyField::Int("count", &count), BodyField::Bool("all", &all),
                                BodyField::OptionalString("network_id", &network_id)};
    // A true result from DecodeBody means failure. An empty nodeId is refused as well, so
    // {"nodeId":""} gets 400 just as a malformed body does. The truncation flag is passed along
    // because a body cut at the cap can't be told from a complete one by its bytes alone.
    if (DecodeBody(r.body, r.body_truncated, fields) || node_id.empty()) {
      return WriteError(400, "invalid_request",
                        R"(request body must be {"nodeId":"<public key hex>"})");
    }
    base::JsonWriter w;
    w.BeginObject().Member("all", all).Member("count", count).Member("network_id", network_id);
    w.Member("nodeId", node_id).EndObject();
    return WriteJSONStatus(200, w.Take());
  };
  mux.Add(std::move(echo));

  Route held;
  held.method = "POST";
  held.path = "/v1/probe/hold";
  held.body = Route::Body::kNotRead;
  // The handler sleeps on a condition variable for as long as the test likes, so the route has to
  // be declared as blocking.
  held.blocking = true;
  held.handle = [](const Request& r) {
    Say("held-call started");
    // Ties the wait to the request's context: when the client goes away the wait ends, though
    // nobody sent "release".
    base::ContextWaiter waiter(r.ctx);
    std::unique_lock<std::mutex> lk(hold.mu);
    // The result tells the two endings apart: true when the flag was set, false when the context
    // ended first. The report below depends on it.
    const bool released = waiter.Wait(lk, hold.cv, [] { return hold.released; });
    // Reset while the lock is still held, so one "release" ends one call. With two calls held,
    // both wake, the first to get the mutex clears the flag, and the second finds it false and
    // goes on waiting.
    hold.released = false;
    // Released before printing, so hold.mu and out_mu are not held together and a "release"
    // command needn't wait for output.
    lk.unlock();
    Say(std::string("held-call ended ") + (released ? "released" : "cancelled"));
    return OKReply();
  };
  mux.Add(std::move(held));
}

// Runs one command line. A returned error becomes "error: ..."; otherwise the reply text follows
// "ok", and an empty reply prints a bare "ok". The clock is null unless -manual-clock was given.
base::Error Command(const std::string& line, StateStore& store, Broadcaster& broadcaster,
                    Server& server, base::ManualClock* clock, std::string& reply) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  std::string rest;
  // Takes the remainder of the line after the command word, including the separating space, which
  // the trim removes. Inner spaces survive, so "blocked over quota" leaves "over quota".
  std::getline(in, rest);
  rest = std::string(base::TrimSpace(rest));
  // Splits on whitespace with no quoting, so an argument read this way is a single word.
  auto words = [&] {
    std::vector<std::string> w;
    std::istringstream s(rest);
    for (std::string x; s >> x;) w.push_back(x);
    return w;
  };
  auto object = [&]() -> base::Result<json::value> { return base::ParseJson(rest); };

  if (cmd == "daemon") {
    static const std::pair<const char*, DaemonState> kStates[] = {
        {"starting", DaemonState::kStarting},
        {"running", DaemonState::kRunning},
        {"stopping", DaemonState::kStopping}};
    for (const auto& [name, s] : kStates) {
      if (rest == name) {
        store.SetDaemon(s);
        return {};
      }
    }
    return base::Error::New("unknown state");
  }
  if (cmd == "connection") {
    auto v = object();
    if (!v) return v.error();
    // The result points into v, so v has to stay in scope for as long as the object is read.
    auto o = base::AsObject(*v);
    if (!o) return o.error();
    std::optional<base::ZonedTime> since;
    // Here "since" is a flag, not a time: true stamps the report with the system clock, also when
    // the store runs on the manual clock.
    if (Or<bool>(base::GetOptionalBool(**o, "since"), false)) {
      since = base::InLocalZone(std::chrono::system_clock::now());
    }
    // Mode, error code and error stay optional, because the JSON distinguishes null from an empty
    // text; the status has no such state and falls back to "".
    store.SetConnection(Or<std::string>(OptString(**o, "status"), ""), *OptString(**o, "mode"),
                        since, *OptString(**o, "error_code"), *OptString(**o, "error"));
    return {};
  }
  if (cmd == "burst") {
    auto w = words();
    if (w.size() < 2) return base::Error::New("burst <count> <bytes> [first]");
    const int count = std::stoi(w[0]);
    const std::size_t bytes = std::stoul(w[1]);
    const int first = w.size() > 2 ? std::stoi(w[2]) : 0;
    for (int i = first; i < first + count; ++i) {
      std::string text = std::to_string(i) + ":";
      // Pads with x up to the wanted size but keeps the number whole. "burst 2 5 10" sends "10:xx"
      // and "11:xx", while a size of 1 would still send "10:" and "11:". The number lets a reader
      // tell which reports arrived and in what order.
      text.resize(std::max(bytes, text.size()), 'x');
      store.SetConnection("error", std::nullopt, std::nullopt, "relay", std::move(text));
    }
    return {};
  }
  if (cmd == "devices") {
    auto v = object();
    if (!v) return v.error();
    auto a = base::AsArray(*v);
    if (!a) return a.error();
    // Collected in full before the store is touched, so one bad element leaves the previous device
    // list in place.
    std::vector<DeviceNode> list;
    for (const auto& e : **a) {
      auto d = ParseDevice(e);
      if (!d) return d.error();
      list.push_back(*d);
    }
    store.SetDevices(std::move(list));
    return {};
  }
  if (cmd == "vpn-address") {
    store.SetVPNAddress(rest);
    return {};
  }
  if (cmd == "network-settings") {
    auto v = object();
    if (!v) return v.error();
    auto o = base::AsObject(*v);
    if (!o) return o.error();
    NetworkSettings ns;
    ns.vpn_address = Or<std::string>(OptString(**o, "vpnAddress"), "");
    ns.vpn_address6 = Or<std::string>(OptString(**o, "vpnAddress6"), "");
    auto routes = Strings(**o, "routes");
    if (!routes) return routes.error();
    ns.routes = *routes;
    // An absent dns object leaves ns.dns unset, which is written as null and differs from an
    // object with empty lists.
    if (auto dns = base::GetOptionalObject(**o, "dns"); dns.ok() && *dns) {
      DNSSettings d;
      d.servers = Strings(**dns, "servers").value_or(std::vector<std::string>{});
      // Kept optional, unlike the servers above, because an absent search list is written as null
      // and an empty one as [].
      d.search_domains = *base::GetOptionalStrings(**dns, "searchDomains");
      d.match_domains = *base::GetOptionalStrings(**dns, "matchDomains");
      d.self_name = Or<std::string>(OptString(**dns, "selfName"), "");
      ns.dns = d;
    }
    store.SetNetworkSettings(std::move(ns));
    return {};
  }
  if (cmd == "resources") {
    auto v = object();
    if (!v) return v.error();
    auto o = base::AsObject(*v);
    if (!o) return o.error();
    std::vector<Resource> list;
    // Without a "resources" member the list stays empty, and the store is still set, so "resources
    // {}" clears the resources.
    if (auto arr = base::GetOptionalArray(**o, "resources"); arr.ok() && *arr) {
      for (const auto& e : **arr) {
        auto r = base::AsObject(e);
        if (!r) return r.error();
        Resource res;
        res.id = Or<std::string>(OptString(**r, "id"), "");
        res.name = Or<std::string>(OptString(**r, "name"), "");
        res.access.state = Or<std::string>(OptString(**r, "state"), "granted");
        list.push_back(std::move(res));
      }
    }
    // Three-valued: true, false or absent, and the store receives which one it was. A read error
    // returns before the store changes.
    auto mfa = base::GetOptionalBool(**o, "mfaEnrolled");
    if (!mfa) return mfa.error();
    store.SetResources(std::move(list), *mfa);
    return {};
  }
  if (cmd == "profiles") {
    auto v = object();
    if (!v) return v.error();
    auto a = base::AsArray(*v);
    if (!a) return a.error();
    std::vector<Profile> list;
    for (const auto& e : **a) {
      auto p = base::AsObject(e);
      if (!p) return p.error();
      Profile pr;
      pr.id = Or<std::string>(OptString(**p, "id"), "");
      pr.current = Or<bool>(base::GetOptionalBool(**p, "current"), false);
      pr.email = Or<std::string>(OptString(**p, "email"), "");
      list.push_back(std::move(pr));
    }
    store.SetProfiles(std::move(list));
    return {};
  }
  if (cmd == "secure-dns") {
    auto w = words();
    if (w.empty()) return base::Error::New("secure-dns <state> [reason]");
    // The reason defaults to empty, and the time is left at its default because the command has no
    // argument for it.
    store.ObserveSecureDNSHealth(SecureDNSHealth{w[0], w.size() > 1 ? w[1] : "", {}});
    return {};
  }
  if (cmd == "controlplane") {
    auto w = words();
    if (w.empty()) return base::Error::New("controlplane <0|1> [error]");
    // Just "1" counts as connected; any other word means disconnected. Without a second word the
    // store gets an empty Error, which means no failure.
    store.SetControlplaneLink(w[0] == "1", w.size() > 1 ? base::Error::New(w[1]) : base::Error());
    return {};
  }
  if (cmd == "challenge") {
    auto w = words();
    if (w.size() != 3) return base::Error::New("challenge <id> <name> <reason>");
    store.SetResourceAuthenticationChallenge(w[0], w[1], w[2]);
    return {};
  }
  if (cmd == "reconcile") {
    auto w = words();
    // With no ids the set is empty, and repeated ids collapse into one.
    store.ReconcileResourceAuthenticationChallenges(std::set<std::string>(w.begin(), w.end()));
    return {};
  }
  if (cmd == "managed") {
    store.SetManaged(rest);
    return {};
  }
  if (cmd == "needs-reauth") {
    store.SetNeedsReauth(rest);
    return {};
  }
  if (cmd == "blocked") {
    // Takes the unsplit text, so a reason may contain spaces, and a bare "blocked" passes an empty
    // reason. The same goes for the other commands that hand over rest.
    store.SetBlocked(rest);
    return {};
  }
  if (cmd == "policy-denied") {
    store.SetPolicyDenied(rest);
    return {};
  }
  if (cmd == "unblocked") {
    store.SetUnblocked();
    return {};
  }
  if (cmd == "unenrolled") {
    store.SetUnenrolled();
    return {};
  }
  if (cmd == "blocked-reason") {
    store.UpdateBlockedReason(rest);
    return {};
  }
  if (cmd == "policy-reason") {
    store.UpdatePolicyDeniedReason(rest);
    return {};
  }
  if (cmd == "advance") {
    // The clock exists just with -manual-clock; on the real clock there is nothing to move, so the
    // command is refused.
    if (clock == nullptr) return base::Error::New("no manual clock (-manual-clock)");
    clock->Advance(std::chrono::milliseconds(std::stoll(rest)));
    return {};
  }
  if (cmd == "subscribers") {
    reply = std::to_string(broadcaster.SubscriberCount());
    return {};
  }
  if (cmd == "connections") {
    reply = std::to_string(server.Connections());
    return {};
  }
  if (cmd == "release") {
    {
      // Setting the flag under the mutex closes the gap between the handler's check and its sleep,
      // where the wake-up could be lost. The block ends before the notification, so a woken
      // handler needn't wait for this thread to let go.
      std::lock_guard<std::mutex> lk(hold.mu);
      hold.released = true;
    }
    hold.cv.notify_all();
    return {};
  }
  if (cmd == "shutdown") {
    // The command loop goes on after this, and main calls Shutdown again on its way out, so the
    // server has to accept a second call.
    reply = server.Shutdown() ? "clean" : "forced";
    return {};
  }
  return base::Errorf("unknown command %q", cmd);
}

}  // namespace

// Exits with 2 for a wrong command line and 1 when the runtime, the listener or the server can't
// start. After "ready" it runs until "quit" or the end of standard input, and then returns 0.
int main(int argc, char** argv) {
  base::FlagSet flags("api_probe");
  std::string* socket = flags.String("socket", "", "socket path");
  bool* manual = flags.Bool("manual-clock", false, "drive the store's clock with advance");
  std::string* ping_ms = flags.String("ping-ms", "15000", "event stream ping interval");
  std::string* header_ms = flags.String("header-ms", "5000", "header read limit");
  std::string* read_ms = flags.String("read-ms", "10000", "request read limit");
  std::string* idle_ms = flags.String("idle-ms", "120000", "idle limit");
  std::string* max_conns = flags.String("max-conns", "1024", "connection limit");
  std::string* threads = flags.String("threads", "0", "event loop threads");
  std::string* version = flags.String("version", "", "version to report");
  std::string* level = flags.String("log-level", "info", "debug or info");
  bool* test_routes = flags.Bool("test-routes", false, "add the probe's test routes");
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Usage is printed in both cases, but a parse error shows its own message, while a missing
  // socket has none and gets a fixed text.
  if (base::Error err = flags.Parse(args); err || socket->empty()) {
    std::fprintf(stderr, "%s\n%s", err ? err.Message().c_str() : "-socket is required",
                 flags.Usage().c_str());
    return 2;
  }
  // Logs go to standard error so that standard output carries nothing but answers and held-call
  // reports. Any level other than "debug" is taken as info.
  base::log::SetDefault(svclog::NewHandler(
      STDERR_FILENO, *level == "debug" ? base::LogLevel::kDebug : base::LogLevel::kInfo));
  if (!version->empty()) SetVersion(*version);

  // The store gets a raw pointer to this clock. Declared ahead of the store, it is destroyed after
  // it.
  std::unique_ptr<base::ManualClock> clock;
  StateStore::Clocks clocks;
  if (*manual) {
    clock = std::make_unique<base::ManualClock>();
    clocks.mono = clock.get();
  }
  auto broadcaster = std::make_shared<Broadcaster>();
  auto store = std::make_shared<StateStore>(broadcaster, clocks);
  // No controllers are given, so a route that needs one answers as unconfigured, such as the 501
  // for PUT /v1/config/ssh.
  auto mux = NewServeMux(store, broadcaster, ServeMuxOptions{});
  if (*test_routes) AddTestRoutes(*mux);

  auto rt = base::Runtime::Start(std::stoi(*threads));
  if (!rt.ok()) {
    std::fprintf(stderr, "runtime: %s\n", rt.error().Message().c_str());
    return 1;
  }
  ServerOptions opt;
  opt.ping_interval = std::chrono::milliseconds(std::stoll(*ping_ms));
  opt.read_header_timeout = std::chrono::milliseconds(std::stoll(*header_ms));
  opt.read_timeout = std::chrono::milliseconds(std::stoll(*read_ms));
  opt.idle_timeout = std::chrono::milliseconds(std::stoll(*idle_ms));
  opt.max_connections = std::stoul(*max_conns);
  // The server uses the runtime's Io, so the runtime has to be started first and shut down last.
  auto server = Server::Listen(*socket, (*rt)->Io(), mux, opt);
  if (!server.ok()) {
    base::log::Error("daemon.socket.listen_failed", {{"path", *socket}, {"err", server.error()}});
    return 1;
  }
  if (base::Error err = (*server)->Start(base::Context::Background())) {
    base::log::Error("daemon.api.serve_failed", {{"err", err}});
    return 1;
  }
  // Set ahead of "ready", so a test that waits for that line finds the state already running.
  store->SetDaemon(DaemonState::kRunning);
  Say("ready");

  std::string line;
  // End of input stops the loop like "quit", so the probe also exits when the test driving it
  // closes the pipe or dies. Blank lines and "quit" get no answer, which matters to a reader that
  // expects one line per command.
  while (std::getline(std::cin, line)) {
    if (base::TrimSpace(line).empty()) continue;
    if (line == "quit") break;
    std::string reply;
    base::Error err = Command(line, *store, *broadcaster, **server, clock.get(), reply);
    Say(err ? "error: " + err.Message() : (reply.empty() ? "ok" : "ok " + reply));
  }
  (*server)->Shutdown();
  // Destroys the server while the runtime it was built on still exists; the runtime is shut down
  // after that.
  server->reset();
  (*rt)->Shutdown();
  return 0;
}
