#pragma once
// The SSH wire encoding: big-endian integers, length-prefixed strings and multi-precision
// integers, as keys, certificates and protocol messages use them.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::ssh {

class WireWriter {
 public:
  WireWriter& U8(std::uint8_t v);
  WireWriter& U32(std::uint32_t v);
  WireWriter& U64(std::uint64_t v);
  WireWriter& String(std::string_view s);
  // An unsigned big-endian magnitude as an mpint: leading zeros dropped, a zero byte added
  // when the top bit is set.
  WireWriter& Mpint(std::string_view magnitude);
  WireWriter& Raw(std::string_view bytes);

  const std::string& str() const noexcept { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads values off the front of a byte string; every call fails (false) without consuming
// anything when the input is too short.
class WireReader {
 public:
  explicit WireReader(std::string_view in) : in_(in) {}
  bool U8(std::uint8_t& v);
  bool U32(std::uint32_t& v);
  bool U64(std::uint64_t& v);
  bool String(std::string_view& s);
  // The magnitude of a non-negative mpint, leading zeros dropped; negative values fail.
  bool Mpint(std::string_view& magnitude);
  bool Empty() const noexcept { return in_.empty(); }
  std::string_view Rest() const noexcept { return in_; }

 private:
  std::string_view in_;
};

}  // namespace corvane::ssh
