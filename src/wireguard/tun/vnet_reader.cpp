#include "wireguard/tun/vnet_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvane::wireguard::tun {
namespace {

const base::Error ErrShortBuffer = base::Error::New("short buffer");

// Larger than any IP packet a 64 KiB segmentation packet can be, with its header.
constexpr std::size_t kReadSpillSize = 65536 + 128;
constexpr std::size_t kMaxTunPacket = 65535 + 40;  // an IPv6 header and the largest payload
// Datagrams per recvmmsg, and the room behind each buffer of one: the caller's buffers are
// 64 KiB less the offset, and the largest packet is a little more than that.
constexpr std::size_t kBatch = 64;
constexpr std::size_t kBatchSpill = 128;
// Small packets in a row that make a socket's reads go back to batches.
constexpr int kSmallRun = 4;
constexpr std::size_t kHdr = offload::kVirtioNetHdrLen;

bool IsSegmentation(const offload::VirtioNetHdr& h) {
  return (h.gso_type & static_cast<std::uint8_t>(~offload::kGsoECN)) != offload::kGsoNone;
}

// The most packets a read packet can become: its length over the segment size bounds the
// segments whatever its headers are.
std::size_t SegmentsAtMost(const offload::VirtioNetHdr& h, std::size_t len) {
  if (!IsSegmentation(h) || h.gso_size == 0) return 1;
  return (len + h.gso_size - 1) / h.gso_size;
}

bool IsBare(const void* first) {
  const int version = *static_cast<const std::uint8_t*>(first) >> 4;
  return version == 4 || version == 6;
}

base::Error Errno(int e) {
  return base::Error::FromErrno(e);
}

struct Entry {
  offload::VirtioNetHdr hdr;
  std::span<std::uint8_t> pkt;
};

// The packets of a bundle (marker byte first). Entries with a segmentation header or that do
// not fit are not taken; false when anything was left out.
bool ParseBundle(std::span<std::uint8_t> b, std::vector<Entry>& out) {
  out.clear();
  bool whole = true;
  std::size_t i = 1;
  while (i < b.size()) {
    if (b.size() - i < 2) return false;
    const std::size_t len = static_cast<std::size_t>(b[i] << 8 | b[i + 1]);
    i += 2;
    if (len < kHdr || len > b.size() - i) return false;
    Entry e;
    std::memcpy(&e.hdr, b.data() + i, kHdr);
    e.pkt = b.subspan(i + kHdr, len - kHdr);
    i += len;
    if (IsSegmentation(e.hdr) || e.pkt.empty()) {
      whole = false;
      continue;
    }
    out.push_back(e);
  }
  return whole;
}

}  // namespace

VnetReader::VnetReader(Options opts, Counters& counters)
    : opts_(opts), counters_(counters), read_spill_(kReadSpillSize) {}

void VnetReader::Learn(const offload::VirtioNetHdr& h, int first_size) {
  if (!IsSegmentation(h) || h.gso_size == 0) return;
  const auto size = static_cast<std::size_t>(first_size);
  if (size <= h.gso_size) return;
  scatter_lead_ = size - h.gso_size;
  scatter_stride_ = h.gso_size;
}

std::size_t VnetReader::FullPacketBuffers() const {
  if (scatter_stride_ == 0) return 0;
  return kMaxTunPacket > scatter_lead_ ? (kMaxTunPacket - scatter_lead_) / scatter_stride_ + 1 : 1;
}

std::size_t VnetReader::ScatterBuffers(Buffers bufs, std::size_t offset) {
  if (scatter_stride_ == 0 || bufs.size() < 2) return 0;
  const std::size_t most = FullPacketBuffers();
  std::size_t k = 0;
  const std::size_t limit = std::min(bufs.size(), most);
  while (k < limit && bufs[k].size() >= offset + scatter_lead_ + scatter_stride_) ++k;
  if (k < 2) return 0;
  if (scatter_iov_.size() < k + 2) scatter_iov_.resize(k + 2);
  return k;
}

void VnetReader::GatherScattered(Buffers bufs, std::size_t offset, std::size_t len,
                                 std::vector<std::uint8_t>& out) const {
  const std::size_t lead = scatter_lead_, stride = scatter_stride_;
  out.resize(len);
  std::size_t at = std::min(len, lead + stride);
  std::memcpy(out.data(), bufs[0].data() + offset, at);
  for (std::size_t j = 1; j < bufs.size() && at < len; ++j) {
    const std::size_t k = std::min(stride, len - at);
    std::memcpy(out.data() + at, bufs[j].data() + offset + lead, k);
    at += k;
  }
  if (at < len) std::memcpy(out.data() + at, read_spill_.data(), len - at);
}

void VnetReader::Hold(const offload::VirtioNetHdr& hdr, offload::ReadPacket pkt) {
  if (held_end_ == held_.size()) held_.emplace_back();
  Held& h = held_[held_end_++];
  h.hdr = hdr;
  h.bytes.assign(pkt.head.begin(), pkt.head.end());
  h.bytes.insert(h.bytes.end(), pkt.tail.begin(), pkt.tail.end());
}

void VnetReader::HoldBare(std::span<const std::uint8_t> first, std::span<const std::uint8_t> rest) {
  if (held_end_ == held_.size()) held_.emplace_back();
  Held& h = held_[held_end_++];
  h.hdr = {};
  h.bytes.assign(first.begin(), first.end());
  h.bytes.insert(h.bytes.end(), rest.begin(), rest.end());
}

std::optional<IOResult> VnetReader::Place(const offload::VirtioNetHdr& hdr, offload::ReadPacket pkt,
                                          Buffers bufs, std::span<int> sizes, std::size_t offset,
                                          std::size_t& used) {
  const offload::SplitResult r =
      offload::Split(hdr, pkt, bufs.subspan(used), sizes.subspan(used), offset);
  if (r.n > 1) counters_.copied.fetch_add(1, std::memory_order_relaxed);
  used += static_cast<std::size_t>(r.n);
  switch (r.status) {
    case offload::SplitStatus::kOk:
      return std::nullopt;
    case offload::SplitStatus::kOverflow:
      counters_.dropped.fetch_add(1, std::memory_order_relaxed);
      return IOResult{static_cast<int>(used), ErrSegmentOverflow};
    case offload::SplitStatus::kShortBuffer:
      counters_.dropped.fetch_add(1, std::memory_order_relaxed);
      return IOResult{static_cast<int>(used), ErrShortBuffer};
    case offload::SplitStatus::kMalformed:
    case offload::SplitStatus::kLayout:
      counters_.dropped.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
  }
  return std::nullopt;
}

bool VnetReader::PlaceBundle(std::span<std::uint8_t> bundle, Buffers bufs, std::span<int> sizes,
                             std::size_t offset, std::size_t cap, std::size_t& used,
                             const std::function<void()>& hold_later,
                             std::optional<IOResult>& done) {
  std::vector<Entry> entries;
  if (!ParseBundle(bundle, entries)) counters_.dropped.fetch_add(1, std::memory_order_relaxed);
  // The entries that do not fit wait for the next call, before whatever came after them.
  const std::size_t fit = std::min(entries.size(), cap - used);
  for (std::size_t k = fit; k < entries.size(); ++k) Hold(entries[k].hdr, {entries[k].pkt, {}});
  if (hold_later) hold_later();
  for (std::size_t k = 0; k < fit; ++k) {
    if ((done = Place(entries[k].hdr, {entries[k].pkt, {}}, bufs, sizes, offset, used)))
      return true;
  }
  return HasHeld();
}

IOResult VnetReader::Read(int fd, Buffers bufs, std::span<int> sizes, std::size_t offset,
                          const Wait& wait) {
  // One system call gives one packet of up to 64 KiB (or, on a socket, a batch of small
  // ones); while more are waiting the batch goes on filling, so the device handles one larger
  // batch instead of several small ones. Each packet lands in its place in the next free
  // buffer, so a packet that needs no splitting is never copied; what does not fit there
  // spills into our own room and is split from both. Once a segmentation packet has been
  // seen, reads scatter the next over the free buffers as if it had the same headers and
  // segment size, which puts each segment's payload where its packet needs it; one laid out
  // otherwise is gathered and split as if read whole.
  const std::size_t cap = std::min(bufs.size(), sizes.size());
  std::size_t used = 0;
  while (HasHeld()) {
    Held& h = held_[held_begin_];
    if (used > 0 && SegmentsAtMost(h.hdr, h.bytes.size()) > cap - used) {
      return {static_cast<int>(used), {}, true};
    }
    ++held_begin_;
    if (held_begin_ == held_end_) held_begin_ = held_end_ = 0;  // the slot keeps its bytes
    if (auto done = Place(h.hdr, {h.bytes, {}}, bufs, sizes, offset, used)) return *done;
  }
  bool drained = false;  // the last read found nothing more waiting
  while (used < cap) {
    std::optional<IOResult> done;
    const Step step = opts_.datagram_socket && !bulk_
                          ? ReadBatch(fd, bufs, sizes, offset, cap, used, wait, done)
                          : ReadOne(fd, bufs, sizes, offset, cap, used, wait, done);
    if (done) return *done;
    if (step == Step::kGoOn) continue;
    drained = step == Step::kDrained;
    break;
  }
  return {static_cast<int>(used), {}, !drained};
}

VnetReader::Step VnetReader::ReadOne(int fd, Buffers bufs, std::span<int> sizes, std::size_t offset,
                                     std::size_t cap, std::size_t& used, const Wait& wait,
                                     std::optional<IOResult>& done) {
  // Once reads scatter, a packet is read only while the free buffers can take the largest one
  // whole: one that did not fit would be gathered, held for the next call and split from that
  // copy, every byte of it copied twice.
  if (used > 0 && FullPacketBuffers() > cap - used) return Step::kStop;
  const std::span<std::uint8_t> buf = bufs[used];
  if (offset >= buf.size()) return Step::kStop;
  const std::size_t room = buf.size() - offset;
  offload::VirtioNetHdr hdr;
  const std::size_t spread = ScatterBuffers(bufs.subspan(used, cap - used), offset);
  std::size_t capacity = 0;  // of the buffers' pieces and the spill
  ssize_t n;
  if (spread > 0) {
    std::vector<iovec>& iov = scatter_iov_;
    iov[0] = {&hdr, sizeof(hdr)};
    iov[1] = {buf.data() + offset, scatter_lead_ + scatter_stride_};
    for (std::size_t j = 1; j < spread; ++j)
      iov[1 + j] = {bufs[used + j].data() + offset + scatter_lead_, scatter_stride_};
    iov[1 + spread] = {read_spill_.data(), read_spill_.size()};
    capacity = spread * scatter_stride_ + scatter_lead_ + read_spill_.size();
    n = ::readv(fd, iov.data(), static_cast<int>(spread + 2));
  } else {
    iovec iov[3] = {
        {&hdr, sizeof(hdr)}, {buf.data() + offset, room}, {read_spill_.data(), read_spill_.size()}};
    capacity = room + read_spill_.size();
    n = ::readv(fd, iov, 3);
  }
  if (n == 0) {
    if (!opts_.datagram_socket) return Step::kDrained;
    // An empty datagram carries no packet.
    if (used > 0) return Step::kDrained;
    if (base::Error err = wait()) done = IOResult{0, err};
    return done ? Step::kStop : Step::kGoOn;
  }
  if (n < 0) {
    const int e = errno;
    if (e == EINTR) return Step::kGoOn;
    // What was read goes up first; an error comes back on the next call.
    if (used > 0) return Step::kDrained;
    if (e != EAGAIN && e != EWOULDBLOCK) {
      done = IOResult{0, Errno(e)};
      return Step::kStop;
    }
    if (base::Error err = wait()) done = IOResult{0, err};
    return done ? Step::kStop : Step::kGoOn;
  }
  counters_.reads.fetch_add(1, std::memory_order_relaxed);
  const auto got = static_cast<std::size_t>(n);
  if (got < sizeof(hdr) || got == sizeof(hdr) + capacity) {
    counters_.dropped.fetch_add(1, std::memory_order_relaxed);  // cut short: not a whole packet
    return Step::kGoOn;
  }
  const std::size_t len = got - sizeof(hdr);
  if (len == 0 && opts_.datagram_socket) return Step::kGoOn;  // a header with no packet
  const bool bare = opts_.accept_bare && IsBare(&hdr);
  const bool bundle = opts_.accept_bundles && hdr.flags == kBundleMarker;
  if (bare || bundle) {
    // The datagram's first bytes went where the header goes. It comes back together in our
    // room and then goes to its buffers.
    if (spread > 0 && len > scatter_lead_ + scatter_stride_) {
      GatherScattered(bufs.subspan(used, spread), offset, len, gathered_);
    } else {
      const std::size_t head = std::min(len, spread > 0 ? scatter_lead_ + scatter_stride_ : room);
      gathered_.assign(buf.data() + offset, buf.data() + offset + head);
      gathered_.insert(gathered_.end(), read_spill_.data(), read_spill_.data() + (len - head));
    }
    if (bundle) {
      const auto* h = reinterpret_cast<const std::uint8_t*>(&hdr);
      gathered_.insert(gathered_.begin(), h, h + sizeof(hdr));
      if (opts_.datagram_socket && ++small_run_ >= kSmallRun) bulk_ = false;
      const bool held = PlaceBundle(gathered_, bufs, sizes, offset, cap, used, {}, done);
      return done || held ? Step::kStop : Step::kGoOn;
    }
    if (got > room) {
      counters_.dropped.fetch_add(1, std::memory_order_relaxed);
      return Step::kGoOn;
    }
    std::memcpy(buf.data() + offset + sizeof(hdr), gathered_.data(), len);
    std::memcpy(buf.data() + offset, &hdr, sizeof(hdr));
    sizes[used++] = static_cast<int>(got);
    if (opts_.datagram_socket && ++small_run_ >= kSmallRun) bulk_ = false;
    return Step::kGoOn;
  }
  if (opts_.datagram_socket) {
    if (IsSegmentation(hdr)) {
      small_run_ = 0;
    } else if (++small_run_ >= kSmallRun) {
      bulk_ = false;
    }
  }
  if (spread > 0 && len > scatter_lead_ + scatter_stride_) {
    // Spread over the buffers: split where it lies when it has the layout the read assumed,
    // else gather it and go on as if it had been read whole.
    const std::size_t first = used;
    const offload::SplitResult r =
        offload::SplitScattered(hdr, len, scatter_lead_, scatter_stride_,
                                bufs.subspan(used, spread), sizes.subspan(used, spread), offset);
    if (r.status != offload::SplitStatus::kLayout) {
      used += static_cast<std::size_t>(r.n);
      if (r.status == offload::SplitStatus::kShortBuffer) {
        counters_.dropped.fetch_add(1, std::memory_order_relaxed);
        done = IOResult{static_cast<int>(used), ErrShortBuffer};
        return Step::kStop;
      }
      if (used - first >= 2) Learn(hdr, sizes[first]);
      return Step::kGoOn;
    }
    GatherScattered(bufs.subspan(used, spread), offset, len, gathered_);
    if (used > 0 && SegmentsAtMost(hdr, len) > cap - used) {
      Hold(hdr, {std::span(gathered_), {}});
      return Step::kStop;
    }
    done = Place(hdr, {std::span(gathered_), {}}, bufs, sizes, offset, used);
    if (done) return Step::kStop;
    if (used - first >= 2) Learn(hdr, sizes[first]);
    return Step::kGoOn;
  }
  const std::size_t head = std::min(len, room);
  const std::span<const std::uint8_t> tail(read_spill_.data(), len - head);
  if (used > 0 && SegmentsAtMost(hdr, len) > cap - used) {
    Hold(hdr, {buf.subspan(offset, head), tail});
    return Step::kStop;
  }
  const std::size_t first = used;
  done = Place(hdr, {buf.subspan(offset, head), tail}, bufs, sizes, offset, used);
  if (done) return Step::kStop;
  if (used - first >= 2) Learn(hdr, sizes[first]);
  return Step::kGoOn;
}

VnetReader::Step VnetReader::ReadBatch(int fd, Buffers bufs, std::span<int> sizes,
                                       std::size_t offset, std::size_t cap, std::size_t& used,
                                       const Wait& wait, std::optional<IOResult>& done) {
  if (msgs_.empty()) {
    msgs_.resize(kBatch);
    batch_iov_.resize(3 * kBatch);
    batch_hdrs_.resize(kBatch);
    batch_spill_.resize(kBatch * kBatchSpill);
  }
  const std::size_t base = used;
  std::size_t want = 0;
  for (; want < std::min(cap - used, kBatch); ++want) {
    const std::span<std::uint8_t> b = bufs[base + want];
    if (offset >= b.size()) break;
    iovec* iov = &batch_iov_[3 * want];
    iov[0] = {&batch_hdrs_[want], kHdr};
    iov[1] = {b.data() + offset, b.size() - offset};
    iov[2] = {batch_spill_.data() + want * kBatchSpill, kBatchSpill};
    msgs_[want] = {};
    msgs_[want].msg_hdr.msg_iov = iov;
    msgs_[want].msg_hdr.msg_iovlen = 3;
  }
  if (want == 0) return Step::kStop;
  const int n = ::recvmmsg(fd, msgs_.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
  if (n <= 0) {
    const int e = n < 0 ? errno : EAGAIN;
    if (e == EINTR) return Step::kGoOn;
    if (used > 0) return Step::kDrained;
    if (e != EAGAIN && e != EWOULDBLOCK) {
      done = IOResult{0, Errno(e)};
      return Step::kStop;
    }
    if (base::Error err = wait()) done = IOResult{0, err};
    return done ? Step::kStop : Step::kGoOn;
  }
  counters_.reads.fetch_add(1, std::memory_order_relaxed);
  // Datagram j lies in buffer base + j; packets go to the next free buffer, which is the same
  // one unless an earlier datagram of the batch was dropped.
  auto datagram = [&](int j, std::size_t& len) -> offload::ReadPacket {
    const std::size_t got = msgs_[static_cast<std::size_t>(j)].msg_len;
    const std::span<std::uint8_t> b = bufs[base + static_cast<std::size_t>(j)];
    const std::size_t room = b.size() - offset;
    len = got - kHdr;
    const std::size_t head = std::min(len, room);
    return {b.subspan(offset, head),
            std::span<const std::uint8_t>(batch_spill_.data() + j * kBatchSpill, len - head)};
  };
  // Datagram r as it came, in one piece (for bundles and bare packets).
  auto whole_datagram = [&](int r, std::vector<std::uint8_t>& out) {
    const std::size_t got = msgs_[static_cast<std::size_t>(r)].msg_len;
    const auto* hb = reinterpret_cast<const std::uint8_t*>(&batch_hdrs_[r]);
    const std::span<std::uint8_t> b = bufs[base + static_cast<std::size_t>(r)];
    const std::size_t first = std::min(got, kHdr);
    const std::size_t in_buf = std::min(got - first, b.size() - offset);
    out.assign(hb, hb + first);
    out.insert(out.end(), b.data() + offset, b.data() + offset + in_buf);
    const std::uint8_t* spill = batch_spill_.data() + r * kBatchSpill;
    out.insert(out.end(), spill, spill + (got - first - in_buf));
  };
  // Keeps the datagrams from `from` on for the next call (they lie in buffers that are about
  // to take packets).
  auto hold_later = [&](int from) {
    std::vector<Entry> entries;
    std::vector<std::uint8_t> raw;
    for (int r = from; r < n; ++r) {
      const mmsghdr& later = msgs_[static_cast<std::size_t>(r)];
      const std::uint8_t* lb = reinterpret_cast<const std::uint8_t*>(&batch_hdrs_[r]);
      if (later.msg_len == 0) continue;
      if ((later.msg_hdr.msg_flags & MSG_TRUNC) != 0) {
        counters_.dropped.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (opts_.accept_bare && IsBare(lb)) {
        whole_datagram(r, raw);
        HoldBare(raw, {});
        continue;
      }
      if (opts_.accept_bundles && lb[0] == kBundleMarker) {
        whole_datagram(r, raw);
        if (!ParseBundle(raw, entries)) counters_.dropped.fetch_add(1, std::memory_order_relaxed);
        for (const Entry& e : entries) Hold(e.hdr, {e.pkt, {}});
        continue;
      }
      if (later.msg_len < kHdr) {
        counters_.dropped.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (later.msg_len == kHdr) continue;
      std::size_t later_len = 0;
      Hold(batch_hdrs_[r], datagram(r, later_len));
    }
  };
  for (int j = 0; j < n; ++j) {
    const mmsghdr& m = msgs_[static_cast<std::size_t>(j)];
    const std::size_t got = m.msg_len;
    const std::span<std::uint8_t> slot = bufs[base + static_cast<std::size_t>(j)];
    const std::uint8_t* hb = reinterpret_cast<const std::uint8_t*>(&batch_hdrs_[j]);
    if (got == 0) continue;  // an empty datagram carries no packet
    if ((m.msg_hdr.msg_flags & MSG_TRUNC) != 0) {
      counters_.dropped.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (opts_.accept_bundles && hb[0] == kBundleMarker) {
      // Several small packets: they take the buffers behind this one, where the batch's later
      // datagrams lie, which are held for the next call.
      whole_datagram(j, gathered_);
      const bool held = PlaceBundle(
          gathered_, bufs, sizes, offset, cap, used, [&] { hold_later(j + 1); }, done);
      if (done || held) return Step::kStop;
      continue;
    }
    if (opts_.accept_bare && IsBare(hb)) {
      // A packet with no header: its first bytes went where the header goes.
      const std::span<std::uint8_t> to = bufs[used];
      if (got > to.size() - offset || got > slot.size() - offset) {
        counters_.dropped.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      const std::size_t rest = got > kHdr ? got - kHdr : 0;
      std::memmove(to.data() + offset + kHdr, slot.data() + offset, rest);
      std::memcpy(to.data() + offset, hb, got - rest);
      sizes[used++] = static_cast<int>(got);
      continue;
    }
    if (got < kHdr) {
      counters_.dropped.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (got == kHdr) continue;  // a header with no packet
    std::size_t len = 0;
    offload::ReadPacket pkt = datagram(j, len);
    const offload::VirtioNetHdr hdr = batch_hdrs_[j];
    if (used != base + static_cast<std::size_t>(j)) {
      // Down into the free buffer, so that it is split in place.
      const std::span<std::uint8_t> to = bufs[used];
      if (pkt.head.size() > to.size() - offset) {
        counters_.dropped.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      std::memmove(to.data() + offset, pkt.head.data(), pkt.head.size());
      pkt.head = to.subspan(offset, pkt.head.size());
    }
    if (!IsSegmentation(hdr)) {
      if ((done = Place(hdr, pkt, bufs, sizes, offset, used))) return Step::kStop;
      continue;
    }
    // A segmentation packet needs the buffers behind it, where the batch's later datagrams
    // lie: they are held for the next call, and from now on packets are read one at a time,
    // scattered over the buffers.
    bulk_ = true;
    small_run_ = 0;
    const bool fits = used == 0 || SegmentsAtMost(hdr, len) <= cap - used;
    if (!fits) Hold(hdr, pkt);
    hold_later(j + 1);
    if (!fits) return Step::kStop;
    const std::size_t first = used;
    if ((done = Place(hdr, pkt, bufs, sizes, offset, used))) return Step::kStop;
    if (used - first >= 2) Learn(hdr, sizes[first]);
    return Step::kStop;
  }
  if (used == 0) {
    // Nothing but empty or unusable datagrams: wait as if none had come (a close ends it).
    if (base::Error err = wait()) done = IOResult{0, err};
    return done ? Step::kStop : Step::kGoOn;
  }
  return static_cast<std::size_t>(n) < want ? Step::kDrained : Step::kGoOn;
}

}  // namespace corvane::wireguard::tun
