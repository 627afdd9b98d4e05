#include "userspace/proxy_auth.h"

namespace corvane::userspace {

namespace {

// Equal length first, then every byte pair folded into one accumulator.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

}  // namespace

bool ProxyAuth::Matches(std::string_view user, std::string_view pass) const {
  // Both comparisons always run: & rather than &&.
  const bool user_ok = ConstantTimeEqual(user, username);
  const bool password_ok = ConstantTimeEqual(pass, password);
  return user_ok & password_ok;
}

}  // namespace corvane::userspace
