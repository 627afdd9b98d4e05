/*
 * Checks how web app settings become a usable app and how requests are then judged by it. Upstream
 * text and rule parts are tried through ParseWebAppUpstream and ParseWebAppRule, and again through
 * NewWebApp, which passes on an upstream error and puts a rule's position before that rule's
 * error. The app it returns carries an audience, a key and Decide, whose verdict names the
 * deciding rule, counted from 1. The remaining tests cover which request forms count as checkable
 * and which Host values a resource serves.
 */
#include "pam/webapp_settings.h"

#include <gtest/gtest.h>

#include "http/message.h"
#include "pam/proxy.h"

namespace corvane::pam {
namespace {

TEST(WebAppUpstream, AcceptsAnIPv4AddressWithAPortAndNothingElse) {
  auto https = ParseWebAppUpstream("https://10.1.2.3:8443");
  ASSERT_TRUE(https.ok()) << https.error().Message();
  EXPECT_EQ(https->scheme, "https");
  EXPECT_EQ(https->address.String(), "10.1.2.3:8443");
  auto http = ParseWebAppUpstream("HTTP://10.1.2.3:80/");
  ASSERT_TRUE(http.ok()) << http.error().Message();
  EXPECT_EQ(http->scheme, "http");

  // The two texts split the refusals: form is for a wrong scheme or extra URL parts, host for an
  // address or port that can't be used. A bare "?" is refused like a full query, while the lone
  // "/" accepted above counts as no path.
  const std::string form = "upstream must be http(s)://<IPv4>:<port> without a path";
  const std::string host = "upstream host must be an IPv4 address with a port";
  const struct {
    const char* text;
    std::string want;
  } refused[] = {
      {"https://10.1.2.3", host},
      {"https://10.1.2.3:0", host},
      {"https://app.corp:443", host},
      {"https://[fd00::1]:443", host},
      {"https://[::ffff:10.1.2.3]:443", host},
      {"https://10.1.2.3:443/app", form},
      {"https://10.1.2.3:443?x=1", form},
      {"https://10.1.2.3:443?", form},
      {"https://10.1.2.3:443#top", form},
      {"https://u:p@10.1.2.3:443", form},
      {"ftp://10.1.2.3:21", form},
      {"10.1.2.3:443", ""},  // not a URL at all: the parser's own text
      {"https://10.1.2.3:70000", host},
  };
  for (const auto& c : refused) {
    auto got = ParseWebAppUpstream(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    if (c.want.empty()) {
      EXPECT_TRUE(got.error().Message().starts_with("upstream: ")) << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message(), c.want) << c.text;
    }
  }
}

TEST(WebAppSettings, AudienceIsTheFirstNameAndErrorsNameTheRule) {
  // The address and the empty name are passed over, so the audience is the third entry,
  // lower-cased and without its final dot.
  auto app = NewWebApp("http://10.0.0.9:80", false, "iss", {"10.0.0.9", "", "App.Corp."}, {});
  ASSERT_TRUE(app.ok()) << app.error().Message();
  EXPECT_EQ((*app)->audience, "app.corp");
  EXPECT_EQ((*app)->upstream, "http://10.0.0.9:80");

  // Addresses of either family are no alias, so this list leaves nothing for the audience. error()
  // is read without checking ok(), so these expectations rely on the call failing.
  EXPECT_EQ(
      NewWebApp("http://10.0.0.9:80", false, "iss", {"10.0.0.9", "::1"}, {}).error().Message(),
      "missing alias");
  EXPECT_EQ(NewWebApp("http://10.0.0.9:80", false, "", {"a"}, {}).error().Message(),
            "missing token issuer");
  EXPECT_EQ(NewWebApp("http://x:80", false, "iss", {"a"}, {}).error().Message(),
            "upstream host must be an IPv4 address with a port");

  const std::vector<WebAppRule> rules = {{"allow", {}, {}, {}}, {"Allow", {}, {}, {}}};
  auto bad = NewWebApp("http://10.0.0.9:80", false, "iss", {"a"}, rules);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "rule 2: unknown action \"Allow\"");
}

TEST(WebAppSettings, RulePartsAreCheckedMethodsFirst) {
  // The row with "get" and "bad/" has two faults and reports the method, which fixes the order of
  // the checks. Encoded dot segments such as "/a/%2e%2e/b" are refused like plain ones, and a
  // trailing slash is refused except in "/" itself.
  const struct {
    std::vector<std::string> methods;
    std::vector<std::string> paths;
    std::string want;  // empty: accepted
  } cases[] = {
      {{"GET", "delete"}, {"/ok"}, "method \"delete\" isn't upper case"},
      {{""}, {}, "method \"\" isn't upper case"},
      {{"get"}, {"bad/"}, "method \"get\" isn't upper case"},
      {{}, {"/admin/"}, "path prefix \"/admin/\" isn't canonical"},
      {{}, {"/a/../b"}, "path prefix \"/a/../b\" isn't canonical"},
      {{}, {"/a/%2e%2e/b"}, "path prefix \"/a/%2e%2e/b\" isn't canonical"},
      {{}, {"/a//b"}, "path prefix \"/a//b\" isn't canonical"},
      {{}, {"/a%zz"}, "path prefix \"/a%zz\" isn't canonical"},
      {{}, {"admin"}, "path prefix \"admin\" isn't canonical"},
      {{}, {""}, "path prefix \"\" isn't canonical"},
      {{"GET"}, {"/"}, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseWebAppRule("deny", {}, c.methods, c.paths);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok()) << c.want;
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
  // Prefixes are kept decoded and lower-cased, beyond ASCII too, so Ä becomes ä. Group ids keep
  // their case.
  auto kept = ParseWebAppRule("allow", {"G1"}, {"GET"}, {"/Admin%20Panel", "/ÄRGER"});
  ASSERT_TRUE(kept.ok());
  EXPECT_TRUE(kept->allow);
  EXPECT_EQ(kept->groups, std::vector<std::string>{"G1"});
  EXPECT_EQ(kept->paths, (std::vector<std::string>{"/admin panel", "/ärger"}));
}

TEST(WebAppSettings, KeysTellSettingsApart) {
  auto key = [](std::string up, bool skip, std::vector<WebAppRule> rules) {
    return (*NewWebApp(up, skip, "iss", {"app.corp"}, rules))->key;
  };
  const std::string base = key("http://10.0.0.1:80", false, {{"allow", {"a"}, {}, {}}});
  // Without this equality, a key that changed on every call would pass all the inequalities below.
  EXPECT_EQ(base, key("http://10.0.0.1:80", false, {{"allow", {"a"}, {}, {}}}));
  EXPECT_NE(base, key("http://10.0.0.1:80/", false, {{"allow", {"a"}, {}, {}}}));
  EXPECT_NE(base, key("http://10.0.0.1:80", true, {{"allow", {"a"}, {}, {}}}));
  EXPECT_NE(base, key("http://10.0.0.1:80", false, {{"allow", {"a", ""}, {}, {}}}));
  EXPECT_NE(base, key("http://10.0.0.1:80", false, {{"allow", {}, {"A"}, {}}}));
  // Texts holding the separator do not run into each other.
  EXPECT_NE(key("http://10.0.0.1:80", false, {{"allow", {"a|b"}, {}, {}}}),
            key("http://10.0.0.1:80", false, {{"allow", {"a", "b"}, {}, {}}}));
}

TEST(WebAppSettings, TheFirstMatchingRuleDecides) {
  // An empty list in a rule sets no limit, so the last rule takes whatever the others leave.
  // DELETE with g1 fits rules 1 and 2 and is denied by 1. Without groups, "/ADMIN/x" reaches rule
  // 3, whose prefix matches regardless of case, but "/administrator" falls through to 4 because a
  // prefix must end at a segment boundary.
  const std::vector<WebAppRule> rules = {
      {"deny", {}, {"DELETE"}, {}},
      {"allow", {"g1"}, {}, {}},
      {"deny", {}, {}, {"/Admin"}},
      {"allow", {}, {}, {}},
  };
  auto app = NewWebApp("http://10.0.0.1:80", false, "iss", {"app"}, rules);
  ASSERT_TRUE(app.ok());
  const std::vector<std::string> g1 = {"g0", "g1"};
  const std::vector<std::string> none;
  const struct {
    const char* method;
    const char* path;
    const std::vector<std::string>& groups;
    bool allowed;
    int rule;
  } cases[] = {
      {"DELETE", "/x", g1, false, 1},           {"GET", "/x", g1, true, 2},
      {"GET", "/ADMIN/x", none, false, 3},      {"GET", "/admin", none, false, 3},
      {"GET", "/administrator", none, true, 4},
  };
  for (const auto& c : cases) {
    const auto v = (*app)->Decide(c.method, c.path, c.groups);
    EXPECT_EQ(v.allowed, c.allowed) << c.method << " " << c.path;
    EXPECT_EQ(v.rule, c.rule) << c.method << " " << c.path;
  }
  // Where rules exist and none matches, the request is denied and the rule number is 0.
  auto only_g1 = NewWebApp("http://10.0.0.1:80", false, "iss", {"app"},
                           {{"deny", {}, {"DELETE"}, {}}, {"allow", {"g1"}, {}, {}}});
  EXPECT_EQ((*only_g1)->Decide("GET", "/x", none).rule, 0);
  EXPECT_FALSE((*only_g1)->Decide("GET", "/x", none).allowed);
  // With no rules the request is allowed, also with rule 0, so the number alone doesn't tell the
  // two cases apart. Decide accepts "get" and "/a;b" here, forms that CheckableRequest refuses.
  auto open = NewWebApp("http://10.0.0.1:80", false, "iss", {"app"}, {});
  EXPECT_TRUE((*open)->Decide("get", "/a;b", none).allowed);
  EXPECT_EQ((*open)->Decide("get", "/a;b", none).rule, 0);

  WebApp::Rule root;
  root.paths = {"/"};
  EXPECT_TRUE(root.Matches("GET", "/anything/at/all", none));
}

// When the raw path can't be decoded, as with "/a%zz", path falls back to the raw text, so
// CheckableRequest has to notice the failure itself. raw_path is copied, not moved, because the
// next line reads it again.
http::Request Req(std::string method, std::string raw_path) {
  http::Request r;
  r.method = std::move(method);
  r.raw_path = raw_path;
  r.path = http::UnescapePath(raw_path).value_or(raw_path);
  return r;
}

TEST(WebAppSettings, CheckableRequestForms) {
  // How a character is written matters: é passes as "%c3%a9" and is refused as raw bytes. Encoding
  // doesn't help ";" or a backslash, which are refused either way.
  const struct {
    const char* method;
    const char* path;
    bool checkable;
  } cases[] = {
      {"GET", "/a/b", true},
      {"GET", "/a/b/", true},
      {"GET", "/", true},
      {"GET", "//a", false},
      {"GET", "/a//b", false},
      {"GET", "/a/./b", false},
      {"GET", "/a/../b", false},
      {"GET", "/a/%2e%2e/b", false},
      {"GET", "/a/%2E/b", false},
      {"GET", "/a;x=1/b", false},
      {"GET", "/a%3bx", false},
      {"GET", "/a\\b", false},
      {"GET", "/a%5cb", false},
      {"GET", "/a%01b", false},
      {"GET", "/a%7fb", false},
      {"GET", "/a%2541", false},  // "%41" left after decoding
      {"GET", "/a%zz", false},    // no decoded form at all
      {"GET", "/a%ffb", false},   // not UTF-8 once decoded
      {"GET", "/caf%c3%a9", true},
      {"GET", "a/b", false},
      {"get", "/a", false},
      {"Get", "/a", false},
      // Only RFC 3986's characters: a fragment or a raw byte the app may read otherwise.
      {"GET", "/secret#x", false},
      {"GET", "/a|b", false},
      {"GET", "/a b", false},
      {"GET", "/caf\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckableRequest(Req(c.method, c.path)), c.checkable) << c.method << " " << c.path;
  }
  // An app that honours one of these headers would run the POST as a DELETE, so a rule on methods
  // would have judged the wrong one.
  for (const char* h : {"X-HTTP-Method-Override", "x-http-method", "X-Method-Override"}) {
    http::Request r = Req("POST", "/a");
    r.header.Add(h, "DELETE");
    EXPECT_FALSE(CheckableRequest(r)) << h;
  }
}

TEST(WebAppHostNames, UnicodeCaseAndPorts) {
  EXPECT_EQ(NormalizeHostName("App.Corp."), "app.corp");
  EXPECT_EQ(NormalizeHostName("ÄPFEL.Beispiel"), "äpfel.beispiel");
  EXPECT_EQ(LowerUnicode("İ"), "i̇");  // full mapping: two code points
  EXPECT_EQ(UpperUnicode("ß"), "SS");

  Resource r;
  r.host_names = {"10.0.0.5", "App.Corp", "ÄPFEL.example."};
  EXPECT_EQ(r.AliasNames(), (std::vector<std::string>{"app.corp", "äpfel.example"}));
  // A host may come without a port or with 443; an empty, different or second port is refused. The
  // address is served although AliasNames leaves it out.
  const struct {
    const char* host;
    bool served;
  } cases[] = {
      {"app.corp", true},
      {"APP.CORP:443", true},
      {"app.corp.", true},
      {"app.corp:8443", false},
      {"app.corp:", false},
      {"äpfel.EXAMPLE", true},
      {"Äpfel.example:443", true},
      {"10.0.0.5", true},
      {"10.0.0.5:443", true},
      {"10.0.0.5:80", false},
      {"other.corp", false},
      {"", false},
      {":443", false},
      {"[::1]:443", false},
      {"app.corp:443:443", false},
  };
  for (const auto& c : cases) EXPECT_EQ(r.ServesHost(c.host), c.served) << c.host;
}

}  // namespace
}  // namespace corvane::pam
