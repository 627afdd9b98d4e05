/*
 * Computes and checks the two MACs that close a handshake message, and makes, seals and opens the
 * cookies that key MAC2. CookieChecker MACs a sender's address bytes under one random secret, so
 * it can recompute a sender's cookie instead of storing it. CookieGenerator remembers the MAC1 it
 * last wrote, because a reply opens only against that value, and then keys MAC2 with the cookie it
 * received. Both sides derive the same keys from the receiver's public key, so each needs Init
 * with that key first. Each class guards its keys, times and clock with its own lock.
 */
#include "wireguard/noise/cookie.h"

#include <algorithm>
#include <mutex>

#include "base/format.h"

namespace corvane::wireguard::noise {

namespace {

constexpr std::size_t kMacsSize = 2 * kMacSize;

MonoTime SteadyNow() {
  return std::chrono::steady_clock::now();
}

// Both ends derive these from the public key of the side that receives the message.
void DeriveKeys(const keys::PublicKey& pk, Digest& mac1_key, Digest& encryption_key) {
  Blake2s256(mac1_key, {AsBytes(kWGLabelMAC1), pk.bytes});
  Blake2s256(encryption_key, {AsBytes(kWGLabelCookie), pk.bytes});
}

// MAC1 over everything before the MAC fields.
Mac ComputeMAC1(const Digest& key, std::span<const std::uint8_t> msg) {
  // first() does no bounds check, so callers must already have rejected messages shorter than
  // kMacsSize, or the subtraction wraps. For a 148-byte message the hash covers bytes 0 to 115.
  Mac m;
  Blake2sMac128(m, key, {msg.first(msg.size() - kMacsSize)});
  return m;
}

// MAC2 over everything before it, MAC1 included.
Mac ComputeMAC2(std::span<const std::uint8_t> cookie, std::span<const std::uint8_t> msg) {
  Mac m;
  // MAC1 must already be in the message, since it is hashed too: bytes 0 to 131 of a 148-byte
  // message.
  Blake2sMac128(m, cookie, {msg.first(msg.size() - kMacSize)});
  return m;
}

}  // namespace

// --- CookieChecker -------------------------------------------------------------------------

CookieChecker::CookieChecker() : time_now_(SteadyNow) {}

CookieChecker::~CookieChecker() {
  SecureZero(mac1_.key);
  SecureZero(mac2_.secret);
  SecureZero(mac2_.encryption_key);
}

void CookieChecker::SetTimeNow(TimeSource now) {
  std::unique_lock lock(mu_);
  // An empty std::function throws when called, so an empty source selects the steady clock
  // instead.
  time_now_ = now ? std::move(now) : TimeSource(SteadyNow);
}

void CookieChecker::Init(const keys::PublicKey& pk) {
  std::unique_lock lock(mu_);
  DeriveKeys(pk, mac1_.key, mac2_.encryption_key);
  // Clearing the time alone is enough to retire the secret: SecretFresh then fails until
  // CreateReply draws another.
  mac2_.secret_set.reset();
}

// The caller must hold mu_, shared or exclusive. The limit is inclusive: a secret exactly 120 s
// old is still fresh, and an unset one is not.
bool CookieChecker::SecretFresh(MonoTime now) const {
  return mac2_.secret_set && now - *mac2_.secret_set <= kCookieRefreshTime;
}

bool CookieChecker::CheckMAC1(std::span<const std::uint8_t> msg) const {
  if (msg.size() < kMacsSize) return false;
  std::shared_lock lock(mu_);
  const Mac mac1 = ComputeMAC1(mac1_.key, msg);
  return ConstantTimeEqual(mac1, msg.subspan(msg.size() - kMacsSize, kMacSize));
}

bool CookieChecker::CheckMAC2(std::span<const std::uint8_t> msg,
                              std::span<const std::uint8_t> src) const {
  if (msg.size() < kMacsSize) return false;
  std::shared_lock lock(mu_);
  // Only CreateReply draws a new secret; this method holds just a shared lock and so rejects the
  // message instead.
  if (!SecretFresh(time_now_())) return false;
  Mac cookie;
  Blake2sMac128(cookie, mac2_.secret, {src});
  const Mac mac2 = ComputeMAC2(cookie, msg);
  SecureZero(cookie);
  return ConstantTimeEqual(mac2, msg.subspan(msg.size() - kMacSize));
}

base::Result<MessageCookieReply> CookieChecker::CreateReply(std::span<const std::uint8_t> msg,
                                                            std::uint32_t recv,
                                                            std::span<const std::uint8_t> src) {
  if (msg.size() < kMacsSize)
    return base::Errorf("cookie reply: message of %d bytes is too short", msg.size());
  std::shared_lock lock(mu_);
  if (!SecretFresh(time_now_())) {
    // Two workers may both rotate here; the later secret stands, which is harmless.
    lock.unlock();
    {
      // A shared_mutex cannot be upgraded, so the shared lock is dropped first; asking for the
      // exclusive one while still holding it would deadlock. The secret and its time change
      // together under this lock.
      std::unique_lock wlock(mu_);
      Digest secret;
      if (auto err = RandomBytes(secret)) return err;
      mac2_.secret = secret;
      mac2_.secret_set = time_now_();
      SecureZero(secret);
    }
    lock.lock();
  }

  Mac cookie;
  Blake2sMac128(cookie, mac2_.secret, {src});

  MessageCookieReply reply;
  reply.type = kMessageCookieReplyType;
  reply.receiver = recv;
  if (auto err = RandomBytes(reply.nonce)) {
    SecureZero(cookie);
    return err;
  }
  const auto mac1 = msg.subspan(msg.size() - kMacsSize, kMacSize);
  // The message's MAC1 is bound in as associated data, which ties the reply to that one message.
  // ConsumeReply has to supply the same MAC1 to open it.
  const bool sealed = XSeal(mac2_.encryption_key, reply.nonce, reply.cookie, cookie, mac1);
  SecureZero(cookie);
  if (!sealed) return base::Error::New("cookie reply: seal failed");
  return reply;
}

// --- CookieGenerator -----------------------------------------------------------------------

CookieGenerator::CookieGenerator() : time_now_(SteadyNow) {}

CookieGenerator::~CookieGenerator() {
  SecureZero(mac1_.key);
  SecureZero(mac2_.cookie);
  SecureZero(mac2_.encryption_key);
}

void CookieGenerator::SetTimeNow(TimeSource now) {
  std::unique_lock lock(mu_);
  time_now_ = now ? std::move(now) : TimeSource(SteadyNow);
}

void CookieGenerator::Init(const keys::PublicKey& pk) {
  std::unique_lock lock(mu_);
  DeriveKeys(pk, mac1_.key, mac2_.encryption_key);
  mac2_.cookie_set.reset();
}

bool CookieGenerator::AddMacs(std::span<std::uint8_t> msg) {
  if (msg.size() < kMacsSize) return false;
  std::unique_lock lock(mu_);
  const Mac mac1 = ComputeMAC1(mac1_.key, msg);
  std::copy(mac1.begin(), mac1.end(), msg.end() - kMacsSize);
  mac2_.last_mac1 = mac1;
  mac2_.has_last_mac1 = true;

  if (mac2_.cookie_set && time_now_() - *mac2_.cookie_set <= kCookieRefreshTime) {
    // MAC1 is copied into the message before this point because MAC2 covers it. Without a fresh
    // cookie the MAC2 field is left as the caller set it.
    const Mac mac2 = ComputeMAC2(mac2_.cookie, msg);
    std::copy(mac2.begin(), mac2.end(), msg.end() - kMacSize);
  }
  return true;
}

bool CookieGenerator::ConsumeReply(const MessageCookieReply& reply) {
  std::unique_lock lock(mu_);
  if (!mac2_.has_last_mac1) return false;
  std::array<std::uint8_t, kCookieSize> cookie;
  // Opening into a local keeps a cookie already held intact when the reply does not authenticate.
  if (!XOpen(mac2_.encryption_key, reply.nonce, cookie, reply.cookie, mac2_.last_mac1))
    return false;
  mac2_.cookie = cookie;
  // The age counts from receipt, not from when the checker drew its secret.
  mac2_.cookie_set = time_now_();
  SecureZero(cookie);
  return true;
}

}  // namespace corvane::wireguard::noise
