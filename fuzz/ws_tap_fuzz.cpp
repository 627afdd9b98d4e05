// The WebSocket frame tap fed any bytes in pieces of any size, with or without a first-byte
// filter, cutting after a byte budget is spent: nothing crashes, no message exceeds the limit,
// nothing is delivered once the tap is broken, and a cut always falls inside the write at hand.
//
// Input: a mode byte (bit 0: filter for 4; bits 1-2: limit 4096, 125, 1 MiB or 7; bit 3: cut
// before instead of after; the rest: budget in units of 64 bytes), then records of a piece
// length byte and the piece.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "pam/wstap.h"

using namespace corvane;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::int64_t limits[4] = {4096, 125, 0, 7};
  pam::WsTap tap;
  tap.max_message = limits[(mode >> 1) & 3];
  if (mode & 1) tap.accept = [](std::uint8_t b) { return b == 4; };
  const bool before = (mode & 8) != 0;
  const std::int64_t budget = static_cast<std::int64_t>(mode >> 4) * 64;
  std::int64_t spent = 0;
  int stops = 0;
  tap.on_stop = [&] { ++stops; };
  tap.on_message = [&](std::span<const std::uint8_t> m) {
    Check(!tap.Broken());
    Check(static_cast<std::int64_t>(m.size()) <= tap.Limit());
    if (tap.accept) Check(!m.empty() && m[0] == 4);
    spent += static_cast<std::int64_t>(m.size());
    if (spent > budget) {
      if (before) {
        tap.CutBefore();
      } else {
        tap.CutAfter();
      }
    }
  };
  std::size_t at = 1;
  bool cut_seen = false;
  while (at < size) {
    std::size_t n = data[at++];
    if (n > size - at) n = size - at;
    const bool was_cutting = tap.Cutting();
    Check(tap.Write({data + at, n}) == n);
    if (tap.Cutting() && !was_cutting) {
      Check(tap.CutAt() >= 0 && tap.CutAt() <= static_cast<std::int64_t>(n));
      cut_seen = true;
    }
    at += n;
  }
  Check(stops <= 1);
  Check(!cut_seen || tap.Broken());
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  auto frame = [](std::uint8_t first, const std::string& payload, bool masked) {
    std::string f(1, static_cast<char>(first));
    const std::size_t n = payload.size();
    const char bit = masked ? '\x80' : '\0';
    if (n <= 125) {
      f.push_back(static_cast<char>(n) | bit);
    } else {
      f.push_back(static_cast<char>(126) | bit);
      f.push_back(static_cast<char>(n >> 8));
      f.push_back(static_cast<char>(n));
    }
    const char key[4] = {'\x11', '\x22', '\x33', '\x44'};
    if (masked) f.append(key, 4);
    for (std::size_t i = 0; i < n; ++i)
      f.push_back(masked ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i]);
    return f;
  };
  auto pieces = [](std::uint8_t mode, const std::string& s, std::size_t step) {
    std::vector<std::uint8_t> out{mode};
    for (std::size_t at = 0; at < s.size(); at += step) {
      const std::size_t n = std::min(step, s.size() - at);
      out.push_back(static_cast<std::uint8_t>(n));
      out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(at),
                 s.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    return out;
  };
  // Server side: output on channel 1, fragmented, with a ping between fragments, then a status.
  std::string server = frame(0x82, "\x01hello\n", false) +
                       frame(0x02,
                             "\x01"
                             "frag",
                             false) +
                       frame(0x89, "p", false) + frame(0x80, "ment", false) +
                       frame(0x82, std::string("\x02") + std::string(300, 'e'), false) +
                       frame(0x82, "\x03{}", false) + frame(0x88, "\x03\xe8", false);
  // Client side: stdin (skipped), a resize, stdin in fragments.
  std::string client = frame(0x82, std::string("\0ls\n", 4), true) +
                       frame(0x82, "\x04{\"Width\":120,\"Height\":40}", true) +
                       frame(0x02, std::string("\0a", 2), true) + frame(0x80, "b", true);
  std::string bad = frame(0xc2, "x", false) + frame(0x89, std::string(126, 'p'), false);
  return {pieces(0x40, server, 7), pieces(0x20, server, 200), pieces(0x49, client, 5),
          pieces(0x01, client, 255), pieces(0x00, bad, 3)};
}
