#pragma once
// The relay client: one authenticated TLS connection to one relay server, through which this
// device exchanges WireGuard datagrams with peers it cannot reach directly. Each datagram
// travels with the destination's (outbound) or the sender's (inbound) public key.
//
//   auto c = relay::Dial(*runtime, ctx, "relay.example:443", ticket,
//                        {.server_name = "relay.example"}, key);
//   if (!c) return c.error();
//   auto proxy = (*c)->AddPeer(peerKey, wgListenPort);  // "127.0.0.1:PORT": the peer's endpoint
//   ...
//   (*c)->Close();
//
// Each relayed peer gets a loopback UDP proxy: WireGuard sends the peer's datagrams to it and
// receives the peer's datagrams from it, so the data plane knows nothing of relays. A client's
// sockets are driven by the daemon's event loop (on a strand of its own); every method may be
// called from any thread, Dial from any but the loop's.
//
// Wire protocol after TLS: an HTTP/1.1 upgrade to kProtocol, then frames of a type byte, a
// 4-byte big-endian length (at most kMaxPayload) and the payload. The relay may challenge the
// client to prove possession of its private key (an HMAC keyed with the X25519 secret of the
// two keys over kProofLabel, the nonce, both public keys and the ticket's SHA-256).

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "wireguard/keys/keys.h"

namespace corvane::base {
class Runtime;
}  // namespace corvane::base

namespace corvane::relay {

using wireguard::keys::PrivateKey;
using wireguard::keys::PublicKey;

enum class FrameType : std::uint8_t {
  kClientAuth = 1,     // client -> relay: own public key, then the ticket's bytes
  kAuthResult = 2,     // relay -> client: empty when accepted, else the reason
  kSend = 3,           // client -> relay: destination key, then one datagram
  kRecv = 4,           // relay -> client: sender key, then one datagram
  kPing = 5,           // relay -> client
  kPong = 6,           // client -> relay, empty
  kAuthChallenge = 7,  // relay -> client: 32-byte nonce, then the relay's public key
  kAuthProof = 8,      // client -> relay: the 32-byte proof
};

inline constexpr std::string_view kProtocol = "corvane-relay/1";
inline constexpr std::string_view kProofHeader = "Corvane-Relay-Proof";
// Shared with the relay servers (and testing/relay/server.py): changing it locks every
// client out.
inline constexpr std::string_view kProofLabel = "corvane-relay-proof/1";
static_assert(kProofLabel.size() == 21);

inline constexpr std::size_t kFrameHeaderSize = 5;
inline constexpr std::size_t kMaxPayload = 65535;
inline constexpr std::size_t kKeySize = 32;
// Datagrams a proxy holds for WireGuard before it drops.
inline constexpr std::size_t kProxyQueue = 64;

// The client's TLS settings: the server name checked against the certificate (and sent as
// SNI and as the upgrade's Host); TLS 1.2 at least and the system's trusted roots (which
// SSL_CERT_FILE and SSL_CERT_DIR replace as usual).
struct TLSConfig {
  std::string server_name;
};

// Host-name lookup for the dial: addresses in the order to try. Empty: the process resolver.
using ResolveFunc = std::function<base::Result<std::vector<base::Addr>>(const base::Context&,
                                                                        std::string_view host)>;

// Carried by a dial error when the relay's host name could not be resolved, so that callers
// can retry by address.
struct ResolveFailure {
  std::string host;
};
bool IsResolveFailure(const base::Error& err);

// Datagrams from peers that have no proxy on the connection.
using InboundSink = std::function<void(const PublicKey& from, std::span<const std::uint8_t>)>;

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Ends when the connection's read loop has ended, whatever the cause.
  base::Context Done() const;
  bool Closed() const { return Done().Done(); }

  // Sets (or clears, with an empty function) the callback for datagrams from keys without a
  // proxy. It runs on the event loop, in the client's read loop; later frames wait for it. It
  // must not block.
  void SetInboundSink(InboundSink sink);

  // Opens the loopback proxy of a peer and returns its address ("127.0.0.1:PORT"). Datagrams
  // for the peer go to 127.0.0.1:wg_port; only datagrams from there are sent to the relay. A
  // key that already has a proxy gets a new one; the old one is stopped.
  base::Result<std::string> AddPeer(const PublicKey& peer, std::uint16_t wg_port);
  // Stops the peer's proxy; nothing when it has none.
  void RemovePeer(const PublicKey& peer);
  // Stops every proxy and closes the connection; Done fires soon after. A second call
  // returns ErrClosed.
  base::Error Close();

  std::size_t PeerCount() const;

  struct Impl;
  explicit Client(std::shared_ptr<Impl> impl);

 private:
  // Shared with the client's pending operations, which end soon after Close.
  std::shared_ptr<Impl> impl_;
};

inline const base::Error ErrClosed = base::Error::New("relay: use of closed connection");

// Connects, upgrades and authenticates on rt's loop, which must outlive the client; blocks the
// calling thread until then (refused on a thread of the loop). ctx bounds the name lookup,
// the TCP connect and the TLS handshake; the upgrade and authentication exchange has its own
// 10 s limit.
base::Result<std::shared_ptr<Client>> Dial(base::Runtime& rt, const base::Context& ctx,
                                           std::string_view addr, std::string_view ticket,
                                           const TLSConfig& tls, const PrivateKey& key,
                                           ResolveFunc resolve = {});

// The frame as bytes: header and payload in one buffer. Fails for a payload over kMaxPayload.
base::Error AppendFrame(std::vector<std::uint8_t>& out, FrameType type,
                        std::span<const std::uint8_t> payload);

// A writer of whole buffers (one call per frame).
using WriteFunc = std::function<base::Error(std::span<const std::uint8_t>)>;
// Writes one frame with a single call of write: "relay: write frame: %w" on failure.
base::Error WriteFrame(const WriteFunc& write, FrameType type,
                       std::span<const std::uint8_t> payload);

// The proof that the holder of the private key behind client_pub knows the shared secret.
std::array<std::uint8_t, 32> ComputeProof(std::span<const std::uint8_t, 32> shared,
                                          std::string_view ticket,
                                          std::span<const std::uint8_t, 32> nonce,
                                          const PublicKey& client_pub, const PublicKey& relay_pub);

}  // namespace corvane::relay
