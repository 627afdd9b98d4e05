#pragma once
// What the console API sends and what its replies mean. A success wraps its payload in a
// "data" member whose keys are snake case ("tenant_id" is read as the field tenantId; a key
// already written "tenantId" is read as well); a refusal may carry {"error": {"code",
// "message"}}. Pure functions of bytes, for the client, the fuzz target and the tests.
//
//   AccountAccess a = DecodeAccountAccess(body);   // throws ConsoleFailure::MalformedResponse
//   ConsoleFailure f = FailureFor(403, body);      // rejected(code, message) or http(403)

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/state/services.h"

namespace corvane::app::console {

using state::AccessRequestOutcome;
using state::AccountAccess;
using state::ConsoleFailure;
using state::TenantContext;

// A request that cannot be written (text that is not UTF-8, a tenant id that is no path
// segment); thrown before anything is sent.
class InvalidRequest : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The field name a reply key stands for: split at inner underscores, the first piece in lower
// case, each further piece capitalised, leading and trailing underscores kept ("_a_b_" gives
// "_aB_"); a key without inner underscores as it is. Letters outside ASCII stay as they are.
std::string FromSnakeCase(std::string_view key);

// The payloads of 2xx replies. Not JSON, no "data", a required field missing or null, or a
// field of another type: ConsoleFailure::MalformedResponse. Unknown members are ignored.
AccountAccess DecodeAccountAccess(std::string_view body);
AccessRequestOutcome DecodeAccessRequestOutcome(std::string_view body);

// A reply outside 200-299: rejected(code, message) when the body is an error envelope with a
// non-empty message (code and message as received, the code possibly empty), else
// http(status).
ConsoleFailure FailureFor(int status, std::string_view body);

// {"resource_id": ..., "message": ..., "duration": ...}, the duration only when given.
// Throws InvalidRequest for text that is not UTF-8.
std::string AccessRequestBody(std::string_view resource_id, std::string_view message,
                              const std::optional<std::string>& duration);

// "/api/v1/console/tenants/<tenant id>/access-requests", the tenant id percent-encoded as one
// path segment (a "/" in it is "%2F"). Throws InvalidRequest for an empty id and for "." and
// "..", which a server would read as a step up the path however they are encoded.
std::string AccessRequestPath(std::string_view tenant_id);

// base (an origin, perhaps with a path) with path appended.
std::string JoinURL(std::string_view base, std::string_view path);

}  // namespace corvane::app::console
