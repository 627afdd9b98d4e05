/*
 * Defines command-line flags and fills them from the arguments. String and Bool append a Flag
 * holding its fallback and return a pointer into it, so parsed values show up through the same
 * pointer, and flags must be defined before Parse to be recognised. Parse calls ParseOne until it
 * stops or fails, and what is left over goes to Args.
 */
#include "base/flags.h"

#include "base/format.h"

namespace corvane::base {

const Error FlagSet::ErrHelp = Error::New("flag: help requested");

Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return Errorf("strconv.ParseBool: parsing %q: invalid syntax", s);
}

std::string* FlagSet::String(std::string name, std::string fallback, std::string usage) {
  // A deque keeps its elements in place when it grows at the end, so pointers handed out earlier
  // stay good.
  Flag& f = flags_.emplace_back();
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.fallback_text = fallback.empty() ? "" : Quote(fallback);
  f.str = std::move(fallback);
  return &f.str;
}

bool* FlagSet::Bool(std::string name, bool fallback, std::string usage) {
  Flag& f = flags_.emplace_back();
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.is_bool = true;
  f.fallback_text = fallback ? "true" : "";
  f.boolean = fallback;
  return &f.boolean;
}

FlagSet::Flag* FlagSet::Find(std::string_view name) {
  for (Flag& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

bool FlagSet::IsSet(std::string_view name) const {
  for (const Flag& f : flags_)
    if (f.name == name) return f.set;
  return false;
}

// Handles one flag and moves i past all it used. At an argument that is no flag, a lone "-"
// included, it sets stop and leaves i there.
Error FlagSet::ParseOne(std::span<const std::string> args, std::size_t& i, bool& stop) {
  const std::string& arg = args[i];
  if (arg.size() < 2 || arg[0] != '-') {
    stop = true;
    return {};
  }
  std::string_view name(arg);
  name.remove_prefix(1);
  if (name[0] == '-') {
    name.remove_prefix(1);
    if (name.empty()) {  // "--" ends the flags
      ++i;
      stop = true;
      return {};
    }
  }
  if (name[0] == '-' || name[0] == '=') return Errorf("bad flag syntax: %s", arg);
  ++i;
  std::string_view value;
  bool has_value = false;
  // Split at the first "=", so "-a=b=c" sets a to "b=c".
  if (auto eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }
  Flag* f = Find(name);
  if (!f) {
    if (name == "help" || name == "h") return ErrHelp;
    return Errorf("flag provided but not defined: -%s", name);
  }
  if (f->is_bool) {
    if (has_value) {
      auto b = ParseBool(value);
      if (!b) return Errorf("invalid boolean value %q for -%s: parse error", value, name);
      f->boolean = *b;
    } else {
      // The next argument is not looked at: "-v false" sets v and leaves "false" to end the flags.
      f->boolean = true;
    }
  } else {
    if (!has_value) {
      if (i >= args.size()) return Errorf("flag needs an argument: -%s", name);
      // Taken whatever it looks like, so "-name -x" gives name the value "-x".
      value = args[i++];
    }
    f->str = std::string(value);
  }
  f->set = true;
  return {};
}

Error FlagSet::Parse(std::span<const std::string> args) {
  std::size_t i = 0;
  bool stop = false;
  while (i < args.size() && !stop) {
    if (Error err = ParseOne(args, i, stop)) return err;
  }
  // Reached only without an error; after one, rest_ keeps its former content.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag& f : flags_) {
    out += "  -" + f.name;
    if (!f.is_bool) out += " string";
    out += "\n    \t" + f.usage;
    if (!f.fallback_text.empty()) out += " (default " + f.fallback_text + ")";
    out += "\n";
  }
  return out;
}

}  // namespace corvane::base
