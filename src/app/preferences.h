#pragma once
// The application's preferences: typed values under string keys, kept in a JSON file under
// $XDG_CONFIG_HOME/corvane/ on Linux and in memory for tests. A read tells a missing key
// apart from a key that holds another type, because some preferences have their own rule for
// each case.
//
//   auto on = prefs.GetBool("autoConnect");
//   if (on.absent()) ...; else if (on.wrong_type()) ...; else use(on.value());

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/log.h"
#include "base/error.h"
#include "ui/platform.h"

namespace corvane::app {

using PrefList = std::vector<std::string>;
using PrefDict = std::map<std::string, PrefList>;
// A stored value of a shape no preference has (a nested object, a list of numbers): present,
// but of no type a reader asks for.
struct PrefOther {
  bool operator==(const PrefOther&) const = default;
};
using PrefValue =
    std::variant<bool, std::int64_t, double, std::string, PrefList, PrefDict, PrefOther>;

template <class T>
class PrefRead {
 public:
  enum class State { kAbsent, kWrongType, kPresent };
  static PrefRead Absent() { return PrefRead(State::kAbsent, T{}); }
  static PrefRead WrongType() { return PrefRead(State::kWrongType, T{}); }
  static PrefRead Present(T v) { return PrefRead(State::kPresent, std::move(v)); }

  State state() const { return state_; }
  bool absent() const { return state_ == State::kAbsent; }
  bool wrong_type() const { return state_ == State::kWrongType; }
  bool Present() const { return state_ == State::kPresent; }
  // The value; T{} unless present.
  const T& value() const { return value_; }
  T value_or(T fallback) const { return Present() ? value_ : std::move(fallback); }

 private:
  PrefRead(State s, T v) : state_(s), value_(std::move(v)) {}
  State state_;
  T value_;
};

class Preferences {
 public:
  virtual ~Preferences() = default;
  virtual std::optional<PrefValue> Get(std::string_view key) const = 0;
  virtual void Set(std::string_view key, PrefValue value) = 0;
  virtual void Remove(std::string_view key) = 0;

  PrefRead<bool> GetBool(std::string_view key) const;
  // Whole numbers only.
  PrefRead<std::int64_t> GetInt(std::string_view key) const;
  // Any number.
  PrefRead<double> GetDouble(std::string_view key) const;
  PrefRead<std::string> GetString(std::string_view key) const;
  PrefRead<PrefList> GetList(std::string_view key) const;
  PrefRead<PrefDict> GetDict(std::string_view key) const;
  // A dictionary of text lists read entry by entry: entries of another shape are left out
  // instead of making the whole value unreadable. Wrong type only when it is no dictionary.
  virtual PrefRead<PrefDict> GetDictEntries(std::string_view key) const { return GetDict(key); }
};

// In memory: tests and previews.
class MemoryPreferences final : public Preferences {
 public:
  std::optional<PrefValue> Get(std::string_view key) const override;
  void Set(std::string_view key, PrefValue value) override;
  void Remove(std::string_view key) override;

 private:
  std::map<std::string, PrefValue, std::less<>> values_;
};

// A JSON object in a file, read once when opened and written whole (atomically, 0600 in a
// 0700 folder) on every change. A file that cannot be read as such an object is moved aside
// to "<file>.bad" and the preferences start empty; values of a type the store does not know
// are kept in the file untouched. Failures to write are logged ("preferences.write_failed").
class JsonFilePreferences final : public Preferences {
 public:
  // $XDG_CONFIG_HOME/corvane/preferences.json, with ~/.config when the variable is unset.
  static std::string DefaultPath();
  JsonFilePreferences(std::string path, Logger log);
  ~JsonFilePreferences() override;

  std::optional<PrefValue> Get(std::string_view key) const override;
  PrefRead<PrefDict> GetDictEntries(std::string_view key) const override;
  void Set(std::string_view key, PrefValue value) override;
  void Remove(std::string_view key) override;
  const std::string& Path() const { return path_; }

 private:
  struct Doc;
  void Save();
  std::string path_;
  Logger log_;
  std::unique_ptr<Doc> doc_;
};

// Window frames kept in the preferences, one "x y width height" text per window name.
class PreferencesFrameStore final : public ui::FrameStore {
 public:
  explicit PreferencesFrameStore(Preferences& prefs) : prefs_(prefs) {}
  std::optional<ui::WindowFrame> Load(std::string_view name) override {
    auto v = prefs_.GetString(name);
    return v.Present() ? ui::WindowFrame::Parse(v.value()) : std::nullopt;
  }
  void Save(std::string_view name, const ui::WindowFrame& frame) override {
    prefs_.Set(name, frame.ToString());
  }

 private:
  Preferences& prefs_;
};

}  // namespace corvane::app
