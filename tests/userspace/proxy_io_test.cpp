// The relay between two connections driven through callbacks, as stack connections are.

#include "userspace/proxy_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <string>
#include <vector>

namespace corvane::userspace::proxyio {
namespace {

// Gives what it holds as fast as it is read, then the end of the stream; takes every write
// offered to it at once and keeps the size of each.
class CallbackConn : public Conn {
 public:
  explicit CallbackConn(std::string in) : in_(std::move(in)) {}

  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (off_ == in_.size()) return ErrEOF;
    const std::size_t n = std::min(buf.size(), in_.size() - off_);
    std::memcpy(buf.data(), in_.data() + off_, n);
    off_ += n;
    return n;
  }
  base::Result<std::size_t> Write(std::span<const std::uint8_t>) override { return ErrClosed; }
  bool NotifyReadable(std::function<void()> fn) override {
    fn();
    return true;
  }
  bool WriteAsync(std::span<const std::uint8_t> buf,
                  std::function<void(base::Result<std::size_t>)> done) override {
    offers.push_back(buf.size());
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    done(buf.size());
    return true;
  }
  base::Error Close() override { return {}; }
  base::Error CloseWrite() override {
    write_closed = true;
    return {};
  }
  base::AddrPort LocalAddr() const override { return {}; }
  base::AddrPort RemoteAddr() const override { return {}; }
  void SetReadDeadline(base::MonoTime) override {}
  void SetWriteDeadline(base::MonoTime) override {}

  std::string out;
  std::vector<std::size_t> offers;
  bool write_closed = false;

 private:
  std::string in_;
  std::size_t off_ = 0;
};

// Every write into the stack is a round trip to its thread: the relay offers its whole
// buffer each time, never asio's 64 KiB steps, and the bytes arrive whole and in order.
TEST(Pipe, WritesIntoTheStackOfferTheWholeBuffer) {
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 7);
  auto src = std::make_shared<CallbackConn>(data);
  auto dst = std::make_shared<CallbackConn>("");
  asio::io_context io;
  Stream a(io.get_executor(), src);
  Stream b(io.get_executor(), dst);
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await Pipe(a, b);
        ended = true;
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(dst->out == data) << dst->out.size() << " bytes of " << data.size();
  EXPECT_TRUE(src->out.empty());
  EXPECT_TRUE(src->write_closed && dst->write_closed);
  ASSERT_FALSE(dst->offers.empty());
  EXPECT_GE(*std::max_element(dst->offers.begin(), dst->offers.end()), 1024u * 1024u);
  EXPECT_LE(dst->offers.size(), 4u);
}

}  // namespace
}  // namespace corvane::userspace::proxyio
