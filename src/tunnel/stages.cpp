/*
 * Lets a stack of packet stages act as one TUN device. ReadQueue and WriteQueue are the entry
 * points at the top: they supply the view memory and call ReadViews and WriteViews, which go down
 * stage by stage until the device below is a plain one. Reads are parsed there, on the way back
 * up, while writes are parsed before they descend.
 */
#include "tunnel/stages.h"

#include <algorithm>

namespace corvane::tunnel {

namespace wgtun = wireguard::tun;

wgtun::IOResult WrappingTUN::ReadQueue(int queue, wgtun::Buffers bufs, std::span<int> sizes,
                                       std::size_t offset) {
  // Each queue has its own reading thread: the views are the thread's.
  thread_local std::vector<base::PacketView> views;
  // The vector grows but does not shrink, so a steady batch size costs no allocation.
  if (views.size() < bufs.size()) views.resize(bufs.size());
  return ReadViews(queue, bufs, sizes, offset, std::span(views).first(bufs.size()));
}

wgtun::IOResult WrappingTUN::WriteQueue(int queue, wgtun::Buffers bufs, std::size_t offset) {
  // Several receiving threads write at once: each keeps its own views.
  thread_local std::vector<base::PacketView> views;
  views.resize(bufs.size());
  for (std::size_t i = 0; i < bufs.size(); ++i) {
    views[i] = bufs[i].size() >= offset ? base::ParsePacketView(bufs[i].subspan(offset))
                                        : base::PacketView{};
  }
  return WriteViews(queue, bufs, offset, views);
}

wgtun::IOResult WrappingTUN::ReadViews(int queue, wgtun::Buffers bufs, std::span<int> sizes,
                                       std::size_t offset, std::span<base::PacketView> views) {
  if (inner_stage_) return inner_stage_->ReadViews(queue, bufs, sizes, offset, views);
  wgtun::IOResult r = inner_->ReadQueue(queue, bufs, sizes, offset);
  const std::size_t n = std::min<std::size_t>(r.n > 0 ? static_cast<std::size_t>(r.n) : 0,
                                              std::min({bufs.size(), sizes.size(), views.size()}));
  for (std::size_t i = 0; i < n; ++i) {
    const auto& b = bufs[i];
    if (b.size() < offset) {
      views[i] = {};
      continue;
    }
    // The view ends at the packet's size or the buffer's end, whichever is nearer: a 100-byte
    // buffer with offset 16 and size 90 gives 84 bytes.
    views[i] = base::ParsePacketView(b.subspan(
        offset, std::min(b.size() - offset, static_cast<std::size_t>(std::max(sizes[i], 0)))));
  }
  return r;
}

wgtun::IOResult WrappingTUN::WriteViews(int queue, wgtun::Buffers bufs, std::size_t offset,
                                        std::span<const base::PacketView> views) {
  if (inner_stage_) return inner_stage_->WriteViews(queue, bufs, offset, views);
  return inner_->WriteQueue(queue, bufs, offset);
}

}  // namespace corvane::tunnel
