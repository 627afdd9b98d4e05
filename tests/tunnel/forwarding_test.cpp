#include "tunnel/forwarding.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/file.h"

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
  const std::string& path() const { return path_; }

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
    KernelForwarding fwd(file.path());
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
  KernelForwarding fwd(file.path());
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

}  // namespace
}  // namespace corvane::tunnel
