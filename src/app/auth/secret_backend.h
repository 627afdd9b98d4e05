#pragma once
// Where the token store keeps its items: two stores of secret items named by service and
// account. On the desktop it is the Secret Service (libsecret over the session bus), whose
// "data-protection" and "legacy" stores are two item schemas of the application; unit tests
// use the memory backend. Calls block and are made off the main thread.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace corvane::app::auth {

enum class SecretStore { kDataProtection, kLegacy };

enum class SecretStatus {
  kSuccess,
  kDuplicate,  // an add found the item already there
  kNotFound,
  kUnavailable,  // no Secret Service on the bus, or its collection stays locked
  kFailure,      // anything else; the code says what
};

struct SecretResult {
  SecretStatus status = SecretStatus::kSuccess;
  int code = 0;      // the backend's own code, for logs
  std::string data;  // what a successful read found (bytes as stored)
};

class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  // Adds the item; kDuplicate when one of that service and account exists, never replacing.
  virtual SecretResult Add(SecretStore store, const std::string& service,
                           const std::string& account, std::string_view value) = 0;
  virtual SecretResult Read(SecretStore store, const std::string& service,
                            const std::string& account) = 0;
  virtual SecretResult Delete(SecretStore store, const std::string& service,
                              const std::string& account) = 0;
};

// Items in memory, with statuses a test can force per store and operation. Thread-safe.
class MemorySecretBackend final : public SecretBackend {
 public:
  enum class Op { kAdd, kRead, kDelete };

  SecretResult Add(SecretStore store, const std::string& service, const std::string& account,
                   std::string_view value) override;
  SecretResult Read(SecretStore store, const std::string& service,
                    const std::string& account) override;
  SecretResult Delete(SecretStore store, const std::string& service,
                      const std::string& account) override;

  // Every later call of op on store answers status (code as given) without touching items.
  void Force(SecretStore store, Op op, SecretStatus status, int code = 0);
  void Unforce(SecretStore store, Op op);
  // Direct access for tests: the stored bytes, which need not be UTF-8.
  void Put(SecretStore store, const std::string& service, const std::string& account,
           std::string value);
  std::optional<std::string> Get(SecretStore store, const std::string& service,
                                 const std::string& account) const;
  std::size_t Count(SecretStore store) const;
  int Calls(SecretStore store, Op op) const;

 private:
  using Key = std::tuple<SecretStore, std::string, std::string>;
  mutable std::mutex mu_;
  std::map<Key, std::string> items_;
  std::map<std::pair<SecretStore, Op>, SecretResult> forced_;
  std::map<std::pair<SecretStore, Op>, int> calls_;
  std::optional<SecretResult> Forced(SecretStore store, Op op);
};

}  // namespace corvane::app::auth
