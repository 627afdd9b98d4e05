#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

ProcessResult Sh(const std::string& script, ProcessSpec spec = {}) {
  spec.program = "sh";
  spec.args = {"-c", script};
  return RunProcess(Context::Background(), spec);
}

TEST(RunProcess, OutputsExitAndStartFailures) {
  struct Case {
    std::string script;
    bool combined;
    std::string output, error_output, err;
    int exit_code;
  };
  const Case cases[] = {
      {"echo out; echo err >&2", false, "out\n", "err\n", "", 0},
      {"echo out; echo err >&2", true, "out\nerr\n", "", "", 0},
      {"echo partial; exit 3", false, "partial\n", "", "exit status 3", 3},
      {"kill -TERM $$", false, "", "", "signal: terminated", -1},
  };
  for (const Case& c : cases) {
    ProcessSpec spec;
    spec.combined = c.combined;
    const ProcessResult r = Sh(c.script, spec);
    EXPECT_EQ(r.output, c.output) << c.script;
    EXPECT_EQ(r.error_output, c.error_output) << c.script;
    EXPECT_EQ(r.err.Message(), c.err) << c.script;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.script;
  }
  ProcessSpec missing;
  missing.program = "corvane-no-such-program";
  EXPECT_EQ(RunProcess(Context::Background(), missing).err.Message(),
            "exec: \"corvane-no-such-program\": executable file not found in $PATH");
  missing.program = "/nonexistent/prog";
  EXPECT_EQ(RunProcess(Context::Background(), missing).err.Message(),
            "fork/exec /nonexistent/prog: No such file or directory");
}

TEST(RunProcess, InputOutputLimitAndTheEnvironment) {
  ProcessSpec spec;
  spec.input = "hello\nworld\n";
  spec.output_limit = 8;
  ProcessResult r = Sh("cat; head -c 100 /dev/zero | tr '\\0' x >&2", spec);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.output, "hello\nwo");
  EXPECT_EQ(r.error_output, "xxxxxxxx");
  // Without input standard input is empty, and the environment is this process's.
  ::setenv("CORVANE_PROCESS_TEST", "here", 1);
  r = Sh("wc -c; echo $CORVANE_PROCESS_TEST");
  ::unsetenv("CORVANE_PROCESS_TEST");
  EXPECT_EQ(r.output, "0\nhere\n");
}

// The context's end kills the program and what it started; once the program exited, what it
// left holding the output is waited for no longer than asked.
TEST(RunProcess, EndingTheContextKillsTheGroupAndStreamsAreWaitedForAWhile) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Ended before it starts: it is started and killed all the same, its own child with it.
  cancel();
  const auto start = std::chrono::steady_clock::now();
  ProcessSpec spec;
  spec.program = "sh";
  spec.args = {"-c", "sleep 60 & sleep 60"};
  const ProcessResult killed = RunProcess(ctx, spec);
  EXPECT_TRUE(killed.killed);
  EXPECT_EQ(killed.err.Message(), "signal: killed");
  EXPECT_TRUE(killed.err.Is(ctx.Err()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  spec.args = {"-c", "echo gone; sleep 3 &"};
  spec.stream_wait = 100ms;
  const ProcessResult left = RunProcess(Context::Background(), spec);
  EXPECT_FALSE(left.err);
  EXPECT_EQ(left.output, "gone\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

std::set<std::string> OpenDescriptors() {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    out.insert(e.path().filename().string());
  }
  return out;
}

// Short of descriptors the start fails at whichever pipe, the wake-up descriptor or the
// child's own start cannot have one, and gives back the ones it had made.
TEST(RunProcess, AStartShortOfDescriptorsLeavesNoneBehind) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const char* const fails_at[] = {"pipe", "pipe", "pipe",    "pipe",
                                  "pipe", "pipe", "eventfd", "fork/exec"};
  for (int spare = 0; spare < 8; ++spare) {
    const auto before = OpenDescriptors();
    // The limit under which exactly `spare` descriptor numbers are free.
    int limit = 0;
    for (int free = 0;; ++limit) {
      if (::fcntl(limit, F_GETFD) < 0 && free++ == spare) break;
    }
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(limit);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const ProcessResult r = Sh("echo ran");
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_NE(r.err.Message().find(fails_at[spare]), std::string::npos)
        << spare << ": " << r.err.Message();
    EXPECT_EQ(OpenDescriptors(), before) << spare;
  }
  EXPECT_EQ(Sh("echo ran").output, "ran\n");
}

}  // namespace
}  // namespace corvane::base
