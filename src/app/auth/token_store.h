#pragma once
// The sign-in tokens of every signed-in account, one secret item per account and key: service
// the application's identifier (".tests" appended under tests), account "<subject>/<key>".
// Items go to the data-protection store; when the backend reports it unavailable the store
// falls back to the legacy one for the rest of the run. Items found only in the legacy store
// are copied into the data-protection store. Tokens never go to a plain file: without a
// Secret Service a save fails. Log lines name the key only, never the subject or a token.
//
// The operations block: TokenStoreWorker runs them on its own thread, one at a time, and hands
// the results back to the main loop.

#include <array>
#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/auth/secret_backend.h"
#include "app/log.h"

namespace corvane::app::auth {

class TokenStore {
 public:
  enum class Key { kAccessToken, kRefreshToken, kIDToken, kTokenExpiry };
  // Every loop over the keys goes in this order.
  static constexpr std::array<Key, 4> kKeys = {Key::kAccessToken, Key::kRefreshToken, Key::kIDToken,
                                               Key::kTokenExpiry};
  static std::string_view KeyName(Key key);

  struct Read {
    enum class Kind { kFound, kAbsent, kUnknown };
    Kind kind = Kind::kAbsent;
    std::string value;  // kFound only
    friend bool operator==(const Read&, const Read&) = default;
  };

  // The application identifier, with ".tests" under tests.
  static std::string ServiceName(bool under_tests);
  static std::string Account(std::string_view subject, Key key);
  // "YYYY-MM-DDTHH:MM:SSZ" in UTC, whole seconds; parsing takes exactly that form.
  static std::string FormatExpiry(std::chrono::system_clock::time_point t);
  static std::optional<std::chrono::system_clock::time_point> ParseExpiry(std::string_view text);

  TokenStore(SecretBackend& backend, std::string service, Logger log);

  bool Save(std::string_view value, const std::string& account);
  Read ReadAccount(const std::string& account);
  std::optional<std::string> Load(const std::string& account);
  bool Save(Key key, std::string_view value, std::string_view subject);
  std::optional<std::string> Load(Key key, std::string_view subject);
  // From both stores, whatever the fallback says.
  void Delete(const std::string& account);
  void Delete(Key key, std::string_view subject);
  // The subject's four items, and the legacy bare items when the legacy identity token names
  // this subject.
  void DeleteAll(std::string_view subject);
  bool SaveExpiry(std::chrono::system_clock::time_point expiry, std::string_view subject);
  std::optional<std::chrono::system_clock::time_point> LoadExpiry(std::string_view subject);
  // Moves the bare items of the earlier single-session layout under the subject of their
  // identity token; that subject when done, none otherwise (items stay for the next try).
  std::optional<std::string> MigrateLegacySession();

  bool DataProtectionUnavailable() const { return data_protection_unavailable_; }
  const std::string& Service() const { return service_; }

 private:
  SecretResult AddReplacing(SecretStore store, const std::string& account, std::string_view value);
  void MarkDataProtectionUnavailable();
  SecretBackend& backend_;
  std::string service_;
  Logger log_;
  std::atomic<bool> data_protection_unavailable_{false};
};

// Runs token-store operations on one worker thread, in order; each result comes back to the
// main loop through post_back (MainLoop::PostFromAnyThread: a plain post from another thread
// would not wake a loop that Qt drives).
class TokenStoreWorker {
 public:
  using PostBack = std::function<void(std::function<void()>)>;
  TokenStoreWorker(TokenStore& store, PostBack post_back);
  // Finishes the jobs already queued, then joins the thread.
  ~TokenStoreWorker();
  TokenStoreWorker(const TokenStoreWorker&) = delete;
  TokenStoreWorker& operator=(const TokenStoreWorker&) = delete;

  // co_await worker.Run<bool>([&](TokenStore& s) { return s.Save(...); });
  template <class R>
  boost::asio::awaitable<R> Run(std::function<R(TokenStore&)> job) {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                       void(std::exception_ptr, R)>(
        [this, job = std::move(job)](auto handler) mutable {
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          Enqueue([this, job = std::move(job), shared] {
            std::exception_ptr error;
            std::optional<R> result;
            try {
              result.emplace(job(store_));
            } catch (...) {
              error = std::current_exception();
            }
            post_back_([shared, error, result = std::move(result)]() mutable {
              std::move (*shared)(error, error ? R() : std::move(*result));
            });
          });
        },
        boost::asio::use_awaitable);
  }

 private:
  void Enqueue(std::function<void()> job);
  void Loop();
  TokenStore& store_;
  PostBack post_back_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace corvane::app::auth
