/*
 * Checks that YAML text survives being parsed and written again. Parse gives an error, no document
 * or a Document; Encode writes a Document in one fixed layout, and Equivalent compares two of them
 * by content. Text already in that layout must come back unchanged, and other text must settle
 * into it after one pass. The remaining tests fix how empty and refused input is reported and that
 * strings set by code stay strings.
 */
#include "kubeconfig/yaml.h"

#include <gtest/gtest.h>

namespace corvane::kubeconfig::yaml {
namespace {

// Documents already in the encoder's layout come back byte for byte.
TEST(YamlTest, EncoderLayoutRoundTripsByteForByte) {
  // The block scalars cover each way of ending: "|" keeps one newline, "|-" none and "|+" the
  // blank lines too. In "|2" the indentation is stated because the text itself starts with a
  // space, so three spaces are two of indentation and one of content.
  const char* const docs[] = {
      "apiVersion: v1\nkind: Config\n",
      "# head comment\n\napiVersion: v1 # trailing\nclusters:\n- cluster:\n    server: "
      "https://10.0.0.1:6443\n    insecure-skip-tls-verify: true\n  name: prod\n# between\n"
      "- cluster: {}\n  name: 'quoted ''one'''\ncurrent-context: prod\nkind: Config\n"
      "preferences: {}\nusers: []\n# tail\n",
      "a:\n- - x\n  - y\n- k: v\n  l: \"tab\\there\"\nb: |\n  line one\n    indented\nc: |-\n  "
      "no newline\nd: |+\n  kept\n\ne: !!str 123\nf:\n",
      "key:\n  nested:\n    deeper: \"\xc3\xa9 caf\xc3\xa9\"\n  list:\n  - 1\n  - null\n  - ~\n",
      "a: |2\n   leading space\nb: x\n",
  };
  for (const char* text : docs) {
    auto doc = Parse(text);
    ASSERT_TRUE(doc.ok()) << text << ": " << doc.error().Message();
    ASSERT_TRUE(doc->has_value()) << text;
    EXPECT_EQ(Encode(**doc), text);
  }
}

// Other layouts are rewritten in the encoder's layout with the same content.
TEST(YamlTest, OtherLayoutsReadBackEquivalent) {
  const char* const docs[] = {
      "a:   1\nb:\n    - x   # c\n    - {p: q, r: [1, 2]}\n",
      "a: >\n  folded\n  text\n",
      "---\n# c\nk: \"multi\n  line\"\n...\n",
      "k: # on the key\n  value\n",
      "k: plain\n  continued\n",
      "l:\n  - a\n  -\n",
      "? complex\n: value\n",
      "%YAML 1.2\n---\na: b\n",
  };
  for (const char* text : docs) {
    auto doc = Parse(text);
    ASSERT_TRUE(doc.ok()) << text << ": " << doc.error().Message();
    ASSERT_TRUE(doc->has_value()) << text;
    const std::string out = Encode(**doc);
    auto again = Parse(out);
    ASSERT_TRUE(again.ok()) << out << ": " << again.error().Message();
    ASSERT_TRUE(again->has_value());
    EXPECT_TRUE(Equivalent(**doc, **again)) << text << "\n---\n" << out;
    // Encoding the reparsed text must give the same bytes, so a second rewrite changes nothing.
    EXPECT_EQ(Encode(**again), out);
  }
}

TEST(YamlTest, ParseOutcomes) {
  struct Case {
    const char* text;
    const base::Error* err;  // null: no error
    bool document;
  };
  // A null err with document false means success without a document, as for blank text, comments
  // or an explicit null. A second document is reported as such even when it is malformed, as in
  // the case ending in "[".
  const Case cases[] = {
      {"", nullptr, false},
      {"   \n\n", nullptr, false},
      {"# only a comment\n", nullptr, false},
      {"---\n", nullptr, false},
      {"~\n", nullptr, false},
      {"!!null ''\n", nullptr, false},
      {"a: 1\n", nullptr, true},
      {"a: 1\n---\nb: 2\n", &ErrMultipleDocuments, false},
      {"a: 1\n---\n[\n", &ErrMultipleDocuments, false},
      {"- a\n", &ErrNotMapping, false},
      {"plain\n", &ErrNotMapping, false},
      {"a: b: c\n", &ErrSyntax, false},
      {"a: &x 1\nb: *x\n", &ErrUnsupported, false},
      // libfyaml does not return on this one.
      {"%A\xbc\x76\xc9\x96\x0c\xd0$", &ErrSyntax, false},
  };
  for (const Case& c : cases) {
    auto got = Parse(c.text);
    if (c.err != nullptr) {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_TRUE(got.error().Is(*c.err)) << c.text << ": " << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->has_value(), c.document) << c.text;
  }
  auto bad = Parse("a: b: c\n");
  // Columns count from 1: in "a: b: c" the second colon is the fifth character.
  EXPECT_EQ(bad.error().Message().rfind("not valid YAML: line 1 column 5: ", 0), 0u)
      << bad.error().Message();
}

TEST(YamlTest, NewStringsReadBackAsStrings) {
  // Written plain, many of these would read back as a boolean, number, null, comment or mapping,
  // so the encoder has to quote them.
  const char* const values[] = {
      "v1",         "true",      "0123",        "1e3",         "null",
      "",           "a: b",      "#x",          "- x",         " pad",
      "x #y",       "yes",       "~",           "@at",         "https://[fd00::1]:6443",
      "2024-01-02", "tab\there", "line\nbreak", "caf\xc3\xa9", "x:"};
  for (const char* v : values) {
    Document doc;
    doc.root = Node::Mapping();
    doc.root.Set("k", Node::String(v));
    auto back = Parse(Encode(doc));
    ASSERT_TRUE(back.ok() && back->has_value()) << v;
    const Node* got = (*back)->root.Get("k");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->value, v);
    // The value alone would match even if true had come back as a boolean; the resolved tag shows
    // that it is still a string.
    EXPECT_EQ(got->ResolvedTag(), "tag:yaml.org,2002:str") << v;
  }
}

}  // namespace
}  // namespace corvane::kubeconfig::yaml
