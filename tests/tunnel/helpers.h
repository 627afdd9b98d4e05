#pragma once
// Helpers of the engine tests: a device double that records every configuration call, and
// route operations that record and fail on demand.

#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tunnel/engine.h"
#include "tunnel/relay_internal.h"
#include "wireguard/wire/helpers.h"

namespace corvane::tunnel {

namespace testing {

using wireguard::wire::testing::CaptureLog;
using wireguard::wire::testing::ScopedCaptureLog;

// A fresh private key, and the public key of one, in the configuration's Base64 form.
inline std::string NewKeyBase64() {
  return wireguard::keys::GenerateKey()->Base64();
}
inline std::string PubBase64(const std::string& priv) {
  return wireguard::keys::ParsePrivateKeyBase64(priv)->Public()->Base64();
}

// Records calls as "add <name>", "replace <name> <endpoint>", "remove <name>" where name is
// the first 8 hex digits of the key; keys listed in failAdd/failReplace/failRemove fail.
class RecordingDevice final : public DeviceConfigurer {
 public:
  base::Error AddPeer(const PublicKey& key, std::string_view endpoint,
                      std::span<const std::string> ips) override {
    return Record("add " + key.Short() + " " + std::string(endpoint) + " " + Join(ips), fail_add,
                  key);
  }
  base::Error RemovePeer(const PublicKey& key) override {
    return Record("remove " + key.Short(), fail_remove, key);
  }
  base::Error ReplacePeer(const PublicKey& key, std::string_view endpoint,
                          std::span<const std::string> ips) override {
    return Record("replace " + key.Short() + " " + std::string(endpoint) + " " + Join(ips),
                  fail_replace, key);
  }
  base::Error UpdateEndpoint(const PublicKey& key, std::string_view endpoint) override {
    return Record("endpoint " + key.Short() + " " + std::string(endpoint), {}, key);
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::set<std::string> fail_add, fail_replace, fail_remove;  // short key forms

 private:
  static std::string Join(std::span<const std::string> ips) {
    std::string out;
    for (const auto& ip : ips) out += (out.empty() ? "" : ",") + ip;
    return out;
  }
  base::Error Record(std::string call, const std::set<std::string>& fail, const PublicKey& key) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
    if (fail.count(key.Short())) return base::Error::New("refused");
    return {};
  }
};

// Route operations that keep a table: Add of a prefix already in it fails with EEXIST (as the
// kernel's), addFails and delFails fail with EIO. Throw routes share the table as
// "throw <prefix>".
class TableRouteOps final : public RouteOps {
 public:
  base::Error Add(std::string_view, base::Prefix p) override { return AddKey(p.String()); }
  base::Error Del(std::string_view, base::Prefix p) override { return DelKey(p.String()); }
  base::Error AddThrow(base::Prefix p) override { return AddKey("throw " + p.String()); }
  base::Error DelThrow(base::Prefix p) override { return DelKey("throw " + p.String()); }
  base::Result<std::vector<base::Prefix>> Throws() override {
    std::lock_guard lock(mu);
    std::vector<base::Prefix> out;
    for (const std::string& t : table) {
      if (t.rfind("throw ", 0) == 0) out.push_back(*base::ParsePrefix(t.substr(6)));
    }
    return out;
  }
  std::mutex mu;
  std::set<std::string> table, add_fails, del_fails;
  std::vector<std::string> adds, dels;

 private:
  base::Error AddKey(const std::string& key) {
    std::lock_guard lock(mu);
    adds.push_back(key);
    if (add_fails.count(key)) return base::Error::Wrap("route add", base::Error::FromErrno(EIO));
    if (!table.insert(key).second)
      return base::Error::Wrap("route add", base::Error::FromErrno(EEXIST));
    return {};
  }
  base::Error DelKey(const std::string& key) {
    std::lock_guard lock(mu);
    dels.push_back(key);
    if (del_fails.count(key)) return base::Error::Wrap("route delete", base::Error::FromErrno(EIO));
    table.erase(key);
    return {};
  }
};

}  // namespace testing
}  // namespace corvane::tunnel
