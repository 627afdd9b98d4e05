/*
 * Drives the runtime that keeps a block of host authorities in a known_hosts file in step with a
 * stored list and an autosync setting. Each fixture test gets its own temporary folder, state
 * store, task group and captured log. Changes reach the file by two paths: SetSSHAutosync writes
 * before it returns and hands back its error, while list changes and Notify go through the
 * background task, whose results are awaited by polling the file or the log. Failures are provoked
 * with folders and links placed where regular files belong.
 */
#include "runtime/ssh_runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "base/task_group.h"
#include "daemon/broadcaster.h"
#include "daemon/state_store.h"
#include "doubles/wait.h"

namespace corvane::runtime {
namespace {

using corvane::testing::WaitFor;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keeps formatted log lines in memory. The mutex is needed because the background pass logs from
// its own thread while a test searches the lines.
class SshLogLines : public base::LogHandler {
 public:
  bool Enabled(base::LogLevel) const override { return true; }
  void Handle(const base::LogRecord& r) override {
    std::lock_guard l(mu_);
    lines_.push_back(base::TextHandler::Format(r));
  }
  // Returns copies, so the caller can go on reading them while new lines arrive.
  std::vector<std::string> With(const std::string& s) const {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& line : lines_)
      if (line.find(s) != std::string::npos) out.push_back(line);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A missing file reads as an empty string, so the polling conditions below simply stay false until
// the file has the wanted content.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const sshtrust::Authority kCorp{"ssh-ed25519 AAAAcorp", {"db.internal"}};
// The exact text expected for a list holding just kCorp; change the two together.
const std::string kBlock = std::string(sshtrust::kBeginLine) +
                           "\n@cert-authority db.internal ssh-ed25519 AAAAcorp\n" +
                           std::string(sshtrust::kEndLine) + "\n";
const std::string kUser = "github.com ssh-ed25519 AAAAuser\n";

// Waits for cond with a generous bound.
class SSHRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ssh-runtime-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Neither "sock" nor "home" exists yet. Tests that place files there create the folders first,
    // and the others show that the runtime makes them itself.
    settings_ = (dir_ / "sock" / "ssh-config.json").string();
    known_hosts_ = (dir_ / "home" / ".ssh" / "known_hosts").string();
    lines_ = std::make_shared<SshLogLines>();
    previous_ = base::log::DefaultHandler();
    base::log::SetDefault(lines_);
    store_ = std::make_shared<daemon::StateStore>(std::make_shared<daemon::Broadcaster>());
  }
  void TearDown() override {
    // The background pass may still be writing under dir_.
    tasks_->Stop();
    // Waiting comes before the handler is put back and the folder removed, so a late pass can
    // neither log to the wrong handler nor recreate files after the cleanup.
    tasks_->Wait();
    base::log::SetDefault(previous_);
    fs::remove_all(dir_);
  }

  // A runtime as the daemon starts it: first pass queued, background task running.
  std::shared_ptr<SSHTrustRuntime> Start(std::uint32_t euid = 1000) {
    auto rt = NewSSHTrustRuntime(*tasks_, store_, settings_, known_hosts_, euid);
    EXPECT_TRUE(rt.ok());
    // ASSERT macros need a void function, so a failed start is recorded by EXPECT above and comes
    // back as null.
    return rt.ok() ? *rt : nullptr;
  }

  fs::path dir_;
  std::string settings_;
  std::string known_hosts_;
  std::shared_ptr<SshLogLines> lines_;
  std::shared_ptr<base::LogHandler> previous_;
  std::shared_ptr<daemon::StateStore> store_;
  // Declared before tasks_, which uses its executor: members are destroyed in reverse order, so
  // the task group goes first.
  boost::asio::io_context io_;
  std::unique_ptr<base::TaskGroup> tasks_ = std::make_unique<base::TaskGroup>(
      io_.get_executor(), base::Context::Background(), "ssh-test");
};

TEST_F(SSHRuntimeTest, SettingsFileStates) {
  fs::create_directories(dir_ / "sock");
  struct Case {
    const char* content;  // null: missing; "" with folder: unreadable
    bool folder;
    bool on;
    const char* log;
  };
  const Case cases[] = {
      {R"({"autosync":true})", false, true, nullptr},
      {R"({"autosync":false})", false, false, nullptr},
      {nullptr, false, false, nullptr},
      {R"({"autosync":"yes"})", false, false, "ssh_trust.settings.invalid"},
      {"[true]", false, false, "ssh_trust.settings.invalid"},
      {"{", false, false, "ssh_trust.settings.invalid"},
      {nullptr, true, false, "ssh_trust.settings.read_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content ? c.content : (c.folder ? "folder" : "missing"));
    // remove_all also clears the folder that a case may have put in the file's place.
    fs::remove_all(settings_);
    if (c.content) std::ofstream(settings_) << c.content;
    if (c.folder) fs::create_directory(settings_);
    // Three cases log the same key, so the check is for one more line than before. For "{" the
    // count goes from 2 to 3.
    const std::size_t before = c.log ? lines_->With(c.log).size() : 0;
    SSHTrustRuntime rt(store_, settings_, known_hosts_, 1000);
    EXPECT_EQ(rt.SSHConfig(), (daemon::SSHConfig{c.on, known_hosts_}));
    if (c.log) {
      ASSERT_EQ(lines_->With(c.log).size(), before + 1);
      EXPECT_NE(lines_->With(c.log).back().find("fallback=disabled"), std::string::npos);
    }
  }
}

TEST_F(SSHRuntimeTest, AutosyncOnWritesOffRemovesAndTheSettingPersists) {
  auto rt = Start();
  store_->SetSSHHostAuthorities(std::vector<sshtrust::Authority>{kCorp});
  // Off: the list change does not touch the file; no folder is created either.
  tasks_->Stop();
  // With the background task ended, the file changes further down can come from SetSSHAutosync
  // alone.
  tasks_->Wait();
  EXPECT_FALSE(fs::exists(dir_ / "home"));

  auto [on, err] = rt->SetSSHAutosync({}, true);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(on, (daemon::SSHConfig{true, known_hosts_}));
  EXPECT_EQ(Read(known_hosts_), kBlock);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "home" / ".ssh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(settings_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Read(settings_), R"({"autosync":true})");

  // The user's own line added meanwhile survives turning autosync off byte for byte.
  std::ofstream(known_hosts_, std::ios::trunc) << kUser << kBlock;
  auto [off, err2] = rt->SetSSHAutosync({}, false);
  ASSERT_FALSE(err2);
  EXPECT_EQ(off, (daemon::SSHConfig{false, known_hosts_}));
  EXPECT_EQ(Read(known_hosts_), kUser);
  EXPECT_EQ(Read(settings_), R"({"autosync":false})");
  // A fresh runtime knows the setting just from the file, which shows that "off" was really saved.
  EXPECT_FALSE(SSHTrustRuntime(store_, settings_, known_hosts_, 1000).SSHConfig().autosync);
}

TEST_F(SSHRuntimeTest, StartWithAutosyncOnRemovesTheBlockUntilTheMapBringsItBack) {
  fs::create_directories(dir_ / "sock");
  fs::create_directories(dir_ / "home" / ".ssh");
  std::ofstream(settings_) << R"({"autosync":true})";
  std::ofstream(known_hosts_) << kUser << kBlock;
  auto rt = Start();
  // The store starts without a list, so even with autosync on the first pass takes the old block
  // out and keeps the user's line.
  ASSERT_TRUE(WaitFor([&] { return Read(known_hosts_) == kUser; }));
  store_->SetSSHHostAuthorities(std::vector<sshtrust::Authority>{kCorp});
  ASSERT_TRUE(WaitFor([&] { return Read(known_hosts_) == kUser + kBlock; }));
  // Sign-out clears the list: the block goes again.
  store_->SetSSHHostAuthorities(std::nullopt);
  ASSERT_TRUE(WaitFor([&] { return Read(known_hosts_) == kUser; }));
}

TEST_F(SSHRuntimeTest, ASaveFailureChangesNothing) {
  fs::create_directories(dir_ / "sock");
  fs::create_directory(settings_);  // a folder where the file should go: the rename fails
  auto rt = Start();
  store_->SetSSHHostAuthorities(std::vector<sshtrust::Authority>{kCorp});
  auto [status, err] = rt->SetSSHAutosync({}, true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("save " + settings_ + ": ", 0), 0u) << err.Message();
  // The status handed back is the default one, without the known_hosts path, unlike the failed
  // write in the next test, which returns the setting it saved.
  EXPECT_EQ(status, daemon::SSHConfig{});
  EXPECT_FALSE(rt->SSHConfig().autosync);
  EXPECT_FALSE(fs::exists(known_hosts_));
}

TEST_F(SSHRuntimeTest, AFailedWriteKeepsTheSettingAndIsLoggedByTheBackgroundPass) {
  fs::create_directories(known_hosts_);  // a folder: not a regular file
  auto rt = Start();
  store_->SetSSHHostAuthorities(std::vector<sshtrust::Authority>{kCorp});
  auto [status, err] = rt->SetSSHAutosync({}, true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), known_hosts_ + " is not a regular file");
  // The setting is saved before known_hosts is written, so it stays on although the write failed.
  EXPECT_EQ(status, (daemon::SSHConfig{true, known_hosts_}));
  EXPECT_TRUE(rt->SSHConfig().autosync);
  // The call above returned its error to the caller. A background pass has no caller, so the same
  // failure has to show up in the log.
  rt->Notify();
  ASSERT_TRUE(WaitFor([&] { return !lines_->With("ssh_trust.sync_failed").empty(); }));
  EXPECT_NE(lines_->With("ssh_trust.sync_failed")[0].find("is not a regular file"),
            std::string::npos);
}

TEST_F(SSHRuntimeTest, AsRootASymlinkedKnownHostsIsRefusedAndLogged) {
  // Under /tmp the ancestors themselves fail the check; a refusal either way, nothing written.
  fs::create_directories(dir_ / "home" / ".ssh");
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "system file\n";
  fs::create_symlink(victim, known_hosts_);
  // The user id is a plain argument, so the stricter root rules are exercised without running the
  // test as root.
  auto rt = Start(/*euid=*/0);
  store_->SetSSHHostAuthorities(std::vector<sshtrust::Authority>{kCorp});
  auto [status, err] = rt->SetSSHAutosync({}, true);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("only root can change the path"), std::string::npos);
  rt->Notify();
  ASSERT_TRUE(WaitFor([&] { return !lines_->With("ssh_trust.sync_failed").empty(); }));
  EXPECT_EQ(Read(victim), "system file\n");
  // Not as root, the link is followed as for any user's own file.
  auto user = std::make_shared<SSHTrustRuntime>(store_, settings_, known_hosts_, 1000);
  ASSERT_FALSE(user->SetSSHAutosync({}, true).second);
  // The text already in the target is kept with the block after it, and the path is still a link,
  // so the write went through the link and did not replace it.
  EXPECT_EQ(Read(victim), "system file\n" + kBlock);
  EXPECT_TRUE(fs::is_symlink(known_hosts_));
}

TEST(DaemonKnownHostsPathTest, FollowsHome) {
  const char* saved = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string keep = saved ? saved : "";
  ::setenv("HOME", "/home/alice", 1);
  EXPECT_EQ(DaemonKnownHostsPath(), "/home/alice/.ssh/known_hosts");
  ::setenv("HOME", "", 1);
  // An empty HOME counts as missing; joining it would give "/.ssh/known_hosts" at the root of the
  // file system.
  EXPECT_EQ(DaemonKnownHostsPath(), "");
  ::unsetenv("HOME");
  EXPECT_EQ(DaemonKnownHostsPath(), "");
  if (saved) ::setenv("HOME", keep.c_str(), 1);
}

}  // namespace
}  // namespace corvane::runtime
