/*
 * Reads DNS messages straight from their received bytes, with bounds checks, and converts names
 * between wire and text form. ReadName and SkipName take the position by reference and move it
 * past the name, so that a caller can go on with the fields behind it. RRReader builds on
 * SkipName: Start() has to succeed first because it loads the record counts that Next() uses up,
 * and ok() afterwards tells a normal end from a broken record. ResponseTTLOffsets is such a walk
 * run to its end.
 */
#include "dnsd/wire.h"

namespace corvane::dnsd {

std::optional<Header> ParseHeader(std::span<const std::uint8_t> msg) {
  if (msg.size() < kHeaderLen) return std::nullopt;
  const std::uint8_t* p = msg.data();
  return Header{Load16(p),     Load16(p + 2), Load16(p + 4),
                Load16(p + 6), Load16(p + 8), Load16(p + 10)};
}

int Name::Labels() const {
  int n = 0;
  for (std::size_t i = 0; i < size && wire[i] != 0; i += 1 + wire[i]) ++n;
  return n;
}

void FormatName(const Name& name, bool lower, NameText* out) {
  char* o = out->data.data();
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < name.size && name.wire[i] != 0) {
    const std::size_t len = name.wire[i];
    for (std::size_t j = i + 1; j <= i + len; ++j) {
      std::uint8_t c = name.wire[j];
      if (c == '.' || c == '\\') {
        o[n++] = '\\';
        o[n++] = static_cast<char>(c);
      } else if (c < 0x21 || c > 0x7e) {
        // Three decimal digits with leading zeros: byte 7 becomes \007 and byte 137 becomes \137.
        o[n++] = '\\';
        o[n++] = static_cast<char>('0' + c / 100);
        o[n++] = static_cast<char>('0' + c / 10 % 10);
        o[n++] = static_cast<char>('0' + c % 10);
      } else {
        if (lower && c >= 'A' && c <= 'Z') c = static_cast<std::uint8_t>(c + ('a' - 'A'));
        o[n++] = static_cast<char>(c);
      }
    }
    o[n++] = '.';
    i += 1 + len;
  }
  // The root has no labels, so the loop wrote nothing for it.
  if (n == 0) o[n++] = '.';
  out->size = static_cast<std::uint16_t>(n);
}

std::string NameString(const Name& name, bool lower) {
  NameText t;
  FormatName(name, lower, &t);
  return t.str();
}

// Copies label by label into out, jumping at pointers. On failure pos may already have moved and
// out may be partly overwritten, so neither is usable then.
bool ReadName(std::span<const std::uint8_t> msg, std::size_t& pos, Name* out) {
  std::size_t at = pos;
  // Pointers must go strictly backwards from where the name (or the part jumped to) begins.
  std::size_t limit = pos;
  bool jumped = false;
  std::uint16_t size = 0;
  for (;;) {
    if (at >= msg.size()) return false;
    const std::uint8_t len = msg[at];
    if ((len & 0xc0) == 0xc0) {
      if (at + 1 >= msg.size()) return false;
      // The low 14 bits count from the start of the message: bytes c0 0c give 12, the first byte
      // behind the header.
      const std::size_t target = static_cast<std::size_t>(len & 0x3f) << 8 | msg[at + 1];
      if (target >= limit) return false;
      // In the message the name ends at its first pointer, so later jumps leave pos alone.
      if (!jumped) pos = at + 2;
      jumped = true;
      // Each jump lowers the limit, which is what makes the loop end.
      limit = target;
      at = target;
      continue;
    }
    if ((len & 0xc0) != 0) return false;
    if (at + 1 + len > msg.size()) return false;
    // Counts the length byte too, and the root's zero byte passes through the same check.
    if (std::size_t{size} + 1 + len > kMaxNameLen) return false;
    out->wire[size++] = len;
    if (len == 0) {
      if (!jumped) pos = at + 1;
      out->size = size;
      return true;
    }
    for (std::size_t j = 0; j < len; ++j) out->wire[size++] = msg[at + 1 + j];
    at += 1 + len;
  }
}

bool SkipName(std::span<const std::uint8_t> msg, std::size_t& pos) {
  std::size_t at = pos;
  for (;;) {
    if (at >= msg.size()) return false;
    const std::uint8_t len = msg[at];
    if (len == 0) {
      pos = at + 1;
      return true;
    }
    // The two pointer bytes end the name here; where they point is not checked.
    if (len >= 0xc0) {
      if (at + 2 > msg.size()) return false;
      pos = at + 2;
      return true;
    }
    if (len > kMaxLabelLen) return false;
    if (at + 1 + len > msg.size()) return false;
    at += 1 + len;
  }
}

bool ParseNameText(std::string_view text, Name* out) {
  if (text == ".") {
    out->wire[0] = 0;
    out->size = 1;
    return true;
  }
  // Only one dot goes: "a.." becomes "a.", whose empty last label is refused below.
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty()) return false;
  std::size_t size = 0;
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view label = text.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabelLen) return false;
    // The second 1 keeps room for the root's zero byte written after the loop.
    if (size + 1 + label.size() + 1 > kMaxNameLen) return false;
    out->wire[size++] = static_cast<std::uint8_t>(label.size());
    for (char c : label) out->wire[size++] = static_cast<std::uint8_t>(c);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  out->wire[size++] = 0;
  out->size = static_cast<std::uint16_t>(size);
  return true;
}

bool RRReader::Start() {
  auto h = ParseHeader(msg_);
  if (!h) return ok_ = false;
  header_ = *h;
  pos_ = kHeaderLen;
  for (std::uint16_t i = 0; i < header_.qdcount; ++i) {
    // The 4 bytes behind each question's name are its type and class.
    if (!SkipName(msg_, pos_) || pos_ + 4 > msg_.size()) return ok_ = false;
    pos_ += 4;
  }
  left_[0] = header_.ancount;
  left_[1] = header_.nscount;
  left_[2] = header_.arcount;
  section_ = 0;
  return true;
}

bool RRReader::Next(RR* rr) {
  if (!ok_) return false;
  while (section_ < 3 && left_[section_] == 0) ++section_;
  if (section_ >= 3) return false;
  // section_ moves on only in a later call, so section() still fits the record returned here.
  --left_[section_];
  rr->owner = pos_;
  // Behind the owner come type (2 bytes), class (2), TTL (4) and data length (2), 10 in all.
  if (!SkipName(msg_, pos_) || pos_ + 10 > msg_.size()) return ok_ = false;
  const std::uint8_t* p = msg_.data() + pos_;
  rr->type = Load16(p);
  rr->klass = Load16(p + 2);
  rr->ttl_offset = pos_ + 4;
  rr->ttl = Load32(p + 4);
  rr->rdlength = Load16(p + 8);
  rr->rdata = pos_ + 10;
  if (rr->rdata + rr->rdlength > msg_.size()) return ok_ = false;
  pos_ = rr->rdata + rr->rdlength;
  return true;
}

bool ResponseTTLOffsets(std::span<const std::uint8_t> msg, std::vector<std::uint16_t>* out) {
  // Offsets are stored in 16 bits, so a longer message could not be described.
  if (msg.size() > 0xffff) return false;
  RRReader r(msg);
  if (!r.Start()) return false;
  out->clear();
  RR rr;
  while (r.Next(&rr)) out->push_back(static_cast<std::uint16_t>(rr.ttl_offset));
  return r.ok() && r.Pos() == msg.size();
}

}  // namespace corvane::dnsd
