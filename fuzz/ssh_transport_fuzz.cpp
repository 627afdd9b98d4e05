// The SSH transport of a server on what a member sends before the keys are in place: the
// version line and the packets in clear after it, arriving in pieces of any size. Nothing
// crashes, nothing reaches the layers above without keys, and what the server queues in
// answer stays bounded however much is sent: a message in clear is never answered, and a
// connection that has failed says nothing more.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/kex.h"
#include "ssh/keys.h"
#include "ssh/messages.h"
#include "ssh/packet.h"
#include "ssh/transport.h"

using namespace corvane;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::shared_ptr<ssh::Signer> HostKey() {
  static auto key = *ssh::PrivateKey::GenerateEd25519();
  return key;
}

// The most a server may queue in answer before the keys, beyond its version and KEXINIT: an
// exchange reply, NEWKEYS, EXT_INFO and a DISCONNECT quoting a version line.
constexpr std::size_t kMaxAnswer = 4096;

}  // namespace

// The first byte: the size of the pieces the rest arrives in (low bits), and whether a valid
// version line goes first (high bit), so that the packets after it are reached at once.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{1} << (data[0] % 13);
  std::string in = (data[0] & 0x80) ? "SSH-2.0-fuzz\r\n" : "";
  in.append(reinterpret_cast<const char*>(data) + 1, size - 1);

  ssh::TransportConfig cfg;
  cfg.server = true;
  cfg.host_keys = {HostKey()};
  ssh::Transport t(cfg);
  const std::size_t start = t.OutputSize();
  std::size_t at = 0;
  bool failed = false;
  while (at < in.size() && !failed) {
    const std::size_t n = std::min(piece, in.size() - at);
    auto buf = t.ReceiveBuffer(n);
    Check(buf.size() >= n);
    std::memcpy(buf.data(), in.data() + at, n);
    t.Commit(n);
    at += n;
    std::string_view m;
    const auto step = t.Next(m);
    // The peer cannot have keys: no message for the layers above, no host key to judge.
    Check(step == ssh::Transport::Step::kNeedMore || step == ssh::Transport::Step::kFailed);
    failed = step == ssh::Transport::Step::kFailed;
    Check(failed == t.Failed());
    Check(t.OutputSize() - start <= kMaxAnswer);
  }
  if (failed) {
    Check(!t.error().Message().empty());
    const std::size_t end = t.OutputSize();
    std::string_view m;
    Check(t.Next(m) == ssh::Transport::Step::kFailed);
    t.Send("\x05more");
    t.SendUnimplemented(0);
    Check(t.OutputSize() == end && t.HeldBack() == 0);
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  std::vector<std::vector<std::uint8_t>> seeds;
  auto add = [&](std::uint8_t mode, const std::string& s) {
    std::vector<std::uint8_t> v{mode};
    v.insert(v.end(), s.begin(), s.end());
    seeds.push_back(std::move(v));
  };
  ssh::KexInit k;
  k.cookie = std::string(16, 'c');
  k.kex = {"curve25519-sha256", "ext-info-c", "kex-strict-c-v00@openssh.com"};
  k.host_key = {"ssh-ed25519"};
  k.cipher_c2s = k.cipher_s2c = {std::string(ssh::kCipherChaCha20Poly1305)};
  k.mac_c2s = k.mac_s2c = {"hmac-sha2-256"};
  k.comp_c2s = k.comp_s2c = {"none"};
  const auto client = ssh::Curve25519::Generate();
  ssh::KexECDHInit init;
  const std::string pub(reinterpret_cast<const char*>(client.public_key.data()), 32);
  init.client_public = pub;

  // A whole exchange in clear, then a packet that cannot pass under the keys.
  {
    ssh::PacketSealer clear;
    std::string s;
    clear.Seal(k.Marshal(), s);
    clear.Seal(init.Marshal(), s);
    clear.Seal(std::string(1, static_cast<char>(ssh::msg::kNewKeys)), s);
    clear.Seal(ssh::ServiceRequest{"ssh-userauth"}.Marshal(), s);
    add(0x80 | 3, s);
  }
  // A version line of its own, then messages nobody understands: more than a peer may send.
  {
    ssh::PacketSealer clear;
    std::string s = "SSH-2.0-seed\r\n";
    for (int i = 0; i <= ssh::kMaxUnimplemented; ++i)
      clear.Seal(std::string(1, static_cast<char>(8 + i % 12)), s);
    add(12, s);
  }
  // A line before the version, which a client may not send.
  add(0, "hello\r\nSSH-2.0-seed\r\n");
  // A non-strict client: an IGNORE and an unknown message before its KEXINIT.
  {
    ssh::PacketSealer clear;
    std::string s;
    clear.Seal(std::string("\x02\x00\x00\x00\x01x", 6), s);
    clear.Seal("\x1a", s);
    k.kex = {"curve25519-sha256"};
    clear.Seal(k.Marshal(), s);
    clear.Seal(init.Marshal(), s);
    add(0x80 | 8, s);
  }
  return seeds;
}
