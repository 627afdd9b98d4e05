/*
 * Keeps the tokens of each account as secret items in two backend stores, and runs such operations
 * on a worker thread. Writes end in the Save that takes an account name and reads in ReadAccount;
 * both try the data-protection store until it answers kUnavailable, which sets
 * data_protection_unavailable_ and sends later calls straight to the legacy store. The overloads
 * that take a key and a subject build the account name and forward to these. MigrateLegacySession
 * and DeleteAll also handle items under a bare key name, whose owner is known only from the
 * identity token among them. The worker's queue and stop flag are shared between threads under
 * mu_.
 */
#include "app/auth/token_store.h"

#include <ctime>

#include "app/auth/jwt.h"
#include "base/utf8.h"
#include "paths/paths.h"

namespace corvane::app::auth {
namespace {

using std::chrono::system_clock;

constexpr std::string_view kDataProtectionUnavailable = "keychain.data_protection.unavailable";

// The key an account names: its last non-empty part split at "/", so that no log line carries
// the subject.
std::string KeyOf(std::string_view account) {
  std::string_view last;
  std::string_view rest = account;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    // Empty parts are skipped, so "u1/access_token" and "u1/access_token/" both give
    // "access_token". A bare "id_token" gives itself, and an account with no non-empty part comes
    // back whole.
    if (!part.empty()) last = part;
    if (slash == rest.npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::string(last.empty() ? account : last);
}

// Reads n decimal digits from position at, or gives -1 if one of them is not a digit. The caller
// must make sure that at + n lies within s; ParseExpiry does so by checking the length first.
int Digits(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::string_view TokenStore::KeyName(Key key) {
  switch (key) {
    case Key::kAccessToken:
      return "access_token";
    case Key::kRefreshToken:
      return "refresh_token";
    case Key::kIDToken:
      return "id_token";
    case Key::kTokenExpiry:
      return "token_expiry";
  }
  return "";
}

std::string TokenStore::ServiceName(bool under_tests) {
  std::string s(paths::kAppIdentifier);
  if (under_tests) s += ".tests";
  return s;
}

std::string TokenStore::Account(std::string_view subject, Key key) {
  std::string a(subject);
  a += '/';
  a += KeyName(key);
  return a;
}

std::string TokenStore::FormatExpiry(system_clock::time_point t) {
  // Rounds down to the whole second, so an expiry of 12:00:00.9 is stored as 12:00:00 and a
  // reloaded token does not seem to live longer than it does.
  const std::time_t secs = system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::optional<system_clock::time_point> TokenStore::ParseExpiry(std::string_view s) {
  // 2026-03-01T12:00:00Z
  if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':' || s[19] != 'Z') {
    return std::nullopt;
  }
  // The length test above keeps these reads inside the text. A part with a non-digit comes back as
  // -1 and fails the range tests that follow.
  const int year = Digits(s, 0, 4), month = Digits(s, 5, 2), day = Digits(s, 8, 2);
  const int hour = Digits(s, 11, 2), minute = Digits(s, 14, 2), second = Digits(s, 17, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // The day has had no upper limit so far: 2026-02-30 gets this far and is refused here, because
  // only the whole date tells how long the month is.
  if (!ymd.ok()) return std::nullopt;
  // The date gives midnight UTC and the time of day is added to it, with no local time zone
  // involved, which matches the gmtime_r in FormatExpiry.
  return system_clock::time_point(std::chrono::sys_days(ymd).time_since_epoch() +
                                  std::chrono::hours(hour) + std::chrono::minutes(minute) +
                                  std::chrono::seconds(second));
}

TokenStore::TokenStore(SecretBackend& backend, std::string service, Logger log)
    : backend_(backend), service_(std::move(service)), log_(std::move(log)) {}

// Nothing resets the flag, so the fallback holds for the lifetime of this object. Save and
// ReadAccount test the flag before they get here, so operations that run one at a time log the
// change once.
void TokenStore::MarkDataProtectionUnavailable() {
  data_protection_unavailable_ = true;
  log_.Info(kDataProtectionUnavailable,
            {{"reason", "missing_entitlement"}, {"fallback", "legacy"}});
}

// Writes by adding first and, only on kDuplicate, deleting the old item and adding again. The
// result of the delete is not looked at; the status of the last Add is what the caller gets.
SecretResult TokenStore::AddReplacing(SecretStore store, const std::string& account,
                                      std::string_view value) {
  SecretResult r = backend_.Add(store, service_, account, value);
  if (r.status == SecretStatus::kDuplicate) {
    backend_.Delete(store, service_, account);
    r = backend_.Add(store, service_, account, value);
  }
  return r;
}

bool TokenStore::Save(std::string_view value, const std::string& account) {
  if (!data_protection_unavailable_) {
    const SecretResult r = AddReplacing(SecretStore::kDataProtection, account, value);
    if (r.status == SecretStatus::kSuccess) return true;
    // Only kUnavailable leads on to the legacy store. Another failure ends the save with false,
    // and the flag stays unset, so the next call tries the data-protection store again.
    if (r.status != SecretStatus::kUnavailable) {
      log_.Error("keychain.write_failed",
                 {{"store", "data_protection"}, {"key", KeyOf(account)}, {"status", r.code}});
      return false;
    }
    MarkDataProtectionUnavailable();
  }
  const SecretResult r = AddReplacing(SecretStore::kLegacy, account, value);
  if (r.status == SecretStatus::kSuccess) return true;
  log_.Error("keychain.write_failed",
             {{"store", "legacy"}, {"key", KeyOf(account)}, {"status", r.code}});
  return false;
}

// Tells three outcomes apart: kAbsent means that the last store asked said kNotFound, while
// kUnknown means that an item may exist but could not be read. MigrateLegacySession depends on the
// difference, since it deletes items at its end.
TokenStore::Read TokenStore::ReadAccount(const std::string& account) {
  if (!data_protection_unavailable_) {
    const SecretResult r = backend_.Read(SecretStore::kDataProtection, service_, account);
    // A successful read whose bytes are not UTF-8 goes on to the error branch below, since
    // kSuccess is neither kUnavailable nor kNotFound, and ends as kUnknown.
    if (r.status == SecretStatus::kSuccess && base::ValidUTF8(r.data)) {
      return {Read::Kind::kFound, r.data};
    }
    if (r.status == SecretStatus::kUnavailable) {
      MarkDataProtectionUnavailable();
    } else if (r.status != SecretStatus::kNotFound) {
      // Present but unreadable: an older legacy copy must not shadow it.
      log_.Error("keychain.read_failed", {{"store", "data_protection"},
                                          {"action", "skip_legacy"},
                                          {"key", KeyOf(account)},
                                          {"status", r.code}});
      return {Read::Kind::kUnknown, {}};
    }
  }
  const SecretResult r = backend_.Read(SecretStore::kLegacy, service_, account);
  if (r.status == SecretStatus::kNotFound) return {Read::Kind::kAbsent, {}};
  if (r.status != SecretStatus::kSuccess || !base::ValidUTF8(r.data)) {
    return {Read::Kind::kUnknown, {}};
  }
  // The flag is tested again because the read above may just have set it. The legacy item stays in
  // place after the copy, and a failed copy is only logged: the value was read and is still
  // returned.
  if (!data_protection_unavailable_ && !Save(r.data, account)) {
    log_.Error("keychain.relocation.failed", {{"action", "keep_legacy"}, {"key", KeyOf(account)}});
  }
  return {Read::Kind::kFound, r.data};
}

std::optional<std::string> TokenStore::Load(const std::string& account) {
  Read r = ReadAccount(account);
  // Absent and unreadable items both become none here; code that has to tell them apart calls
  // ReadAccount.
  if (r.kind != Read::Kind::kFound) return std::nullopt;
  return std::move(r.value);
}

bool TokenStore::Save(Key key, std::string_view value, std::string_view subject) {
  return Save(value, Account(subject, key));
}

std::optional<std::string> TokenStore::Load(Key key, std::string_view subject) {
  return Load(Account(subject, key));
}

// Both stores have to be cleared: ReadAccount would find a copy left in the legacy store and write
// it back into the data-protection store.
void TokenStore::Delete(const std::string& account) {
  backend_.Delete(SecretStore::kDataProtection, service_, account);
  backend_.Delete(SecretStore::kLegacy, service_, account);
}

void TokenStore::Delete(Key key, std::string_view subject) {
  Delete(Account(subject, key));
}

void TokenStore::DeleteAll(std::string_view subject) {
  for (Key key : kKeys) Delete(key, subject);
  const Read legacy = ReadAccount(std::string(KeyName(Key::kIDToken)));
  if (legacy.kind != Read::Kind::kFound) return;
  const auto claims = JWTDecoder::Decode(legacy.value);
  // The bare items belong to one session only. Without this comparison, removing one account would
  // also delete the legacy session of another that has not been migrated yet.
  if (!claims || claims->sub != subject) return;
  for (Key key : kKeys) Delete(std::string(KeyName(key)));
}

bool TokenStore::SaveExpiry(system_clock::time_point expiry, std::string_view subject) {
  return Save(Key::kTokenExpiry, FormatExpiry(expiry), subject);
}

// Gives none alike for a missing item, one that cannot be read and text that ParseExpiry refuses.
std::optional<system_clock::time_point> TokenStore::LoadExpiry(std::string_view subject) {
  auto text = Load(Key::kTokenExpiry, subject);
  if (!text) return std::nullopt;
  return ParseExpiry(*text);
}

// Works in two passes: the first copies each bare item to its slot under the subject, the second
// deletes the bare items. A return from the first pass deletes nothing, so a later call can start
// again, with the identity token still there to name the subject.
std::optional<std::string> TokenStore::MigrateLegacySession() {
  const Read id = ReadAccount(std::string(KeyName(Key::kIDToken)));
  if (id.kind != Read::Kind::kFound) return std::nullopt;
  const auto claims = JWTDecoder::Decode(id.value);
  if (!claims || claims->sub.empty()) return std::nullopt;
  const std::string& subject = claims->sub;
  for (Key key : kKeys) {
    const std::string name(KeyName(key));
    const Read legacy = ReadAccount(name);
    if (legacy.kind == Read::Kind::kUnknown) {
      log_.Error("keychain.migration.skipped", {{"reason", "legacy_read_unknown"}, {"key", name}});
      return std::nullopt;
    }
    // A key the old session lacks does not stop the move; a session without a refresh token still
    // migrates.
    if (legacy.kind == Read::Kind::kAbsent) continue;
    const Read slot = ReadAccount(Account(subject, key));
    if (slot.kind == Read::Kind::kUnknown) {
      log_.Error("keychain.migration.skipped", {{"reason", "slot_read_unknown"}, {"key", name}});
      return std::nullopt;
    }
    // A slot that already holds a value keeps it, and the bare one is dropped in the pass below.
    // This also makes a repeat work: if the third key failed last time, the first two slots are
    // found filled and are passed over.
    if (slot.kind == Read::Kind::kAbsent && !Save(legacy.value, Account(subject, key))) {
      log_.Error("keychain.migration.write_failed", {{"action", "keep_legacy"}, {"key", name}});
      return std::nullopt;
    }
  }
  for (Key key : kKeys) Delete(std::string(KeyName(key)));
  log_.Info("keychain.migration.applied");
  return subject;
}

// ---- Worker ----

TokenStoreWorker::TokenStoreWorker(TokenStore& store, PostBack post_back)
    : store_(store), post_back_(std::move(post_back)), thread_([this] { Loop(); }) {}

TokenStoreWorker::~TokenStoreWorker() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that Loop cannot test its condition, miss the change and then wait
    // through the notification.
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void TokenStoreWorker::Enqueue(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void TokenStoreWorker::Loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Tested after the wait instead of stopping_: with two jobs queued at shutdown, both still
      // run before the thread ends.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs with the lock released, so Enqueue does not block the main loop while a job waits on
    // the backend.
    job();
  }
}

}  // namespace corvane::app::auth
