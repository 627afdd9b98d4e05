/*
 * These tests pin down how a member's identity reaches a web app: the derived identity fields, the
 * headers that carry them, the signed token and the keys that sign it. Identity fields go through
 * NewWebIdentity into SetWebAppIdentity or SignWebAppToken, and Verify then checks the token on
 * its own against the published key. The key tests hand explicit times to WebAppKeys and look at
 * the key file in a TempDir, so a second WebAppKeys on the same folder shows what was really
 * saved. Signing and Published both move the rotation forward, so the order and the times of these
 * calls are part of each scenario.
 */
#include "pam/webapp_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "base/file.h"
#include "http/header.h"
#include "pam/pam_testing.h"
#include "pam/proxy.h"
#include "pam/webapp_settings.h"

namespace corvane::pam {
namespace {

using namespace std::chrono_literals;
constexpr auto kDay = std::chrono::hours(24);

// Maps the URL-safe alphabet back to the standard one and restores the padding that tokens and
// JWKs leave out: 43 characters get one '=' to reach 44. Undecodable input gives a marker text
// instead of an error, so a comparison with the expected value fails visibly.
std::string FromB64URL(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s.push_back('=');
  auto d = base::Base64Decode(s);
  return d.ok() ? *d : std::string("<bad base64>");
}

// Checks a token against a published key with OpenSSL (not the library that signed it) and
// gives its header and claims.
struct Verified {
  bool ok = false;
  std::string header_text;
  boost::json::object claims;
  std::string claims_text;
};

// The signature covers the text up to the second dot, still encoded, so that part is passed on
// undecoded. Header and claims are filled in even when the signature is wrong, so callers must
// look at ok first. A token with fewer than two dots, or a key OpenSSL refuses, returns early with
// empty fields.
Verified Verify(const std::string& token, const WebAppSigningKey& jwk) {
  Verified v;
  const auto dot1 = token.find('.');
  const auto dot2 = token.find('.', dot1 + 1);
  if (dot1 == std::string::npos || dot2 == std::string::npos) return v;
  const std::string signed_part = token.substr(0, dot2);
  const std::string sig = FromB64URL(token.substr(dot2 + 1));
  const std::string x = FromB64URL(jwk.x);
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(x.data()), x.size());
  if (key == nullptr) return v;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so no digest is named, and OpenSSL offers it only through the
  // one-shot EVP_DigestVerify, not through update calls.
  const bool ok =
      EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(signed_part.data()),
                       signed_part.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  v.ok = ok;
  v.header_text = FromB64URL(token.substr(0, dot1));
  v.claims_text = FromB64URL(token.substr(dot1 + 1, dot2 - dot1 - 1));
  // With an error code the parser doesn't throw. Claims that aren't a JSON object leave v.claims
  // empty, while claims_text keeps the decoded text for the failure message.
  boost::system::error_code ec;
  const boost::json::value claims = boost::json::parse(v.claims_text, ec);
  if (!ec && claims.is_object()) v.claims = claims.as_object();
  return v;
}

// The issuer holds '<', '>' and '&' on purpose: the token test expects them escaped in the claims.
std::shared_ptr<const WebApp> App() {
  return *NewWebApp("https://10.0.0.1:443", false, "https://id.corvane.test/<t>&", {"app.corp"},
                    {});
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/webapp-keys-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string file() const { return path + "/web-app-jwt-keys.json"; }
  std::string path;
};

TEST(WebIdentity, FromTheMembersIdentity) {
  Identity id;
  id.user = "alice@corp.test";
  // "a,b" would read as two groups in a comma-joined header, and " padded" starts with a space.
  // Both stay in groups but are left out of header_groups, which becomes "dev,ops".
  id.groups = {"dev", "a,b", " padded", "ops"};
  id.group_ids = {"g2", "g1"};
  const WebIdentity w = NewWebIdentity(id);
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.email, "alice@corp.test");
  EXPECT_EQ(w.groups, id.groups);
  EXPECT_EQ(w.header_groups, "dev,ops");
  // The key is the user and the sorted groups joined by newlines, then a NUL, then the sorted
  // group ids: g2, g1 becomes "g1\ng2". The order in which memberships arrive therefore doesn't
  // change it. The NUL is added as a char because a literal would end there.
  EXPECT_EQ(w.key, std::string("alice@corp.test\n padded\na,b\ndev\nops") + '\0' + "g1\ng2");

  id.user = "service-account:ci";
  id.groups.clear();
  const WebIdentity sa = NewWebIdentity(id);
  ASSERT_TRUE(sa.ok);
  EXPECT_EQ(sa.email, "");
  EXPECT_EQ(sa.header_groups, "");
  EXPECT_TRUE(sa.groups.empty());

  // A leading space, a line break, an empty name and a DEL character are each refused, and the
  // result carries none of the input, not even partly.
  for (const char* bad : {" alice", "al\nice", "", "alice\x7f"}) {
    id.user = bad;
    const WebIdentity w2 = NewWebIdentity(id);
    EXPECT_FALSE(w2.ok) << bad;
    EXPECT_TRUE(w2.user.empty() && w2.key.empty() && w2.groups.empty());
  }
}

TEST(WebIdentity, ForgedFieldsAreRemovedFromHeadersAndTrailers) {
  http::Header h;
  // Names match without regard to case, and '_' counts as '-', so x_forwarded_proto goes the same
  // way as X-Forwarded-Proto.
  for (const char* n : {"X_Corvane_User", "x-corvane-anything", "X-Forwarded-For",
                        "x-forwarded-host", "Forwarded", "X-Real-Ip", "x_forwarded_proto"}) {
    h.Add(n, "evil");
  }
  // Near misses: these names lack the rest of a reserved name or prefix, so they must survive.
  h.Add("X-Real", "kept");
  h.Add("X-Corvane", "kept");
  http::Header t;
  t.Add("X-Corvane-Jwt", "evil");
  t.Add("X-Checksum", "kept");
  WebIdentity id;
  id.user = "service-account:ci";
  id.header_groups = "";
  SetWebAppIdentity(h, t, "tok", "100.64.0.7", "app.corp:443", id);
  EXPECT_EQ(t.fields().size(), 1u);
  EXPECT_EQ(t.Get("X-Checksum"), "kept");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& f : h.fields()) got.emplace_back(f.name, f.value);
  // Comparing whole lists checks the order too, and that no forged copy is left beside the real
  // value. An empty group list still gives a header, whereas an empty email gives none.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"X-Real", "kept"},
      {"X-Corvane", "kept"},
      {"X-Corvane-User", "service-account:ci"},
      {"X-Corvane-Groups", ""},
      {"X-Corvane-Jwt", "tok"},
      {"X-Forwarded-For", "100.64.0.7"},
      {"X-Forwarded-Proto", "https"},
      {"X-Forwarded-Host", "app.corp:443"},
  };
  EXPECT_EQ(got, want);
  EXPECT_FALSE(h.Has("X-Corvane-Email"));
}

TEST(WebAppToken, SignedClaimsInOrderAndVerifiable) {
  auto key = NewWebAppKey(testing::TestClock().Now());
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->kid.size(), 16u);
  Identity member;
  member.user = "alice@corp.test";
  member.groups = {"dev", "a,b"};
  const WebIdentity id = NewWebIdentity(member);
  // The 750 ms show that token times are cut to whole seconds: iat is 1700000000, nbf lies 60
  // seconds before it and exp 300 seconds after it.
  const base::SystemTime now = base::SystemTime(std::chrono::seconds(1700000000) + 750ms);
  auto token = SignWebAppToken(*key, *App(), id, now);
  ASSERT_TRUE(token.ok());
  const Verified v = Verify(*token, key->Jwk());
  EXPECT_TRUE(v.ok);
  // The decoded text is compared, not the parsed JSON, so field order and escaping count as well.
  // The jti isn't known in advance, so the claims are checked up to it and after it, and of the
  // jti itself just the length.
  EXPECT_EQ(v.header_text, R"({"alg":"EdDSA","kid":")" + key->kid + R"(","typ":"JWT"})");
  EXPECT_TRUE(v.claims_text.starts_with(
      R"({"iss":"https://id.corvane.test/\u003ct\u003e\u0026","sub":"alice@corp.test",)"
      R"("aud":"app.corp","iat":1700000000,"nbf":1699999940,"exp":1700000300,"jti":")"))
      << v.claims_text;
  EXPECT_TRUE(v.claims_text.ends_with(R"(","email":"alice@corp.test","groups":["dev","a,b"]})"));
  EXPECT_EQ(v.claims.at("jti").as_string().size(), 36u);

  // Tampering breaks the signature; a service account has no email claim.
  std::string tampered = *token;
  // This is the third character of the claims part. Claims starting with {"i encode as "eyJp", so
  // 'J' becomes 'K', still a valid base64 character, and the signature check is what has to
  // notice.
  tampered[tampered.find('.') + 3] ^= 1;
  EXPECT_FALSE(Verify(tampered, key->Jwk()).ok);
  member.user = "service-account:ci";
  member.groups.clear();
  auto sa = SignWebAppToken(*key, *App(), NewWebIdentity(member), now);
  const Verified sv = Verify(*sa, key->Jwk());
  EXPECT_TRUE(sv.ok);
  EXPECT_FALSE(sv.claims.contains("email"));
  EXPECT_TRUE(sv.claims.at("groups").as_array().empty());
}

TEST(WebAppKeyMaterial, SeedsKidsAndJWK) {
  // A fixed seed makes the key reproducible: the same 32 bytes must give the same key id each
  // time, and the id must follow from the public key alone.
  const std::string seed(32, '\x07');
  auto a = WebAppKeyFromSeed(seed, {});
  auto b = WebAppKeyFromSeed(seed, {});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->kid, b->kid);
  EXPECT_EQ(a->kid, WebAppKeyID(a->public_key));
  const WebAppSigningKey j = a->Jwk();
  // 32 bytes take 43 base64 characters without padding.
  EXPECT_EQ(j.x.size(), 43u);
  EXPECT_EQ(FromB64URL(j.x), std::string(a->public_key.begin(), a->public_key.end()));
  // The exact text also shows that a published key carries the public half and no seed.
  EXPECT_EQ(WebAppJWKS({j}), R"({"keys":[{"kid":")" + j.kid +
                                 R"(","kty":"OKP","crv":"Ed25519","x":")" + j.x +
                                 R"(","use":"sig","alg":"EdDSA"}]})");
  EXPECT_EQ(WebAppKeyFromSeed(std::string(31, 'x'), {}).error().Message(),
            "bad ed25519 seed length");
}

// Returns false when the file system or the process's rights don't allow the change, so that a
// caller can skip instead of failing.
bool SetWritable(const std::string& dir, bool writable) {
  if (::geteuid() != 0) return ::chmod(dir.c_str(), writable ? 0700 : 0500) == 0;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // The flags were read first so that just the immutable bit changes and the folder's other
    // attributes stay as they are.
    flags = writable ? (flags & ~FS_IMMUTABLE_FL) : (flags | FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

std::vector<std::string> Kids(const std::vector<WebAppSigningKey>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(k.kid);
  return out;
}

// Follows one key through its life: it signs from t0, gets a successor on day 29, hands over on
// day 30 and is dropped on day 31.
TEST(WebAppKeys, RotationScheduleOnATestClock) {
  TempDir dir;
  testing::ScopedLog log;
  testing::TestClock clock;
  const base::SystemTime t0 = clock.Now();
  WebAppKeys keys(dir.path);

  auto first = keys.Signing(t0);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->active_from, t0);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(log->Lines("pam.web_app.signing_keys.rotated").size(), 1u);
  EXPECT_NE(log->Lines("pam.web_app.signing_keys.rotated")[0].find(first->kid), std::string::npos);
  // The file holds the seed: it never shows in the log.
  const std::string file = *base::ReadFile(dir.file());
  const std::string seed_b64 =
      base::Base64Encode(std::string_view(reinterpret_cast<const char*>(first->seed.data()), 32));
  // Finding the seed in the file proves that this is the encoding in use. Without that, its
  // absence from the log below would prove nothing.
  EXPECT_NE(file.find(seed_b64), std::string::npos);
  for (const auto& l : log->Lines()) EXPECT_EQ(l.find(seed_b64), std::string::npos);

  Identity member;
  member.user = "alice";
  const WebIdentity id = NewWebIdentity(member);

  // Day 29: a successor from day 30, published at once; the old key still signs.
  const base::SystemTime day29 = t0 + 29 * kDay;
  // Asking for the published keys is enough to create the successor; no call to Signing is needed
  // first.
  auto pub29 = keys.Published(day29);
  ASSERT_TRUE(pub29.ok());
  ASSERT_EQ(pub29->size(), 2u);
  EXPECT_EQ((*pub29)[0].kid, first->kid);
  auto signer29 = keys.Signing(day29);
  EXPECT_EQ(signer29->kid, first->kid);
  const std::string old_token = *SignWebAppToken(*signer29, *App(), id, day29);

  // Day 30 and a half: the successor signs; the old token still verifies during the overlap.
  const base::SystemTime day30 = t0 + 30 * kDay + 12h;
  auto signer30 = keys.Signing(day30);
  EXPECT_EQ(signer30->kid, (*pub29)[1].kid);
  auto pub30 = keys.Published(day30);
  ASSERT_EQ(Kids(*pub30), Kids(*pub29));
  EXPECT_TRUE(Verify(old_token, (*pub30)[0]).ok);

  // 24 hours after the successor took over the old key is gone, from the file too.
  const base::SystemTime day31 = t0 + 31 * kDay;
  // The limit is inclusive: at exactly 30 days plus 24 hours the old key is already gone.
  auto pub31 = keys.Published(day31);
  EXPECT_EQ(Kids(*pub31), std::vector<std::string>{(*pub29)[1].kid});
  WebAppKeys reread(dir.path);
  EXPECT_EQ(Kids(*reread.Published(day31)), Kids(*pub31));
  // One line for each change of the key set: the first key, the successor, the removal. Rereading
  // the file adds none.
  EXPECT_EQ(log->Lines("pam.web_app.signing_keys.rotated").size(), 3u);

  // Nothing changes: nothing is written.
  const auto before = std::filesystem::last_write_time(dir.file());
  ASSERT_TRUE(keys.Signing(day31 + 1h).ok());
  EXPECT_EQ(std::filesystem::last_write_time(dir.file()), before);
}

// The gateway was away when the successor was due. It is created on day 40 and published at once,
// but starts signing 24 hours later, so the first key still signs at 40 days and 23 hours.
TEST(WebAppKeys, AfterALongDowntimeTheOldKeySignsOneMoreDay) {
  TempDir dir;
  const base::SystemTime t0 = testing::TestClock().Now();
  std::string first_kid;
  {
    WebAppKeys keys(dir.path);
    first_kid = keys.Signing(t0)->kid;
  }
  WebAppKeys keys(dir.path);
  const base::SystemTime later = t0 + 40 * kDay;
  auto pub = keys.Published(later);
  ASSERT_EQ(pub->size(), 2u);
  EXPECT_EQ(keys.Signing(later)->kid, first_kid);
  EXPECT_EQ(keys.Signing(later + 23h)->kid, first_kid);
  EXPECT_EQ(keys.Signing(later + 24h)->kid, (*pub)[1].kid);
}

TEST(WebAppKeys, KeysFromTheFutureAndDiscardedFiles) {
  TempDir dir;
  testing::ScopedLog log;
  const base::SystemTime t0 = testing::TestClock().Now();
  auto a = *WebAppKeyFromSeed(std::string(32, 'a'), t0 + 2h);
  auto b = *WebAppKeyFromSeed(std::string(32, 'b'), t0 + 1h);
  // The result is an error, so false means saved. The keys are stored with the later one first,
  // which shows that the choice goes by active_from and not by position.
  ASSERT_FALSE(SaveWebAppKeys(dir.path, {a, b}));
  {
    // The clock went back: the earliest key signs until one becomes active.
    WebAppKeys keys(dir.path);
    EXPECT_EQ(keys.Signing(t0)->kid, b.kid);
    // Both keys are active by now, and the one with the latest start signs.
    EXPECT_EQ(keys.Signing(t0 + 2h)->kid, a.kid);
  }
  // A seed that isn't base64 or a time that isn't a timestamp counts as unparsable. "AAAA" does
  // decode, but to 3 bytes instead of 32, so it is reported as a bad key.
  const struct {
    const char* content;
    const char* reason;
  } broken[] = {
      {"{not json", "reason=unparsable"},
      {R"({"keys":[{"seed":"!!","active_from":"2024-01-01T00:00:00Z"}]})", "reason=unparsable"},
      {R"({"keys":[{"seed":"AAAA","active_from":"2024-01-01T00:00:00Z"}]})", "reason=bad_key"},
      {R"({"keys":[{"seed":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","active_from":"yesterday"}]})",
       "reason=unparsable"},
  };
  for (const auto& c : broken) {
    ASSERT_FALSE(base::WriteFileAtomic(dir.file(), c.content));
    // A new object for each round makes sure the broken content is read from disk and not hidden
    // by keys already in memory.
    WebAppKeys keys(dir.path);
    auto pub = keys.Published(t0);
    ASSERT_TRUE(pub.ok()) << c.content;
    EXPECT_EQ(pub->size(), 1u);
    const auto lines = log->Lines("pam.web_app.signing_keys.discarded");
    ASSERT_FALSE(lines.empty());
    // The log collects lines from all rounds, so the last one belongs to this content.
    EXPECT_NE(lines.back().find(c.reason), std::string::npos) << lines.back();
    // Replaced by the fresh key.
    EXPECT_EQ(LoadWebAppKeys(dir.path)->size(), 1u);
  }
}

TEST(WebAppKeys, UnreadableAndUnwritableFilesFailEveryCall) {
  TempDir dir;
  const base::SystemTime t0 = testing::TestClock().Now();
  std::filesystem::create_directory(dir.file());  // reading it fails with EISDIR
  // Unlike broken content, a read error must not lead to a fresh key: the file may still hold good
  // ones.
  WebAppKeys unreadable(dir.path);
  auto got = unreadable.Signing(t0);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Message().starts_with("read web app signing keys: "))
      << got.error().Message();
  EXPECT_FALSE(unreadable.Published(t0).ok());

  // A folder nothing can be written to (root passes permission bits: immutable then).
  const std::string locked = dir.path + "/locked";
  std::filesystem::create_directory(locked);
  if (!SetWritable(locked, false)) GTEST_SKIP() << "can't make a folder unwritable here";
  WebAppKeys unwritable(locked);
  // The second round shows that a key which couldn't be saved isn't kept and used for signing by
  // the next call.
  for (int i = 0; i < 2; ++i) {
    auto s = unwritable.Signing(t0);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().Message().starts_with("save web app signing keys: "))
        << s.error().Message();
  }
  // This also has to happen before TempDir cleans up, because an immutable folder can't be
  // removed.
  ASSERT_TRUE(SetWritable(locked, true));
  // Once the folder takes the file, the next call saves and signs.
  EXPECT_TRUE(unwritable.Signing(t0).ok());
  EXPECT_EQ(LoadWebAppKeys(locked)->size(), 1u);
}

}  // namespace
}  // namespace corvane::pam
