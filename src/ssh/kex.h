#pragma once
// The pieces of the key exchange: algorithm names and negotiation, curve25519-sha256 (also
// under its @libssh.org name), the exchange hash and the derivation of the session keys, and
// the mapping between host-key algorithms and keys.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ssh/keys.h"
#include "ssh/messages.h"

namespace corvane::ssh {

inline constexpr std::string_view kKexCurve25519 = "curve25519-sha256";
inline constexpr std::string_view kKexCurve25519LibSSH = "curve25519-sha256@libssh.org";
// Pseudo-algorithms in the key-exchange list.
inline constexpr std::string_view kKexStrictClient = "kex-strict-c-v00@openssh.com";
inline constexpr std::string_view kKexStrictServer = "kex-strict-s-v00@openssh.com";
inline constexpr std::string_view kExtInfoClient = "ext-info-c";
inline constexpr std::string_view kExtInfoServer = "ext-info-s";

// The algorithms this implementation offers, in its order of preference.
std::vector<std::string> DefaultKexAlgorithms();
std::vector<std::string> DefaultCiphers();
// Host-key algorithms a client asks for: certificates first.
std::vector<std::string> DefaultHostKeyAlgorithms();
// MAC names for the negotiation; with the authenticated ciphers none is ever used.
std::vector<std::string> DefaultMACs();

// The host-key algorithms a key (or certificate) can serve, its preferred one first.
std::vector<std::string> HostKeyAlgorithmsFor(const PublicKey& key);
// The key type a host-key algorithm names ("rsa-sha2-256" is an "ssh-rsa" key).
std::string KeyTypeOfAlgorithm(std::string_view algorithm);
// The signature algorithm used with a host-key algorithm ("rsa-sha2-256-cert-v01@openssh.com"
// signs with "rsa-sha2-256").
std::string SignatureAlgorithmOf(std::string_view algorithm);

struct Negotiated {
  std::string kex, host_key, cipher_c2s, cipher_s2c;
  bool strict = false;           // both sides offered strict key exchange
  bool client_ext_info = false;  // the client takes an EXT_INFO message
};

// The first algorithm of the client's list that the server offers, per category. strict and
// ext-info come from the first exchange only (initial).
base::Result<Negotiated> Negotiate(const KexInit& client, const KexInit& server, bool initial);

// An X25519 key pair for one exchange.
struct Curve25519 {
  std::array<std::uint8_t, 32> private_key{};
  std::array<std::uint8_t, 32> public_key{};
  static Curve25519 Generate();
  // The shared secret with the peer's public value (32 bytes); fails on a malformed value or
  // an all-zero result.
  base::Result<std::string> Shared(std::string_view peer_public) const;
};

// H of curve25519-sha256: SHA-256 over the version lines, both KEXINIT payloads, the host key,
// both public values and the shared secret as an mpint.
std::string ExchangeHash(std::string_view client_version, std::string_view server_version,
                         std::string_view client_kexinit, std::string_view server_kexinit,
                         std::string_view host_key, std::string_view client_public,
                         std::string_view server_public, std::string_view shared);

// One key of the session: HASH(K || H || letter || session_id), extended to length.
std::string DeriveKey(std::string_view shared, std::string_view hash, char letter,
                      std::string_view session_id, std::size_t length);

}  // namespace corvane::ssh
