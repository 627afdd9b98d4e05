// The relay client's parsers of what a relay sends: the upgrade answer (status line and
// header block) followed by frames, as the handshake and the read loop consume them.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "relay/protocol.h"

namespace {

namespace asio = boost::asio;
using namespace corvane;

class Source final : public relay::detail::ByteSource {
 public:
  Source(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::uint8_t> into) override {
    if (pos_ == size_) co_return relay::detail::ErrEOF;
    // Uneven pieces, so that every buffer boundary is crossed somewhere.
    const std::size_t n = std::min({into.size(), size_ - pos_, std::size_t{1} + pos_ % 13});
    std::memcpy(into.data(), data_ + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

asio::awaitable<void> Consume(const std::uint8_t* data, std::size_t size) {
  Source src(data, size);
  relay::detail::BufferedReader r(src, 64);  // small: more refills and bypassed reads
  base::Result<std::string> status =
      co_await relay::detail::ReadUpgradeLine(r, relay::detail::kUpgradeLineMax);
  if (!status) co_return;
  (void)relay::detail::IsSwitchingProtocols(*status);
  base::Result<relay::detail::UpgradeHeaders> headers =
      co_await relay::detail::ReadUpgradeHeaders(r, status->size());
  if (!headers) co_return;
  for (;;) {
    base::Result<relay::detail::Frame> f =
        co_await relay::detail::ReadFrameLimited(r, relay::kMaxPayload);
    if (!f) co_return;
    if (f->payload.size() > relay::kMaxPayload) __builtin_trap();
    (void)relay::detail::DecodeKeyedPayload(f->payload);
  }
}

std::vector<std::uint8_t> Bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static asio::io_context io;
  asio::co_spawn(io, Consume(data, size), asio::detached);
  io.run();
  io.restart();
  return 0;
}

// Seeds for the replay program: an accepted upgrade with frames of each kind.
std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  const std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: corvane-relay/1\r\nCorvane-Relay-Proof: 1\r\n"
      "Connection: Upgrade\r\n\r\n";
  std::vector<std::uint8_t> frames;
  std::vector<std::uint8_t> key(32, 7);
  (void)relay::AppendFrame(frames, relay::FrameType::kAuthResult, {});
  key.push_back(1);
  (void)relay::AppendFrame(frames, relay::FrameType::kRecv, key);
  (void)relay::AppendFrame(frames, relay::FrameType::kPing, Bytes("x"));
  std::vector<std::uint8_t> full = Bytes(head);
  full.insert(full.end(), frames.begin(), frames.end());
  return {full, Bytes(head), Bytes("HTTP/1.1 403 Forbidden\r\n\r\n"),
          Bytes(head + std::string("\x04\x00\x01\x00\x00", 5))};
}
