/*
 * Covers writing JSON with JsonWriter and reading it with ParseJson and the typed getters. The
 * writer tests compare exact text, since string escapes, number forms, key order and layout have
 * to match Go's encoder. Random strings and doubles are also written and read back by an
 * independent parser. A writer collects its text in str(), remembers the first error, and starts
 * afresh after Take or Clear. The reader tests parse one document, fetch fields by name, and check
 * that error messages name the offset or the field.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "base/format.h"
#include "base/json_read.h"
#include "base/utf8.h"

namespace corvane::base {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Writes one string as the whole document, quotes included.
std::string Encode(std::string_view s, bool escape_html = true) {
  JsonWriter w;
  w.SetEscapeHTML(escape_html).String(s);
  return w.Take();
}

TEST(JsonWriter, EscapesStringsAsGo) {
  struct Case {
    std::string in;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"plain / text 'q'", R"("plain / text 'q'")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"\0\x01\x0b\x1b\x1f"s, R"("\u0000\u0001\u000b\u001b\u001f")"},
      {"\x7f", "\"\x7f\""},  // DEL is not escaped
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},  // the next rune is kept
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xf0\x9f\x98\x80!", "\"\xf0\x9f\x98\x80!\""},  // 4-byte emoji
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},            // a real U+FFFD is kept as bytes
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},                              // cut-off sequence at the end
      {"\xc3(", R"("\ufffd(")"},                              // bad continuation
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},            // emoji missing its last byte
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80x\xbf", R"("\ufffdx\ufffd")"},                    // stray continuation bytes
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.in), c.want) << Quote(c.in);
}

TEST(JsonWriter, ZonedTimesKeepTheirOffset) {
  // 1700000000 is 2023-11-14 22:13:20 in UTC, so seven hours west reads 15:13:20. The 120 ms lose
  // their trailing zero and become .12.
  const SystemTime t = SystemTime{} + 1700000000s + 120ms;
  JsonWriter w;
  w.BeginArray().Value(ZonedTime{t, 0}).Value(ZonedTime{t, -7 * 3600});
  w.Value(std::optional<ZonedTime>()).EndArray();
  EXPECT_EQ(w.Take(), R"(["2023-11-14T22:13:20.12Z","2023-11-14T15:13:20.12-07:00",null])");
}

TEST(JsonWriter, HTMLEscapingCanBeTurnedOff) {
  // The separators stay escaped: Go escapes them whatever the HTML setting.
  EXPECT_EQ(Encode("<b>&\xe2\x80\xa8\x01", false), "\"<b>&\\u2028\\u0001\"");
  JsonWriter w;
  // Raw text follows the same HTML setting as strings do, so the markup passes through unchanged
  // here.
  w.SetEscapeHTML(false).Raw(R"({"h":"<i>&"})");
  EXPECT_EQ(w.str(), R"({"h":"<i>&"})");
}

TEST(JsonWriter, RawReplacementWritesTheCharacter) {
  base::JsonWriter w;
  w.SetRawReplacement(true).SetEscapeHTML(false).String("a\xff<\xe2\x80\xa8\n");
  EXPECT_EQ(w.str(), "\"a\xEF\xBF\xBD<\\u2028\\n\"");
}

// Plain decimals are used from 1e-6 up to, but not including, 1e21, and exponents outside that
// range. Exponents carry no leading zero, so it is 1e-7 and not 1e-07. The sign of negative zero
// is kept.
TEST(JsonWriter, DoublesAsGo) {
  struct Case {
    double in;
    std::string_view want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {1e-7, "1e-7"},
      {-1.2345e-7, "-1.2345e-7"},
      {1e-10, "1e-10"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      // Past 2^53: the shortest digits padded with zeros, not the exact binary value.
      {123456789012345678000.0, "123456789012345680000"},
      {1152921504606846976.0, "1152921504606847000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.Double(c.in);
    EXPECT_EQ(w.str(), c.want) << c.want;
    EXPECT_TRUE(w.ok());
  }
}

// Widening 0.1f to double first would print 0.10000000149011612. The float form must pick the
// fewest digits that read back as the same float.
TEST(JsonWriter, FloatsUseShortestSinglePrecisionDigits) {
  struct Case {
    float in;
    std::string_view want;
  } cases[] = {
      {0.1f, "0.1"},
      {16777216.0f, "16777216"},
      {1e-7f, "1e-7"},
      {3.4028235e38f, "3.4028235e+38"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.Value(c.in);
    EXPECT_EQ(w.str(), c.want);
  }
}

TEST(JsonWriter, NonFiniteNumbersAreAnError) {
  JsonWriter w;
  // Each value that JSON cannot express is written as null, so the commas and brackets stay
  // correct while the error is remembered.
  w.BeginArray().Int(1).Double(std::numeric_limits<double>::infinity());
  w.Double(std::nan("")).Float(-std::numeric_limits<float>::infinity()).EndArray();
  ASSERT_TRUE(w.error());
  EXPECT_EQ(w.error().Message(), "json: unsupported value: +Inf");  // the first failure
  EXPECT_EQ(w.str(), "[1,null,null,null]");                         // still well-formed

  // Clear has to drop the stored error as well as the text, or the checks below would still see
  // +Inf.
  w.Clear();
  EXPECT_TRUE(w.ok());
  w.Double(-std::numeric_limits<double>::infinity());
  EXPECT_EQ(w.error().Message(), "json: unsupported value: -Inf");
  w.Clear();
  w.Double(std::nan(""));
  EXPECT_EQ(w.error().Message(), "json: unsupported value: NaN");
}

// Writes one nested record with empty containers at several depths.
void WriteRecord(JsonWriter& w) {
  // One sequence of calls feeds both the compact and the indented test, so the two differ in
  // layout alone.
  w.BeginObject();
  w.Member("name", "n1");
  w.Key("tags").BeginArray().String("a").String("b").EndArray();
  w.Key("empty_obj").BeginObject().EndObject();
  w.Key("empty_arr").BeginArray().EndArray();
  w.Key("nested").BeginObject();
  w.Member("x", 1);
  w.Key("list").BeginArray();
  w.BeginObject().Member("k", true).EndObject();
  w.BeginArray().EndArray();
  w.EndArray();
  w.EndObject();
  // Raw JSON is laid out again by the writer: whitespace between tokens goes, while the comma,
  // colon, brace and escaped quote inside the strings must not be taken for structure.
  w.Key("raw").Raw(" {\n \"r\" : [ 1 , \"<x, y>\" ],\t\"e\": { }, \"s\":\"a:b{\\\"\"} ");
  w.EndObject();
}

TEST(JsonWriter, CompactLayout) {
  JsonWriter w;
  WriteRecord(w);
  EXPECT_EQ(w.str(), R"({"name":"n1","tags":["a","b"],"empty_obj":{},"empty_arr":[],)"
                     R"("nested":{"x":1,"list":[{"k":true},[]]},)"
                     R"("raw":{"r":[1,"\u003cx, y\u003e"],"e":{},"s":"a:b{\""}})");
}

TEST(JsonWriter, IndentedLayoutMatchesMarshalIndent) {
  JsonWriter w(JsonWriter::Indent{"", "  "});
  WriteRecord(w);
  // The raw member is indented as if it had been written call by call at this depth. Empty objects
  // and arrays stay on one line.
  EXPECT_EQ(w.str(), R"({
  "name": "n1",
  "tags": [
    "a",
    "b"
  ],
  "empty_obj": {},
  "empty_arr": [],
  "nested": {
    "x": 1,
    "list": [
      {
        "k": true
      },
      []
    ]
  },
  "raw": {
    "r": [
      1,
      "\u003cx, y\u003e"
    ],
    "e": {},
    "s": "a:b{\""
  }
})");
}

TEST(JsonWriter, IndentPrefixStartsEveryLineButTheFirst) {
  JsonWriter w(JsonWriter::Indent{"> ", "\t"});
  w.BeginObject().Key("a").BeginArray().Int(1).EndArray().EndObject();
  // After each newline comes the prefix, then one tab per level. The number 1 sits at depth two
  // and so gets "> " and two tabs.
  EXPECT_EQ(w.str(), "{\n> \t\"a\": [\n> \t\t1\n> \t]\n> }");

  JsonWriter scalar(JsonWriter::Indent{"> ", "\t"});
  // Raw text at the top level is reformatted too: the spaces go, and the empty array stays on one
  // line without a prefix.
  scalar.Raw(" [ ] ");
  EXPECT_EQ(scalar.str(), "[]");
}

TEST(JsonWriter, MemberTakesEveryValueType) {
  const auto t =
      std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} + 3h + 4min + 5s + 123456789ns;
  // A pointer converts to bool by itself in C++, so the expected "c" proves that a C string is
  // written as text and not as true.
  const char* cstr = "c";
  const std::string str = "s";
  JsonWriter w;
  w.BeginObject();
  w.Member("bool", true);
  // The 8-bit integers are character types in C++, yet they must come out as numbers.
  w.Member("i8", std::int8_t{-5});
  w.Member("u8", std::uint8_t{200});
  w.Member("i16", std::int16_t{-300});
  w.Member("u16", std::uint16_t{60000});
  w.Member("u32", std::uint32_t{4000000000});
  w.Member("i64", std::numeric_limits<std::int64_t>::min());
  w.Member("u64", std::numeric_limits<std::uint64_t>::max());
  w.Member("long", -7L);
  w.Member("size", std::size_t{9});
  w.Member("cstr", cstr);
  w.Member("literal", "lit");
  w.Member("string", str);
  w.Member("view", std::string_view("v"));
  w.Member("double", 2.5);
  w.Member("time", t);
  w.Member("secs", std::chrono::sys_seconds{std::chrono::seconds{0}});
  // A duration is written as a count of nanoseconds, so 1500 ms becomes 1500000000.
  w.Member("dur", 1500ms);
  w.Member("null", nullptr);
  w.Member("none", std::optional<int>());
  w.Member("some", std::optional<std::string>("x"));
  w.Member("ints", std::vector<int>{1, 2});
  w.Member("counts", std::map<std::string, int>{{"b", 2}, {"a", 1}});
  w.Key("strings").Strings({"x", "<y>"});
  // Keys are sorted by byte value, which puts the capital "B" before "a" whatever the order given
  // here.
  w.Key("labels").StringMap({{"z", "1"}, {"B", "2"}, {"a", "3"}});
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"bool":true,"i8":-5,"u8":200,"i16":-300,"u16":60000,"u32":4000000000,)"
                     R"("i64":-9223372036854775808,"u64":18446744073709551615,"long":-7,"size":9,)"
                     R"("cstr":"c","literal":"lit","string":"s","view":"v","double":2.5,)"
                     R"("time":"2024-01-02T03:04:05.123456789Z","secs":"1970-01-01T00:00:00Z",)"
                     R"("dur":1500000000,"null":null,"none":null,"some":"x","ints":[1,2],)"
                     R"("counts":{"a":1,"b":2},"strings":["x","\u003cy\u003e"],)"
                     R"("labels":{"B":"2","a":"3","z":"1"}})");
}

// OptionalMember looks at presence alone, so an optional holding 0 is written. MemberOmitEmpty
// looks at the value and skips zero, false, empty text and empty containers, but an optional that
// holds an empty string still counts as present.
TEST(JsonWriter, OptionalAndOmitEmptyMembers) {
  JsonWriter w;
  w.BeginObject();
  w.OptionalMember("absent", std::optional<int>());
  w.OptionalMember("zero", std::optional<int>(0));  // present: written even though zero
  w.MemberOmitEmpty("s", "");
  w.MemberOmitEmpty("s2", std::string());
  w.MemberOmitEmpty("i", 0);
  w.MemberOmitEmpty("u", 0u);
  // Negative zero compares equal to zero and is left out as well.
  w.MemberOmitEmpty("d", -0.0);
  w.MemberOmitEmpty("b", false);
  w.MemberOmitEmpty("v", std::vector<std::string>());
  w.MemberOmitEmpty("m", std::map<std::string, std::string>());
  w.MemberOmitEmpty("o", std::optional<std::string>());
  w.MemberOmitEmpty("dur", 0s);
  w.MemberOmitEmpty("o2", std::optional<std::string>(""));          // like a non-nil pointer
  w.MemberOmitEmpty("t", std::chrono::system_clock::time_point());  // a time is never empty
  w.MemberOmitEmpty("s3", "x");
  w.MemberOmitEmpty("i2", -1);
  w.MemberOmitEmpty("b2", true);
  // A list with one empty string has a length of one, so it is not empty.
  w.MemberOmitEmpty("v2", std::vector<std::string>{""});
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"zero":0,"o2":"","t":"1970-01-01T00:00:00Z","s3":"x","i2":-1,"b2":true,)"
                     R"("v2":[""]})");
}

TEST(JsonWriter, TakeStartsOver) {
  JsonWriter w;
  w.BeginObject().Member("a", 1).EndObject();
  EXPECT_EQ(w.Take(), R"({"a":1})");
  // A second top-level value is a misuse unless Take has reset the writer in between.
  w.BeginArray().EndArray();
  EXPECT_EQ(w.Take(), "[]");
  // Empty raw text would leave a hole in the document, so null stands in for it.
  w.Raw("");
  EXPECT_EQ(w.str(), "null");
}

// With NDEBUG defined these statements run without a death being expected, so the check bites in
// debug builds. Each line starts from a new writer and breaks one rule of call order.
TEST(JsonWriterDeathTest, MisuseAssertsInDebugBuilds) {
  EXPECT_DEBUG_DEATH(JsonWriter().BeginObject().Int(1), "");                // value without a key
  EXPECT_DEBUG_DEATH(JsonWriter().BeginArray().Key("k"), "");               // key in an array
  EXPECT_DEBUG_DEATH(JsonWriter().BeginArray().EndObject(), "");            // wrong bracket
  EXPECT_DEBUG_DEATH(JsonWriter().EndArray(), "");                          // nothing open
  EXPECT_DEBUG_DEATH(JsonWriter().Int(1).Int(2), "");                       // two top-level values
  EXPECT_DEBUG_DEATH(JsonWriter().BeginObject().Key("k").EndObject(), "");  // key, no value
}

// Every input reads back as itself when it is valid UTF-8, and otherwise with each bad byte
// turned into U+FFFD.
TEST(JsonWriter, RandomStringsReadBack) {
  // Characters with their own escape rules, whole multi-byte characters and cut-off sequences.
  // Random bytes alone would seldom form these.
  const std::string_view pieces[] = {"<",
                                     ">",
                                     "&",
                                     "\"",
                                     "\\",
                                     "/",
                                     "\x7f",
                                     "\xe2\x80\xa8",
                                     "\xe2\x80\xa9",
                                     "\xc3\xa9",
                                     "\xe4\xb8\xad",
                                     "\xf0\x9f\x98\x80",
                                     "\xef\xbf\xbd",
                                     "\xc3",
                                     "\xe2\x80",
                                     "\xf0\x9f\x98"};
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(20240102);
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    const int len = static_cast<int>(rng() % 24);
    for (int i = 0; i < len; ++i) {
      // Two of the four outcomes fall to default, so about half of the steps append a piece; the
      // others add one ASCII byte or one arbitrary byte.
      switch (rng() % 4) {
        case 0:
          s.push_back(static_cast<char>(rng() % 0x80));
          break;
        case 1:
          s.push_back(static_cast<char>(rng() % 0x100));
          break;
        default:
          s.append(pieces[rng() % std::size(pieces)]);
      }
    }
    std::string want;
    for (std::size_t i = 0; i < s.size();) {
      const DecodedRune r = DecodeRune(std::string_view(s).substr(i));
      // A bad byte decodes as kRuneError with size 1, whereas a real U+FFFD has size 3 and is
      // copied as it is. Testing the rune alone would mix up the two.
      want.append(r.rune == kRuneError && r.size == 1 ? "\xef\xbf\xbd" : s.substr(i, r.size));
      i += r.size;
    }
    if (ValidUTF8(s)) {
      // Guards the expectation itself: valid input must pass through the loop above unchanged.
      ASSERT_EQ(want, s);
    }
    // Escaping changes the text but not its meaning, so both settings have to parse back to the
    // same string.
    for (const bool html : {true, false}) {
      const std::string text = Encode(s, html);
      boost::system::error_code ec;
      const boost::json::value v = boost::json::parse(text, ec);
      ASSERT_FALSE(ec) << Quote(s) << " -> " << text;
      ASSERT_EQ(std::string_view(v.as_string()), want) << Quote(s) << " -> " << text;
    }
  }
}

TEST(JsonWriter, RandomDoublesReadBack) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 20000; ++round) {
    // Random bit patterns reach the whole range of exponents, very small and very large. Those
    // that form an infinity or NaN are skipped, as JSON has no form for them.
    const std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    JsonWriter w;
    w.Double(d);
    double back = 0;
    const auto r = std::from_chars(w.str().data(), w.str().data() + w.str().size(), back);
    // The parse must use up the whole text; otherwise a correct number followed by stray
    // characters would pass.
    ASSERT_EQ(r.ptr, w.str().data() + w.str().size()) << w.str();
    // Exact equality is intended: the shortest digits still have to identify the same double.
    ASSERT_EQ(back, d) << w.str();
  }
}

// Offsets count bytes from zero. In {"a":1x} the x is the seventh byte, hence 6. When the input
// ends too early, the offset is its length, as with 4 for "[1,2".
TEST(ParseJson, ErrorsNameTheOffset) {
  struct Case {
    std::string in;
    std::string_view want;
  } cases[] = {
      {R"({"a":1x})", "json: invalid character 'x' at offset 6"},
      {"[1,2", "json: unexpected end of JSON input at offset 4"},
      {"  ", "json: unexpected end of JSON input at offset 2"},
      {"{} x", "json: invalid character 'x' after top-level value at offset 3"},
      {"\"\xff\"", "json: invalid byte 0xff at offset 1"},
      {"[1,\n]", "json: invalid character ']' at offset 4"},
  };
  for (const auto& c : cases) {
    auto v = ParseJson(c.in);
    ASSERT_FALSE(v.ok()) << c.in;
    EXPECT_EQ(v.error().Message(), c.want);
  }
  std::string deep(200, '[');
  deep.append(200, ']');
  EXPECT_TRUE(ParseJson(deep).ok());  // deeper than Boost's default limit of 32
}

class JsonGetters : public ::testing::Test {
 protected:
  // One document serves both getter tests, with a field for each kind of value. The number 1e999
  // parses but has no finite double, so the failure shows up in GetDouble and not here.
  void SetUp() override {
    auto v = ParseJson(R"({"s":"x","n":5,"big":18446744073709551615,"neg":-1,"f":1.5,
        "inf":1e999,"b":true,"nul":null,"arr":["a",1],"m":{"k":"v"},"mb":{"k":2}})");
    ASSERT_TRUE(v.ok()) << v.error().Message();
    doc_ = std::move(v).value();
    // Points into doc_, so it must be taken after the move and holds for as long as doc_ is not
    // replaced.
    obj_ = &doc_.as_object();
  }
  boost::json::value doc_;
  const boost::json::object* obj_ = nullptr;
};

// The first star opens the Result. Optional scalar getters hold a std::optional inside it and need
// a second star, while object and array getters hold a pointer that is null when the field is
// absent.
TEST_F(JsonGetters, ReadValues) {
  const auto& o = *obj_;
  EXPECT_EQ(*GetString(o, "s"), "x");
  EXPECT_EQ(*GetInt64(o, "n"), 5);
  EXPECT_EQ(*GetInt64(o, "neg"), -1);
  // This value is too large for int64, which is why the error table expects GetInt64 to refuse the
  // same field.
  EXPECT_EQ(*GetUint64(o, "big"), std::numeric_limits<std::uint64_t>::max());
  // An integer is accepted where a double is wanted; the reverse, 1.5 as int64, is an error.
  EXPECT_EQ(*GetDouble(o, "n"), 5.0);
  EXPECT_EQ(*GetDouble(o, "f"), 1.5);
  EXPECT_TRUE(*GetBool(o, "b"));
  EXPECT_EQ((*GetStringMap(o, "m")).at("k"), "v");
  EXPECT_EQ((*GetObject(o, "m"))->size(), 1u);
  EXPECT_EQ((*GetArray(o, "arr"))->size(), 2u);
  EXPECT_EQ(**GetOptionalString(o, "s"), "x");
  EXPECT_FALSE(GetOptionalString(o, "missing")->has_value());
  EXPECT_FALSE(GetOptionalInt64(o, "nul")->has_value());  // null counts as absent
  EXPECT_EQ(*GetOptionalObject(o, "nul"), nullptr);
  EXPECT_EQ(*GetOptionalArray(o, "missing"), nullptr);
  EXPECT_EQ(**GetOptionalBool(o, "b"), true);
}

// A required field that is absent and one that is null give different messages. Errors inside a
// container also name the element: index 1 in "arr", because "a" at index 0 is a valid string.
TEST_F(JsonGetters, WrongOrMissingFieldsAreErrors) {
  const auto& o = *obj_;
  struct Case {
    Error got;
    std::string_view want;
  } cases[] = {
      {GetString(o, "missing").error(), R"(field "missing": missing)"},
      {GetString(o, "nul").error(), R"(field "nul": want a value, got null)"},
      {GetString(o, "n").error(), R"(field "n": want string, got number 5)"},
      {GetOptionalString(o, "b").error(), R"(field "b": want string, got bool)"},
      {GetInt64(o, "f").error(), R"(field "f": want int64, got number 1.5)"},
      {GetInt64(o, "big").error(), R"(field "big": want int64, got number 18446744073709551615)"},
      {GetUint64(o, "neg").error(), R"(field "neg": want uint64, got number -1)"},
      {GetDouble(o, "inf").error(), R"(field "inf": number out of range)"},
      {GetBool(o, "s").error(), R"(field "s": want bool, got string)"},
      {GetObject(o, "arr").error(), R"(field "arr": want object, got array)"},
      {GetStrings(o, "arr").error(), R"(field "arr": element 1: want string, got number)"},
      {GetStringMap(o, "mb").error(), R"(field "mb": key "k": want string, got number)"},
      {GetOptionalStrings(o, "s").error(), R"(field "s": want array of strings, got string)"},
      {AsObject(o.at("arr")).error(), "json: want object, got array"},
  };
  for (const auto& c : cases) {
    // Stops if the getter accepted the field, since there would be no message to compare.
    ASSERT_TRUE(c.got) << c.want;
    EXPECT_EQ(c.got.Message(), c.want);
  }
}

}  // namespace
}  // namespace corvane::base
