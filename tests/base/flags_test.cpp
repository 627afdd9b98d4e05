/*
 * Parses argument lists with a small set of flags and checks the values, the leftover arguments,
 * the error texts and the usage text. Registering a flag returns a pointer to its value; Parse
 * changes the value behind it, and the tests read it from there.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

// The set must stay the first member, because members are initialised in order and the pointers
// come from calls on it. The order of the flags is also the order in which Usage lists them.
struct Fixture {
  FlagSet set{"prog"};
  std::string* mode = set.String("mode", "daemon", "run mode");
  std::string* socket = set.String("socket", "", "socket path");
  bool* version = set.Bool("version", false, "print version");
  bool* dns = set.Bool("accept-dns", true, "take over DNS");
};

// Parsing stops at the first argument that is not a flag, and a lone "-" counts as such. "--" also
// ends parsing but is itself dropped from the rest.
TEST(Flags, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string mode;
    bool version, dns;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "daemon", false, true, {}},
      {{"-mode", "keygen"}, "keygen", false, true, {}},
      {{"--mode=direct"}, "direct", false, true, {}},
      {{"-version", "-accept-dns=false"}, "daemon", true, false, {}},
      {{"-accept-dns=F", "--version=1"}, "daemon", true, false, {}},
      {{"-mode", "-version"}, "-version", false, true, {}},  // a value may look like a flag
      {{"pos", "-version"}, "daemon", false, true, {"pos", "-version"}},
      {{"-version", "--", "-mode", "x"}, "daemon", true, true, {"-mode", "x"}},
      {{"-", "-version"}, "daemon", false, true, {"-", "-version"}},
  };
  for (const auto& c : cases) {
    // A new set for each case keeps values from one parse out of the next.
    Fixture f;
    ASSERT_FALSE(f.set.Parse(c.args)) << c.args.size();
    EXPECT_EQ(*f.mode, c.mode);
    EXPECT_EQ(*f.version, c.version);
    EXPECT_EQ(*f.dns, c.dns);
    EXPECT_EQ(f.set.Args(), c.rest);
  }
}

TEST(Flags, ExplicitEmptyValueCountsAsSet) {
  Fixture f;
  ASSERT_FALSE(f.set.Parse(std::vector<std::string>{"-socket="}));
  // The given value equals the default, so IsSet alone can tell "-socket=" from a flag that was
  // left out.
  EXPECT_TRUE(f.set.IsSet("socket"));
  EXPECT_FALSE(f.set.IsSet("mode"));
  EXPECT_EQ(*f.socket, "");
}

TEST(Flags, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-mode"}, "flag needs an argument: -mode"},
      {{"-version=yes"}, "invalid boolean value \"yes\" for -version: parse error"},
      {{"---mode"}, "bad flag syntax: ---mode"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(f.set.Parse(c.args).Message(), c.want);
  }
  for (std::string help : {"-h", "--help"}) {
    Fixture f;
    EXPECT_TRUE(f.set.Parse(std::vector<std::string>{help}).Is(FlagSet::ErrHelp));
  }
}

TEST(Flags, UsageListsDefaults) {
  Fixture f;
  // An empty string or false default is not shown.
  EXPECT_EQ(f.set.Usage(),
            "Usage of prog:\n"
            "  -mode string\n    \trun mode (default \"daemon\")\n"
            "  -socket string\n    \tsocket path\n"
            "  -version\n    \tprint version\n"
            "  -accept-dns\n    \ttake over DNS (default true)\n");
}

}  // namespace
}  // namespace corvane::base
