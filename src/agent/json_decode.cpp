/*
 * Fills C++ objects straight from Boost.JSON's parse events, guided by the Type tables, with no
 * document tree between. Run feeds the text to a parser whose Handler keeps a stack with one Frame
 * per open object or array. A key event works out where its value will go, and the value event
 * that follows fetches that Slot through Next or Take and calls the matching setter of its Type.
 * Input without a destination is still parsed, but stored nowhere. Writes happen as events arrive,
 * so after an error the target keeps whatever was decoded before it.
 */
#include "agent/json_decode.h"

#include <boost/json/basic_parser_impl.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"

namespace corvane::agent::jsond {

namespace {

namespace json = boost::json;
using boost::system::error_code;

// A place the next value goes: a type and its target; type == nullptr skips the value.
struct Slot {
  const Type* type = nullptr;
  void* target = nullptr;
};

// One open object or array. A kSkip frame has null type and target, so its kind must be tested
// before type is followed.
struct Frame {
  enum Kind : std::uint8_t { kRecord, kMap, kArray, kSkip };
  Kind kind;
  const Type* type;  // of the object or array itself
  void* target;
  const Field* field = nullptr;  // record: the member being read
  std::size_t hint = 0;          // record: where the next member is probably found
  Slot next;                     // record and map: where the value after the key goes
};

class Handler {
 public:
  // basic_parser requires these limits from its handler; the largest size_t leaves only the input
  // to bound sizes.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Handler(const Type* type, void* target) : root_{type, target} {}

  std::string error;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) {
    Slot s;
    if (!Take(s)) return false;
    // The skip frame makes everything nested in an unknown member resolve to an empty Slot as
    // well.
    if (s.type == nullptr) return Push(Frame::kSkip, nullptr, nullptr);
    if (s.type->record) return Push(Frame::kRecord, s.type, s.target);
    if (s.type->map_slot) return Push(Frame::kMap, s.type, s.target);
    return Mismatch("object", s.type, ec);
  }
  bool on_object_end(std::size_t, error_code&) {
    Frame& f = stack_.back();
    // The record's own finish runs before the one of its Type, and both run before the pop,
    // because f refers into stack_.
    if (f.kind == Frame::kRecord && f.type->record->finish) f.type->record->finish(f.target);
    if (f.kind != Frame::kSkip && f.type->finish) f.type->finish(f.target);
    stack_.pop_back();
    return true;
  }
  bool on_array_begin(error_code& ec) {
    Slot s;
    if (!Take(s)) return false;
    if (s.type == nullptr) return Push(Frame::kSkip, nullptr, nullptr);
    if (s.type->array_append) {
      // Clearing first means that a repeated array member replaces the earlier elements instead of
      // adding to them.
      if (s.type->array_begin) s.type->array_begin(s.target);
      return Push(Frame::kArray, s.type, s.target);
    }
    return Mismatch("array", s.type, ec);
  }
  bool on_array_end(std::size_t, error_code&) {
    Frame& f = stack_.back();
    if (f.kind != Frame::kSkip && f.type->finish) f.type->finish(f.target);
    stack_.pop_back();
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  // Receives only the last piece of a key that came in parts, so earlier pieces in part_ are put
  // in front. The destination is settled here, before the value is seen.
  bool on_key(json::string_view s, std::size_t, error_code&) {
    std::string_view key(s.data(), s.size());
    if (!part_.empty()) {
      part_.append(key);
      key = part_;
    }
    Frame& f = stack_.back();
    if (f.kind == Frame::kRecord) {
      f.field = Lookup(f, key);
      f.next = f.field ? Slot{f.field->type, f.field->member(f.target)} : Slot{};
    } else if (f.kind == Frame::kMap) {
      f.field = nullptr;
      // The map entry is created by the key alone, so a null value still leaves a default entry; a
      // repeated key gets the existing entry again.
      f.next = Slot{f.type->map_value, f.type->map_slot(f.target, key)};
    }
    part_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, error_code& ec) {
    std::string_view v(s.data(), s.size());
    if (!part_.empty()) {
      part_.append(v);
      v = part_;
    }
    Slot slot;
    bool ok = Take(slot);
    if (ok && slot.type) {
      if (!slot.type->str) {
        ok = Mismatch("string", slot.type, ec);
      } else if (!slot.type->str(slot.target, v)) {
        // The message copies v, which may view part_, so part_ can be cleared only after this.
        ok = Fail(base::Sprintf("json: invalid %s %q%s", slot.type->name, v, Where()), ec);
      }
    }
    part_.clear();
    return ok;
  }

  bool on_number_part(json::string_view, error_code&) { return true; }
  // Boost.JSON reports any integer that fits int64 here, even for an unsigned target; on_uint64
  // sees only larger ones. That is why unsigned types also carry an i64 setter, which refuses
  // negatives.
  bool on_int64(std::int64_t v, json::string_view text, error_code& ec) {
    Slot s;
    if (!Take(s)) return false;
    if (!s.type) return true;
    if (!s.type->i64) return Mismatch(Number(text), s.type, ec);
    if (!s.type->i64(s.target, v)) return Mismatch(Number(text), s.type, ec);
    return true;
  }
  bool on_uint64(std::uint64_t v, json::string_view text, error_code& ec) {
    Slot s;
    if (!Take(s)) return false;
    if (!s.type) return true;
    if (!s.type->u64 || !s.type->u64(s.target, v)) return Mismatch(Number(text), s.type, ec);
    return true;
  }
  // Numbers with a fraction or exponent arrive here, so 1e3 for an integer member is a mismatch
  // although its value is whole: integer types have no f64 setter.
  bool on_double(double v, json::string_view text, error_code& ec) {
    Slot s;
    if (!Take(s)) return false;
    if (!s.type) return true;
    if (!s.type->f64 || !s.type->f64(s.target, v)) return Mismatch(Number(text), s.type, ec);
    return true;
  }
  bool on_bool(bool v, error_code& ec) {
    Slot s;
    if (!Take(s)) return false;
    if (!s.type) return true;
    if (!s.type->boolean) return Mismatch("bool", s.type, ec);
    return s.type->boolean(s.target, v);
  }
  // Uses Next rather than Take, so an optional is reset instead of being made present first.
  bool on_null(error_code&) {
    Slot s = Next();
    if (s.type && s.type->null) s.type->null(s.target);
    return true;
  }
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

 private:
  // Where the value now arriving goes, without unwrapping optionals.
  Slot Next() {
    // The root slot is handed out once, for the top-level value, and then emptied.
    if (stack_.empty()) {
      Slot s = root_;
      root_ = Slot{};
      return s;
    }
    Frame& f = stack_.back();
    switch (f.kind) {
      case Frame::kRecord:
      case Frame::kMap:
        return f.next;
      case Frame::kArray:
        // Appends on every call, so each value must call Next exactly once. With integers,
        // [1,null,3] gives 1, 0, 3. The pointer stays good while the element is decoded, as the
        // next append comes only afterwards.
        return Slot{f.type->elem, f.type->array_append(f.target)};
      case Frame::kSkip:
        return Slot{};
    }
    return Slot{};
  }

  // Next(), with optionals made present.
  bool Take(Slot& s) {
    s = Next();
    // A loop, because an optional may itself hold an optional.
    while (s.type && s.type->emplace) {
      s.target = s.type->emplace(s.target);
      s.type = s.type->inner;
    }
    return true;
  }

  bool Push(Frame::Kind kind, const Type* type, void* target) {
    Frame f{};
    f.kind = kind;
    f.type = type;
    f.target = target;
    stack_.push_back(f);
    return true;
  }

  // Exact matches win over case-insensitive ones, which are tried only after all exact comparisons
  // fail. With fields a, b, c, matching b sets hint to 2, so c is found at once; hint then becomes
  // 3, which the modulo wraps to 0.
  static const Field* Lookup(Frame& f, std::string_view key) {
    auto fields = f.type->record->fields;
    const std::size_t n = fields.size();
    // Members usually arrive in declaration order: try the one after the last first.
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t at = (f.hint + i) % n;
      if (fields[at].key == key) {
        f.hint = at + 1;
        return &fields[at];
      }
    }
    for (const Field& field : fields)
      if (base::EqualFold(field.key, key)) return &field;
    return nullptr;
  }

  static std::string Number(json::string_view text) {
    return "number " + std::string(text.data(), text.size());
  }

  // " in field \"a.b.c\"" from the record members being read.
  std::string Where() const {
    std::string path;
    for (const Frame& f : stack_) {
      if (f.kind != Frame::kRecord || f.field == nullptr) continue;
      if (!path.empty()) path.push_back('.');
      path.append(f.field->key);
    }
    return path.empty() ? "" : " in field " + base::Quote(path);
  }

  bool Mismatch(std::string_view what, const Type* type, error_code& ec) {
    return Fail(
        base::Sprintf("json: cannot unmarshal %s into %s value%s", what, type->name, Where()), ec);
  }

  // The parser stops on a false return and expects ec to be set; the code is generic, and Run
  // reports the text in error instead.
  bool Fail(std::string message, error_code& ec) {
    error = std::move(message);
    ec = std::make_error_code(std::errc::invalid_argument);
    return false;
  }

  Slot root_;
  std::vector<Frame> stack_;
  // Shared by keys and strings. Non-empty means pieces are pending, so on_key and on_string must
  // leave it empty.
  std::string part_;
};

base::Error Run(std::string_view text, const Type& type, void* target, bool first_only) {
  json::parse_options opt;
  opt.max_depth = 10000;
  json::basic_parser<Handler> p(opt, &type, target);
  error_code ec;
  const std::size_t n = p.write_some(first_only, text.data(), text.size(), ec);
  // With more input announced, a top-level number such as 42 stays open at the end of the text,
  // since digits could follow. The empty final write completes it, or reports a truncated value as
  // an error.
  if (!ec && first_only && !p.done()) {
    // The text ended inside the value.
    p.write_some(false, nullptr, 0, ec);
  }
  if (ec) {
    if (!p.handler().error.empty()) return base::Error::New(std::move(p.handler().error));
    return base::Errorf("json: %s at offset %d", ec.message(), n);
  }
  // write_some stops after the value without rejecting what follows, so the tail is checked here
  // for anything but JSON white space.
  if (!first_only) {
    for (std::size_t i = n; i < text.size(); ++i) {
      const char c = text[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
        return base::Errorf("json: invalid character after top-level value at offset %d", i);
    }
  }
  return {};
}

}  // namespace

// The type must describe the object behind target, as the setters cast the void pointer unchecked.
base::Error DecodeValue(std::string_view text, const Type& type, void* target) {
  return Run(text, type, target, false);
}

base::Error DecodeFirstValue(std::string_view text, const Type& type, void* target) {
  return Run(text, type, target, true);
}

// The leniency covers strings only: a number or object still fails as a mismatch, and null leaves
// the old address in place.
const Type& AddrType(bool want_v4) {
  static const Type kV4{.name = "ipv4", .str = [](void* p, std::string_view s) {
                          auto a = base::Addr::Parse(s);
                          *static_cast<base::Addr*>(p) = a && a->Is4() ? *a : base::Addr();
                          return true;
                        }};
  static const Type kV6{.name = "ipv6", .str = [](void* p, std::string_view s) {
                          auto a = base::Addr::Parse(s);
                          *static_cast<base::Addr*>(p) = a && a->Is6() ? *a : base::Addr();
                          return true;
                        }};
  return want_v4 ? kV4 : kV6;
}

}  // namespace corvane::agent::jsond
