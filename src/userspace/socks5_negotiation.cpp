/*
 * Runs the server side of a SOCKS5 handshake as a state machine with no I/O. Feed passes each
 * piece to Step, which checks it, may put an answer in out_, and calls Expect to name the next
 * state and its length. The path is greeting, methods, optionally user name and password, then the
 * request, an address and a port. Fail ends it without adding an answer, while Refuse adds a
 * failure reply first. Reply is also used by the proxy for the outcome of the dial.
 */
#include "userspace/socks5_negotiation.h"

#include <array>

#include "base/format.h"

namespace corvane::userspace::socks5 {

namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kAuthVersion = 1;
constexpr std::uint8_t kMethodNone = 0x00;
constexpr std::uint8_t kMethodUserPass = 0x02;
constexpr std::uint8_t kNoAcceptable = 0xFF;
constexpr std::uint8_t kConnect = 1;
constexpr std::uint8_t kRepCommandNotSupported = 7;
constexpr std::uint8_t kRepAddressNotSupported = 8;

}  // namespace

Negotiation::Negotiation(const ProxyAuth* credentials) : credentials_(credentials) {}

// The returned span points into out_, which the next call clears. Once finished, further input is
// ignored and the answer is empty.
std::span<const std::uint8_t> Negotiation::Feed(std::span<const std::uint8_t> in) {
  out_.clear();
  if (finished_) return out_;
  Step(in);
  // Steps that read nothing (an empty list or name) follow at once.
  while (!finished_ && need_ == 0) Step({});
  return out_;
}

void Negotiation::Expect(State s, std::size_t n) {
  state_ = s;
  need_ = n;
}

void Negotiation::Fail(std::string_view message) {
  finished_ = true;
  err_ = base::Error::New(std::string(message));
}

// Only for failures from the request onwards, where the client expects a full reply rather than a
// two-byte status.
void Negotiation::Refuse(std::uint8_t rep, std::string_view message) {
  const std::vector<std::uint8_t> r = Reply(rep, base::AddrPort());
  out_.insert(out_.end(), r.begin(), r.end());
  Fail(message);
}

void Negotiation::Step(std::span<const std::uint8_t> in) {
  // Guards the indexing below: each state may read in[0] up to in[need_ - 1] without further
  // checks.
  if (in.size() != need_) {
    Fail("socks: short read");
    return;
  }
  switch (state_) {
    case State::kGreeting:
      if (in[0] != kVersion) {
        finished_ = true;
        err_ = base::Errorf("socks: unsupported version %d", int{in[0]});
        return;
      }
      Expect(State::kMethods, in[1]);
      return;
    case State::kMethods: {
      // Exactly one method is acceptable, so with credentials set a client offering only "no
      // authentication" is refused. An empty list is refused as well.
      const std::uint8_t want = credentials_ ? kMethodUserPass : kMethodNone;
      bool offered = false;
      for (std::uint8_t m : in) offered |= m == want;
      if (!offered) {
        out_ = {kVersion, kNoAcceptable};
        Fail("socks: no acceptable auth method");
        return;
      }
      out_ = {kVersion, want};
      if (credentials_) {
        Expect(State::kAuthHeader, 2);
      } else {
        Expect(State::kRequest, 4);
      }
      return;
    }
    case State::kAuthHeader:
      if (in[0] != kAuthVersion) {
        finished_ = true;
        err_ = base::Errorf("socks: unsupported auth version %d", int{in[0]});
        return;
      }
      Expect(State::kUser, in[1]);
      return;
    case State::kUser:
      // Kept because the password arrives in a later piece and both are checked together; cleared
      // right after the check.
      user_.assign(in.begin(), in.end());
      Expect(State::kPasswordLength, 1);
      return;
    case State::kPasswordLength:
      Expect(State::kPassword, in[0]);
      return;
    case State::kPassword: {
      const std::string_view password(reinterpret_cast<const char*>(in.data()), in.size());
      const bool ok = credentials_->Matches(user_, password);
      user_.clear();
      if (!ok) {
        out_ = {kAuthVersion, 1};
        Fail("socks: authentication failed");
        return;
      }
      out_ = {kAuthVersion, 0};
      Expect(State::kRequest, 4);
      return;
    }
    case State::kRequest:
      // The reserved byte is not looked at.
      if (in[0] != kVersion) {
        Fail("socks: bad request version");
        return;
      }
      if (in[1] != kConnect) {
        Refuse(kRepCommandNotSupported, "socks: unsupported command");
        return;
      }
      // The address type sets the next length: 4 bytes for IPv4, 16 for IPv6, or a length byte
      // followed by that many bytes of name.
      switch (in[3]) {
        case 1:
          Expect(State::kIPv4, 4);
          return;
        case 3:
          Expect(State::kNameLength, 1);
          return;
        case 4:
          Expect(State::kIPv6, 16);
          return;
        default:
          Refuse(kRepAddressNotSupported, "socks: unsupported address type");
          return;
      }
    case State::kIPv4:
      dst_.host =
          base::Addr::From4(std::array<std::uint8_t, 4>{in[0], in[1], in[2], in[3]}).String();
      Expect(State::kPort, 2);
      return;
    case State::kNameLength:
      Expect(State::kName, in[0]);
      return;
    case State::kName:
      dst_.host.assign(in.begin(), in.end());
      Expect(State::kPort, 2);
      return;
    case State::kIPv6: {
      std::array<std::uint8_t, 16> a16;
      std::copy(in.begin(), in.end(), a16.begin());
      dst_.host = base::Addr::From16(a16).String();
      Expect(State::kPort, 2);
      return;
    }
    case State::kPort:
      // Network byte order: bytes 1 and 187 give 1 * 256 + 187 = 443.
      dst_.port = static_cast<std::uint16_t>(in[0] << 8 | in[1]);
      // An empty name gets this far because kName accepts zero bytes; it is refused here together
      // with port 0.
      if (dst_.port == 0 || dst_.host.empty()) {
        Refuse(kRepAddressNotSupported, "socks: bad destination");
        return;
      }
      finished_ = true;
      return;
  }
}

std::vector<std::uint8_t> Reply(std::uint8_t rep, base::AddrPort bound) {
  std::vector<std::uint8_t> r{kVersion, rep, 0};
  base::Addr a = bound.Addr();
  // Unmapped first, so that a mapped address is sent as type 1 with 4 bytes instead of type 4 with
  // 16.
  if (a.IsValid() && a.Is4In6()) a = a.Unmap();
  if (a.IsValid() && a.Is6()) {
    r.push_back(4);
    const auto b = a.As16();
    r.insert(r.end(), b.begin(), b.end());
  } else {
    r.push_back(1);
    if (a.IsValid()) {
      const auto b = a.As4();
      r.insert(r.end(), b.begin(), b.end());
    } else {
      r.resize(r.size() + 4, 0);
    }
  }
  const std::uint16_t port = a.IsValid() ? bound.Port() : 0;
  r.push_back(static_cast<std::uint8_t>(port >> 8));
  r.push_back(static_cast<std::uint8_t>(port));
  return r;
}

}  // namespace corvane::userspace::socks5
