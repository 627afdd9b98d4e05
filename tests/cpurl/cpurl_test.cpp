/*
 * Table tests for control plane URL validation and for the environment switch that permits plain
 * http. Validate gets the insecure choice as an argument, while InsecureAllowed takes it from
 * CORVANE_INSECURE_HTTP, so the second test changes the process environment before each call and
 * clears it at the end. Both tables compare exact results, so a changed message or accepted
 * spelling needs a changed row.
 */
#include "cpurl/cpurl.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvane::cpurl {
namespace {

TEST(Validate, Table) {
  // Refusals that quote the URL show the input untrimmed and with control characters escaped: the
  // last row expects a backslash and a t in the text, not a tab.
  struct Case {
    std::string_view url;
    bool insecure;
    std::string_view want;  // empty: accepted
  } cases[] = {
      {"https://cp.example.com", false, ""},
      {"  HTTPS://cp.example.com/base/path ", false, ""},
      {"http://localhost:8080", true, ""},
      {"http://localhost:8080", false,
       "controlplane URL must use https (set CORVANE_INSECURE_HTTP=1 only for a development "
       "controlplane)"},
      {"ftp://cp.example.com", false,
       R"(controlplane URL must use https (got "ftp://cp.example.com"))"},
      {"cp.example.com", false,
       R"(controlplane URL must be an absolute URL (got "cp.example.com"))"},
      {"https:///path", false, R"(controlplane URL must be an absolute URL (got "https:///path"))"},
      {"https://exa mple.com", false,
       R"(controlplane URL must be an absolute URL (got "https://exa mple.com"))"},
      {"https://cp.example.com?", false,
       R"(controlplane URL must not carry credentials, a query or a fragment (got "https://cp.example.com?"))"},
      {"https://user@cp.example.com", false,
       R"(controlplane URL must not carry credentials, a query or a fragment (got "https://user@cp.example.com"))"},
      {"https://cp.example.com/#frag", false,
       R"(controlplane URL must not carry credentials, a query or a fragment (got "https://cp.example.com/#frag"))"},
      {"https://cp.example.com/#", false, ""},  // an empty fragment is allowed
      {" \tbad\n", false, R"(controlplane URL must be an absolute URL (got " \tbad\n"))"},
  };
  // An accepted URL gives an error with an empty message, so one comparison serves both outcomes.
  for (const auto& c : cases) EXPECT_EQ(Validate(c.url, c.insecure).Message(), c.want) << c.url;
  EXPECT_TRUE(Validate("http://x", false).Is(ErrInsecureScheme));
}

TEST(InsecureAllowed, Spellings) {
  struct Case {
    // Null stands for an unset variable, kept apart from the empty string because setenv needs a
    // real string.
    const char* value;
    bool want;
  } cases[] = {{nullptr, false}, {"1", true},    {"t", true},  {"True", true},
               {"TRUE", true},   {"yes", false}, {"0", false}, {"", false}};
  for (const auto& c : cases) {
    if (c.value)
      ::setenv("CORVANE_INSECURE_HTTP", c.value, 1);
    else
      ::unsetenv("CORVANE_INSECURE_HTTP");
    EXPECT_EQ(InsecureAllowed(), c.want) << (c.value ? c.value : "unset");
  }
  ::unsetenv("CORVANE_INSECURE_HTTP");
}

}  // namespace
}  // namespace corvane::cpurl
