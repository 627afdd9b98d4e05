// The token store on the real Secret Service: each case runs the test binary again as the
// program of `dbus-run-session` (a private session bus, in HOME and XDG folders of its own),
// with gnome-keyring started and unlocked on that bus, or with no Secret Service at all. GIO
// keeps the first session bus it meets for the life of a process, hence a process per case.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/auth/base64url.h"
#include "app/auth/secret_service_backend.h"
#include "app/auth/token_store.h"
#include "app/log.h"
#include "app/main_loop.h"

extern char** environ;

namespace corvane::app::auth {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Set in the environment of the run inside the session: the case's folder.
constexpr const char* kSessionRoot = "CORVANE_KEYRING_SESSION_ROOT";

// A session bus on which nothing is activatable: the standard session configuration would
// start gnome-keyring on the first call, so "no Secret Service" could never be tested, and
// the keyring must be the one started here with its password.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

std::string Shell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = ::pclose(p);
  if (status) *status = st;
  return out;
}

bool SecretServiceOnTheBus() {
  return Shell(
             "dbus-send --session --print-reply --dest=org.freedesktop.DBus "
             "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "
             "string:org.freedesktop.secrets 2>&1")
             .find("boolean true") != std::string::npos;
}

// Whether any file under root holds text.
bool AnyFileHolds(const fs::path& root, const std::string& text) {
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (body.find(text) != std::string::npos) return true;
  }
  return false;
}

// The case's world inside the session: its folders (HOME, XDG) and, when asked, gnome-keyring
// unlocked with a password on its standard input.
struct Session {
  fs::path root;

  explicit Session(bool keyring) : root(::getenv(kSessionRoot)) {
    if (!keyring) return;
    Shell("printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1");
    // Until the keyring owns its name on the bus.
    for (int i = 0; i < 1000 && !SecretServiceOnTheBus(); ++i) ::usleep(10000);
    EXPECT_TRUE(SecretServiceOnTheBus()) << "gnome-keyring-daemon did not come up on the bus";
  }

  // The accounts of the test service's items, as secret-tool lists them.
  std::set<std::string> ListedAccounts() {
    std::set<std::string> out;
    std::istringstream in(Shell("secret-tool search --all service net.corvane.Corvane.tests 2>&1"));
    for (std::string line; std::getline(in, line);) {
      const std::string prefix = "attribute.account = ";
      if (line.starts_with(prefix)) out.insert(line.substr(prefix.size()));
    }
    return out;
  }
};

// Runs body inside `dbus-run-session`: the first call (in the test runner) makes the case's
// folders and runs this very test again as the session's program, whose failures fail the
// test here; inside the session (kSessionRoot set) it runs body. Returns the case's folder,
// removed when the returned value goes (empty inside the session).
struct SessionRun {
  fs::path root;
  ~SessionRun() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

std::unique_ptr<SessionRun> InSession(bool keyring, const std::function<void(Session&)>& body) {
  if (::getenv(kSessionRoot) != nullptr) {
    Session session(keyring);
    if (!::testing::Test::HasFailure()) body(session);
    return nullptr;
  }
  auto run = std::make_unique<SessionRun>();
  char tmpl[] = "/tmp/corvane-keyring-XXXXXX";
  run->root = ::mkdtemp(tmpl);
  for (const char* d : {"home", "data", "config", "cache", "state", "run"}) {
    fs::create_directories(run->root / d);
  }
  fs::permissions(run->root / "run", fs::perms::owner_all);
  std::ofstream(run->root / "bus.conf") << kBusConfig;

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("HOME=") || v.starts_with("XDG_") || v.starts_with("DBUS_") ||
        v.starts_with("DISPLAY=") || v.starts_with("GNOME_KEYRING")) {
      continue;
    }
    env.emplace_back(v);
  }
  env.push_back("HOME=" + (run->root / "home").string());
  env.push_back("XDG_DATA_HOME=" + (run->root / "data").string());
  env.push_back("XDG_CONFIG_HOME=" + (run->root / "config").string());
  env.push_back("XDG_CACHE_HOME=" + (run->root / "cache").string());
  env.push_back("XDG_STATE_HOME=" + (run->root / "state").string());
  env.push_back("XDG_RUNTIME_DIR=" + (run->root / "run").string());
  env.push_back(std::string(kSessionRoot) + "=" + run->root.string());

  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> args = {
      "dbus-run-session", "--config-file=" + (run->root / "bus.conf").string(), "--",
      fs::read_symlink("/proc/self/exe").string(),
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::fflush(stdout);
  pid_t pid = -1;
  const int rc =
      ::posix_spawnp(&pid, "dbus-run-session", nullptr, nullptr, argv.data(), envp.data());
  EXPECT_EQ(rc, 0) << "dbus-run-session: " << std::strerror(rc);
  if (rc != 0) return run;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the run inside dbus-run-session ended with status " << status;
  return run;
}

// The store's operations through its worker thread, answered on a main loop.
template <class R>
R OnWorker(TokenStoreWorker& worker, MainLoop& loop, std::function<R(TokenStore&)> job) {
  std::optional<R> result;
  asio::co_spawn(
      loop.executor(),
      [&]() -> asio::awaitable<void> {
        result = co_await worker.Run<R>(job);
        loop.Stop();
      },
      asio::detached);
  loop.Run();
  return *result;
}

std::string IdToken(std::string_view sub) {
  return "h." + Base64URLEncode("{\"sub\":\"" + std::string(sub) + "\"}") + ".s";
}

TEST(SecretServiceKeyring, SavesReadsDeletesAndMigrates) {
  InSession(true, [](Session& session) {
    MainLoop loop;
    LogStore logs(BootClock());
    AppLog log(logs, BootClock(), LogLevel::kDebug, [](std::string_view) {});
    SecretServiceBackend backend;
    TokenStore store(backend, TokenStore::ServiceName(true), log.For("TokenStore"));
    TokenStoreWorker worker(
        store, [&loop](std::function<void()> fn) { loop.PostFromAnyThread(std::move(fn)); });
    using K = TokenStore::Key;

    const bool saved = OnWorker<bool>(worker, loop, [](TokenStore& s) {
      bool ok =
          s.Save(K::kAccessToken, "at-1", "sub-1") && s.Save(K::kRefreshToken, "rt-1", "sub-1") &&
          s.Save(K::kIDToken, IdToken("sub-1"), "sub-1") &&
          s.SaveExpiry(std::chrono::system_clock::time_point(std::chrono::seconds(1772366400)),
                       "sub-1");
      return ok && s.Save(K::kAccessToken, "at-2", "sub-1");  // replaces
    });
    EXPECT_TRUE(saved);
    EXPECT_FALSE(store.DataProtectionUnavailable());
    EXPECT_EQ(session.ListedAccounts(),
              (std::set<std::string>{"sub-1/access_token", "sub-1/refresh_token", "sub-1/id_token",
                                     "sub-1/token_expiry"}));
    EXPECT_EQ(
        Shell("secret-tool lookup service net.corvane.Corvane.tests account sub-1/access_token"),
        "at-2");
    EXPECT_EQ(store.Load(K::kRefreshToken, "sub-1"), "rt-1");
    EXPECT_EQ(store.Load(K::kTokenExpiry, "sub-1"), "2026-03-01T12:00:00Z");

    // Read back as strictly as fresh data.
    ASSERT_EQ(
        backend.Add(SecretStore::kDataProtection, store.Service(), "sub-2/id_token", "\xff").status,
        SecretStatus::kSuccess);
    EXPECT_EQ(store.ReadAccount("sub-2/id_token").kind, TokenStore::Read::Kind::kUnknown);
    store.Delete("sub-2/id_token");

    OnWorker<bool>(worker, loop, [](TokenStore& s) {
      s.DeleteAll("sub-1");
      return true;
    });
    EXPECT_EQ(session.ListedAccounts(), std::set<std::string>{});

    // Bare items of the earlier layout, under the legacy schema, move to their subject.
    for (auto [key, value] : {std::pair{"access_token", std::string("legacy-at")},
                              std::pair{"id_token", IdToken("sub-L")}}) {
      ASSERT_EQ(backend.Add(SecretStore::kLegacy, store.Service(), key, value).status,
                SecretStatus::kSuccess);
    }
    EXPECT_EQ(session.ListedAccounts(), (std::set<std::string>{"access_token", "id_token"}));
    auto subject = OnWorker<std::optional<std::string>>(
        worker, loop, [](TokenStore& s) { return s.MigrateLegacySession(); });
    EXPECT_EQ(subject, "sub-L");
    EXPECT_EQ(session.ListedAccounts(),
              (std::set<std::string>{"sub-L/access_token", "sub-L/id_token"}));
    EXPECT_EQ(store.Load(K::kAccessToken, "sub-L"), "legacy-at");
    bool applied = false;
    for (const auto& e : logs.Entries()) applied |= e.text == "keychain.migration.applied";
    EXPECT_TRUE(applied);
    for (const auto& e : logs.Entries()) {
      EXPECT_EQ(e.text.find("sub-"), std::string::npos) << e.text;
      EXPECT_EQ(e.text.find("legacy-at"), std::string::npos) << e.text;
    }
  });
}

TEST(SecretServiceKeyring, NoSecretServiceFailsTheSaveAndWritesNoFile) {
  const std::string token = "secret-access-token-7f3a";
  auto run = InSession(false, [&token](Session& session) {
    EXPECT_FALSE(SecretServiceOnTheBus());
    // libsecret's own switch to its file store changes nothing: tokens go to the Secret
    // Service or nowhere.
    ::setenv("SECRET_BACKEND", "file", 1);
    ::setenv("SECRET_FILE_TEST_PASSWORD", "pw", 1);
    SecretServiceBackend backend;
    EXPECT_EQ(
        backend.Add(SecretStore::kDataProtection, "net.corvane.Corvane.tests", "s/x", token).status,
        SecretStatus::kUnavailable);
    TokenStore store(backend, TokenStore::ServiceName(true), Logger());
    EXPECT_FALSE(store.Save(TokenStore::Key::kAccessToken, token, "sub-1"));
    EXPECT_TRUE(store.DataProtectionUnavailable());
    EXPECT_EQ(store.Load(TokenStore::Key::kAccessToken, "sub-1"), std::nullopt);
    EXPECT_FALSE(AnyFileHolds(session.root, token));
  });
  // Nor once the session is over, under any of the case's folders.
  if (run) EXPECT_FALSE(AnyFileHolds(run->root, token));
}

}  // namespace
}  // namespace corvane::app::auth
