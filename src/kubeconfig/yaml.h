#pragma once
// A YAML document as kubeconfig editing needs it: libfyaml reads the text into a small tree
// that keeps key order, scalar styles, explicit tags, comments and blank lines; Encode writes
// the tree back deterministically (2-space indentation, "- " in its parent key's column).
//
// The tree is only as faithful as Encode can make it: callers check that an encoding reads
// back as the same tree (Equivalent) before they write it anywhere, and refuse otherwise.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::kubeconfig::yaml {

struct Node {
  enum class Kind { kScalar, kMapping, kSequence };
  enum class Style { kPlain, kSingle, kDouble, kLiteral, kFolded };

  Kind kind = Kind::kScalar;
  std::string value;  // a scalar's value
  Style style = Style::kPlain;
  std::string tag;  // an explicit tag in full ("tag:yaml.org,2002:str"), empty when none
  // Comment lines ("# ...", as written) and blank lines ("") before this entry: kept on a
  // mapping's key node and on a sequence's item.
  std::vector<std::string> head;
  // A comment on the same line after this node.
  std::string line_comment;
  // A sequence's items, or a mapping's keys and values alternating.
  std::vector<Node> children;

  static Node Mapping() {
    Node n;
    n.kind = Kind::kMapping;
    return n;
  }
  static Node Sequence() {
    Node n;
    n.kind = Kind::kSequence;
    return n;
  }
  // A string scalar: plain where a plain scalar reads back as the same string, double-quoted
  // otherwise.
  static Node String(std::string_view text);

  bool IsScalar() const { return kind == Kind::kScalar; }
  bool IsMapping() const { return kind == Kind::kMapping; }
  bool IsSequence() const { return kind == Kind::kSequence; }
  // The tag a scalar resolves to: its explicit tag, "!!str" for a quoted or block scalar, and
  // for a plain one by its text (null, bool, int, float or str).
  std::string ResolvedTag() const;
  bool IsNull() const { return IsScalar() && ResolvedTag() == "tag:yaml.org,2002:null"; }

  // Mapping access: the index of the first key whose scalar value is key, or -1.
  int Find(std::string_view key) const;
  std::size_t PairCount() const { return children.size() / 2; }
  Node& Key(std::size_t i) { return children[2 * i]; }
  Node& Value(std::size_t i) { return children[2 * i + 1]; }
  const Node& Key(std::size_t i) const { return children[2 * i]; }
  const Node& Value(std::size_t i) const { return children[2 * i + 1]; }
  // The value under key, or null.
  Node* Get(std::string_view key);
  // Sets key to value. An existing scalar with the same text and tag stays as it is (style and
  // comments kept); a missing key is inserted before the first key that sorts after it.
  void Set(std::string_view key, Node value);
  // Removes the first pair with key; its head comments move to the next entry.
  void Delete(std::string_view key);
  // Removes a sequence item, its head comments moving to the next item.
  void RemoveItem(std::size_t i);
};

struct Document {
  Node root;                      // a mapping
  std::vector<std::string> tail;  // comments after the last node
};

// "not valid YAML: ..." (wrapping the parser's message).
inline const base::Error ErrSyntax = base::Error::New("not valid YAML");
inline const base::Error ErrMultipleDocuments =
    base::Error::New("holds more than one YAML document");
inline const base::Error ErrNotMapping =
    base::Error::New("isn't a kubeconfig (expected a YAML mapping)");
// Content that the tree cannot hold or that Encode cannot write back unchanged.
inline const base::Error ErrUnsupported = base::Error::New("uses YAML that Corvane can't keep");

// The first document of text; none when text holds no document, an empty one or a null.
base::Result<std::optional<Document>> Parse(std::string_view text);

std::string Encode(const Document& doc);

// Same structure, values, plain-or-quoted, tags and comments.
bool Equivalent(const Document& a, const Document& b);

}  // namespace corvane::kubeconfig::yaml
