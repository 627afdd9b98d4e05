/*
 * Checks how a JSON request body is decoded into a caller's variables through a table of named,
 * typed fields. Most cases go through one helper, which decodes into a fresh record and turns the
 * outcome into a short string, so that each case is a body, a flag saying whether the body was cut
 * at the size cap, and the expected text. The other tests look at the error values themselves and
 * at very deep nesting.
 */
#include "daemon/body.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::daemon {
namespace {

// The odd starting values make an untouched field visible: "unset" and -7 can't be mistaken for an
// empty or zero value that the decoder wrote.
struct Req {
  std::string node_id = "unset";
  std::int64_t count = -7;
  bool all = false;
  std::optional<std::string> network_id;
  std::optional<bool> autosync;

  // Joins the fields with bars. An absent optional prints as a dash and an empty string as two
  // quotes, so after {"network_id":""} the result is unset|-7|F|''|-.
  std::string Show() const {
    return node_id + "|" + std::to_string(count) + "|" + (all ? "T" : "F") + "|" +
           (network_id ? "'" + *network_id + "'" : "-") + "|" +
           (autosync ? (*autosync ? "T" : "F") : "-");
  }
};

// Decodes into a fresh record; "ERR" on failure.
std::string Decode(std::string_view body, bool truncated = false, Req start = {}) {
  Req r = start;
  // The fields hold pointers into r, so r has to stay in place until decoding is done and Show has
  // read it.
  const BodyField fields[] = {BodyField::String("nodeId", &r.node_id),
                              BodyField::Int("count", &r.count), BodyField::Bool("all", &r.all),
                              BodyField::OptionalString("network_id", &r.network_id),
                              BodyField::OptionalBool("autosync", &r.autosync)};
  if (DecodeBody(body, truncated, fields)) return "ERR";
  return r.Show();
}

TEST(DecodeBody, Cases) {
  struct Case {
    std::string_view body;
    bool truncated;
    std::string_view want;
  } cases[] = {
      {R"({"nodeId":"ab","count":3})", false, "ab|3|F|-|-"},
      {R"(  {"nodeId":"ab"}  {"second":"value"})", false,
       "ab|-7|F|-|-"},  // a second value is ignored
      {R"({"nodeId":"ab"} garbage)", false, "ab|-7|F|-|-"},
      {R"({"nodeId":"ab"}xx)", true, "ab|-7|F|-|-"},  // ended within the cap
      {R"({"nodeId":"ab",)", true, "ERR"},            // did not end within the cap
      {R"({"nodeId":"ab",)", false, "ERR"},           // truncated body
      {"", false, "ERR"},
      {" \n\t ", false, "ERR"},
      {"null", false, "unset|-7|F|-|-"},  // an empty record
      {"[]", false, "ERR"},
      {R"("text")", false, "ERR"},
      {"12", false, "ERR"},
      {"12", true, "ERR"},
      {"{", false, "ERR"},
      {"\x01\x02garbage", false, "ERR"},
      {R"({"nodeId":12})", false, "ERR"},  // wrong type
      {R"({"count":"3"})", false, "ERR"},
      {R"({"count":1.0})", false, "ERR"},  // whole numbers only
      {R"({"count":1e2})", false, "ERR"},
      {R"({"count":9223372036854775807})", false, "unset|9223372036854775807|F|-|-"},
      {R"({"count":9223372036854775808})", false, "ERR"},  // beyond 64 bits
      {R"({"count":-9223372036854775808})", false, "unset|-9223372036854775808|F|-|-"},
      {R"({"count":1e400})", false, "ERR"},
      {R"({"all":1})", false, "ERR"},
      {R"({"nodeId":null,"count":null,"all":null})", false, "unset|-7|F|-|-"},  // null: unchanged
      {R"({"network_id":null})", false, "unset|-7|F|-|-"},
      {R"({"network_id":""})", false, "unset|-7|F|''|-"},
      {R"({"autosync":false})", false, "unset|-7|F|-|F"},
      {R"({"NODEID":"x","Count":2,"ALL":true})", false, "x|2|T|-|-"},        // case-insensitive
      {R"({"nodeid":"a","nodeId":"b","NodeId":"c"})", false, "c|-7|F|-|-"},  // the last wins
      {R"({"unknown":{"deep":[1,2,{"x":null}]},"nodeId":"k"})", false, "k|-7|F|-|-"},
      {"{\"nodeId\":\"\xff\"}", false, "ERR"},  // not UTF-8
      {R"({"nodeId":"\u00e9\ud83d\ude00"})", false, "\xc3\xa9\xf0\x9f\x98\x80|-7|F|-|-"},
  };
  // The flag matters when the value doesn't end: a complete object followed by junk is accepted
  // even if the body was cut. A number has no closing mark, but 12 fails with or without the flag,
  // since it is not an object.
  for (const auto& c : cases) {
    EXPECT_EQ(Decode(c.body, c.truncated), c.want) << c.body << (c.truncated ? " (cut)" : "");
  }
}

TEST(DecodeBody, ErrorsNameTheirKind) {
  // The null target is acceptable because no body here gets as far as storing x: one is cut short
  // and the other has the wrong type.
  const BodyField none[] = {BodyField::String("x", nullptr)};
  EXPECT_TRUE(DecodeBody("", false, std::span<const BodyField>()).Is(ErrEmptyBody));
  // The same lack of content counts as too large when the body was cut, because the value may have
  // started after the cap.
  EXPECT_TRUE(DecodeBody("  ", true, std::span<const BodyField>()).Is(ErrBodyTooLarge));
  EXPECT_TRUE(DecodeBody("{\"a\":", true, none).Is(ErrBodyTooLarge));
  EXPECT_EQ(DecodeBody(R"({"x":1})", false, none).Message(),
            "json: cannot unmarshal number into field x of type string");
}

// Twenty thousand open brackets must come back as an error instead of exhausting the stack. Five
// thousand closed levels under a key that no field claims are still skipped, and the record keeps
// its starting values.
TEST(DecodeBody, DeepNestingIsBounded) {
  std::string deep(20000, '[');
  EXPECT_EQ(Decode(deep, true), "ERR");
  std::string ok = "{\"u\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  EXPECT_EQ(Decode(ok), "unset|-7|F|-|-");
}

}  // namespace
}  // namespace corvane::daemon
