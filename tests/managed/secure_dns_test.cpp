/*
 * Checks how the secure DNS entry of a netmap frame is bound to the control plane's origin. A
 * resolver URL with the placeholder host is replaced by the origin's own DNS endpoint and given
 * the device token; another URL passes through with no token. An origin that can't be used gives
 * an error together with a frame whose URL is empty and whose fallback is strict.
 */
#include "managed/secure_dns.h"

#include <gtest/gtest.h>

namespace corvane::managed {
namespace {

agent::NetMapFrame WithSecureDNS(std::string url, std::string fallback = "automatic") {
  agent::NetMapFrame f;
  // The authorization starts out as "stale", so an expected empty value proves that binding clears
  // it and does not merely leave it unset.
  f.secure_dns = agent::NetMapSecureDNS{std::move(url), std::move(fallback), "stale"};
  return f;
}

// In the first row the origin keeps its port 8443 but loses /base and the query, the placeholder's
// own path and query go too, and the token is trimmed to "dtok". Scheme and host compare without
// regard to case, and a blank token still rewrites the URL but authorizes nothing.
TEST(SecureDNSBinding, RewritesOnlyThePlaceholderAndGivesItTheToken) {
  struct Case {
    std::string origin, url, token;
    std::string want_url, want_auth, want_fallback;
    bool err;
  } cases[] = {
      {"https://cp.example:8443/base?x=1", "https://doh.corvane.invalid/own/path?q=2", " dtok \n",
       "https://cp.example:8443/api/v1/dns-query", "dtok", "automatic", false},
      {"HTTPS://cp.example", "https://DOH.Corvane.Invalid:443/dns-query", "dtok",
       "https://cp.example/api/v1/dns-query", "dtok", "automatic", false},
      {"https://[2001:db8::1]:9443", "https://doh.corvane.invalid/x", "dtok",
       "https://[2001:db8::1]:9443/api/v1/dns-query", "dtok", "automatic", false},
      // Another party's resolver: unchanged, and never the device's token.
      {"https://cp.example", "https://dns.example/dns-query", "dtok",
       "https://dns.example/dns-query", "", "automatic", false},
      {"https://cp.example", "https://doh.corvane.invalid/", "  ",
       "https://cp.example/api/v1/dns-query", "", "automatic", false},
      // Unusable origins fail closed.
      {"http://cp.example", "https://doh.corvane.invalid/", "dtok", "", "", "strict", true},
      {"https://u:p@cp.example", "https://doh.corvane.invalid/", "dtok", "", "", "strict", true},
      {"https://cp.example/#f", "https://doh.corvane.invalid/", "dtok", "", "", "strict", true},
      {"", "https://doh.corvane.invalid/", "dtok", "", "", "strict", true},
      // A URL that does not parse is the server's to judge.
      {"https://cp.example", " not a url", "dtok", " not a url", "", "automatic", false},
  };
  for (const auto& c : cases) {
    auto [f, err] = BindSecureDNSFrame(c.origin, c.token, WithSecureDNS(c.url));
    // The entry has to survive a failure too, or the strict fallback would have nowhere to stand.
    ASSERT_TRUE(f.secure_dns) << c.url;
    EXPECT_EQ(f.secure_dns->resolver_url, c.want_url) << c.origin << " " << c.url;
    EXPECT_EQ(f.secure_dns->authorization, c.want_auth) << c.origin << " " << c.url;
    EXPECT_EQ(f.secure_dns->fallback, c.want_fallback) << c.origin << " " << c.url;
    EXPECT_EQ(static_cast<bool>(err), c.err) << c.origin << " " << c.url;
    if (err) EXPECT_EQ(err.Message(), "invalid HTTPS controlplane origin for Corvane DoH");
  }
  // A frame without the entry gains none.
  auto [plain, err] = BindSecureDNSFrame("https://cp.example", "dtok", agent::NetMapFrame{});
  EXPECT_FALSE(plain.secure_dns);
  EXPECT_FALSE(err);
}

}  // namespace
}  // namespace corvane::managed
