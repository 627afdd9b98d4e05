#include "tunnel/stages.h"

#include <algorithm>

namespace corvane::tunnel {

namespace wgtun = wireguard::tun;

wgtun::IOResult WrappingTUN::Read(wgtun::Buffers bufs, std::span<int> sizes, std::size_t offset) {
  if (readViews_.size() < bufs.size()) readViews_.resize(bufs.size());
  return ReadViews(bufs, sizes, offset, std::span(readViews_).first(bufs.size()));
}

wgtun::IOResult WrappingTUN::Write(wgtun::Buffers bufs, std::size_t offset) {
  // Several receiving threads write at once: each keeps its own views.
  thread_local std::vector<base::PacketView> views;
  views.resize(bufs.size());
  for (std::size_t i = 0; i < bufs.size(); ++i) {
    views[i] = bufs[i].size() >= offset ? base::ParsePacketView(bufs[i].subspan(offset))
                                        : base::PacketView{};
  }
  return WriteViews(bufs, offset, views);
}

wgtun::IOResult WrappingTUN::ReadViews(wgtun::Buffers bufs, std::span<int> sizes,
                                       std::size_t offset, std::span<base::PacketView> views) {
  if (innerStage_) return innerStage_->ReadViews(bufs, sizes, offset, views);
  wgtun::IOResult r = inner_->Read(bufs, sizes, offset);
  const std::size_t n = std::min<std::size_t>(r.n > 0 ? static_cast<std::size_t>(r.n) : 0,
                                              std::min({bufs.size(), sizes.size(), views.size()}));
  for (std::size_t i = 0; i < n; ++i) {
    const auto& b = bufs[i];
    if (b.size() < offset) {
      views[i] = {};
      continue;
    }
    views[i] = base::ParsePacketView(b.subspan(
        offset, std::min(b.size() - offset, static_cast<std::size_t>(std::max(sizes[i], 0)))));
  }
  return r;
}

wgtun::IOResult WrappingTUN::WriteViews(wgtun::Buffers bufs, std::size_t offset,
                                        std::span<const base::PacketView> views) {
  if (innerStage_) return innerStage_->WriteViews(bufs, offset, views);
  return inner_->Write(bufs, offset);
}

}  // namespace corvane::tunnel
