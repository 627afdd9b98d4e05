#include "extension/resolve.h"

#include <netdb.h>
#include <sys/socket.h>

namespace corvane::extension {

std::optional<std::string> ResolveFirstAddress(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) {
    if (list) ::freeaddrinfo(list);
    return std::nullopt;
  }
  char buf[1025] = {};
  const int rc =
      ::getnameinfo(list->ai_addr, list->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST);
  ::freeaddrinfo(list);
  if (rc != 0) return std::nullopt;
  return std::string(buf);
}

}  // namespace corvane::extension
