// Decoding a network-map line into a NetMapFrame, next to a plain Boost.JSON parse of the same
// bytes into a document tree (the reference: the least any decoder must do). Frames of 1,000
// and 5,000 peers with 20,000 resources, the size of a large organisation's map.
//
//   bench_netmap [benchmark flags]   timings
//   bench_netmap --memory            peak heap bytes of one decode and of one plain parse

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "agent/netmap.h"
#include "base/format.h"

namespace {

// Heap accounting for the memory mode: live bytes and their peak.
std::atomic<std::size_t> g_live{0}, g_peak{0};
// Off except inside Peak, so building the frames, benchmark set-up and printing do not count
// towards a figure.
std::atomic<bool> g_count{false};

// fetch_add returns the old total, so adding n again gives the total this call produced. The empty
// loop raises the peak: a failed exchange reloads peak, and the loop ends once the exchange
// succeeds or another thread has stored a peak at least as high.
void Note(std::size_t n) {
  if (!g_count.load(std::memory_order_relaxed)) return;
  const std::size_t live = g_live.fetch_add(n, std::memory_order_relaxed) + n;
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
}

}  // namespace

void* operator new(std::size_t n) {
  // The 16 extra bytes in front hold the block's size for operator delete. The header is 16 rather
  // than sizeof(size_t) so that the returned pointer keeps malloc's 16-byte alignment.
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  // Only the requested n is counted, so the figures leave out the header and malloc's own
  // overhead.
  Note(n);
  return static_cast<char*>(p) + 16;
}
// The replacement pair: GCC cannot see that this free matches the malloc in operator new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  if (!p) return;
  // Steps back over the header to the address malloc returned, which is the only one free accepts.
  char* base = static_cast<char*>(p) - 16;
  if (g_count.load(std::memory_order_relaxed))
    g_live.fetch_sub(*reinterpret_cast<std::size_t*>(base));
  std::free(base);
}
#pragma GCC diagnostic pop
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace {

using corvane::base::Sprintf;

// Builds the line from the indices alone, so the same counts give the same bytes in every run.
std::string MakeFrame(int peers, int resources) {
  std::string s;
  // A rough size per entry avoids repeated regrowth: 1,000 peers and 20,000 resources reserve
  // 5,620,000 bytes.
  s.reserve(static_cast<std::size_t>(peers) * 420 + static_cast<std::size_t>(resources) * 260);
  s +=
      R"({"version":1842,"self":{"overlay_ipv4":"100.64.0.2","hostname":"laptop-0001","packet_filter":[)";
  for (int i = 0; i < 50; ++i) {
    if (i) s += ',';
    s += Sprintf(
        R"({"src_ips":["100.64.%d.0/24"],"dst_ports":[{"resource_id":"res-%d","net":"10.%d.0.0/16","ports":"443","proto":"tcp"}]})",
        i, i, i);
  }
  s += R"(],"mfa_enrolled":true,"resources":[)";
  for (int i = 0; i < resources; ++i) {
    if (i) s += ',';
    s += Sprintf(
        R"({"id":"res-%06d","name":"service-%d.corp.example","type":"host","address":"10.%d.%d.%d",)"
        R"("site":"site-%d","site_online":true,"routing_mode":"tunnel","access":{"state":"granted",)"
        R"("request_durations":["1h","8h"]}})",
        i, i, (i >> 16) & 255, (i >> 8) & 255, i & 255, i % 40);
  }
  // Closes the resources array and the self object, so peers is a member of the top level.
  s += R"(]},"peers":[)";
  for (int i = 0; i < peers; ++i) {
    if (i) s += ',';
    s += Sprintf(
        R"({"device_id":"dev-%06d","public_key":"%s","overlay_ipv4":"100.64.%d.%d","endpoint":"198.51.%d.%d:51820",)"
        R"("private_ipv4":"192.168.%d.%d","presence":"online","last_seen_at":"2025-03-01T10:20:30.123456Z",)"
        R"("allowed_ips":["100.64.%d.%d/32","fd7a:115c::%x/128"],"hostname":"host-%d","home_region":"fra",)"
        R"("relay_node_id":"relay-fra-%d","wireguard_port":51820,"user_id":"user-%d"})",
        i, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", (i >> 8) & 255, i & 255, (i >> 8) & 255,
        i & 255, (i >> 8) & 255, i & 255, (i >> 8) & 255, i & 255, i, i, i % 4, i % 700);
  }
  s +=
      R"(],"relay":{"endpoint":"relay.corvane.example:443"},"dns":{"resolvers":["100.127.53.53"],)"
      R"("routes":{"corp.example":["10.0.0.53"],"lab.example":["10.9.0.53"]},"search_domains":["corp.example"]},)"
      R"("relay_map":{"regions":[{"code":"fra","nodes":[)";
  for (int i = 0; i < 4; ++i) {
    if (i) s += ',';
    s += Sprintf(
        R"({"node_id":"relay-fra-%d","hostname":"fra%d.relay.example","relay_port":443,"stun_port":3478,"weight":50,"ipv4":"203.0.113.%d","ipv6":"2001:db8::%d"})",
        i, i, i + 1, i + 1);
  }
  s += "]}]}}";
  return s;
}

// The first call builds both frames, whichever is asked for, and later calls reuse them. Any count
// other than 1000 gets the 5,000-peer frame.
const std::string& Frame(int peers) {
  static const std::string k1 = MakeFrame(1000, 20000);
  static const std::string k5 = MakeFrame(5000, 20000);
  return peers == 1000 ? k1 : k5;
}

void BM_Decode(benchmark::State& state) {
  const std::string& line = Frame(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The frame is destroyed at the end of each iteration, so its release is timed too, as the
    // tree's is in BM_ParseJson.
    auto f = corvane::agent::DecodeNetMapLine(line);
    if (!f.ok()) state.SkipWithError(f.error().Message().c_str());
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_Decode)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_ParseJson(benchmark::State& state) {
  const std::string& line = Frame(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(line);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ParseJson)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

// Returns the peak of live bytes above the level at the start of f. f should free only blocks it
// allocated itself, since releasing an older one would subtract bytes never added to g_live.
template <class F>
std::size_t Peak(F&& f) {
  g_live = 0;
  g_peak = 0;
  g_count = true;
  f();
  g_count = false;
  return g_peak.load();
}

int Memory() {
  for (int peers : {1000, 5000}) {
    // Fetched before Peak starts counting, so the input line is in neither peak.
    const std::string& line = Frame(peers);
    std::size_t retained = 0;
    const std::size_t decode = Peak([&] {
      auto f = corvane::agent::DecodeNetMapLine(line);
      if (!f.ok()) std::abort();
      // Must be read while f is alive: its destructor runs when the lambda returns and takes these
      // bytes off again.
      retained = g_live.load();  // the frame itself, kept by whoever applies it
    });
    const std::size_t parse = Peak([&] { boost::json::value v = boost::json::parse(line); });
    const std::string k = std::to_string(peers / 1000) + "k";
    std::printf("netmap_line_%s_mib=%.2f MiB\n", k.c_str(), line.size() / 1048576.0);
    std::printf("netmap_frame_retained_%s_mib=%.2f MiB\n", k.c_str(), retained / 1048576.0);
    std::printf("netmap_decode_peak_%s_mib=%.2f MiB\n", k.c_str(), decode / 1048576.0);
    std::printf("json_parse_peak_%s_mib=%.2f MiB\n", k.c_str(), parse / 1048576.0);
    std::printf("netmap_decode_vs_parse_peak_%s=%.2f x\n", k.c_str(),
                double(decode) / double(parse));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before Initialize, so the flag must come first and the benchmark library never sees
  // it.
  if (argc > 1 && std::strcmp(argv[1], "--memory") == 0) return Memory();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
