// The token store's layout, its two stores with the fallback flag, and the legacy migration,
// on the memory backend; the worker that runs it off the main loop.

#include "app/auth/token_store.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "app/auth/base64url.h"
#include "app/clock.h"
#include "app/log.h"
#include "app/main_loop.h"

namespace corvane::app::auth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = TokenStore::Read::Kind;
using Op = MemorySecretBackend::Op;
// Checks how tokens are saved, read, deleted and moved between a data-protection store and a
// legacy one. The tests put items straight into a memory backend or force a status on one of its
// operations, call the token store, then look at the backend's contents, its call counts and the
// log lines. Accounts with a user prefix, such as "user-1/refresh_token", belong to that user;
// bare names such as "refresh_token" are the older layout that migration moves. The last test runs
// the store on a worker thread and checks which thread each part uses.
constexpr auto kDP = SecretStore::kDataProtection;
constexpr auto kLegacy = SecretStore::kLegacy;

// Only the payload is real; "h" and "s" merely fill the other two parts. The subject goes into the
// JSON unescaped, so pass plain text without quotes or backslashes.
std::string IdToken(std::string_view sub) {
  return "h." + Base64URLEncode("{\"sub\":\"" + std::string(sub) + "\"}") + ".s";
}

// The members build on each other in declaration order: logs needs clock, log needs both, and
// store needs backend and log. The log is kept at debug level so that tests can check every line;
// its text sink discards its input.
struct TokenStoreTest : ::testing::Test {
  asio::io_context io;
  VirtualClock clock{io};
  LogStore logs{clock};
  AppLog log{logs, clock, LogLevel::kDebug, [](std::string_view) {}};
  MemorySecretBackend backend;
  TokenStore store{backend, TokenStore::ServiceName(true), log.For("TokenStore")};
  const std::string service = TokenStore::ServiceName(true);

  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const auto& e : logs.Entries()) out.push_back(e.text);
    return out;
  }
  // Writes past the token store, and is not counted as an add call, so the call counts in the
  // tests reflect only what the store itself did.
  void PutLegacy(std::string_view key, std::string value) {
    backend.Put(kLegacy, service, std::string(key), std::move(value));
  }
};

TEST_F(TokenStoreTest, LayoutReplaceAndExpiry) {
  EXPECT_EQ(service, "net.corvane.Corvane.tests");
  EXPECT_TRUE(store.Save(TokenStore::Key::kRefreshToken, "r1", "user-1"));
  EXPECT_TRUE(store.Save(TokenStore::Key::kRefreshToken, "r2", "user-1"));  // duplicate: replaced
  EXPECT_EQ(backend.Get(kDP, service, "user-1/refresh_token"), "r2");
  EXPECT_EQ(store.Load(TokenStore::Key::kRefreshToken, "user-1"), "r2");
  // Two saves make three add calls: replacing an existing item costs one more than a first save.
  EXPECT_EQ(backend.Calls(kDP, Op::kAdd), 3);

  const auto expiry = std::chrono::system_clock::time_point(1772366400s);  // 2026-03-01 12:00
  // The stored text has whole seconds, so the extra 400 ms is dropped and the value read back
  // equals expiry itself.
  EXPECT_TRUE(store.SaveExpiry(expiry + 400ms, "user-1"));
  EXPECT_EQ(backend.Get(kDP, service, "user-1/token_expiry"), "2026-03-01T12:00:00Z");
  EXPECT_EQ(store.LoadExpiry("user-1"), expiry);
  // In turn: a space for the "T", a day that February lacks, no zone, an offset in place of "Z",
  // hour 24, and no date at all. Each reads as no expiry, not as a guess.
  for (const char* bad : {"2026-03-01 12:00:00Z", "2026-02-30T12:00:00Z", "2026-03-01T12:00:00",
                          "2026-03-01T12:00:00+00:00", "2026-03-01T24:00:00Z", "soon"}) {
    backend.Put(kDP, service, "user-1/token_expiry", bad);
    EXPECT_EQ(store.LoadExpiry("user-1"), std::nullopt) << bad;
  }

  // Unreadable data-protection item: unknown, and the legacy copy is not consulted.
  backend.Put(kDP, service, "user-1/access_token", "\xff\xfe");
  PutLegacy("user-1/access_token", "old");
  EXPECT_EQ(store.ReadAccount("user-1/access_token").kind, Kind::kUnknown);
  // Load gives nullopt for an unreadable item just as for a missing one; only ReadAccount tells
  // the two apart.
  EXPECT_EQ(store.Load("user-1/access_token"), std::nullopt);
  EXPECT_EQ(backend.Calls(kLegacy, Op::kRead), 0);

  // A failed write names only the key.
  backend.Force(kDP, Op::kAdd, SecretStatus::kFailure, 5);
  EXPECT_FALSE(store.Save(TokenStore::Key::kRefreshToken, "r3", "user-1"));
  EXPECT_EQ(Lines().back(),
            "keychain.write_failed store=data_protection key=refresh_token status=5");
  EXPECT_EQ(backend.Calls(kLegacy, Op::kAdd), 0);
  for (const auto& line : Lines()) EXPECT_EQ(line.find("user-1"), std::string::npos) << line;
}

TEST_F(TokenStoreTest, UnavailableDataProtectionFallsBackForTheRun) {
  backend.Force(kDP, Op::kAdd, SecretStatus::kUnavailable);
  backend.Force(kDP, Op::kRead, SecretStatus::kUnavailable);
  EXPECT_TRUE(store.Save("a1", "s/access_token"));
  EXPECT_TRUE(store.DataProtectionUnavailable());
  EXPECT_TRUE(store.Save("a2", "s/access_token"));
  EXPECT_EQ(backend.Get(kLegacy, service, "s/access_token"), "a2");
  EXPECT_EQ(backend.Calls(kDP, Op::kAdd), 1);  // later saves go straight to the legacy store
  EXPECT_EQ(store.Load("s/access_token"), "a2");
  // The first failed save already set the flag, so the load goes to the legacy store without
  // trying the forced read.
  EXPECT_EQ(backend.Calls(kDP, Op::kRead), 0);
  int lines = 0;
  for (const auto& l : Lines()) {
    lines += l == "keychain.data_protection.unavailable reason=missing_entitlement fallback=legacy";
  }
  EXPECT_EQ(lines, 1);
  // Deletes still address both stores.
  store.Delete("s/access_token");
  EXPECT_EQ(backend.Calls(kDP, Op::kDelete), 1);
  EXPECT_EQ(backend.Count(kLegacy), 0u);

  // With no keyring at all the save fails, and nothing is kept anywhere.
  backend.Force(kLegacy, Op::kAdd, SecretStatus::kUnavailable, 2);
  EXPECT_FALSE(store.Save("a3", "s/access_token"));
  EXPECT_EQ(Lines().back(), "keychain.write_failed store=legacy key=access_token status=2");
}

TEST_F(TokenStoreTest, LegacyOnlyValueIsCopiedAndDeleteAllRespectsItsOwner) {
  PutLegacy("s/id_token", "tok");
  // The read finds nothing under data protection, takes the legacy value and copies it across as a
  // side effect.
  EXPECT_EQ(store.ReadAccount("s/id_token"), (TokenStore::Read{Kind::kFound, "tok"}));
  EXPECT_EQ(backend.Get(kDP, service, "s/id_token"), "tok");
  EXPECT_EQ(backend.Get(kLegacy, service, "s/id_token"), "tok");  // stays until a delete

  // A copy that fails is logged and the value still returned.
  PutLegacy("s/refresh_token", "r");
  backend.Force(kDP, Op::kAdd, SecretStatus::kFailure, 9);
  EXPECT_EQ(store.Load("s/refresh_token"), "r");
  EXPECT_EQ(Lines().back(), "keychain.relocation.failed action=keep_legacy key=refresh_token");
  backend.Unforce(kDP, Op::kAdd);

  // Bare names carry no owner. The identity token's subject, "owner", is what ties all four items
  // to a user.
  for (const char* key : {"access_token", "refresh_token", "id_token", "token_expiry"}) {
    PutLegacy(key, key == std::string("id_token") ? IdToken("owner") : "v");
  }
  // The subject differs from the id given, so another user's sign-out must leave the bare items
  // alone.
  store.DeleteAll("someone-else");
  EXPECT_EQ(backend.Get(kLegacy, service, "access_token"), "v");
  store.Save(TokenStore::Key::kAccessToken, "mine", "owner");
  store.DeleteAll("owner");
  EXPECT_EQ(backend.Get(kDP, service, "owner/access_token"), std::nullopt);
  for (const char* key : {"access_token", "refresh_token", "id_token", "token_expiry"}) {
    EXPECT_EQ(backend.Get(kLegacy, service, key), std::nullopt) << key;
    EXPECT_EQ(backend.Get(kDP, service, key), std::nullopt) << key;  // the copy made on reading
  }
}

TEST_F(TokenStoreTest, Migration) {
  // Nothing to move.
  EXPECT_EQ(store.MigrateLegacySession(), std::nullopt);
  // Without a readable subject there is no user to move the items to, so migration gives up
  // without logging.
  PutLegacy("id_token", "not a token");
  EXPECT_EQ(store.MigrateLegacySession(), std::nullopt);
  for (const auto& line : Lines()) EXPECT_EQ(line.find("migration"), std::string::npos) << line;
  store.Delete("id_token");  // and the copy its read made

  // Access and identity tokens only; the subject's own access token already exists and wins.
  backend.Put(kLegacy, service, "id_token", IdToken("sub-9"));
  PutLegacy("access_token", "legacy-at");
  // The user's own slot is filled before the move. It must survive, since the bare item may hold
  // an older token.
  store.Save(TokenStore::Key::kAccessToken, "current-at", "sub-9");
  EXPECT_EQ(store.MigrateLegacySession(), "sub-9");
  EXPECT_EQ(Lines().back(), "keychain.migration.applied");
  EXPECT_EQ(store.Load(TokenStore::Key::kAccessToken, "sub-9"), "current-at");
  EXPECT_EQ(store.Load(TokenStore::Key::kIDToken, "sub-9"), IdToken("sub-9"));
  EXPECT_EQ(store.Load(TokenStore::Key::kRefreshToken, "sub-9"), std::nullopt);
  for (const char* key : {"access_token", "id_token"}) {
    EXPECT_EQ(backend.Get(kLegacy, service, key), std::nullopt) << key;
    EXPECT_EQ(backend.Get(kDP, service, key), std::nullopt) << key;
  }

  // A write that fails stops the move and leaves the legacy items for the next launch.
  backend.Put(kLegacy, service, "id_token", IdToken("sub-7"));
  PutLegacy("refresh_token", "legacy-rt");
  // The refresh token cannot be written, and the log names that key. The bare items must stay, or
  // the session would be lost.
  backend.Force(kDP, Op::kAdd, SecretStatus::kFailure, 1);
  EXPECT_EQ(store.MigrateLegacySession(), std::nullopt);
  EXPECT_EQ(Lines().back(), "keychain.migration.write_failed action=keep_legacy key=refresh_token");
  EXPECT_EQ(backend.Get(kLegacy, service, "refresh_token"), "legacy-rt");

  // An unreadable slot stops it too.
  backend.Unforce(kDP, Op::kAdd);
  // A lone 0xC3 starts a two-byte UTF-8 sequence that never ends, so the slot holds something that
  // cannot be read. Migration must not overwrite it.
  backend.Put(kDP, service, "sub-7/refresh_token", "\xc3");
  EXPECT_EQ(store.MigrateLegacySession(), std::nullopt);
  EXPECT_EQ(Lines().back(),
            "keychain.migration.skipped reason=slot_read_unknown key=refresh_token");
  EXPECT_EQ(backend.Get(kLegacy, service, "id_token"), IdToken("sub-7"));
}

TEST(TokenStoreWorker, RunsOffTheLoopAndAnswersOnIt) {
  MainLoop loop;
  MemorySecretBackend backend;
  TokenStore store(backend, "svc", Logger());
  // Declared after loop, backend and store, so it is destroyed before the things it refers to.
  TokenStoreWorker worker(
      store, [&loop](std::function<void()> fn) { loop.PostFromAnyThread(std::move(fn)); });
  const auto main_thread = std::this_thread::get_id();
  std::thread::id job_thread, answer_thread;
  std::optional<std::string> loaded;
  asio::co_spawn(
      loop.executor(),
      [&]() -> asio::awaitable<void> {
        co_await worker.Run<bool>([&](TokenStore& s) {
          // Written on the worker's thread and read by the test only after the loop has ended,
          // once the answer has come back.
          job_thread = std::this_thread::get_id();
          return s.Save(TokenStore::Key::kIDToken, "t", "u");
        });
        loaded = co_await worker.Run<std::optional<std::string>>(
            [](TokenStore& s) { return s.Load(TokenStore::Key::kIDToken, "u"); });
        answer_thread = std::this_thread::get_id();
        // Both answers are in, so Run below can return and the checks can start.
        loop.Stop();
      },
      asio::detached);
  loop.Run();
  EXPECT_EQ(loaded, "t");
  EXPECT_NE(job_thread, main_thread);
  EXPECT_EQ(answer_thread, main_thread);
}

}  // namespace
}  // namespace corvane::app::auth
