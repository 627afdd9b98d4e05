#pragma once
// Rules for a control-plane base URL: absolute https, no credentials, query or fragment;
// plain http only behind the development switch CORVANE_INSECURE_HTTP.

#include <string_view>

#include "base/error.h"

namespace corvane::cpurl {

// The fixed error for an http URL without the switch; callers recognise it with Is.
extern const base::Error ErrInsecureScheme;

// True when CORVANE_INSECURE_HTTP holds a true spelling ("1", "t", "T", "true", "TRUE",
// "True"); read on every call.
bool InsecureAllowed();

// No error when text is an acceptable control-plane base URL. Does not normalise it.
base::Error Validate(std::string_view text, bool allow_insecure);

}  // namespace corvane::cpurl
