// Test program: the application's daemon client on a given socket, driven by commands on
// standard input, for the integration tests against the real daemon until the application
// itself uses the client. The app's state is a recorder that reports every call the client
// makes. Output, one JSON object per line:
//
//   {"call": "ApplyDeviceNodes 2 box-a box-b"}     a call on the app's state, as it happens
//   {"log": "time=... level=ERROR ..."}            a log line of the client
//   {"reply": "<command>", "ok": true, "value": ...} or {"reply": ..., "ok": false, "error": ...}
//
//   daemon_client_driver -socket PATH
//
// Commands: enroll <access token> <control-plane URL>; logout; switch <profile id>; state;
// profiles; exit-networks; select-exit <network id or "-" for none>; netcheck; ping <node id>
// <count>; ssh; ssh-set <0|1>; kube; kube-set <0|1> <path>; kube-sync <resource id> <path>;
// diagnostics; feedback <0|1> <message...>; network-changed; lists; connections; traffic;
// snapshot; start; stop. Standard input's end stops the client and ends the program.

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

#include "../recording_app_state.h"
#include "app/daemon/daemon_client.h"

// GCC 12 pairs an inlined coroutine frame's sized delete with the wrong allocation function
// and warns about Asio's own frame allocator; the pair is Asio's and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace corvane::app;
using namespace corvane::app::daemon;

void Say(json::object o) {
  std::cout << json::serialize(o) << std::endl;
}

json::value StateValue(const DaemonStateResponse& s) {
  json::array dns;
  if (s.network_settings && s.network_settings->dns) {
    for (const auto& server : s.network_settings->dns->servers) dns.emplace_back(server);
  }
  return json::object{{"daemon", s.daemon},
                      {"mode", s.mode.value_or("")},
                      {"vpnAddress", s.vpn_address.value_or("")},
                      {"connection", s.connection.status},
                      {"settings", s.network_settings.has_value()},
                      {"dns", dns}};
}

json::value ProfilesValue(const std::vector<models::AccountProfile>& profiles) {
  json::array out;
  for (const auto& p : profiles) {
    out.push_back(json::object{{"id", p.id},
                               {"account", p.account},
                               {"email", p.email},
                               {"current", p.current},
                               {"deviceId", p.device_id},
                               {"overlayIPv4", p.overlay_ipv4}});
  }
  return out;
}

json::value ExitValue(const ExitNetworkStatus& s) {
  return json::object{{"status", s.status},
                      {"available", s.available.size()},
                      {"requested", s.requested_network_id}};
}

asio::awaitable<void> ExitNetworks(DaemonClient* client) {
  // What a signed-in app state does on its refresh: ask the daemon, keep the answer.
  try {
    ExitNetworkStatus status = co_await client->FetchExitNetworks();
    Say({{"call", "ExitNetworks " + status.status}});
  } catch (const std::exception& e) {
    Say({{"call", std::string("ExitNetworks failed ") + e.what()}});
  }
}

asio::awaitable<void> Command(std::shared_ptr<DaemonClient> client, std::string line) {
  std::istringstream in(line);
  std::string name;
  in >> name;
  json::object reply{{"reply", name}, {"ok", true}};
  std::string error;
  try {
    if (name == "enroll") {
      std::string token, url;
      in >> token >> url;
      co_await client->EnrollManaged(token, url);
    } else if (name == "logout") {
      co_await client->LogoutManaged();
    } else if (name == "switch") {
      std::string id;
      in >> id;
      co_await client->SwitchProfile(id);
    } else if (name == "select-exit") {
      std::string id;
      in >> id;
      if (id == "-") id.clear();
      co_await client->SelectExitNetwork(id);
    } else if (name == "netcheck") {
      json::array regions;
      for (const auto& r : co_await client->Netcheck()) {
        regions.push_back(json::object{{"region", r.region}, {"ok", r.ok}, {"home", r.home}});
      }
      reply["value"] = regions;
    } else if (name == "ping") {
      std::string node;
      std::int64_t count = 0;
      in >> node >> count;
      PingReport report = co_await client->PingDevice(node, count);
      reply["value"] = json::object{{"sent", report.sent}, {"answered", report.rtts_ms.size()}};
    } else if (name == "ssh" || name == "ssh-set") {
      int on = 0;
      in >> on;
      // No co_await inside a conditional expression: GCC 12 miscompiles it.
      SSHConfigStatus s;
      if (name == "ssh") {
        s = co_await client->FetchSSHConfig();
      } else {
        s = co_await client->SetSSHAutosync(on != 0);
      }
      reply["value"] = json::object{{"autosync", s.autosync}, {"path", s.path.value_or("")}};
    } else if (name == "kube" || name == "kube-set") {
      int on = 0;
      std::string path;
      in >> on >> path;
      KubeConfigStatus s;
      if (name == "kube") {
        s = co_await client->FetchKubeConfig();
      } else {
        s = co_await client->SetKubeAutosync(on != 0, path);
      }
      reply["value"] = json::object{{"autosync", s.autosync},
                                    {"path", s.path.value_or("")},
                                    {"syncError", s.sync_error ? s.sync_error->code : ""}};
    } else if (name == "kube-sync") {
      std::string id, path;
      in >> id >> path;
      KubeSyncResult r = co_await client->SyncKubeconfig(id, path);
      reply["value"] = json::object{{"path", r.path}, {"changed", r.changed}};
    } else if (name == "diagnostics") {
      reply["value"] = co_await client->FeedbackDiagnostics();
    } else if (name == "feedback") {
      int diagnostics = 0;
      in >> diagnostics;
      std::string message;
      std::getline(in >> std::ws, message);
      co_await client->SendFeedback(message, diagnostics != 0);
    } else if (name == "network-changed") {
      co_await client->NotifyNetworkChanged();
    } else if (name == "state") {
      reply["value"] = StateValue(co_await client->FetchState());
    } else if (name == "profiles") {
      reply["value"] = ProfilesValue(co_await client->FetchProfiles());
    } else if (name == "exit-networks") {
      reply["value"] = ExitValue(co_await client->FetchExitNetworks());
    } else if (name == "lists") {
      co_await client->RefreshLists();
    } else if (name == "connections") {
      co_await client->FetchConnections();
    } else if (name == "traffic") {
      co_await client->FetchAppTraffic();
    } else if (name == "snapshot") {
      co_await client->FetchAndApplySnapshot();
    } else if (name == "start") {
      client->Start();
    } else if (name == "stop") {
      client->Stop();
    } else {
      error = "unknown command";
    }
  } catch (const HTTPStatusError& e) {
    error = std::string(e.what());
    reply["status"] = e.status_code;
    reply["code"] = e.code.value_or("");
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) {
    reply["ok"] = false;
    reply["error"] = error;
  }
  Say(std::move(reply));
}

asio::awaitable<void> ReadCommands(std::shared_ptr<DaemonClient> client, asio::io_context& io) {
  asio::posix::stream_descriptor input(co_await asio::this_coro::executor, ::dup(0));
  std::string buffer;
  for (;;) {
    std::size_t n = 0;
    try {
      n = co_await asio::async_read_until(input, asio::dynamic_buffer(buffer), '\n',
                                          asio::use_awaitable);
    } catch (const std::exception&) {
      break;
    }
    std::string line = buffer.substr(0, n - 1);
    buffer.erase(0, n);
    if (!line.empty()) co_await Command(client, line);
  }
  client->Stop();
  io.stop();
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "-socket") == 0) socket = argv[i + 1];
  }
  if (socket.empty()) {
    std::fprintf(stderr, "usage: daemon_client_driver -socket PATH\n");
    return 2;
  }
  asio::io_context io;
  LogStore store(BootClock());
  AppLog log(store, BootClock(), LogLevel::kDebug, [](std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    Say({{"log", line}});
  });
  auto app = std::make_shared<fakes::RecordingAppState>();
  app->daemon = DaemonState::kUnreachable;
  app->on_call = [](const std::string& line) { Say({{"call", line}}); };
  auto client = DaemonClient::Create(io.get_executor(), app, socket, log.For("Daemon"));
  app->exit_networks = [c = client.get()] { return ExitNetworks(c); };
  asio::co_spawn(io, ReadCommands(client, io), asio::detached);
  io.run();
  return 0;
}
