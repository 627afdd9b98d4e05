/*
 * Runs the SSH transport layer for either side of a connection: version lines, key exchange,
 * encryption and re-keying. Received bytes enter in_ through ReceiveBuffer and Commit; Next opens
 * packets from there, handles the transport's own messages itself and returns the others to the
 * caller. Outgoing packets are appended to out_, either at once by SealNow or, when Send meets a
 * running exchange, after a wait in held_. A round goes from KEXINIT through the ECDH messages and
 * DeriveKeys to one NEWKEYS each way, and EndRound closes it. On a client the first round also
 * stops until HostKeyVerdict is called. The first failure is final: Fail records it and later
 * calls do nothing more.
 */
#include "ssh/transport.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "ssh/cert.h"
#include "ssh/wire.h"

namespace corvane::ssh {

namespace {

// Lines a server may send before its version, in bytes all together.
constexpr std::size_t kMaxPreVersion = 64 * 1024;
// A version line, with its line end.
constexpr std::size_t kMaxVersionLine = 255;

// Numbers 30 to 49 belong to whichever key exchange method was negotiated, so the whole range
// counts, not just the two ECDH messages.
bool IsKexMessage(std::uint8_t t) {
  return t == msg::kKexInit || t == msg::kNewKeys || (t >= 30 && t <= 49);
}

std::string OfferedSigAlgs() {
  return "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,"
         "rsa-sha2-256";
}

}  // namespace

// opener_ takes its limit from cfg_, so cfg_ must be declared before it in the class. A server
// gets no default host key algorithms, because SendKexInit derives its list from the host keys.
Transport::Transport(TransportConfig config) : cfg_(std::move(config)), opener_(cfg_.max_packet) {
  if (cfg_.kex_algorithms.empty()) cfg_.kex_algorithms = DefaultKexAlgorithms();
  if (cfg_.ciphers.empty()) cfg_.ciphers = DefaultCiphers();
  if (!cfg_.now) cfg_.now = [] { return std::chrono::steady_clock::now(); };
  if (!cfg_.server && cfg_.host_key_algorithms.empty())
    cfg_.host_key_algorithms = DefaultHostKeyAlgorithms();
  our_version_ = cfg_.version;
  // The version line must be the first thing sent. The KEXINIT follows without waiting for the
  // peer's version. our_version_ itself stays without the line end, the form that goes into the
  // exchange hash.
  out_ = our_version_ + "\r\n";
  SendKexInit();
}

// The shared secret is still here if the transport goes away while a host key verdict is
// outstanding.
Transport::~Transport() {
  if (!pending_shared_.empty()) OPENSSL_cleanse(pending_shared_.data(), pending_shared_.size());
}

// Unread bytes lie between in_start_ and in_end_. They are moved to the front only when the free
// tail is too short: with 100 bytes, unread from 60 to 90 and 20 wanted, 30 bytes move and 70 are
// free. The span may be longer than want. Moving or resizing invalidates payload views returned by
// Next.
std::span<std::uint8_t> Transport::ReceiveBuffer(std::size_t want) {
  if (in_start_ == in_end_) {
    in_start_ = in_end_ = 0;
  } else if (in_start_ > 0 && in_.size() - in_end_ < want) {
    std::memmove(in_.data(), in_.data() + in_start_, in_end_ - in_start_);
    in_end_ -= in_start_;
    in_start_ = 0;
  }
  if (in_.size() - in_end_ < want) in_.resize(in_end_ + want);
  return std::span<std::uint8_t>(in_.data() + in_end_, in_.size() - in_end_);
}

// Makes n bytes written into the last ReceiveBuffer span visible to Next; a count beyond the
// buffer is cut to its end.
void Transport::Commit(std::size_t n) {
  in_end_ = std::min(in_end_ + n, in_.size());
}

// Only the first failure counts. Reason 0 means that no DISCONNECT is sent, as when the peer has
// already disconnected. The message goes through SealNow because Send refuses once failed_ is set,
// and messages still held back are dropped.
Transport::Step Transport::Fail(std::uint32_t reason, base::Error err,
                                std::string_view description) {
  if (failed_) return Step::kFailed;
  failed_ = true;
  error_ = std::move(err);
  if (reason != 0) {
    ssh::Disconnect disc;
    disc.reason = reason;
    disc.description = description.empty() ? std::string_view(error_.Message()) : description;
    SealNow(disc.Marshal(), {});
  }
  held_.clear();
  held_bytes_ = 0;
  return Step::kFailed;
}

void Transport::Disconnect(std::uint32_t reason, std::string_view description) {
  Fail(reason, base::Error::New("ssh: disconnected: " + std::string(description)), description);
}

// Bypasses the hold-back, which the messages of the exchange itself need. The byte count towards
// re-keying takes in payloads, not padding or tags.
void Transport::SealNow(std::string_view head, std::string_view data) {
  sealer_.Seal(head, data, out_);
  bytes_out_ += head.size() + data.size();
}

void Transport::Send(std::string_view head, std::string_view data) {
  if (failed_) return;
  // Comes before the hold-back test: if this starts an exchange, the current message already has
  // to wait for the new keys.
  MaybeRekey();
  if (HoldBack()) {
    // Copied, since the caller's views need not outlive the call. Later messages are held too
    // until the queue is flushed, so the order is kept.
    std::string m(head);
    m.append(data);
    held_bytes_ += m.size();
    held_.push_back(std::move(m));
    return;
  }
  SealNow(head, data);
}

// Counts every message not understood, answered or not, so that a peer cannot draw replies without
// end.
void Transport::SendUnimplemented(std::uint32_t seq) {
  if (failed_) return;
  if (++unimplemented_ > kMaxUnimplemented) {
    Fail(disconnect::kProtocolError, base::Error::New("ssh: too many messages not understood"));
    return;
  }
  // Never in clear: before the first exchange a peer has shown nothing but its bytes.
  if (!established_) return;
  SealNow(WireWriter().U8(msg::kUnimplemented).U32(seq).str(), {});
}

// The marshalled bytes are kept in our_kexinit_ because the exchange hash covers exactly what was
// sent, and OnKexInit parses them again for the negotiation. From here on, kex_sent_ makes Send
// hold messages back.
void Transport::SendKexInit() {
  KexInit k;
  k.cookie.resize(16);
  RandomBytes(k.cookie.data(), k.cookie.size());
  k.kex = cfg_.kex_algorithms;
  if (exchanges_ == 0) {
    // Only the first exchange negotiates these.
    if (cfg_.server) {
      k.kex.emplace_back(kKexStrictServer);
    } else {
      k.kex.emplace_back(kExtInfoClient);
      k.kex.emplace_back(kKexStrictClient);
    }
  }
  if (cfg_.server) {
    for (const auto& key : cfg_.host_keys) {
      for (auto& alg : HostKeyAlgorithmsFor(key->Public())) {
        // Two host keys may support the same algorithm; it is listed once, at the place of the
        // first key.
        if (std::find(k.host_key.begin(), k.host_key.end(), alg) == k.host_key.end())
          k.host_key.push_back(std::move(alg));
      }
    }
  } else {
    k.host_key = cfg_.host_key_algorithms;
  }
  k.cipher_c2s = k.cipher_s2c = cfg_.ciphers;
  k.mac_c2s = k.mac_s2c = DefaultMACs();
  k.comp_c2s = k.comp_s2c = {"none"};
  our_kexinit_ = k.Marshal();
  kex_sent_ = true;
  SealNow(our_kexinit_, {});
}

// There is no timer: the limits are looked at only when Send or Next runs. Either direction can
// reach the byte limit alone: with a limit of 1000, 400 bytes in and 1000 out start an exchange.
// The first round is not started here but by the constructor.
void Transport::MaybeRekey() {
  if (!established_ || kex_sent_ || kex_received_ || failed_) return;
  const bool by_bytes = std::max(bytes_in_, bytes_out_) >= cfg_.rekey_bytes;
  if (!by_bytes && cfg_.now() - kex_done_at_ < cfg_.rekey_interval) return;
  SendKexInit();
}

// Takes whole lines from in_ until one starts with "SSH-". False means either that more bytes are
// needed or that the connection failed, so the caller has to look at failed_.
bool Transport::ParseVersion() {
  while (true) {
    const std::size_t avail = in_end_ - in_start_;
    if (avail == 0) return false;
    const auto* begin = in_.data() + in_start_;
    const auto* nl = static_cast<const std::uint8_t*>(std::memchr(begin, '\n', avail));
    if (nl == nullptr) {
      // Bounds a line whose end has not come. A client allows more, because the line may be one of
      // those a server sends ahead of its version.
      if (avail > kMaxPreVersion || (cfg_.server && avail > kMaxVersionLine)) {
        Fail(disconnect::kProtocolError, base::Error::New("ssh: version line too long"));
      }
      return false;
    }
    const std::size_t line_len = static_cast<std::size_t>(nl - begin) + 1;
    std::string_view line(reinterpret_cast<const char*>(begin), line_len - 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The line is consumed here, but the view stays good because the bytes in in_ do not move.
    in_start_ += line_len;
    if (line.substr(0, 4) == "SSH-") {
      if (line_len > kMaxVersionLine) {
        Fail(disconnect::kProtocolError, base::Error::New("ssh: version line too long"));
        return false;
      }
      for (char c : line) {
        // Bytes from 0x80 up are refused whether char is signed or not: they are either negative
        // or above 0x7e.
        if (c < 0x20 || c > 0x7e) {
          Fail(disconnect::kProtocolError, base::Error::New("ssh: invalid version line"));
          return false;
        }
      }
      // 1.99 is how a server announces that it speaks version 2 as well as the older protocol.
      if (line.substr(0, 8) != "SSH-2.0-" && line.substr(0, 9) != "SSH-1.99-") {
        Fail(disconnect::kProtocolError,
             base::Error::New("ssh: unsupported protocol version " + base::Quote(line)));
        return false;
      }
      // Stored without CR and LF, as the exchange hash needs it.
      peer_version_ = std::string(line);
      version_done_ = true;
      return true;
    }
    // Only a server may say something before its version.
    pre_version_bytes_ += line_len;
    if (cfg_.server || pre_version_bytes_ > kMaxPreVersion) {
      Fail(disconnect::kProtocolError, base::Error::New("ssh: invalid version line"));
      return false;
    }
  }
}

// Loops over transport messages until there is one for the caller, a host key to judge, too few
// bytes or a failure. The payload is a view into in_ and lasts until the next ReceiveBuffer call.
Transport::Step Transport::Next(std::string_view& payload) {
  if (failed_) return Step::kFailed;
  // Repeated until HostKeyVerdict is called; no packet is opened in the meantime.
  if (awaiting_verdict_) return Step::kHostKey;
  if (!version_done_ && !ParseVersion()) return failed_ ? Step::kFailed : Step::kNeedMore;
  while (true) {
    // Handling the last packet may have ended the connection (a key that would not install).
    if (failed_) return Step::kFailed;
    // Checked for every packet, so a side that mostly receives re-keys as well.
    MaybeRekey();
    auto r = opener_.Open(std::span<std::uint8_t>(in_.data() + in_start_, in_end_ - in_start_));
    if (r.err) {
      return Fail(r.err.Is(ErrBadMAC) ? disconnect::kMACError : disconnect::kProtocolError, r.err);
    }
    if (r.consumed == 0) return Step::kNeedMore;
    in_start_ += r.consumed;
    // Open has already advanced the counter, so the packet just read had the number before it.
    const std::uint32_t seq = opener_.sequence() - 1;
    last_seq_ = seq;
    bytes_in_ += r.payload.size();
    const std::string_view p = r.payload;
    const std::uint8_t type = MessageType(p);

    // Strict key exchange: the first exchange carries nothing but its own messages.
    if (exchanges_ == 0 && !IsKexMessage(type) && type != msg::kDisconnect) {
      // Before the peer's KEXINIT it is not known whether strict mode applies. Such a message is
      // only noted then, and OnKexInit judges it later.
      if (strict_)
        return Fail(disconnect::kProtocolError,
                    base::Errorf("ssh: message %d during the strict key exchange", type));
      if (!kex_received_) other_before_kexinit_ = true;
    }
    // Drops one key exchange packet, the peer's wrong guess, before the switch could refuse it or
    // take it for the real one.
    if (ignore_guess_ && type >= 30 && type <= 49) {
      ignore_guess_ = false;
      continue;
    }
    switch (type) {
      case msg::kDisconnect: {
        ssh::Disconnect d;
        if (!ssh::Disconnect::Parse(p, d))
          return Fail(0, base::Error::New("ssh: malformed disconnect message"));
        return Fail(
            0, base::Error::WithValue(PeerDisconnect{d.reason, std::string(d.description)},
                                      base::Sprintf("ssh: disconnected by the peer (reason %d): %s",
                                                    d.reason, base::Quote(d.description))));
      }
      case msg::kIgnore:
      case msg::kDebug:
      case msg::kUnimplemented:
        continue;
      case msg::kKexInit:
        if (auto err = OnKexInit(p, seq)) return Fail(disconnect::kKeyExchangeFailed, err);
        continue;
      case msg::kKexECDHInit:
        if (auto err = OnECDHInit(p)) return Fail(disconnect::kKeyExchangeFailed, err);
        continue;
      case msg::kKexECDHReply:
        if (auto err = OnECDHReply(p)) return Fail(disconnect::kKeyExchangeFailed, err);
        if (awaiting_verdict_) return Step::kHostKey;
        continue;
      case msg::kNewKeys:
        if (auto err = OnNewKeys()) return Fail(disconnect::kProtocolError, err);
        continue;
      case msg::kExtInfo: {
        ExtInfo info;
        // Accepted only once incoming packets are encrypted.
        if (!incoming_ready_ || !ExtInfo::Parse(p, info))
          return Fail(disconnect::kProtocolError, base::Error::New("ssh: malformed ext-info"));
        if (!cfg_.server) {
          for (const auto& [name, value] : info.extensions) {
            // A malformed list does not end the connection.
            if (name == "server-sig-algs") (void)ParseNameList(value, server_sig_algs_);
          }
        }
        continue;
      }
      default:
        break;
    }
    // What is left of the range after the switch belongs to methods this side does not speak.
    if (type >= 30 && type <= 49) {
      return Fail(disconnect::kProtocolError,
                  base::Errorf("ssh: unexpected key exchange message %d", type));
    }
    // Unassigned transport numbers are answered and skipped rather than ending the connection.
    if ((type >= 8 && type <= 19) || (type >= 22 && type <= 29)) {
      SendUnimplemented(seq);
      if (failed_) return Step::kFailed;
      continue;
    }
    // Messages of the layers above: only under keys, and never inside the peer's exchange.
    if (!incoming_ready_ || (kex_received_ && !newkeys_received_)) {
      // Once the peer has sent its KEXINIT, it owes NEWKEYS before any such message. If only our
      // KEXINIT is out, messages the peer sent before seeing it are still accepted.
      return Fail(disconnect::kProtocolError,
                  base::Errorf("ssh: message %d during the key exchange", type));
    }
    payload = p;
    return Step::kMessage;
  }
}

base::Error Transport::OnKexInit(std::string_view payload, std::uint32_t seq) {
  if (kex_received_) return base::Error::New("ssh: second KEXINIT during a key exchange");
  KexInit peer;
  if (!KexInit::Parse(payload, peer)) return base::Error::New("ssh: malformed KEXINIT");
  // Copied because the view into in_ will not last, while the exact bytes are needed for the
  // exchange hash.
  peer_kexinit_ = std::string(payload);
  kex_received_ = true;
  newkeys_received_ = false;
  // When the peer starts a re-exchange, ours goes out now as the answer. In the first round it was
  // sent by the constructor.
  if (!kex_sent_) SendKexInit();
  KexInit ours;
  (void)KexInit::Parse(our_kexinit_, ours);
  // The lists are passed by role, so both ends negotiate from the same two inputs.
  const KexInit& client = cfg_.server ? peer : ours;
  const KexInit& server = cfg_.server ? ours : peer;
  auto n = Negotiate(client, server, exchanges_ == 0);
  if (!n.ok()) return n.error();
  if (exchanges_ == 0) {
    strict_ = n->strict;
    // Sequence number 0 means that no packet came before this one.
    if (strict_ && (seq != 0 || other_before_kexinit_))
      return base::Error::New("ssh: strict key exchange: KEXINIT was not the first packet");
  } else {
    // Later KEXINITs do not carry the marker names, so what the first round settled is carried
    // over.
    n->strict = strict_;
    n->client_ext_info = negotiated_.client_ext_info;
  }
  negotiated_ = *n;
  // A guessed first packet that does not match the outcome is skipped.
  if (peer.first_kex_follows &&
      ((peer.kex.empty() || peer.kex[0] != negotiated_.kex) ||
       (peer.host_key.empty() || peer.host_key[0] != negotiated_.host_key)))
    ignore_guess_ = true;
  if (!cfg_.server) {
    ecdh_ = Curve25519::Generate();
    KexECDHInit init;
    // init holds only a view, so the string needs a name and must live until Marshal has run.
    const std::string pub(reinterpret_cast<const char*>(ecdh_->public_key.data()), 32);
    init.client_public = pub;
    SealNow(init.Marshal(), {});
  }
  return {};
}

// The server's half of the exchange, done in one step: it computes the secret, signs the hash,
// replies and switches its outgoing keys. keys_ready_ stays set until the round ends, so a second
// init in the same round is refused.
base::Error Transport::OnECDHInit(std::string_view payload) {
  if (!cfg_.server || !kex_received_ || keys_ready_)
    return base::Error::New("ssh: unexpected key exchange message");
  KexECDHInit init;
  if (!KexECDHInit::Parse(payload, init)) return base::Error::New("ssh: malformed ECDH init");
  std::shared_ptr<Signer> signer;
  for (const auto& key : cfg_.host_keys) {
    const auto algs = HostKeyAlgorithmsFor(key->Public());
    // Searches the keys in the order SendKexInit used, so the first key that supports the
    // algorithm signs.
    if (std::find(algs.begin(), algs.end(), negotiated_.host_key) != algs.end()) {
      signer = key;
      break;
    }
  }
  if (!signer) return base::Error::New("ssh: no host key for " + negotiated_.host_key);
  const Curve25519 mine = Curve25519::Generate();
  auto shared = mine.Shared(init.client_public);
  if (!shared.ok()) return shared.error();
  const std::string server_public(reinterpret_cast<const char*>(mine.public_key.data()), 32);
  const std::string& host_key = signer->Public().Wire();
  // The client's version and KEXINIT come first in the hash. Here the client is the peer;
  // OnECDHReply passes the same values with the roles swapped.
  const std::string hash = ExchangeHash(peer_version_, our_version_, peer_kexinit_, our_kexinit_,
                                        host_key, init.client_public, server_public, *shared);
  auto sig = signer->Sign(hash, SignatureAlgorithmOf(negotiated_.host_key));
  if (!sig.ok()) {
    OPENSSL_cleanse(shared->data(), shared->size());
    return base::Error::Wrap("ssh: sign the exchange hash", sig.error());
  }
  KexECDHReply reply;
  reply.host_key = host_key;
  reply.server_public = server_public;
  reply.signature = *sig;
  // The reply still goes out under the old keys, or in clear in the first round; SendNewKeys
  // switches after it.
  SealNow(reply.Marshal(), {});
  DeriveKeys(*shared, hash);
  OPENSSL_cleanse(shared->data(), shared->size());
  SendNewKeys();
  return {};
}

// The client's half: it checks that the host key fits the negotiated algorithm and that the key
// signed the exchange hash. In the first round it then stops for a verdict; in later ones it goes
// straight on to the new keys.
base::Error Transport::OnECDHReply(std::string_view payload) {
  if (cfg_.server || !ecdh_ || keys_ready_)
    return base::Error::New("ssh: unexpected key exchange message");
  KexECDHReply reply;
  if (!KexECDHReply::Parse(payload, reply)) return base::Error::New("ssh: malformed ECDH reply");
  auto key = PublicKey::Parse(reply.host_key);
  if (!key.ok()) return base::Error::Wrap("ssh: host key", key.error());
  if (key->Type() != KeyTypeOfAlgorithm(negotiated_.host_key))
    return base::Error::New("ssh: host key of type " + key->Type() + " for algorithm " +
                            negotiated_.host_key);
  // A certificate's own key signs.
  PublicKey verifier = *key;
  if (key->IsCertificate()) {
    auto cert = Certificate::Parse(reply.host_key);
    if (!cert.ok()) return base::Error::Wrap("ssh: host certificate", cert.error());
    verifier = cert->key;
  }
  WireReader sr(reply.signature);
  std::string_view sig_alg;
  // RSA keys can sign with several hashes, so the key type alone is not enough: the algorithm
  // named inside the signature must be the negotiated one.
  if (!sr.String(sig_alg) || sig_alg != SignatureAlgorithmOf(negotiated_.host_key))
    return base::Error::New("ssh: host key signature of the wrong algorithm");
  auto shared = ecdh_->Shared(reply.server_public);
  if (!shared.ok()) return shared.error();
  const std::string client_public(reinterpret_cast<const char*>(ecdh_->public_key.data()), 32);
  const std::string hash =
      ExchangeHash(our_version_, peer_version_, our_kexinit_, peer_kexinit_, reply.host_key,
                   client_public, reply.server_public, *shared);
  // The key pair serves for one reply; without it a further reply is refused.
  ecdh_.reset();
  if (auto err = verifier.Verify(hash, reply.signature)) {
    OPENSSL_cleanse(shared->data(), shared->size());
    return base::Error::Wrap("ssh: host key signature", err);
  }
  if (exchanges_ > 0) {
    // A re-exchange must show the key of the first one.
    if (!(*key == host_key_)) {
      OPENSSL_cleanse(shared->data(), shared->size());
      return base::Error::New("ssh: the host key changed during a re-exchange");
    }
    DeriveKeys(*shared, hash);
    OPENSSL_cleanse(shared->data(), shared->size());
    SendNewKeys();
    return {};
  }
  // The signature shows that the peer holds the key, not that the key belongs to the intended
  // host. That is for the caller to decide, so no keys are derived until then.
  pending_host_key_ = *key;
  pending_shared_ = std::move(*shared);
  pending_hash_ = hash;
  awaiting_verdict_ = true;
  return {};
}

// Continues or ends the first exchange after Next returned kHostKey; without an open question the
// call does nothing. After acceptance the caller goes on with Next, which reads any packets
// already waiting in in_.
void Transport::HostKeyVerdict(base::Error err) {
  if (!awaiting_verdict_ || failed_) return;
  awaiting_verdict_ = false;
  if (err) {
    OPENSSL_cleanse(pending_shared_.data(), pending_shared_.size());
    pending_shared_.clear();
    Fail(disconnect::kHostKeyNotVerifiable, base::Error::Wrap("ssh: handshake failed", err));
    return;
  }
  // Kept for comparison with the key shown in each re-exchange.
  host_key_ = pending_host_key_;
  DeriveKeys(pending_shared_, pending_hash_);
  OPENSSL_cleanse(pending_shared_.data(), pending_shared_.size());
  pending_shared_.clear();
  SendNewKeys();
}

// Prepares the keys of both directions without using them yet: the outgoing ones are installed by
// SendNewKeys, the incoming ones by OnNewKeys, each at its own NEWKEYS.
void Transport::DeriveKeys(const std::string& shared, const std::string& hash) {
  // The first exchange hash stays the session identifier for the whole connection and enters every
  // later derivation.
  if (session_id_.empty()) session_id_ = hash;
  auto make = [&](const std::string& cipher, char iv_letter, char key_letter) {
    std::size_t key_len = 0, iv_len = 0;
    CipherKeySizes(cipher, key_len, iv_len);
    DirectionKeys d;
    d.cipher = cipher;
    // ChaCha20 has an IV length of 0, so nothing is derived for it; its 64 key bytes come from the
    // call below.
    d.iv = iv_len ? DeriveKey(shared, hash, iv_letter, session_id_, iv_len) : std::string();
    d.key = DeriveKey(shared, hash, key_letter, session_id_, key_len);
    return d;
  };
  DirectionKeys c2s = make(negotiated_.cipher_c2s, 'A', 'C');
  DirectionKeys s2c = make(negotiated_.cipher_s2c, 'B', 'D');
  // Each side sends with one set and receives with the other: a server's outgoing keys are the
  // client's incoming ones.
  next_out_ = cfg_.server ? std::move(s2c) : std::move(c2s);
  next_in_ = cfg_.server ? std::move(c2s) : std::move(s2c);
  keys_ready_ = true;
}

void Transport::SendNewKeys() {
  // NEWKEYS is the last packet under the old keys, so it must be sealed before SetKeys.
  SealNow(std::string(1, static_cast<char>(msg::kNewKeys)), {});
  const base::Error err = sealer_.SetKeys(next_out_.cipher, next_out_.key, next_out_.iv);
  OPENSSL_cleanse(next_out_.key.data(), next_out_.key.size());
  if (err) {
    // After NEWKEYS nothing may go out in clear, not even a DISCONNECT.
    Fail(0, base::Error::Wrap("ssh: install the new keys", err));
    return;
  }
  // In strict mode numbering restarts at 0 after every NEWKEYS; otherwise it runs on across the
  // change of keys.
  if (strict_) sealer_.ResetSequence();
  newkeys_sent_ = true;
  outgoing_ready_ = true;
  // Sent directly after NEWKEYS, ahead of any held message, and in the first round only.
  if (exchanges_ == 0 && cfg_.server && negotiated_.client_ext_info) {
    ExtInfo info;
    const std::string algs = OfferedSigAlgs();
    info.extensions.emplace_back("server-sig-algs", algs);
    SealNow(info.Marshal(), {});
  }
  if (newkeys_received_) EndRound();
  // Comes last, so the waiting messages go out under the new keys.
  FlushHeld();
}

// Refuses NEWKEYS before keys have been derived and a second one in the same round. The peer's
// next packet is already under the new keys, so the opener must be switched before Next reads on.
base::Error Transport::OnNewKeys() {
  if (!keys_ready_ || newkeys_received_) return base::Error::New("ssh: unexpected NEWKEYS");
  const base::Error err = opener_.SetKeys(next_in_.cipher, next_in_.key, next_in_.iv);
  OPENSSL_cleanse(next_in_.key.data(), next_in_.key.size());
  // Going on would take the peer's next packets in clear.
  if (err) return base::Error::Wrap("ssh: install the new keys", err);
  if (strict_) opener_.ResetSequence();
  newkeys_received_ = true;
  incoming_ready_ = true;
  if (newkeys_sent_) EndRound();
  return {};
}

// Runs once NEWKEYS has gone both ways. It clears the round's flags, so a new exchange may begin,
// and restarts the byte counts and the clock that MaybeRekey looks at.
void Transport::EndRound() {
  kex_sent_ = kex_received_ = false;
  newkeys_sent_ = keys_ready_ = false;
  // newkeys_received_ stays set until the next KEXINIT: the peer may send again.
  ++exchanges_;
  established_ = true;
  bytes_in_ = bytes_out_ = 0;
  kex_done_at_ = cfg_.now();
}

// True until the first outgoing keys are installed, and afterwards between our KEXINIT and our
// NEWKEYS. Sending may resume before the peer's NEWKEYS has arrived, since the two directions
// switch separately.
bool Transport::HoldBack() const {
  return !outgoing_ready_ || (kex_sent_ && !newkeys_sent_);
}

// Oldest first. SealNow does not check the re-key limits, so no new exchange can start halfway
// through the queue.
void Transport::FlushHeld() {
  if (HoldBack()) return;
  while (!held_.empty()) {
    SealNow(held_.front(), {});
    held_.pop_front();
  }
  held_bytes_ = 0;
}

}  // namespace corvane::ssh
