/*
 * Translates between the console API's JSON and the app's types, and builds the paths, bodies and
 * URLs of its requests. The success decoders start with Payload, which opens the envelope and
 * converts its keys to camel case, and read each field through Must, which turns a failed read
 * into MalformedResponse. FailureFor reads error replies and falls back to the bare status. The
 * builders throw InvalidRequest for input that cannot be written.
 */
#include "app/console/console_reply.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <vector>

#include "app/auth/form_encoding.h"
#include "base/json_read.h"
#include "base/utf8.h"

namespace corvane::app::console {

namespace json = boost::json;

namespace {

// Handles ASCII letters only, so the locale has no effect and the bytes of multi-byte characters
// pass unchanged.
char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
char Upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The object with every key as the field name it stands for; of keys that meet, the last.
json::object Converted(const json::object& o) {
  json::object out;
  // Converts this level only; nested objects keep their keys until they are read, as ReadContext
  // does for each context.
  for (const auto& [key, value] : o) out.insert_or_assign(FromSnakeCase(key), value);
  return out;
}

template <class T>
T Must(base::Result<T> r) {
  if (!r) throw ConsoleFailure::MalformedResponse();
  return std::move(*r);
}

// The object under "data" of a success, its keys converted.
json::object Payload(std::string_view body) {
  auto doc = base::ParseJson(body);
  if (!doc) throw ConsoleFailure::MalformedResponse();
  const json::object envelope = Converted(*Must(base::AsObject(*doc)));
  // Converted copies the values, so the result stays valid after doc and envelope are destroyed.
  return Converted(*Must(base::GetObject(envelope, "data")));
}

TenantContext ReadContext(const json::value& v) {
  const json::object o = Converted(*Must(base::AsObject(v)));
  TenantContext c;
  c.tenant_id = Must(base::GetString(o, "tenantId"));
  c.tenant_slug = Must(base::GetOptionalString(o, "tenantSlug"));
  c.tenant_name = Must(base::GetString(o, "tenantName"));
  c.workspace_kind = Must(base::GetString(o, "workspaceKind"));
  c.plan = Must(base::GetOptionalString(o, "plan"));
  return c;
}

}  // namespace

std::string FromSnakeCase(std::string_view key) {
  const std::size_t first = key.find_first_not_of('_');
  // A key that is empty or made up of underscores has no word to convert and is returned as it is.
  if (first == std::string_view::npos) return std::string(key);
  const std::size_t last = key.find_last_not_of('_');
  const std::string_view word = key.substr(first, last - first + 1);
  std::vector<std::string_view> pieces;
  // Splits at underscores and drops empty pieces, so "a__b" gives "a" and "b". A find without a
  // match is cut to the word's length, which makes the last piece end there and the loop stop.
  for (std::size_t at = 0; at <= word.size();) {
    const std::size_t end = std::min(word.find('_', at), word.size());
    if (end > at) pieces.push_back(word.substr(at, end - at));
    at = end + 1;
  }
  // A key of one piece keeps its case; lowering it would turn an already converted "tenantId" into
  // "tenantid".
  if (pieces.size() <= 1) return std::string(key);
  // Outer underscores are kept around the joined pieces: "_tenant_ID_" has the pieces "tenant" and
  // "ID" and becomes "_tenantId_".
  std::string out(key.substr(0, first));
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    for (std::size_t k = 0; k < pieces[i].size(); ++k) {
      const char c = pieces[i][k];
      out += i > 0 && k == 0 ? Upper(c) : Lower(c);
    }
  }
  out += key.substr(last + 1);
  return out;
}

AccountAccess DecodeAccountAccess(std::string_view body) {
  const json::object o = Payload(body);
  AccountAccess a;
  a.active_tenant_id = Must(base::GetOptionalString(o, "activeTenantId"));
  // One context that fails to decode rejects the whole reply, so callers do not get a partial
  // list.
  for (const json::value& v : *Must(base::GetArray(o, "contexts"))) {
    a.contexts.push_back(ReadContext(v));
  }
  return a;
}

AccessRequestOutcome DecodeAccessRequestOutcome(std::string_view body) {
  const json::object o = Payload(body);
  AccessRequestOutcome out;
  out.status = Must(base::GetOptionalString(o, "status"));
  out.auto_approved = Must(base::GetOptionalBool(o, "autoApproved"));
  return out;
}

// Needs a code and a non-empty message to report a rejection; otherwise only the status is left. A
// 502 with an HTML body becomes Http(502).
ConsoleFailure FailureFor(int status, std::string_view body) {
  // The error envelope's keys have no underscores: read as they stand.
  if (auto doc = base::ParseJson(body)) {
    if (auto envelope = base::AsObject(*doc)) {
      if (auto detail = base::GetObject(**envelope, "error")) {
        auto code = base::GetString(**detail, "code");
        auto message = base::GetString(**detail, "message");
        if (code && message && !message->empty()) {
          return ConsoleFailure::Rejected(std::move(*code), std::move(*message));
        }
      }
    }
  }
  return ConsoleFailure::Http(status);
}

std::string AccessRequestBody(std::string_view resource_id, std::string_view message,
                              const std::optional<std::string>& duration) {
  // Checked before the object is built, since JSON sent over the network has to be UTF-8.
  if (!base::ValidUTF8(resource_id) || !base::ValidUTF8(message) ||
      (duration && !base::ValidUTF8(*duration))) {
    throw InvalidRequest("the access request holds text that is not UTF-8");
  }
  json::object o{{"resource_id", resource_id}, {"message", message}};
  // Without a duration the key is left out altogether; it is not sent as null.
  if (duration) o["duration"] = *duration;
  return json::serialize(o);
}

std::string AccessRequestPath(std::string_view tenant_id) {
  // Dots need no escaping in a URL, so encoding would not help here: "." and ".." would be
  // resolved as path steps, and an empty id would leave two slashes in a row.
  if (tenant_id.empty() || tenant_id == "." || tenant_id == "..") {
    throw InvalidRequest("the tenant id is not a path segment");
  }
  return "/api/v1/console/tenants/" + auth::PercentEncode(tenant_id) + "/access-requests";
}

std::string JoinURL(std::string_view base, std::string_view path) {
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed) throw InvalidRequest("the console address is not a URL");
  boost::urls::url u(*parsed);
  // Trailing slashes go because path brings its own: "/console/" with "/api/v1/iam/principals"
  // gives "/console/api/v1/iam/principals", and a base path of "/" becomes empty. The path must
  // already be percent-encoded, as it is set without further escaping.
  std::string prefix(u.encoded_path());
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  u.set_encoded_path(prefix + std::string(path));
  return std::string(u.buffer());
}

}  // namespace corvane::app::console
