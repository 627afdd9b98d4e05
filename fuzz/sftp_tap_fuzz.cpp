// The SFTP transfer watch on both directions of a channel, fed in pieces of any size: nothing
// crashes, every error is the not-SFTP error and freezes the watch, and every note is one.
//
// Input: records of a head byte (bit 0: direction, the rest: piece length) and the piece.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pam/sftp.h"

using namespace corvane;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pam::SFTPTap tap;
  std::size_t notes = 0;
  tap.SetNote([&](std::string_view n) {
    Check(n.starts_with("[sftp] "));
    ++notes;
  });
  base::Error first;
  std::size_t at = 0;
  while (at < size) {
    const int direction = data[at] & 1;
    std::size_t n = data[at] >> 1;
    ++at;
    if (n > size - at) n = size - at;
    base::Error err = tap.Feed(direction, {data + at, n});
    at += n;
    if (first) {
      Check(err && err.Message() == first.Message());
    } else if (err) {
      Check(err.Is(pam::ErrNotSFTP));
      first = err;
    }
  }
  // A second Finish has nothing left to summarise.
  tap.Finish();
  const std::size_t after = notes;
  tap.Finish();
  Check(notes == after);
  (void)pam::QuotePath(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  auto be32 = [](std::uint32_t v) {
    std::string b;
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>(v >> s));
    return b;
  };
  auto str = [&](std::string_view s) {
    return be32(static_cast<std::uint32_t>(s.size())) + std::string(s);
  };
  auto packet = [&](std::string body) {
    return be32(static_cast<std::uint32_t>(body.size())) + body;
  };
  // One piece per packet, with its head byte.
  auto piece = [](int dir, const std::string& p) {
    std::string out;
    for (std::size_t at = 0; at < p.size(); at += 127) {
      const std::size_t n = std::min<std::size_t>(127, p.size() - at);
      out.push_back(static_cast<char>((n << 1) | static_cast<std::size_t>(dir)));
      out.append(p, at, n);
    }
    return out;
  };
  std::string session = piece(0, packet("\x01" + be32(3))) + piece(1, packet("\x02" + be32(3)));
  session += piece(0, packet("\x03" + be32(1) + str("/etc/motd") + be32(1) + be32(0)));
  session += piece(1, packet("\x66" + be32(1) + str("h")));
  session += piece(0, packet("\x05" + be32(2) + str("h") + be32(0) + be32(0) + be32(100)));
  session += piece(1, packet("\x67" + be32(2) + str("hello")));
  session += piece(0, packet("\x06" + be32(3) + str("h") + be32(0) + be32(0) + str("up")));
  session += piece(0, packet("\x0d" + be32(4) + str("gone")));
  session += piece(1, packet("\x65" + be32(4) + be32(2) + str("No such file") + str("")));
  session += piece(0, packet("\x0b" + be32(5) + str("/srv")));
  session += piece(1, packet("\x66" + be32(5) + str("d")));
  session += piece(0, packet("\x12" + be32(6) + str("a") + str("b")));
  session += piece(0, packet(std::string("\xc8") + be32(7) + str("posix-rename@openssh.com") +
                             str("x") + str("y")));
  session += piece(0, packet("\x04" + be32(8) + str("h")));
  std::string garbage = piece(0, "SSH-2.0-OpenSSH_9.2\r\n");
  auto bytes = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  return {bytes(session), bytes(garbage)};
}
