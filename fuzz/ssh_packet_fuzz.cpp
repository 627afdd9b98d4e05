// The SSH packet decoder on bytes from the network, in clear and under each cipher: it never
// reads outside its input, hands up only payloads inside a whole packet, and everything it
// seals opens back to the same payload.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/packet.h"

using namespace corvane;

namespace {

// Opens the input as a stream of packets under the cipher its first byte selects, then seals the
// same bytes as one payload and opens the result with a fresh pair. Keys gives both directions the
// same fixed keys, so packets sealed for the seeds can be opened by the entry point.
void Check(bool ok) {
  if (!ok) std::abort();
}

// The index is the first byte modulo 3, so 5 selects the last entry; an empty name leaves the
// packets in clear.
const std::string_view kCiphers[] = {{}, ssh::kCipherChaCha20Poly1305, ssh::kCipherAES256GCM};

template <class T>
void Keys(T& side, std::string_view cipher) {
  if (cipher.empty()) return;
  std::size_t key_len = 0, iv_len = 0;
  ssh::CipherKeySizes(cipher, key_len, iv_len);
  Check(!side.SetKeys(cipher, std::string(key_len, 'k'), std::string(iv_len, 'i')));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view cipher = kCiphers[data[0] % 3];
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);

  ssh::PacketOpener opener;
  Keys(opener, cipher);
  // Open takes a writable span, so it works on a copy and the input stays intact as the payload
  // sealed below.
  std::string buf = in;
  std::size_t at = 0;
  while (at < buf.size()) {
    auto span =
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buf.data()) + at, buf.size() - at);
    auto r = opener.Open(span);
    if (r.err) break;
    // An incomplete packet must ask for more than it was given, or a caller waiting for that many
    // bytes would make no progress.
    if (r.consumed == 0) {
      Check(r.needed > span.size());
      break;
    }
    Check(r.consumed <= span.size() && !r.payload.empty());
    // The payload is a view into buf and must lie within the bytes this packet consumed.
    Check(r.payload.data() >= buf.data() + at &&
          r.payload.data() + r.payload.size() <= buf.data() + at + r.consumed);
    at += r.consumed;
  }

  // An empty payload is left out, matching the check above that an opened one is never empty.
  if (!in.empty()) {
    ssh::PacketSealer sealer;
    ssh::PacketOpener again;
    Keys(sealer, cipher);
    Keys(again, cipher);
    std::string wire;
    sealer.Seal(in, wire);
    auto r = again.Open(
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(wire.data()), wire.size()));
    Check(!r.err && r.consumed == wire.size() && r.payload == in);
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  std::vector<std::vector<std::uint8_t>> seeds;
  for (std::uint8_t mode = 0; mode < 3; ++mode) {
    ssh::PacketSealer sealer;
    Keys(sealer, kCiphers[mode]);
    // The mode byte goes first and Seal appends after it, giving two packets in a row under one
    // set of keys.
    std::string wire(1, static_cast<char>(mode));
    sealer.Seal("\x14 a first packet", wire);
    sealer.Seal(std::string(300, 'x'), wire);
    seeds.emplace_back(wire.begin(), wire.end());
  }
  return seeds;
}
