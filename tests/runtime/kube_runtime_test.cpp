/*
 * Exercises the runtime that keeps a user's kubeconfig in step with the state store's cluster
 * list: its settings file, who may ask for what, one-off syncs, autosync and background passes.
 * The fixture builds runtimes with a made-up effective uid, a home lookup inside a temporary
 * folder and a fake that stands in for writing as another user. Cluster changes enter through the
 * store, whose observer calls Notify, and a thread inside Run then makes the pass. Tests judge the
 * outcome by the fake's recorded calls, the captured log lines, the returned status and the files
 * on disk.
 */
#include "runtime/kube_runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "daemon/broadcaster.h"
#include "daemon/errors.h"
#include "daemon/state_store.h"

namespace corvane::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keeps formatted log lines in memory so tests can count them. The mutex is needed because a
// thread inside Run may log while the test thread searches.
class Lines : public base::LogHandler {
 public:
  bool Enabled(base::LogLevel) const override { return true; }
  void Handle(const base::LogRecord& r) override {
    std::lock_guard l(mu_);
    lines_.push_back(base::TextHandler::Format(r));
  }
  // Returns copies made under the lock, so the result stays valid while other threads go on
  // logging.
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

// Yields an empty string when the file can't be opened, so a missing file shows up as a failed
// comparison.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes for other users as a fake: records each call and answers with what the test sets.
struct FakeWriter {
  struct Call {
    KubeOwner owner;
    KubeconfigWriteRequest request;
  };
  std::mutex mu;
  std::vector<Call> calls;
  std::map<std::string, base::Error> fail_path;  // path -> error
  // Copied into each successful result, to imitate cluster names the writer left alone.
  std::vector<std::string> skipped;

  // The returned function holds a pointer to this object, so the fake must outlive any runtime
  // that was given it. The call is recorded before a failure is looked up, which means failing
  // writes count too. Successful ones always report a change.
  KubeconfigUserWriter Fn() {
    return [this](const base::Context&, KubeOwner owner,
                  const KubeconfigWriteRequest& r) -> base::Result<kubeconfig::Result> {
      std::lock_guard l(mu);
      calls.push_back({owner, r});
      if (auto it = fail_path.find(r.path); it != fail_path.end()) return it->second;
      kubeconfig::Result res;
      for (const auto& c : r.clusters) res.synced.push_back(c.name);
      res.skipped = skipped;
      res.changed = true;
      return res;
    };
  }
  std::size_t Count() {
    std::lock_guard l(mu);
    return calls.size();
  }
};

class KubeRuntimeTest : public ::testing::Test {
 protected:
  // Only the temporary folder itself is created here. The settings file's "sock" folder and the
  // "home" folder are left missing, so a test that needs them makes them or relies on the runtime
  // to do so.
  void SetUp() override {
    char tmpl[] = "/tmp/kube-runtime-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    settings_ = (dir_ / "sock" / "kube-config.json").string();
    lines_ = std::make_shared<Lines>();
    previous_ = base::log::DefaultHandler();
    base::log::SetDefault(lines_);
    store_ = std::make_shared<daemon::StateStore>(std::make_shared<daemon::Broadcaster>());
  }
  // The log handler is global to the process, so the earlier one goes back in place before the
  // next test starts.
  void TearDown() override {
    base::log::SetDefault(previous_);
    fs::remove_all(dir_);
  }

  // The euid is what the runtime believes it runs as, not the real one, so root's behaviour can be
  // tested from an ordinary account. Uid 404 stands for a user without a home; other uids share
  // one home folder.
  std::shared_ptr<KubeConfigRuntime> Make(std::uint32_t euid) {
    return std::make_shared<KubeConfigRuntime>(store_, settings_, euid, writer_.Fn(),
                                               [this](std::uint32_t uid) -> std::string {
                                                 return uid == 404 ? "" : (dir_ / "home").string();
                                               });
  }

  fs::path dir_;
  std::string settings_;
  std::shared_ptr<Lines> lines_;
  std::shared_ptr<base::LogHandler> previous_;
  std::shared_ptr<daemon::StateStore> store_;
  FakeWriter writer_;
};

TEST_F(KubeRuntimeTest, SettingsFileStates) {
  fs::create_directories(dir_ / "sock");
  struct Case {
    const char* content;  // null: the settings path is a folder (unreadable)
    bool on;
    const char* log;
  };
  const Case cases[] = {
      {R"({"autosync":true,"uid":501,"gid":20,"path":"/home/a/.kube/config"})", true, nullptr},
      {R"({"autosync":true,"uid":501,"path":"relative/config"})", false,
       "kubeconfig.settings.invalid path=" /* then kubeconfig=relative/config */},
      {R"({"autosync":"yes"})", false, "kubeconfig.settings.invalid"},
      {R"({"autosync":true,"uid":-1,"path":"/x"})", false, "kubeconfig.settings.invalid"},
      {"not json", false, "kubeconfig.settings.invalid"},
      {nullptr, false, "kubeconfig.settings.read_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "folder");
    // Clears whatever the previous case left, be it a file or a folder, so that the new content
    // can be put at the same path.
    fs::remove_all(settings_);
    if (c.content) {
      std::ofstream(settings_) << c.content;
    } else {
      fs::create_directory(settings_);
    }
    // Several cases match the same log text and the lines pile up over the loop, so the check is
    // for one line more than before rather than for a total.
    const std::size_t before = c.log ? lines_->With(c.log).size() : 0;
    KubeSettings s = LoadKubeSettings(settings_);
    EXPECT_EQ(s.autosync, c.on);
    if (c.log) {
      ASSERT_EQ(lines_->With(c.log).size(), before + 1);
      EXPECT_NE(lines_->With(c.log).back().find("fallback=disabled"), std::string::npos);
    }
  }
  EXPECT_EQ(lines_->With("reason=kubeconfig_path_not_absolute").size(), 1u);
  EXPECT_NE(
      lines_->With("reason=kubeconfig_path_not_absolute")[0].find("kubeconfig=relative/config"),
      std::string::npos);
  // A missing settings file is the normal first start: autosync is off and nothing is logged. The
  // single read_failed line is still the one from the folder case.
  fs::remove_all(settings_);
  EXPECT_FALSE(LoadKubeSettings(settings_).autosync);
  EXPECT_TRUE(lines_->With("read_failed").size() == 1u);
}

TEST_F(KubeRuntimeTest, WhoMayWriteWhat) {
  store_->SetKubernetesClusters(std::vector<kubeconfig::Cluster>{{"id1", "Prod", "https://p", ""}});
  struct Case {
    std::uint32_t euid;
    std::uint32_t uid;
    const base::Error* err;  // null: success
    bool through_writer;
  };
  // A runtime that isn't root can't write for a different uid, not even when root asks (501 asked
  // by 0). A root runtime serves uid 501, but hands the write to the other-user writer.
  const Case cases[] = {
      {501, 502, &daemon::ErrKubeUnsupportedUser, false},
      {501, 0, &daemon::ErrKubeUnsupportedUser, false},
      {0, 501, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.euid) + " asked by " + std::to_string(c.uid));
    auto rt = Make(c.euid);
    const std::size_t calls = writer_.Count();
    auto sync = rt->SyncKubeconfig({}, {"", "/x/config", c.uid, 20});
    auto [status, on_err] = rt->SetKubeAutosync({}, {true, "/x/config", c.uid, 20});
    if (c.err) {
      ASSERT_FALSE(sync.ok());
      EXPECT_TRUE(sync.error().Is(*c.err));
      EXPECT_TRUE(on_err.Is(*c.err));
      EXPECT_FALSE(status.autosync);
    } else {
      ASSERT_TRUE(sync.ok()) << sync.error().Message();
      EXPECT_FALSE(on_err) << on_err.Message();
      EXPECT_TRUE(status.autosync);
    }
    // An accepted case makes two calls, one for the one-off sync and one for turning autosync on.
    // A refused request must not reach the writer at all.
    EXPECT_EQ(writer_.Count() - calls, c.through_writer ? 2u : 0u);
  }
  std::lock_guard l(writer_.mu);
  EXPECT_EQ(writer_.calls.back().owner.uid, 501u);
  EXPECT_EQ(writer_.calls.back().owner.gid, 20u);
  EXPECT_EQ(writer_.calls.back().request.clusters.size(), 1u);
}

// For root's own file the whole chain of folders matters, not just the direct parent: the error
// names /tmp, two levels above root-kube. The refusal comes without any call to the other-user
// writer.
TEST_F(KubeRuntimeTest, RootWritesItsOwnKubeconfigOnlyWhereOnlyRootCanChangeIt) {
  auto rt = Make(0);
  // A folder under /tmp, which everyone may change.
  fs::create_directories(dir_ / "root-kube");
  auto r = rt->SyncKubeconfig({}, {"", (dir_ / "root-kube" / "config").string(), 0, 0});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("/tmp can be changed by another user"), std::string::npos)
      << r.error().Message();
  EXPECT_EQ(writer_.Count(), 0u);
}

TEST_F(KubeRuntimeTest, OneOffSync) {
  store_->SetKubernetesClusters(
      std::vector<kubeconfig::Cluster>{{"id1", "Prod", "https://p", "C"}});
  auto rt = Make(501);
  auto missing = rt->SyncKubeconfig({}, {"nope", "/x", 501, 20});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "no Kubernetes Cluster with id \"nope\"");
  EXPECT_TRUE(missing.error().Is(kubeconfig::ErrNoKubernetesCluster));
  // The euid is 404 as well, so the request passes the ownership check and fails for the reason
  // under test: no path given and no home to derive one from.
  auto no_home = Make(404)->SyncKubeconfig({}, {"", "", 404, 20});
  ASSERT_FALSE(no_home.ok());
  EXPECT_TRUE(no_home.error().Is(daemon::ErrKubeconfigPathRequired));
  // The default path: the home's .kube/config, whose folder is never created.
  auto no_dir = rt->SyncKubeconfig({}, {"", "", 501, 20});
  ASSERT_FALSE(no_dir.ok());
  ASSERT_NE(no_dir.error().As<kubeconfig::ParentMissingError>(), nullptr);
  EXPECT_EQ(no_dir.error().As<kubeconfig::ParentMissingError>()->dir,
            (dir_ / "home" / ".kube").string());
  // Creating the folder is all it takes for the same default path to work.
  fs::create_directories(dir_ / "home" / ".kube");
  auto ok = rt->SyncKubeconfig({}, {"id1", "", 501, 20});
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->path, (dir_ / "home" / ".kube" / "config").string());
  // The lower-case name shows that the real kubeconfig code ran in this process, since the fake
  // would have returned "Prod" unchanged.
  EXPECT_EQ(ok->result.synced, std::vector<std::string>{"prod"});
  // Neither the settings nor the status change.
  EXPECT_FALSE(rt->KubeConfig().autosync);
  EXPECT_FALSE(fs::exists(settings_));
}

TEST_F(KubeRuntimeTest, AutosyncOwnership) {
  store_->SetKubernetesClusters(std::vector<kubeconfig::Cluster>{{"id1", "Prod", "https://p", ""}});
  auto rt = Make(0);
  // Here autosync is turned on by uid 501, who becomes its owner; the steps below build on that
  // state and must stay in this order.
  auto [on, err] = rt->SetKubeAutosync({}, {true, "/home/a/config", 501, 20});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(on.path, "/home/a/config");
  // The exact text matters because a restarted runtime reads its owner and path back from this
  // file.
  EXPECT_EQ(Read(settings_), R"({"autosync":true,"uid":501,"gid":20,"path":"/home/a/config"})");
  struct stat st {};
  ::stat(settings_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A different ordinary user can't turn off someone else's autosync, and the status returned with
  // the error still describes the owner's.
  auto [still, other] = rt->SetKubeAutosync({}, {false, "", 502, 20});
  EXPECT_TRUE(other.Is(daemon::ErrKubeAutosyncOtherUser));
  EXPECT_TRUE(still.autosync);

  // The same user on another path: the old kubeconfig is emptied of managed entries first.
  writer_.calls.clear();
  auto [moved, move_err] = rt->SetKubeAutosync({}, {true, "/home/a/other", 501, 20});
  ASSERT_FALSE(move_err);
  ASSERT_EQ(writer_.calls.size(), 2u);
  EXPECT_EQ(writer_.calls[0].request.path, "/home/a/config");
  EXPECT_TRUE(writer_.calls[0].request.clusters.empty());
  EXPECT_EQ(writer_.calls[1].request.path, "/home/a/other");
  EXPECT_EQ(writer_.calls[1].request.clusters.size(), 1u);

  // A failing new path keeps the old settings and queues a pass that restores the old file.
  writer_.calls.clear();
  // The failure is tied to this one path, so emptying the old file and the later restoring pass
  // still succeed.
  writer_.fail_path["/home/a/third"] = base::Error::New("disk full");
  auto [kept, third_err] = rt->SetKubeAutosync({}, {true, "/home/a/third", 501, 20});
  EXPECT_EQ(third_err.Message(), "disk full");
  EXPECT_EQ(kept.path, "/home/a/other");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread pass([rt, c = ctx] { rt->Run(c); });
  // Three calls are expected: emptying /home/a/other, the failed write to /home/a/third, then the
  // pass that fills /home/a/other again. The wait gives up after roughly five seconds, so a pass
  // that never comes fails the test instead of hanging it.
  for (int i = 0; i < 5000 && writer_.Count() < 3; ++i) std::this_thread::sleep_for(1ms);
  cancel();
  // Once the thread has ended, the recorded calls can be read without taking the fake's lock.
  pass.join();
  ASSERT_EQ(writer_.calls.size(), 3u);
  EXPECT_EQ(writer_.calls[2].request.path, "/home/a/other");
  EXPECT_EQ(writer_.calls[2].request.clusters.size(), 1u);

  // Root turns it off: saved off, then the old kubeconfig is pruned.
  auto [off, off_err] = rt->SetKubeAutosync({}, {false, "", 0, 0});
  ASSERT_FALSE(off_err);
  EXPECT_FALSE(off.autosync);
  EXPECT_EQ(Read(settings_), R"({"autosync":false})");
  EXPECT_TRUE(writer_.calls.back().request.clusters.empty());
  EXPECT_EQ(lines_->With("kubeconfig.autosync.disabled").size(), 1u);
  EXPECT_NE(lines_->With("kubeconfig.autosync.disabled")[0].find("by_uid=0"), std::string::npos);
  // Already off: nothing written.
  const std::size_t calls = writer_.Count();
  // With autosync off there is no owner left, so uid 502, refused earlier, now gets success for
  // the same request.
  auto [off2, off2_err] = rt->SetKubeAutosync({}, {false, "", 502, 0});
  EXPECT_FALSE(off2_err);
  EXPECT_EQ(writer_.Count(), calls);
}

TEST_F(KubeRuntimeTest, BackgroundPassesFollowTheStoreAndLogEachOutcomeOnce) {
  auto rt = Make(0);
  ASSERT_FALSE(rt->SetKubeAutosync({}, {true, "/home/a/config", 501, 20}).second);
  // Weakly, as the daemon does: the store must not keep the runtime alive.
  store_->SetKubernetesClustersObserver([weak = std::weak_ptr(rt)] {
    if (auto r = weak.lock()) r->Notify();
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread pass([rt, c = ctx] { rt->Run(c); });
  // The final comparison is exact, so an extra call seen by then fails as well as a missing one.
  // The count rises when the fake is entered, before the pass has stored its outcome.
  auto wait_for = [this](std::size_t calls) {
    for (int i = 0; i < 5000 && writer_.Count() < calls; ++i) std::this_thread::sleep_for(1ms);
    return writer_.Count() == calls;
  };
  // Turning autosync on has already written once, so later counts are relative to this number.
  const std::size_t start = writer_.Count();
  // Two failing passes with the same error: recorded, logged once.
  writer_.fail_path["/home/a/config"] = kubeconfig::NewParentMissingError("/home/a");
  store_->SetKubernetesClusters(std::vector<kubeconfig::Cluster>{{"id1", "Prod", "https://p", ""}});
  ASSERT_TRUE(wait_for(start + 1));
  // Only the id differs from the previous list, which is enough to count as a change and start
  // another pass.
  store_->SetKubernetesClusters(std::vector<kubeconfig::Cluster>{{"id2", "Prod", "https://p", ""}});
  ASSERT_TRUE(wait_for(start + 2));
  // The same list again wakes nobody.
  store_->SetKubernetesClusters(std::vector<kubeconfig::Cluster>{{"id2", "Prod", "https://p", ""}});
  {
    const daemon::KubeConfig status = rt->KubeConfig();
    ASSERT_TRUE(status.sync_error.has_value());
    EXPECT_EQ(status.sync_error->code, "kubeconfig_dir_missing");
    EXPECT_EQ(status.sync_error->message,
              "/home/a doesn't exist yet; run kubectl once or create the folder, then try again");
  }
  // Two passes that skip the same name: logged once; each change logged.
  {
    // The pass thread is still running and reads these fields inside the fake, so they change
    // under its lock.
    std::lock_guard l(writer_.mu);
    writer_.fail_path.clear();
    writer_.skipped = {"staging"};
  }
  store_->SetKubernetesClusters(std::vector<kubeconfig::Cluster>{{"id3", "Prod", "https://p", ""}});
  ASSERT_TRUE(wait_for(start + 3));
  // Asks for a pass directly, because setting an unchanged list would not start one.
  rt->Notify();
  ASSERT_TRUE(wait_for(start + 4));
  // Stopping and joining first means the fourth pass has stored its status and written its log
  // lines before they are checked.
  cancel();
  pass.join();
  EXPECT_FALSE(rt->KubeConfig().sync_error.has_value());
  EXPECT_EQ(rt->KubeConfig().skipped, std::vector<std::string>{"staging"});
  // The four passes are id1, id2, id3 and the direct Notify. Any pass caused by the repeated id2
  // list would make this five.
  EXPECT_EQ(writer_.Count(), start + 4);
  EXPECT_EQ(lines_->With("kubeconfig.sync.failed").size(), 1u);
  EXPECT_NE(lines_->With("kubeconfig.sync.failed")[0].find("code=kubeconfig_dir_missing"),
            std::string::npos);
  EXPECT_EQ(lines_->With("kubeconfig.sync.skipped").size(), 1u);
  // Unlike repeated errors and skips, changes aren't collapsed: the fake reports a change on both
  // successful passes, so both are logged.
  EXPECT_EQ(lines_->With("kubeconfig.sync.applied").size(), 2u);
}

}  // namespace
}  // namespace corvane::runtime
