/*
 * Checks how facts about the machine and its security posture are collected. The FakeSystem tests
 * write proc, sys and os-release files below a temporary root and read them back through
 * SystemPaths, so the host's own files don't decide the result. The other tests cover the parsers,
 * the description of failures, and a full collection with prepared probes, its log lines and its
 * cancellation. Steps within a test often build on files or log lines left by earlier steps, so
 * their order matters.
 */
#include "agent/inventory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>

#include "agent/inventory_internal.h"
#include "base/file.h"
#include "cp_double.h"

namespace corvane::agent {
namespace {

namespace fs = std::filesystem;
using testing::CaptureLog;

// Gives each test its own empty root and removes it afterwards. The root has no trailing slash, so
// paths given to Put must start with one.
class FakeSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/agent-sys-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    paths_.root = tmpl;
  }
  void TearDown() override { fs::remove_all(paths_.root); }
  void Put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(paths_.root + path).parent_path());
    // The write returns an error that tests as false on success. A failed ASSERT here leaves only
    // Put, not the test that called it.
    ASSERT_FALSE(base::WriteFileAtomic(paths_.root + path, text, 0644));
  }
  SystemPaths paths_;
};

TEST_F(FakeSystem, Inventory) {
  EXPECT_EQ(CollectDeviceType(paths_), "laptop");  // no power-supply class at all
  fs::create_directories(paths_.root + "/sys/class/power_supply");
  // The directory now exists but lists no battery, which means desktop; without the directory the
  // answer was laptop.
  EXPECT_EQ(CollectDeviceType(paths_), "desktop");
  Put("/sys/class/power_supply/hidpp_battery_0/type", "Battery\n");
  Put("/sys/class/power_supply/hidpp_battery_0/scope", "Device\n");  // a mouse's battery
  Put("/sys/class/power_supply/AC/type", "Mains\n");
  // Neither a battery whose scope is "Device" nor the mains supply makes the machine a laptop.
  EXPECT_EQ(CollectDeviceType(paths_), "desktop");
  Put("/sys/class/dmi/id/chassis_type", "10\n");  // notebook
  // The chassis type is enough by itself: no battery of the machine's own exists yet.
  EXPECT_EQ(CollectDeviceType(paths_), "laptop");
  Put("/sys/class/dmi/id/chassis_type", "3\n");
  Put("/sys/class/power_supply/BAT0/type", "Battery\n");
  // With chassis type 3 the answer now comes from BAT0, a battery without a scope file.
  EXPECT_EQ(CollectDeviceType(paths_), "laptop");

  EXPECT_EQ(CollectOSVersion(paths_), "");
  Put("/usr/lib/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
  EXPECT_EQ(CollectOSVersion(paths_), "12");
  Put("/etc/os-release", "ID=ubuntu\nVERSION_ID='24.04'\n");
  // The file in /etc wins over the one in /usr/lib, which still says 12. Single and double quotes
  // are both stripped.
  EXPECT_EQ(CollectOSVersion(paths_), "24.04");

  EXPECT_EQ(CollectHardwareModel(paths_), "");
  Put("/sys/class/dmi/id/product_name", "  ThinkPad X1 Carbon Gen 11 \n");
  Put("/sys/class/dmi/id/product_serial", "PF4ABCDE\n");
  // Spaces and the newline around the value are trimmed; those inside it stay.
  EXPECT_EQ(CollectHardwareModel(paths_), "ThinkPad X1 Carbon Gen 11");
  EXPECT_EQ(CollectHardwareSerial(paths_), "PF4ABCDE");
}

// Runs the real hd_encryption probe against a growing fake tree. The probe finds the device
// mounted at "/" and follows its slaves downwards, looking for an encrypted layer.
TEST_F(FakeSystem, RootEncryption) {
  // Returns "error" if the run failed, otherwise the parser's answer. "missing" keeps an absent
  // probe apart from an empty, unknown answer.
  auto probe = [&] {
    for (const PostureProbe& p : DefaultPostureProbes(paths_))
      if (p.item == "hd_encryption") {
        CommandResult r = p.run(base::Context::Background());
        return r.err ? "error" : p.parse(r.output);
      }
    return std::string("missing");
  };
  EXPECT_EQ(probe(), "error");  // no mountinfo
  // The third field is the device number and the fifth the mount point. The line for "/" therefore
  // gives 253:1, and the /proc line must be passed over.
  Put("/proc/self/mountinfo",
      "22 1 0:21 / /proc rw - proc proc rw\n"
      "25 1 253:1 / / rw,relatime shared:1 - ext4 /dev/mapper/vg-root rw\n");
  EXPECT_EQ(probe(), "error");  // no /sys/dev/block
  // root on LVM on LUKS: dm-1 (LVM) -> dm-0 (CRYPT) -> nvme0n1p3
  Put("/sys/dev/block/253:1/dm/uuid", "LVM-abc\n");
  Put("/sys/dev/block/253:1/dm/name", "vg-root\n");
  // Each slaves entry is only a name, so its number is looked up under /sys/class/block. Here
  // 253:1 leads to dm-0, which is 253:0, and that leads to nvme0n1p3, which is 259:3.
  fs::create_directories(paths_.root + "/sys/dev/block/253:1/slaves/dm-0");
  Put("/sys/class/block/dm-0/dev", "253:0\n");
  Put("/sys/dev/block/253:0/dm/uuid", "CRYPT-LUKS2-0123-luks\n");
  fs::create_directories(paths_.root + "/sys/dev/block/253:0/slaves/nvme0n1p3");
  Put("/sys/class/block/nvme0n1p3/dev", "259:3\n");
  // The partition has neither a dm nor a slaves directory, so nothing lies below it.
  fs::create_directories(paths_.root + "/sys/dev/block/259:3");
  EXPECT_EQ(probe(), "enabled");
  // The same stack without a CRYPT uuid in it: the walk succeeds and finds no encryption, so the
  // answer is disabled rather than an error.
  Put("/sys/dev/block/253:0/dm/uuid", "LVM-plain\n");
  EXPECT_EQ(probe(), "disabled");
  // A root without a block device (a container's overlay) tells nothing.
  Put("/proc/self/mountinfo", "25 1 0:44 / / rw - overlay overlay rw\n");
  // The device number 0:44 has no entry under /sys/dev/block, yet the result is empty and not an
  // error.
  EXPECT_EQ(probe(), "");
}

// An empty result means the output tells nothing, which is kept apart from disabled. For nft the
// input chain decides: a drop policy counts, and so does an accept policy with a reject rule, but
// a drop policy on the output chain alone does not. An empty ruleset is a real answer, disabled.
// The gsettings parser must get past a warning printed before the value.
TEST(PostureParsers, Table) {
  struct Case {
    std::string (*parse)(std::string_view);
    const char* output;
    const char* want;
  } cases[] = {
      {ParseUfwStatus, "Status: active\n\nTo Action From\n", "enabled"},
      {ParseUfwStatus, "Status: inactive\n", "disabled"},
      {ParseUfwStatus, "ERROR: You need to be root\n", ""},
      {ParseNftRuleset, "", "disabled"},
      {ParseNftRuleset,
       "table inet filter {\n\tchain input {\n\t\ttype filter hook input priority filter; policy "
       "drop;\n\t}\n}\n",
       "enabled"},
      {ParseNftRuleset,
       "table inet filter {\n\tchain input {\n\t\ttype filter hook input priority filter; policy "
       "accept;\n"
       "\t\tct state established,related accept\n\t\ttcp dport 22 reject with tcp reset\n\t}\n}\n",
       "enabled"},
      {ParseNftRuleset,
       "table inet filter {\n\tchain input {\n\t\ttype filter hook input priority filter; policy "
       "accept;\n\t}\n"
       "\tchain output {\n\t\ttype filter hook output priority filter; policy drop;\n\t}\n}\n",
       "disabled"},
      {ParseGsettingsLock, "true\n", "enabled"},
      {ParseGsettingsLock, "(process:1): dconf-WARNING **: unable to open file\nfalse\n",
       "disabled"},
      {ParseGsettingsLock, "No such schema “org.gnome.desktop.screensaver”\n", ""},
      {ParseFprintdList,
       "Fingerprints for user alice on Synaptics Sensors (press):\n - #0: right-index-finger\n",
       "enabled"},
      {ParseFprintdList, "User alice has no fingers enrolled for Synaptics Sensors.\n", "disabled"},
      {ParseFprintdList, "No devices available\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.parse(c.output), c.want) << c.output;
}

TEST(PostureReports, FailureDescription) {
  EXPECT_EQ(JoinPostureCommand("nft", {"list", "ruleset"}), "nft list ruleset");
  EXPECT_EQ(JoinPostureCommand("fprintd-list", {}), "fprintd-list");
  // Both sides are trimmed, and the separator appears only when neither is blank.
  EXPECT_EQ(JoinPostureOutput("  a ", " b "), "a | b");
  EXPECT_EQ(JoinPostureOutput("", "b"), "b");
  EXPECT_EQ(JoinPostureOutput("a", "  "), "a");
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "\xc3\xa9";  // 300 two-byte runes
  // The text is 600 bytes long and is cut to 512, which is 256 whole runes. The outer spaces go
  // before the cut; otherwise they would use up part of the limit.
  EXPECT_EQ(TruncatePostureDetail("  " + long_text + "  "), long_text.substr(0, 512));

  // A program that writes to both streams and fails.
  CommandResult r = ExecCommandOutput(base::Context::Background(), "sh",
                                      {"-c", "echo out; echo err >&2; exit 3"});
  // Only standard output lands here. The text from standard error travels with the error and is
  // joined in again by DescribePostureFailure below.
  EXPECT_EQ(r.output, "out\n");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "exit status 3");
  PostureFailure f = DescribePostureFailure("sh -c ...", r.output, r.err);
  EXPECT_EQ(f.exit_code, 3);
  EXPECT_EQ(f.detail, "out | err");
  // Both streams in one output (the console-user runners): the detail is that output alone.
  CommandResult both = RunCommand(base::Context::Background(), "sh",
                                  {"-c", "echo out; echo err >&2; exit 4"}, /*combined=*/true);
  // The stderr text must not be added a second time, so the detail is the output with its inner
  // newline and no " | ".
  EXPECT_EQ(DescribePostureFailure("x", both.output, both.err).detail, "out\nerr");

  CommandResult missing = ExecCommandOutput(base::Context::Background(), "no-such-tool-xyz", {});
  EXPECT_EQ(missing.err.Message(),
            "exec: \"no-such-tool-xyz\": executable file not found in $PATH");
  // A program that never started has no exit status, so the code is -1.
  EXPECT_EQ(DescribePostureFailure("no-such-tool-xyz", "", missing.err).exit_code, -1);

  // Ending the context ends the program.
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  // The shell leaves a second sleep in the background, which inherits its output. Ending the shell
  // alone could leave a reader waiting 20 seconds for that output to close; the five-second bound
  // would catch this.
  CommandResult slow = RunCommand(ctx, "sh", {"-c", "sleep 20 & sleep 20"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(slow.err.Message(), "signal: killed");
  // The message names the signal, but the error still matches the expired deadline, so callers can
  // tell a timeout from a crash.
  EXPECT_TRUE(slow.err.Is(base::ErrDeadlineExceeded));
}

// Runs prepared probes three times through one log: first failures, repeated failures, then a
// cancelled context.
TEST(PostureCollection, OrderLoggingAndContext) {
  auto log = CaptureLog::Install();
  std::vector<std::string> ran;
  // Makes a probe that notes its name and returns a set result. The item and result are copied
  // because the returned function outlives this call; ran is shared by reference.
  auto fixed = [&](std::string item, CommandResult r) {
    return [&ran, item, r](const base::Context&) {
      ran.push_back(item);
      return r;
    };
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // One probe for each outcome: parsed, output the parser can't read, a command that exits with an
  // error, and no console user to run as. Each names the posture field that its answer goes to.
  std::vector<PostureProbe> probes = {
      {"hd_encryption", &SecurityPosture::hd_encryption, fixed("hd", {"dev 1:1 sda CRYPT-x\n", {}}),
       "read mountinfo", [](std::string_view) { return std::string("enabled"); }},
      {"firewall", &SecurityPosture::firewall, fixed("fw", {"garbage", {}}), "nft list ruleset",
       [](std::string_view) { return std::string(); }},
      {"screen_lock", &SecurityPosture::screen_lock,
       fixed("lock", {"", base::Error::WithValue(ExitError{1, "denied"}, "exit status 1")}),
       "gsettings get x y", ParseGsettingsLock},
      {"biometric", &SecurityPosture::biometric, fixed("bio", {"", ErrNoConsoleUser}),
       "fprintd-list", ParseFprintdList},
  };
  SecurityPosture p = CollectSecurityPostureWith(ctx, probes);
  EXPECT_EQ(ran, (std::vector<std::string>{"hd", "fw", "lock", "bio"}));
  EXPECT_EQ(p.hd_encryption, "enabled");
  // The command succeeded but its parser returned nothing, so the field stays empty and the
  // failure is logged as parse_failed, not probe_failed.
  EXPECT_EQ(p.firewall, "");
  // No probe in the list fills this field.
  EXPECT_EQ(p.antivirus, "");
  auto parse_failed = log->Lines("posture.parse_failed");
  ASSERT_EQ(parse_failed.size(), 1u);
  EXPECT_NE(parse_failed[0].find(
                "fallback=unknown item=firewall command=\"nft list ruleset\" detail=garbage"),
            std::string::npos)
      << parse_failed[0];
  auto probe_failed = log->Lines("posture.probe_failed");
  ASSERT_EQ(probe_failed.size(), 2u);
  EXPECT_NE(probe_failed[0].find(
                "fallback=unknown item=screen_lock command=\"gsettings get x y\" exit_code=1 "
                "detail=denied err=\"exit status 1\""),
            std::string::npos)
      << probe_failed[0];
  // This error carries no exit status or stderr text, hence -1 and an empty detail.
  EXPECT_NE(probe_failed[1].find("exit_code=-1 detail=\"\" err=\"no console user\""),
            std::string::npos)
      << probe_failed[1];

  // Collected again (the next enrolment attempt, the next report): the same failures are
  // debug lines now; a new one is a warning.
  probes[2].run =
      fixed("lock", {"", base::Error::WithValue(ExitError{2, "gone"}, "exit status 2")});
  // The log keeps the earlier lines too, so the count marks where the second run begins.
  const std::size_t before = log->Lines().size();
  CollectSecurityPostureWith(ctx, probes);
  std::vector<std::string> again = log->Lines();
  again.erase(again.begin(), again.begin() + static_cast<std::ptrdiff_t>(before));
  // One line each for firewall, screen_lock and biometric. Only screen_lock failed differently,
  // with exit status 2 instead of 1, so it alone is a warning.
  ASSERT_EQ(again.size(), 3u);
  EXPECT_NE(again[0].find("level=DEBUG msg=posture.parse_failed"), std::string::npos) << again[0];
  EXPECT_NE(again[1].find("level=WARN msg=posture.probe_failed"), std::string::npos) << again[1];
  EXPECT_NE(again[1].find("exit_code=2"), std::string::npos) << again[1];
  EXPECT_NE(again[2].find("level=DEBUG msg=posture.probe_failed"), std::string::npos) << again[2];

  // The context ends during the first probe: nothing more runs, nothing is logged.
  ran.clear();
  // The context is cancelled while the probe runs, so the collector has to look at it after the
  // run and before it logs the error or starts the next probe.
  probes[0].run = [&](const base::Context&) {
    ran.push_back("hd");
    cancel();
    return CommandResult{"", base::Error::New("interrupted")};
  };
  const std::size_t lines = log->Lines().size();
  p = CollectSecurityPostureWith(ctx, probes);
  EXPECT_EQ(ran, std::vector<std::string>{"hd"});
  EXPECT_EQ(log->Lines().size(), lines);
  // Puts back the handler that was the process default before Install, so later tests do not log
  // into this one.
  log->Uninstall();
}

TEST(ConsoleUser, RootIsNobodyAndProbesNeedSomeone) {
  ::setenv("CORVANE_CONSOLE_USER", "root", 1);
  // Root counts as no console user: the name is empty and both runners refuse. The command "true"
  // would succeed if it were run, so the error shows that it was not.
  EXPECT_EQ(CollectLocalUsername(), "");
  EXPECT_EQ(RunAsConsoleUser(base::Context::Background(), "true", {}).err, ErrNoConsoleUser);
  EXPECT_EQ(RunAsConsoleUserViaSudo(base::Context::Background(), "true", {}).err, ErrNoConsoleUser);
  ::setenv("CORVANE_CONSOLE_USER", "alice", 1);
  EXPECT_EQ(CollectLocalUsername(), "alice");
  ::unsetenv("CORVANE_CONSOLE_USER");
}

}  // namespace
}  // namespace corvane::agent
