/*
 * Reads YAML text into a tree of nodes that keeps comments, blank lines, tags and scalar styles,
 * and writes such a tree back as text. Parse checks the bytes, runs libfyaml's event parser and
 * hands the events to Builder, which places the nodes and searches the source between them for
 * comments. Encode walks the tree with Encoder in one fixed block layout, so bracketed collections
 * that aren't empty come out as indented lines. A mapping stores its keys and values alternately
 * in one children vector, and the Node methods in between edit that vector, which makes pointers
 * from Get short-lived. Equivalent lets a caller confirm that encoded text reads back as the same
 * document.
 */
#include "kubeconfig/yaml.h"

#include <libfyaml.h>

#include <algorithm>
#include <memory>

#include "base/format.h"
#include "base/utf8.h"

namespace corvane::kubeconfig::yaml {

namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
const std::string kStrTag = "tag:yaml.org,2002:str";

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// How a plain scalar's text resolves, on the safe side of YAML 1.1 and 1.2 alike: anything
// that either reads as null, bool, a number, a timestamp or a merge key is not a string.
std::string ResolvePlain(std::string_view s) {
  static constexpr std::string_view kNulls[] = {"", "~", "null", "Null", "NULL"};
  static constexpr std::string_view kBools[] = {
      "true", "True", "TRUE", "false", "False", "FALSE", "yes", "Yes", "YES", "no", "No",
      "NO",   "on",   "On",   "ON",    "off",   "Off",   "OFF", "y",   "Y",   "n",  "N"};
  for (std::string_view n : kNulls)
    if (s == n) return "tag:yaml.org,2002:null";
  for (std::string_view b : kBools)
    if (s == b) return "tag:yaml.org,2002:bool";
  if (s == "<<") return "tag:yaml.org,2002:merge";
  std::string_view t = s;
  // A sign may precede both the special floats and the digits, as in "-.inf" and "+12".
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  static constexpr std::string_view kSpecials[] = {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"};
  for (std::string_view f : kSpecials)
    if (t == f) return "tag:yaml.org,2002:float";
  if (!t.empty() && (IsDigit(t[0]) || (t[0] == '.' && t.size() > 1 && IsDigit(t[1])))) {
    // Numbers in every base and notation, sexagesimal forms and timestamps all start with a
    // digit and use only these characters.
    const bool numeric = std::all_of(t.begin(), t.end(), [](char c) {
      return IsDigit(c) ||
             std::string_view("abcdefABCDEFxXoO_.+-:tTzZ ").find(c) != std::string_view::npos;
    });
    if (numeric) return "tag:yaml.org,2002:float";
  }
  return kStrTag;
}

bool PrintableRune(char32_t r) {
  // Also rejects a replacement character that was really in the text, so DoubleQuoted writes it as
  // an escape.
  if (r == base::kRuneError) return false;
  if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F)) return false;
  // The Unicode line and paragraph separators and the byte order mark can be taken for line breaks
  // or dropped, so they are escaped instead of written raw.
  return r != 0x2028 && r != 0x2029 && r != 0xFEFF;
}

// Whether every character is printable (tab and line feed allowed when asked).
bool AllPrintable(std::string_view s, bool allow_tab_newline) {
  while (!s.empty()) {
    const base::DecodedRune d = base::DecodeRune(s);
    if (d.rune == base::kRuneError && d.size <= 1) return false;
    if (!PrintableRune(d.rune) && !(allow_tab_newline && (d.rune == '\t' || d.rune == '\n'))) {
      return false;
    }
    s.remove_prefix(d.size);
  }
  return true;
}

// Decides whether a string can be written without quotes and read back as the same string. It is
// stricter than YAML: "-x" would be legal but is quoted, because a needless quote does no harm.
bool PlainSafe(std::string_view s) {
  // Outer spaces would be trimmed on reading, and a final colon would turn the text into a key.
  if (s.empty() || s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) {
    return false;
  }
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) {
    return false;
  }
  if (s.find('\t') != std::string_view::npos) return false;
  if (!AllPrintable(s, false)) return false;
  // Text such as "yes" or "123" would come back as a bool or number without quotes.
  return ResolvePlain(s) == kStrTag;
}

std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const base::DecodedRune d = base::DecodeRune(s);
    const std::string_view bytes = s.substr(0, d.size);
    s.remove_prefix(d.size);
    // The continue statements go on with the next character of the while loop and skip the code
    // after the switch.
    switch (d.rune) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (d.rune == base::kRuneError && d.size <= 1) {
      // Not UTF-8: written as the character of the same number, which cannot read back equal;
      // the caller's read-back check refuses the result.
      out += base::Sprintf("\\x%02X", static_cast<unsigned char>(bytes[0]));
    } else if (!PrintableRune(d.rune)) {
      // Four hex digits are enough: the unprintable characters from 0x100 up are the few that
      // PrintableRune names, all below 0x10000. U+0085 becomes "\x85".
      out += d.rune < 0x100 ? base::Sprintf("\\x%02X", static_cast<unsigned>(d.rune))
                            : base::Sprintf("\\u%04X", static_cast<unsigned>(d.rune));
    } else {
      out += bytes;
    }
  }
  out += '"';
  return out;
}

std::string SingleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Doubling the quote is the one escape this form has: it's becomes 'it''s'. Text that needs
    // other escapes has to go through DoubleQuoted.
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// The text of a scalar written on one line.
std::string InlineScalar(const Node& n) {
  // Keeps the style the scalar was read with where one line can hold it, and otherwise falls back
  // to double quotes, which can express a line feed as an escape. Block scalars that LiteralFits
  // turns down, or that serve as keys, land there too.
  switch (n.style) {
    case Node::Style::kPlain:
      if (n.value.find('\n') == std::string::npos) return n.value;
      break;
    case Node::Style::kSingle:
      if (AllPrintable(n.value, false)) return SingleQuoted(n.value);
      break;
    default:
      break;
  }
  return DoubleQuoted(n.value);
}

// Whether a block scalar's value can be written as a literal block.
bool LiteralFits(const Node& n) {
  // Folded scalars are written as literal blocks as well. The value is the same, and no folding
  // rules have to be reproduced.
  if (n.style != Node::Style::kLiteral && n.style != Node::Style::kFolded) return false;
  // Without a line of real text there is nothing to indent, so empty values and bare line feeds
  // are written in double quotes.
  if (n.value.find_first_not_of('\n') == std::string::npos) return false;
  return AllPrintable(n.value, true);
}

// Shortens a core tag, so one ending in "2002:str" becomes "!!str". A lone "!" stays, and another
// tag is written in full: "!x" becomes "!<!x>".
std::string TagText(const std::string& tag) {
  if (tag.empty()) return {};
  if (tag.rfind(kCoreTagPrefix, 0) == 0) return "!!" + tag.substr(kCoreTagPrefix.size());
  if (tag == "!") return tag;
  return "!<" + tag + ">";
}

class Encoder {
 public:
  std::string out;

  void Document(const yaml::Document& doc) {
    const Node& root = doc.root;
    const std::string props = TagText(root.tag);
    // A collection without children has no block form, so it is written as "[]" or "{}". Otherwise
    // the root's tag gets a line of its own ahead of the first key.
    if (root.children.empty()) {
      if (!props.empty()) out += props + " ";
      out += root.IsSequence() ? "[]" : "{}";
      LineEnd(root.line_comment);
    } else {
      if (!props.empty()) LineEnd(props);
      if (root.IsMapping()) {
        Mapping(root, 0, false);
      } else {
        Sequence(root, 0, false);
      }
    }
    Head(doc.tail, 0);
  }

 private:
  void Indent(int n) { out.append(static_cast<std::size_t>(n), ' '); }

  void LineEnd(std::string_view comment) {
    if (!comment.empty()) {
      // No space at the start of a line, which lets Document use this for a tag standing alone on
      // its line.
      if (!out.empty() && out.back() != '\n') out += ' ';
      out += comment;
    }
    out += '\n';
  }

  void Head(const std::vector<std::string>& head, int indent) {
    for (const std::string& line : head) {
      // An empty string stands for a blank line and gets no indentation, so no trailing spaces are
      // written.
      if (!line.empty()) {
        Indent(indent);
        out += line;
      }
      out += '\n';
    }
  }

  // With inline_first the first key continues the line that holds the "-", as in "- name: dev".
  // Its head is not written in that case, so After asks for this only when the head is empty.
  void Mapping(const Node& m, int indent, bool inline_first) {
    for (std::size_t i = 0; i < m.PairCount(); ++i) {
      const Node& key = m.Key(i);
      if (i != 0 || !inline_first) {
        Head(key.head, indent);
        Indent(indent);
      }
      if (!key.tag.empty()) out += TagText(key.tag) + " ";
      out += InlineScalar(key);
      out += ':';
      After(m.Value(i), indent, key.line_comment, false);
    }
  }

  void Sequence(const Node& s, int indent, bool inline_first) {
    for (std::size_t i = 0; i < s.children.size(); ++i) {
      const Node& item = s.children[i];
      if (i != 0 || !inline_first) {
        Head(item.head, indent);
        Indent(indent);
      }
      out += '-';
      // Passes dash as true, because a nested sequence has to be indented under a "-" but not
      // under a key.
      After(item, indent, {}, true);
    }
  }

  // What follows "key:" or "-" at column indent: the value and the lines below it.
  void After(const Node& v, int indent, std::string_view key_comment, bool dash) {
    const std::string props = TagText(v.tag);
    if (v.IsScalar()) {
      if (LiteralFits(v)) {
        WriteLiteral(v, indent, props, key_comment);
        return;
      }
      std::string text = InlineScalar(v);
      // libfyaml does not read a bare "-" in a sequence under a key back.
      if (dash && text.empty() && props.empty()) text = "null";
      if (!props.empty()) out += " " + props;
      if (!text.empty()) out += " " + text;
      // Scalar and key share one line with room for one comment; the value's own goes first.
      LineEnd(!v.line_comment.empty() ? std::string_view(v.line_comment) : key_comment);
      return;
    }
    // For a collection the order is reversed: the comment after the key stays on the key's line,
    // ahead of one found after a closing bracket.
    const std::string_view comment = !key_comment.empty() ? key_comment : v.line_comment;
    if (v.children.empty()) {
      if (!props.empty()) out += " " + props;
      out += v.IsSequence() ? " []" : " {}";
      LineEnd(comment);
      return;
    }
    const Node& first = v.IsMapping() ? v.Key(0) : v.children[0];
    // The compact "- name: dev" form works when nothing has to stand between the dash and the
    // first child. A tag, a comment on the line or a comment above the first child needs the
    // longer form below.
    if (dash && props.empty() && comment.empty() && first.head.empty()) {
      out += ' ';
      if (v.IsMapping()) {
        // Two columns for "- ", so the following keys line up under the first.
        Mapping(v, indent + 2, true);
      } else {
        Sequence(v, indent + 2, true);
      }
      return;
    }
    if (!props.empty()) out += " " + props;
    LineEnd(comment);
    if (v.IsMapping()) {
      Mapping(v, indent + 2, false);
    } else {
      // Items under a key start at the key's own column. Under a dash they need two more columns,
      // or they would read as further items of the outer sequence.
      Sequence(v, dash ? indent + 2 : indent, false);
    }
  }

  void WriteLiteral(const Node& v, int indent, const std::string& props,
                    std::string_view key_comment) {
    std::string_view body = v.value;
    std::size_t newlines = 0;
    // Trailing line feeds are counted here and expressed by the sign after "|": "a" gives "|-",
    // "a" with one line feed gives "|", and with two gives "|+" plus one blank line.
    while (!body.empty() && body.back() == '\n') {
      body.remove_suffix(1);
      ++newlines;
    }
    out += ' ';
    if (!props.empty()) out += props + " ";
    out += '|';
    // An explicit indentation when the content itself starts with white space.
    const std::size_t first = body.find_first_not_of('\n');
    // Without the digit a reader would take the content's own leading space as indentation. The 2
    // has to match the indent + 2 used for the lines below.
    if (first != std::string_view::npos && (body[first] == ' ' || body[first] == '\t')) {
      out += '2';
    }
    if (newlines == 0) out += '-';
    if (newlines >= 2) out += '+';
    LineEnd(key_comment);
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = body.find('\n', start);
      const std::string_view line =
          body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      // Empty lines inside the block are written without indentation.
      if (!line.empty()) {
        Indent(indent + 2);
        out += line;
      }
      out += '\n';
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    // Starts at 1 because the loop above has already ended the last text line with a line feed.
    for (std::size_t i = 1; i < newlines; ++i) out += '\n';
  }
};

// ---- reading ----

void CollectDiag(struct fy_diag*, void* user, const char* buf, size_t len) {
  // Appends, since a message may arrive in several calls. The user pointer is the diag_text string
  // in Parse.
  static_cast<std::string*>(user)->append(buf, len);
}

// "line 3 column 5: <message>" out of libfyaml's "<input>:3:5: error: <message>" lines.
std::string DiagMessage(const std::string& diag) {
  std::string_view first = std::string_view(diag).substr(0, diag.find('\n'));
  const std::size_t at = first.find(": error: ");
  // Falls back to the whole first line, or to a fixed text when libfyaml reported nothing.
  if (at == std::string_view::npos) return first.empty() ? "syntax error" : std::string(first);
  std::string_view where = first.substr(0, at);
  // Nine is the length of ": error: ".
  std::string_view message = first.substr(at + 9);
  const std::size_t col_colon = where.rfind(':');
  if (col_colon != std::string_view::npos) {
    // Line and column are searched from the right, so colons in the part that names the input do
    // no harm.
    const std::size_t line_colon = where.rfind(':', col_colon - 1);
    if (line_colon != std::string_view::npos && col_colon > 0) {
      return base::Sprintf("line %s column %s: %s",
                           where.substr(line_colon + 1, col_colon - line_colon - 1),
                           where.substr(col_colon + 1), message);
    }
  }
  return std::string(message);
}

struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};
struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};

// The view points into memory held by libfyaml, so Event copies it into the node before the event
// is freed. A token without text gives an empty view.
std::string_view TokenText(fy_token* t) {
  std::size_t len = 0;
  const char* text = fy_token_get_text(t, &len);
  return text ? std::string_view(text, len) : std::string_view();
}

// Gives the mark's offset in the text, or fallback for an event without a position.
std::size_t MarkPos(const fy_mark* m, std::size_t fallback) {
  return m != nullptr ? m->input_pos : fallback;
}

// Builds the tree from parser events while moving a cursor through the same text. Before a node is
// placed, the gap since the previous one is scanned: a comment on a line with content goes to the
// node ending that line, others wait in pending_ for the next node. In "a: 1 # x", then "# y",
// then "b: 2", the value 1 gets "# x" as its line comment and the key b gets "# y" as its head.
class Builder {
 public:
  explicit Builder(std::string_view text) : text_(text) {}

  // Comments and blank lines in text[from, to), which holds no scalar.
  void ScanGap(std::size_t from, std::size_t to) {
    to = std::min(to, text_.size());
    // True when nothing on the current line can own a comment: at the very start of the text, or
    // when no node ended the line.
    bool own_line = from == 0 || line_node_ == nullptr;
    std::size_t i = from;
    while (i < to) {
      const bool line_start = i == 0 || text_[i - 1] == '\n';
      if (line_start && own_line) {
        std::size_t j = i;
        while (j < to && (text_[j] == ' ' || text_[j] == '\t' || text_[j] == '\r')) ++j;
        if (j < to && text_[j] == '\n' && i != 0) {
          // A blank line is kept as an empty string, which Encoder::Head writes back as an empty
          // line.
          pending_.emplace_back();
          i = j + 1;
          continue;
        }
      }
      const char c = text_[i];
      if (c == '\n') {
        own_line = true;
        ++i;
        continue;
      }
      if (c == '#') {
        std::size_t end = text_.find('\n', i);
        if (end == std::string_view::npos || end > to) end = to;
        std::string_view comment = text_.substr(i, end - i);
        // Trimming the carriage return as well keeps Windows line endings out of the stored
        // comments.
        while (!comment.empty() &&
               (comment.back() == ' ' || comment.back() == '\t' || comment.back() == '\r')) {
          comment.remove_suffix(1);
        }
        // A node holds one line comment. A second one met before the next node, as can happen
        // around brackets, waits in pending_ instead.
        if (!own_line && line_node_ != nullptr && line_node_->line_comment.empty()) {
          line_node_->line_comment = comment;
        } else {
          pending_.emplace_back(comment);
        }
        i = end;
        continue;
      }
      // What remains in a gap is punctuation and white space, such as ":", "-" and commas, which
      // Encoder writes anew.
      ++i;
    }
  }

  // A node starts at begin; it is placed in the open collection (or becomes the root).
  base::Result<Node*> Open(Node node, std::size_t begin) {
    // The scan comes before the node is attached, so comments on the previous line still go to the
    // node in line_node_. It also has to run before push_back, which may move the siblings that
    // pointer refers to.
    ScanGap(cursor_, begin);
    cursor_ = std::max(cursor_, begin);
    if (stack_.empty()) {
      if (root_) return base::Error::Wrap("unexpected node", ErrUnsupported);
      root_ = std::move(node);
      return &*root_;
    }
    Node& parent = *stack_.back();
    const bool in_sequence = parent.IsSequence();
    // Keys and values alternate in children, so an even count means the next node is a key.
    const bool key_position = parent.IsMapping() && parent.children.size() % 2 == 0;
    if (key_position && !node.IsScalar()) {
      return base::Error::WithCause(
          std::string(ErrUnsupported.Message()) + ": a key that is not a scalar", ErrUnsupported);
    }
    // A collection that is a mapping's value doesn't take the waiting comments; they pass to its
    // first child. A comment between "clusters:" and the first "- " therefore becomes that item's
    // head.
    if (in_sequence || key_position || node.IsScalar()) {
      node.head = std::move(pending_);
      pending_.clear();
    }
    if (parent.IsMapping() && !key_position && node.IsScalar()) {
      // "key: # note" with the value on the next line: the note belongs to the line the
      // value is written on.
      Node& key = parent.children.back();
      if (!key.line_comment.empty() && node.line_comment.empty()) {
        node.line_comment = std::move(key.line_comment);
        key.line_comment.clear();
      }
    }
    // Pointers in stack_ survive this, because children are added to the innermost open collection
    // alone, and the vectors holding the open collections themselves don't change meanwhile.
    parent.children.push_back(std::move(node));
    return &parent.children.back();
  }

  base::Error Event(fy_event* e) {
    switch (e->type) {
      // Encoder has no way to write aliases or anchors, so both are refused here and not lost on
      // the way back.
      case FYET_ALIAS:
        return base::Error::WithCause(std::string(ErrUnsupported.Message()) + ": an alias",
                                      ErrUnsupported);
      case FYET_SCALAR:
      case FYET_MAPPING_START:
      case FYET_SEQUENCE_START: {
        if (fy_event_get_anchor_token(e) != nullptr) {
          return base::Error::WithCause(std::string(ErrUnsupported.Message()) + ": an anchor",
                                        ErrUnsupported);
        }
        Node node;
        // An empty scalar ("key:" alone) has no position: it starts where the last one ended.
        std::size_t begin = MarkPos(fy_event_start_mark(e), cursor_);
        if (fy_token* tag = fy_event_get_tag_token(e)) {
          node.tag = std::string(TokenText(tag));
          // A tag stands before its value, so the node begins at the tag; otherwise the gap scan
          // would run through the tag's text.
          begin = std::min(begin, MarkPos(fy_token_start_mark(tag), begin));
        }
        const std::size_t end = MarkPos(fy_event_end_mark(e), begin);
        if (e->type == FYET_SCALAR) {
          node.value = std::string(TokenText(e->scalar.value));
          switch (fy_token_scalar_style(e->scalar.value)) {
            case FYSS_SINGLE_QUOTED:
              node.style = Node::Style::kSingle;
              break;
            case FYSS_DOUBLE_QUOTED:
              node.style = Node::Style::kDouble;
              break;
            case FYSS_LITERAL:
              node.style = Node::Style::kLiteral;
              break;
            case FYSS_FOLDED:
              node.style = Node::Style::kFolded;
              break;
            default:
              node.style = Node::Style::kPlain;
              break;
          }
        } else {
          node.kind = e->type == FYET_MAPPING_START ? Node::Kind::kMapping : Node::Kind::kSequence;
        }
        const bool flow = fy_event_get_node_style(e) == FYNS_FLOW;
        auto placed = Open(std::move(node), begin);
        if (!placed.ok()) return placed.error();
        Node* n = *placed;
        if (n->IsScalar()) {
          // Moves past the scalar's text, so a "#" inside a quoted or block value isn't taken for
          // a comment.
          cursor_ = std::max(cursor_, end);
          const bool block = n->style == Node::Style::kLiteral || n->style == Node::Style::kFolded;
          // A block scalar ends after its last line, so a comment found next stands on a line of
          // its own and belongs to what follows.
          line_node_ = block ? nullptr : n;
        } else {
          // An opening bracket is real text to step over. A block collection begins where its
          // first child does, so the cursor stays and the child's own event moves it.
          if (flow) cursor_ = std::max(cursor_, end);
          line_node_ = nullptr;
          stack_.push_back(n);
          flow_.push_back(flow);
        }
        return {};
      }
      case FYET_MAPPING_END:
      case FYET_SEQUENCE_END: {
        Node* n = stack_.back();
        // Only bracketed collections have closing text. The scan covers comments before the
        // bracket, and the collection then ends the line, so "[a, b] # note" gives the note to it.
        // After a block collection line_node_ stays with the last scalar.
        if (flow_.back()) {
          ScanGap(cursor_, MarkPos(fy_event_start_mark(e), cursor_));
          cursor_ = std::max(cursor_, MarkPos(fy_event_end_mark(e), cursor_));
          line_node_ = n;
        }
        stack_.pop_back();
        flow_.pop_back();
        return {};
      }
      default:
        return {};
    }
  }

  // The rest of the text after the document: its comments become the tail.
  void Finish() {
    ScanGap(cursor_, text_.size());
    tail_ = std::move(pending_);
    pending_.clear();
  }

  std::optional<Node>& Root() { return root_; }
  std::vector<std::string>& Tail() { return tail_; }

 private:
  std::string_view text_;
  // How far the text has been scanned; it moves forward only, so no comment is collected twice.
  std::size_t cursor_ = 0;
  Node* line_node_ = nullptr;  // the node that ends the last line with content
  // Comment lines and blank lines waiting for the next node that takes a head, or for the tail.
  std::vector<std::string> pending_;
  // The open collections from the root inward, pointing into the tree. flow_ runs in step with it
  // and says which were written with brackets.
  std::vector<Node*> stack_;
  std::vector<bool> flow_;
  std::optional<Node> root_;
  std::vector<std::string> tail_;
};

// Compares structure, order, comments and meaning but not scalar style, so a value may change its
// quotes as long as it resolves to the same tag.
bool SameNode(const Node& a, const Node& b) {
  if (a.kind != b.kind || a.head != b.head || a.line_comment != b.line_comment) return false;
  if (a.IsScalar()) {
    const std::string tag = a.ResolvedTag();
    if (tag != b.ResolvedTag()) return false;
    // Nulls are equal in each spelling. This is needed because Encoder writes "null" for an empty
    // sequence item.
    return a.value == b.value || tag == "tag:yaml.org,2002:null";
  }
  if (a.tag != b.tag || a.children.size() != b.children.size()) return false;
  for (std::size_t i = 0; i < a.children.size(); ++i) {
    if (!SameNode(a.children[i], b.children[i])) return false;
  }
  return true;
}

}  // namespace

Node Node::String(std::string_view text) {
  Node n;
  n.value = std::string(text);
  // "unused" can stay plain, while "true" or "123" gets quotes so that it remains a string.
  n.style = PlainSafe(text) ? Style::kPlain : Style::kDouble;
  return n;
}

// An explicit tag wins. Quoted and block scalars, and those tagged with a lone "!", are strings,
// so a quoted 123 is a string while a plain one goes through ResolvePlain.
std::string Node::ResolvedTag() const {
  if (!tag.empty() && tag != "!") return tag;
  if (!tag.empty() || style != Style::kPlain) return kStrTag;
  return ResolvePlain(value);
}

// Returns the index of the pair, not of the child; pair i sits at children 2i and 2i + 1. With
// duplicate keys the first one counts.
int Node::Find(std::string_view key) const {
  if (!IsMapping()) return -1;
  for (std::size_t i = 0; i < PairCount(); ++i) {
    const Node& k = Key(i);
    if (k.IsScalar() && k.value == key) return static_cast<int>(i);
  }
  return -1;
}

// The pointer refers into children, so a later Set that inserts, or a Delete, makes it invalid.
// Fetch it again after such a call.
Node* Node::Get(std::string_view key) {
  const int i = Find(key);
  return i < 0 ? nullptr : &Value(static_cast<std::size_t>(i));
}

void Node::Set(std::string_view key, Node value) {
  const int i = Find(key);
  if (i >= 0) {
    Node& old = Value(static_cast<std::size_t>(i));
    // An equal value leaves the old node with its quotes and comments. Repeating a sync thus
    // encodes to the same text, which is how Render sees that nothing changed.
    if (old.IsScalar() && value.IsScalar() && old.value == value.value &&
        old.ResolvedTag() == value.ResolvedTag()) {
      return;
    }
    // The user's comment at the end of the line outlives the value it stood next to.
    if (value.line_comment.empty()) value.line_comment = std::move(old.line_comment);
    old = std::move(value);
    return;
  }
  // A new key goes before the first key that sorts after it in byte order, or to the end; existing
  // keys aren't reordered. Adding "clusters" to apiVersion, contexts and kind gives at = 1, so the
  // pair is inserted at child 2.
  std::size_t at = PairCount();
  for (std::size_t j = 0; j < PairCount(); ++j) {
    const Node& k = Key(j);
    if (k.IsScalar() && k.value > key) {
      at = j;
      break;
    }
  }
  children.insert(children.begin() + static_cast<std::ptrdiff_t>(2 * at),
                  {Node::String(key), std::move(value)});
}

void Node::Delete(std::string_view key) {
  const int i = Find(key);
  if (i < 0) return;
  const std::size_t at = 2 * static_cast<std::size_t>(i);
  // The comment lines above the deleted key are handed to the key that follows and placed ahead of
  // that key's own.
  std::vector<std::string> head = std::move(children[at].head);
  children.erase(children.begin() + static_cast<std::ptrdiff_t>(at),
                 children.begin() + static_cast<std::ptrdiff_t>(at + 2));
  if (at < children.size()) {
    Node& next = children[at];
    next.head.insert(next.head.begin(), head.begin(), head.end());
  }
}

// The index must be in range, as it isn't checked. Later items move down by one, so a loop that
// removes item i has to look at i again; comments above the item pass to its successor.
void Node::RemoveItem(std::size_t i) {
  std::vector<std::string> head = std::move(children[i].head);
  children.erase(children.begin() + static_cast<std::ptrdiff_t>(i));
  if (i < children.size()) {
    Node& next = children[i];
    next.head.insert(next.head.begin(), head.begin(), head.end());
  }
}

// Empty or null text gives success without a document, which lets the caller start a new one.
// Other roots that aren't mappings, and streams with more than one document, are errors.
base::Result<std::optional<Document>> Parse(std::string_view text) {
  // libfyaml would stop reading at a NUL and drop the rest of the text.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return base::Error::WithCause(
        base::Sprintf("%s: a NUL byte at offset %d", ErrSyntax.Message(), nul), ErrSyntax);
  }
  // YAML is Unicode text; libfyaml can loop forever on some invalid UTF-8.
  if (!base::ValidUTF8(text)) {
    return base::Error::WithCause(base::Sprintf("%s: not UTF-8 text", ErrSyntax.Message()),
                                  ErrSyntax);
  }
  // Declared before diag and parser because locals are destroyed in reverse order: the parser goes
  // first, then the diag object it uses, then the string that CollectDiag appends to.
  std::string diag_text;
  fy_diag_cfg dcfg;
  fy_diag_cfg_default(&dcfg);
  // Messages go to the callback and not to a stream. Colour codes and source excerpts are turned
  // off so that DiagMessage can find its ": error: " text.
  dcfg.fp = nullptr;
  dcfg.output_fn = CollectDiag;
  dcfg.user = &diag_text;
  dcfg.colorize = false;
  dcfg.show_source = false;
  std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&dcfg));
  if (!diag) return base::Error::New("yaml: cannot create a parser");
  fy_parse_cfg cfg{};
  cfg.flags = FYPCF_DEFAULT_VERSION_AUTO;
  cfg.diag = diag.get();
  std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&cfg));
  if (!parser) return base::Error::New("yaml: cannot create a parser");
  if (fy_parser_set_string(parser.get(), text.data(), text.size()) != 0) {
    return base::Error::New("yaml: cannot read the input");
  }

  // Builder gets the same text as the parser, which is what makes the event positions valid
  // offsets for its scans.
  Builder builder(text);
  int documents = 0;
  bool first_done = false;
  // Frees each event on all ways out of the loop body, including the early returns. It needs the
  // parser, which outlives the events.
  auto free_event = [&](fy_event* e) { fy_parser_event_free(parser.get(), e); };
  for (;;) {
    std::unique_ptr<fy_event, decltype(free_event)> e(fy_parser_parse(parser.get()), free_event);
    if (!e) {
      // No event can mean an error or simply the end of the stream, so the parser is asked which
      // it was.
      if (fy_parser_get_stream_error(parser.get())) {
        // The first document was complete, so the trouble lies in content after it, and that is
        // reported as a further document.
        if (first_done) return ErrMultipleDocuments;
        return base::Error::WithCause(
            base::Sprintf("%s: %s", ErrSyntax.Message(), DiagMessage(diag_text)), ErrSyntax);
      }
      break;
    }
    if (e->type == FYET_STREAM_END) break;
    if (e->type == FYET_DOCUMENT_START) {
      if (++documents > 1) return ErrMultipleDocuments;
      continue;
    }
    if (e->type == FYET_DOCUMENT_END) {
      builder.Finish();
      first_done = true;
      continue;
    }
    if (first_done) continue;
    if (base::Error err = builder.Event(e.get())) return err;
  }
  // A stream that ended without closing a document still has its remaining text scanned.
  if (!first_done) builder.Finish();

  std::optional<Node>& root = builder.Root();
  if (!root || root->IsNull()) return std::optional<Document>();
  if (!root->IsMapping()) return ErrNotMapping;
  Document doc;
  doc.root = std::move(*root);
  doc.tail = std::move(builder.Tail());
  // Comments before the root's first key live on that key.
  return std::optional<Document>(std::move(doc));
}

std::string Encode(const Document& doc) {
  Encoder enc;
  enc.Document(doc);
  return std::move(enc.out);
}

bool Equivalent(const Document& a, const Document& b) {
  // The comments after the last node belong to the document and not to a node, so they are
  // compared separately.
  return a.tail == b.tail && SameNode(a.root, b.root);
}

}  // namespace corvane::kubeconfig::yaml
