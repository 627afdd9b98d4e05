#pragma once
// What a SOCKS5 client says before its connection is relayed (RFC 1928 greeting and request,
// RFC 1929 user name and password), read as exact-length pieces: the proxy reads the bytes
// that Need asks for, hands them to Feed and writes what Feed answers. Kept apart from the
// socket so that every byte sequence can be tried against it.
//
//   socks5::Negotiation n(auth ? &*auth : nullptr);
//   while (!n.Finished()) {
//     read exactly n.Need() bytes into buf;
//     write n.Feed(buf) to the client;
//   }
//   if (n.Err()) close; else dial n.Dst().host, n.Dst().port

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "userspace/proxy_auth.h"

namespace corvane::userspace::socks5 {

struct Destination {
  std::string host;  // IPv4 or IPv6 text, or a name exactly as received
  std::uint16_t port = 0;
};

class Negotiation {
 public:
  // With credentials (the caller's, outliving this) the only method offered is user name and
  // password; without, the only one is "no authentication".
  explicit Negotiation(const ProxyAuth* credentials);

  // Bytes the next read must deliver, exactly; 0 once finished.
  std::size_t Need() const { return finished_ ? 0 : need_; }
  // Takes the bytes of that read and returns what to write to the client before the next
  // one: a method choice, a credentials status or a failure reply; often nothing. Valid until
  // the next call.
  std::span<const std::uint8_t> Feed(std::span<const std::uint8_t> in);

  bool Finished() const { return finished_; }
  // Once finished: why the client is refused (the reply it gets, if any, was the last Feed's
  // answer), or no error.
  const base::Error& Err() const { return err_; }
  // Once finished without an error: where to connect.
  const Destination& Dst() const { return dst_; }

 private:
  enum class State {
    kGreeting,
    kMethods,
    kAuthHeader,
    kUser,
    kPasswordLength,
    kPassword,
    kRequest,
    kIPv4,
    kNameLength,
    kName,
    kIPv6,
    kPort
  };
  void Step(std::span<const std::uint8_t> in);
  void Expect(State s, std::size_t n);
  void Fail(std::string_view message);
  void Refuse(std::uint8_t rep, std::string_view message);

  const ProxyAuth* credentials_;
  State state_ = State::kGreeting;
  std::size_t need_ = 2;
  bool finished_ = false;
  base::Error err_;
  Destination dst_;
  std::string user_;
  std::vector<std::uint8_t> out_;
};

// A reply to a request: version 5, the code, the bound address (an IPv4 address also when
// given in its IPv6-mapped form; none as 0.0.0.0, with port 0) and port.
std::vector<std::uint8_t> Reply(std::uint8_t rep, base::AddrPort bound);

}  // namespace corvane::userspace::socks5
