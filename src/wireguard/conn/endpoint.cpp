/*
 * Defines the two errors of the transport contract and turns an endpoint's destination into raw
 * bytes; the string form is built from the buffer form, so both agree.
 */
#include "base/format.h"
#include "wireguard/conn/conn.h"

namespace corvane::wireguard::conn {

const base::Error ErrBindAlreadyOpen = base::Error::New("bind is already open");
const base::Error ErrClosed = base::Error::New("use of closed network connection");

std::size_t Endpoint::DstToBytes(std::uint8_t out[18]) const {
  const base::Addr a = dst_.Addr();
  std::size_t n = 0;
  if (a.Is4()) {
    const auto b = a.As4();
    for (auto x : b) out[n++] = x;
  } else {
    const auto b = a.As16();
    for (auto x : b) out[n++] = x;
  }
  // Port 51820 is 0xCA6C and is written as 0x6C, 0xCA.
  out[n++] = static_cast<std::uint8_t>(dst_.Port() & 0xFF);
  out[n++] = static_cast<std::uint8_t>(dst_.Port() >> 8);
  return n;
}

std::string Endpoint::DstToBytes() const {
  std::uint8_t buf[18];
  const std::size_t n = DstToBytes(buf);
  // The length is passed because the bytes may include zeros, and for IPv4 only 6 of the 18 are
  // set.
  return std::string(reinterpret_cast<const char*>(buf), n);
}

}  // namespace corvane::wireguard::conn
