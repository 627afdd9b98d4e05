#include "ssh/kex.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "ssh/packet.h"
#include "ssh/wire.h"

namespace corvane::ssh {

namespace {

std::string Sha256(std::string_view data) {
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), 32);
}

bool Contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::optional<std::string> FirstCommon(const std::vector<std::string>& client,
                                       const std::vector<std::string>& server) {
  for (const auto& c : client)
    if (Contains(server, c)) return c;
  return std::nullopt;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view StripCert(std::string_view alg) {
  return EndsWith(alg, kCertSuffix) ? alg.substr(0, alg.size() - kCertSuffix.size()) : alg;
}

}  // namespace

std::vector<std::string> DefaultKexAlgorithms() {
  return {std::string(kKexCurve25519), std::string(kKexCurve25519LibSSH)};
}

std::vector<std::string> DefaultCiphers() {
  return {std::string(kCipherChaCha20Poly1305), std::string(kCipherAES256GCM)};
}

std::vector<std::string> DefaultHostKeyAlgorithms() {
  std::vector<std::string> plain = {"ssh-ed25519",         "ecdsa-sha2-nistp256",
                                    "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
                                    "rsa-sha2-512",        "rsa-sha2-256"};
  std::vector<std::string> out;
  for (const auto& p : plain) out.push_back(p + std::string(kCertSuffix));
  out.insert(out.end(), plain.begin(), plain.end());
  return out;
}

std::vector<std::string> DefaultMACs() {
  return {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-256"};
}

std::vector<std::string> HostKeyAlgorithmsFor(const PublicKey& key) {
  const std::string_view type = key.Type();
  const bool cert = EndsWith(type, kCertSuffix);
  const std::string_view base = StripCert(type);
  const std::string suffix = cert ? std::string(kCertSuffix) : std::string();
  if (base == kKeyRSA) {
    return {std::string(kSigRSASHA512) + suffix, std::string(kSigRSASHA256) + suffix};
  }
  return {std::string(type)};
}

std::string KeyTypeOfAlgorithm(std::string_view algorithm) {
  const bool cert = EndsWith(algorithm, kCertSuffix);
  const std::string_view base = StripCert(algorithm);
  std::string type(base == kSigRSASHA256 || base == kSigRSASHA512 ? kKeyRSA : base);
  if (cert) type += kCertSuffix;
  return type;
}

std::string SignatureAlgorithmOf(std::string_view algorithm) {
  return std::string(StripCert(algorithm));
}

base::Result<Negotiated> Negotiate(const KexInit& client, const KexInit& server, bool initial) {
  Negotiated n;
  auto pick = [](const std::vector<std::string>& c, const std::vector<std::string>& s,
                 std::string_view what, std::string& out) -> base::Error {
    auto common = FirstCommon(c, s);
    if (!common) return base::Error::New("ssh: no common " + std::string(what));
    out = *common;
    return {};
  };
  if (auto err = pick(client.kex, server.kex, "key exchange algorithm", n.kex)) return err;
  if (n.kex != kKexCurve25519 && n.kex != kKexCurve25519LibSSH)
    return base::Error::New("ssh: no common key exchange algorithm");
  if (auto err = pick(client.host_key, server.host_key, "host key algorithm", n.host_key))
    return err;
  if (auto err = pick(client.cipher_c2s, server.cipher_c2s, "cipher", n.cipher_c2s)) return err;
  if (auto err = pick(client.cipher_s2c, server.cipher_s2c, "cipher", n.cipher_s2c)) return err;
  std::string comp;
  if (auto err = pick(client.comp_c2s, server.comp_c2s, "compression", comp)) return err;
  if (comp != "none") return base::Error::New("ssh: no common compression");
  if (auto err = pick(client.comp_s2c, server.comp_s2c, "compression", comp)) return err;
  if (comp != "none") return base::Error::New("ssh: no common compression");
  // MACs are not negotiated with the authenticated ciphers, the only ones offered.
  if (initial) {
    n.strict = Contains(client.kex, kKexStrictClient) && Contains(server.kex, kKexStrictServer);
    n.client_ext_info = Contains(client.kex, kExtInfoClient);
  }
  return n;
}

Curve25519 Curve25519::Generate() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no usable random source
  });
  Curve25519 k;
  randombytes_buf(k.private_key.data(), k.private_key.size());
  crypto_scalarmult_curve25519_base(k.public_key.data(), k.private_key.data());
  return k;
}

base::Result<std::string> Curve25519::Shared(std::string_view peer_public) const {
  if (peer_public.size() != 32) return base::Error::New("ssh: bad curve25519 public value");
  std::string out(32, '\0');
  // libsodium refuses an all-zero result (a small-order peer value).
  if (crypto_scalarmult_curve25519(reinterpret_cast<unsigned char*>(out.data()), private_key.data(),
                                   reinterpret_cast<const unsigned char*>(peer_public.data())) != 0)
    return base::Error::New("ssh: bad curve25519 public value");
  return out;
}

std::string ExchangeHash(std::string_view client_version, std::string_view server_version,
                         std::string_view client_kexinit, std::string_view server_kexinit,
                         std::string_view host_key, std::string_view client_public,
                         std::string_view server_public, std::string_view shared) {
  WireWriter w;
  w.String(client_version)
      .String(server_version)
      .String(client_kexinit)
      .String(server_kexinit)
      .String(host_key)
      .String(client_public)
      .String(server_public)
      .Mpint(shared);
  std::string data = w.Take();
  std::string h = Sha256(data);
  OPENSSL_cleanse(data.data(), data.size());
  return h;
}

std::string DeriveKey(std::string_view shared, std::string_view hash, char letter,
                      std::string_view session_id, std::size_t length) {
  WireWriter k;
  k.Mpint(shared);
  const std::string kmp = k.Take();
  std::string first = kmp;
  first.append(hash);
  first.push_back(letter);
  first.append(session_id);
  std::string out = Sha256(first);
  OPENSSL_cleanse(first.data(), first.size());
  while (out.size() < length) {
    std::string more = kmp;
    more.append(hash);
    more.append(out);
    out += Sha256(more);
    OPENSSL_cleanse(more.data(), more.size());
  }
  out.resize(length);
  return out;
}

}  // namespace corvane::ssh
