// The SSH key and certificate parsers on bytes from outside (target host keys, CA keys of the
// network map, key files): never crash, and whatever parses writes back to the same bytes.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/cert.h"
#include "ssh/keys.h"

using namespace corvane;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto k = ssh::PublicKey::Parse(in); k.ok()) {
    Check(k->Wire() == in);
    auto again = ssh::PublicKey::ParseAuthorized(k->Authorized());
    Check(again.ok() && *again == *k);
    (void)k->Verify("data", in);
  }
  if (auto c = ssh::Certificate::Parse(in); c.ok()) {
    Check(c->Marshal() == in);
    (void)ssh::CheckCertificate(*c, "p", 1700000000);
  }
  (void)ssh::PublicKey::ParseAuthorized(in);
  (void)ssh::PrivateKey::Parse(in);
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  auto ca = *ssh::PrivateKey::GenerateEd25519();
  auto host = *ssh::PrivateKey::GenerateEd25519();
  ssh::Certificate c;
  c.key = host->Public();
  c.cert_type = ssh::kHostCert;
  c.key_id = "seed";
  c.principals = {"p", "q"};
  c.valid_before = ~0ull;
  c.extensions = {{"permit-pty", ""}};
  c.critical_options = {{"force-command", "true"}};
  (void)c.Sign(*ca);
  return {bytes(host->Public().Wire()), bytes(c.Marshal()), bytes(host->Public().Authorized()),
          bytes(*ca->MarshalOpenSSH("seed"))};
}
