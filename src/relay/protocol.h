#pragma once
// Internals of the relay client shared with its tests: the buffered reader the handshake and
// the read loop share, the upgrade reader, frame reading and the key-possession proof.
// Includes Asio: only the relay's own sources and tests include it.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "relay/relay.h"

namespace corvane::relay::detail {

namespace asio = boost::asio;

// The end of the stream.
inline const base::Error ErrEOF = base::Error::New("EOF");

inline constexpr std::size_t kReaderSize = 65600;
inline constexpr std::size_t kUpgradeLineMax = 4096;
inline constexpr std::size_t kUpgradeHeadersMax = 8192;

// Where a BufferedReader gets its bytes: at least one byte, or an error (ErrEOF at the end).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::uint8_t> into) = 0;
};

class BufferedReader {
 public:
  BufferedReader(ByteSource& src, std::size_t capacity = kReaderSize) : src_(src), buf_(capacity) {}

  asio::awaitable<base::Result<std::uint8_t>> ReadByte();
  // Fills out completely; ErrEOF when the stream ends first.
  asio::awaitable<base::Error> ReadFull(std::span<std::uint8_t> out);
  std::size_t Buffered() const { return end_ - pos_; }

 private:
  asio::awaitable<base::Error> Fill();

  ByteSource& src_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// One line with its line feed; "relay: upgrade line too long" after more than max bytes
// without one.
asio::awaitable<base::Result<std::string>> ReadUpgradeLine(BufferedReader& r, std::size_t max);

struct UpgradeHeaders {
  bool upgrade = false;  // "Upgrade: corvane-relay/1"
  bool proof = false;    // "Corvane-Relay-Proof: 1"
};
// The header block up to its empty line; already counts the status line's bytes.
asio::awaitable<base::Result<UpgradeHeaders>> ReadUpgradeHeaders(BufferedReader& r,
                                                                 std::size_t already);

// A status line that accepts the upgrade: exactly "HTTP/1.1 101", then the end or a space.
bool IsSwitchingProtocols(std::string_view line);

struct Frame {
  std::uint8_t type = 0;
  std::vector<std::uint8_t> payload;  // a buffer of its own
};
asio::awaitable<base::Result<Frame>> ReadFrameLimited(BufferedReader& r, std::size_t max);

struct KeyedPayload {
  PublicKey key;
  std::span<const std::uint8_t> rest;  // into the payload, not a copy
};
base::Result<KeyedPayload> DecodeKeyedPayload(std::span<const std::uint8_t> payload);

base::Result<wireguard::keys::KeyBytes> X25519Shared(const PrivateKey& priv,
                                                     std::span<const std::uint8_t, 32> peer);

// Dial, announcing claimed (when given) instead of the key's own public key: a client that
// cannot prove the key it claims.
base::Result<std::shared_ptr<Client>> DialAs(base::Runtime& rt, const base::Context& ctx,
                                             std::string_view addr, std::string_view ticket,
                                             const TLSConfig& tls, const PrivateKey& key,
                                             ResolveFunc resolve, const PublicKey* claimed);

// A relay's reason for a rejection as it may appear in an error (and so in logs): printable
// text as it is, anything else with Go-style escapes (\n, \x00, ...) and no quotes around.
std::string RejectReason(std::span<const std::uint8_t> payload);

// An asio error as an Error: errno errors keep their number.
base::Error FromCode(const boost::system::error_code& ec);

}  // namespace corvane::relay::detail
