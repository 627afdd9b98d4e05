/*
 * Each transport socket goes through Control, which either sets a mark or binds the socket to an
 * outgoing interface. The choice comes from one trial with SO_MARK, is kept in mode_state for the
 * whole process, and needs no setup call. When binding, a route lookup picks the interface, with
 * the cached default route of the address family as fallback. That cache fills on first use and
 * changes later through RefreshInterfaces, so sockets bound earlier keep their old interface.
 */
#include "sockmark/sockmark.h"

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/format.h"
#include "base/log.h"
#include "base/netip.h"
#include "netlink/rtnl.h"

namespace corvane::sockmark {

namespace log = base::log;

namespace {

// -1 until decided, else the Mode's value.
std::atomic<int> mode_state{-1};
std::once_flag mode_logged;
std::once_flag bind_refused_logged;

// The default routes' interfaces while binding; loaded on first use.
std::mutex refresh_mu;
// Set once Load has run, even if both dumps failed; the slots then stay 0 until RefreshInterfaces
// reads again.
std::atomic<bool> loaded{false};
std::atomic<int> default4{0};
std::atomic<int> default6{0};

// The first family whose socket opens decides, so a host without IPv4 is still tested through
// IPv6. Nothing but EPERM selects binding; any other setsockopt failure keeps kMark, and Mark then
// reports it for the real socket.
Mode Probe() {
  for (int family : {AF_INET, AF_INET6}) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    const std::uint32_t mark = kMark;
    const int rc = ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    // Saved before close, which may overwrite errno.
    const int e = errno;
    ::close(fd);
    return rc != 0 && e == EPERM ? Mode::kBindInterface : Mode::kMark;
  }
  return Mode::kMark;  // no socket at all: nothing to keep out either
}

std::string InterfaceName(int ifindex) {
  if (ifindex <= 0) return "";
  char name[IF_NAMESIZE] = {};
  // An interface that has gone since its index was read is shown by number, so the log line still
  // identifies it.
  if (::if_indextoname(static_cast<unsigned>(ifindex), name) == nullptr)
    return base::Sprintf("%d", ifindex);
  return name;
}

const char* FamilyName(int family) {
  return family == AF_INET ? "inet" : "inet6";
}

// Reads both families' default interfaces; true when one changed. Changes are logged unless
// this is the first load, which LogMode reports.
bool Load(bool log_changes) {
  // Held across lookup and store, so a slower load cannot put an older answer over a newer one.
  std::lock_guard lk(refresh_mu);
  bool changed = false;
  for (int family : {AF_INET, AF_INET6}) {
    auto found = netlink::DefaultRouteInterface(family);
    // A failed dump leaves the last answer in place.
    if (!found) continue;
    std::atomic<int>& slot = family == AF_INET ? default4 : default6;
    // Swapping returns the old index for the comparison and the log: 2 replaced by 3 counts as a
    // change, 2 by 2 does not.
    const int before = slot.exchange(*found);
    if (before == *found) continue;
    changed = true;
    if (log_changes) {
      log::Info("sockmark.interface.changed", {{"family", FamilyName(family)},
                                               {"from", InterfaceName(before)},
                                               {"to", InterfaceName(*found)}});
    }
  }
  loaded.store(true);
  return changed;
}

void EnsureLoaded() {
  // Two first callers may both get here; the mutex runs their loads one after the other.
  if (!loaded.load()) Load(false);
}

base::Error Mark(int fd) {
  const std::uint32_t mark = kMark;
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0) return {};
  const int e = errno;
  if (e == EPERM) return {};
  return base::Errorf("set socket mark: %w", base::Error::FromErrno(e));
}

base::Error Bind(std::string_view address, int fd) {
  int family = 0;
  socklen_t len = sizeof family;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &len) != 0)
    return base::Errorf("socket family: %w", base::Error::FromErrno(errno));
  // Sockets of other families, such as Unix ones, have no route to follow and stay unbound.
  if (family != AF_INET && family != AF_INET6) return {};

  int ifindex = -1;
  if (auto ap = base::AddrPort::Parse(address); ap.ok() && !ap->Addr().IsUnspecified()) {
    const base::Addr dst = ap->Addr().Unmap();
    if (dst.IsLoopback()) return {};
    // Asking with kMark makes the lookup skip the tunnel's table, as the policy rule does for
    // marked traffic; otherwise the answer could be the tunnel itself.
    if (auto route = netlink::RouteGet(dst, kMark); route.ok()) {
      if (route->local) return {};
      ifindex = route->ifindex;
    }
    family = dst.Is4() ? AF_INET : AF_INET6;
  }
  // Still -1 when the address is unknown, does not parse or has no route answer.
  if (ifindex <= 0) ifindex = DefaultInterface(family);
  if (ifindex <= 0) return {};  // no route out at all: nothing to keep apart
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &ifindex, sizeof ifindex) == 0) return {};
  const int e = errno;
  if (e == EPERM || e == ENOPROTOOPT) {
    // A kernel before 5.7 keeps the option to privileged processes: no way to keep out.
    std::call_once(bind_refused_logged, [&] {
      log::Warn("sockmark.bind_interface.refused", {{"err", base::Error::FromErrno(e)}});
    });
    return {};
  }
  return base::Errorf("bind socket to %s: %w", InterfaceName(ifindex), base::Error::FromErrno(e));
}

}  // namespace

Mode CurrentMode() {
  int m = mode_state.load();
  if (m < 0) {
    int expected = -1;
    // Several threads may probe at once, but the first result stored wins and the reload hands
    // that same mode to all of them.
    mode_state.compare_exchange_strong(expected, static_cast<int>(Probe()));
    m = mode_state.load();
  }
  return static_cast<Mode>(m);
}

std::string_view ModeName(Mode mode) {
  return mode == Mode::kMark ? "mark" : "bind_interface";
}

void LogMode() {
  std::call_once(mode_logged, [] {
    const Mode mode = CurrentMode();
    if (mode == Mode::kMark) {
      log::Info("sockmark.mode", {{"mode", ModeName(mode)}});
      return;
    }
    EnsureLoaded();
    log::Info("sockmark.mode", {{"mode", ModeName(mode)},
                                {"interface4", InterfaceName(default4.load())},
                                {"interface6", InterfaceName(default6.load())}});
  });
}

base::Error Control(std::string_view /*network*/, std::string_view address, int fd) {
  if (CurrentMode() == Mode::kMark) return Mark(fd);
  return Bind(address, fd);
}

bool RefreshInterfaces() {
  if (CurrentMode() == Mode::kMark) return false;
  // Read before Load sets the flag. A first load moves the slots from 0 to, say, 2, which is no
  // change for callers because no socket was bound by an earlier answer.
  const bool first = !loaded.load();
  const bool changed = Load(!first);
  return changed && !first;
}

int DefaultInterface(int family) {
  EnsureLoaded();
  // Any family other than AF_INET6 gets the IPv4 interface.
  return family == AF_INET6 ? default6.load() : default4.load();
}

base::Result<std::uint32_t> MarkOf(int fd) {
  std::uint32_t mark = 0;
  socklen_t len = sizeof mark;
  if (::getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &len) != 0)
    return base::Errorf("get socket mark: %w", base::Error::FromErrno(errno));
  return mark;
}

base::Result<int> BoundInterfaceOf(int fd) {
  int ifindex = 0;
  socklen_t len = sizeof ifindex;
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &ifindex, &len) != 0)
    return base::Errorf("get bound interface: %w", base::Error::FromErrno(errno));
  return ifindex;
}

namespace internal {
void SetModeForTest(Mode mode) {
  // Replaces a mode already decided too; the loaded interfaces and the once-only log flags stay as
  // they are.
  mode_state.store(static_cast<int>(mode));
}
}  // namespace internal

}  // namespace corvane::sockmark
