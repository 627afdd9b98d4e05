#include <chrono>
#include <thread>
#include <vector>

#include "userspace/conn.h"

namespace corvane::userspace {

namespace {

constexpr std::size_t kPipeBuffer = 64 * 1024;

// Copies until src ends or dst fails, then ends dst's write side: a half-close where the
// connection has one, else a read deadline that ends the other direction within a second.
void CopyOneWay(Conn& src, Conn& dst) {
  std::vector<std::uint8_t> buf(kPipeBuffer);
  for (;;) {
    auto n = src.Read(buf);
    if (!n) break;
    if (!dst.Write(std::span<const std::uint8_t>(buf.data(), *n))) break;
  }
  if (dst.CloseWrite()) dst.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(1));
}

}  // namespace

void pipe(const std::shared_ptr<Conn>& a, const std::shared_ptr<Conn>& b) {
  std::thread other([&] { CopyOneWay(*b, *a); });
  CopyOneWay(*a, *b);
  other.join();
  a->Close();
  b->Close();
}

}  // namespace corvane::userspace
