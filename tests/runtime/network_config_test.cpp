#include "runtime/network_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "daemon/networking.h"

namespace corvane::runtime {
namespace {

using Opt = std::optional<std::string>;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-netcfg-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)!std::system(("rm -rf " + dir_).c_str()); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string WriteFile(const std::string& name, const std::string& text, mode_t mode = 0600) {
    std::ofstream(Path(name), std::ios::binary) << text;
    ::chmod(Path(name).c_str(), mode);
    return Path(name);
  }
  std::string dir_;
};

TEST(NetworkConfigResolve, NothingSetGivesDefaults) {
  auto got = NetworkConfigSources{}.ResolveFrom({});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->config, (NetworkConfig{"on", "", "", "off", "off", false}));
  EXPECT_FALSE(got->config.Userspace());
  for (const auto& [name, source] : got->sources) EXPECT_EQ(source, "default") << name;
  EXPECT_EQ(got->sources.size(), 6u);
}

TEST(NetworkConfigResolve, LayersPerSetting) {
  struct Case {
    const char* what;
    Opt flag, env, file;
    std::string want_value, want_source;
  } cases[] = {
      {"flag wins", "off", "on", "on", "off", "flag"},
      {"empty flag wins over env and file", "", "off", "off", "", "flag"},
      {"env over file", {}, "off", "on", "off", "env"},
      {"empty env counts as unset", {}, "", "off", "off", "file"},
      {"file", {}, {}, "OFF ", "off", "file"},
      {"empty file member falls to the default", {}, {}, "", "on", "default"},
      {"normalised from any layer", " On\t", {}, {}, "on", "flag"},
  };
  for (const auto& c : cases) {
    NetworkConfigSources src;
    src.flags.tun = c.flag;
    src.env.tun = c.env;
    NetworkConfigFile file;
    file.tun = c.file;
    auto got = src.ResolveFrom(file);
    if (c.want_value.empty()) {
      // An empty tun is not valid: the flag did win, and validation says so.
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().Message(),
                "daemon: invalid networking config: tun must be on or off, got \"\"");
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
    EXPECT_EQ(got->config.tun, c.want_value) << c.what;
    EXPECT_EQ(got->sources.at("tun"), c.want_source) << c.what;
  }
}

TEST(NetworkConfigResolve, ProxyAddressesAreUsedAsGivenAndAnEmptyFlagTurnsAProxyOff) {
  NetworkConfigSources src;
  src.flags.http_proxy = "";
  src.env.http_proxy = "127.0.0.1:9999";
  src.env.socks5_proxy = "[::1]:1080";
  NetworkConfigFile file;
  file.http_proxy = "127.0.0.1:8888";
  file.proxy_direct = "ON";
  auto got = src.ResolveFrom(file);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->config.http_proxy, "");
  EXPECT_EQ(got->sources.at("http-proxy"), "flag");
  EXPECT_EQ(got->config.socks5_proxy, "[::1]:1080");
  EXPECT_EQ(got->sources.at("socks5-proxy"), "env");
  EXPECT_EQ(got->config.proxy_direct, "on");
  EXPECT_EQ(got->sources.at("proxy-direct"), "file");
  EXPECT_EQ(got->sources.at("proxy-auth"), "default");

  src.auth = ProxyAuth{"u", "p"};
  got = src.ResolveFrom(file);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->config.proxy_auth);
  EXPECT_EQ(got->sources.at("proxy-auth"), "env");
}

TEST(NetworkConfigResolve, ValidationErrorsLeaveNothingBehindAndWrapTheSentinel) {
  NetworkConfigSources src;
  src.env.tun = "maybe";
  auto got = src.ResolveFrom({});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(daemon::ErrInvalidNetworkingConfig));
}

TEST(NetworkConfigValidate, Messages) {
  const std::string p = "daemon: invalid networking config: ";
  struct Case {
    NetworkConfig cfg;
    std::string want;  // empty: valid
  } cases[] = {
      {{"on", "", "", "off", "off", false}, ""},
      {{"off", "127.0.0.1:1", "localhost:2", "off", "on", false}, ""},
      {{"ON", "", "", "off", "off", false}, p + "tun must be on or off, got \"ON\""},
      {{"on", "", "", "yes", "off", false},
       p + "proxy-allow-remote must be on or off, got \"yes\""},
      {{"on", "", "", "off", "", false}, p + "proxy-direct must be on or off, got \"\""},
      {{"on", "127.0.0.1", "", "off", "off", false},
       p + "http-proxy: want host:port, got \"127.0.0.1\""},
      {{"on", "", "127.0.0.1:0", "off", "off", false},
       p + "socks5-proxy: bad port in \"127.0.0.1:0\""},
      {{"on", "", "proxy.lan:1080", "off", "off", false},
       p + "socks5-proxy: host in \"proxy.lan:1080\" must be an IP literal"},
      {{"on", "", "0.0.0.0:1080", "off", "off", false},
       p + "socks5-proxy \"0.0.0.0:1080\" listens beyond this host; set proxy-allow-remote=on to "
           "accept that (and CORVANE_PROXY_AUTH if proxy-direct is on)"},
      {{"on", ":9999", "", "off", "off", false},
       p + "http-proxy \":9999\" listens beyond this host; set proxy-allow-remote=on to accept "
           "that (and CORVANE_PROXY_AUTH if proxy-direct is on)"},
      // the open-proxy rule
      {{"on", "", "0.0.0.0:1080", "on", "on", false},
       p + "proxy-direct=on with a proxy listening beyond this host makes an open proxy; set "
           "CORVANE_PROXY_AUTH=user:password or CORVANE_PROXY_AUTH_FILE"},
      {{"on", "", "0.0.0.0:1080", "on", "on", true}, ""},
      {{"on", "", "0.0.0.0:1080", "on", "off", false}, ""},
      // a loopback proxy with direct access is no open proxy
      {{"on", "127.0.0.1:1", "", "on", "on", false}, ""},
  };
  for (const auto& c : cases) {
    base::Error err = c.cfg.Validate();
    EXPECT_EQ(err.Message(), c.want);
    if (err) {
      EXPECT_TRUE(err.Is(daemon::ErrInvalidNetworkingConfig));
    }
  }
}

TEST(NetworkConfigValidate, ListenAddresses) {
  struct Case {
    std::string_view addr;
    int want;  // 1 loopback-only, 0 beyond this host, -1 refused
  } cases[] = {
      {"127.0.0.1:1080", 1}, {"[::1]:1080", 1},           {"localhost:1080", 1},
      {"127.9.9.9:1", 1},    {"[::ffff:127.0.0.1]:1", 1}, {"0.0.0.0:1080", 0},
      {":1080", 0},          {"192.168.1.5:1080", 0},     {"[fe80::1%eth0]:1080", 0},
      {"[::]:65535", 0},     {"LOCALHOST:1080", -1},      {"proxy.lan:1080", -1},
      {"127.0.0.1", -1},     {"127.0.0.1:0", -1},         {"127.0.0.1:65536", -1},
      {"127.0.0.1:", -1},    {"127.0.0.1:x1", -1},        {"::1:1080", -1},
      {"[::1]1080", -1},     {"1.2.3.4%eth0:1", -1},      {"[fe80::1%]:1", -1},
  };
  for (const auto& c : cases) {
    auto got = ValidateListenAddr(c.addr);
    if (c.want < 0) {
      EXPECT_FALSE(got) << c.addr;
    } else {
      ASSERT_TRUE(got) << c.addr << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want == 1) << c.addr;
    }
  }
  EXPECT_EQ(ValidateListenAddr("127.0.0.1").error().Message(), "want host:port, got \"127.0.0.1\"");
  EXPECT_EQ(ValidateListenAddr("127.0.0.1:0").error().Message(), "bad port in \"127.0.0.1:0\"");
  EXPECT_EQ(ValidateListenAddr("a.b:1").error().Message(),
            "host in \"a.b:1\" must be an IP literal");
}

TEST(ProxyAuthMatches, BothMustMatchExactly) {
  const ProxyAuth auth{"alice", "s3cret:x"};
  EXPECT_TRUE(auth.Matches("alice", "s3cret:x"));
  EXPECT_FALSE(auth.Matches("alice", "s3cret:y"));
  EXPECT_FALSE(auth.Matches("alicE", "s3cret:x"));
  EXPECT_FALSE(auth.Matches("alice", "s3cret:x "));
  EXPECT_FALSE(auth.Matches("", ""));
  EXPECT_FALSE((ProxyAuth{"", ""}).Matches("a", ""));
}

using NetworkConfigFileTest = TempDir;

TEST_F(NetworkConfigFileTest, MissingFileSetsNothing) {
  auto got = ReadNetworkConfigFile(Path("absent.json"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, NetworkConfigFile{});
}

TEST_F(NetworkConfigFileTest, Reading) {
  struct Case {
    std::string text;
    NetworkConfigFile want;
  } cases[] = {
      {R"({"tun":"off","http-proxy":"127.0.0.1:1","socks5-proxy":"","proxy-allow-remote":null,
          "proxy-direct":"ON "})",
       {"127.0.0.1:1", "off", "", {}, "ON "}},
      // names match in any letter case; of repeated names the last one counts
      {R"({"TUN":"a","Tun":"b"})", {{}, "b", {}, {}, {}}},
      {R"({"tun":"a","Tun":"b","tun":"c"})", {{}, "c", {}, {}, {}}},
      {R"({"tun":"a","tun":null})", {}},
      // other members are ignored whatever their value
      {R"({"extra":{"tun":1},"list":[1,{"tun":2}],"n":1.5,"tun":"on"})", {{}, "on", {}, {}, {}}},
      {"null", {}},
      {" {} ", {}},
  };
  for (const auto& c : cases) {
    const std::string path = WriteFile("c.json", c.text);
    auto got = ReadNetworkConfigFile(path);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST_F(NetworkConfigFileTest, UnreadableFiles) {
  struct Case {
    std::string text;
    std::string want_suffix;
  } cases[] = {
      {R"({"tun":1})", "field \"tun\": want string, got number"},
      {R"({"Proxy-Direct":true})", "field \"proxy-direct\": want string, got boolean"},
      {R"({"socks5-proxy":{}})", "field \"socks5-proxy\": want string, got object"},
      {R"(["tun"])", "json: want object, got array"},
      {R"("tun")", "json: want object, got string"},
      {R"({"tun":"on",})", "json: invalid character '}' at offset 12"},
      {"", "json: unexpected end of JSON input at offset 0"},
  };
  for (const auto& c : cases) {
    const std::string path = WriteFile("bad.json", c.text);
    auto got = ReadNetworkConfigFile(path);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Message(), path + ": " + c.want_suffix);
  }
  // Other read errors come back as they are, without the parse prefix.
  auto dir = ReadNetworkConfigFile(dir_);
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().IsErrno(EISDIR)) << dir.error().Message();
}

TEST_F(NetworkConfigFileTest, WritingLayoutAndRoundTrip) {
  EXPECT_EQ(EncodeNetworkConfigFile({}), "{}\n");
  NetworkConfigFile f;
  f.proxy_direct = "On";
  f.tun = " OFF";
  f.http_proxy = "127.0.0.1:1<2>";
  EXPECT_EQ(EncodeNetworkConfigFile(f),
            "{\n  \"http-proxy\": \"127.0.0.1:1\\u003c2\\u003e\",\n  \"tun\": \" OFF\",\n"
            "  \"proxy-direct\": \"On\"\n}\n");

  const std::string path = Path("etc/corvane/network-config.json");
  ASSERT_FALSE(WriteNetworkConfigFile(path, f));
  EXPECT_EQ(ReadAll(path), EncodeNetworkConfigFile(f));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(Path("etc/corvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  auto back = ReadNetworkConfigFile(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, f);
}

TEST_F(NetworkConfigFileTest, FailedWriteLeavesThePreviousFileAndNoTemporary) {
  // A directory in the target's place makes the final rename fail.
  ASSERT_EQ(::mkdir(Path("target.json").c_str(), 0755), 0);
  EXPECT_TRUE(WriteNetworkConfigFile(Path("target.json"), {}));
  EXPECT_EQ(std::system(("test $(ls -A " + dir_ + " | wc -l) -eq 1").c_str()), 0);
}

class ProxyAuthEnv : public TempDir {
 protected:
  void TearDown() override {
    ::unsetenv("CORVANE_PROXY_AUTH");
    ::unsetenv("CORVANE_PROXY_AUTH_FILE");
    TempDir::TearDown();
  }
};

TEST_F(ProxyAuthEnv, Values) {
  const std::string bad =
      "daemon: invalid networking config: CORVANE_PROXY_AUTH must be "
      "user:password with no whitespace";
  struct Case {
    const char* value;
    std::string user, password, err;
  } cases[] = {
      {"alice:pa:ss", "alice", "pa:ss", ""},
      {"", "", "", ""},
      {":pw", "", "", bad},
      {"user:", "", "", bad},
      {"userpw", "", "", bad},
      {"us er:pw", "", "", bad},
      {"user:p\tw", "", "", bad},
      {"user:pw\n", "", "", bad},
  };
  for (const auto& c : cases) {
    ::setenv("CORVANE_PROXY_AUTH", c.value, 1);
    auto got = ProxyAuthFromEnv();
    EXPECT_EQ(std::getenv("CORVANE_PROXY_AUTH"), nullptr) << "left in the environment";
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().Message(), c.err);
      EXPECT_TRUE(got.error().Is(daemon::ErrInvalidNetworkingConfig));
    } else if (c.user.empty()) {
      ASSERT_TRUE(got);
      EXPECT_FALSE(got->has_value());
    } else {
      ASSERT_TRUE(got && got->has_value()) << c.value;
      EXPECT_EQ((*got)->username, c.user);
      EXPECT_EQ((*got)->password, c.password);
    }
  }
}

TEST_F(ProxyAuthEnv, CredentialFile) {
  ::setenv("CORVANE_PROXY_AUTH_FILE", WriteFile("auth", " bob:pw\n", 0600).c_str(), 1);
  auto got = ProxyAuthFromEnv();
  ASSERT_TRUE(got && got->has_value()) << got.error().Message();
  EXPECT_EQ((*got)->username, "bob");
  EXPECT_NE(std::getenv("CORVANE_PROXY_AUTH_FILE"), nullptr);

  ::setenv("CORVANE_PROXY_AUTH", "a:b", 1);
  got = ProxyAuthFromEnv();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "daemon: invalid networking config: set CORVANE_PROXY_AUTH or "
            "CORVANE_PROXY_AUTH_FILE, not both");

  const std::string shared = WriteFile("shared", "bob:pw", 0644);
  ::setenv("CORVANE_PROXY_AUTH_FILE", shared.c_str(), 1);
  got = ProxyAuthFromEnv();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "daemon: invalid networking config: CORVANE_PROXY_AUTH_FILE: " + shared +
                " must not be readable by group or others (chmod 600)");
  EXPECT_TRUE(got.error().Is(daemon::ErrInvalidNetworkingConfig));

  // A value from the file is held to the same form.
  ::setenv("CORVANE_PROXY_AUTH_FILE", WriteFile("spaced", "bob: pw", 0600).c_str(), 1);
  got = ProxyAuthFromEnv();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "daemon: invalid networking config: CORVANE_PROXY_AUTH must be "
            "user:password with no whitespace");
}

TEST(NetworkConfigEnvLayer, OnlyNonEmptyVariables) {
  ::setenv("CORVANE_TUN", "off", 1);
  ::setenv("CORVANE_HTTP_PROXY", "", 1);
  ::setenv("CORVANE_PROXY_DIRECT", " on", 1);
  const NetworkConfigFile got = NetworkConfigEnv();
  for (const char* v : {"CORVANE_TUN", "CORVANE_HTTP_PROXY", "CORVANE_PROXY_DIRECT"}) {
    EXPECT_NE(std::getenv(v), nullptr) << v << " stays in the environment";
    ::unsetenv(v);
  }
  NetworkConfigFile want;
  want.tun = "off";
  want.proxy_direct = " on";
  EXPECT_EQ(got, want);
}

TEST(NetworkConfigFlagLayer, OnlyFlagsOnTheCommandLine) {
  base::FlagSet set("t");
  NetworkingFlags f{set.String("tun", "", ""), set.String("http-proxy", "", ""),
                    set.String("socks5-proxy", "", ""), set.String("proxy-allow-remote", "", ""),
                    set.String("proxy-direct", "", "")};
  const std::vector<std::string> args = {"-http-proxy=", "-proxy-direct", "on"};
  ASSERT_FALSE(set.Parse(args));
  NetworkConfigFile want;
  want.http_proxy = "";
  want.proxy_direct = "on";
  EXPECT_EQ(NetworkConfigFlagLayer(set, f), want);
}

}  // namespace
}  // namespace corvane::runtime
