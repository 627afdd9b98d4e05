/*
 * Frames payloads into SSH binary packets and takes them apart again, one direction per object.
 * PacketSealer works out the padding, appends length, padding and payload to the caller's string
 * and lets the cipher encrypt it there; PacketOpener reads the length, waits for the whole packet,
 * checks it and returns a view of the payload. Both hold a PacketCipher made by NewCipher, or none
 * before SetKeys, and a sequence number that moves on by one per packet. The two ends must count
 * alike, since the ChaCha20 nonce is built from that number, while the GCM cipher keeps a packet
 * counter in its own IV.
 */
#include "ssh/packet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace corvane::ssh {

const base::Error ErrPacketTooLarge = base::Error::New("ssh: packet length exceeds the limit");
const base::Error ErrBadPacket = base::Error::New("ssh: malformed packet");
// Transport::Next picks this error out with Is and answers it with the MAC reason code; the other
// two go out as protocol errors.
const base::Error ErrBadMAC = base::Error::New("ssh: message authentication failed");

namespace {

constexpr std::size_t kTagLen = 16;

std::uint32_t LoadBE32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void StoreBE32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Both constructors call this, so libsodium is initialised before PadPool first asks it for random
// bytes, whichever thread gets there first.
void EnsureSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no usable random source
  });
}

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

struct MacDeleter {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MacPtr = std::unique_ptr<EVP_MAC_CTX, MacDeleter>;

// The algorithm is fetched once and kept for the life of the process. If the fetch fails the
// result is null, which ChaChaPoly::New turns into a failed setup.
MacPtr NewPoly1305() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  return MacPtr(mac ? EVP_MAC_CTX_new(mac) : nullptr);
}

// Padding bytes from a pool refilled from the random source, so that a packet costs no
// system call.
class PadPool {
 public:
  // Hands out each pool byte once; a request that does not fit drops the remainder and refills the
  // whole pool. n must not exceed the 4096 bytes of the pool.
  void Fill(std::uint8_t* out, std::size_t n) {
    if (used_ + n > pool_.size()) {
      randombytes_buf(pool_.data(), pool_.size());
      used_ = 0;
    }
    std::memcpy(out, pool_.data() + used_, n);
    used_ += n;
  }

 private:
  std::array<std::uint8_t, 4096> pool_{};
  // Starts at the pool size, so the first Fill refills before it copies anything.
  std::size_t used_ = 4096;
};

}  // namespace

// One direction's authenticated cipher.
class PacketCipher {
 public:
  virtual ~PacketCipher() = default;
  virtual std::size_t Block() const = 0;
  // The packet length from the first four bytes.
  virtual std::uint32_t Length(std::uint32_t seq, const std::uint8_t* first4) = 0;
  // buf holds the length field and len body bytes in clear, then room for the tag.
  virtual void Seal(std::uint32_t seq, std::uint8_t* buf, std::size_t len) = 0;
  // Checks the tag after the 4 + len bytes and decrypts the body in place.
  virtual bool Open(std::uint32_t seq, std::uint8_t* buf, std::size_t len) = 0;
};

namespace {

// chacha20-poly1305@openssh.com: one ChaCha20 key for the length, one for the body and the
// Poly1305 key, the sequence number as nonce.
class ChaChaPoly final : public PacketCipher {
 public:
  // Bytes 0 to 31 of the key are for the body and the Poly1305 key, bytes 32 to 63 for the length.
  // Both contexts are set to encrypt in either direction, because a stream cipher undoes itself
  // when applied again.
  static std::unique_ptr<PacketCipher> New(std::string_view key) {
    if (key.size() != 64) return nullptr;
    auto c = std::unique_ptr<ChaChaPoly>(new ChaChaPoly);
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    if (!c->main_ || !c->header_ || !c->mac_ ||
        EVP_CipherInit_ex(c->main_.get(), EVP_chacha20(), nullptr, k, nullptr, 1) != 1 ||
        EVP_CipherInit_ex(c->header_.get(), EVP_chacha20(), nullptr, k + 32, nullptr, 1) != 1)
      return nullptr;
    return c;
  }
  std::size_t Block() const override { return 8; }

  // Decrypts into a local copy. The buffer must keep the encrypted length, because the tag covers
  // it and because Open may ask again for the same packet once more bytes have come.
  std::uint32_t Length(std::uint32_t seq, const std::uint8_t* first4) override {
    std::uint8_t plain[4];
    Stream(header_.get(), 0, seq, first4, plain, 4);
    return LoadBE32(plain);
  }

  // The tag is made last, over the encrypted length and body, so the receiver can check it before
  // decrypting the body.
  void Seal(std::uint32_t seq, std::uint8_t* buf, std::size_t len) override {
    Stream(header_.get(), 0, seq, buf, buf, 4);
    Stream(main_.get(), 1, seq, buf + 4, buf + 4, len);
    Tag(seq, buf, 4 + len, buf + 4 + len);
  }

  // On a mismatch the body is left as it came, still encrypted.
  bool Open(std::uint32_t seq, std::uint8_t* buf, std::size_t len) override {
    std::uint8_t tag[kTagLen];
    Tag(seq, buf, 4 + len, tag);
    if (CRYPTO_memcmp(tag, buf + 4 + len, kTagLen) != 0) return false;
    Stream(main_.get(), 1, seq, buf + 4, buf + 4, len);
    return true;
  }

 private:
  ChaChaPoly() : main_(EVP_CIPHER_CTX_new()), header_(EVP_CIPHER_CTX_new()), mac_(NewPoly1305()) {}

  // ChaCha20 with a 64-bit block counter and the sequence number as 64-bit big-endian nonce:
  // in the 16-byte IV of OpenSSL's ChaCha20 the counter takes the first eight bytes.
  static void Stream(EVP_CIPHER_CTX* ctx, std::uint32_t counter, std::uint32_t seq,
                     const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
    std::uint8_t iv[16] = {};
    // Only the lowest counter byte is set, which is enough for the starting blocks 0 and 1 used
    // here. Block 0 yields the Poly1305 key and the body starts at block 1, so the two do not
    // share keystream.
    iv[0] = static_cast<std::uint8_t>(counter);
    StoreBE32(iv + 12, seq);
    int outl = 0;
    // The null key and the -1 keep the key and direction set in New; only the IV changes.
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1);
    EVP_CipherUpdate(ctx, out, &outl, in, static_cast<int>(len));
  }

  // Poly1305 over data, keyed by the first keystream block of the body's key. (OpenSSL's
  // Poly1305 is several times faster than libsodium's here.)
  void Tag(std::uint32_t seq, const std::uint8_t* data, std::size_t len, std::uint8_t* out) {
    static constexpr std::uint8_t kZero[32] = {};
    std::uint8_t key[32];
    Stream(main_.get(), 0, seq, kZero, key, 32);
    std::size_t out_len = 0;
    EVP_MAC_init(mac_.get(), key, sizeof key, nullptr);
    OPENSSL_cleanse(key, sizeof key);
    EVP_MAC_update(mac_.get(), data, len);
    EVP_MAC_final(mac_.get(), out, &out_len, kTagLen);
  }

  CtxPtr main_, header_;
  MacPtr mac_;
};

// aes256-gcm@openssh.com: the length in clear as associated data, a 12-byte nonce whose last
// eight bytes count packets.
class AESGCM final : public PacketCipher {
 public:
  // Unlike the ChaCha20 cipher this one is tied to a direction: a context set up to encrypt makes
  // tags, one set up to decrypt checks them.
  static std::unique_ptr<PacketCipher> New(std::string_view key, std::string_view iv,
                                           bool encrypt) {
    if (key.size() != 32 || iv.size() != 12) return nullptr;
    auto c = std::unique_ptr<AESGCM>(new AESGCM);
    c->encrypt_ = encrypt;
    std::memcpy(c->iv_, iv.data(), 12);
    if (!c->ctx_ ||
        EVP_CipherInit_ex(c->ctx_.get(), EVP_aes_256_gcm(), nullptr,
                          reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                          encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(c->ctx_.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1)
      return nullptr;
    return c;
  }
  std::size_t Block() const override { return 16; }

  std::uint32_t Length(std::uint32_t, const std::uint8_t* first4) override {
    return LoadBE32(first4);
  }

  void Seal(std::uint32_t, std::uint8_t* buf, std::size_t len) override {
    EVP_CIPHER_CTX* ctx = ctx_.get();
    int outl = 0;
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv_, -1);
    // A null output passes the four length bytes as associated data: authenticated but not
    // encrypted. This has to come before the body.
    EVP_CipherUpdate(ctx, nullptr, &outl, buf, 4);
    EVP_CipherUpdate(ctx, buf + 4, &outl, buf + 4, static_cast<int>(len));
    EVP_CipherFinal_ex(ctx, buf + 4 + len, &outl);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagLen, buf + 4 + len);
    NextIV();
  }

  // The body is decrypted before the tag is checked, so after false the buffer holds
  // unauthenticated plaintext that must not be used. PacketOpener::Open returns its error without
  // looking at it.
  bool Open(std::uint32_t, std::uint8_t* buf, std::size_t len) override {
    EVP_CIPHER_CTX* ctx = ctx_.get();
    int outl = 0;
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv_, -1);
    EVP_CipherUpdate(ctx, nullptr, &outl, buf, 4);
    EVP_CipherUpdate(ctx, buf + 4, &outl, buf + 4, static_cast<int>(len));
    // The expected tag must be in place before the final call, which does the comparison.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, buf + 4 + len);
    std::uint8_t scratch[16];
    // OpenSSL compares the tag in constant time.
    const bool ok = EVP_CipherFinal_ex(ctx, scratch, &outl) == 1;
    NextIV();
    return ok;
  }

 private:
  AESGCM() : ctx_(EVP_CIPHER_CTX_new()) {}
  // Adds one to the big-endian counter in bytes 4 to 11, carrying leftwards: an ending of 00 ff
  // becomes 01 00. Bytes 0 to 3 stay as derived. Both ends step once per packet, which keeps their
  // nonces equal.
  void NextIV() {
    for (int i = 11; i >= 4; --i) {
      if (++iv_[i] != 0) break;
    }
  }
  CtxPtr ctx_;
  bool encrypt_ = true;
  std::uint8_t iv_[12] = {};
};

// A null from either New, for instance for a key of the wrong length, becomes an error here, so a
// successful result holds a usable cipher. The IV is ignored for ChaCha20.
base::Result<std::unique_ptr<PacketCipher>> NewCipher(std::string_view cipher, std::string_view key,
                                                      std::string_view iv, bool encrypt) {
  std::unique_ptr<PacketCipher> c;
  if (cipher == kCipherChaCha20Poly1305) {
    c = ChaChaPoly::New(key);
  } else if (cipher == kCipherAES256GCM) {
    c = AESGCM::New(key, iv, encrypt);
  } else {
    return base::Error::New("ssh: unsupported cipher " + std::string(cipher));
  }
  if (!c) return base::Error::New("ssh: cannot set up cipher " + std::string(cipher));
  return c;
}

// One pool per thread, so filling the padding needs no lock.
thread_local PadPool pad_pool;

}  // namespace

// These lengths must agree with the checks in the two New functions, since Transport::DeriveKeys
// sizes its keys by them. For an unknown cipher the outputs are left untouched.
bool CipherKeySizes(std::string_view cipher, std::size_t& key_len, std::size_t& iv_len) {
  if (cipher == kCipherChaCha20Poly1305) {
    key_len = 64;
    iv_len = 0;
    return true;
  }
  if (cipher == kCipherAES256GCM) {
    key_len = 32;
    iv_len = 12;
    return true;
  }
  return false;
}

// ---- outgoing ----

PacketSealer::PacketSealer() {
  EnsureSodium();
}
PacketSealer::~PacketSealer() = default;

// The cipher is replaced only on success; after an error the old one stays in use. The sequence
// number runs on, and a caller that wants it at zero calls ResetSequence.
base::Error PacketSealer::SetKeys(std::string_view cipher, std::string_view key,
                                  std::string_view iv) {
  auto c = NewCipher(cipher, key, iv, true);
  if (!c.ok()) return c.error();
  cipher_ = std::move(*c);
  return {};
}

void PacketSealer::Seal(std::string_view payload, std::string& out) {
  Seal(payload, {}, out);
}

// head and data must not point into out, which may be reallocated before they are copied.
void PacketSealer::Seal(std::string_view head, std::string_view data, std::string& out) {
  const std::size_t payload = head.size() + data.size();
  const std::size_t block = cipher_ ? cipher_->Block() : 8;
  // The length field is outside the padded part for the authenticated ciphers.
  const std::size_t unpadded = (cipher_ ? 0 : 4) + 1 + payload;
  // With a cipher and blocks of 8, a payload of 20 bytes gives 21 unpadded; 3 would fill the block
  // but is below the minimum of 4, so pad becomes 11 and len 32. In clear a payload of 10 gives
  // 15, pad 9 and len 20, 24 with the length field.
  std::size_t pad = block - unpadded % block;
  if (pad < 4) pad += block;
  const std::size_t len = 1 + payload + pad;
  const std::size_t start = out.size();
  // Appended piece by piece: growing the string with resize would first zero what is copied.
  std::uint8_t header[5];
  StoreBE32(header, static_cast<std::uint32_t>(len));
  header[4] = static_cast<std::uint8_t>(pad);
  std::uint8_t tail[48] = {};  // padding (at most 19 bytes) and room for the tag
  pad_pool.Fill(tail, pad);
  out.reserve(start + 4 + len + kTagLen);
  out.append(reinterpret_cast<const char*>(header), sizeof header);
  out.append(head);
  out.append(data);
  out.append(reinterpret_cast<const char*>(tail), pad + (cipher_ ? kTagLen : 0));
  // Taken after the last append, because reserve may have moved the string.
  auto* p = reinterpret_cast<std::uint8_t*>(out.data()) + start;
  if (cipher_) cipher_->Seal(seq_, p, len);
  ++seq_;
}

// ---- incoming ----

PacketOpener::PacketOpener(std::uint32_t max_length) : max_length_(max_length) {
  EnsureSodium();
}
PacketOpener::~PacketOpener() = default;

base::Error PacketOpener::SetKeys(std::string_view cipher, std::string_view key,
                                  std::string_view iv) {
  auto c = NewCipher(cipher, key, iv, false);
  if (!c.ok()) return c.error();
  cipher_ = std::move(*c);
  return {};
}

// Until a whole packet is there, nothing in buf and no state changes, so the call can be repeated
// with the same bytes and more. Errors leave the sequence number where it was.
PacketOpener::Result PacketOpener::Open(std::span<std::uint8_t> buf) {
  Result r;
  if (buf.size() < 4) {
    r.needed = 4;
    return r;
  }
  const std::uint32_t len = cipher_ ? cipher_->Length(seq_, buf.data()) : LoadBE32(buf.data());
  // The length is not yet authenticated here, so it is bounded before anything is waited for or
  // computed from it.
  if (len > max_length_) {
    r.err = ErrPacketTooLarge;
    return r;
  }
  const std::size_t block = cipher_ ? cipher_->Block() : 8;
  const std::size_t aligned = cipher_ ? len : len + 4;
  if (len < 8 || aligned % block != 0) {
    r.err = ErrBadPacket;
    return r;
  }
  // With a cipher, a len of 32 makes 52 bytes: 4 for the length, 32 for the body and 16 for the
  // tag.
  const std::size_t total = 4 + std::size_t{len} + (cipher_ ? kTagLen : 0);
  if (buf.size() < total) {
    r.needed = total;
    return r;
  }
  if (cipher_ && !cipher_->Open(seq_, buf.data(), len)) {
    r.err = ErrBadMAC;
    return r;
  }
  const std::size_t pad = buf[4];
  // Besides the minimum padding this demands at least one payload byte, so the subtraction below
  // cannot wrap. With len 32 the largest padding accepted is 30.
  if (pad < 4 || pad + 1 >= len) {
    r.err = ErrBadPacket;
    return r;
  }
  r.payload = std::string_view(reinterpret_cast<const char*>(buf.data()) + 5, len - pad - 1);
  r.consumed = total;
  ++seq_;
  return r;
}

}  // namespace corvane::ssh
