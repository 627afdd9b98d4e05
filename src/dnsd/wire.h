#pragma once
// DNS wire format, read and written in place. Every query and every upstream answer is
// outside input: readers check each length against the message, follow compression pointers
// only backwards and hold names to 63-byte labels and 255 bytes in all.
//
// The query path works on these directly (no decode into objects, no allocation); ldns
// checks upstream answers before they are cached.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::dnsd {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeNS = 2;
inline constexpr std::uint16_t kTypeCNAME = 5;
inline constexpr std::uint16_t kTypeSOA = 6;
inline constexpr std::uint16_t kTypePTR = 12;
inline constexpr std::uint16_t kTypeMX = 15;
inline constexpr std::uint16_t kTypeTXT = 16;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kTypeOPT = 41;
inline constexpr std::uint16_t kTypeSVCB = 64;
inline constexpr std::uint16_t kTypeHTTPS = 65;
inline constexpr std::uint16_t kTypeIXFR = 251;
inline constexpr std::uint16_t kTypeAXFR = 252;
inline constexpr std::uint16_t kTypeANY = 255;
inline constexpr std::uint16_t kClassIN = 1;

inline constexpr std::uint8_t kRcodeNoError = 0;
inline constexpr std::uint8_t kRcodeFormErr = 1;
inline constexpr std::uint8_t kRcodeServFail = 2;
inline constexpr std::uint8_t kRcodeNXDomain = 3;
inline constexpr std::uint8_t kRcodeNotImp = 4;
inline constexpr std::uint8_t kRcodeRefused = 5;

inline constexpr std::size_t kHeaderLen = 12;
inline constexpr std::size_t kMaxNameLen = 255;
inline constexpr std::size_t kMaxLabelLen = 63;
// The UDP payload size this server advertises in its OPT records.
inline constexpr std::uint16_t kAdvertisedUDPSize = 1232;
// What a UDP client without EDNS can take.
inline constexpr std::size_t kClassicUDPSize = 512;

// Header flag bits (the second 16-bit word).
inline constexpr std::uint16_t kFlagQR = 0x8000;
inline constexpr std::uint16_t kFlagAA = 0x0400;
inline constexpr std::uint16_t kFlagTC = 0x0200;
inline constexpr std::uint16_t kFlagRD = 0x0100;
inline constexpr std::uint16_t kFlagRA = 0x0080;
inline constexpr std::uint16_t kFlagAD = 0x0020;
inline constexpr std::uint16_t kFlagCD = 0x0010;

inline std::uint16_t Load16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
inline std::uint32_t Load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline void Store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void Store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

struct Header {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::uint16_t qdcount = 0;
  std::uint16_t ancount = 0;
  std::uint16_t nscount = 0;
  std::uint16_t arcount = 0;

  bool Qr() const { return flags & kFlagQR; }
  std::uint8_t Opcode() const { return (flags >> 11) & 0x0f; }
  bool Tc() const { return flags & kFlagTC; }
  bool Rd() const { return flags & kFlagRD; }
  bool Cd() const { return flags & kFlagCD; }
  std::uint8_t Rcode() const { return flags & 0x0f; }
};

std::optional<Header> ParseHeader(std::span<const std::uint8_t> msg);

// A domain name in uncompressed wire form (length-prefixed labels ending in the root's zero
// byte), letter case as it came.
struct Name {
  std::array<std::uint8_t, kMaxNameLen> wire{};
  std::uint16_t size = 0;

  std::span<const std::uint8_t> bytes() const { return {wire.data(), size}; }
  bool IsRoot() const { return size == 1; }
  // Labels before the root.
  int Labels() const;
};

// The longest text form of a name: every byte of 253 escaped as \DDD, plus dots.
inline constexpr std::size_t kMaxNameText = 1024;

// A name's text form with a trailing dot ("." for the root). Label bytes that would make it
// ambiguous (".", "\") or that are not printable are escaped as in zone files ("\.", "\\",
// "\DDD"), so two different names never share a text form. Lower-cased when asked (ASCII
// letters only). Fixed storage: the query path allocates nothing for it.
struct NameText {
  std::array<char, kMaxNameText> data{};
  std::uint16_t size = 0;

  std::string_view view() const { return {data.data(), size}; }
  std::string str() const { return std::string(view()); }
};
void FormatName(const Name& name, bool lower, NameText* out);
std::string NameString(const Name& name, bool lower);

// Reads the name at pos. Compression pointers must point before the name's own start (so
// there are no loops) and inside the message; labels are at most 63 bytes, the name at most
// 255. On success pos is past the name as it lies in the message.
bool ReadName(std::span<const std::uint8_t> msg, std::size_t& pos, Name* out);
// Steps over the name at pos without following pointers (a pointer ends it).
bool SkipName(std::span<const std::uint8_t> msg, std::size_t& pos);
// A text name (labels split at dots, a trailing dot optional, no escapes) in wire form;
// false for empty labels, labels over 63 bytes or names over 255.
bool ParseNameText(std::string_view text, Name* out);

// Offsets of the 32-bit TTL field of every resource record, found by walking the message
// without following compression pointers. Fails unless the walk ends exactly at the end.
bool ResponseTTLOffsets(std::span<const std::uint8_t> msg, std::vector<std::uint16_t>* out);

// A resource record as it lies in a message.
struct RR {
  std::size_t owner = 0;  // offset of the owner name
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  std::uint32_t ttl = 0;
  std::size_t ttl_offset = 0;
  std::size_t rdata = 0;  // offset of the data
  std::uint16_t rdlength = 0;
};

// Walks a message's sections. Start() checks the header and steps over the questions.
class RRReader {
 public:
  explicit RRReader(std::span<const std::uint8_t> msg) : msg_(msg) {}
  bool Start();
  const Header& header() const { return header_; }
  // The next record of the answer, authority and additional sections in order; false at the
  // end or when the record runs past the message (then ok() is false).
  bool Next(RR* rr);
  // 0 answer, 1 authority, 2 additional: the section of the record Next returned last.
  int section() const { return section_; }
  bool ok() const { return ok_; }
  std::size_t Pos() const { return pos_; }

 private:
  std::span<const std::uint8_t> msg_;
  Header header_;
  std::size_t pos_ = 0;
  int section_ = 0;
  std::uint32_t left_[3] = {0, 0, 0};
  bool ok_ = true;
};

}  // namespace corvane::dnsd
