// The SSH transport on bytes from the network before and during the key exchange: version
// lines, KEXINIT and the curve25519 messages, as server and as client. Nothing crashes, and the
// negotiation of any KEXINIT that parses gives algorithms both sides offered.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/cert.h"
#include "ssh/kex.h"
#include "ssh/keys.h"
#include "ssh/messages.h"
#include "ssh/transport.h"

using namespace corvane;

namespace {

// Runs the same bytes through three readers: a live Transport in either role, the KEXINIT parser
// followed by a negotiation, and the key exchange reply with its host key and signature. The first
// byte only picks the role; the rest is the input to all three. HostKey gives the server
// configuration and the seeds one shared key, and each seed puts a role byte in front of generated
// messages.
void Check(bool ok) {
  if (!ok) std::abort();
}

std::shared_ptr<ssh::Signer> HostKey() {
  // Made on first use and kept for the process, so server transports and the certificate seed
  // share one key; a new process gets another.
  static auto key = *ssh::PrivateKey::GenerateEd25519();
  return key;
}

ssh::TransportConfig Config(bool server) {
  ssh::TransportConfig c;
  c.server = server;
  if (server) c.host_keys = {HostKey()};
  return c;
}

bool Has(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool server = (data[0] & 1) == 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  ssh::Transport t(Config(server));
  // In two pieces, as from two reads.
  const std::size_t half = in.size() / 2;
  // An input of 5 bytes arrives as 2 and 3; one of 1 byte makes the first piece empty, hence the
  // guard on memcpy below.
  for (std::string_view piece : {in.substr(0, half), in.substr(half)}) {
    auto buf = t.ReceiveBuffer(piece.size());
    if (!piece.empty()) std::memcpy(buf.data(), piece.data(), piece.size());
    t.Commit(piece.size());
    // Drains what the piece completed: messages are dropped, a host key gets its verdict so the
    // exchange can go on, and other steps end the loop. The cap stops a transport that keeps
    // reporting progress.
    for (int i = 0; i < 10000; ++i) {
      std::string_view m;
      const auto step = t.Next(m);
      if (step == ssh::Transport::Step::kMessage) continue;
      if (step == ssh::Transport::Step::kHostKey) {
        t.HostKeyVerdict({});
        continue;
      }
      break;
    }
    if (t.Failed()) break;
  }

  ssh::KexInit peer;
  if (ssh::KexInit::Parse(in, peer)) {
    ssh::KexInit ours;
    ours.kex = ssh::DefaultKexAlgorithms();
    ours.host_key = ssh::DefaultHostKeyAlgorithms();
    ours.cipher_c2s = ours.cipher_s2c = ssh::DefaultCiphers();
    ours.comp_c2s = ours.comp_s2c = {"none"};
    auto n = ssh::Negotiate(peer, ours, true);
    // A failed negotiation is a fair result, since the peer's lists may share nothing with ours.
    if (n.ok()) {
      Check(Has(peer.kex, n->kex) && Has(ours.kex, n->kex));
      Check(Has(peer.host_key, n->host_key) && Has(ours.host_key, n->host_key));
      Check(Has(peer.cipher_c2s, n->cipher_c2s) && Has(ours.cipher_s2c, n->cipher_s2c));
    }
    ssh::KexInit again;
    Check(ssh::KexInit::Parse(peer.Marshal(), again) && again.kex == peer.kex &&
          again.host_key == peer.host_key);
  }
  ssh::KexECDHReply reply;
  if (ssh::KexECDHReply::Parse(in, reply)) {
    if (auto key = ssh::PublicKey::Parse(reply.host_key); key.ok()) {
      (void)key->Verify("hash", reply.signature);
      if (key->IsCertificate()) (void)ssh::Certificate::Parse(reply.host_key);
    }
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  std::vector<std::vector<std::uint8_t>> seeds;
  // What each side says first is what the other reads.
  for (bool server : {true, false}) {
    ssh::Transport t(Config(server));
    // The role byte is the reader's: a server's output goes under 1, which the entry point takes
    // as a client.
    std::string s(1, server ? '\x01' : '\x00');
    s += t.Output();
    seeds.emplace_back(s.begin(), s.end());
  }
  ssh::KexInit k;
  k.kex = {"curve25519-sha256", "kex-strict-c-v00@openssh.com"};
  k.host_key = {"ssh-ed25519-cert-v01@openssh.com", "ssh-ed25519"};
  k.cipher_c2s = k.cipher_s2c = {"aes256-gcm@openssh.com"};
  k.comp_c2s = k.comp_s2c = {"none"};
  std::string s = "\x02" + k.Marshal();
  seeds.emplace_back(s.begin(), s.end());
  ssh::Certificate c;
  c.key = HostKey()->Public();
  c.cert_type = ssh::kHostCert;
  c.principals = {"10.0.0.1"};
  c.valid_before = ~std::uint64_t{0};
  (void)c.Sign(*HostKey());
  const std::string cert = c.Marshal();
  const std::string server_public(32, 'p');
  // Signs the same text the entry point verifies, with the key the certificate carries, so this
  // seed reaches Verify with a matching pair.
  const std::string sig = *HostKey()->Sign("hash");
  ssh::KexECDHReply reply;
  reply.host_key = cert;
  reply.server_public = server_public;
  reply.signature = sig;
  s = "\x02" + reply.Marshal();
  seeds.emplace_back(s.begin(), s.end());
  return seeds;
}
