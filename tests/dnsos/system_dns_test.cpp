// Rewriting resolv.conf and putting it back, on files in a folder of the test's own (the
// configurator takes the path; nothing here touches the system's resolv.conf).

#include "dnsos/system_dns.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace corvane::dnsos {
namespace {

constexpr std::string_view kOriginal =
    "# from DHCP\nnameserver 192.168.1.1\nsearch home.lan\noptions edns0\n";

class SystemDNS : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-sysdns-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/resolv.conf";
    link_ = {"lo", {base::MustParseAddr("100.127.53.53")}, dir_ + "/state/sysdns.json", path_};
  }
  void TearDown() override { (void)!std::system(("rm -rf " + dir_).c_str()); }

  void Write(std::string_view text, mode_t mode = 0644) {
    std::ofstream(path_, std::ios::binary) << text;
    ::chmod(path_.c_str(), mode);
  }
  std::string Read() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  mode_t Mode() const {
    struct stat st {};
    ::lstat(path_.c_str(), &st);
    return st.st_mode;
  }
  bool RecordExists() const { return ::access(link_.state_path.c_str(), F_OK) == 0; }

  std::string dir_, path_;
  OwnedLinkDNS link_;
};

TEST_F(SystemDNS, ApplyPointsAtTheOverlayAndRevertRestoresExactly) {
  Write(kOriginal, 0640);
  SystemDNSConfigurator c(link_);
  ASSERT_FALSE(c.Apply({"corp.example", "lab.example"}));
  EXPECT_EQ(c.Backend(), "file");
  const std::string ours = Read();
  EXPECT_NE(ours.find("\nnameserver 100.127.53.53\nsearch corp.example lab.example\n"),
            std::string::npos)
      << ours;
  EXPECT_EQ(ours.find("192.168.1.1"), std::string::npos);
  EXPECT_TRUE(RecordExists());
  struct stat st {};
  ASSERT_EQ(::stat(link_.state_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Applying again with other domains keeps the original for the end.
  ASSERT_FALSE(c.Apply({}));
  EXPECT_EQ(Read().find("search"), std::string::npos);

  ASSERT_FALSE(c.Revert());
  EXPECT_EQ(Read(), kOriginal);
  EXPECT_EQ(Mode() & 07777, 0640u);
  EXPECT_FALSE(RecordExists());
  EXPECT_EQ(c.Backend(), "");
  EXPECT_FALSE(c.Revert());  // nothing left to do
}

// Search domains come from the network map: only DNS names reach the file, so none can add
// a line (a name server) or words to it.
TEST_F(SystemDNS, OnlyDNSNamesBecomeSearchDomains) {
  Write(kOriginal);
  SystemDNSConfigurator c(link_);
  ASSERT_FALSE(c.Apply({"corp.example\nnameserver 203.0.113.66", "lab.example", "two words.example",
                        "tab\t.example", "", "cr\r.example", "ok-2.example."}));
  const std::string ours = Read();
  EXPECT_EQ(ours.find("203.0.113.66"), std::string::npos) << ours;
  EXPECT_NE(ours.find("\nsearch lab.example ok-2.example.\n"), std::string::npos) << ours;
  ASSERT_FALSE(c.Reapply());
  EXPECT_EQ(Read(), ours);

  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back("d" + std::to_string(i) + ".example");
  ASSERT_FALSE(c.Apply(many));
  const std::string capped = Read();
  EXPECT_NE(capped.find(" d31.example\n"), std::string::npos) << capped;
  EXPECT_EQ(capped.find("d32.example"), std::string::npos) << capped;
  ASSERT_FALSE(c.Revert());
  EXPECT_EQ(Read(), kOriginal);
}

TEST_F(SystemDNS, SymlinkAndMissingFileComeBackAsTheyWere) {
  std::ofstream(dir_ + "/real.conf") << kOriginal;
  ASSERT_EQ(::symlink("real.conf", path_.c_str()), 0);
  {
    SystemDNSConfigurator c(link_);
    ASSERT_FALSE(c.Apply({"x.example"}));
    EXPECT_TRUE(S_ISREG(Mode()));
    ASSERT_FALSE(c.Revert());
  }
  ASSERT_TRUE(S_ISLNK(Mode()));
  char target[64] = {};
  ASSERT_GT(::readlink(path_.c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "real.conf");
  EXPECT_EQ(Read(), kOriginal);  // the file it points at was never written

  ::unlink(path_.c_str());
  SystemDNSConfigurator c(link_);
  ASSERT_FALSE(c.Apply({}));
  EXPECT_TRUE(S_ISREG(Mode()));
  ASSERT_FALSE(c.Revert());
  EXPECT_NE(::access(path_.c_str(), F_OK), 0);
}

TEST_F(SystemDNS, RecoverAfterARunThatNeverReverted) {
  Write(kOriginal);
  {
    SystemDNSConfigurator crashed(link_);
    ASSERT_FALSE(crashed.Apply({"corp.example"}));
  }  // gone without Revert, as after SIGKILL
  ASSERT_NE(Read(), kOriginal);

  // A second configurator refuses to take over a file that is not its own to remember.
  SystemDNSConfigurator other(OwnedLinkDNS{"lo", link_.servers, dir_ + "/other.json", path_});
  EXPECT_TRUE(other.Apply({}));

  SystemDNSConfigurator next(link_);
  ASSERT_FALSE(next.Recover());
  EXPECT_EQ(Read(), kOriginal);
  EXPECT_FALSE(RecordExists());
  EXPECT_FALSE(next.Recover());  // nothing left
}

TEST_F(SystemDNS, ChangesByOthersAreRespected) {
  Write(kOriginal);
  SystemDNSConfigurator c(link_);
  ASSERT_FALSE(c.Apply({"corp.example"}));

  // A DHCP client writes new servers: they become what comes back, and ours goes back in.
  const std::string renewed = "nameserver 10.1.1.1\n";
  Write(renewed);
  ASSERT_FALSE(c.Reapply());
  EXPECT_NE(Read().find("nameserver 100.127.53.53"), std::string::npos);
  ASSERT_FALSE(c.Revert());
  EXPECT_EQ(Read(), renewed);

  // Someone rewrites it while applied and nobody reapplies: left as they wrote it.
  ASSERT_FALSE(c.Apply({}));
  Write("nameserver 10.2.2.2\n");
  ASSERT_FALSE(c.Revert());
  EXPECT_EQ(Read(), "nameserver 10.2.2.2\n");
  EXPECT_FALSE(RecordExists());
}

TEST_F(SystemDNS, CrashBeforeTheFileWasWrittenRestoresNothing) {
  Write(kOriginal);
  {
    SystemDNSConfigurator c(link_);
    ASSERT_FALSE(c.Apply({}));
  }
  Write(kOriginal);  // as if the crash came between the record and the rewrite
  SystemDNSConfigurator next(link_);
  ASSERT_FALSE(next.Recover());
  EXPECT_EQ(Read(), kOriginal);
  EXPECT_FALSE(RecordExists());
}

TEST_F(SystemDNS, UnreadableRecordIsDropped) {
  Write(kOriginal);
  ::mkdir((dir_ + "/state").c_str(), 0700);
  std::ofstream(link_.state_path) << "{not json";
  SystemDNSConfigurator c(link_);
  EXPECT_TRUE(c.Recover());
  EXPECT_FALSE(RecordExists());
  EXPECT_EQ(Read(), kOriginal);
}

}  // namespace
}  // namespace corvane::dnsos
