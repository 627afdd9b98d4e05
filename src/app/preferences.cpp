/*
 * Reads and writes typed preferences, in memory or in a JSON file. The typed getters go through
 * the virtual Get and then compare the type of what it found, so a store has only to supply Get,
 * Set and Remove. The file store keeps the parsed document itself and converts a value at each
 * read or write, which leaves an entry of a shape it cannot express in the document as it was. A
 * change goes into that document first, and then the whole of it is saved.
 */
#include "app/preferences.h"

#include <stdlib.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cmath>
#include <cstdio>

#include "base/file.h"
#include "base/json_read.h"

namespace corvane::app {
namespace json = boost::json;

namespace {

// Only a value of exactly T is Present; nothing is converted, so GetInt on a stored 3.5 gives
// WrongType, not 3.
template <class T>
PrefRead<T> ReadAs(const std::optional<PrefValue>& v) {
  if (!v) return PrefRead<T>::Absent();
  if (const T* t = std::get_if<T>(&*v)) return PrefRead<T>::Present(*t);
  return PrefRead<T>::WrongType();
}

}  // namespace

PrefRead<bool> Preferences::GetBool(std::string_view key) const {
  return ReadAs<bool>(Get(key));
}
PrefRead<std::int64_t> Preferences::GetInt(std::string_view key) const {
  return ReadAs<std::int64_t>(Get(key));
}
// A stored 3 is held as an integer, which ReadAs<double> would refuse, so integers are widened
// first. Beyond 2^53 the result may be rounded.
PrefRead<double> Preferences::GetDouble(std::string_view key) const {
  auto v = Get(key);
  if (v) {
    if (const auto* i = std::get_if<std::int64_t>(&*v)) {
      return PrefRead<double>::Present(static_cast<double>(*i));
    }
  }
  return ReadAs<double>(v);
}
PrefRead<std::string> Preferences::GetString(std::string_view key) const {
  return ReadAs<std::string>(Get(key));
}
PrefRead<PrefList> Preferences::GetList(std::string_view key) const {
  return ReadAs<PrefList>(Get(key));
}
PrefRead<PrefDict> Preferences::GetDict(std::string_view key) const {
  return ReadAs<PrefDict>(Get(key));
}

std::optional<PrefValue> MemoryPreferences::Get(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}
void MemoryPreferences::Set(std::string_view key, PrefValue value) {
  values_.insert_or_assign(std::string(key), std::move(value));
}
void MemoryPreferences::Remove(std::string_view key) {
  auto it = values_.find(key);
  if (it != values_.end()) values_.erase(it);
}

struct JsonFilePreferences::Doc {
  json::object object;
};

namespace {

// All or nothing: one element that is not text rejects the array, while an empty array gives an
// empty list.
std::optional<PrefList> ToList(const json::value& v) {
  if (!v.is_array()) return std::nullopt;
  PrefList out;
  for (const auto& e : v.get_array()) {
    if (!e.is_string()) return std::nullopt;
    out.emplace_back(e.get_string());
  }
  return out;
}

// The preference a stored JSON value stands for; PrefOther for shapes the store does not know.
PrefValue FromJson(const json::value& v) {
  switch (v.kind()) {
    case json::kind::bool_:
      return PrefValue(v.get_bool());
    case json::kind::int64:
      return PrefValue(v.get_int64());
    case json::kind::uint64:
      // Whole numbers from 9223372036854775808 up do not fit the signed type and become doubles,
      // rounded if need be: GetDouble still reads them, GetInt reports the wrong type.
      if (v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return PrefValue(static_cast<std::int64_t>(v.get_uint64()));
      }
      return PrefValue(static_cast<double>(v.get_uint64()));
    case json::kind::double_:
      return PrefValue(v.get_double());
    case json::kind::string:
      return PrefValue(std::string(v.get_string()));
    case json::kind::array:
      if (auto list = ToList(v)) return PrefValue(std::move(*list));
      return PrefOther{};
    case json::kind::object: {
      PrefDict dict;
      for (const auto& [k, e] : v.get_object()) {
        auto list = ToList(e);
        // One odd entry rejects the whole dictionary: {"a": ["x"], "b": 3} becomes PrefOther here,
        // while GetDictEntries still returns the entry a.
        if (!list) return PrefOther{};
        dict.emplace(std::string(k), std::move(*list));
      }
      return PrefValue(std::move(dict));
    }
    default:
      return PrefOther{};
  }
}

json::value ToJson(const PrefValue& v) {
  return std::visit(
      [](const auto& x) -> json::value {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, PrefList>) {
          json::array a;
          for (const auto& s : x) a.emplace_back(s);
          return a;
        } else if constexpr (std::is_same_v<X, PrefDict>) {
          json::object o;
          for (const auto& [k, list] : x) {
            json::array a;
            for (const auto& s : list) a.emplace_back(s);
            o[k] = std::move(a);
          }
          return o;
        } else if constexpr (std::is_same_v<X, PrefOther>) {
          // PrefOther carries no content that could be written; the null in its place reads back
          // as a missing key.
          return json::value(nullptr);
        } else if constexpr (std::is_same_v<X, double>) {
          // JSON has no NaN or infinity.
          return std::isfinite(x) ? json::value(x) : json::value(nullptr);
        } else {
          return json::value(x);
        }
      },
      v);
}

}  // namespace

std::string JsonFilePreferences::DefaultPath() {
  std::string base;
  // A relative path is passed over as if the variable were unset.
  if (const char* x = ::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') {
    base = x;
  } else if (const char* home = ::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = std::string(home) + "/.config";
  } else {
    base = "/tmp";
  }
  return base + "/corvane/preferences.json";
}

JsonFilePreferences::JsonFilePreferences(std::string path, Logger log)
    : path_(std::move(path)), log_(std::move(log)), doc_(std::make_unique<Doc>()) {
  auto text = base::ReadFile(path_);
  if (!text) {
    // A missing file is the normal state of a first run and is not logged.
    if (!text.error().IsErrno(ENOENT)) {
      log_.Error("preferences.read_failed", {{"path", path_}, {"err", text.error().Message()}});
    }
    return;
  }
  auto parsed = base::ParseJson(*text);
  // Valid JSON that is no object, such as [1], is treated like text that does not parse.
  if (parsed && parsed->is_object()) {
    doc_->object = std::move(parsed->get_object());
    return;
  }
  // Keep what was there for a person to look at instead of overwriting it on the next write.
  std::string aside = path_ + ".bad";
  ::rename(path_.c_str(), aside.c_str());
  log_.Error("preferences.load_failed", {{"path", path_}, {"moved_to", aside}});
}

JsonFilePreferences::~JsonFilePreferences() = default;

std::optional<PrefValue> JsonFilePreferences::Get(std::string_view key) const {
  auto it = doc_->object.find(key);
  if (it == doc_->object.end()) return std::nullopt;
  // Null counts as missing, so a NaN given to Set reads back as an absent key.
  if (it->value().is_null()) return std::nullopt;
  return FromJson(it->value());
}

// Works on the document instead of calling Get, because FromJson gives up on a dictionary at its
// first odd entry.
PrefRead<PrefDict> JsonFilePreferences::GetDictEntries(std::string_view key) const {
  auto it = doc_->object.find(key);
  if (it == doc_->object.end() || it->value().is_null()) return PrefRead<PrefDict>::Absent();
  if (!it->value().is_object()) return PrefRead<PrefDict>::WrongType();
  PrefDict dict;
  for (const auto& [k, e] : it->value().get_object()) {
    if (auto list = ToList(e)) dict.emplace(std::string(k), std::move(*list));
  }
  return PrefRead<PrefDict>::Present(std::move(dict));
}

void JsonFilePreferences::Set(std::string_view key, PrefValue value) {
  // The document changes before the file does, so after a failed write the new value is still
  // readable in this run, and the next save that succeeds includes it.
  doc_->object[key] = ToJson(value);
  Save();
}

void JsonFilePreferences::Remove(std::string_view key) {
  // Removing a key that is not there leaves the file alone.
  if (doc_->object.erase(key) > 0) Save();
}

void JsonFilePreferences::Save() {
  std::string dir = base::Dirname(path_);
  // Checked at every save, so the folder need not exist when the store is opened.
  if (auto err = base::MkdirAll(dir, 0700)) {
    log_.Error("preferences.write_failed", {{"path", path_}, {"err", err.Message()}});
    return;
  }
  std::string text = json::serialize(doc_->object);
  text += '\n';
  if (auto err = base::WriteFileAtomic(path_, text, 0600)) {
    log_.Error("preferences.write_failed", {{"path", path_}, {"err", err.Message()}});
  }
}

}  // namespace corvane::app
