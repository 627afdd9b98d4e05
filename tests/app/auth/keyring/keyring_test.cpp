// The token store on the real Secret Service: a private session bus with gnome-keyring, and
// one without any Secret Service. Each case runs in a child process of its own, with its own
// HOME and XDG folders, because GIO keeps the first session bus it meets for the process.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "app/auth/base64url.h"
#include "app/auth/secret_service_backend.h"
#include "app/auth/token_store.h"
#include "app/log.h"
#include "app/main_loop.h"

namespace corvane::app::auth {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// A session bus on which nothing is activatable: only what a test starts is there.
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

// The child's world: private folders and a private bus, with gnome-keyring on it when asked.
struct Session {
  fs::path root;
  pid_t bus_pid = 0;

  explicit Session(bool keyring) {
    char tmpl[] = "/tmp/corvane-keyring-XXXXXX";
    root = ::mkdtemp(tmpl);
    for (const char* d : {"home", "data", "config", "cache", "run"}) {
      fs::create_directories(root / d);
    }
    fs::permissions(root / "run", fs::perms::owner_all);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    ::unsetenv("DISPLAY");
    std::ofstream(root / "bus.conf") << kBusConfig;
    std::istringstream lines(Shell("dbus-daemon --config-file=" + (root / "bus.conf").string() +
                                   " --fork --print-address=1 --print-pid=1"));
    std::string address;
    lines >> address >> bus_pid;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    if (!keyring) return;
    Shell("printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1");
    // Until the keyring owns its name on the bus.
    for (int i = 0; i < 500; ++i) {
      if (Shell("dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "
                "string:org.freedesktop.secrets")
              .find("boolean true") != std::string::npos) {
        break;
      }
      ::usleep(20000);
    }
  }
  ~Session() {
    // The keyring leaves with its bus.
    if (bus_pid > 0) ::kill(bus_pid, SIGTERM);
    std::error_code ec;
    fs::remove_all(root, ec);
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

  // Whether any file under the session's folders holds text.
  bool AnyFileHolds(const std::string& text) {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      std::ifstream f(e.path(), std::ios::binary);
      std::string body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      if (body.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// Runs body in a child process; its failures are reported there and fail the test here.
template <class F>
void InChild(F body) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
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
  InChild([] {
    Session session(true);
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
  InChild([] {
    Session session(false);
    SecretServiceBackend backend;
    const std::string token = "secret-access-token-7f3a";
    EXPECT_EQ(
        backend.Add(SecretStore::kDataProtection, "net.corvane.Corvane.tests", "s/x", token).status,
        SecretStatus::kUnavailable);
    TokenStore store(backend, TokenStore::ServiceName(true), Logger());
    EXPECT_FALSE(store.Save(TokenStore::Key::kAccessToken, token, "sub-1"));
    EXPECT_TRUE(store.DataProtectionUnavailable());
    EXPECT_EQ(store.Load(TokenStore::Key::kAccessToken, "sub-1"), std::nullopt);
    EXPECT_FALSE(session.AnyFileHolds(token));
  });
}

}  // namespace
}  // namespace corvane::app::auth
