// Frames, the upgrade answer and the proof of key possession.

#include "relay/protocol.h"

#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cstring>

#include "base/format.h"
#include "base/strings.h"

namespace corvane::relay {

// Encodes outgoing relay frames, computes the key-possession proof and parses what arrives from
// the relay. Incoming bytes pass from a ByteSource through one BufferedReader, first line by line
// for the upgrade answer, then as length-prefixed frames. Both stages must use the same reader,
// because a single read may bring in the last header and the first frame together, and the surplus
// stays in its buffer. Failures come back as base::Error values; FromCode turns Asio's codes into
// them, and RejectReason makes relay-supplied text printable.
bool IsResolveFailure(const base::Error& err) {
  return err.As<ResolveFailure>() != nullptr;
}

// The size check comes first, so a refused payload leaves out untouched. Otherwise the frame goes
// after whatever out already holds. payload must not point into out, since the first insert may
// reallocate it.
base::Error AppendFrame(std::vector<std::uint8_t>& out, FrameType type,
                        std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxPayload)
    return base::Errorf("relay: frame payload %d bytes exceeds max %d", payload.size(),
                        kMaxPayload);
  const auto n = static_cast<std::uint32_t>(payload.size());
  // The length goes out high byte first: a payload of 300 bytes gives 0, 0, 1, 44 after the type
  // byte.
  const std::uint8_t header[kFrameHeaderSize] = {
      static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(n >> 24),
      static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
      static_cast<std::uint8_t>(n)};
  out.insert(out.end(), header, header + kFrameHeaderSize);
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

base::Error WriteFrame(const WriteFunc& write, FrameType type,
                       std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> buf;
  buf.reserve(kFrameHeaderSize + payload.size());
  if (base::Error err = AppendFrame(buf, type, payload)) return err;
  if (base::Error err = write(buf)) return base::Errorf("relay: write frame: %w", err);
  return {};
}

// The relay has to build the same bytes, so field order matters: label, nonce, client key, relay
// key, ticket digest. Hashing the ticket first gives it a fixed width, which keeps the fields
// unambiguous without separators; the message is 21 + 4 * 32 = 149 bytes for a ticket of any
// length.
std::array<std::uint8_t, 32> ComputeProof(std::span<const std::uint8_t, 32> shared,
                                          std::string_view ticket,
                                          std::span<const std::uint8_t, 32> nonce,
                                          const PublicKey& client_pub, const PublicKey& relay_pub) {
  std::uint8_t ticket_digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(ticket.data()), ticket.size(), ticket_digest);
  std::vector<std::uint8_t> msg;
  msg.reserve(kProofLabel.size() + 4 * 32);
  msg.insert(msg.end(), kProofLabel.begin(), kProofLabel.end());
  msg.insert(msg.end(), nonce.begin(), nonce.end());
  msg.insert(msg.end(), client_pub.bytes.begin(), client_pub.bytes.end());
  msg.insert(msg.end(), relay_pub.bytes.begin(), relay_pub.bytes.end());
  msg.insert(msg.end(), ticket_digest, ticket_digest + sizeof ticket_digest);
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), shared.data(), static_cast<int>(shared.size()), msg.data(), msg.size(),
       out.data(), &len);
  return out;
}

namespace detail {

base::Error FromCode(const boost::system::error_code& ec) {
  // End of stream gets its own value, so callers can tell it from a failed read.
  if (ec == asio::error::eof) return ErrEOF;
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return base::Error::FromErrno(ec.value());
  return base::Error::New(ec.message());
}

asio::awaitable<base::Error> BufferedReader::Fill() {
  // Both callers get here only with the buffer drained, so this rewind offers the whole capacity
  // to the next read.
  if (pos_ == end_) pos_ = end_ = 0;
  if (end_ == buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  std::span<std::uint8_t> room(buf_.data() + end_, buf_.size() - end_);
  base::Result<std::size_t> n = co_await src_.ReadSome(room);
  if (!n) co_return n.error();
  // Relies on ReadSome delivering at least one byte on success: ReadByte takes a byte straight
  // after Fill without checking again.
  end_ += *n;
  co_return base::Error();
}

asio::awaitable<base::Result<std::uint8_t>> BufferedReader::ReadByte() {
  if (pos_ == end_) {
    base::Error err = co_await Fill();
    if (err) co_return err;
  }
  co_return buf_[pos_++];
}

// Loops because a source may return fewer bytes than asked. On an error the bytes already copied
// are consumed, so the call cannot be resumed.
asio::awaitable<base::Error> BufferedReader::ReadFull(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (pos_ == end_) {
      // A large read bypasses the buffer once it is drained.
      if (out.size() - done >= buf_.size()) {
        std::span<std::uint8_t> rest = out.subspan(done);
        base::Result<std::size_t> n = co_await src_.ReadSome(rest);
        if (!n) co_return n.error();
        done += *n;
        continue;
      }
      base::Error err = co_await Fill();
      if (err) co_return err;
    }
    // With 100 bytes wanted and 30 buffered, this copies 30, and the next round refills for the
    // other 70.
    const std::size_t take = std::min(out.size() - done, end_ - pos_);
    std::memcpy(out.data() + done, buf_.data() + pos_, take);
    pos_ += take;
    done += take;
  }
  co_return base::Error();
}

asio::awaitable<base::Result<std::string>> ReadUpgradeLine(BufferedReader& r, std::size_t max) {
  std::string line;
  for (;;) {
    base::Result<std::uint8_t> b = co_await r.ReadByte();
    if (!b) co_return b.error();
    line.push_back(static_cast<char>(*b));
    // Tested before the limit, so a line feed arriving as byte max + 1 still completes the line.
    if (*b == '\n') co_return line;
    if (line.size() > max) co_return base::Error::New("relay: upgrade line too long");
  }
}

namespace {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

asio::awaitable<base::Result<UpgradeHeaders>> ReadUpgradeHeaders(BufferedReader& r,
                                                                 std::size_t already) {
  UpgradeHeaders out;
  // Counts raw bytes, line endings and the final empty line included; exactly kUpgradeHeadersMax
  // still passes.
  std::size_t total = already;
  for (;;) {
    base::Result<std::string> line = co_await ReadUpgradeLine(r, kUpgradeLineMax);
    if (!line) co_return line.error();
    total += line->size();
    if (total > kUpgradeHeadersMax) co_return base::Error::New("relay: upgrade header too large");
    std::string_view text = *line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (text.empty()) co_return out;
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, colon);
    const std::string_view value = TrimSpace(text.substr(colon + 1));
    // Header names match in any case, values only exactly. A flag once set stays set, whatever a
    // later duplicate header says.
    if (base::EqualFold(name, "Upgrade") && value == kProtocol) out.upgrade = true;
    if (base::EqualFold(name, kProofHeader) && value == "1") out.proof = true;
  }
}

std::string RejectReason(std::span<const std::uint8_t> payload) {
  std::string text(payload.begin(), payload.end());
  std::string quoted = base::Quote(text);
  // Quoting adds two quote characters and an escape always lengthens the text, so a growth of
  // exactly 2 means no escapes. A three-byte "no" plus line feed grows to 6 and comes back as four
  // characters.
  if (quoted.size() == text.size() + 2) return text;  // nothing needed escaping
  return quoted.substr(1, quoted.size() - 2);
}

bool IsSwitchingProtocols(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  constexpr std::string_view kStatus = "HTTP/1.1 101";
  if (line.substr(0, kStatus.size()) != kStatus) return false;
  // Looks at the character after the code, so "HTTP/1.1 1010" is refused; the size test keeps the
  // index in range.
  return line.size() == kStatus.size() || line[kStatus.size()] == ' ';
}

asio::awaitable<base::Result<Frame>> ReadFrameLimited(BufferedReader& r, std::size_t max) {
  std::uint8_t header[kFrameHeaderSize];
  base::Error err = co_await r.ReadFull(std::span<std::uint8_t>(header, kFrameHeaderSize));
  if (err) co_return base::Errorf("relay: read frame header: %w", err);
  const std::uint32_t n = (std::uint32_t(header[1]) << 24) | (std::uint32_t(header[2]) << 16) |
                          (std::uint32_t(header[3]) << 8) | std::uint32_t(header[4]);
  // Must precede the resize: the four length bytes can declare almost 4 GiB, which would otherwise
  // be allocated before any payload arrived.
  if (n > max) co_return base::Errorf("relay: frame declared length %d exceeds max %d", n, max);
  Frame f;
  f.type = header[0];
  f.payload.resize(n);
  if (n != 0) {
    base::Error perr = co_await r.ReadFull(std::span<std::uint8_t>(f.payload));
    if (perr) co_return base::Errorf("relay: read frame payload: %w", perr);
  }
  co_return f;
}

// A payload of exactly 32 bytes is valid and gives an empty rest. The caller must keep the
// payload's buffer alive and unchanged in size while it uses rest.
base::Result<KeyedPayload> DecodeKeyedPayload(std::span<const std::uint8_t> payload) {
  if (payload.size() < kKeySize)
    return base::Errorf("relay: payload %d bytes shorter than key length 32", payload.size());
  KeyedPayload out;
  std::memcpy(out.key.bytes.data(), payload.data(), kKeySize);
  out.rest = payload.subspan(kKeySize);
  return out;
}

base::Result<wireguard::keys::KeyBytes> X25519Shared(const PrivateKey& priv,
                                                     std::span<const std::uint8_t, 32> peer) {
  PublicKey pub;
  std::memcpy(pub.bytes.data(), peer.data(), kKeySize);
  return wireguard::keys::SharedSecret(priv, pub);
}

}  // namespace detail
}  // namespace corvane::relay
