/*
 * Checks how a Kubernetes API request is attributed and which requests are refused, along with the
 * rules for impersonated identities and for Status replies. Req builds a request from a method and
 * a target, ParseRequestInfo turns it into the verb, resource and name, and the refusal checks
 * work on that result. Two views of the path matter: the cleaned one, which decides what a request
 * is attributed to, and the raw one, which shows whether it was written in an unusual way. The
 * identity, Status and text-cutting tests are independent of these.
 */
#include "pam/kube_rules.h"

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "pam/kube.h"

namespace corvane::pam {
namespace {

// Splits the target at the first "?". Nothing is percent-decoded, path and raw_path are the same
// text, so a target with escapes would not look like a really parsed request. Without a "?", find
// returns npos, substr takes the whole target and the query stays empty.
http::Request Req(std::string method, std::string target) {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  const auto q = target.find('?');
  r.raw_path = target.substr(0, q);
  r.path = r.raw_path;
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  return r;
}

struct AttributionCase {
  std::string method, target;
  // The fields in order: verb, API group, version, namespace, resource, subresource, name.
  RequestInfo want;
};

// The verb depends on more than the method. GET is "get" with a name and "list" without one, or
// "watch" if the query or the older /watch/ path asks for it; DELETE without a name is
// "deletecollection". A namespace is its own resource, so ns1 fills both namespace and name.
// Whatever follows the name is the subresource, as in proxy/stats/summary.
TEST(RequestInfo, GoldenTable) {
  const std::vector<AttributionCase> cases = {
      {"GET", "/api/v1/namespaces/ns1/pods", {"list", "", "v1", "ns1", "pods", "", ""}},
      {"GET", "/api/v1/namespaces/ns1/pods?watch=true", {"watch", "", "v1", "ns1", "pods", "", ""}},
      {"GET", "/api/v1/watch/namespaces/ns1/pods", {"watch", "", "v1", "ns1", "pods", "", ""}},
      {"GET", "/api/v1/namespaces/ns1/pods?watch=0", {"list", "", "v1", "ns1", "pods", "", ""}},
      {"GET", "/api/v1/namespaces/ns1/pods?watch", {"watch", "", "v1", "ns1", "pods", "", ""}},
      {"POST",
       "/api/v1/namespaces/ns1/pods/p1/exec?command=ls",
       {"create", "", "v1", "ns1", "pods", "exec", "p1"}},
      {"GET",
       "/apis/apps/v1/namespaces/ns1/deployments/d1",
       {"get", "apps", "v1", "ns1", "deployments", "", "d1"}},
      {"DELETE",
       "/apis/apps/v1/namespaces/ns1/deployments",
       {"deletecollection", "apps", "v1", "ns1", "deployments", "", ""}},
      {"GET", "/api/v1/namespaces/ns1", {"get", "", "v1", "ns1", "namespaces", "", "ns1"}},
      {"PUT",
       "/api/v1/namespaces/ns1/finalize",
       {"update", "", "v1", "ns1", "namespaces", "finalize", "ns1"}},
      {"GET",
       "/api/v1/nodes/n1/proxy/stats/summary",
       {"get", "", "v1", "", "nodes", "proxy/stats/summary", "n1"}},
      {"GET", "/apis", {"get", "", "", "", "", "", ""}},
      {"OPTIONS", "/api/v1/pods", {"options", "", "v1", "", "pods", "", ""}},
      {"GET", "/version", {"get", "", "", "", "", "", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseRequestInfo(Req(c.method, c.target)), c.want) << c.method << " " << c.target;
  }
}

// Commands that reach a kubelet through a proxy path are recognised in any letter case, as EXEC
// and Run show. An unusual spelling of the path is refused for upgrades and proxy paths, while a
// plain list with a trailing or doubled slash passes.
TEST(RequestInfo, Refusals) {
  struct Case {
    std::string method, target;
    // The first flag is input and adds the upgrade headers; the other two are the expected answers
    // of the two checks.
    bool upgrade, kubelet, noncanonical;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/v1/nodes/n1/proxy/exec/ns1/p1/c1?command=sh", false, true, false},
      {"GET", "/api/v1/nodes/n1/proxy/EXEC/ns1/p1/c1", false, true, false},
      {"GET", "/api/v1/nodes/n1/proxy/Run/ns1/p1/c1", false, true, false},
      {"GET", "/api/v1/namespaces/ns1/pods/p1/proxy/cri", false, true, false},
      {"GET", "/api/v1/nodes/n1/proxy/metrics", false, false, false},
      {"GET", "/api/v1/namespaces/ns1/pods/", false, false, false},
      {"POST", "/api/v1/namespaces/ns1/pods/p1/exec/", true, false, true},
      {"GET", "/api/v1/nodes/n1/proxy/", false, false, true},
      {"GET", "/api/v1/namespaces/ns1/pods/p1/proxy/../../../secrets", false, false, true},
      {"GET", "/api/v1//namespaces/ns1/pods", false, false, false},
      {"GET", "/api/v1/namespaces/ns1/services/s1/proxy/./x", false, false, true},
  };
  for (const auto& c : cases) {
    http::Request r = Req(c.method, c.target);
    if (c.upgrade) {
      r.header.Add("Connection", "keep-alive, Upgrade");
      r.header.Add("Upgrade", "websocket");
    }
    const RequestInfo info = ParseRequestInfo(r);
    EXPECT_EQ(info.RunsKubeletCommand(), c.kubelet) << c.target;
    EXPECT_EQ(RefusesNonCanonical(r, info), c.noncanonical) << c.target;
  }
  // The cleaned path of the traversal names secrets; its raw segments a pod's proxy.
  const http::Request r = Req("GET", "/api/v1/namespaces/ns1/pods/p1/proxy/../../../secrets");
  // Each ".." takes away one segment, first proxy, then p1, then pods, which leaves
  // /api/v1/namespaces/ns1/secrets.
  EXPECT_EQ(ParseRequestInfo(r).resource, "secrets");
}

// Cleaning works on the text alone. A path from the root can't climb above it, so "/a/b/../../.."
// ends at "/", while a relative one keeps the step it can't resolve: "a/../.." becomes "..".
TEST(RequestInfo, PathCleaning) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"/a/b/../c", "/a/c"},
      {"a/", "a"},
      {"/a/b/../../..", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
  EXPECT_TRUE(PathSegments("/").empty());
  EXPECT_EQ(RawPathSegments("//a/b//"), (std::vector<std::string>{"a", "b"}));
  // An empty path gives one empty segment here, whereas PathSegments gives none for "/". Code that
  // uses both can't test for emptiness in the same way.
  EXPECT_EQ(RawPathSegments(""), (std::vector<std::string>{""}));
}

// A flag is set when the name is present, unless its value is 0 or false in any letter case, so a
// bare "watch" and "watch=yes" both count. When the name is repeated, the first value decides.
TEST(RequestInfo, QueryFlagAndUpgrade) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"watch=1", true},
      {"watch=0", false},
      {"watch=FALSE", false},
      {"watch=", true},
      {"watch", true},
      {"x=1&watch=false&watch=1", false},
      {"watch=yes", true},
  };
  for (const auto& [q, want] : cases) {
    http::Request r = Req("GET", "/api/v1/pods?" + q);
    EXPECT_EQ(QueryFlag(r, "watch"), want) << q;
  }
  http::Request r = Req("GET", "/x");
  r.header.Add("Upgrade", "SPDY/3.1");
  // The option has to be found as an item of a comma list, whatever its case and the spaces around
  // it.
  r.header.Add("Connection", "keep-alive,  UPGRADE ");
  EXPECT_TRUE(IsUpgrade(r));
  // HTTP/2 has no Upgrade mechanism, so the same headers mean nothing there.
  r.proto_major = 2;
  EXPECT_FALSE(IsUpgrade(r));
  r.proto_major = 1;
  r.header.Set("Upgrade", "");
  EXPECT_FALSE(IsUpgrade(r));
}

TEST(Identity, ValueRulesAndKeys) {
  EXPECT_FALSE(ValidIdentityValue(""));
  EXPECT_FALSE(ValidIdentityValue(" alice"));
  EXPECT_FALSE(ValidIdentityValue("alice\n"));
  EXPECT_FALSE(ValidIdentityValue("al\tice"));
  EXPECT_FALSE(
      ValidIdentityValue("al\x7f"
                         "ice"));
  EXPECT_TRUE(ValidIdentityValue("J\xC3\xBCrgen"));
  // C2 85 is U+0085, a control character beyond ASCII, and it passes, unlike the 0x7f above. The
  // literal is split because "b" is a hex digit and would otherwise be read as part of the escape.
  EXPECT_TRUE(
      ValidIdentityValue("a\xC2\x85"
                         "b"));
  EXPECT_TRUE(
      ValidIdentityValue("a\xFF"
                         "b"));  // invalid UTF-8 is U+FFFD, which is allowed
  // Given out of order to show that the key sorts the groups in a copy: the same groups in another
  // order give the same key, and the caller's vector stays as it was.
  std::vector<std::string> groups = {"b", "a"};
  // The newline can separate the parts because a value that contains one fails ValidIdentityValue,
  // so a valid name can't run into the next.
  EXPECT_EQ(IdentityKey("u", groups), "u\na\nb");
  EXPECT_EQ(groups, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(IdentityKey("u", {}), "u\n");

  // A refused user leaves all fields empty, so the group "dev" can't be used without a user.
  const Impersonation admin = NewImpersonation(Identity{{}, "system:admin", {"dev"}, {}});
  EXPECT_FALSE(admin.ok);
  EXPECT_TRUE(admin.user.empty() && admin.groups.empty() && admin.key.empty());
  // A group that isn't acceptable is dropped and doesn't fail the whole identity: system:masters
  // and the one with a leading space go, dev and ops stay.
  const Impersonation alice =
      NewImpersonation(Identity{{}, "alice", {"system:masters", "dev", " bad", "ops"}, {"g1"}});
  EXPECT_TRUE(alice.ok);
  EXPECT_EQ(alice.groups, (std::vector<std::string>{"dev", "ops"}));
  EXPECT_EQ(alice.key, "alice\ndev\nops");
}

TEST(KubeStatus, JsonAndReasons) {
  // The text is compared exactly: keys in alphabetical order, no spaces, and <, > and & written as
  // escapes.
  EXPECT_EQ(
      KubeStatusJSON(403, "no <way> & back"),
      R"({"apiVersion":"v1","code":403,"kind":"Status","message":"no \u003cway\u003e \u0026 back","metadata":{},"reason":"Forbidden","status":"Failure"})");
  // A code without a known reason gives an empty string, and the JSON keeps the "reason" key with
  // that empty value.
  EXPECT_EQ(KubeStatusReason(418), "");
  EXPECT_NE(KubeStatusJSON(418, "x").find(R"("reason":"")"), std::string::npos);
  for (int code : {400, 403, 405, 408, 502, 503}) EXPECT_FALSE(KubeStatusReason(code).empty());
}

// A JSON body must carry both the reason Unauthorized and the number 401; the string "401" or
// another reason isn't enough. CBOR and protobuf bodies are accepted on their content type alone,
// even when empty. With the failed flag set, the body that matched before no longer counts.
TEST(KubeStatus, UnauthorizedFromAPIServer) {
  const std::string status =
      R"({"kind":"Status","apiVersion":"v1","reason":"Unauthorized","code":401})";
  struct Case {
    std::string type, body;
    bool failed, want;
  };
  const std::vector<Case> cases = {
      {"application/json; charset=utf-8", status, false, true},
      {"application/json", status, true, false},
      {"text/plain", status, false, false},
      {"application/cbor", "", false, true},
      {"application/vnd.kubernetes.protobuf;x=y", "", false, true},
      {"application/json", R"({"kind":"Status","reason":"Unauthorized","code":"401"})", false,
       false},
      {"application/json", R"({"kind":"Status","reason":"Forbidden","code":401})", false, false},
      {"application/json", std::string(4097, ' '), false, false},
      {"application/json", "not json", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnauthorizedFromAPIServer(c.type, c.body, c.failed), c.want)
        << c.type << " " << c.body;
  }
}

TEST(CutText, ByteLimitAndCharacterBoundaries) {
  // The limit counts bytes of the text, and the three-byte ellipsis comes on top: 70 bytes become
  // 63 and 3, so 66.
  EXPECT_EQ(base::CutText(std::string(70, 'a'), 63), std::string(63, 'a') + "\xE2\x80\xA6");
  EXPECT_EQ(base::CutText("short", 63), "short");
  // 62 ASCII bytes then a 3-byte character: the cut at 63 would split it.
  const std::string name = std::string(62, 'a') + "\xE2\x82\xAC" + "tail";
  EXPECT_EQ(base::CutText(name, 63), std::string(62, 'a') + "\xE2\x80\xA6");
}

}  // namespace
}  // namespace corvane::pam
