// The socket-owner scan under load: in a network namespace of its own, a number of processes of
// a test user (default 200) each hold a share of the TCP sockets (default 10,000, loopback
// connections between the process's own ends) and enough other descriptors to make 100. Per
// run: the socket table read through sock_diag beside /proc/net/tcp and /proc/net/tcp6 parsed
// for the same sockets (which goes first alternates), the whole scan (dump, /proc walk, owner
// index), and one refresh of 5,000 connections that all have an owner already (nothing due).
// Prints name=value unit lines: medians of -rounds runs, with the machine's load. Needs root
// (the namespace and the test user). Everything it starts ends with it.
//
//   bench_socket_owners [-rounds 5] [-processes 200] [-descriptors 100] [-sockets 10000]

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/clock.h"
#include "app/main_loop.h"
#include "app/models/socket_owners.h"
#include "base/flags.h"
#include "netlink/rtnl.h"
#include "sockowner/index.h"
#include "sockowner/scan.h"

namespace {

using namespace corvane;
using Steady = std::chrono::steady_clock;

double Ms(Steady::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string LoadAverage() {
  char buf[128] = {};
  FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return "unknown";
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string text(buf, n);
  // The three averages.
  std::size_t cut = 0;
  for (int i = 0; i < 3 && cut != std::string::npos; ++i) cut = text.find(' ', cut + 1);
  return text.substr(0, cut);
}

int OpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
  ::closedir(d);
  return n - 1;  // the listing's own
}

// A holder process: becomes the test user, makes its connections and descriptors, says so on
// ready, then waits for hold to close (the bench's end, or its death).
[[noreturn]] void Holder(uid_t uid, int pairs, int descriptors, int ready, int hold) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
      ::setresuid(uid, uid, uid) != 0) {
    ::_exit(3);
  }
  // A changed user makes a process undumpable, which hides its descriptors from the user
  // itself; a program the user starts is dumpable.
  ::prctl(PR_SET_DUMPABLE, 1);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener, pairs + 8) != 0) {
    ::_exit(4);
  }
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  for (int i = 0; i < pairs; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(5);
    if (::accept(listener, nullptr, nullptr) < 0) ::_exit(6);
  }
  ::close(listener);
  // The ready descriptor goes before the count is made up.
  const int extra = descriptors - (OpenFds() - 1);
  for (int i = 0; i < extra; ++i) ::open("/dev/null", O_RDONLY);
  char one = 1;
  (void)!::write(ready, &one, 1);
  ::close(ready);
  char c;
  while (::read(hold, &c, 1) != 0) {
  }
  ::_exit(0);
}

std::string ReadAll(const char* path) {
  std::string out;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[1 << 16];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// "0100007F:0035": the address as the kernel prints it (each 32-bit word in host order) and
// the port.
bool ParseEndpoint(std::string_view field, std::uint8_t* addr, std::uint16_t& port) {
  const std::size_t colon = field.find(':');
  if (colon == std::string_view::npos || (colon != 8 && colon != 32)) return false;
  for (std::size_t w = 0; w < colon / 8; ++w) {
    std::uint32_t word = 0;
    auto r = std::from_chars(field.data() + w * 8, field.data() + w * 8 + 8, word, 16);
    if (r.ec != std::errc()) return false;
    std::memcpy(addr + w * 4, &word, 4);
  }
  auto r = std::from_chars(field.data() + colon + 1, field.data() + field.size(), port, 16);
  return r.ec == std::errc();
}

// The sockets of /proc/net/tcp and /proc/net/tcp6, as the dump gives them.
std::vector<sockowner::Socket> ParseProcNet() {
  std::vector<sockowner::Socket> out;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const std::string text = ReadAll(path);
    const bool v6 = std::strstr(path, "6") != nullptr;
    std::size_t pos = text.find('\n');  // the heading
    while (pos != std::string::npos && pos + 1 < text.size()) {
      const std::size_t end = text.find('\n', pos + 1);
      std::string_view line(text.data() + pos + 1,
                            (end == std::string::npos ? text.size() : end) - pos - 1);
      pos = end;
      std::string_view fields[10];
      std::size_t n = 0, i = 0;
      while (n < 10 && i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ') ++j;
        if (j > i) fields[n++] = line.substr(i, j - i);
        i = j;
      }
      if (n < 10) continue;
      sockowner::Socket s;
      s.protocol = IPPROTO_TCP;
      s.family = v6 ? AF_INET6 : AF_INET;
      if (!ParseEndpoint(fields[1], s.local_addr.data(), s.local_port) ||
          !ParseEndpoint(fields[2], s.remote_addr.data(), s.remote_port)) {
        continue;
      }
      std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), s.state, 16);
      std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), s.uid);
      std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), s.inode);
      if (s.inode != 0) out.push_back(s);
    }
  }
  return out;
}

// One refresh on the main loop, timed from its start to its end.
double TimedRefresh(app::MainLoop& loop, app::models::SocketOwners& owners,
                    const std::vector<app::models::ConnectionEntry>& list) {
  bool done = false;
  const auto start = Steady::now();
  boost::asio::co_spawn(
      loop.Io(),
      [&owners, &list, &done]() -> boost::asio::awaitable<void> {
        co_await owners.Refresh(list);
        done = true;
      },
      boost::asio::detached);
  while (!done) loop.Io().run_one();
  return Ms(Steady::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags("bench_socket_owners");
  std::string* rounds_text = flags.String("rounds", "5", "runs of each, alternating");
  std::string* processes_text = flags.String("processes", "200", "processes of the test user");
  std::string* descriptors_text = flags.String("descriptors", "100", "descriptors of each");
  std::string* sockets_text = flags.String("sockets", "10000", "TCP sockets in all");
  std::string* connections_text = flags.String("connections", "5000", "connections refreshed");
  std::string* uid_text = flags.String("uid", "47123", "the test user (not otherwise in use)");
  if (auto err = flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 2;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "socket-owners: needs root (a network namespace and a test user)\n");
    return 1;
  }
  const int rounds = std::max(1, std::atoi(rounds_text->c_str()));
  const int processes = std::max(1, std::atoi(processes_text->c_str()));
  const int descriptors = std::max(8, std::atoi(descriptors_text->c_str()));
  const int pairs = std::max(1, std::atoi(sockets_text->c_str()) / processes / 2);
  const int connections = std::max(1, std::atoi(connections_text->c_str()));
  const uid_t uid = static_cast<uid_t>(std::atol(uid_text->c_str()));
  const std::string load_start = LoadAverage();

  // Only the bench's sockets in the tables: a namespace of its own, gone when it ends.
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("socket-owners: unshare");
    return 1;
  }
  auto lo = netlink::LinkIndex("lo");
  if (!lo || netlink::SetLinkUp(*lo, true)) {
    std::fprintf(stderr, "socket-owners: cannot bring up lo\n");
    return 1;
  }
  int ready[2], hold[2];
  if (::pipe(ready) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return 1;
  std::vector<pid_t> children;
  for (int i = 0; i < processes; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      Holder(uid, pairs, descriptors, ready[1], hold[0]);
    }
    if (pid > 0) children.push_back(pid);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  int up = 0;
  char c;
  while (up < processes && ::read(ready[0], &c, 1) == 1) ++up;
  ::close(ready[0]);
  auto cleanup = [&] {
    ::close(hold[1]);
    for (pid_t pid : children) ::kill(pid, SIGKILL);
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  };
  if (up < processes) {
    std::fprintf(stderr, "socket-owners: only %d of %d processes came up\n", up, processes);
    cleanup();
    return 1;
  }

  // The refresh: connections that all have an owner once primed, so that nothing is due.
  app::MainLoop loop;
  app::VirtualClock clock(loop.Io());
  std::vector<app::models::ConnectionEntry> list;
  for (int i = 0; i < connections; ++i) {
    app::models::ConnectionEntry e;
    e.proto = i % 4 == 0 ? "udp" : "tcp";
    e.local_addr = "100.64.0.1";
    e.local_port = static_cast<std::uint16_t>(20000 + i);
    e.remote_addr = "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    e.remote_port = 443;
    list.push_back(std::move(e));
  }
  app::models::SocketOwners owners(
      loop, app::Clocks{&clock, &clock},
      [](const std::vector<app::models::ConnectionEntry>& pending) {
        app::models::SocketOwners::AppMap all;
        for (const auto& e : pending) {
          all.emplace(e.Id(), "/usr/bin/app" + std::to_string(e.local_port % 50));
        }
        return all;
      });
  TimedRefresh(loop, owners, list);  // the one scan

  std::vector<double> diag_ms, text_ms, ratio, dump_ms, scan_ms, refresh_ms, one_gone_ms;
  const std::vector<app::models::ConnectionEntry> one_gone(list.begin(), list.end() - 1);
  std::size_t diag_tcp = 0, text_tcp = 0, owned = 0;
  sockowner::ScanCounts last{};
  for (int r = 0; r < rounds; ++r) {
    double d = 0, t = 0;
    // The same sockets as the text: TCP of both families.
    auto time_diag = [&] {
      sockowner::ScanCounts counts;
      const auto start = Steady::now();
      auto sockets = sockowner::ListSockets(counts, {.tcp = true, .udp = false});
      d = Ms(Steady::now() - start);
      diag_tcp = static_cast<std::size_t>(
          std::count_if(sockets.begin(), sockets.end(),
                        [](const sockowner::Socket& s) { return s.protocol == IPPROTO_TCP; }));
    };
    auto time_text = [&] {
      const auto start = Steady::now();
      auto sockets = ParseProcNet();
      t = Ms(Steady::now() - start);
      text_tcp = sockets.size();
    };
    if (r % 2 == 0) {
      time_diag();
      time_text();
    } else {
      time_text();
      time_diag();
    }
    diag_ms.push_back(d);
    text_ms.push_back(t);
    ratio.push_back(t > 0 ? d / t : 0);

    auto start = Steady::now();
    {
      sockowner::ScanCounts counts;
      (void)sockowner::ListSockets(counts);
    }
    dump_ms.push_back(Ms(Steady::now() - start));
    start = Steady::now();
    sockowner::Scan scan = sockowner::ScanUser(uid);
    auto index = sockowner::SocketOwnerIndex::Of(scan);
    scan_ms.push_back(Ms(Steady::now() - start));
    owned = index.TCP().size();
    last = scan.counts;

    // The same connections as the last refresh (the page's usual case), then all but one,
    // which looks every connection up. Virtual time stands still: the one that comes back
    // next round is new, but no scan is due.
    TimedRefresh(loop, owners, list);
    refresh_ms.push_back(TimedRefresh(loop, owners, list));
    one_gone_ms.push_back(TimedRefresh(loop, owners, one_gone));
  }
  cleanup();

  std::printf("load_start=%s (1, 5, 15 min; %ld processors)\n", load_start.c_str(),
              ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("holders=%d processes x %d descriptors, %zu TCP sockets (sock_diag) %zu (text)\n",
              processes, descriptors, diag_tcp, text_tcp);
  std::printf("sock_diag_read_ms=%.2f ms (median of %d)\n", Median(diag_ms), rounds);
  std::printf("proc_net_tcp_parse_ms=%.2f ms\n", Median(text_ms));
  std::printf("sock_diag_vs_text=%.2f x (target at most 0.5; min %.2f, max %.2f)\n", Median(ratio),
              *std::min_element(ratio.begin(), ratio.end()),
              *std::max_element(ratio.begin(), ratio.end()));
  std::printf("sock_diag_tcp_udp_ms=%.2f ms (the scan's whole dump, UDP of both families too)\n",
              Median(dump_ms));
  std::printf(
      "scan_ms=%.2f ms (target under 200; %zu processes, %zu descriptors read, %zu "
      "owned TCP keys, %zu misses)\n",
      Median(scan_ms), last.processes, last.descriptors, owned, last.misses);
  std::printf("refresh_nothing_due_ms=%.3f ms (target under 1; %d connections)\n",
              Median(refresh_ms), connections);
  std::printf(
      "refresh_one_gone_ms=%.3f ms (nothing due, one connection gone: every one looked up)\n",
      Median(one_gone_ms));
  std::printf("load_end=%s\n", LoadAverage().c_str());
  return 0;
}
