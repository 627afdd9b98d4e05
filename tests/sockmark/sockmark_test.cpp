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

TEST(Constants, MarkMatchesItsOwnMask) {
  EXPECT_EQ(kMark & kMarkMask, kMark);
  EXPECT_LT(kRulePriority, 32766u);  // before the main table's rule
}

}  // namespace
}  // namespace corvane::sockmark
