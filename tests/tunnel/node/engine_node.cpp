// Test helper: one tunnel engine run from a configuration file in the engine's JSON form, on a
// TUN of its own (the engine's Start) or on a TUN descriptor it inherited (StartWithTUN),
// until SIGINT or SIGTERM.
//
//   engine_node <config.json> [--fd N] [--dns-stub]
//
// Standard output, one line per event: "state <state> <mode> [<error>]", "category
// <category>" after an error that has one, "listen_port <port>", "devices <rows>", and
// "stopped ok" or "stopped <error>" when the run returns, "endpoint <addr:port>" when the
// public endpoint changes. Log lines go to standard error.
// Commands on standard input, each answered by one line: "reconfigure <peers.json>" ("ok" or
// "error <text>"), "count" (peers), "prefixes" (tunnel prefixes, space-separated), "port",
// "stun <host:port>" (the network map's STUN server; "ok"), "discover <server>..." (the
// mapping of the WireGuard socket: "mapped <addr:port>" or "error <text>").
//
// --dns-stub answers overlay DNS: "big.test" gets an answer too large for one packet,
// "silent.test" gets none, any other name an A record 100.100.100.100.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/file.h"
#include "base/log.h"
#include "peer/config.h"
#include "svclog/svclog.h"
#include "tunnel/engine.h"
#include "wireguard/tun/native_tun.h"

using namespace corvane;

namespace {

std::mutex outMu;

void Say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string LowerName(std::span<const std::uint8_t> msg, std::size_t& pos) {
  std::string name;
  while (pos < msg.size() && msg[pos] != 0 && (msg[pos] & 0xc0) == 0) {
    const std::size_t len = msg[pos];
    if (pos + 1 + len > msg.size()) break;
    if (!name.empty()) name += '.';
    for (std::size_t i = 0; i < len; ++i) name += static_cast<char>(std::tolower(msg[pos + 1 + i]));
    pos += 1 + len;
  }
  ++pos;
  return name;
}

// A reply to a one-question query: the header and question echoed with QR, AA and RA set and
// the answers for the name.
std::optional<std::vector<std::uint8_t>> StubAnswer(std::span<const std::uint8_t> q) {
  if (q.size() < 12 || q[4] != 0 || q[5] != 1) return std::nullopt;
  std::size_t pos = 12;
  const std::string name = LowerName(q, pos);
  pos += 4;
  if (pos > q.size()) return std::nullopt;
  if (name == "silent.test") return std::nullopt;
  std::vector<std::uint8_t> out(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(pos));
  out[2] = 0x84 | (q[2] & 0x01);  // QR, AA, RD copied
  out[3] = 0x80;                  // RA
  std::uint16_t answers = 0;
  auto rr = [&](std::uint16_t type, std::span<const std::uint8_t> data) {
    const std::uint8_t head[] = {0xc0,
                                 0x0c,
                                 static_cast<std::uint8_t>(type >> 8),
                                 static_cast<std::uint8_t>(type),
                                 0,
                                 1,
                                 0,
                                 0,
                                 0,
                                 60,
                                 static_cast<std::uint8_t>(data.size() >> 8),
                                 static_cast<std::uint8_t>(data.size())};
    out.insert(out.end(), std::begin(head), std::end(head));
    out.insert(out.end(), data.begin(), data.end());
    ++answers;
  };
  if (name == "big.test") {
    std::vector<std::uint8_t> txt(201, 'x');
    txt[0] = 200;
    for (int i = 0; i < 10; ++i) rr(16, txt);
  } else {
    const std::uint8_t a[] = {100, 100, 100, 100};
    rr(1, a);
  }
  out[6] = static_cast<std::uint8_t>(answers >> 8);
  out[7] = static_cast<std::uint8_t>(answers);
  out[8] = out[9] = out[10] = out[11] = 0;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: engine_node <config.json> [--fd N] [--dns-stub]\n");
    return 2;
  }
  int fd = -1;
  bool dnsStub = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--fd" && i + 1 < argc) {
      fd = std::atoi(argv[++i]);
    } else if (arg == "--dns-stub") {
      dnsStub = true;
    } else {
      std::fprintf(stderr, "engine_node: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  base::log::SetDefault(svclog::NewHandler(STDERR_FILENO, base::LogLevel::kDebug));
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto text = base::ReadFile(argv[1]);
  if (!text) {
    base::log::Error("engine_node.config_failed", {{"err", text.error()}});
    return 1;
  }
  auto parsed = peer::ParseConfig(*text);
  if (!parsed) {
    base::log::Error("engine_node.config_failed", {{"err", parsed.error()}});
    return 1;
  }
  peer::Config cfg = std::move(*parsed);

  auto engine = tunnel::Engine::New(
      cfg,
      [](std::string_view state, std::string_view mode, const base::Error& err) {
        std::string line =
            "state " + std::string(state) + " " + (mode.empty() ? "-" : std::string(mode));
        if (err) line += " " + err.Message();
        Say(line);
        if (err && !tunnel::CategoryOf(err).empty()) Say("category " + tunnel::CategoryOf(err));
      },
      [](const std::vector<tunnel::PeerStatus>& rows) {
        Say("devices " + std::to_string(rows.size()));
      });
  engine->SetListenPortChangeCallback(
      [](std::uint16_t port) { Say("listen_port " + std::to_string(port)); });
  engine->SetEndpointChangeCallback(
      [](base::AddrPort ep) { Say("endpoint " + ep.String()); });
  if (dnsStub) {
    engine->SetDNSResponder(
        [](const base::Context&, std::span<const std::uint8_t> q) { return StubAnswer(q); });
  }

  std::shared_ptr<wireguard::tun::Device> given;
  if (fd >= 0) {
    auto dev = wireguard::tun::CreateTUNFromFile(fd, tunnel::kTunnelMTU);
    if (!dev) {
      base::log::Error("engine_node.tun_failed", {{"err", dev.error()}});
      return 1;
    }
    given = std::move(*dev);
  }

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error result;
  std::thread run([&, c = ctx] {
    result = given ? engine->StartWithTUN(c, given) : engine->Start(c);
    Say(result ? "stopped " + result.Message() : "stopped ok");
    // A run that ends by itself ends the program too.
    ::kill(::getpid(), SIGTERM);
  });

  std::thread commands([engine] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.rfind("reconfigure ", 0) == 0) {
        auto body = base::ReadFile(line.substr(12));
        if (!body) {
          Say("error " + body.error().Message());
          continue;
        }
        auto peers = peer::ParsePeers(*body);
        if (!peers) {
          Say("error " + peers.error().Message());
          continue;
        }
        base::Error err = engine->ReconfigurePeers(*peers);
        Say(err ? "error " + err.Message() : "ok");
      } else if (line == "count") {
        Say(std::to_string(engine->ActivePeerCount()));
      } else if (line == "prefixes") {
        std::string out;
        for (const base::Prefix& p : engine->TunnelPrefixes())
          out += (out.empty() ? "" : " ") + p.String();
        Say(out);
      } else if (line == "port") {
        Say(std::to_string(engine->ListenPort()));
      } else if (line.rfind("stun ", 0) == 0) {
        engine->UpdateInfra("", line.substr(5), "");
        Say("ok");
      } else if (line.rfind("discover ", 0) == 0) {
        std::vector<std::string> servers;
        std::istringstream words(line.substr(9));
        for (std::string w; words >> w;) servers.push_back(w);
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
        auto ep = engine->DiscoverMappedEndpoint(ctx, servers);
        cancel();
        Say(ep ? "mapped " + ep->String() : "error " + ep.error().Message());
      } else {
        Say("error unknown command");
      }
    }
  });
  commands.detach();  // blocked on standard input; the process ends after the run

  int sig = 0;
  sigwait(&set, &sig);
  cancel();
  run.join();
  std::fflush(stdout);
  std::_Exit(result ? 1 : 0);
}
