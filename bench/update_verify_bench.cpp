// Checking an update package as the application does, beside sha256sum of the same file in the
// same run: the digest on the main loop in 1 MiB reads, then the whole check (digest, dpkg-deb
// and gpgv on the downloader's worker), and meanwhile how late a 1 ms timer on the main loop
// fires (the longest pause). Runs alternate which goes first. Prints name=value unit lines.
//
//   bench_update_verify -folder DIR -version V -sha256 HEX -keyring FILE -fingerprint FPR
//                       [-runs N]
// DIR/corvane-update/Corvane-V.deb (and .sig) must exist; bench/update-verify makes them.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/main_loop.h"
#include "app/task.h"
#include "app/update/files.h"
#include "app/update/package_checks.h"
#include "app/update/update_downloader.h"
#include "base/flags.h"

// Compares a spawned sha256sum with the update code's own digest and full check over one package
// file. OnTheLoop gives every body a new main loop, so no run inherits timers or queued work from
// the last. Inside it a coroutine does the work while PauseMeter's timer waits on the same loop,
// which is why a blocking step shows up as lateness. Each run adds one value to each of seven
// vectors, and Print reduces a vector to its median and range. A failed run ends the program
// before any figure is printed.
extern char** environ;

namespace {

using namespace corvane;
using SteadyClock = std::chrono::steady_clock;
namespace asio = boost::asio;

double Seconds(SteadyClock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Wall time from just before the spawn to the child's exit, so process start-up counts against
// sha256sum. Gives -1 when the spawn fails, which main's sum_s <= 0 test catches.
double Sha256sumSeconds(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's digest line would otherwise land among the name=value lines on stdout.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string prog = "sha256sum";
  std::string arg = path;
  char* argv[] = {prog.data(), arg.data(), nullptr};
  const auto start = SteadyClock::now();
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv, environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return Seconds(SteadyClock::now() - start);
}

// A 1 ms timer on the loop; the longest it fired late.
class PauseMeter {
 public:
  explicit PauseMeter(asio::io_context& io) : timer_(io) { Arm(); }
  void Stop() {
    stopped_ = true;
    timer_.cancel();
  }
  double MaxMs() const { return max_ms_; }

 private:
  // Sets the next deadline from the present, not from the missed one, so one long pause is counted
  // once. Due at 10 ms and run at 14.5 ms is 4.5 ms late, and the next deadline is then 15.5 ms.
  void Arm() {
    due_ = SteadyClock::now() + std::chrono::milliseconds(1);
    timer_.expires_at(due_);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      // A wait that had already expired when Stop cancelled the timer still arrives without an
      // error; stopped_ keeps it from arming again.
      if (ec || stopped_) return;
      max_ms_ = std::max(max_ms_, Seconds(SteadyClock::now() - due_) * 1000);
      Arm();
    });
  }
  asio::steady_timer timer_;
  SteadyClock::time_point due_;
  double max_ms_ = 0;
  bool stopped_ = false;
};

struct Ours {
  double seconds = 0;
  double max_pause_ms = 0;
  bool ok = false;
};

// Runs body on a fresh main loop with the pause meter going.
Ours OnTheLoop(const std::function<asio::awaitable<bool>(app::MainLoop&)>& body) {
  app::MainLoop loop;
  PauseMeter meter(loop.Io());
  Ours out;
  const auto start = SteadyClock::now();
  // The coroutine refers to locals of this function, which stay alive because Run below holds this
  // frame until loop.Stop.
  app::MainTask::Start(loop.executor(), [&]() -> asio::awaitable<void> {
    out.ok = co_await body(loop);
    out.seconds = Seconds(SteadyClock::now() - start);
    meter.Stop();
    loop.Stop();
  });
  loop.Run();
  out.max_pause_ms = meter.MaxMs();
  return out;
}

// Takes a copy, so the caller's order of runs survives the sort. With an even count it gives the
// upper of the two middle values: for 4 runs, index 2, the third smallest.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// v must hold at least one value, since the least and greatest are read straight from the
// iterators.
void Print(const char* name, const std::vector<double>& v, const char* unit, int digits) {
  std::printf("%s=%.*f %s min=%.*f max=%.*f runs=%zu\n", name, digits, Median(v), unit, digits,
              *std::min_element(v.begin(), v.end()), digits, *std::max_element(v.begin(), v.end()),
              v.size());
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags("bench_update_verify");
  std::string* folder = flags.String("folder", "", "the folder that holds corvane-update/");
  std::string* version = flags.String("version", "", "the package's version");
  std::string* sha256 = flags.String("sha256", "", "the package's digest");
  std::string* keyring = flags.String("keyring", "", "the keyring gpgv checks against");
  std::string* fingerprint = flags.String("fingerprint", "", "the expected signer");
  std::string* runs_text = flags.String("runs", "5", "runs of each, alternating");
  if (auto err = flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 2;
  }
  // Text that is not a number reads as 0 and becomes 1, so the vectors handed to Print are never
  // empty.
  const int runs = std::max(1, std::atoi(runs_text->c_str()));
  app::update::DownloadFolder dir(*folder);
  const std::string path = dir.Path() + "/" + app::update::PackageFileName(*version);
  const app::models::UpdatePackage package{*version, "https://bench.invalid/p.deb", *sha256};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    std::fprintf(stderr, "update-verify: %s not found\n", path.c_str());
    return 1;
  }
  const double mb = static_cast<double>(st.st_size) / 1e6;

  std::vector<double> sum_rate, hash_rate, hash_ratio, verify_s, verify_ratio, hash_pause,
      verify_pause;
  (void)Sha256sumSeconds(path);  // the file into the page cache for both
  for (int run = 0; run < runs; ++run) {
    auto ours = [&] {
      Ours hash = OnTheLoop([&](app::MainLoop&) -> asio::awaitable<bool> {
        app::update::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        auto digest = co_await app::update::UpdateDownloader::Sha256Hex(fd.get());
        co_return digest&& app::update::UpdateDownloader::DigestsMatch(*digest, *sha256);
      });
      Ours verify = OnTheLoop([&](app::MainLoop& loop) -> asio::awaitable<bool> {
        app::update::UpdateDownloader::Options o;
        o.executor = loop.executor();
        o.folder = dir;
        o.settings.keyring = *keyring;
        o.settings.signer_fingerprint = *fingerprint;
        // Lets the downloader hand a function from its worker to this run's loop. The reference
        // holds because the loop outlives the coroutine.
        o.post_back = [&loop](std::function<void()> fn) { loop.PostFromAnyThread(std::move(fn)); };
        auto downloader = app::update::UpdateDownloader::Create(std::move(o));
        base::Error err = co_await downloader->Verify(path, package);
        co_return !err;
      });
      return std::make_pair(hash, verify);
    };
    double sum_s = 0;
    std::pair<Ours, Ours> mine;
    // With the default 5 runs, runs 0, 2 and 4 begin with sha256sum and runs 1 and 3 with ours, so
    // neither side always goes second.
    if (run % 2 == 0) {
      sum_s = Sha256sumSeconds(path);
      mine = ours();
    } else {
      mine = ours();
      sum_s = Sha256sumSeconds(path);
    }
    if (!mine.first.ok || !mine.second.ok || sum_s <= 0) {
      std::fprintf(stderr, "update-verify: the package was refused (run %d)\n", run + 1);
      return 1;
    }
    sum_rate.push_back(mb / sum_s);
    hash_rate.push_back(mb / mine.first.seconds);
    // Time over time, with ours below the line, so above 1 means ours was faster: 0.50 s against
    // 0.40 s gives 1.25.
    hash_ratio.push_back(sum_s / mine.first.seconds);
    verify_s.push_back(mine.second.seconds * 1000);
    verify_ratio.push_back(sum_s / mine.second.seconds);
    hash_pause.push_back(mine.first.max_pause_ms);
    verify_pause.push_back(mine.second.max_pause_ms);
  }
  std::printf("package_mb=%.1f MB\n", mb);
  Print("sha256sum_rate", sum_rate, "MB/s", 1);
  Print("update_hash_rate", hash_rate, "MB/s", 1);
  Print("update_hash_vs_sha256sum", hash_ratio, "x", 2);
  Print("update_verify_ms", verify_s, "ms", 0);
  Print("update_verify_vs_sha256sum", verify_ratio, "x", 2);
  Print("update_hash_longest_loop_pause", hash_pause, "ms", 2);
  Print("update_verify_longest_loop_pause", verify_pause, "ms", 2);
  return 0;
}
