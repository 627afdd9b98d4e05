#include "tunnel/forwarding.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "wireguard/wire/helpers.h"

namespace corvane::tunnel {
namespace {

// A stand-in for the sysctl file with the value the kernel would hold.
class SwitchFile {
 public:
  explicit SwitchFile(const std::string& value) {
    char tmpl[] = "/tmp/ip_forward.XXXXXX";
    const int fd = ::mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = tmpl;
    Set(value);
  }
  ~SwitchFile() { ::unlink(path_.c_str()); }
  void Set(const std::string& value) {
    ASSERT_FALSE(base::WriteFileAtomic(path_, value + "\n", 0600));
  }
  std::string Get() const { return std::string(*base::ReadFile(path_)); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

TEST(KernelForwarding, EnablesAndPutsBackWhatItFound) {
  struct Case {
    std::string found;
    std::string while_on;
    std::string after;
  };
  const Case cases[] = {
      {"0", "1", "0"},
      // Already on: left on, and not switched off at the end either.
      {"1", "1\n", "1\n"},
  };
  for (const Case& c : cases) {
    SwitchFile file(c.found);
    KernelForwarding fwd(file.Path());
    EXPECT_FALSE(fwd.Restore()) << "nothing to restore before Enable";
    EXPECT_EQ(file.Get(), c.found + "\n");
    ASSERT_FALSE(fwd.Enable());
    EXPECT_TRUE(fwd.Enabled());
    EXPECT_EQ(file.Get(), c.while_on);
    // A second Enable keeps the value first found.
    ASSERT_FALSE(fwd.Enable());
    ASSERT_FALSE(fwd.Restore());
    EXPECT_FALSE(fwd.Enabled());
    EXPECT_EQ(file.Get(), c.after) << "found " << c.found;
    ASSERT_FALSE(fwd.Restore());
    EXPECT_EQ(file.Get(), c.after);
  }
}

TEST(KernelForwarding, SwitchedOffMeanwhileIsSwitchedOnAgain) {
  SwitchFile file("0");
  KernelForwarding fwd(file.Path());
  ASSERT_FALSE(fwd.Enable());
  file.Set("0");
  ASSERT_FALSE(fwd.Enable());
  EXPECT_EQ(file.Get(), "1");
  ASSERT_FALSE(fwd.Restore());
  EXPECT_EQ(file.Get(), "0");
}

TEST(KernelForwarding, MissingSwitchIsAnError) {
  KernelForwarding fwd("/nonexistent/ip_forward");
  EXPECT_TRUE(fwd.Enable());
  EXPECT_FALSE(fwd.Enabled());
  EXPECT_FALSE(fwd.Restore());
}

// A record beside the switch, in a private temporary folder standing in for the state folder.
class RecordDir {
 public:
  RecordDir() {
    char tmpl[] = "/tmp/fwd-record.XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  ~RecordDir() {
    ::unlink(Path().c_str());
    ::rmdir(dir_.c_str());
  }
  std::string Path() const { return dir_ + "/ip_forward.saved"; }
  bool Exists() const { return ::access(Path().c_str(), F_OK) == 0; }

 private:
  std::string dir_;
};

// The value found is on disk (0600) while forwarding is on, and gone once it is put back.
TEST(KernelForwarding, RecordLivesWhileForwardingIsOn) {
  SwitchFile file("0");
  RecordDir dir;
  KernelForwarding fwd(file.Path());
  fwd.SetRecord(dir.Path());
  ASSERT_FALSE(fwd.Enable());
  EXPECT_EQ(file.Get(), "1");
  EXPECT_EQ(*base::ReadFile(dir.Path()), "0\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_FALSE(fwd.Restore());
  EXPECT_EQ(file.Get(), "0");
  EXPECT_FALSE(dir.Exists());
}

// A run killed while forwarding was on: the next one puts the host's value back, whether it
// recovers at start or switches forwarding on again first.
TEST(KernelForwarding, NextRunUndoesAKilledOne) {
  for (const bool recover_first : {true, false}) {
    SwitchFile file("0");
    RecordDir dir;
    {
      KernelForwarding killed(file.Path());
      killed.SetRecord(dir.Path());
      ASSERT_FALSE(killed.Enable());
    }  // never restored
    EXPECT_EQ(file.Get(), "1");
    KernelForwarding next(file.Path());
    next.SetRecord(dir.Path());
    if (recover_first) {
      std::optional<std::string> recovered;
      ASSERT_FALSE(next.Recover(&recovered));
      EXPECT_EQ(recovered, "0");
      EXPECT_EQ(file.Get(), "0");
      EXPECT_FALSE(dir.Exists());
      ASSERT_FALSE(next.Recover(&recovered)) << "a second recovery finds nothing";
    }
    ASSERT_FALSE(next.Enable());
    EXPECT_EQ(file.Get().substr(0, 1), "1");
    ASSERT_FALSE(next.Restore());
    EXPECT_EQ(file.Get(), "0") << "recover_first=" << recover_first;
    EXPECT_FALSE(dir.Exists());
  }
}

// A record that is not a forwarding value is never written to the switch, and is removed.
TEST(KernelForwarding, BadRecordIsRemovedUnused) {
  SwitchFile file("1");
  RecordDir dir;
  ASSERT_FALSE(base::WriteFileAtomic(dir.Path(), "1; reboot\n", 0600));
  KernelForwarding fwd(file.Path());
  fwd.SetRecord(dir.Path());
  EXPECT_TRUE(fwd.Recover());
  EXPECT_EQ(file.Get(), "1\n");
  EXPECT_FALSE(dir.Exists());
}

// The wish is applied on an interface only: the switch goes on and the translations are read
// (under the apply lock alone: the source may ask for the wish), a change of the wish is
// applied at once, and going down puts the switch back while the wish stays.
TEST(EngineForwarding, AppliesTheWishOnAnInterfaceOnly) {
  wireguard::wire::testing::ScopedCaptureLog logs(base::LogLevel::kInfo);
  auto applied = [&] {
    std::vector<std::string> out;
    for (const auto& r : logs->Records("tunnel.forwarding.applied"))
      out.push_back(r.Attr("interface") + " " + r.Attr("enabled"));
    return out;
  };
  SwitchFile file("0");
  EngineForwarding fwd(file.Path());
  int reads = 0;
  fwd.SetTranslationSource([&] {
    ++reads;
    EXPECT_TRUE(fwd.Enabled());
    return std::map<base::Addr, base::Addr>{};
  });
  fwd.SetEnabled(true);
  fwd.SyncTranslations();
  fwd.Reapply();
  EXPECT_TRUE(fwd.Enabled());
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(file.Get(), "0\n");
  EXPECT_TRUE(applied().empty());

  fwd.InterfaceUp("corvane0");
  EXPECT_EQ(file.Get(), "1");
  EXPECT_EQ(reads, 1);
  fwd.SyncTranslations();
  EXPECT_EQ(reads, 2);
  fwd.Reapply();  // read and applied again
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(file.Get(), "1");

  fwd.SetEnabled(false);
  EXPECT_EQ(file.Get(), "0");
  fwd.SyncTranslations();
  EXPECT_EQ(reads, 3);  // not applied: not read
  fwd.SetEnabled(true);
  EXPECT_EQ(file.Get(), "1");
  EXPECT_EQ(reads, 4);
  EXPECT_EQ(applied(), (std::vector<std::string>{"corvane0 true", "corvane0 true", "corvane0 false",
                                                 "corvane0 true"}));

  fwd.InterfaceDown();
  EXPECT_EQ(file.Get(), "0");
  EXPECT_TRUE(fwd.Enabled());
  fwd.SyncTranslations();
  fwd.SetEnabled(false);
  fwd.SetEnabled(true);
  EXPECT_EQ(reads, 4);
  EXPECT_EQ(file.Get(), "0");
  EXPECT_EQ(applied().size(), 4u);
}

// A router of IPv6 prefixes switches IPv6's forwarding on beside IPv4's and puts both back,
// also after a kill; without IPv6 prefixes the IPv6 switch is never touched.
TEST(EngineForwarding, IPv6SwitchFollowsTheIPv6Wish) {
  SwitchFile v4("0"), v6("0");
  char tmpl[] = "/tmp/forwarding-records.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, record = dir + "/ip_forward.saved",
                    record6 = dir + "/ipv6_forward.saved";
  auto exists = [](const std::string& path) { return ::access(path.c_str(), F_OK) == 0; };
  {
    EngineForwarding fwd(v4.Path(), v6.Path());
    fwd.SetKernelRecord(record, record6);
    fwd.SetEnabled(true);
    fwd.SetIPv6(true);
    EXPECT_EQ(v6.Get(), "0\n");  // no interface yet
    fwd.InterfaceUp("corvane0");
    EXPECT_EQ(v4.Get(), "1");
    EXPECT_EQ(v6.Get(), "1");
    EXPECT_TRUE(exists(record6));
    fwd.SetIPv6(false);
    EXPECT_EQ(v4.Get(), "1");
    EXPECT_EQ(v6.Get(), "0");
    EXPECT_FALSE(exists(record6));
    fwd.SetIPv6(true);
    fwd.SetEnabled(false);
    EXPECT_EQ(v4.Get(), "0");
    EXPECT_EQ(v6.Get(), "0");
    fwd.SetEnabled(true);
    EXPECT_EQ(v6.Get(), "1");
    fwd.InterfaceDown();
    EXPECT_EQ(v4.Get(), "0");
    EXPECT_EQ(v6.Get(), "0");
    EXPECT_FALSE(exists(record) || exists(record6));

    // Killed while on: the next run with the same records puts both back.
    fwd.InterfaceUp("corvane0");
    EXPECT_EQ(v6.Get(), "1");
  }
  EngineForwarding next(v4.Path(), v6.Path());
  next.SetKernelRecord(record, record6);
  EXPECT_EQ(v4.Get(), "0");
  EXPECT_EQ(v6.Get(), "0");

  // Forwarding IPv4 only leaves an IPv6 switch someone else turned on as it is.
  v6.Set("1");
  EngineForwarding v4only(v4.Path(), v6.Path());
  v4only.SetEnabled(true);
  v4only.InterfaceUp("corvane0");
  v4only.InterfaceDown();
  EXPECT_EQ(v4.Get(), "0");
  EXPECT_EQ(v6.Get(), "1\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::tunnel
