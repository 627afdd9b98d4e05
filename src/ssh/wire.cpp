/*
 * Appends SSH wire values to a growing byte string and reads them back off the front of a view.
 * Writer calls return the writer, so fields chain in message order, and a reader has to ask for
 * them in that same order because the bytes carry no type tags. The strings a reader hands out are
 * views into its input, so that buffer must outlive them.
 */
#include "ssh/wire.h"

namespace corvane::ssh {

WireWriter& WireWriter::U8(std::uint8_t v) {
  out_.push_back(static_cast<char>(v));
  return *this;
}

WireWriter& WireWriter::U32(std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<char>(v >> shift));
  return *this;
}

WireWriter& WireWriter::U64(std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<char>(v >> shift));
  return *this;
}

WireWriter& WireWriter::String(std::string_view s) {
  U32(static_cast<std::uint32_t>(s.size()));
  out_.append(s);
  return *this;
}

WireWriter& WireWriter::Mpint(std::string_view magnitude) {
  while (!magnitude.empty() && magnitude.front() == '\0') magnitude.remove_prefix(1);
  // A set top bit would read as negative, so magnitude 0x80 goes out as 00 00 00 02 00 80; zero
  // becomes a bare length of 0.
  const bool pad = !magnitude.empty() && (static_cast<unsigned char>(magnitude.front()) & 0x80);
  U32(static_cast<std::uint32_t>(magnitude.size() + (pad ? 1 : 0)));
  if (pad) out_.push_back('\0');
  out_.append(magnitude);
  return *this;
}

WireWriter& WireWriter::Raw(std::string_view bytes) {
  out_.append(bytes);
  return *this;
}

bool WireReader::U8(std::uint8_t& v) {
  if (in_.empty()) return false;
  v = static_cast<std::uint8_t>(in_[0]);
  in_.remove_prefix(1);
  return true;
}

bool WireReader::U32(std::uint32_t& v) {
  if (in_.size() < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(in_[i]);
  in_.remove_prefix(4);
  return true;
}

bool WireReader::U64(std::uint64_t& v) {
  if (in_.size() < 8) return false;
  v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<std::uint8_t>(in_[i]);
  in_.remove_prefix(8);
  return true;
}

bool WireReader::String(std::string_view& s) {
  std::string_view saved = in_;
  std::uint32_t n = 0;
  // U32 has already consumed the length when the body proves short, hence the restore.
  if (!U32(n) || in_.size() < n) {
    in_ = saved;
    return false;
  }
  s = in_.substr(0, n);
  in_.remove_prefix(n);
  return true;
}

bool WireReader::Mpint(std::string_view& magnitude) {
  std::string_view saved = in_;
  std::string_view s;
  if (!String(s)) return false;
  if (!s.empty() && (static_cast<unsigned char>(s.front()) & 0x80)) {
    in_ = saved;
    return false;
  }
  while (!s.empty() && s.front() == '\0') s.remove_prefix(1);
  magnitude = s;
  return true;
}

}  // namespace corvane::ssh
