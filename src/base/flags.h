#pragma once
// Command-line flags in the familiar single-dash style: "-name value", "-name=value",
// "--name" works too, booleans take no value or "=true"/"=false", and parsing stops at the
// first argument that is not a flag ("--" ends the flags and is consumed).

#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::base {

class FlagSet {
 public:
  // Returned by Parse for -h and -help when no such flag is defined.
  static const Error ErrHelp;

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // The returned pointers stay valid for the life of the set.
  std::string* String(std::string name, std::string fallback, std::string usage);
  bool* Bool(std::string name, bool fallback, std::string usage);

  Error Parse(std::span<const std::string> args);
  // Whether the flag appeared on the command line (an explicitly empty value included).
  bool IsSet(std::string_view name) const;
  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // "Usage of <program>:" and one entry per flag in definition order.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name, usage, fallback_text;
    bool is_bool = false;
    bool set = false;
    std::string str;
    bool boolean = false;
  };
  Flag* Find(std::string_view name);
  Error ParseOne(std::span<const std::string> args, std::size_t& i, bool& stop);

  std::string program_;
  std::deque<Flag> flags_;
  std::vector<std::string> rest_;
};

// Go's boolean spellings: 1 t T TRUE true True, 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view s);

}  // namespace corvane::base
