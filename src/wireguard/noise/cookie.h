#pragma once
// MAC1/MAC2 and cookie replies, the handshake's defence against floods.
//
// CookieChecker (one per device) checks the MACs of incoming initiations and responses and,
// under load, answers a message without a valid MAC2 with a cookie reply:
//
//   checker.Init(devicePublicKey);                 // again on every private-key change
//   if (!checker.CheckMAC1(msg)) drop();
//   if (underLoad && !checker.CheckMAC2(msg, endpointBytes))
//     send(checker.CreateReply(msg, senderIndex, endpointBytes));
//
// CookieGenerator (one per peer) closes every outgoing handshake message with MAC1, and with
// MAC2 while it holds a cookie younger than 120 s taken from that peer's cookie reply:
//
//   generator.Init(peerPublicKey);
//   generator.AddMacs(wire);                       // after building, before sending
//   generator.ConsumeReply(reply);                 // a cookie reply from that peer
//
// The cookie secret rotates lazily: the first reply more than 120 s after the last rotation
// draws a new one, and CheckMAC2 fails for every message while the secret is older.
//
// Both classes are thread-safe (a read-write lock each). Messages must be at least 32 bytes;
// shorter ones never pass a check and get no MACs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>

#include "base/error.h"
#include "wireguard/keys/keys.h"
#include "wireguard/noise/messages.h"
#include "wireguard/noise/noise.h"

namespace corvane::wireguard::noise {

using MonoTime = std::chrono::steady_clock::time_point;
using TimeSource = std::function<MonoTime()>;

// Lifetime of a cookie and of the secret cookies are made from.
inline constexpr std::chrono::seconds kCookieRefreshTime{120};

class CookieChecker {
 public:
  CookieChecker();
  ~CookieChecker();
  CookieChecker(const CookieChecker&) = delete;
  CookieChecker& operator=(const CookieChecker&) = delete;

  // The clock secrets are aged by (steady clock unless set).
  void SetTimeNow(TimeSource now);

  // Derives the MAC1 key and the cookie encryption key from this device's public key and
  // forgets the current secret, so cookies handed out under the old key stop working at once.
  void Init(const keys::PublicKey& pk);

  // MAC1 of a whole handshake message, checked in constant time.
  bool CheckMAC1(std::span<const std::uint8_t> msg) const;
  // MAC2 against the cookie the sender at src (its endpoint's byte form) would hold; false
  // whenever the secret is unset or older than 120 s.
  bool CheckMAC2(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> src) const;
  // The cookie reply to msg for the sender at src, addressed to its sender index. Draws a new
  // secret first when it is unset or older than 120 s; random-source errors are returned.
  base::Result<MessageCookieReply> CreateReply(std::span<const std::uint8_t> msg,
                                               std::uint32_t recv,
                                               std::span<const std::uint8_t> src);

 private:
  bool SecretFresh(MonoTime now) const;

  mutable std::shared_mutex mu_;
  struct {
    Digest key{};
  } mac1_;
  struct {
    Digest secret{};
    std::optional<MonoTime> secret_set;
    Digest encryption_key{};
  } mac2_;
  TimeSource time_now_;
};

class CookieGenerator {
 public:
  CookieGenerator();
  ~CookieGenerator();
  CookieGenerator(const CookieGenerator&) = delete;
  CookieGenerator& operator=(const CookieGenerator&) = delete;

  // The clock cookies are aged by (steady clock unless set).
  void SetTimeNow(TimeSource now);

  // Keys for the peer with this static public key; forgets any cookie.
  void Init(const keys::PublicKey& pk);

  // Writes MAC1, and MAC2 while a cookie at most 120 s old is held, into a whole outgoing
  // message whose MAC fields are zero; remembers MAC1 for the reply it may draw. False (and
  // nothing written) for a message shorter than 32 bytes.
  bool AddMacs(std::span<std::uint8_t> msg);

  // Takes the cookie from a reply to the last message this generator prepared. False when
  // no message was prepared yet or the reply does not decrypt for that message's MAC1.
  bool ConsumeReply(const MessageCookieReply& reply);

 private:
  mutable std::shared_mutex mu_;
  struct {
    Digest key{};
  } mac1_;
  struct {
    std::array<std::uint8_t, kCookieSize> cookie{};
    std::optional<MonoTime> cookie_set;
    bool has_last_mac1 = false;
    Mac last_mac1{};
    Digest encryption_key{};
  } mac2_;
  TimeSource time_now_;
};

}  // namespace corvane::wireguard::noise
