// The DNS server as a program of its own, for tests with real clients (dig, dnsperf):
//
//   dnsd_node --listen 127.0.0.1:5353 --config snapshot.json [--threads N] [--doh-ca FILE]
//
// The snapshot is JSON: {"records": [{"name": ..., "addr": ...} or {"name": ..., "target":
// ...}], "resolvers": [...], "routes": {"zone": [...]}, "localZone": ..., "privateZones": [...],
// "fallbackResolvers": [...], "secureDNS": {"url": ..., "fallback": ..., "bootstrap": [...],
// "authorization": ...}}, every key optional; --doh-ca names a CA file the DNS-over-HTTPS client
// trusts beside the system's. Prints "listening HOST:PORT" once it serves,
// then serves until standard input ends or it is terminated, and prints its counters as a
// "stats ..." line on the way out.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/runtime.h"
#include "dnsd/server.h"

using namespace corvane;

namespace {

// A missing key gives an empty list. A value that is not an array, or an element that is not a
// string, makes Boost.JSON throw, so calls belong inside a try block like the one in main.
std::vector<std::string> Strings(const boost::json::object& o, const char* key) {
  std::vector<std::string> out;
  if (auto* v = o.if_contains(key))
    for (const auto& s : v->as_array()) out.emplace_back(s.as_string());
  return out;
}

// Writes to stderr, which leaves stdout to the "listening" and "stats" lines that a caller parses,
// and returns the exit status so that main can return the call itself.
int Fail(const std::string& msg) {
  std::fprintf(stderr, "dnsd_node: %s\n", msg.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:5353", config, doh_ca;
  int threads = 0;
  // Flags and values are taken in pairs, and the bound keeps argv[i + 1] within the arguments:
  // with argc 5, i is 1 and then 3.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--listen")) {
      listen = argv[i + 1];
    } else if (!std::strcmp(argv[i], "--config")) {
      config = argv[i + 1];
    } else if (!std::strcmp(argv[i], "--doh-ca")) {
      doh_ca = argv[i + 1];
    } else if (!std::strcmp(argv[i], "--threads")) {
      threads = std::atoi(argv[i + 1]);
    } else {
      return Fail(std::string("unknown flag ") + argv[i]);
    }
  }
  auto at = base::AddrPort::Parse(listen);
  if (!at.ok()) return Fail("bad --listen: " + at.error().Message());

  std::vector<dnsd::Record> records;
  std::vector<std::string> resolvers, private_zones, fallback;
  std::map<std::string, std::vector<std::string>> routes;
  std::string local_zone;
  std::optional<dnsd::SecureDNSConfig> secure;
  if (!config.empty()) {
    std::ifstream f(config);
    std::stringstream text;
    // A file that cannot be opened leaves the text empty, which the parser rejects, so it is
    // reported as a bad --config too.
    text << f.rdbuf();
    try {
      // A copy by value: the pointers from if_contains below point into doc, not into the parser's
      // temporary result.
      const auto doc = boost::json::parse(text.str()).as_object();
      if (auto* rs = doc.if_contains("records")) {
        for (const auto& r : rs->as_array()) {
          const auto& o = r.as_object();
          dnsd::Record rec;
          // at() throws when the key is absent, so each record needs a name, while addr and target
          // may be left out.
          rec.name = o.at("name").as_string();
          if (auto* a = o.if_contains("addr")) rec.addr = base::Addr::Parse(a->as_string()).value();
          if (auto* t = o.if_contains("target")) rec.target = t->as_string();
          records.push_back(rec);
        }
      }
      resolvers = Strings(doc, "resolvers");
      private_zones = Strings(doc, "privateZones");
      fallback = Strings(doc, "fallbackResolvers");
      if (auto* z = doc.if_contains("localZone")) local_zone = z->as_string();
      if (auto* sd = doc.if_contains("secureDNS")) {
        const auto& o = sd->as_object();
        // Engaged before any key is read, so an empty "secureDNS" object still differs from an
        // absent one.
        secure.emplace();
        if (auto* u = o.if_contains("url")) secure->resolver_url = u->as_string();
        if (auto* f = o.if_contains("fallback")) secure->fallback = f->as_string();
        if (auto* a = o.if_contains("authorization")) secure->authorization = a->as_string();
        for (const auto& b : Strings(o, "bootstrap"))
          secure->bootstrap_ips.push_back(base::Addr::Parse(b).value());
      }
      if (auto* r = doc.if_contains("routes"))
        for (const auto& [zone, ups] : r->as_object())
          routes[zone] = Strings(r->as_object(), zone.data());
    } catch (const std::exception& e) {
      return Fail(std::string("bad --config: ") + e.what());
    }
  }

  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  // Must come before the runtime starts, because new threads inherit the mask. With a thread left
  // unblocked, SIGTERM could kill the process there before the stats are printed.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  auto rt = base::Runtime::Start(threads);
  if (!rt.ok()) return Fail(rt.error().Message());
  dnsd::Server::Options opts;
  // Asked of the runtime rather than taken from the flag, which is 0 when not given.
  opts.udp_sockets = (*rt)->Threads();
  dnsd::DoHClient::Options doh_opts;
  doh_opts.ca_file = doh_ca;
  auto doh = dnsd::DoHClient::New((*rt)->Io().get_executor(), doh_opts);
  if (!doh.ok()) return Fail(doh.error().Message());
  opts.doh = *doh;
  auto srv = dnsd::Server::New(*at, (*rt)->Io().get_executor(), opts);
  srv->SetConfig(records, resolvers, routes, local_zone, private_zones, secure, fallback);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto ran =
      boost::asio::co_spawn((*rt)->Io().get_executor(), srv->Run(ctx), boost::asio::use_future);
  while (!srv->LocalAddr().Addr().IsValid()) {
    // Serves as the 10 ms pause between checks and also notices Run ending before it has an
    // address, which would otherwise keep this loop going forever.
    if (ran.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
  }
  std::printf("listening %s\n", srv->LocalAddr().String().c_str());
  // Stdout to a pipe is fully buffered, so without the flush a waiting parent would not see the
  // line.
  std::fflush(stdout);

  // Standard input's end or a signal ends the program.
  std::thread([&sigs, cancel = cancel] {
    int sig;
    // Blocks until a signal comes, which may be never if standard input ends first; hence the
    // thread is detached, not joined.
    sigwait(&sigs, &sig);
    cancel();
  }).detach();
  char buf[256];
  for (;;) {
    pollfd p{0, POLLIN, 0};
    if (ctx.Done()) break;
    // The signal thread's cancel does not wake poll, so the 100 ms timeout bounds how long a
    // cancelled context goes unnoticed.
    if (::poll(&p, 1, 100) > 0) {
      // Input is discarded; only its end or an error matters.
      if (::read(0, buf, sizeof buf) <= 0) break;
    }
  }
  // Needed when standard input ended the loop, since nothing has cancelled the context then and
  // the wait below would not return.
  cancel();
  ran.wait();
  srv->Close();
  // Read once Run has finished, and before the server is released below.
  const auto st = srv->GetStats();
  std::printf(
      "stats dropped=%llu shed=%llu truncated=%llu upstream=%llu segmented=%llu hits=%llu "
      "misses=%llu doh_dials=%llu\n",
      static_cast<unsigned long long>(st.dropped), static_cast<unsigned long long>(st.shed),
      static_cast<unsigned long long>(st.truncated), static_cast<unsigned long long>(st.upstream),
      static_cast<unsigned long long>(st.segmented), static_cast<unsigned long long>(st.cache.hits),
      static_cast<unsigned long long>(st.cache.misses),
      static_cast<unsigned long long>((*doh)->GetStats().dials));
  std::fflush(stdout);
  // The server was built on the runtime's executor, so main drops its reference before shutting
  // the runtime down.
  srv.reset();
  (*rt)->Shutdown();
  return 0;
}
