// The console API client: the reply table (success envelopes with snake-case keys, refusals
// with and without an error envelope), the request it writes (headers, body, the tenant id as
// one path segment) and its failures before and after sending, over a recording HTTPS client.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include "app/clock.h"
#include "app/console/console_api_client.h"
#include "app/console/console_reply.h"
#include "app/fakes/https_client.h"
#include "app/task.h"

namespace corvane::app::console {
namespace {

namespace asio = boost::asio;

// Checks the console client in two layers. The first tests call the reply decoders and request
// builders directly with tables of bodies, ids and addresses. The fixture further down runs the
// whole client over a fake HTTPS client, which records each request and answers through a
// replaceable function. There a test sets the token and the reply, runs one operation to its end,
// and checks the recorded request and the result or error.
TEST(ConsoleReply, KeysFromSnakeCase) {
  // Underscores at either end are kept and those between words removed, a run counting as one. The
  // first word is lowered and each later one capitalised: "auto_APPROVED" gives "autoApproved". A
  // key with no underscore between words is returned unchanged, so "TenantId" keeps its capital.
  const std::pair<const char*, const char*> cases[] = {
      {"tenant_id", "tenantId"},
      {"active_tenant_id", "activeTenantId"},
      {"TENANT_ID", "tenantId"},
      {"tenant__id", "tenantId"},
      {"_tenant_id_", "_tenantId_"},
      {"__a_b", "__aB"},
      {"tenantId", "tenantId"},
      {"TenantId", "TenantId"},
      {"_data", "_data"},
      {"data_", "data_"},
      {"___", "___"},
      {"", ""},
      {"auto_APPROVED", "autoApproved"},
      {"a_b_c", "aBC"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FromSnakeCase(in), want) << in;
}

TEST(ConsoleReply, AccountAccessAndActiveContext) {
  // The two contexts spell the id as tenant_id and tenantId, and both must decode. Unknown fields
  // such as meta and extra are ignored, and a null plan counts as absent.
  auto a = DecodeAccountAccess(R"({"meta":1,"data":{"active_tenant_id":"t2","contexts":[
      {"tenant_id":"t1","tenant_name":"One","workspace_kind":"tenant-member","extra":[1]},
      {"tenantId":"t2","tenant_slug":"two","tenant_name":"Two","workspace_kind":"tenant-admin",
       "plan":null}]}})");
  ASSERT_EQ(a.contexts.size(), 2u);
  EXPECT_EQ(a.contexts[0].tenant_slug, std::nullopt);
  EXPECT_EQ(a.contexts[1].tenant_slug, "two");
  EXPECT_EQ(a.contexts[1].plan, std::nullopt);
  EXPECT_EQ(a.ActiveContext()->tenant_id, "t2");
  EXPECT_TRUE(a.ActiveContext()->IsAdmin());
  EXPECT_FALSE(a.contexts[0].IsAdmin());
  // Admin only for that exact text.
  a.contexts[1].workspace_kind = "Tenant-Admin";
  EXPECT_FALSE(a.contexts[1].IsAdmin());
  // An unknown or absent active tenant: the first; no contexts: none.
  a.active_tenant_id = "t9";
  EXPECT_EQ(a.ActiveContext()->tenant_id, "t1");
  a.active_tenant_id.reset();
  EXPECT_EQ(a.ActiveContext()->tenant_id, "t1");
  // The id would match the old first context, so this shows that an empty list gives nothing
  // whatever the active id says.
  a.active_tenant_id = "t1";
  a.contexts.clear();
  EXPECT_EQ(a.ActiveContext(), std::nullopt);
}

TEST(ConsoleReply, OutcomesAndMalformedPayloads) {
  struct Case {
    const char* body;
    std::optional<std::string> status;
    std::optional<bool> auto_approved;
    bool approved;
  };
  // Automatic approval needs both the status "approved" and auto_approved set to true. The fifth
  // row has the flag but no status, and the third the status but no flag; neither counts.
  const Case ok[] = {
      {R"({"data":{"status":"approved","auto_approved":true}})", "approved", true, true},
      {R"({"data":{"status":"approved","auto_approved":false}})", "approved", false, false},
      {R"({"data":{"status":"approved"}})", "approved", std::nullopt, false},
      {R"({"data":{"status":"pending","auto_approved":true}})", "pending", true, false},
      {R"({"data":{"auto_approved":true,"id":"ar-1"}})", std::nullopt, true, false},
      {R"({"data":{"status":null,"autoApproved":true}})", std::nullopt, true, false},
  };
  for (const auto& c : ok) {
    auto o = DecodeAccessRequestOutcome(c.body);
    EXPECT_EQ(o.status, c.status) << c.body;
    EXPECT_EQ(o.auto_approved, c.auto_approved) << c.body;
    EXPECT_EQ(o.IsAutoApproved(), c.approved) << c.body;
  }
  // The payload must sit in an object under "data", and a field that is present must have its
  // exact type: neither "true" nor 1 passes for a boolean. The last row has text after valid JSON,
  // which is refused as well.
  const char* bad_outcomes[] = {
      "",
      "not json",
      "[]",
      "{}",
      R"({"status":"approved"})",
      R"({"data":null})",
      R"({"data":"x"})",
      R"({"data":{"status":1}})",
      R"({"data":{"auto_approved":"true"}})",
      R"({"data":{"auto_approved":1}})",
      "{\"data\":{\"status\":\"\xff\"}}",
      R"({"data":{}} trailing)",
  };
  for (const char* body : bad_outcomes) {
    // The kind is checked by hand here, because EXPECT_THROW would test only the exception's type.
    try {
      DecodeAccessRequestOutcome(body);
      ADD_FAILURE() << "decoded " << body;
    } catch (const ConsoleFailure& f) {
      EXPECT_EQ(f.kind(), ConsoleFailure::Kind::kMalformedResponse) << body;
    }
  }
  // The contexts array is required, though it may be empty, and so is each entry's tenant_id. An
  // optional field may be missing, but with a wrong type, like the slug 5, it fails the whole
  // reply rather than being dropped.
  const char* bad_access[] = {
      R"({"data":{}})",
      R"({"data":{"contexts":null}})",
      R"({"data":{"contexts":{}}})",
      R"({"data":{"contexts":[{"tenant_name":"A","workspace_kind":"k"}]}})",
      R"({"data":{"contexts":[{"tenant_id":null,"tenant_name":"A","workspace_kind":"k"}]}})",
      R"({"data":{"contexts":[{"tenant_id":"t","tenant_name":"A","workspace_kind":"k",)"
      R"("tenant_slug":5}]}})",
      R"({"data":{"contexts":["t1"]}})",
      R"({"data":{"active_tenant_id":7,"contexts":[]}})",
  };
  for (const char* body : bad_access) {
    EXPECT_THROW(DecodeAccountAccess(body), ConsoleFailure) << body;
  }
  EXPECT_TRUE(DecodeAccountAccess(R"({"data":{"contexts":[]}})").contexts.empty());
}

TEST(ConsoleReply, Refusals) {
  using F = ConsoleFailure;
  // A refusal keeps the server's words only if the error object has a text code and a non-empty
  // text message. The code may be empty, as in the second row, but not missing. Everything else
  // falls back to the bare status, so the user never gets a blank explanation.
  const std::pair<const char*, F> cases[] = {
      {R"({"error":{"code":"plan_feature_locked","message":"Your plan lacks requests"}})",
       F::Rejected("plan_feature_locked", "Your plan lacks requests")},
      {R"({"error":{"code":"","message":"No"}})", F::Rejected("", "No")},
      {R"({"error":{"code":"x","message":""}})", F::Http(403)},
      {R"({"error":{"message":"no code"}})", F::Http(403)},
      {R"({"error":{"code":"x"}})", F::Http(403)},
      {R"({"error":{"code":"x","message":null}})", F::Http(403)},
      {R"({"error":"denied"})", F::Http(403)},
      {R"({"code":"x","message":"flat"})", F::Http(403)},
      {"<html>Forbidden</html>", F::Http(403)},
      {"", F::Http(403)},
  };
  for (const auto& [body, want] : cases) {
    EXPECT_EQ(FailureFor(403, body), want) << body;
  }
  EXPECT_STREQ(F::Http(409).what(), "http(status: 409)");
  EXPECT_STREQ(F::Rejected("c", "m").what(), "rejected(code: c, message: m)");
  EXPECT_STREQ(F::NotSignedIn().what(), "notSignedIn");
}

TEST(ConsoleRequest, BodyPathAndAddress) {
  // Both sides are compared as parsed JSON, so key order and the style of escaping do not matter.
  // With no duration the key is left out, not sent as null.
  auto body = boost::json::parse(AccessRequestBody("r-1", "need \"it\"\n", std::nullopt));
  EXPECT_EQ(body, boost::json::parse(R"({"resource_id":"r-1","message":"need \"it\"\n"})"));
  body = boost::json::parse(AccessRequestBody("r-1", "", "8 hours"));
  EXPECT_EQ(body, boost::json::parse(R"({"resource_id":"r-1","message":"","duration":"8 hours"})"));
  // The text ends in the middle of a UTF-8 character and cannot go into valid JSON, so building
  // the body throws.
  EXPECT_THROW(AccessRequestBody("r", "bad \xc3", std::nullopt), InvalidRequest);

  EXPECT_EQ(AccessRequestPath("t-1"), "/api/v1/console/tenants/t-1/access-requests");
  // The slash, "?" and "#" are escaped, which keeps the id one segment and the rest of the path in
  // place. The dots stay, and are harmless between escaped slashes.
  EXPECT_EQ(AccessRequestPath("a/../b?c#d"),
            "/api/v1/console/tenants/a%2F..%2Fb%3Fc%23d/access-requests");
  EXPECT_EQ(AccessRequestPath("a.b %"), "/api/v1/console/tenants/a.b%20%25/access-requests");
  // Escaping cannot help with these. Dots are never percent-encoded here, and URL handling treats
  // a segment of "." or ".." as a step within the path; an empty id would leave no segment at all.
  for (const char* id : {"", ".", ".."}) EXPECT_THROW(AccessRequestPath(id), InvalidRequest);

  EXPECT_EQ(JoinURL("https://cp.test", "/api/v1/x"), "https://cp.test/api/v1/x");
  EXPECT_EQ(JoinURL("https://cp.test/", "/api/v1/x"), "https://cp.test/api/v1/x");
  EXPECT_EQ(JoinURL("https://cp.test:8443/base/", "/api/v1/x"),
            "https://cp.test:8443/base/api/v1/x");
}

// The client is declared last because it is built from http_ and reads token_ through its
// callback. The callback looks at token_ on each call, so a test can change the token between
// requests.
class ConsoleClientTest : public ::testing::Test {
 protected:
  ConsoleClientTest()
      : http_(std::make_shared<https::FakeClient>()),
        client_("https://cp.test", http_, [this] { return token_; }) {}

  // Runs the operation to its end; its result, or the exception it threw.
  template <class T>
  std::pair<std::optional<T>, std::exception_ptr> Run(std::function<asio::awaitable<T>()> op) {
    // The coroutine writes to these locals by reference. That works because RunUntilIdle drives it
    // before this function returns; an operation still waiting at that point would leave both
    // empty.
    std::optional<T> result;
    std::exception_ptr error;
    MainTask::Start(io_.get_executor(), [&]() -> asio::awaitable<void> {
      try {
        result = co_await op();
      } catch (...) {
        error = std::current_exception();
      }
    });
    RunUntilIdle(io_);
    return {std::move(result), error};
  }
  void Reply(int status, std::string body) {
    // The answer stays in place for all later requests until it is replaced. Status and body are
    // copied into the function, since it runs long after Reply has returned.
    http_->respond = [status, body](const https::Request&) -> asio::awaitable<https::Response> {
      co_return https::Response{status, body, "", {}};
    };
  }
  // Gives nullopt both when there was no error and when the error was of another type, so a test
  // that must tell these apart needs a further check.
  static std::optional<ConsoleFailure> FailureOf(const std::exception_ptr& e) {
    try {
      if (e) std::rethrow_exception(e);
    } catch (const ConsoleFailure& f) {
      return f;
    } catch (...) {
    }
    return std::nullopt;
  }
  std::string Header(std::size_t i, const std::string& name) const {
    // Names are compared with case, and the first match wins. An index past the recorded requests
    // throws and fails the test.
    for (const auto& [k, v] : http_->requests.at(i).headers) {
      if (k == name) return v;
    }
    return "(none)";
  }
  auto Request(std::string tenant, std::optional<std::string> duration = std::nullopt) {
    return Run<AccessRequestOutcome>([this, tenant, duration] {
      return client_.CreateAccessRequest(tenant, "r-1", "because", duration);
    });
  }

  asio::io_context io_;
  std::shared_ptr<https::FakeClient> http_;
  std::optional<std::string> token_ = "at-1";
  ConsoleAPIClient client_;
};

TEST_F(ConsoleClientTest, WritesEachRequestWithTheBearerToken) {
  Reply(200, R"({"data":{"active_tenant_id":"t1","contexts":[{"tenant_id":"t1",)"
             R"("tenant_name":"Acme","workspace_kind":"tenant-member"}]}})");
  auto [access, error] = Run<AccountAccess>([this] { return client_.FetchAccountAccess(); });
  // The failure text is only for the message. NotSignedIn merely stands in when the error was not
  // a ConsoleFailure.
  ASSERT_TRUE(access) << FailureOf(error).value_or(ConsoleFailure::NotSignedIn()).what();
  EXPECT_EQ(access->ActiveContext()->tenant_name, "Acme");
  ASSERT_EQ(http_->requests.size(), 1u);
  EXPECT_EQ(http_->requests[0].method, "GET");
  EXPECT_EQ(http_->requests[0].url, "https://cp.test/api/v1/iam/principals");
  EXPECT_EQ(Header(0, "Authorization"), "Bearer at-1");
  EXPECT_EQ(Header(0, "Accept"), "application/json");
  // A GET has no body, so it must not announce a content type either.
  EXPECT_EQ(Header(0, "Content-Type"), "(none)");
  EXPECT_TRUE(http_->requests[0].body.empty());

  Reply(201, R"({"data":{"status":"approved","auto_approved":true}})");
  auto [outcome, e2] = Request("team/x");
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->IsAutoApproved());
  const auto& post = http_->requests[1];
  EXPECT_EQ(post.method, "POST");
  // The id "team/x" travels as team%2Fx, still one segment after passing through the whole client.
  EXPECT_EQ(post.url, "https://cp.test/api/v1/console/tenants/team%2Fx/access-requests");
  EXPECT_EQ(Header(1, "Content-Type"), "application/json");
  EXPECT_EQ(boost::json::parse(post.body),
            boost::json::parse(R"({"resource_id":"r-1","message":"because"})"));
  // The client limits the reply to 1048576 bytes, or 1 MiB, and the HTTPS client is told so with
  // the request.
  EXPECT_EQ(post.max_body, std::size_t{1} << 20);
}

TEST_F(ConsoleClientTest, FailuresBeforeAndAfterSending) {
  // No token, or an empty one: nothing sent.
  for (std::optional<std::string> token :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    // An empty token counts as none; otherwise the request would carry a bare "Bearer" header.
    token_ = token;
    auto [outcome, error] = Request("t1");
    EXPECT_EQ(FailureOf(error), ConsoleFailure::NotSignedIn());
  }
  token_ = "at-1";
  // A tenant id that is no path segment: refused before sending.
  auto [o1, e1] = Request("..");
  EXPECT_FALSE(o1);
  // The error is not a ConsoleFailure: a bad id is the caller's mistake, not an answer from the
  // console.
  EXPECT_FALSE(FailureOf(e1));
  // Covers all three attempts so far, the two without a token and the one with the bad id.
  EXPECT_TRUE(http_->requests.empty());

  // A success without a body, a success without the "data" envelope, and a status of 0, which is
  // no HTTP status. None may pass for an outcome or for an ordinary refusal.
  const std::pair<int, std::string> replies[] = {
      {204, ""}, {200, R"({"status":"approved"})"}, {0, "{}"}};
  for (const auto& [status, body] : replies) {
    Reply(status, body);
    auto [outcome, error] = Request("t1");
    EXPECT_EQ(FailureOf(error), ConsoleFailure::MalformedResponse()) << status;
  }
  Reply(409, "");
  EXPECT_EQ(FailureOf(Request("t1").second), ConsoleFailure::Http(409));
  Reply(403, R"({"error":{"code":"plan_feature_locked","message":"Upgrade"}})");
  EXPECT_EQ(FailureOf(Request("t1").second),
            ConsoleFailure::Rejected("plan_feature_locked", "Upgrade"));
  // The HTTPS client's own errors come through as they are.
  http_->respond = [](const https::Request&) -> asio::awaitable<https::Response> {
    throw https::Error(https::Error::Kind::kTooLarge, "too large");
    // Never reached, but it makes the lambda a coroutine, so the error is thrown when the client
    // awaits the reply and not while it makes the call.
    co_return https::Response{};
  };
  auto [o2, e2] = Request("t1", "1 hour");
  try {
    std::rethrow_exception(e2);
  } catch (const https::Error& e) {
    EXPECT_EQ(e.kind(), https::Error::Kind::kTooLarge);
  } catch (...) {
    ADD_FAILURE() << "another error";
  }
  // The request was recorded before the answer failed, so its optional duration can still be
  // checked.
  EXPECT_EQ(boost::json::parse(http_->requests.back().body).at("duration"), "1 hour");
}

}  // namespace
}  // namespace corvane::app::console
