/*
 * Keeps secret items in one map keyed by store, service and account, so equal names in the two
 * stores stay apart. Add, Read and Delete each take the mutex and then ask Forced, which counts
 * the call and may answer before the map is touched. The other public methods set up or inspect
 * the same maps under that mutex and leave the call counts alone.
 */
#include "app/auth/secret_backend.h"

namespace corvane::app::auth {

// Needs mu_ held by the caller: it takes no lock, and locking again here would be undefined for a
// std::mutex. The count rises before the lookup, so calls with a forced answer are counted too.
std::optional<SecretResult> MemorySecretBackend::Forced(SecretStore store, Op op) {
  ++calls_[{store, op}];
  auto it = forced_.find({store, op});
  if (it == forced_.end()) return std::nullopt;
  return it->second;
}

SecretResult MemorySecretBackend::Add(SecretStore store, const std::string& service,
                                      const std::string& account, std::string_view value) {
  std::lock_guard lock(mu_);
  if (auto f = Forced(store, Op::kAdd)) return *f;
  // try_emplace leaves a present value alone: after adding "a" and then "b" under one key, the
  // second call gives kDuplicate and Read still finds "a".
  auto [it, added] = items_.try_emplace({store, service, account}, value);
  if (!added) return {SecretStatus::kDuplicate, 0, {}};
  return {};
}

SecretResult MemorySecretBackend::Read(SecretStore store, const std::string& service,
                                       const std::string& account) {
  std::lock_guard lock(mu_);
  if (auto f = Forced(store, Op::kRead)) return *f;
  auto it = items_.find({store, service, account});
  if (it == items_.end()) return {SecretStatus::kNotFound, 0, {}};
  return {SecretStatus::kSuccess, 0, it->second};
}

SecretResult MemorySecretBackend::Delete(SecretStore store, const std::string& service,
                                         const std::string& account) {
  std::lock_guard lock(mu_);
  if (auto f = Forced(store, Op::kDelete)) return *f;
  if (items_.erase({store, service, account}) == 0) return {SecretStatus::kNotFound, 0, {}};
  return {};
}

void MemorySecretBackend::Force(SecretStore store, Op op, SecretStatus status, int code) {
  std::lock_guard lock(mu_);
  // Replaces an earlier forced answer for the pair. The data is empty, so a forced kSuccess makes
  // Read succeed with no bytes.
  forced_[{store, op}] = SecretResult{status, code, {}};
}

void MemorySecretBackend::Unforce(SecretStore store, Op op) {
  std::lock_guard lock(mu_);
  forced_.erase({store, op});
}

void MemorySecretBackend::Put(SecretStore store, const std::string& service,
                              const std::string& account, std::string value) {
  std::lock_guard lock(mu_);
  items_[{store, service, account}] = std::move(value);
}

std::optional<std::string> MemorySecretBackend::Get(SecretStore store, const std::string& service,
                                                    const std::string& account) const {
  std::lock_guard lock(mu_);
  auto it = items_.find({store, service, account});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::size_t MemorySecretBackend::Count(SecretStore store) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [key, value] : items_) {
    if (std::get<0>(key) == store) ++n;
  }
  return n;
}

int MemorySecretBackend::Calls(SecretStore store, Op op) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find({store, op});
  // Looks up with find because operator[] would insert an entry, which a const method cannot do.
  return it == calls_.end() ? 0 : it->second;
}

}  // namespace corvane::app::auth
