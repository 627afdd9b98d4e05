/*
 * Converts the handshake, cookie reply and transport header structs to and from their wire bytes.
 * Each Marshal runs a Writer over a buffer whose size its type fixes, and each Unmarshal checks
 * the length once and then runs a Reader over the input. The order of the calls is the wire
 * layout, so both directions must list the same fields in the same order.
 */
#include "wireguard/noise/messages.h"

#include <cstring>

namespace corvane::wireguard::noise {

namespace {

// Sequential field writer/reader over a byte buffer.
struct Writer {
  // Next byte to write. Nothing here checks bounds; the fields a Marshal writes must add up to the
  // size of its span.
  std::uint8_t* p;
  void U32(std::uint32_t v) {
    StoreLE32(p, v);
    p += 4;
  }
  void U64(std::uint64_t v) {
    StoreLE64(p, v);
    p += 8;
  }
  // N comes from the field's own type, so resizing an array in a struct shifts each field written
  // after it.
  template <std::size_t N>
  void Put(const std::array<std::uint8_t, N>& a) {
    std::memcpy(p, a.data(), N);
    p += N;
  }
};

struct Reader {
  // Next byte to read, also unchecked: the length test before a Reader is made is what keeps it
  // inside the input.
  const std::uint8_t* p;
  std::uint32_t U32() {
    const std::uint32_t v = LoadLE32(p);
    p += 4;
    return v;
  }
  std::uint64_t U64() {
    const std::uint64_t v = LoadLE64(p);
    p += 8;
    return v;
  }
  template <std::size_t N>
  void Get(std::array<std::uint8_t, N>& a) {
    std::memcpy(a.data(), p, N);
    p += N;
  }
};

}  // namespace

void MessageInitiation::Marshal(
    std::span<std::uint8_t, kMessageInitiationSize> out) const noexcept {
  Writer w{out.data()};
  // The fields take 4 + 4 + 32 + 48 + 28 + 16 + 16 = 148 bytes, filling out exactly.
  w.U32(type);
  w.U32(sender);
  w.Put(ephemeral);
  w.Put(encrypted_static);
  w.Put(timestamp);
  w.Put(mac1);
  w.Put(mac2);
}

std::optional<MessageInitiation> MessageInitiation::Unmarshal(
    std::span<const std::uint8_t> in) noexcept {
  if (in.size() != kMessageInitiationSize) return std::nullopt;
  MessageInitiation m;
  Reader r{in.data()};
  m.type = r.U32();
  m.sender = r.U32();
  r.Get(m.ephemeral);
  r.Get(m.encrypted_static);
  r.Get(m.timestamp);
  r.Get(m.mac1);
  r.Get(m.mac2);
  return m;
}

void MessageResponse::Marshal(std::span<std::uint8_t, kMessageResponseSize> out) const noexcept {
  Writer w{out.data()};
  // 4 + 4 + 4 + 32 + 16 + 16 + 16 = 92 bytes.
  w.U32(type);
  w.U32(sender);
  w.U32(receiver);
  w.Put(ephemeral);
  w.Put(empty);
  w.Put(mac1);
  w.Put(mac2);
}

std::optional<MessageResponse> MessageResponse::Unmarshal(
    std::span<const std::uint8_t> in) noexcept {
  if (in.size() != kMessageResponseSize) return std::nullopt;
  MessageResponse m;
  Reader r{in.data()};
  m.type = r.U32();
  m.sender = r.U32();
  m.receiver = r.U32();
  r.Get(m.ephemeral);
  r.Get(m.empty);
  r.Get(m.mac1);
  r.Get(m.mac2);
  return m;
}

void MessageCookieReply::Marshal(
    std::span<std::uint8_t, kMessageCookieReplySize> out) const noexcept {
  Writer w{out.data()};
  // 4 + 4 + 24 + 32 = 64 bytes.
  w.U32(type);
  w.U32(receiver);
  w.Put(nonce);
  w.Put(cookie);
}

std::optional<MessageCookieReply> MessageCookieReply::Unmarshal(
    std::span<const std::uint8_t> in) noexcept {
  if (in.size() != kMessageCookieReplySize) return std::nullopt;
  MessageCookieReply m;
  Reader r{in.data()};
  m.type = r.U32();
  m.receiver = r.U32();
  r.Get(m.nonce);
  r.Get(m.cookie);
  return m;
}

void MessageTransportHeader::Marshal(
    std::span<std::uint8_t, kMessageTransportHeaderSize> out) const noexcept {
  Writer w{out.data()};
  w.U32(type);
  w.U32(receiver);
  w.U64(counter);
}

std::optional<MessageTransportHeader> MessageTransportHeader::Unmarshal(
    std::span<const std::uint8_t> in) noexcept {
  // A minimum rather than an exact length, because the sealed packet follows the 16 header bytes
  // in the same datagram.
  if (in.size() < kMessageTransportHeaderSize) return std::nullopt;
  MessageTransportHeader h;
  Reader r{in.data()};
  h.type = r.U32();
  h.receiver = r.U32();
  h.counter = r.U64();
  return h;
}

}  // namespace corvane::wireguard::noise
