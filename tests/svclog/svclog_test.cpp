/*
 * Swaps in a default log handler that collects lines and checks that each write to the HTTP error
 * logger becomes one trimmed event.
 */
#include "svclog/svclog.h"

#include <gtest/gtest.h>

namespace corvane::svclog {
namespace {

TEST(HTTPErrorLog, EachWriteIsOneTrimmedEvent) {
  std::vector<std::string> lines;
  auto previous = base::log::DefaultHandler();
  base::log::SetDefault(std::make_shared<base::TextHandler>(
      [&](std::string_view l) { lines.emplace_back(l); }, base::LogLevel::kInfo));
  auto w = HTTPErrorLog("daemon.api");
  // Counts the untrimmed input: 43 characters plus the newline.
  EXPECT_EQ(w.Write("http: TLS handshake error from 1.2.3.4: EOF\n"), 44u);
  EXPECT_EQ(w.Write("  accept: too many open files\n\n"), 31u);
  // Restored before any ASSERT can return and leave the handler with a dangling lines.
  base::log::SetDefault(previous);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" level=ERROR msg=http.server.error component=daemon.api "
                          "detail=\"http: TLS handshake error from 1.2.3.4: EOF\"\n"),
            std::string::npos);
  EXPECT_NE(lines[1].find("detail=\"accept: too many open files\"\n"), std::string::npos);
}

}  // namespace
}  // namespace corvane::svclog
