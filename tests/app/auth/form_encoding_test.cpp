// The one encoder of the sign-in requests' query and form values.

#include "app/auth/form_encoding.h"

#include <gtest/gtest.h>

namespace corvane::app::auth {
namespace {

TEST(PercentEncode, KeepsOnlyTheUnreservedCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"a+b", "a%2Bb"},
      {"a&b=c", "a%26b%3Dc"},
      {"100%", "100%25"},
      {"http://127.0.0.1:5/callback?x", "http%3A%2F%2F127.0.0.1%3A5%2Fcallback%3Fx"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf%C3%A9%20%E2%82%AC"},
      // Bytes that are not UTF-8 and control bytes are encoded too, never passed on raw.
      {std::string("\x00\xff\n", 3), "%00%FF%0A"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PercentEncode(in), want) << in;
}

TEST(EncodeForm, PairsInOrderWithEveryPartEncoded) {
  EXPECT_EQ(EncodeForm({{"grant_type", "authorization_code"},
                        {"code", "a&code=b+c d\xc3\xbc"},
                        {"redirect_uri", "http://127.0.0.1:8/callback"}}),
            "grant_type=authorization_code&code=a%26code%3Db%2Bc%20d%C3%BC&"
            "redirect_uri=http%3A%2F%2F127.0.0.1%3A8%2Fcallback");
  EXPECT_EQ(EncodeForm({}), "");
  EXPECT_EQ(EncodeForm({{"empty", ""}}), "empty=");
}

}  // namespace
}  // namespace corvane::app::auth
