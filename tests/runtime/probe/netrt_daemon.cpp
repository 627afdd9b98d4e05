// Test program: the daemon's user-space side on a local API socket, until the daemon's own
// mode serves it. The networking settings resolve as daemon mode resolves them (flags, the
// environment, the network-config file); the network runtime serves the local proxies and
// answers GET/PUT /v1/config/networking; in user-space mode the engine host answers
// /v1/up and /v1/down, taking its engine configuration from standard input, and the API lists
// the engine's devices, connections and per-application traffic.
//
//   netrt_daemon -socket PATH -state-dir DIR [-network-config PATH] [-tun on|off]
//                [-http-proxy ADDR] [-socks5-proxy ADDR] [-proxy-allow-remote on|off]
//                [-proxy-direct on|off] [-engine real|fake] [-manual-clock]
//                [-host NAME=IPV4]... [-flow-id PATH] [-log-level debug]
//
// "ready" on standard output once it serves. Commands on standard input, each answered with
// one line ("ok ..." or "error: ..."):
//   config <peer config JSON file> | noconfig      the engine configuration, or none
//   blocked [reason] | needs-reauth | managed      the account's standing
//   fake fail <text> | fake run | fake hang        what the next fake engine runs do
//   fake runs                                      ok <runs started>
//   release                                        a hung fake run fails now
//   advance <ms>                                   the engine host's clock (-manual-clock)
//   armed                                          ok <timers waiting on that clock>
//   stop                                           the engine host's Stop (keeps the marker)
//   quit
// The log goes to standard error.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/log.h"
#include "base/netip.h"
#include "base/runtime.h"
#include "base/strings.h"
#include "base/timer.h"
#include "daemon/api.h"
#include "daemon/broadcaster.h"
#include "daemon/server.h"
#include "daemon/state_store.h"
#include "peer/config.h"
#include "runtime/daemon_adapters.h"
#include "runtime/engine_host.h"
#include "runtime/network_config.h"
#include "runtime/network_runtime.h"
#include "runtime/off_loop.h"
#include "runtime/process.h"
#include "svclog/svclog.h"
#include "tunnel/flow_identity.h"

using namespace corvane;
namespace log = base::log;

namespace {

std::mutex out_mu;
// Writes a whole line under the lock and flushes it with std::endl, so a driver reading through a
// pipe sees each reply at once.
void Say(const std::string& line) {
  std::lock_guard lk(out_mu);
  std::cout << line << std::endl;
}

// Overlay DNS for the names given with -host: A records from the table, NXDOMAIN for the
// rest, no answer to anything that is not a one-question query.
class HostTable {
 public:
  // Names are stored in lower case and Answer lowers the queried name too, so lookups ignore case.
  // Adding a name again replaces its address.
  void Add(std::string name, base::Addr addr) { hosts_[base::ToLower(name)] = addr; }

  // Reads the single question of a raw DNS query, then builds the reply from a copy of its header
  // and question. No lock is taken: main fills the table before it hands it to the resolver, and
  // afterwards it is only read.
  std::optional<std::vector<std::uint8_t>> Answer(std::span<const std::uint8_t> q) const {
    // A DNS header takes 12 bytes, and bytes 4 and 5 hold the question count, which must be
    // exactly one.
    if (q.size() < 12 || q[4] != 0 || q[5] != 1) return std::nullopt;
    std::size_t pos = 12;
    std::string name;
    // Each label is a length byte followed by that many characters, and a zero byte ends the name.
    // The bytes 2 "db" 4 "corp" 0 become "db.corp".
    while (pos < q.size() && q[pos] != 0) {
      const std::size_t len = q[pos];
      // Plain labels hold at most 63 bytes; larger values mark compression pointers or reserved
      // forms and are refused. The second test keeps the copy below inside the packet.
      if (len > 63 || pos + 1 + len > q.size()) return std::nullopt;
      if (!name.empty()) name += '.';
      for (std::size_t i = 0; i < len; ++i) name += static_cast<char>(std::tolower(q[pos + 1 + i]));
      pos += 1 + len;
    }
    // Steps over the closing zero byte. If the packet ended before one was found, pos is now past
    // the end and the next check refuses the query.
    pos += 1;
    if (pos + 4 > q.size()) return std::nullopt;
    // The type is a big-endian 16-bit number; the four bytes skipped next are the type and the
    // class.
    const std::uint16_t qtype = static_cast<std::uint16_t>(q[pos] << 8 | q[pos + 1]);
    pos += 4;
    // Copying the start of the query keeps its transaction ID, by which the client matches the
    // reply.
    std::vector<std::uint8_t> out(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(pos));
    // 0x84 marks an authoritative response, and the client's recursion-desired bit is carried
    // over. 0x80 in the next byte says that recursion is available, with response code 0.
    out[2] = 0x84 | (q[2] & 0x01);
    out[3] = 0x80;
    auto it = hosts_.find(name);
    if (it == hosts_.end()) {
      out[3] |= 3;  // NXDOMAIN
      return out;
    }
    // A known name asked for another type, such as AAAA, gets a successful reply without records.
    // NXDOMAIN would tell the client that the name does not exist for any type.
    if (qtype == 1 && it->second.Is4()) {
      const auto b = it->second.As4();
      // 0xc0 0x0c points back to offset 12, where the question's name starts. Then come type A,
      // class IN, a TTL of 60 seconds, the data length 4 and the address bytes.
      const std::uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, b[0], b[1], b[2], b[3]};
      out.insert(out.end(), std::begin(rr), std::end(rr));
      // Low byte of the answer count, to match the one record just added.
      out[7] = 1;
    }
    return out;
  }

 private:
  std::map<std::string, base::Addr> hosts_;
};

// The engine configuration the commands set, in place of the account's orchestration.
class CommandSource : public runtime::EngineSource {
 public:
  // Returns a copy made under the lock, so a caller keeps a consistent configuration while a
  // command replaces it.
  std::optional<peer::Config> CurrentConfig() override {
    std::lock_guard lk(mu_);
    return cfg_;
  }
  // Returns at once, as there is no frame to wait for.
  void WaitFirstFrame(base::Duration) override {}
  std::string SelfOverlayIPv6CIDR() override {
    std::lock_guard lk(mu_);
    return cfg_ ? cfg_->local.vpn_address6 : "";
  }
  // The remaining hooks do nothing or hand back null, since no account or network map stands
  // behind this source.
  void SetCurrentEngine(std::function<std::shared_ptr<tunnel::Engine>()>) override {}
  bool ForwardingIntent() override { return false; }
  void FlushTraffic(tunnel::Engine&) override {}
  void TriggerReport() override {}
  tunnel::TranslationSource AddressTranslations() override { return nullptr; }
  tunnel::ResourceHint ResourceHint() override { return nullptr; }
  std::function<bool(base::Addr, const std::string&)> ResolvedGrantSettled() override {
    return nullptr;
  }
  tunnel::DNSResponder DNSResponder() override { return nullptr; }

  // Swaps in the new configuration, or none. Nothing here tells a running engine about it; the
  // change shows at the next CurrentConfig call.
  void Set(std::optional<peer::Config> cfg) {
    std::lock_guard lk(mu_);
    cfg_ = std::move(cfg);
  }

 private:
  std::mutex mu_;
  std::optional<peer::Config> cfg_;
};

// No network map: the device rows are the engine's own.
class NoFrames : public runtime::DeviceFrameSource {
 public:
  std::vector<daemon::DeviceNode> OfflineDeviceNodes() override { return {}; }
  std::map<std::string, bool> FramePresenceByNodeID() override { return {}; }
  std::map<std::string, std::string> FrameIPv6ByNodeID() override { return {}; }
  std::map<std::string, base::SystemTime> FrameLastSeenByNodeID() override { return {}; }
  std::string SelfOverlayIPv6() override { return ""; }
  std::string FrameSelfHostname() override { return ""; }
  std::string FrameSearchDomain() override { return ""; }
  Roles FrameSelfRoles() override { return {}; }
  std::pair<std::optional<peer::Config>, std::vector<peer::PeerConfig>> SnapshotForBaseline()
      override {
    return {};
  }
};

// Engine runs that the commands script.
class FakeEngine {
 public:
  // kFail returns the stored text as an error at once, kRun lasts until its context ends, and
  // kHang lasts until Release is called.
  enum class Kind { kFail, kRun, kHang };

  // Affects runs that start later, since a run reads its kind only once, at its start. Leaving out
  // the text clears the earlier one.
  void Set(Kind kind, std::string text = {}) {
    std::lock_guard lk(mu_);
    kind_ = kind;
    text_ = std::move(text);
  }
  int Runs() {
    std::lock_guard lk(mu_);
    return runs_;
  }
  void Release() {
    std::lock_guard lk(mu_);
    ++released_;
    cv_.notify_all();
  }

  // Counts the run before looking at its kind, so runs that fail at once are counted too.
  base::Error Run(const base::Context& ctx, tunnel::Engine&) {
    std::unique_lock lk(mu_);
    ++runs_;
    switch (kind_) {
      case Kind::kFail:
        return base::Error::New(text_);
      case Kind::kRun:
        // The lock is given up before waiting; otherwise Set, Runs and Release would block for as
        // long as the run lasts.
        lk.unlock();
        ctx.Wait();
        return {};
      case Kind::kHang: {
        // Waits for a release made after this run began. If two releases have already happened,
        // the run wants the third, so an old one cannot end it early. One call frees all runs
        // hanging at that time. The context is not watched here, so cancelling does not end such a
        // run.
        const int want = released_ + 1;
        cv_.wait(lk, [&] { return released_ >= want; });
        return base::Error::New("wireguard device closed unexpectedly");
      }
    }
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // The fake engine runs normally until a command says otherwise.
  Kind kind_ = Kind::kRun;
  std::string text_;
  int runs_ = 0;
  int released_ = 0;
};

// Splits at the first space only, so later text stays whole: "fail no route" gives "fail" and "no
// route". Without a space the whole line is the word and the rest is empty. The rest is written
// before line is read for the last time, so the two must not be the same string.
std::string First(const std::string& line, std::string* rest) {
  const auto sp = line.find(' ');
  *rest = sp == std::string::npos ? "" : line.substr(sp + 1);
  return line.substr(0, sp);
}

}  // namespace

// Builds things in the order they depend on each other: settings, event loop, network runtime,
// engine host, then the API server. It then answers commands until quit or end of input and takes
// everything down in a set order. The exit status is 2 for bad flags or settings and 1 when a part
// cannot start.
int main(int argc, char** argv) {
  // Writing to a client or pipe that has gone away would otherwise kill the process; ignored, the
  // signal turns into a write error.
  signal(SIGPIPE, SIG_IGN);
  base::FlagSet flags("netrt_daemon");
  std::string* socket = flags.String("socket", "", "socket path");
  std::string* state_dir = flags.String("state-dir", "", "state directory (desired_up)");
  std::string* network_config = flags.String("network-config", "", "network-config file");
  std::string* tun = flags.String("tun", "", "");
  std::string* http_proxy = flags.String("http-proxy", "", "");
  std::string* socks5_proxy = flags.String("socks5-proxy", "", "");
  std::string* proxy_allow_remote = flags.String("proxy-allow-remote", "", "");
  std::string* proxy_direct = flags.String("proxy-direct", "", "");
  std::string* engine_kind = flags.String("engine", "real", "real or fake");
  bool* manual = flags.Bool("manual-clock", false, "the engine host's clock moves on advance");
  std::string* hosts = flags.String("host", "", "overlay names, NAME=IPV4[,NAME=IPV4...]");
  std::string* flow_id = flags.String("flow-id", "", "flow-identity socket path");
  std::string* level = flags.String("log-level", "info", "debug or info");
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (base::Error err = flags.Parse(args); err || socket->empty() || state_dir->empty()) {
    std::fprintf(stderr, "%s\n%s", err ? err.Message().c_str() : "-socket and -state-dir",
                 flags.Usage().c_str());
    return 2;
  }
  // Set before the settings are loaded so that their errors already use this handler. Standard
  // error keeps log lines out of the replies on standard output.
  log::SetDefault(svclog::NewHandler(
      STDERR_FILENO, *level == "debug" ? base::LogLevel::kDebug : base::LogLevel::kInfo));

  auto startup = runtime::LoadNetworkSettings(
      network_config->empty() ? runtime::DefaultNetworkConfigPath() : *network_config,
      runtime::NetworkConfigFlagLayer(
          flags, {tun, http_proxy, socks5_proxy, proxy_allow_remote, proxy_direct}));
  if (!startup) {
    log::Error("network_config.invalid", {{"err", startup.error()}});
    return 2;
  }
  // Sets the process-wide mode before the network runtime and engine host are built. The value
  // read back decides below whether a proxy failure is fatal and whether there is an engine host.
  runtime::SetUserspaceMode(startup->config.Userspace());
  const bool userspace = runtime::UserspaceMode();

  auto table = std::make_shared<HostTable>();
  for (const std::string& entry : base::Split(*hosts, ",")) {
    if (entry.empty()) continue;
    const auto eq = entry.find('=');
    auto addr = base::ParseAddr(entry.substr(eq == std::string::npos ? 0 : eq + 1));
    if (eq == std::string::npos || !addr) {
      std::fprintf(stderr, "bad -host %s\n", entry.c_str());
      return 2;
    }
    table->Add(entry.substr(0, eq), *addr);
  }

  auto rt = base::Runtime::Start();
  if (!rt.ok()) return 1;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());

  auto broadcaster = std::make_shared<daemon::Broadcaster>();
  auto store = std::make_shared<daemon::StateStore>(broadcaster);
  store->SetManaged("dev-netrt");

  // The same table answers for the resolver here and for the DNS answerer passed to the network
  // runtime. Each callback holds a shared pointer, so the table lives as long as either does.
  auto resolver = userspace::NewResolver(
      [table](const base::Context&, std::span<const std::uint8_t> q) { return table->Answer(q); },
      nullptr);
  auto connector = userspace::NewConnector(resolver, std::chrono::seconds(15));
  runtime::NetworkRuntime::Deps deps{
      startup->sources, connector, resolver,
      userspace::AnswerNow([table](const base::Context&, std::span<const std::uint8_t> q, bool,
                                   base::Addr) { return table->Answer(q); })};
  auto net =
      runtime::NewNetworkRuntime(**rt, ctx, std::move(deps), startup->config, startup->source_map);
  // In user-space mode a failed start ends the program. Otherwise it is only a warning, and the
  // API still comes up.
  if (base::Error err = net->Start()) {
    if (userspace) {
      log::Error("proxy.listen_failed", {{"action", "exit"}, {"err", err}});
      return 1;
    }
    log::Warn("proxy.listen_failed", {{"action", "continue"}, {"err", err}});
  }
  if (userspace && startup->config.http_proxy.empty() && startup->config.socks5_proxy.empty()) {
    log::Info("userspace.proxy.skipped", {{"reason", "not_configured"}, {"role", "gateway"}});
  }

  // The engine's state as the daemon stores it.
  tunnel::StateCallback on_state = [store](std::string_view status, std::string_view mode,
                                           const base::Error& err) {
    // Fields that do not apply stay unset instead of holding empty strings: the mode when blank,
    // the code and text without an error, and the time for any status other than "connected". The
    // time is the moment of this callback, not one reported by the engine.
    std::optional<std::string> m, code, text;
    std::optional<base::ZonedTime> since;
    if (!mode.empty()) m = std::string(mode);
    if (err) {
      text = err.Message();
      code = runtime::EngineErrorCode(err);
    }
    if (status == "connected") since = base::InLocalZone(std::chrono::system_clock::now());
    store->SetConnection(std::string(status), m, since, code, text);
  };
  auto devices = std::make_shared<runtime::DevicePublisher>(std::make_shared<NoFrames>(), store);
  tunnel::DevicesCallback on_devices = [devices](const std::vector<tunnel::PeerStatus>& rows) {
    devices->OnEngineDevices(rows);
  };

  // The queue refers to the clock, so the clock is declared first and destroyed last. Without
  // -manual-clock both stay null, and the engine host is given a null timer queue.
  std::unique_ptr<base::ManualClock> clock;
  std::unique_ptr<base::TimerQueue> timers;
  if (*manual) {
    clock = std::make_unique<base::ManualClock>();
    timers = std::make_unique<base::TimerQueue>(*clock);
  }
  auto source = std::make_shared<CommandSource>();
  auto fake = std::make_shared<FakeEngine>();
  // Stays null outside user-space mode; the traffic adapter, the stop command and the shutdown
  // below each check for that.
  std::shared_ptr<runtime::EngineHost> host;
  if (userspace) {
    runtime::RunEngineFunc run;
    if (*engine_kind == "fake") {
      run = [fake](const base::Context& c, tunnel::Engine& e) { return fake->Run(c, e); };
    } else {
      // The configuration is read when a run starts, so each run uses the addresses from the
      // latest config command, or empty ones after noconfig. Capturing net makes the engine host a
      // holder of the network runtime, which matters at shutdown.
      run = [net, source](const base::Context& c, tunnel::Engine& e) {
        auto cfg = source->CurrentConfig();
        return net->RunEngine(c, e, cfg ? cfg->local.vpn_address : "",
                              source->SelfOverlayIPv6CIDR());
      };
    }
    runtime::EngineHost::Options o;
    o.timers = timers.get();
    host = runtime::NewEngineHost(**rt, source, store, *state_dir, on_state, on_devices,
                                  std::move(run), ctx, o);
  }

  auto registry = tunnel::NewFlowIdentityRegistry();
  std::unique_ptr<tunnel::FlowIdentityListener> flows;
  std::thread flow_thread;
  if (!flow_id->empty()) {
    flows = std::make_unique<tunnel::FlowIdentityListener>(**rt, *flow_id, registry);
    // Run gets a thread of its own, so the command loop can go on meanwhile. The listener is
    // captured by reference, which is why the thread must be joined before flows is reset.
    flow_thread = std::thread([&flows, ctx = ctx] {
      if (base::Error err = flows->Run(ctx)) log::Warn("flow_identity.failed", {{"err", err}});
    });
  }
  // The adapter is kept by the API's parts, so it holds the engine host weakly and does not extend
  // its life. With no host it reports no engine.
  auto traffic = std::make_shared<runtime::AppTrafficAdapter>(
      [weak = std::weak_ptr<runtime::EngineHost>(host)]() -> std::shared_ptr<tunnel::Engine> {
        auto h = weak.lock();
        return h ? h->CurrentEngine() : nullptr;
      },
      registry);

  daemon::ServeMuxOptions options;
  options.app_traffic = traffic;
  options.connections = std::make_shared<runtime::ConnectionsAdapter>(traffic, store);
  options.networking = net;
  options.engine_ctl = host;
  auto mux = daemon::NewServeMux(store, broadcaster, options);
  auto server = daemon::Server::Listen(*socket, (*rt)->Io(), mux);
  if (!server.ok()) {
    log::Error("daemon.socket.listen_failed", {{"path", *socket}, {"err", server.error()}});
    return 1;
  }
  if (base::Error err = (*server)->Start(ctx)) {
    log::Error("daemon.api.serve_failed", {{"err", err}});
    return 1;
  }
  store->SetDaemon(daemon::DaemonState::kRunning);
  // Printed only after the server has started, so the driver can connect as soon as it reads this
  // line.
  Say("ready");

  std::string line;
  // End of input stops the program just as quit does, so a driver that exits leaves no daemon
  // behind. Blank lines and quit get no reply; other commands get exactly one.
  while (std::getline(std::cin, line)) {
    line = std::string(base::TrimSpace(line));
    if (line.empty()) continue;
    if (line == "quit") break;
    std::string rest;
    const std::string cmd = First(line, &rest);
    std::string reply = "ok";
    if (cmd == "config") {
      auto text = base::ReadFile(rest);
      // A read error is carried over into the parse result, so both failures end in the same error
      // reply. On failure the previous configuration stays in force.
      auto cfg = text ? peer::ParseConfig(*text) : base::Result<peer::Config>(text.error());
      if (cfg) {
        source->Set(*cfg);
      } else {
        reply = "error: " + cfg.error().Message();
      }
    } else if (cmd == "noconfig") {
      source->Set(std::nullopt);
    } else if (cmd == "blocked") {
      store->SetBlocked(rest);
    } else if (cmd == "needs-reauth") {
      store->SetNeedsReauth("");
    } else if (cmd == "managed") {
      store->SetManaged("dev-netrt");
    } else if (cmd == "fake") {
      std::string arg;
      // Splits the rest once more, so "fake fail some text" gives "fail" here and "some text" as
      // the error of later runs.
      const std::string what = First(rest, &arg);
      if (what == "fail") {
        fake->Set(FakeEngine::Kind::kFail, arg);
      } else if (what == "run") {
        fake->Set(FakeEngine::Kind::kRun);
      } else if (what == "hang") {
        fake->Set(FakeEngine::Kind::kHang);
      } else if (what == "runs") {
        reply = "ok " + std::to_string(fake->Runs());
      } else {
        reply = "error: fake fail|run|hang|runs";
      }
    } else if (cmd == "release") {
      fake->Release();
    } else if (cmd == "advance" && clock) {
      // Reached only with -manual-clock; without it the clock is null and the command is answered
      // as unknown. The same holds for armed and its timer queue.
      clock->Advance(std::chrono::milliseconds(std::stoll(rest)));
    } else if (cmd == "armed" && timers) {
      reply = "ok " + std::to_string(timers->PendingCount());
    } else if (cmd == "stop" && host) {
      // This stop has no deadline, unlike the one at exit, and no further command is read until it
      // returns.
      host->Stop(base::Context::Background());
    } else {
      reply = "error: unknown command " + cmd;
    }
    Say(reply);
  }

  if (host) {
    // The engine host is stopped first, while the API, the context and the event loop still work.
    // The limit of five seconds bounds the wait that this context allows.
    auto [stop_ctx, stop_cancel] =
        base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    host->Stop(stop_ctx);
    stop_cancel();
  }
  (*server)->Shutdown();
  // Ends what was started with this context, including a fake run of the normal kind.
  cancel();
  // A hanging fake run ignores the context, so it needs its own release or it would never return.
  fake->Release();
  // The thread uses the listener that the next line destroys, so it has to finish first.
  if (flow_thread.joinable()) flow_thread.join();
  flows.reset();
  server->reset();
  // Whatever holds the engine host and the network runtime goes before the event loop.
  options = {};
  mux.reset();
  traffic.reset();
  // Weak pointers taken before the resets let the wait below see when the last owners are gone.
  // Without an engine host its entry is empty and counts as expired from the start.
  std::vector<std::weak_ptr<void>> gone{host, net};
  host.reset();
  net.reset();
  // What a handler on a loop let go of last is joined here, off the loops.
  runtime::ReapOnceReleased(gone);
  (*rt)->Shutdown();
  // Runs once more after the event loop has shut down, for anything let go during that shutdown.
  runtime::ReapReleased();
  return 0;
}
