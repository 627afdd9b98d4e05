// The daemon's output through the application: a child (cat of a prepared stream of daemon-like
// lines) writes into the pipe that the application's loop reads, the forwarder cuts and logs
// the lines and writes them to the daemon log file, rotated every 5 MiB. Beside it in the same
// run: the same stream through a pipe into `cat` writing a file. While the flood lasts, a 10 ms
// timer on the application's loop measures how late it fires. Lines of 100 bytes and 1 KiB.
// Prints name=value unit lines.
//
//   bench_daemon_log [-mb N] [-rounds N]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/clock.h"
#include "app/daemon_log.h"
#include "app/daemon_process.h"
#include "app/log.h"
#include "app/main_loop.h"
#include "base/flags.h"

extern char** environ;

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

// Daemon-like lines of exactly size bytes with their LF; one in fifty a warning.
std::string MakeStream(std::size_t line_size, std::size_t total) {
  std::string out;
  out.reserve(total + line_size);
  for (std::size_t i = 0; out.size() < total; ++i) {
    std::string line = "time=2026-12-18T14:00:00.000Z level=";
    line += i % 50 == 0 ? "WARN" : "INFO";
    line += " msg=bench.line seq=" + std::to_string(i) + " pad=";
    line.resize(line_size - 1, 'x');
    out += line;
    out += '\n';
  }
  return out;
}

void WriteFile(const std::string& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

pid_t Spawn(std::vector<std::string> args, int in_fd, int out_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// cat stream | cat > out: seconds.
double CatSeconds(const std::string& stream, const std::string& out) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
  int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const auto start = Clock::now();
  pid_t writer = Spawn({"cat", stream}, -1, fds[1]);
  pid_t reader = Spawn({"cat"}, fds[0], file);
  ::close(fds[0]);
  ::close(fds[1]);
  ::close(file);
  ::waitpid(writer, nullptr, 0);
  ::waitpid(reader, nullptr, 0);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Ours {
  double seconds = 0;
  std::size_t lines = 0;
  std::vector<double> lateness_ms;
};

// cat stream as the application's child, its pipe read on the application's loop.
Ours ThroughTheApp(const std::string& stream, const std::string& folder) {
  app::MainLoop loop;
  app::LogStore store(app::BootClock());
  // The application's log goes to standard error; here to /dev/null, at the same cost per line.
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  app::AppLog log(store, app::BootClock(), app::LogLevel::kInfo,
                  [null_fd](std::string_view l) { (void)!::write(null_fd, l.data(), l.size()); });
  app::RotatingLogFile file(folder + "/corvane-sdwan.log");
  app::DaemonLogForwarder forwarder(log.For("Daemon"), &file);
  app::PosixProcessSpawner spawner(loop.executor());
  Ours ours;
  bool running = true;

  // The loop's own timer during the flood.
  boost::asio::steady_timer timer(loop.Io());
  std::function<void(Clock::time_point)> tick = [&](Clock::time_point due) {
    timer.expires_at(due);
    timer.async_wait([&, due](const boost::system::error_code& ec) {
      if (ec || !running) return;
      ours.lateness_ms.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - due).count());
      tick(due + std::chrono::milliseconds(10));
    });
  };

  app::ProcessSpawner::Callbacks callbacks;
  std::size_t bytes = 0;
  callbacks.on_output = [&](std::string_view chunk) {
    bytes += chunk.size();
    forwarder.Consume(chunk);
  };
  callbacks.on_exit = [&](int) {
    forwarder.Flush();
    running = false;
    timer.cancel();
    loop.Stop();
  };
  const auto start = Clock::now();
  tick(start + std::chrono::milliseconds(10));
  auto child = spawner.Spawn("/bin/cat", {stream}, std::move(callbacks));
  if (!child) {
    std::fprintf(stderr, "daemon-log: %s\n", child.error().Message().c_str());
    return ours;
  }
  loop.Run();
  ours.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(null_fd);
  return ours;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags("bench_daemon_log");
  std::string* mb_text = flags.String("mb", "128", "MiB of lines per run");
  std::string* rounds_text = flags.String("rounds", "3", "runs of each, alternating");
  if (auto err = flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 2;
  }
  char tmpl[] = "/tmp/bench-daemon-log-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const int rounds = std::max(1, std::atoi(rounds_text->c_str()));
  const std::size_t total = static_cast<std::size_t>(std::max(1L, std::atol(mb_text->c_str())))
                            << 20;
  for (std::size_t size : {std::size_t{100}, std::size_t{1024}}) {
    const std::string name = size == 100 ? "100b" : "1k";
    const std::string stream_path = dir + "/stream";
    const std::string stream = MakeStream(size, total);
    WriteFile(stream_path, stream);
    const std::size_t lines = stream.size() / size;
    const double mib = static_cast<double>(stream.size()) / (1 << 20);

    // The machine is shared: alternate the two and take medians.
    std::vector<double> cat_runs, our_runs, ratios, lateness;
    for (int round = 0; round < rounds; ++round) {
      // Which goes first swaps every round: a machine that grows busier weighs on both alike.
      const std::string folder = dir + "/logs";
      auto run_cat = [&] {
        const double s = CatSeconds(stream_path, dir + "/cat.out");
        std::filesystem::remove(dir + "/cat.out");
        return s;
      };
      auto run_ours = [&] {
        Ours o = ThroughTheApp(stream_path, folder);
        std::filesystem::remove_all(folder);
        return o;
      };
      double cat_s = 0;
      Ours ours;
      if (round % 2 == 0) {
        cat_s = run_cat();
        ours = run_ours();
      } else {
        ours = run_ours();
        cat_s = run_cat();
      }
      cat_runs.push_back(cat_s);
      our_runs.push_back(ours.seconds);
      ratios.push_back(cat_s / ours.seconds);
      lateness.insert(lateness.end(), ours.lateness_ms.begin(), ours.lateness_ms.end());
    }
    const double ours_s = Percentile(our_runs, 0.5);
    const double cat_s = Percentile(cat_runs, 0.5);

    std::printf("daemon_log_%s_lines_per_s=%.0f lines/s\n", name.c_str(),
                static_cast<double>(lines) / ours_s);
    std::printf("daemon_log_%s_mb_per_s=%.1f MiB/s\n", name.c_str(), mib / ours_s);
    std::printf("cat_%s_mb_per_s=%.1f MiB/s\n", name.c_str(), mib / cat_s);
    std::printf("daemon_log_%s_vs_cat=%.2f x (median of %d; min %.2f, max %.2f)\n", name.c_str(),
                Percentile(ratios, 0.5), rounds, Percentile(ratios, 0.0), Percentile(ratios, 1.0));
    std::printf("daemon_log_%s_loop_latency_p50=%.2f ms\n", name.c_str(),
                Percentile(lateness, 0.50));
    std::printf("daemon_log_%s_loop_latency_p99=%.2f ms\n", name.c_str(),
                Percentile(lateness, 0.99));
    std::printf("daemon_log_%s_loop_latency_max=%.2f ms\n", name.c_str(),
                Percentile(lateness, 1.0));
    std::fflush(stdout);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
