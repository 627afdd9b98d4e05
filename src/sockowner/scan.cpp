/*
 * Finds which processes of a user hold which sockets by joining two sources on the socket inode.
 * Netlink sock_diag dumps give the sockets with addresses and inodes, and the descriptor links
 * under /proc give the inodes each process holds. ScanUser lists sockets first, walks the
 * processes for those inodes and keeps the sockets that found a holder; LookUpTCPSocket and
 * ExecutableOfSocket do the same two steps for one connection. Both sources change while they are
 * read, so most failures are counted in ScanCounts and the scan goes on with what it has.
 */
#include "sockowner/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace corvane::sockowner {
namespace {

// The kernel fills dump datagrams up to 32 KiB; room for more, so none is cut.
constexpr std::size_t kDatagram = 64 * 1024;
// TIME_WAIT and NEW_SYN_RECV entries belong to no descriptor: not asked for.
constexpr std::uint32_t kTCPStates = ~((1u << 6) | (1u << 12));

// Closes its descriptor on every return path; a negative value means the open failed and is left
// alone.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// A netlink socket for sock_diag whose reads give up after a while: a dump never stalls, but
// a scan must never hang on one.
int OpenDiag() {
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return -1;
  // Two seconds per read. When they pass, recvmsg fails and ReadDump ends the dump.
  timeval tv{2, 0};
  ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return nl;
}

struct DiagRequest {
  nlmsghdr nlh;
  inet_diag_req_v2 req;
};

bool SendDiag(int nl, const void* msg, std::size_t size) {
  // A zero nl_pid addresses the kernel; ReceiveDiag checks the sender for the same value.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t n;
  do {
    n = ::sendto(nl, msg, size, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(size);
}

// One datagram from the kernel (messages from anyone else are not taken). -1 with errno on
// failure, 0 for a datagram that was dropped (cut or not the kernel's).
ssize_t ReceiveDiag(int nl, std::uint8_t* buf, std::size_t size) {
  sockaddr_nl from{};
  iovec iov{buf, size};
  msghdr mh{};
  mh.msg_name = &from;
  mh.msg_namelen = sizeof from;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  ssize_t n;
  do {
    n = ::recvmsg(nl, &mh, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  // A truncated datagram would end in the middle of a message, so all of it is discarded.
  if ((mh.msg_flags & MSG_TRUNC) != 0 || from.nl_pid != 0) return 0;
  return n;
}

// Reads a dump's answer into out. False when the kernel refused the request.
bool ReadDump(int nl, std::uint8_t protocol, std::uint8_t* buf, std::vector<Socket>& out,
              ScanCounts& counts) {
  for (;;) {
    const ssize_t n = ReceiveDiag(nl, buf, kDatagram);
    // A timeout or read error ends the dump but returns true, since the kernel did not refuse the
    // form: DumpAllTCP then keeps the partial list and does not start over.
    if (n < 0) {
      ++counts.misses;
      return true;
    }
    // The sockets of this datagram are lost, but the end message is still to come, so reading goes
    // on.
    if (n == 0) {
      ++counts.misses;
      continue;
    }
    const DumpStep step = ParseDiagDatagram(
        std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)), protocol, out, counts);
    if (step != DumpStep::kMore) return step == DumpStep::kDone;
  }
}

void Dump(std::uint8_t family, std::uint8_t protocol, std::uint8_t* buf, std::vector<Socket>& out,
          ScanCounts& counts) {
  // A socket of its own per dump: one that failed half way leaves nothing for the next.
  Fd nl(OpenDiag());
  if (nl.fd < 0) {
    ++counts.misses;
    return;
  }
  DiagRequest msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = family;
  msg.req.sdiag_protocol = protocol;
  // The state mask is meant for TCP; for UDP every state is requested.
  msg.req.idiag_states = protocol == IPPROTO_TCP ? kTCPStates : ~0u;
  if (!SendDiag(nl.fd, &msg, sizeof msg)) {
    ++counts.misses;
    return;
  }
  // The result can be ignored, because a refusal was already counted as a miss while parsing.
  ReadDump(nl.fd, protocol, buf, out, counts);
}

// Every TCP socket of both families in one pass over the kernel's tables, which are shared by
// the families (a dump per family walks them twice): the older request form, whose dump is
// not limited to one family. False when the kernel does not take it.
bool DumpAllTCP(std::uint8_t* buf, std::vector<Socket>& out, ScanCounts& counts) {
  Fd nl(OpenDiag());
  // No miss is counted here or on a failed send: the caller falls back to Dump, which counts its
  // own failures.
  if (nl.fd < 0) return false;
  struct {
    nlmsghdr nlh;
    inet_diag_req req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = TCPDIAG_GETSOCK;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.nlh.nlmsg_seq = 1;
  msg.req.idiag_family = AF_INET;
  msg.req.idiag_states = kTCPStates;
  if (!SendDiag(nl.fd, &msg, sizeof msg)) return false;
  // Remembers the state before the attempt. A refusal puts it back, so the per-family dumps that
  // follow neither duplicate sockets nor inherit a miss for a form the kernel merely does not
  // know.
  const std::size_t before = out.size();
  const ScanCounts kept = counts;
  if (ReadDump(nl.fd, IPPROTO_TCP, buf, out, counts)) return true;
  out.resize(before);
  counts = kept;
  return false;
}

// The inode of a "socket:[N]" descriptor link.
std::optional<std::uint64_t> SocketInode(const char* link, std::size_t n) {
  constexpr std::string_view kPrefix = "socket:[";
  // Ten characters at least, as in "socket:[5]": the prefix of eight, one digit and the bracket.
  // The length comes from readlink, which adds no terminating zero.
  if (n < kPrefix.size() + 2 || std::memcmp(link, kPrefix.data(), kPrefix.size()) != 0 ||
      link[n - 1] != ']') {
    return std::nullopt;
  }
  std::uint64_t inode = 0;
  const char* first = link + kPrefix.size();
  const char* last = link + n - 1;
  auto [end, ec] = std::from_chars(first, last, inode);
  // Zero is refused because ParseDiagDatagram drops sockets without an inode, so it could match
  // nothing.
  if (ec != std::errc() || end != last || inode == 0) return std::nullopt;
  return inode;
}

bool IsPid(const char* name, pid_t& pid) {
  // Skips "self", "." and other names in /proc without parsing them; a number too large for pid_t
  // fails in from_chars.
  if (name[0] < '1' || name[0] > '9') return false;
  const char* last = name + std::strlen(name);
  auto [end, ec] = std::from_chars(name, last, pid);
  return ec == std::errc() && end == last && pid > 0;
}

// Reads one process through its /proc entry's handle. False when it was dropped.
bool ReadProcess(int pid_fd, pid_t pid, const WalkOptions& options, ProcessTable& table,
                 std::vector<Holder>& mine, ScanCounts& counts) {
  // The vector is reused between processes; after a true return it holds this process's matches
  // alone, which WalkProcesses relies on to count what was found.
  mine.clear();
  const int fd_dir = ::openat(pid_fd, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_dir < 0) {
    ++counts.misses;
    return false;
  }
  // On success the stream owns fd_dir and closedir closes it; on failure it must be closed by
  // hand.
  DIR* fds = ::fdopendir(fd_dir);
  if (fds == nullptr) {
    ::close(fd_dir);
    ++counts.misses;
    return false;
  }
  ++counts.processes;
  // Ample for a socket link: prefix, up to 20 digits and the bracket come to 29 bytes.
  char link[64];
  bool cut = false;
  for (;;) {
    // readdir returns null both at the end and on an error, and a cleared errno is what tells them
    // apart.
    errno = 0;
    dirent* f = ::readdir(fds);
    if (f == nullptr) {
      cut = errno != 0;  // the process ended while its descriptors were listed
      break;
    }
    if (f->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(fd_dir, f->d_name, link, sizeof link);
    if (n < 0) {  // closed since it was listed
      ++counts.misses;
      continue;
    }
    ++counts.descriptors;
    auto inode = SocketInode(link, static_cast<std::size_t>(n));
    // Filtering here means that a process without a wanted socket never has its executable read.
    if (!inode || (options.wanted != nullptr && !options.wanted->contains(*inode))) continue;
    mine.push_back({*inode, pid});
  }
  ::closedir(fds);
  // A partial listing is dropped whole; nothing of this process has reached the table yet.
  if (cut) {
    ++counts.misses;
    return false;
  }
  // Holding no wanted socket is a normal outcome, not a miss, and adds nothing to the table.
  if (mine.empty()) return true;
  if (options.after_descriptors) options.after_descriptors(pid);
  // Through the same handle: a process that ended (its pid perhaps reused) fails here.
  char exe[4096];
  const ssize_t n = ::readlinkat(pid_fd, "exe", exe, sizeof exe);
  // A link that fills the buffer exactly may have been cut, so it is not accepted as a path.
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof exe) {
    ++counts.misses;
    return false;
  }
  auto path = ExecutableOfLink(std::string_view(exe, static_cast<std::size_t>(n)));
  if (!path) {
    ++counts.misses;
    return false;
  }
  // Executable and holders go in together, after every check has passed. Each pid among the
  // holders therefore has a path, which ExecutableOfSocket depends on.
  table.executables.emplace(pid, std::string(*path));
  table.holders.insert(table.holders.end(), mine.begin(), mine.end());
  return true;
}

}  // namespace

// Appends the sockets of one datagram, which may carry several messages. kMore asks the caller for
// the next datagram, kDone marks the end of the dump and kFailed a refusal. Sockets appended
// before a failure stay in out, so undoing them is up to the caller.
DumpStep ParseDiagDatagram(std::span<const std::uint8_t> datagram, std::uint8_t protocol,
                           std::vector<Socket>& out, ScanCounts& counts) {
  const std::uint8_t* p = datagram.data();
  std::size_t left = datagram.size();
  while (left > 0) {
    nlmsghdr h;
    if (left < sizeof h) {  // a cut header
      ++counts.misses;
      break;
    }
    // Copied out because the buffer is plain bytes with no alignment promised for the struct.
    std::memcpy(&h, p, sizeof h);
    // With a wrong length the start of the next message is unknown, so the rest of the datagram is
    // given up.
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > left) {
      ++counts.misses;
      break;
    }
    const std::uint8_t* body = p + NLMSG_HDRLEN;
    const std::size_t body_len = h.nlmsg_len - std::min<std::size_t>(h.nlmsg_len, NLMSG_HDRLEN);
    switch (h.nlmsg_type) {
      case NLMSG_DONE:
        return DumpStep::kDone;
      case NLMSG_ERROR: {
        nlmsgerr e{};
        if (body_len >= sizeof(int)) std::memcpy(&e.error, body, sizeof(int));
        // The length test keeps an error message too short to hold a code from passing as an ack
        // with code 0.
        if (e.error == 0 && body_len >= sizeof(int)) return DumpStep::kDone;  // an ack
        ++counts.misses;
        return DumpStep::kFailed;
      }
      case SOCK_DIAG_BY_FAMILY:
      case TCPDIAG_GETSOCK: {  // the answer to the older request form
        inet_diag_msg m;
        if (body_len < sizeof m) {
          ++counts.misses;
          // Leaves the switch, not the loop: the next message is still read.
          break;
        }
        std::memcpy(&m, body, sizeof m);
        if (m.idiag_family != AF_INET && m.idiag_family != AF_INET6) {
          ++counts.misses;
          break;
        }
        if (m.idiag_inode == 0) break;  // no descriptor holds it
        Socket s;
        s.protocol = protocol;
        s.family = m.idiag_family;
        s.state = m.idiag_state;
        // Ports arrive in network byte order; the addresses below keep theirs, as Ntop expects.
        s.local_port = ntohs(m.id.idiag_sport);
        s.remote_port = ntohs(m.id.idiag_dport);
        // All 16 bytes are copied for both families; an IPv4 address sits in the first four.
        std::memcpy(s.local_addr.data(), m.id.idiag_src, 16);
        std::memcpy(s.remote_addr.data(), m.id.idiag_dst, 16);
        s.uid = m.idiag_uid;
        s.inode = m.idiag_inode;
        out.push_back(s);
        break;
      }
      default:
        ++counts.misses;
        break;
    }
    // Messages start on 4-byte boundaries: a length of 73 steps 76. The last one may lack its
    // padding, so the step can exceed what is left, and the check below keeps the subtraction from
    // wrapping.
    const std::size_t step = NLMSG_ALIGN(h.nlmsg_len);
    if (step >= left) break;
    p += step;
    left -= step;
  }
  return DumpStep::kMore;
}

std::vector<Socket> ListSockets(ScanCounts& counts, Protocols protocols) {
  std::vector<Socket> out;
  // One buffer serves all dumps, which run one after another.
  std::vector<std::uint8_t> buf(kDatagram);
  if (protocols.tcp && !DumpAllTCP(buf.data(), out, counts)) {
    for (std::uint8_t family : {AF_INET, AF_INET6})
      Dump(family, IPPROTO_TCP, buf.data(), out, counts);
  }
  if (protocols.udp) {
    for (std::uint8_t family : {AF_INET, AF_INET6})
      Dump(family, IPPROTO_UDP, buf.data(), out, counts);
  }
  counts.sockets += out.size();
  return out;
}

std::optional<std::string_view> ExecutableOfLink(std::string_view link) {
  constexpr std::string_view kDeleted = " (deleted)";
  // The kernel adds " (deleted)" once the file is unlinked, and that path may now name nothing or
  // another program. A file really named that way is refused as well. The result is a view into
  // link and lives no longer than it.
  if (link.empty() || link.front() != '/' || link.ends_with(kDeleted)) return std::nullopt;
  return link;
}

ProcessTable WalkProcesses(uid_t uid, const WalkOptions& options, ScanCounts& counts) {
  ProcessTable table;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    ++counts.misses;
    return table;
  }
  // Belongs to the stream, so closedir ends it too; it must not be closed separately.
  const int proc_fd = ::dirfd(proc);
  std::unordered_set<std::uint64_t> found;
  std::vector<Holder> mine;
  while (dirent* e = ::readdir(proc)) {
    pid_t pid = 0;
    if (!IsPid(e->d_name, pid)) continue;
    struct stat st {};
    if (::fstatat(proc_fd, e->d_name, &st, 0) != 0) {  // already gone
      ++counts.misses;
      continue;
    }
    if (st.st_uid != uid) {
      ++counts.foreign;
      continue;
    }
    // The handle pins this one process: everything later is read through it and cannot slip over
    // to a new process with the same pid.
    Fd pid_fd(::openat(proc_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (pid_fd.fd < 0) {
      ++counts.misses;
      continue;
    }
    // The pid may have gone to another user's process since the stat.
    if (::fstat(pid_fd.fd, &st) != 0 || st.st_uid != uid) {
      ++counts.foreign;
      continue;
    }
    if (!ReadProcess(pid_fd.fd, pid, options, table, mine, counts)) continue;
    if (options.stop_when_all_found && options.wanted != nullptr && !mine.empty()) {
      // A set, since a process may hold one socket through several descriptors. With wanted set,
      // mine contains wanted inodes alone, so the sizes can be compared.
      for (const Holder& h : mine) found.insert(h.inode);
      // Stopping here leaves out further processes that share the same sockets.
      if (found.size() >= options.wanted->size()) break;
    }
  }
  ::closedir(proc);
  // HoldersOf searches by bisection and needs this order.
  std::sort(table.holders.begin(), table.holders.end());
  return table;
}

std::span<const Holder> Scan::HoldersOf(std::uint64_t inode) const {
  const auto& h = processes.holders;
  // Pid 0 sorts before every real pid, so the search lands on the inode's first holder. Without
  // one, the span is empty.
  auto first = std::lower_bound(h.begin(), h.end(), Holder{inode, 0});
  auto last = first;
  while (last != h.end() && last->inode == inode) ++last;
  return {first, last};
}

const std::string* Scan::Executable(pid_t pid) const {
  auto it = processes.executables.find(pid);
  // The pointer refers into the map and is valid while the entry stays there.
  return it == processes.executables.end() ? nullptr : &it->second;
}

Scan ScanUser(uid_t uid, const WalkOptions& options) {
  Scan scan;
  // Listed before the walk, so a socket opened in between is missing from the result, and one
  // closed in between finds no holder and is dropped below.
  std::vector<Socket> all = ListSockets(scan.counts);
  std::unordered_set<std::uint64_t> inodes;
  inodes.reserve(all.size());
  for (const Socket& s : all) inodes.insert(s.inode);
  WalkOptions walk = options;
  // The set is a local that outlives the walk. A caller's own wanted set takes precedence and
  // narrows the scan to its inodes.
  if (walk.wanted == nullptr) walk.wanted = &inodes;
  scan.processes = WalkProcesses(uid, walk, scan.counts);
  scan.sockets.reserve(all.size());
  for (const Socket& s : all) {
    if (!scan.HoldersOf(s.inode).empty()) scan.sockets.push_back(s);
  }
  return scan;
}

base::Result<SocketOwner> LookUpTCPSocket(const TCPEndpoints& e) {
  Fd nl(OpenDiag());
  if (nl.fd < 0) return base::Error::Wrap("sock_diag", base::Error::FromErrno(errno));
  DiagRequest msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without NLM_F_DUMP the kernel looks up this one socket by its addresses and ports.
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = e.v6 ? AF_INET6 : AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(e.local_port);
  msg.req.id.idiag_dport = htons(e.remote_port);
  // IPv4 fills the first four bytes; the other twelve stay zero from the initialisation.
  const std::size_t alen = e.v6 ? 16 : 4;
  std::memcpy(msg.req.id.idiag_src, e.local_addr, alen);
  std::memcpy(msg.req.id.idiag_dst, e.remote_addr, alen);
  // Tells the kernel not to compare the socket's cookie, which is unknown here.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (!SendDiag(nl.fd, &msg, sizeof msg)) {
    return base::Error::Wrap("sock_diag", base::Error::FromErrno(errno));
  }
  std::vector<std::uint8_t> buf(8192);
  const ssize_t n = ReceiveDiag(nl.fd, buf.data(), buf.size());
  if (n < 0) return base::Error::Wrap("sock_diag", base::Error::FromErrno(errno));
  if (n == 0) return base::Error::New("sock_diag: unreadable reply");
  // An exact lookup answers with the socket or an error, never a dump's end.
  const auto* p = buf.data();
  nlmsghdr h;
  if (static_cast<std::size_t>(n) < sizeof h) return base::Error::New("sock_diag: short reply");
  std::memcpy(&h, p, sizeof h);
  if (h.nlmsg_len < sizeof h || h.nlmsg_len > static_cast<std::size_t>(n)) {
    return base::Error::New("sock_diag: short reply");
  }
  if (h.nlmsg_type == NLMSG_ERROR && h.nlmsg_len >= NLMSG_LENGTH(sizeof(int))) {
    int error = 0;
    std::memcpy(&error, p + NLMSG_HDRLEN, sizeof error);
    // The kernel sends errno values negated: -2 becomes 2, ENOENT. A code of zero or above does
    // not fit a lookup's answer and is reported as EPROTO.
    return base::Error::Wrap("sock_diag", base::Error::FromErrno(error < 0 ? -error : EPROTO));
  }
  if (h.nlmsg_type == SOCK_DIAG_BY_FAMILY && h.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    inet_diag_msg m;
    std::memcpy(&m, p + NLMSG_HDRLEN, sizeof m);
    // An inode of 0 is passed on as it is, unlike in ParseDiagDatagram.
    return SocketOwner{m.idiag_uid, m.idiag_inode};
  }
  return base::Error::New("sock_diag: no socket");
}

base::Result<std::string> ExecutableOfSocket(std::uint64_t inode, uid_t uid) {
  const std::unordered_set<std::uint64_t> wanted{inode};
  WalkOptions options;
  options.wanted = &wanted;
  // One inode is wanted, so the walk ends at the first process holding it and the holders all
  // belong to that process.
  options.stop_when_all_found = true;
  ScanCounts counts;
  ProcessTable table = WalkProcesses(uid, options, counts);
  // Also the outcome when a holder exists but was dropped, for example because its executable was
  // deleted or it belongs to another uid.
  if (table.holders.empty()) return base::Error::New("no process holds the socket");
  return table.executables.at(table.holders.front().pid);
}

}  // namespace corvane::sockowner
