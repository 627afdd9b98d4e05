#pragma once
// Lenient JSON decoding straight into records, in one pass and without a document tree: the
// network map of a large organisation is megabytes of JSON on every change, and building a
// tree first would hold the data twice.
//
// A record type describes its members once, and the decoder fills an instance from the text:
//
//   CORVANE_RECORD(Infra, F<&Infra::endpoint>("endpoint"))   // inside namespace jsond
//   Infra infra;
//   if (base::Error err = Decode(text, infra)) ...
//
// Decoding follows the daemon's rule for outside JSON: member names match exactly or else
// without regard to ASCII letter case, unknown members are ignored, missing members and
// nulls leave the value as it was (an optional becomes empty), and a value of the wrong kind
// (a string for a number, a fraction for an integer, a number out of range) is an error
// naming the member. Library-internal: include it only in the agent's own .cpp files.

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/netip.h"

namespace corvane::base {
class JsonWriter;
}

namespace corvane::agent::jsond {

struct Record;

// How values of one C++ type are filled; every function takes the target as void*. A null
// function means that JSON kind is a type error for this type. Scalar setters return false
// for a value they cannot hold (out of range, an unreadable time).
struct Type {
  const char* name = "";
  bool (*str)(void* t, std::string_view s) = nullptr;
  bool (*i64)(void* t, std::int64_t v) = nullptr;
  bool (*u64)(void* t, std::uint64_t v) = nullptr;
  bool (*f64)(void* t, double v) = nullptr;
  bool (*boolean)(void* t, bool v) = nullptr;
  // JSON null; nothing happens when absent.
  void (*null)(void* t) = nullptr;
  // A record (object with known members).
  const Record* record = nullptr;
  // A map with string keys: the slot for a key (created when missing).
  void* (*map_slot)(void* t, std::string_view key) = nullptr;
  const Type* map_value = nullptr;
  // An array: begin clears, append adds one element and returns it.
  void (*array_begin)(void* t) = nullptr;
  void* (*array_append)(void* t) = nullptr;
  const Type* elem = nullptr;
  // An optional: a non-null value makes it present and goes into emplace's result.
  void* (*emplace)(void* t) = nullptr;
  const Type* inner = nullptr;
  // Runs for the object or array after its last member.
  void (*finish)(void* t) = nullptr;
};

struct Field {
  std::string_view key;
  const Type* type;
  void* (*member)(void* obj);
};

struct Record {
  std::span<const Field> fields;
  // Runs after the object's last member (normalising, presence flags).
  void (*finish)(void* obj) = nullptr;
};

// Specialise with `static const Record& Get()` for each record type.
template <class T>
struct RecordOf;

// The record of T from its fields (used inside namespace jsond); types that need a finish
// step specialise RecordOf by hand.
#define CORVANE_RECORD(T, ...)                     \
  template <>                                      \
  struct RecordOf<T> {                             \
    static const Record& Get() {                   \
      static const Field fields[] = {__VA_ARGS__}; \
      static const Record r{fields};               \
      return r;                                    \
    }                                              \
  };

template <class T>
struct TypeOf;

template <class T>
concept HasRecord = requires {
  RecordOf<T>::Get();
};

template <class T>
const Type& TypeFor() {
  return TypeOf<T>::Get();
}

// Decodes one JSON value that fills all of text (white space around it allowed) into target.
base::Error DecodeValue(std::string_view text, const Type& type, void* target);
// Decodes the first JSON value of text, ignoring what follows it (a stream decoder's view).
base::Error DecodeFirstValue(std::string_view text, const Type& type, void* target);

template <class T>
base::Error Decode(std::string_view text, T& target) {
  return DecodeValue(text, TypeFor<T>(), &target);
}

namespace detail {
template <class M>
struct MemberTraits;
template <class C, class V>
struct MemberTraits<V C::*> {
  using Class = C;
  using Value = V;
};

template <class I>
bool SetSigned(void* t, std::int64_t v) {
  if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max()) return false;
  *static_cast<I*>(t) = static_cast<I>(v);
  return true;
}
template <class I>
bool SetUnsigned(void* t, std::uint64_t v) {
  if constexpr (std::is_signed_v<I>) {
    if (v > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return false;
  } else {
    if (v > std::numeric_limits<I>::max()) return false;
  }
  *static_cast<I*>(t) = static_cast<I>(v);
  return true;
}
template <class I>
bool SetSignedToUnsigned(void* t, std::int64_t v) {
  if (v < 0) return false;
  return SetUnsigned<I>(t, static_cast<std::uint64_t>(v));
}
}  // namespace detail

// A member of a record.
template <auto M>
Field F(std::string_view key) {
  using Traits = detail::MemberTraits<decltype(M)>;
  using C = typename Traits::Class;
  using V = typename Traits::Value;
  return Field{key, &TypeFor<V>(), [](void* o) -> void* { return &(static_cast<C*>(o)->*M); }};
}
// A member of a member (a record laid out flat on the wire).
template <auto Outer, auto Inner>
Field F2(std::string_view key) {
  using C = typename detail::MemberTraits<decltype(Outer)>::Class;
  using V = typename detail::MemberTraits<decltype(Inner)>::Value;
  return Field{key, &TypeFor<V>(),
               [](void* o) -> void* { return &((static_cast<C*>(o)->*Outer).*Inner); }};
}
// A member with its own type description.
template <auto M>
Field FT(std::string_view key, const Type& type) {
  using C = typename detail::MemberTraits<decltype(M)>::Class;
  return Field{key, &type, [](void* o) -> void* { return &(static_cast<C*>(o)->*M); }};
}

template <>
struct TypeOf<std::string> {
  static const Type& Get() {
    static const Type kT{.name = "string", .str = [](void* p, std::string_view s) {
                           static_cast<std::string*>(p)->assign(s);
                           return true;
                         }};
    return kT;
  }
};

template <>
struct TypeOf<bool> {
  static const Type& Get() {
    static const Type kT{.name = "bool", .boolean = [](void* p, bool v) {
                           *static_cast<bool*>(p) = v;
                           return true;
                         }};
    return kT;
  }
};

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) struct TypeOf<I> {
  static const Type& Get() {
    static const Type kT{
        .name = std::is_signed_v<I> ? (sizeof(I) == 8 ? "int64" : "int")
                                    : (sizeof(I) == 8 ? "uint64" : "uint"),
        .i64 = std::is_signed_v<I> ? &detail::SetSigned<I> : &detail::SetSignedToUnsigned<I>,
        .u64 = &detail::SetUnsigned<I>};
    return kT;
  }
};

template <>
struct TypeOf<double> {
  static const Type& Get() {
    static const Type kT{.name = "float64",
                         .i64 =
                             [](void* p, std::int64_t v) {
                               *static_cast<double*>(p) = static_cast<double>(v);
                               return true;
                             },
                         .u64 =
                             [](void* p, std::uint64_t v) {
                               *static_cast<double*>(p) = static_cast<double>(v);
                               return true;
                             },
                         .f64 =
                             [](void* p, double v) {
                               *static_cast<double*>(p) = v;
                               return true;
                             }};
    return kT;
  }
};

template <>
struct TypeOf<std::chrono::system_clock::time_point> {
  static const Type& Get() {
    static const Type kT{.name = "time", .str = [](void* p, std::string_view s) {
                           return base::ParseRFC3339(
                               s, *static_cast<std::chrono::system_clock::time_point*>(p));
                         }};
    return kT;
  }
};

template <class V>
struct TypeOf<std::vector<V>> {
  static const Type& Get() {
    static const Type kT{.name = "array",
                         .null = [](void* p) { static_cast<std::vector<V>*>(p)->clear(); },
                         .array_begin = [](void* p) { static_cast<std::vector<V>*>(p)->clear(); },
                         .array_append = [](void* p) -> void* {
                           return &static_cast<std::vector<V>*>(p)->emplace_back();
                         },
                         .elem = &TypeFor<V>()};
    return kT;
  }
};

template <class V>
struct TypeOf<std::map<std::string, V>> {
  static const Type& Get() {
    static const Type kT{
        .name = "map",
        .null = [](void* p) { static_cast<std::map<std::string, V>*>(p)->clear(); },
        .map_slot = [](void* p, std::string_view key) -> void* {
          auto& m = *static_cast<std::map<std::string, V>*>(p);
          return &m.try_emplace(std::string(key)).first->second;
        },
        .map_value = &TypeFor<V>()};
    return kT;
  }
};

template <class V>
struct TypeOf<std::optional<V>> {
  static const Type& Get() {
    static const Type kT{.name = TypeFor<V>().name,
                         .null = [](void* p) { static_cast<std::optional<V>*>(p)->reset(); },
                         .emplace = [](void* p) -> void* {
                           auto& o = *static_cast<std::optional<V>*>(p);
                           if (!o) o.emplace();
                           return &*o;
                         },
                         .inner = &TypeFor<V>()};
    return kT;
  }
};

template <HasRecord T>
struct TypeOf<T> {
  static const Type& Get() {
    static const Type kT{.name = "object", .record = &RecordOf<T>::Get()};
    return kT;
  }
};

// An IP address from text of one family; anything else leaves no address (never an error).
const Type& AddrType(bool want_v4);

}  // namespace corvane::agent::jsond
