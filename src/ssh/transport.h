#pragma once
// The SSH transport layer as a state machine without I/O: version exchange, algorithm
// negotiation, curve25519 key exchange with strict key exchange, ext-info, re-keying by bytes
// and time, and the binary packets. The caller moves bytes between it and the network:
//
//   Transport t(config);                        // our version and KEXINIT are queued at once
//   write(t.Output());  t.ClearOutput();
//   auto buf = t.ReceiveBuffer(65536);  n = read(buf);  t.Commit(n);
//   std::string_view m;
//   while (t.Next(m) == Transport::Step::kMessage) handle(m);   // layers above
//   t.Send(payload);                            // held back while a key exchange runs
//
// A client stops at Step::kHostKey once the server has proved its host key; the caller judges
// the key (PendingHostKey) and answers with HostKeyVerdict. After Step::kFailed the connection
// is over: error() says why and Output() may still hold a DISCONNECT to send.
//
// Messages that are not understood are answered with UNIMPLEMENTED only once the first key
// exchange has finished, and a peer that sends more than kMaxUnimplemented of them is
// disconnected: each would otherwise cost an answer whether or not the peer reads it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ssh/kex.h"
#include "ssh/keys.h"
#include "ssh/packet.h"

namespace corvane::ssh {

// Messages not understood that a peer may send in all.
inline constexpr int kMaxUnimplemented = 256;

struct TransportConfig {
  bool server = false;
  std::string version = "SSH-2.0-Corvane";
  // A server's host keys (or certificates with their keys).
  std::vector<std::shared_ptr<Signer>> host_keys;
  // Empty lists take the defaults of kex.h.
  std::vector<std::string> kex_algorithms;
  std::vector<std::string> ciphers;
  std::vector<std::string> host_key_algorithms;  // a client's
  // A new key exchange starts after this many bytes in either direction, or this long.
  std::uint64_t rekey_bytes = std::uint64_t{1} << 30;
  std::chrono::steady_clock::duration rekey_interval = std::chrono::hours(1);
  // The clock of the interval; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::uint32_t max_packet = kMaxPacketLength;
};

// The peer sent a DISCONNECT; its reason code rides along (As<PeerDisconnect>).
struct PeerDisconnect {
  std::uint32_t reason = 0;
  std::string description;
};

class Transport {
 public:
  enum class Step { kMessage, kNeedMore, kHostKey, kFailed };

  explicit Transport(TransportConfig config);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Room for at least want more received bytes; Commit how many were put there.
  std::span<std::uint8_t> ReceiveBuffer(std::size_t want);
  void Commit(std::size_t n);
  // Works through the received bytes. kMessage gives the next message for the layers above in
  // payload, valid until the next call of Next, ReceiveBuffer or Commit.
  Step Next(std::string_view& payload);

  // A client's pending host key (a certificate or a plain key) and the answer to it: no error
  // goes on with the exchange, an error ends the connection with it.
  const PublicKey& PendingHostKey() const noexcept { return pending_host_key_; }
  void HostKeyVerdict(base::Error err);

  // Sends a message of the layers above; held back while a key exchange runs.
  void Send(std::string_view payload) { Send(payload, {}); }
  void Send(std::string_view head, std::string_view data);
  // Reports the packet with sequence number seq as not understood (see above: it may fail the
  // connection instead).
  void SendUnimplemented(std::uint32_t seq);
  // Sends DISCONNECT and fails with "ssh: disconnected: description".
  void Disconnect(std::uint32_t reason, std::string_view description);

  // Bytes to write, in order; the caller clears what it has taken.
  std::string& Output() noexcept { return out_; }
  void ClearOutput() noexcept { out_.clear(); }
  std::size_t OutputSize() const noexcept { return out_.size(); }
  // Messages held back while a key exchange runs, in bytes.
  std::size_t HeldBack() const noexcept { return held_bytes_; }

  bool Failed() const noexcept { return failed_; }
  const base::Error& error() const noexcept { return error_; }
  // The first key exchange has finished in both directions.
  bool Established() const noexcept { return established_; }
  bool KexRunning() const noexcept { return kex_sent_ || kex_received_; }
  // Received bytes of a packet (or version line) that has not arrived whole.
  bool Partial() const noexcept { return in_end_ > in_start_; }
  // The sequence number of the last packet Next handed up.
  std::uint32_t LastSequence() const noexcept { return last_seq_; }
  const std::string& SessionId() const noexcept { return session_id_; }
  const std::string& PeerVersion() const noexcept { return peer_version_; }
  const Negotiated& negotiated() const noexcept { return negotiated_; }
  bool Strict() const noexcept { return strict_; }
  int Exchanges() const noexcept { return exchanges_; }
  // The host key the server proved in the first exchange (clients).
  const PublicKey& HostKey() const noexcept { return host_key_; }
  // A server's "server-sig-algs" extension, as a client received it.
  const std::vector<std::string>& ServerSigAlgs() const noexcept { return server_sig_algs_; }

 private:
  bool ParseVersion();
  // Ends the connection with err; a reason other than 0 sends DISCONNECT with description (the
  // error's text when empty).
  Step Fail(std::uint32_t reason, base::Error err, std::string_view description = {});
  bool HoldBack() const;
  void SealNow(std::string_view head, std::string_view data);
  void SendKexInit();
  void MaybeRekey();
  base::Error OnKexInit(std::string_view payload, std::uint32_t seq);
  base::Error OnECDHInit(std::string_view payload);
  base::Error OnECDHReply(std::string_view payload);
  base::Error OnNewKeys();
  // Derives both directions' keys from the shared secret and H.
  void DeriveKeys(const std::string& shared, const std::string& hash);
  void SendNewKeys();
  void FlushHeld();
  void EndRound();

  TransportConfig cfg_;
  std::vector<std::uint8_t> in_;
  std::size_t in_start_ = 0, in_end_ = 0;
  std::string out_;
  PacketSealer sealer_;
  PacketOpener opener_;

  bool version_done_ = false;
  std::size_t pre_version_bytes_ = 0;
  std::string our_version_, peer_version_;

  // The running exchange.
  bool kex_sent_ = false, kex_received_ = false;
  bool newkeys_sent_ = false, newkeys_received_ = false;
  bool keys_ready_ = false;
  bool ignore_guess_ = false;
  std::string our_kexinit_, peer_kexinit_;
  Negotiated negotiated_;
  std::optional<Curve25519> ecdh_;
  struct DirectionKeys {
    std::string cipher, key, iv;
  };
  DirectionKeys next_in_, next_out_;
  // A client waiting for its caller's verdict on the host key.
  bool awaiting_verdict_ = false;
  PublicKey pending_host_key_;
  std::string pending_shared_, pending_hash_;

  bool established_ = false;
  bool outgoing_ready_ = false;  // our first NEWKEYS has gone out
  bool incoming_ready_ = false;  // the peer's first NEWKEYS has arrived
  bool strict_ = false;
  bool other_before_kexinit_ = false;
  int exchanges_ = 0;
  std::string session_id_;
  PublicKey host_key_;
  std::vector<std::string> server_sig_algs_;

  std::deque<std::string> held_;
  std::size_t held_bytes_ = 0;
  std::uint64_t bytes_in_ = 0, bytes_out_ = 0;
  std::chrono::steady_clock::time_point kex_done_at_{};
  std::uint32_t last_seq_ = 0;
  int unimplemented_ = 0;

  bool failed_ = false;
  base::Error error_;
};

}  // namespace corvane::ssh
