/*
 * Encodes STUN binding requests and decodes the replies byte by byte, in network order. A caller
 * draws a transaction id, sends the request built around it and gives the reply with the same id
 * to the parser, which checks the header before it walks the attributes. The quick test for a
 * shared socket looks only at length, type and cookie, so a message that passes it can still fail
 * the full parse. No state is kept between calls, and the byte readers check no bounds: their
 * callers test lengths first.
 */
#include "stun/message.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/format.h"

namespace corvane::stun {
namespace {

std::uint16_t Be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

std::uint32_t Be32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | std::uint32_t{b[at + 3]};
}

// The port is masked with the cookie's upper half, the address with all of it: port bytes 0xA147 ^
// 0x2112 give 0x8055 (32853), address 0xE112A643 ^ 0x2112A442 gives 0xC0000201.
base::Result<base::AddrPort> ParseXorMappedAddress(std::span<const std::uint8_t> v) {
  if (v.size() < 8) return base::Error::New("xor-mapped-address too short");
  if (v[1] != 1) return base::Errorf("xor-mapped-address: unsupported family %d", int{v[1]});
  const auto port = static_cast<std::uint16_t>(Be16(v, 2) ^ (kMagicCookie >> 16));
  return base::AddrPort(base::Addr::From4(Be32(v, 4) ^ kMagicCookie), port);
}

base::Result<base::AddrPort> ParseMappedAddress(std::span<const std::uint8_t> v) {
  if (v.size() < 8) return base::Error::New("mapped-address too short");
  if (v[1] != 1) return base::Errorf("mapped-address: unsupported family %d", int{v[1]});
  return base::AddrPort(base::Addr::From4(Be32(v, 4)), Be16(v, 2));
}

base::Result<base::AddrPort> ParseAttributes(std::span<const std::uint8_t> b) {
  std::optional<base::AddrPort> mapped;
  std::size_t at = 0;
  // at never passes b.size(), because the step is checked before it is added; otherwise this
  // unsigned subtraction would wrap.
  while (b.size() - at >= 4) {
    const std::uint16_t type = Be16(b, at);
    const std::size_t len = Be16(b, at + 2);
    if (b.size() - at - 4 < len) break;
    const auto value = b.subspan(at + 4, len);
    if (type == kAttrXorMappedAddress) {
      if (auto ep = ParseXorMappedAddress(value)) return *ep;
    } else if (type == kAttrMappedAddress) {
      if (auto ep = ParseMappedAddress(value)) mapped = *ep;
    }
    // Values are padded to four bytes; a last attribute may come without its padding.
    const std::size_t step = 4 + ((len + 3) & ~std::size_t{3});
    // A value of 5 bytes takes 8 with padding, so its step is 12. If those bytes are not there,
    // this was the last attribute.
    if (b.size() - at < step) break;
    at += step;
  }
  if (mapped) return *mapped;
  return base::Error::New("no mapped address attribute in stun response");
}

}  // namespace

bool IsBindingResponse(std::span<const std::uint8_t> p) {
  if (p.size() < kHeaderSize) return false;
  if (p[4] != 0x21 || p[5] != 0x12 || p[6] != 0xA4 || p[7] != 0x42) return false;
  return p[0] == 0x01 && (p[1] == 0x01 || p[1] == 0x11);
}

base::Result<TxID> NewTransactionID() {
  TxID id;
  std::size_t got = 0;
  // getrandom may be interrupted by a signal or deliver fewer bytes than asked, so the loop
  // continues from what it already has.
  while (got < id.size()) {
    const ssize_t n = ::getrandom(id.data() + got, id.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno);
    }
    got += static_cast<std::size_t>(n);
  }
  return id;
}

std::array<std::uint8_t, kHeaderSize> BuildBindingRequest(const TxID& id) {
  std::array<std::uint8_t, kHeaderSize> m{};
  m[0] = kBindingRequest >> 8;
  m[1] = kBindingRequest & 0xff;
  // Bytes 2-3: no attributes.
  m[4] = 0x21;
  m[5] = 0x12;
  m[6] = 0xA4;
  m[7] = 0x42;
  std::copy(id.begin(), id.end(), m.begin() + 8);
  return m;
}

base::Result<base::AddrPort> ParseBindingResponse(std::span<const std::uint8_t> msg,
                                                  const TxID& id) {
  if (msg.size() < kHeaderSize)
    return base::Errorf("stun response too short: %d bytes", msg.size());
  // A binding error response passes IsBindingResponse but ends here.
  if (const std::uint16_t type = Be16(msg, 0); type != kBindingSuccess)
    return base::Error::New(base::Sprintf("unexpected stun message type: 0x%04x", type));
  if (Be32(msg, 4) != kMagicCookie)
    return base::Error::New("stun response missing magic cookie (rfc 3489 server?)");
  if (!std::equal(id.begin(), id.end(), msg.begin() + 8))
    return base::Error::New("stun transaction id mismatch");
  const std::size_t declared = Be16(msg, 2);
  if (declared > msg.size() - kHeaderSize) return base::Error::New("stun response truncated");
  // Only the declared length is walked; bytes after it in the datagram are ignored.
  return ParseAttributes(msg.subspan(kHeaderSize, declared));
}

}  // namespace corvane::stun
