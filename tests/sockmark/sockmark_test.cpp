#include "sockmark/sockmark.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane::sockmark {
namespace {

TEST(Control, MarksTheSocketWhenPrivileged) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(Control("udp4", "192.0.2.1:3478", fd));
  auto mark = MarkOf(fd);
  ASSERT_TRUE(mark.ok());
  if (::geteuid() == 0) {
    EXPECT_EQ(*mark, kMark);
  } else {
    EXPECT_EQ(*mark, 0u);  // no CAP_NET_ADMIN: left alone, and no error
  }
  ::close(fd);
}

TEST(Control, ReportsABadDescriptor) {
  EXPECT_TRUE(Control("tcp", "", -1));
}

// Binding, as a daemon without CAP_NET_ADMIN does: loopback and this host's own addresses stay
// unbound, anything else is bound to the interface its route takes, an unknown destination to
// the default route's.
TEST(Control, BindsToTheRoutesInterfaceWhenItMayNotMark) {
  internal::SetModeForTest(Mode::kBindInterface);
  struct Case {
    const char* address;
    bool bound;
  } cases[] = {{"127.0.0.1:53", false}, {"[::1]:53", false}, {"", true}, {"0.0.0.0:0", true}};
  const int want = DefaultInterface(AF_INET);
  for (const Case& c : cases) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(Control("udp4", c.address, fd)) << c.address;
    auto bound = BoundInterfaceOf(fd);
    ASSERT_TRUE(bound.ok());
    EXPECT_EQ(*bound, c.bound ? want : 0) << c.address;
    auto mark = MarkOf(fd);
    ASSERT_TRUE(mark.ok());
    EXPECT_EQ(*mark, 0u) << c.address;
    ::close(fd);
  }
  // A socket of another family is left alone; a bad descriptor is an error.
  const int unix_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_FALSE(Control("unix", "", unix_fd));
  ::close(unix_fd);
  EXPECT_TRUE(Control("tcp", "", -1));
  EXPECT_FALSE(RefreshInterfaces());  // nothing changed meanwhile
  internal::SetModeForTest(Mode::kMark);
  EXPECT_FALSE(RefreshInterfaces());  // marking reads no routes
  EXPECT_EQ(ModeName(Mode::kMark), "mark");
  EXPECT_EQ(ModeName(Mode::kBindInterface), "bind_interface");
}

TEST(Constants, MarkMatchesItsOwnMask) {
  EXPECT_EQ(kMark & kMarkMask, kMark);
  EXPECT_LT(kRulePriority, 32766u);  // before the main table's rule
}

}  // namespace
}  // namespace corvane::sockmark
