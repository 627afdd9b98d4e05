// The line-based configuration protocol: "key=value" lines that set the device and its peers,
// and the text that reads them back with the peers' statistics.

#include "wireguard/device/uapi.h"

#include <charconv>

#include "base/encoding.h"
#include "wireguard/device/device.h"

namespace corvane::wireguard::device {

namespace {

// The limit counts the newline too: 65,535 characters and a newline still pass.
constexpr std::size_t kMaxLine = 64 * 1024;

base::Error IpcErrorf(std::int64_t code, base::Error cause) {
  std::string text = base::Sprintf("IPC error %d: %v", code, cause);
  return base::Error::WithValue(IPCError{code}, std::move(text), std::move(cause));
}

template <class... A>
base::Error IpcErrorf(std::int64_t code, std::string_view format, const A&... args) {
  return IpcErrorf(code, base::Errorf(format, args...));
}

// Key material that must not outlive its use in memory: wiped when this goes out of scope.
class Wiped {
 public:
  explicit Wiped(std::span<std::uint8_t> bytes) : bytes_(bytes) {}
  ~Wiped() { noise::SecureZero(bytes_); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;

 private:
  std::span<std::uint8_t> bytes_;
};

// Leaves dst untouched on failure: the bytes are decoded aside and copied only when their count
// matches dst exactly.
base::Error LoadExactHex(std::span<std::uint8_t> dst, std::string_view text) {
  auto raw = base::HexDecode(text);
  if (!raw) return raw.error();
  // Set up before the length check, so that a key of the wrong length is wiped as well.
  Wiped wipe({reinterpret_cast<std::uint8_t*>(raw->data()), raw->size()});
  if (raw->size() != dst.size()) return base::Error::New("hex string does not fit the slice");
  std::copy(raw->begin(), raw->end(), dst.begin());
  return {};
}

// Accepts plain decimal digits that fit T and nothing else. For a 16-bit T, "65536" is out of
// range, while "80x" stops at the x, short of the end, and is invalid syntax, as are "-1" and an
// empty string.
template <class T>
base::Result<T> ParseUint(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size())
    return base::Errorf(
        "strconv.ParseUint: parsing %q: %s", s,
        ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
  return v;
}

void AppendHexLine(std::string& out, std::string_view key, std::span<const std::uint8_t> bytes) {
  out.append(key);
  out.push_back('=');
  out += base::HexEncode(bytes);
  out.push_back('\n');
}

void AppendUint(std::string& out, std::string_view key, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error code
  // needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(key);
  out.push_back('=');
  out.append(buf, r.ptr);
  out.push_back('\n');
}

}  // namespace

const IPCError* AsIPCError(const base::Error& err) {
  return err.As<IPCError>();
}

// What the set operation remembers about the peer whose lines it is reading. A placeholder is a
// Peer object made only to receive the remaining lines of a section that must not change the
// device. The two other flags record what this section did: created the peer, or turned its
// keepalive on from zero.
struct Device::IpcSetPeer {
  std::shared_ptr<Peer> peer;
  bool placeholder = false;
  bool newly_created = false;
  bool keepalive_turned_on = false;

  // Runs when a peer's section ends, so the peer starts with all its settings in place rather than
  // after the first line. Placeholders are skipped, and so is the state before the first
  // public_key line, when peer is still null.
  void HandlePostConfig() {
    if (!peer || placeholder) return;
    if (peer->device->IsUp()) {
      peer->Start();
      if (keepalive_turned_on) peer->SendKeepalive();
      peer->SendStagedPackets();
    }
  }
};

base::Error Device::IpcSetOperation(std::string_view text) {
  // Held exclusively for the whole text, so that two configurations cannot interleave and
  // IpcGetOperation does not run halfway through one.
  std::unique_lock ipc(ipc_mutex_);
  base::Error err = IpcSetLocked(text);
  if (err) Errorf("%v", err);
  return err;
}

// Applies lines as they come, without rollback: when a line fails, those before it stay in force.
// Device keys are accepted until the first public_key line; from then on every other key belongs
// to the latest peer.
base::Error Device::IpcSetLocked(std::string_view text) {
  IpcSetPeer peer;
  bool device_config = true;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without a newline the last line takes all the remaining text.
    const std::size_t consumed = nl == std::string_view::npos ? text.size() : nl + 1;
    if (consumed > kMaxLine) {
      peer.HandlePostConfig();
      return IpcErrorf(-EIO, "failed to read input: %w", base::Error::New("token too long"));
    }
    text.remove_prefix(consumed);
    // Done before the test for an empty line, so that a blank line ending in CR LF also ends the
    // operation. Text after a blank line is not read.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      peer.HandlePostConfig();
      return {};
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return IpcErrorf(-EPROTO, "failed to parse line %q", line);
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (key == "public_key") {
      device_config = false;
      // Finishes the previous peer first, because HandlePublicKeyLine overwrites the state this
      // call needs.
      peer.HandlePostConfig();
      if (base::Error err = HandlePublicKeyLine(peer, value)) return err;
      continue;
    }
    base::Error err =
        device_config ? HandleDeviceLine(key, value) : HandlePeerLine(peer, key, value);
    if (err) return err;
  }
  peer.HandlePostConfig();
  return {};
}

base::Error Device::HandleDeviceLine(std::string_view key, std::string_view value) {
  if (key == "private_key") {
    NoisePrivateKey sk;
    Wiped wipe(sk.bytes);
    base::Error err = LoadExactHex(sk.bytes, value);
    // An all-zero key stays as it is: clamping would set a bit in its last byte, and IsZero would
    // no longer recognise it.
    if (!noise::IsZero(sk.bytes)) keys::Clamp(sk.bytes);
    if (err) return IpcErrorf(-EINVAL, "failed to set private_key: %w", err);
    Verbosef("UAPI: Updating private key");
    (void)SetPrivateKey(sk);
    return {};
  }
  if (key == "listen_port") {
    auto port = ParseUint<std::uint16_t>(value);
    if (!port) return IpcErrorf(-EINVAL, "failed to parse listen_port: %w", port.error());
    Verbosef("UAPI: Updating listen port");
    SetListenPort(*port);
    if (base::Error err = BindUpdate())
      return IpcErrorf(-EADDRINUSE, "failed to set listen_port: %w", err);
    return {};
  }
  if (key == "fwmark") {
    // Decimal only: "0x10" stops at the x and is refused.
    auto mark = ParseUint<std::uint32_t>(value);
    if (!mark) return IpcErrorf(-EINVAL, "invalid fwmark: %w", mark.error());
    Verbosef("UAPI: Updating fwmark");
    if (base::Error err = BindSetMark(*mark))
      return IpcErrorf(-EADDRINUSE, "failed to update fwmark: %w", err);
    return {};
  }
  if (key == "replace_peers") {
    if (value != "true")
      return IpcErrorf(-EINVAL, "failed to set replace_peers, invalid value: %v", value);
    Verbosef("UAPI: Removing all peers");
    RemoveAllPeers();
    return {};
  }
  return IpcErrorf(-EINVAL, "invalid UAPI device key: %v", key);
}

// Opens a peer's section: finds the peer with this key or creates it. The device's own public key
// gets a placeholder instead, so its section is still parsed and checked but adds no peer.
base::Error Device::HandlePublicKeyLine(IpcSetPeer& peer, std::string_view value) {
  // Clears the flags of the previous section; a leftover keepalive_turned_on would send a
  // keepalive to the wrong peer.
  peer = IpcSetPeer{};
  NoisePublicKey pk;
  if (base::Error err = LoadExactHex(pk.bytes, value))
    return IpcErrorf(-EINVAL, "failed to get peer by public key: %w", err);
  {
    std::shared_lock identity(static_identity_.mu);
    peer.placeholder = noise::ConstantTimeEqual(pk.bytes, static_identity_.public_key.bytes);
  }
  if (peer.placeholder) {
    peer.peer = std::make_shared<Peer>(this, pk);
    return {};
  }
  peer.peer = LookupPeer(pk);
  if (!peer.peer) {
    peer.newly_created = true;
    auto created = NewPeer(pk);
    if (!created) return IpcErrorf(-EINVAL, "failed to create new peer: %w", created.error());
    peer.peer = *created;
    Verbosef("%v - UAPI: Created", *peer.peer);
  }
  return {};
}

// Needs peer.peer to be set. IpcSetLocked ensures this: it comes here only after a public_key
// line, and a failed one ends the operation.
base::Error Device::HandlePeerLine(IpcSetPeer& peer, std::string_view key, std::string_view value) {
  Peer& p = *peer.peer;
  if (key == "update_only") {
    if (value != "true")
      return IpcErrorf(-EINVAL, "failed to set update only, invalid value: %v", value);
    // Matters only for a peer that this section created: it is taken out again, and the lines that
    // follow go to a placeholder. Settings given before update_only went to the removed peer, so
    // the key belongs right after public_key.
    if (peer.newly_created && !peer.placeholder) {
      RemovePeer(p.handshake.remote_static);
      peer.peer = std::make_shared<Peer>(this, p.handshake.remote_static);
      peer.placeholder = true;
    }
    return {};
  }
  if (key == "remove") {
    if (value != "true")
      return IpcErrorf(-EINVAL, "failed to set remove, invalid value: %v", value);
    if (!peer.placeholder) {
      Verbosef("%v - UAPI: Removing", p);
      RemovePeer(p.handshake.remote_static);
      // The new Peer is built before the assignment releases the old one, so p is still valid as
      // an argument here. Afterwards p may dangle and must not be used.
      peer.peer = std::make_shared<Peer>(this, p.handshake.remote_static);
    }
    peer.placeholder = true;
    return {};
  }
  if (key == "preshared_key") {
    Verbosef("%v - UAPI: Updating preshared key", p);
    std::unique_lock lock(p.handshake.mutex);
    NoisePresharedKey psk;
    Wiped wipe(psk.bytes);
    // Decoded into a local first, so a malformed value leaves the peer's current preshared key in
    // place.
    if (base::Error err = LoadExactHex(psk.bytes, value))
      return IpcErrorf(-EINVAL, "failed to set preshared key: %w", err);
    p.handshake.preshared_key = psk;
    return {};
  }
  if (key == "endpoint") {
    Verbosef("%v - UAPI: Updating endpoint", p);
    auto ep = net_.bind->ParseEndpoint(value);
    if (!ep) return IpcErrorf(-EINVAL, "failed to set endpoint %v: %w", value, ep.error());
    std::lock_guard lock(p.endpoint.mu);
    p.endpoint.val = *ep;
    return {};
  }
  if (key == "persistent_keepalive_interval") {
    auto secs = ParseUint<std::uint16_t>(value);
    if (!secs)
      return IpcErrorf(-EINVAL, "failed to set persistent keepalive interval: %w", secs.error());
    Verbosef("%v - UAPI: Updating persistent keepalive interval", p);
    // The exchange yields the old value in one atomic step. Going from 0 to 25 counts as turning
    // on, from 25 to 10 does not; if a section repeats the key, its last line decides.
    const std::uint32_t old = p.persistent_keepalive_interval.exchange(*secs);
    peer.keepalive_turned_on = old == 0 && *secs != 0;
    return {};
  }
  if (key == "replace_allowed_ips") {
    Verbosef("%v - UAPI: Removing all allowedips", p);
    if (value != "true")
      return IpcErrorf(-EINVAL, "failed to replace allowedips, invalid value: %v", value);
    if (!peer.placeholder) allowedips_.RemoveByPeer(&p);
    return {};
  }
  if (key == "allowed_ip") {
    const bool remove = !value.empty() && value[0] == '-';
    if (remove) value.remove_prefix(1);
    Verbosef("%v - UAPI: %s allowedip", p, remove ? "Removing" : "Adding");
    auto prefix = base::Prefix::Parse(value);
    if (!prefix) return IpcErrorf(-EINVAL, "failed to set allowed ip: %w", prefix.error());
    // Checked after parsing, so that a malformed prefix is an error even for a placeholder, which
    // must not enter the routing table.
    if (peer.placeholder) return {};
    if (remove)
      allowedips_.Remove(*prefix, &p);
    else
      allowedips_.Insert(*prefix, &p);
    return {};
  }
  if (key == "protocol_version") {
    if (value != "1") return IpcErrorf(-EINVAL, "invalid protocol version: %v", value);
    return {};
  }
  return IpcErrorf(-EINVAL, "invalid UAPI peer key: %v", key);
}

base::Error Device::IpcGetOperation(std::string& out) {
  std::shared_lock ipc(ipc_mutex_);
  thread_local std::string buf;
  buf.clear();
  {
    // Held together while the text is built, so that port, key and peer list belong to one moment.
    // The caller's string is extended only after they are released.
    std::shared_lock net(net_.mu);
    std::shared_lock identity(static_identity_.mu);
    std::shared_lock peers(peers_.mu);
    if (!noise::IsZero(static_identity_.private_key.bytes))
      AppendHexLine(buf, "private_key", static_identity_.private_key.bytes);
    if (net_.port != 0) AppendUint(buf, "listen_port", net_.port);
    if (net_.fwmark != 0) AppendUint(buf, "fwmark", net_.fwmark);
    for (auto& [key, peer] : peers_.key_map) {
      {
        std::shared_lock hs(peer->handshake.mutex);
        // Comes first because public_key is what opens a peer's section when such text is set.
        AppendHexLine(buf, "public_key", peer->handshake.remote_static.bytes);
        AppendHexLine(buf, "preshared_key", peer->handshake.preshared_key.bytes);
      }
      buf += "protocol_version=1\n";
      {
        std::lock_guard ep(peer->endpoint.mu);
        // A peer without a valid endpoint gets no endpoint line at all.
        if (peer->endpoint.val.IsValid()) {
          buf += "endpoint=";
          peer->endpoint.val.Dst().AppendTo(buf);
          buf.push_back('\n');
        }
      }
      const std::int64_t nano = peer->last_handshake_nano.load();
      // Splits one nanosecond count in two: 1,500,000,000 gives 1 second and 500,000,000
      // nanoseconds. HandlePeerLine refuses these statistics keys, so the output cannot be set
      // again unchanged.
      AppendUint(buf, "last_handshake_time_sec", static_cast<std::uint64_t>(nano / 1'000'000'000));
      AppendUint(buf, "last_handshake_time_nsec", static_cast<std::uint64_t>(nano % 1'000'000'000));
      AppendUint(buf, "tx_bytes", peer->tx_bytes.load());
      AppendUint(buf, "rx_bytes", peer->rx_bytes.load());
      AppendUint(buf, "persistent_keepalive_interval", peer->persistent_keepalive_interval.load());
      allowedips_.EntriesForPeer(peer.get(), [&](const base::Prefix& prefix) {
        buf += "allowed_ip=";
        prefix.AppendTo(buf);
        buf.push_back('\n');
        return true;
      });
    }
  }
  out.append(buf);
  return {};
}

base::Result<std::string> Device::IpcGet() {
  std::string out;
  if (base::Error err = IpcGetOperation(out)) return err;
  return out;
}

}  // namespace corvane::wireguard::device
