#pragma once
// The SSH binary packet protocol for one direction: framing, padding, the two authenticated
// ciphers this implementation speaks (chacha20-poly1305@openssh.com, aes256-gcm@openssh.com)
// and the unencrypted form of the first key exchange.
//
//   PacketSealer out;                       // "none" until keys are set
//   out.Seal(payload, wire);                // appends one packet
//   PacketOpener in(kMaxPacketLength);
//   auto r = in.Open(buffer);               // one packet from the front of buffer, or more needed
//
// Tags are checked in constant time before anything of the packet is used; a length above the
// limit fails as soon as the length is known, without waiting for the rest.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::ssh {

inline constexpr std::string_view kCipherChaCha20Poly1305 = "chacha20-poly1305@openssh.com";
inline constexpr std::string_view kCipherAES256GCM = "aes256-gcm@openssh.com";

// The largest packet_length accepted (the whole packet less the length field and tag).
inline constexpr std::uint32_t kMaxPacketLength = 256 * 1024;

// Errors of the incoming direction; the connection ends with them.
extern const base::Error ErrPacketTooLarge;  // "ssh: packet length exceeds the limit"
extern const base::Error ErrBadPacket;       // "ssh: malformed packet"
extern const base::Error ErrBadMAC;          // "ssh: message authentication failed"

// Key and IV lengths of a cipher; false for an unknown one.
bool CipherKeySizes(std::string_view cipher, std::size_t& key_len, std::size_t& iv_len);

class PacketCipher;

// The outgoing direction.
class PacketSealer {
 public:
  PacketSealer();
  ~PacketSealer();
  PacketSealer(const PacketSealer&) = delete;
  PacketSealer& operator=(const PacketSealer&) = delete;

  // Switches to cipher with the given key and IV (from the key exchange).
  base::Error SetKeys(std::string_view cipher, std::string_view key, std::string_view iv);
  // Appends the packet carrying payload to out and counts one sequence number.
  void Seal(std::string_view payload, std::string& out);
  // The same with the payload given in two pieces (a header and data), saving a copy.
  void Seal(std::string_view head, std::string_view data, std::string& out);

  std::uint32_t sequence() const noexcept { return seq_; }
  void ResetSequence() noexcept { seq_ = 0; }
  bool Encrypted() const noexcept { return cipher_ != nullptr; }

 private:
  std::unique_ptr<PacketCipher> cipher_;
  std::uint32_t seq_ = 0;
};

// The incoming direction.
class PacketOpener {
 public:
  explicit PacketOpener(std::uint32_t max_length = kMaxPacketLength);
  ~PacketOpener();
  PacketOpener(const PacketOpener&) = delete;
  PacketOpener& operator=(const PacketOpener&) = delete;

  base::Error SetKeys(std::string_view cipher, std::string_view key, std::string_view iv);

  struct Result {
    // Bytes of buf the packet took; 0 when more bytes are needed.
    std::size_t consumed = 0;
    // When more are needed: how many bytes the packet takes in all, as far as known.
    std::size_t needed = 0;
    // The payload, inside buf (decrypted in place).
    std::string_view payload;
    base::Error err;
  };
  // Opens one packet from the front of buf. Decrypts in place; on success the sequence
  // number advances.
  Result Open(std::span<std::uint8_t> buf);

  std::uint32_t sequence() const noexcept { return seq_; }
  void ResetSequence() noexcept { seq_ = 0; }
  bool Encrypted() const noexcept { return cipher_ != nullptr; }

 private:
  std::unique_ptr<PacketCipher> cipher_;
  std::uint32_t seq_ = 0;
  std::uint32_t max_length_;
};

}  // namespace corvane::ssh
