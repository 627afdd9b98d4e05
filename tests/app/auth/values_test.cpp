// The sign-in values: PKCE secrets, identity-token claims, token replies and sign-in errors,
// and the configuration's addresses.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "app/auth/auth_config.h"
#include "app/auth/base64url.h"
#include "app/auth/jwt.h"
#include "app/auth/pkce.h"
#include "app/auth/token_response.h"

namespace corvane::app::auth {
namespace {

using namespace std::chrono_literals;

// Checks the plain values that sign-in is built from, with no network or stored state. Fresh PKCE
// secrets are checked for form and uniqueness. Tables of inputs then go through the identity-token
// decoder, the token reply reader and the configuration's address rules, each row giving the
// result wanted. Many rows are near misses that must be refused, so a looser parser fails here
// even when good input still works.
TEST(PKCESession, AppendixBAndFreshSecrets) {
  // RFC 7636 Appendix B.
  EXPECT_EQ(PKCESession::S256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

  // Verifiers and states share one set, so three sessions must yield six different values, and a
  // state equal to a verifier fails too.
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    // The leading zeros in the port would be lost if the address were parsed and written out
    // again. It has to stay the same text, because the redirect address is compared when the code
    // is exchanged.
    auto made = PKCESession::Create("http://127.0.0.1:0080/callback");
    ASSERT_TRUE(std::holds_alternative<PKCESession>(made));
    const auto& s = std::get<PKCESession>(made);
    for (const std::string* f : {&s.code_verifier, &s.code_challenge, &s.state}) {
      // 43 characters is what 32 bytes take in base64url without padding: 256 bits at 6 per
      // character is 42.7, rounded up. It is also the shortest verifier that RFC 7636 allows.
      EXPECT_EQ(f->size(), 43u);
      EXPECT_EQ(
          f->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
          std::string::npos);
    }
    EXPECT_EQ(s.code_challenge, PKCESession::S256(s.code_verifier));
    EXPECT_EQ(s.redirect_uri, "http://127.0.0.1:0080/callback");  // stored as given
    EXPECT_TRUE(seen.insert(s.code_verifier).second);
    EXPECT_TRUE(seen.insert(s.state).second);
  }

  // The second draw (the state) failing fails the whole session.
  int calls = 0;
  auto failed = PKCESession::Create("x", [&](std::uint8_t* out, std::size_t n) {
    std::fill(out, out + n, 7);
    // True on the first call and false on the second. The buffer is filled both times, so only the
    // return value can reveal the failure.
    return ++calls < 2;
  });
  ASSERT_TRUE(std::holds_alternative<AuthError>(failed));
  EXPECT_EQ(std::get<AuthError>(failed).Description(), "Couldn't generate PKCE parameters");
}

// Wraps a payload of any text, valid JSON or not, in a fixed header and signature, so a row
// differs only in what the decoder has to read.
std::string Token(std::string_view payload_json) {
  return "eyJhbGciOiJub25lIn0." + Base64URLEncode(payload_json) + ".sig";
}

TEST(JWTDecoder, Table) {
  const std::string full = Base64URLEncode(
      R"({"sub":"u1","email":"a@b.c","email_verified":true,"preferred_username":"ab",)"
      R"("name":"A B","picture":"https://p/x.png","exp":1767225600,"aud":"x","iat":1})");
  // An empty sub means that the decoder must refuse the token.
  struct Case {
    std::string token;
    std::optional<std::string> sub;
  };
  // The token needs exactly three parts, and only the middle one is read. Its payload must be a
  // JSON object with a string sub, and the other known claims must have the right type if present;
  // unknown ones such as aud are ignored. In the last row, 1048576 spaces are legal JSON padding
  // but make a token of about 1.4 million characters, so it is refused for size alone.
  const Case cases[] = {
      {"h." + full + ".s", "u1"},
      {"." + full + ".", "u1"},  // empty header and signature
      {full, std::nullopt},
      {"h." + full, std::nullopt},
      {"h." + full + ".s.x", std::nullopt},
      {Token(R"({"sub":"only"})"), "only"},
      {Token(R"({"sub":"n","email":null,"exp":1.5})"), "n"},  // null is absent; exp any number
      {Token(R"({"email":"a@b.c"})"), std::nullopt},
      {Token(R"({"sub":7})"), std::nullopt},
      {Token(R"({"sub":"x","email_verified":"true"})"), std::nullopt},
      {Token(R"({"sub":"x","exp":"soon"})"), std::nullopt},
      {Token(R"({"sub":"x","name":["a"]})"), std::nullopt},
      {Token(R"(["sub"])"), std::nullopt},
      {Token("{\"sub\":\"\xff\"}"), std::nullopt},  // not UTF-8
      {"h.e30=.s", std::nullopt},                   // padded "{}": decodes, lacks sub
      {"h.eyJzdWIiOiJ4eXoifQ.s", "xyz"},            // 18 characters, padded with two "="
      {"h.eyJzdWIiOiJ4eXoifQ==.s", "xyz"},          // padding given
      {"h.eyJzdWIiOiJ4In0=.s", "x"},
      {"h.eyJzdWIiOiJ4In=0.s", std::nullopt},       // padding before the end
      {"h.eyJzdWIiOiJ4eXoifQA.s", std::nullopt},    // 19: 3 mod 4 but not JSON
      {"h.eyJzdWIiOiJ4eXoifQAAA.s", std::nullopt},  // 21: 1 mod 4 gets three "="
      {"h.eyJzdWIiO\niJ4In0.s", std::nullopt},      // a line break
      {"h.eyJzdWIiOiJ4In0*.s", std::nullopt},
      // A well-formed payload, but a token far beyond any real one.
      {Token("{\"sub\":\"x\"" + std::string(1 << 20, ' ') + "}"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto claims = JWTDecoder::Decode(c.token);
    // Decoding yields claims or nothing, reduced here to the subject. The message shows 60
    // characters, which keeps the huge token out of the test output.
    EXPECT_EQ(claims ? std::optional(claims->sub) : std::nullopt, c.sub) << c.token.substr(0, 60);
  }

  auto claims = JWTDecoder::Decode("h." + full + ".s");
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->ToUserInfo(),
            (models::UserInfo{"u1", "a@b.c", true, "ab", "A B", "https://p/x.png"}));
  EXPECT_EQ(claims->exp, 1767225600.0);
  // Absent text claims become empty strings and email_verified becomes false, while an absent
  // picture stays nullopt.
  EXPECT_EQ(JWTDecoder::Decode(Token(R"({"sub":"s"})"))->ToUserInfo(),
            (models::UserInfo{"s", "", false, "", "", std::nullopt}));
}

TEST(TokenReply, Table) {
  const auto received = std::chrono::system_clock::time_point(1000000s);
  // The closing brace is left off so that a row can add more fields before ending the object.
  const std::string minimal =
      R"({"access_token":"at","expires_in":3600,"scope":"openid","token_type":"Bearer")";
  struct Case {
    int status;
    std::string body;
    std::string want;  // "ok", "decode", or the AuthError text
  };
  // The status is judged first: outside 2xx the body can only supply an error code, and without
  // one the text falls back to the HTTP status. Within 2xx all four basic fields are required, and
  // lifetimes must be JSON integers: 3600.5, "3600" and 1e3 are refused, as is
  // 18446744073709551616, which is 2^64 and one too large for 64 bits. The row padded with
  // kMaxTokenReplyBytes spaces is valid JSON but over the size limit.
  const Case cases[] = {
      {200, minimal + "}", "ok"},
      {201, minimal + R"(,"extra":{"a":1},"refresh_token":null})", "ok"},
      {200, R"({"access_token":"at","expires_in":3600,"scope":"openid"})", "decode"},
      {200, R"({"access_token":"at","expires_in":3600.5,"scope":"s","token_type":"t"})", "decode"},
      {200, R"({"access_token":"at","expires_in":"3600","scope":"s","token_type":"t"})", "decode"},
      {200,
       R"({"access_token":"at","expires_in":18446744073709551616,"scope":"s","token_type":"t"})",
       "decode"},
      {200, minimal + R"(,"refresh_token_expires_in":1e3})", "decode"},
      {200, R"({"error":"invalid_grant"})", "decode"},  // a 2xx error body is no AuthError
      {200, "<html>oops</html>", "decode"},
      {200, minimal + "}" + std::string(kMaxTokenReplyBytes, ' '), "decode"},
      {400, R"({"error":"invalid_grant","error_description":"expired"})",
       "Token exchange failed: invalid_grant"},
      {401, minimal + R"(,"error":"bad"})", "Token exchange failed: bad"},
      {400, minimal + "}", "Token exchange failed: HTTP 400"},  // never a TokenResponse
      {502, "<html>Bad Gateway</html>", "Token exchange failed: HTTP 502"},
      {199, "", "Token exchange failed: HTTP 199"},
  };
  for (const auto& c : cases) {
    TokenReply r = ReadTokenReply(c.status, c.body, received);
    // The reply is one of three types: a token response, a decoding error, or an AuthError, whose
    // own text is compared.
    std::string got = std::holds_alternative<TokenResponse>(r) ? "ok"
                      : std::holds_alternative<base::Error>(r)
                          ? "decode"
                          : std::get<AuthError>(r).Description();
    EXPECT_EQ(got, c.want) << c.status << " " << c.body.substr(0, 80);
  }

  auto r = ReadTokenReply(200, minimal + "}", received);
  const auto& t = std::get<TokenResponse>(r);
  EXPECT_EQ(t.access_token, "at");
  EXPECT_EQ(t.refresh_token, std::nullopt);
  EXPECT_EQ(t.id_token, std::nullopt);
  EXPECT_EQ(t.refresh_token_expires_in, std::nullopt);
  EXPECT_EQ(t.expires_in, 3600);
  // Fixed from the moment the answer arrived, however late it is read.
  EXPECT_EQ(t.access_token_expires_at, received + 1h);

  EXPECT_EQ((AuthError{AuthError::Kind::kRefreshFailed, "x"}).Description(),
            "Token refresh failed: x");
  EXPECT_EQ((AuthError{AuthError::Kind::kLoopbackListenFailed, ""}).Description(),
            "Couldn't open the local callback port. Try again.");
}

TEST(AuthConfig, AddressesAndBillingSlugs) {
  // In order: sign-in, control plane, website, downloads, the tenant console domain and the update
  // channel. The second has a trailing slash, which must not show up in the addresses built from
  // it.
  auto made = AuthConfig::FromOrigins({"https://id.example.test", "https://cp.example.test/",
                                       "https://www.example.test", "https://dl.example.test",
                                       "tenants.example.test", "Staging"});
  ASSERT_TRUE(made) << made.error().Message();
  const AuthConfig& c = *made;
  EXPECT_EQ(c.LoginURL(), "https://id.example.test/oauth/authorize");
  EXPECT_EQ(c.TokenURL(), "https://id.example.test/oauth/token");
  EXPECT_EQ(c.ClientAuthStatusURL(), "https://id.example.test/oauth/client-auth-status");
  EXPECT_EQ(c.ConsoleURL(), "https://id.example.test/signin");
  EXPECT_EQ(c.ControlplaneURL(), "https://cp.example.test");
  EXPECT_EQ(c.ControlplaneResource(), "https://cp.example.test/api/v1");
  EXPECT_EQ(c.PrivacyChoicesURL(), "https://www.example.test/privacy/optout");
  EXPECT_EQ(c.DownloadsBaseURL(), "https://dl.example.test/corvane/");
  // Only "staging" exactly picks the staging channel.
  EXPECT_EQ(c.UpdateCheckURL(), "https://dl.example.test/corvane/latest/linux.json");
  EXPECT_EQ(AuthConfig::LoopbackRedirectURI(80), "http://127.0.0.1:80/callback");
  EXPECT_EQ(AuthConfig::LoopbackRedirectURI(65535), "http://127.0.0.1:65535/callback");
  EXPECT_EQ(AuthConfig::Scopes(),
            (std::vector<std::string>{"openid", "profile", "email", "offline_access"}));

  const std::string page = "https://acme-1.tenants.example.test/console/settings/billing";
  // Spaces and tabs at the ends are trimmed and letters lowered first. What remains must be a DNS
  // label: 1 to 63 ASCII letters, digits or hyphens, with no hyphen at either end. A dot is
  // refused, since it would put the page on a different host name. A newline is not trimmed, so
  // "acme-1\n" fails.
  const std::pair<std::string, std::optional<std::string>> slugs[] = {
      {"acme-1", page},
      {" \tAcMe-1 \t", page},
      {"-acme", std::nullopt},
      {"acme-", std::nullopt},
      {"ac_me", std::nullopt},
      {"ac.me", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {std::string(63, 'a'),
       "https://" + std::string(63, 'a') + ".tenants.example.test/console/settings/billing"},
      {std::string(64, 'a'), std::nullopt},
      {"acme-1\n", std::nullopt},
      {"acm\xc3\xa9", std::nullopt},
  };
  for (const auto& [slug, want] : slugs) EXPECT_EQ(c.BillingURL(slug), want) << slug;
}

TEST(AuthConfig, EndpointsFile) {
  // Only the fields named in the file replace the built ones. The brackets of an IPv6 host are
  // kept, and the trailing slash is dropped.
  auto c = AuthConfig::ParseEndpoints(
      R"({"signin":"http://127.0.0.1:8080","controlplane":"http://[::1]:9/"})");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->TokenURL(), "http://127.0.0.1:8080/oauth/token");
  EXPECT_EQ(c->ControlplaneURL(), "http://[::1]:9");
  EXPECT_EQ(c->DocsURL(), AuthConfig::Built().DocsURL());  // the rest stays built
  // An origin may have only an http or https scheme, a host and a port up to 65535: no path, query
  // or user name. One bad field refuses the whole file, so a typing error cannot leave a mix of
  // given and built addresses.
  for (const char* bad :
       {R"({"signin":"ftp://x"})", R"({"signin":"https://x/path"})", R"({"website":"https://x?q"})",
        R"({"website":"https://u@x"})", R"({"downloads":"https://x:99999"})", R"({"signin":1})",
        R"({"tenant_console_domain":"a/b"})", "[]", "nope"}) {
    EXPECT_FALSE(AuthConfig::ParseEndpoints(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvane::app::auth
