#pragma once
// The credentials both local proxies demand when configured. The networking settings read them
// from the environment; the proxies only compare against them.

#include <string>
#include <string_view>

namespace corvane::userspace {

struct ProxyAuth {
  std::string username;
  std::string password;

  // Both must match. The comparison takes the same time wherever the texts differ, and the
  // password is compared even when the user name already differs.
  bool Matches(std::string_view user, std::string_view pass) const;
};

}  // namespace corvane::userspace
