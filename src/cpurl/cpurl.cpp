/*
 * Accepts or refuses a control-plane URL by parsing it and testing its shape, its forbidden parts
 * and then its scheme. Validate never reads the environment itself: the caller passes the switch
 * in, for instance from InsecureAllowed.
 */
#include "cpurl/cpurl.h"

#include <boost/url/parse.hpp>
#include <cstdlib>

#include "base/flags.h"
#include "base/format.h"
#include "base/strings.h"

namespace corvane::cpurl {

const base::Error ErrInsecureScheme = base::Error::New(
    "controlplane URL must use https (set CORVANE_INSECURE_HTTP=1 only for a development "
    "controlplane)");

bool InsecureAllowed() {
  const char* v = std::getenv("CORVANE_INSECURE_HTTP");
  // Unset and unparsable values both leave the switch off.
  if (!v) return false;
  auto b = base::ParseBool(v);
  return b.ok() && *b;
}

base::Error Validate(std::string_view text, bool allow_insecure) {
  const std::string_view trimmed = base::TrimSpace(text);
  auto parsed = boost::urls::parse_uri_reference(trimmed);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty())
    return base::Errorf("controlplane URL must be an absolute URL (got %q)", text);
  const auto& u = *parsed;
  // A bare trailing # passes because its fragment is empty, while a bare ? already counts as a
  // query.
  if (u.has_userinfo() || u.has_query() || (u.has_fragment() && !u.encoded_fragment().empty()))
    return base::Errorf(
        "controlplane URL must not carry credentials, a query or a fragment (got %q)", text);
  const std::string scheme = base::ToLower(u.scheme());
  if (scheme == "https") return {};
  if (scheme == "http") return allow_insecure ? base::Error{} : ErrInsecureScheme;
  return base::Errorf("controlplane URL must use https (got %q)", text);
}

}  // namespace corvane::cpurl
