#include "ssh/keys.h"

#include <gtest/gtest.h>

#include "ssh/cert.h"
#include "ssh/tool.h"
#include "ssh/wire.h"

namespace corvane::ssh {
namespace {

using testing::ReadText;
using testing::RunTool;
using testing::TempDir;
using testing::WriteText;

TEST(Keys, GeneratedEd25519FileReadsBackInOpenSSH) {
  TempDir dir;
  auto key = PrivateKey::GenerateEd25519();
  ASSERT_TRUE(key.ok());
  auto pem = (*key)->MarshalOpenSSH("a comment");
  ASSERT_TRUE(pem.ok());
  WriteText(dir / "id", *pem);
  auto r = RunTool("ssh-keygen -y -f " + (dir / "id"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, (*key)->Public().Authorized() + " a comment\n");
  // And our own reader takes it back.
  auto again = PrivateKey::Parse(*pem);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ((*again)->Public(), (*key)->Public());
  // ssh-keygen's fingerprint is ours.
  r = RunTool("ssh-keygen -l -E sha256 -f " + (dir / "id"));
  EXPECT_NE(r.out.find((*key)->Public().Fingerprint()), std::string::npos) << r.out;
}

// Keys that ssh-keygen makes: read in both of its formats, sign and verify, and check a
// certificate that ssh-keygen signed with them (its signature code against our verifier).
TEST(Keys, OpenSSHKeysOfEveryType) {
  struct Case {
    const char* args;
    const char* type;
  } cases[] = {
      {"-t ed25519", "ssh-ed25519"},
      {"-t rsa -b 2048", "ssh-rsa"},
      {"-t ecdsa -b 256", "ecdsa-sha2-nistp256"},
      {"-t ecdsa -b 384", "ecdsa-sha2-nistp384"},
      {"-t ecdsa -b 521", "ecdsa-sha2-nistp521"},
  };
  TempDir dir;
  ASSERT_EQ(RunTool("ssh-keygen -q -t ed25519 -N '' -f " + (dir / "user")).status, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string path = dir / "ca";
    ::unlink(path.c_str());
    ::unlink((path + ".pub").c_str());
    ASSERT_EQ(RunTool(std::string("ssh-keygen -q -N '' ") + c.args + " -f " + path).status, 0);
    auto key = PrivateKey::Parse(ReadText(path));
    ASSERT_TRUE(key.ok()) << key.error().Message();
    EXPECT_EQ((*key)->Public().Type(), c.type);
    const std::string pub = ReadText(path + ".pub");
    EXPECT_EQ(pub.substr(0, pub.rfind(' ')), (*key)->Public().Authorized());

    auto sig = (*key)->Sign("data to sign");
    ASSERT_TRUE(sig.ok()) << sig.error().Message();
    EXPECT_FALSE((*key)->Public().Verify("data to sign", *sig));
    EXPECT_TRUE((*key)->Public().Verify("data to sigN", *sig).Is(ErrBadSignature));

    // The PEM form of the same key (ssh-keygen -m PEM rewrites it in place).
    if (std::string_view(c.type) != "ssh-ed25519") {
      ASSERT_EQ(RunTool("ssh-keygen -q -p -N '' -m PEM -f " + path).status, 0);
      auto pem_key = PrivateKey::Parse(ReadText(path));
      ASSERT_TRUE(pem_key.ok()) << pem_key.error().Message();
      EXPECT_EQ((*pem_key)->Public(), (*key)->Public());
    }

    auto r = RunTool("ssh-keygen -q -s " + path + " -I test-id -n alice,bob -V -5m:+5m " +
                     (dir / "user.pub"));
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string cert_text = ReadText(dir / "user-cert.pub");
    auto cert_key = PublicKey::ParseAuthorized(cert_text);
    ASSERT_TRUE(cert_key.ok()) << cert_key.error().Message();
    ASSERT_TRUE(cert_key->IsCertificate());
    auto cert = Certificate::Parse(cert_key->Wire());
    ASSERT_TRUE(cert.ok()) << cert.error().Message();
    EXPECT_EQ(cert->key_id, "test-id");
    EXPECT_EQ(cert->signature_key, (*key)->Public());
    EXPECT_EQ(cert->Marshal(), cert_key->Wire());
    const std::uint64_t now = static_cast<std::uint64_t>(::time(nullptr));
    EXPECT_FALSE(CheckCertificate(*cert, "bob", now));
    EXPECT_TRUE(CheckCertificate(*cert, "carol", now));
    EXPECT_TRUE(CheckCertificate(*cert, "bob", now + 3600));
    cert->key_id = "changed";
    EXPECT_TRUE(CheckCertificate(*cert, "bob", now));
  }
}

TEST(Keys, RSANeverSignsWithSHA1) {
  TempDir dir;
  ASSERT_EQ(RunTool("ssh-keygen -q -N '' -t rsa -b 2048 -f " + (dir / "k")).status, 0);
  auto key = PrivateKey::Parse(ReadText(dir / "k"));
  ASSERT_TRUE(key.ok());
  EXPECT_FALSE((*key)->Sign("x", "ssh-rsa").ok());
  auto sig = (*key)->Sign("x");
  ASSERT_TRUE(sig.ok());
  WireReader r(*sig);
  std::string_view alg;
  ASSERT_TRUE(r.String(alg));
  EXPECT_EQ(alg, kSigRSASHA512);
  auto fixed = WithAlgorithm(*key, kSigRSASHA512);
  ASSERT_TRUE(fixed.ok());
  EXPECT_FALSE((*fixed)->Sign("x", kSigRSASHA256).ok());
  auto ed = PrivateKey::GenerateEd25519();
  EXPECT_FALSE(WithAlgorithm(*ed, kSigRSASHA512).ok());
}

TEST(Keys, RefusesEncryptedAndDamagedFiles) {
  TempDir dir;
  ASSERT_EQ(RunTool("ssh-keygen -q -N secret -t ed25519 -f " + (dir / "k")).status, 0);
  auto enc = PrivateKey::Parse(ReadText(dir / "k"));
  ASSERT_FALSE(enc.ok());
  EXPECT_NE(enc.error().Message().find("encrypted"), std::string::npos);
  EXPECT_FALSE(PrivateKey::Parse("").ok());
  EXPECT_FALSE(PrivateKey::Parse(
                   "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n")
                   .ok());
  EXPECT_FALSE(PublicKey::ParseAuthorized("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA==").ok());
  EXPECT_FALSE(PublicKey::Parse(std::string("\0\0\0\x0bssh-ed25519\0\0\0\x01x", 20)).ok());
}

}  // namespace
}  // namespace corvane::ssh
