#include "wireguard/tun/native_tun.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/format.h"
#include "netlink/rtnl.h"
#include "wireguard/tun/offload.h"

namespace corvane::wireguard::tun {
namespace {

constexpr char kCloneDevice[] = "/dev/net/tun";
constexpr std::size_t kMaxNameLen = IFNAMSIZ - 1;
constexpr std::uint32_t kClosedBit = 1u << 31;

const base::Error ErrShortBuffer = base::Error::New("short buffer");
const base::Error ErrShortWrite = base::Error::New("short write");

// UDP segmentation; newer than the system's headers. The kernel takes both or neither.
constexpr unsigned kTunFUso4 = 0x20;
constexpr unsigned kTunFUso6 = 0x40;
constexpr unsigned kTunFTso = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
// What is asked of TUNSETOFFLOAD, best first: a kernel refuses the whole request when it
// does not know one flag.
constexpr unsigned kOffloadTries[] = {
    kTunFTso | kTunFUso4 | kTunFUso6,
    kTunFTso,
    TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6,
    TUN_F_CSUM,
};

base::Error Errno(int e) {
  return base::Error::FromErrno(e);
}

base::Error CloseFd(int fd) {
  if (fd < 0 || ::close(fd) == 0) return {};
  return Errno(errno);
}

void CopyName(ifreq& ifr, std::string_view name) {
  std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), kMaxNameLen));
}

std::string NameOf(const ifreq& ifr) {
  return std::string(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
}

struct NameRequest {
  std::string ifname;  // what TUNSETIFF is given
  bool kernel_picks = false;
};

bool OffloadWanted(const TunOptions& opts) {
  if (!opts.offload) return false;
  const char* env = std::getenv("CORVANE_TUN_OFFLOAD");
  if (env == nullptr) return true;
  const std::string_view v(env);
  return !(v == "0" || v == "false" || v == "off" || v == "no");
}

// Sets up a descriptor opened with IFF_VNET_HDR: the header layout, then as many offloads as
// the kernel grants.
base::Result<NativeTun::Offloads> ConfigureVnet(int fd, bool want) {
  int size = static_cast<int>(offload::kVirtioNetHdrLen);
  if (::ioctl(fd, TUNSETVNETHDRSZ, &size) < 0) {
    // Ten bytes is also the kernel's default; only another size is a problem.
    const int e = errno;
    int current = 0;
    if (::ioctl(fd, TUNGETVNETHDRSZ, &current) < 0 || current != size) {
      return base::Errorf("failed to set the virtio-net header size: %w", Errno(e));
    }
  }
  NativeTun::Offloads got;
  got.vnet_hdr = true;
  if (!want) {
    // A descriptor handed to us may have offloads on from before.
    ::ioctl(fd, TUNSETOFFLOAD, 0ul);
    return got;
  }
  for (unsigned flags : kOffloadTries) {
    if (::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(flags)) == 0) {
      got.csum = true;
      got.tso4 = (flags & TUN_F_TSO4) != 0;
      got.tso6 = (flags & TUN_F_TSO6) != 0;
      got.uso = (flags & kTunFUso4) != 0;
      return got;
    }
  }
  ::ioctl(fd, TUNSETOFFLOAD, 0ul);
  return got;
}

base::Result<NameRequest> ParseName(std::string_view name) {
  auto bad = [name](std::string_view why) {
    return base::Errorf("invalid interface name %q: %s", name, why);
  };
  if (name.empty()) return bad("empty");
  if (name.size() > kMaxNameLen) return bad("longer than 15 bytes");
  if (name == "." || name == "..") return bad("reserved");
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '/' || c == ':') return bad(base::Sprintf("contains %q", std::string(1, c)));
    if (std::isspace(b)) return bad("contains white space");
    if (b < 0x20 || b == 0x7f) return bad("contains a control character");
  }
  if (const auto pct = name.find('%'); pct != std::string_view::npos) {
    // The kernel's own rule: one "%d" and no other '%'.
    if (pct + 1 >= name.size() || name[pct + 1] != 'd' ||
        name.find('%', pct + 2) != std::string_view::npos) {
      return bad("a template holds exactly one %d and no other '%'");
    }
    return NameRequest{std::string(name), true};
  }
  if (std::isdigit(static_cast<unsigned char>(name.back()))) {
    return NameRequest{std::string(name), false};
  }
  if (name.size() + 2 > kMaxNameLen) return bad("prefix leaves no room for a unit number");
  return NameRequest{std::string(name) + "%d", true};
}

void WriteNameFile(const std::string& name) {
  const char* path = std::getenv("WG_TUN_NAME_FILE");
  if (path == nullptr || *path == '\0') return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0400);
  if (fd < 0) return;
  const std::string line = name + "\n";
  if (::write(fd, line.data(), line.size()) < 0) {
    // Nothing relies on the file; a failure is ignored.
  }
  ::close(fd);
}

enum class Wait { kReady, kWoken };

// Waits until fd is readable (or reports an error, which the next read returns) or wake_fd
// was signalled.
base::Result<Wait> WaitReadable(int fd, int wake_fd) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Errno(errno);
    }
    if (fds[1].revents != 0) return Wait::kWoken;
    if (fds[0].revents != 0) return Wait::kReady;
  }
}

}  // namespace

// Registers a call that uses the descriptors; false once Close has begun.
class NativeTun::Use {
 public:
  explicit Use(std::atomic<std::uint32_t>& uses)
      : uses_(uses), ok_((uses.fetch_add(1) & kClosedBit) == 0) {}
  ~Use() {
    if (uses_.fetch_sub(1) == (kClosedBit | 1)) uses_.notify_all();
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  explicit operator bool() const { return ok_; }

 private:
  std::atomic<std::uint32_t>& uses_;
  const bool ok_;
};

NativeTun::NativeTun(const std::vector<int>& fds, std::string name, Offloads offloads)
    : tun_fd_(fds.at(0)), offloads_(offloads), name_(std::move(name)) {
  for (int fd : fds) {
    auto q = std::make_unique<Queue>();
    q->fd = fd;
    if (offloads_.vnet_hdr)
      q->reader = std::make_unique<VnetReader>(VnetReader::Options{}, counters_);
    queues_.push_back(std::move(q));
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

NativeTun::~NativeTun() {
  (void)Close();  // closing on the way out: its error changes nothing
}

int NativeTun::BatchSize() const {
  if (offloads_.tso4 || offloads_.tso6 || offloads_.uso) return offload::kMaxSegments;
  return 1;
}

NativeTun::Stats NativeTun::GetStats() const {
  Stats s;
  s.reads = counters_.reads.load(std::memory_order_relaxed);
  s.writes = writes_.load(std::memory_order_relaxed);
  s.dropped = counters_.dropped.load(std::memory_order_relaxed);
  s.copied = counters_.copied.load(std::memory_order_relaxed);
  return s;
}

int NativeTun::File() const {
  return (uses_.load() & kClosedBit) ? -1 : tun_fd_;
}

base::Error NativeTun::Start(int mtu) {
  // Sockets belong to the network namespace of the thread that makes them: the interface is
  // looked up and watched in the caller's.
  ctl_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (ctl_fd_ < 0) return Errno(errno);
  ifreq ifr{};
  CopyName(ifr, name_);
  if (::ioctl(ctl_fd_, SIOCGIFINDEX, &ifr) < 0) {
    return base::Errorf("failed to find interface %s: %w", name_, Errno(errno));
  }
  ifindex_ = ifr.ifr_ifindex;

  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return Errno(errno);

  auto watch = netlink::LinkWatcher::Open();
  if (!watch) return watch.error();
  link_watch_ = std::move(*watch);
  // A new interface announces nothing by itself; asking now makes the first state arrive at
  // once.
  if (base::Error err = link_watch_->Request(ifindex_)) return err;

  try {
    listener_ = std::thread([this] { RouteListener(); });
  } catch (const std::system_error& e) {
    return Errno(e.code().value());
  }

  if (mtu > 0) return SetMTU(mtu);
  return {};
}

bool NativeTun::Emit(Event ev) {
  return events_.Send(ev, ctx_);
}

void NativeTun::RouteListener() {
  bool up = false;
  std::uint32_t mtu = 0;
  while (!ctx_.Done()) {
    auto notices = link_watch_->Read();
    if (!notices) {
      const base::Error& err = notices.error();
      if (err.IsErrno(EAGAIN) || err.IsErrno(EWOULDBLOCK)) {
        auto waited = WaitReadable(link_watch_->Fd(), wake_fd_);
        if (!waited) {
          errors_.TryPush(base::Errorf("route listener: %w", waited.error()));
          break;
        }
        if (*waited == Wait::kWoken) break;
        continue;
      }
      if (err.IsErrno(ENOBUFS)) {
        // The kernel dropped messages for us; the current state makes up for them.
        if (base::Error req = link_watch_->Request(ifindex_)) {
          errors_.TryPush(req);
          break;
        }
        continue;
      }
      errors_.TryPush(base::Errorf("route listener: %w", err));
      break;
    }
    bool stop = false;
    for (const netlink::LinkNotice& n : *notices) {
      if (stop) break;
      if (n.index != ifindex_) continue;
      // A deleted interface is down for good.
      const bool now_up = !n.deleted && n.up;
      if (now_up != up) {
        up = now_up;
        if (!Emit(up ? kEventInterfaceUp : kEventInterfaceDown)) stop = true;
      }
      if (!stop && n.mtu && *n.mtu != mtu) {
        mtu = *n.mtu;
        if (!Emit(kEventMtuChanged)) stop = true;
      }
    }
    if (stop) break;
  }
  events_.Close();
}

std::string NativeTun::CurrentName() {
  ifreq ifr{};
  const bool ok = ::ioctl(tun_fd_, TUNGETIFF, &ifr) == 0;
  const int e = errno;
  std::lock_guard<std::mutex> lk(name_mu_);
  if (ok) {
    name_ = NameOf(ifr);
  } else {
    errors_.TryPush(base::Errorf("unable to read the name of %s: %w", name_, Errno(e)));
  }
  return name_;
}

base::Result<std::string> NativeTun::Name() {
  Use use(uses_);
  if (use) return CurrentName();
  std::lock_guard<std::mutex> lk(name_mu_);
  return name_;
}

base::Result<int> NativeTun::MTU() {
  Use use(uses_);
  if (!use) {
    std::lock_guard<std::mutex> lk(name_mu_);
    return base::Errorf("failed to get MTU on %s: %w", name_, ErrDeviceClosed);
  }
  const std::string name = CurrentName();
  ifreq ifr{};
  CopyName(ifr, name);
  if (::ioctl(ctl_fd_, SIOCGIFMTU, &ifr) < 0) {
    return base::Errorf("failed to get MTU on %s: %w", name, Errno(errno));
  }
  return ifr.ifr_mtu;
}

base::Error NativeTun::SetMTU(int mtu) {
  Use use(uses_);
  if (!use) {
    std::lock_guard<std::mutex> lk(name_mu_);
    return base::Errorf("failed to set MTU on %s: %w", name_, ErrDeviceClosed);
  }
  const std::string name = CurrentName();
  ifreq ifr{};
  CopyName(ifr, name);
  ifr.ifr_mtu = mtu;
  if (::ioctl(ctl_fd_, SIOCSIFMTU, &ifr) < 0) {
    return base::Errorf("failed to set MTU on %s: %w", name, Errno(errno));
  }
  return {};
}

IOResult NativeTun::Read(Buffers bufs, std::span<int> sizes, std::size_t offset) {
  return ReadQueue(0, bufs, sizes, offset);
}

IOResult NativeTun::ReadQueue(int queue, Buffers bufs, std::span<int> sizes, std::size_t offset) {
  Use use(uses_);
  if (!use) return {0, ErrDeviceClosed};
  if (queue < 0 || static_cast<std::size_t>(queue) >= queues_.size()) return {0, Errno(EINVAL)};
  if (queue == 0) {
    if (auto err = errors_.TryPop()) return {0, std::move(*err)};
  }
  if (bufs.empty() || sizes.empty()) return {0, ErrShortBuffer};
  if (offset >= bufs[0].size()) return {0, ErrShortBuffer};
  Queue& q = *queues_[static_cast<std::size_t>(queue)];
  if (!q.reader) return ReadPlain(q, bufs, sizes, offset);
  return q.reader->Read(q.fd, bufs, sizes, offset, [this, fd = q.fd] { return WaitForPacket(fd); });
}

base::Error NativeTun::WaitForPacket(int fd) {
  auto waited = WaitReadable(fd, wake_fd_);
  if (!waited) return waited.error();
  if (*waited == Wait::kWoken) return ErrDeviceClosed;
  return {};
}

IOResult NativeTun::ReadPlain(Queue& q, Buffers bufs, std::span<int> sizes, std::size_t offset) {
  // The packet is read straight into its place.
  const std::span<std::uint8_t> buf = bufs[0];
  for (;;) {
    const ssize_t n = ::read(q.fd, buf.data() + offset, buf.size() - offset);
    if (n > 0) {
      counters_.reads.fetch_add(1, std::memory_order_relaxed);
      sizes[0] = static_cast<int>(n);
      return {1, {}};
    }
    if (n == 0) return {0, {}};
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) return {0, Errno(e)};
    if (base::Error err = WaitForPacket(q.fd)) return {0, err};
  }
}

IOResult NativeTun::Write(Buffers bufs, std::size_t offset) {
  return WriteQueue(0, bufs, offset);
}

IOResult NativeTun::WriteQueue(int queue, Buffers bufs, std::size_t offset) {
  Use use(uses_);
  if (!use) return {0, ErrDeviceClosed};
  if (queue < 0 || static_cast<std::size_t>(queue) >= queues_.size()) return {0, Errno(EINVAL)};
  const int fd = queues_[static_cast<std::size_t>(queue)]->fd;
  return offloads_.vnet_hdr ? WriteVnet(fd, bufs, offset) : WritePlain(fd, bufs, offset);
}

IOResult NativeTun::WritePlain(int fd, Buffers bufs, std::size_t offset) {
  for (std::size_t i = 0; i < bufs.size(); ++i) {
    const int index = static_cast<int>(i);
    if (offset > bufs[i].size()) return {index, ErrShortBuffer};
    const std::span<const std::uint8_t> pkt = bufs[i].subspan(offset);
    const int version = pkt.empty() ? 0 : pkt[0] >> 4;
    if (version != 4 && version != 6) return {index, Errno(EAFNOSUPPORT)};
    for (;;) {
      // One write is one packet, so concurrent writers never interleave.
      writes_.fetch_add(1, std::memory_order_relaxed);
      const ssize_t n = ::write(fd, pkt.data(), pkt.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {index, Errno(errno)};
      if (static_cast<std::size_t>(n) != pkt.size()) return {index, ErrShortWrite};
      break;
    }
  }
  return {static_cast<int>(bufs.size()), {}};
}

namespace {

// Each writing thread plans with its own scratch, so concurrent Writes share nothing.
struct WriteScratch {
  offload::Coalescer coalescer;
  std::vector<iovec> iov;
};

WriteScratch& ThreadWriteScratch() {
  thread_local WriteScratch scratch;
  return scratch;
}

}  // namespace

IOResult NativeTun::WriteVnet(int fd, Buffers bufs, std::size_t offset) {
  // Packets behind a bad one are not written, as in the plain mode.
  std::size_t limit = bufs.size();
  base::Error stop;
  for (std::size_t i = 0; i < bufs.size(); ++i) {
    if (offset > bufs[i].size()) {
      stop = ErrShortBuffer;
    } else {
      const int version = bufs[i].size() == offset ? 0 : bufs[i][offset] >> 4;
      if (version != 4 && version != 6) stop = Errno(EAFNOSUPPORT);
    }
    if (stop) {
      limit = i;
      break;
    }
  }

  WriteScratch& scratch = ThreadWriteScratch();
  offload::MergeKinds kinds;
  kinds.tcp4 = offloads_.tso4;
  kinds.tcp6 = offloads_.tso6;
  kinds.udp4 = kinds.udp6 = offloads_.uso;
  kinds.verify_checksums = offloads_.verify_merged;
  scratch.coalescer.Plan(bufs.first(limit), offset, kinds);

  int written = 0;
  for (const offload::Coalescer::Group& g : scratch.coalescer.Groups()) {
    const std::span<std::uint8_t> first = bufs[static_cast<std::size_t>(g.first)];
    std::uint8_t* pkt = first.data() + offset;
    const std::size_t len = first.size() - offset;
    offload::VirtioNetHdr hdr = g.hdr;  // sent from here when there is no room in front
    std::vector<iovec>& iov = scratch.iov;
    iov.clear();
    if (offset >= sizeof(hdr)) {
      std::memcpy(pkt - sizeof(hdr), &hdr, sizeof(hdr));
      iov.push_back({pkt - sizeof(hdr), sizeof(hdr) + len});
    } else {
      iov.push_back({&hdr, sizeof(hdr)});
      iov.push_back({pkt, len});
    }
    std::size_t total = sizeof(hdr) + len;
    // The kernel gathers the members' payloads behind the first packet; nothing is copied.
    for (int i = scratch.coalescer.Next(g.first); i >= 0; i = scratch.coalescer.Next(i)) {
      const std::span<std::uint8_t> b = bufs[static_cast<std::size_t>(i)];
      const std::size_t skip = offset + g.hdr_len;
      iov.push_back({b.data() + skip, b.size() - skip});
      total += b.size() - skip;
    }
    for (;;) {
      writes_.fetch_add(1, std::memory_order_relaxed);
      const ssize_t n = iov.size() == 1 ? ::write(fd, iov[0].iov_base, iov[0].iov_len)
                                        : ::writev(fd, iov.data(), static_cast<int>(iov.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {written, Errno(errno)};
      if (static_cast<std::size_t>(n) != total) return {written, ErrShortWrite};
      break;
    }
    written += g.count;
  }
  return {written, stop};
}

base::Error NativeTun::Close() {
  std::lock_guard<std::mutex> lk(close_mu_);
  if (closed_) return {};
  closed_ = true;

  std::uint32_t uses = uses_.fetch_or(kClosedBit) | kClosedBit;
  if (wake_fd_ >= 0) {
    // Never read back: the eventfd stays readable and wakes every later poll as well.
    const std::uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof(one)) < 0) {
      // Only fails when the counter would overflow, which one write cannot do.
    }
  }
  cancel_();  // a listener waiting for room in a full event queue gives up
  if (listener_.joinable()) listener_.join();
  events_.Close();

  // Calls already inside return promptly (reads were woken, writes do not block); only then
  // may the descriptors go, or a number reused by another open could be read or written.
  while (uses != kClosedBit) {
    uses_.wait(uses);
    uses = uses_.load();
  }
  base::Error tun_err;
  for (const auto& q : queues_) {
    base::Error err = CloseFd(q->fd);
    if (!tun_err) tun_err = std::move(err);
  }
  link_watch_.reset();
  (void)CloseFd(ctl_fd_);   // closing on the way out: its error changes nothing
  (void)CloseFd(wake_fd_);  // closing on the way out: its error changes nothing
  return tun_err;
}

base::Result<std::unique_ptr<Device>> CreateTUNFromFile(int fd, int mtu, const TunOptions& opts) {
  if (fd < 0) return base::Error::FromErrno(EBADF);
  return CreateTUNFromFiles({fd}, mtu, opts);
}

base::Result<std::unique_ptr<Device>> CreateTUNFromFiles(std::vector<int> fds, int mtu,
                                                         const TunOptions& opts) {
  auto fail = [&fds](base::Error err) {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
    return err;
  };
  if (fds.empty() || std::any_of(fds.begin(), fds.end(), [](int fd) { return fd < 0; }))
    return fail(base::Error::FromErrno(EBADF));
  ifreq ifr{};
  if (::ioctl(fds[0], TUNGETIFF, &ifr) < 0) {
    return fail(base::Errorf("failed to read TUN interface: %w", Errno(errno)));
  }
  std::string name = NameOf(ifr);
  const int flags = ifr.ifr_flags & 0xffff;
  if ((flags & (IFF_TUN | IFF_TAP)) != IFF_TUN) {
    return fail(base::Errorf("%s is not a TUN interface", name));
  }
  // IFF_NO_PI cannot be checked here: TUNGETIFF reports IFF_NOFILTER in the same bit.
  NativeTun::Offloads offloads;
  if ((flags & IFF_VNET_HDR) != 0) {
    // Header size and offloads belong to the interface, not to one queue.
    auto got = ConfigureVnet(fds[0], OffloadWanted(opts));
    if (!got) return fail(base::Errorf("TUN %s: %w", name, got.error()));
    offloads = *got;
    offloads.verify_merged = opts.verify_merged_checksums;
  }
  for (int fd : fds) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0 ||
        ::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
      return fail(Errno(errno));
    }
  }

  std::unique_ptr<NativeTun> dev(new NativeTun(fds, std::move(name), offloads));
  // A device that did not start fully is closed (the descriptors with it) before the error
  // goes back.
  if (base::Error err = dev->Start(mtu)) {
    (void)dev->Close();  // closing on the way out: its error changes nothing
    return err;
  }
  return std::unique_ptr<Device>(std::move(dev));
}

base::Result<std::unique_ptr<Device>> CreateTUN(std::string_view name, int mtu,
                                                const TunOptions& opts) {
  auto req = ParseName(name);
  if (!req) return req.error();
  const int first = ::open(kCloneDevice, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (first < 0) return base::Errorf("failed to open %s: %w", kCloneDevice, Errno(errno));
  const bool offload = OffloadWanted(opts);
  const short mq = opts.queues > 1 ? static_cast<short>(IFF_MULTI_QUEUE) : short{0};
  auto attach = [](int fd, const std::string& ifname, short flags) {
    ifreq ifr{};
    ifr.ifr_flags = flags;
    CopyName(ifr, ifname);
    return ::ioctl(fd, TUNSETIFF, &ifr) == 0 ? 0 : errno;
  };
  // Best first; a kernel refuses what it does not know with EINVAL.
  std::vector<short> tries;
  if (offload) tries.push_back(static_cast<short>(IFF_TUN | IFF_NO_PI | IFF_VNET_HDR | mq));
  tries.push_back(static_cast<short>(IFF_TUN | IFF_NO_PI | mq));
  if (mq != 0) {
    if (offload) tries.push_back(static_cast<short>(IFF_TUN | IFF_NO_PI | IFF_VNET_HDR));
    tries.push_back(static_cast<short>(IFF_TUN | IFF_NO_PI));
  }
  short flags = 0;
  int e = EINVAL;
  for (short f : tries) {
    flags = f;
    e = attach(first, req->ifname, f);
    if (e != EINVAL) break;
  }
  if (e != 0) {
    ::close(first);
    return base::Errorf("failed to create TUN interface %q: %w", name, Errno(e));
  }
  std::vector<int> fds{first};
  if ((flags & IFF_MULTI_QUEUE) != 0) {
    // Further queues attach to the interface by its final name, with the same flags.
    ifreq ifr{};
    if (::ioctl(first, TUNGETIFF, &ifr) == 0) {
      const std::string ifname = NameOf(ifr);
      for (int i = 1; i < opts.queues; ++i) {
        const int fd = ::open(kCloneDevice, O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) break;  // fewer queues still work
        if (attach(fd, ifname, flags) != 0) {
          ::close(fd);
          break;
        }
        fds.push_back(fd);
      }
    }
  }
  auto dev = CreateTUNFromFiles(std::move(fds), mtu, opts);
  if (dev && req->kernel_picks) {
    if (auto final_name = (*dev)->Name()) WriteNameFile(*final_name);
  }
  return dev;
}

}  // namespace corvane::wireguard::tun
