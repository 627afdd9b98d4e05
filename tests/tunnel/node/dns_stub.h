#pragma once
// The overlay DNS answers of the test programs: "big.test" gets an answer too large for one
// packet, "silent.test" none, any other name an A record 100.100.100.100.

#include <cctype>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvane::testnode {

inline std::string LowerName(std::span<const std::uint8_t> msg, std::size_t& pos) {
  std::string name;
  while (pos < msg.size() && msg[pos] != 0 && (msg[pos] & 0xc0) == 0) {
    const std::size_t len = msg[pos];
    if (pos + 1 + len > msg.size()) break;
    if (!name.empty()) name += '.';
    for (std::size_t i = 0; i < len; ++i) name += static_cast<char>(std::tolower(msg[pos + 1 + i]));
    pos += 1 + len;
  }
  ++pos;
  return name;
}

// A reply to a one-question query: the header and question echoed with QR, AA and RA set and
// the answers for the name.
inline std::optional<std::vector<std::uint8_t>> StubAnswer(std::span<const std::uint8_t> q) {
  if (q.size() < 12 || q[4] != 0 || q[5] != 1) return std::nullopt;
  std::size_t pos = 12;
  const std::string name = LowerName(q, pos);
  pos += 4;
  if (pos > q.size()) return std::nullopt;
  if (name == "silent.test") return std::nullopt;
  std::vector<std::uint8_t> out(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(pos));
  out[2] = 0x84 | (q[2] & 0x01);  // QR, AA, RD copied
  out[3] = 0x80;                  // RA
  std::uint16_t answers = 0;
  auto rr = [&](std::uint16_t type, std::span<const std::uint8_t> data) {
    const std::uint8_t head[] = {0xc0,
                                 0x0c,
                                 static_cast<std::uint8_t>(type >> 8),
                                 static_cast<std::uint8_t>(type),
                                 0,
                                 1,
                                 0,
                                 0,
                                 0,
                                 60,
                                 static_cast<std::uint8_t>(data.size() >> 8),
                                 static_cast<std::uint8_t>(data.size())};
    out.insert(out.end(), std::begin(head), std::end(head));
    out.insert(out.end(), data.begin(), data.end());
    ++answers;
  };
  if (name == "big.test") {
    std::vector<std::uint8_t> txt(201, 'x');
    txt[0] = 200;
    for (int i = 0; i < 10; ++i) rr(16, txt);
  } else {
    const std::uint8_t a[] = {100, 100, 100, 100};
    rr(1, a);
  }
  out[6] = static_cast<std::uint8_t>(answers >> 8);
  out[7] = static_cast<std::uint8_t>(answers);
  out[8] = out[9] = out[10] = out[11] = 0;
  return out;
}

}  // namespace corvane::testnode
