#pragma once
// ChaCha20 (RFC 8439) of our own for the data path's batches, on AVX-512 (F, VL, BW): 24
// blocks (a full-size packet and its key block) in one pass, as a 16-wide and an 8-wide run
// interleaved. OpenSSL's cipher must be initialised again for every nonce, and that init looks
// up the IV length through its parameter interface each time; its code also takes a packet's
// blocks in two calls of different widths. Here a nonce costs nothing and a packet one pass.

#include <cstddef>
#include <cstdint>

namespace corvane::wireguard::noise::chacha20 {

// True when this processor runs the code below.
bool Available() noexcept;

// A session key's cipher state, made once for the messages of a batch and wiped when done.
// Call only when Available().
class Keystream {
 public:
  explicit Keystream(const std::uint8_t key[32]) noexcept;
  ~Keystream();
  Keystream(const Keystream&) = delete;
  Keystream& operator=(const Keystream&) = delete;

  // Stream of one message under the protocol's 64-bit counter nonce: XORs n bytes of in with
  // the stream from block `first` (at least 1) on into out (in == out allowed, otherwise
  // apart). With key_block, the first 32 bytes of block 0 (the one-time Poly1305 key) go
  // there too, from the same pass. Only n bytes of out are written.
  void Xor(std::uint64_t counter, std::uint32_t first, const std::uint8_t* in, std::uint8_t* out,
           std::size_t n, std::uint8_t* key_block);

 private:
  std::uint32_t state_[16];
};

}  // namespace corvane::wireguard::noise::chacha20
