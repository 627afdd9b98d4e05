#pragma once
// The Secret Service over the session bus (libsecret), the desktop's keyring. The two stores
// are two item schemas of the application, each with the attributes "service" and "account";
// items go to the default collection. No Secret Service on the bus, no session bus, or a
// collection that stays locked report kUnavailable; libsecret's file store is never used,
// whatever SECRET_BACKEND says. Calls block: make them off the main thread.

#include "app/auth/secret_backend.h"

namespace corvane::app::auth {

class SecretServiceBackend final : public SecretBackend {
 public:
  SecretResult Add(SecretStore store, const std::string& service, const std::string& account,
                   std::string_view value) override;
  SecretResult Read(SecretStore store, const std::string& service,
                    const std::string& account) override;
  SecretResult Delete(SecretStore store, const std::string& service,
                      const std::string& account) override;
};

}  // namespace corvane::app::auth
