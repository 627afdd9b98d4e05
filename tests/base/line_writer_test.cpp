/*
 * Checks FdWriter against real kernel pipes. One test drains the pipe on a second thread while the
 * write runs, the other leaves it full so that only cancelling the context can end the write. Both
 * shrink the pipe first, so the data cannot fit at once and the writer has to wait for room.
 */
#include "base/line_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    ::close(r);
    ::close(w);
  }
  std::string ReadAll() {
    std::string out;
    char buf[65536];
    ::fcntl(r, F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = ::read(r, buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

TEST(FdWriterTest, WritesEverythingWhileTheReaderReads) {
  Pipe p;
  ASSERT_GT(::fcntl(p.w, F_SETPIPE_SZ, 4096), 0);
  auto [ctx, cancel] = WithCancel(Context::Background());
  const std::string data(100000, 'x');
  auto reader = std::async(std::launch::async, [&] {
    std::string got;
    char buf[1000];
    while (got.size() < data.size()) {
      const ssize_t n = ::read(p.r, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  });
  EXPECT_FALSE(FdWriter(p.w, ctx)(data));
  EXPECT_EQ(reader.get(), data);
  cancel();
}

// Nobody reads: the write waits for room until its context ends, then gives up with the
// context's error, having written only whole lines that fitted.
TEST(FdWriterTest, GivesUpOnAStalledReaderWhenTheContextEnds) {
  Pipe p;
  const int size = ::fcntl(p.w, F_SETPIPE_SZ, 4096);
  ASSERT_GT(size, 0);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto write = FdWriter(p.w, ctx);
  std::string line(999, 'y');
  line.push_back('\n');
  std::string data;
  // With a 4096-byte pipe this gives 16 lines, 16000 bytes, of which only 4 whole lines (4000
  // bytes) fit.
  for (int i = 0; i < 4 * size / 1000; ++i) data += line;
  auto pending = std::async(std::launch::async, [&] { return write(data); });
  // The pipe takes the lines that fit in it whole; the write is still waiting for room.
  const int fits = size / 1000 * 1000;
  int queued = 0;
  // Polls for up to 30 s (6000 times 5 ms) and stops once the whole lines that fit are queued.
  for (int i = 0; i < 6000 && queued < fits; ++i) {
    ASSERT_EQ(::ioctl(p.r, FIONREAD, &queued), 0);
    if (queued < fits) std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(queued, fits);
  ASSERT_EQ(pending.wait_for(0s), std::future_status::timeout);
  cancel();
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  const Error err = pending.get();
  EXPECT_TRUE(err.Is(ErrCanceled)) << err.Message();
  EXPECT_EQ(p.ReadAll(), data.substr(0, static_cast<std::size_t>(fits)));
}

}  // namespace
}  // namespace corvane::base
