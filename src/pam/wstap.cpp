/*
 * Follows the WebSocket frames in one direction of a relayed stream and hands on complete
 * messages, while the relayed bytes themselves stay as they are. Write buffers what arrives and
 * lets ParseFrame consume it frame by frame; AppendMessage joins fragments and calls on_message,
 * which may answer with CutBefore or CutAfter. Stop and both cuts set broken_, after which Write
 * ignores its input. CutReader feeds each read to the tap and turns a cut into one shortened read
 * followed by end of stream.
 */
#include "pam/wstap.h"

#include <algorithm>
#include <cstring>

namespace corvane::pam {

std::size_t WsTap::Write(std::span<const std::uint8_t> b) {
  if (broken_) return b.size();
  std::size_t dropped = 0;
  if (discard_ != 0) {
    dropped = static_cast<std::size_t>(std::min<std::uint64_t>(discard_, b.size()));
    discard_ -= dropped;
  }
  // Where buf_'s first byte lies within b: before it when a frame began in an earlier Write.
  std::int64_t offset = static_cast<std::int64_t>(dropped) - static_cast<std::int64_t>(buf_.size());
  buf_.append(reinterpret_cast<const char*>(b.data()) + dropped, b.size() - dropped);
  while (!broken_ && discard_ == 0) {
    // With 3 bytes left over from an earlier Write the offset is -3, so a 10-byte frame starts at
    // -3 and ends at 7 within the new bytes.
    frame_start_ = offset;
    const std::size_t n = ParseFrame();
    if (n == 0) break;
    buf_.erase(0, n);
    offset += static_cast<std::int64_t>(n);
  }
  if (broken_) {
    // Released only after the loop, because on_message may be given bytes that lie inside buf_.
    std::string().swap(buf_);
    std::string().swap(message_);
  }
  return b.size();
}

std::size_t WsTap::ParseFrame() {
  const auto* p = reinterpret_cast<const std::uint8_t*>(buf_.data());
  const std::size_t have = buf_.size();
  if (have < 2) return 0;
  if ((p[0] & 0x70) != 0) {  // an extension (compression) the tap can't read
    Stop();
    return 0;
  }
  // Values up to 125 are the length itself; 126 and 127 announce 2 or 8 length bytes, high byte
  // first. Marker 126 with the bytes 1 and 44 gives 256 + 44 = 300.
  std::uint64_t n = p[1] & 0x7f;
  std::size_t header = 2;
  if (n == 126) {
    header = 4;
    if (have < header) return 0;
    n = (std::uint64_t{p[2]} << 8) | p[3];
  } else if (n == 127) {
    header = 10;
    if (have < header) return 0;
    n = 0;
    for (int i = 2; i < 10; ++i) n = (n << 8) | p[i];
  }
  const bool masked = (p[1] & 0x80) != 0;
  const std::uint8_t* key = nullptr;
  std::size_t payload_at = header;
  if (masked) {
    if (have < header + 4) return 0;
    key = p + header;
    payload_at = header + 4;
  }
  const bool final = (p[0] & 0x80) != 0;
  const int opcode = p[0] & 0x0f;
  // Computed without overflow: a skipped frame may claim any length.
  const bool whole = have - payload_at >= n;

  if (opcode == 1 || opcode == 2) {
    // An incomplete frame is parsed again from its header on the next Write, so accept can be
    // asked more than once about the same byte. An empty opening frame has no byte to judge, and
    // its whole message is skipped.
    if (accept) {
      if (n > 0) {
        if (have <= payload_at) return 0;
        const std::uint8_t first = p[payload_at] ^ (masked ? key[0] : 0);
        skipping_ = !accept(first);
      } else {
        skipping_ = true;
      }
    } else {
      skipping_ = false;
    }
    message_.clear();
    in_message_ = !final;
    if (skipping_) {
      if (final) skipping_ = false;
      if (whole) return payload_at + static_cast<std::size_t>(n);
      // Write drops the rest of a skipped payload without buffering it: with 300 of 1000 bytes
      // here, 700 remain.
      discard_ = n - (have - payload_at);
      return have;
    }
    in_message_ = true;
  } else if (opcode == 0 && skipping_) {
    if (final) {
      in_message_ = false;
      skipping_ = false;
    }
    if (whole) return payload_at + static_cast<std::size_t>(n);
    discard_ = n - (have - payload_at);
    return have;
  } else if (opcode >= 8 && n > 125) {
    Stop();
    return 0;
  }
  // Tested before waiting for the payload, so an oversized frame is given up on rather than
  // collected. Skipped frames returned earlier and may be larger.
  if (n > static_cast<std::uint64_t>(Limit())) {
    Stop();
    return 0;
  }
  if (!whole) return 0;
  const std::size_t size = payload_at + static_cast<std::size_t>(n);
  frame_end_ = frame_start_ + static_cast<std::int64_t>(size);
  opens_message_ = opcode == 1 || opcode == 2;

  if (opcode == 1 || opcode == 2 || (opcode == 0 && in_message_)) {
    const std::uint8_t* payload = p + payload_at;
    std::uint8_t small[32];
    std::string large;
    if (masked) {
      std::uint8_t* out = small;
      if (n > sizeof small) {
        large.resize(static_cast<std::size_t>(n));
        out = reinterpret_cast<std::uint8_t*>(large.data());
      }
      for (std::size_t i = 0; i < n; ++i) out[i] = payload[i] ^ key[i & 3];
      payload = out;
    }
    AppendMessage({payload, static_cast<std::size_t>(n)}, final);
  }
  // Other opcodes, pings, pongs and close frames pass unobserved.
  return size;
}

void WsTap::AppendMessage(std::span<const std::uint8_t> payload, bool final) {
  if (static_cast<std::int64_t>(message_.size() + payload.size()) > Limit()) {
    Stop();
    return;
  }
  if (final && message_.empty()) {
    // A message of one frame goes out without a copy.
    in_message_ = false;
    if (on_message) on_message(payload);
    return;
  }
  message_.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (!final) return;
  in_message_ = false;
  std::string done;
  done.swap(message_);
  if (on_message) on_message({reinterpret_cast<const std::uint8_t*>(done.data()), done.size()});
}

void WsTap::Stop() {
  if (!broken_ && on_stop) on_stop();
  broken_ = true;
}

// A frame begun in an earlier Write is already partly relayed, so the cut falls at 0 and isn't
// clean. Nor is it clean before a continuation, whose message the peer has begun to receive.
void WsTap::CutBefore() {
  cutting_ = true;
  broken_ = true;
  cut_at_ = frame_start_ < 0 ? 0 : frame_start_;
  cut_clean_ = frame_start_ >= 0 && opens_message_;
}

void WsTap::CutAfter() {
  cutting_ = true;
  broken_ = true;
  cut_at_ = frame_end_;
  cut_clean_ = true;
}

http::Task<base::Result<std::size_t>> CutReader::Read(std::span<std::uint8_t> buf) {
  if (done_) co_return http::ErrBodyEOF;
  auto n = co_await r_(buf);
  if (n && *n > 0) {
    tap_.Write(buf.first(*n));
    if (tap_.Cutting()) {
      done_ = true;
      co_return static_cast<std::size_t>(
          std::clamp<std::int64_t>(tap_.CutAt(), 0, static_cast<std::int64_t>(*n)));
    }
  }
  co_return n;
}

}  // namespace corvane::pam
