#include "extension/flow_reporter.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/json.h"
#include "base/log.h"
#include "base/task_group.h"
#include "extension/shared_directory.h"
#include "extension/unix_socket.h"

namespace corvane::extension {

std::string FlowIdentityReporter::Identity::Encoded() const {
  base::JsonWriter w;
  w.SetEscapeHTML(false);
  w.BeginObject();
  w.Key("proto").Uint(proto);
  w.Key("remoteAddr").String(remote_addr);
  w.Key("remotePort").Uint(remote_port);
  if (remote_host) w.Key("remoteHost").String(*remote_host);
  w.Key("appBundleID").String(app_bundle_id);
  w.EndObject();
  return w.Take();
}

FlowIdentityReporter::~FlowIdentityReporter() {
  Disconnect();
}

void FlowIdentityReporter::Disconnect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool FlowIdentityReporter::EnsureConnected() {
  if (fd_ >= 0) return true;
  auto dir = DaemonSharedDirectory::ForConsoleUser();
  if (!dir) {
    base::log::Error("flow_identity.report.skipped", {{"reason", "no_console_user"}});
    return false;
  }
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  if (ConnectToUnixPath(s, dir->path + "/flow_id.sock") != 0) {
    const int e = errno;
    ::close(s);
    base::log::Error("flow_identity.socket.connect_failed", {{"errno", e}});
    return false;
  }
  auto uid = UnixSocketPeer::Uid(s);
  if (!uid || *uid != dir->uid) {
    ::close(s);
    base::log::Error("flow_identity.socket.rejected", {{"reason", "peer_uid_mismatch"}});
    return false;
  }
  fd_ = s;
  return true;
}

int FlowIdentityReporter::WriteAll(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n == 0 ? EIO : errno;
  }
  return 0;
}

bool FlowIdentityReporter::Send(const Identity& id) {
  const std::string line = id.Encoded() + "\n";
  // The daemon closes a connection that stayed quiet for a minute: the first record after
  // that finds it gone, and goes again on a fresh connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool fresh = fd_ < 0;
    if (!EnsureConnected()) return false;
    const int e = WriteAll(line);
    if (e == 0) return true;
    Disconnect();
    if (fresh || (e != EPIPE && e != ECONNRESET)) return false;
  }
  return false;
}

std::string RemoteAddrText(const OutboundSyn& syn) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(syn.v6 ? AF_INET6 : AF_INET, syn.dst, buf, sizeof buf);
  return buf;
}

base::Result<SocketOwner> LookUpTCPSocket(const OutboundSyn& syn) {
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return base::Error::Wrap("sock_diag", base::Error::FromErrno(errno));
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = syn.v6 ? AF_INET6 : AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(syn.sport);
  msg.req.id.idiag_dport = htons(syn.dport);
  const std::size_t alen = syn.v6 ? 16 : 4;
  std::memcpy(msg.req.id.idiag_src, syn.src, alen);
  std::memcpy(msg.req.id.idiag_dst, syn.dst, alen);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    const int e = errno;
    ::close(nl);
    return base::Error::Wrap("sock_diag", base::Error::FromErrno(e));
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(nl, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  const int e = errno;
  ::close(nl);
  if (n < 0) return base::Error::Wrap("sock_diag", base::Error::FromErrno(e));
  int len = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      return base::Error::Wrap("sock_diag", base::Error::FromErrno(-err->error));
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      return SocketOwner{d->idiag_uid, d->idiag_inode};
    }
  }
  return base::Error::New("sock_diag: no socket");
}

base::Result<std::string> ExecutableOfSocket(std::uint64_t inode, uid_t uid) {
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = ::opendir("/proc");
  if (!proc) return base::Error::Wrap("/proc", base::Error::FromErrno(errno));
  std::string found;
  while (dirent* ent = ::readdir(proc)) {
    if (ent->d_name[0] < '1' || ent->d_name[0] > '9') continue;
    const std::string base_path = std::string("/proc/") + ent->d_name;
    struct stat st {};
    if (::stat(base_path.c_str(), &st) != 0 || st.st_uid != uid) continue;
    DIR* fds = ::opendir((base_path + "/fd").c_str());
    if (!fds) continue;
    bool match = false;
    char link[64];
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      const ssize_t n = ::readlinkat(::dirfd(fds), f->d_name, link, sizeof link - 1);
      if (n > 0 && static_cast<std::size_t>(n) == want.size() &&
          std::memcmp(link, want.data(), want.size()) == 0) {
        match = true;
        break;
      }
    }
    ::closedir(fds);
    if (!match) continue;
    std::string exe(4096, '\0');
    const ssize_t n = ::readlink((base_path + "/exe").c_str(), exe.data(), exe.size());
    if (n > 0) {
      exe.resize(static_cast<std::size_t>(n));
      found = std::move(exe);
      break;
    }
  }
  ::closedir(proc);
  if (found.empty()) return base::Error::New("no process holds the socket");
  return found;
}

namespace {

void RunFlowSource(base::Context ctx, std::shared_ptr<base::BoundedQueue<OutboundSyn>> queue) {
  FlowIdentityReporter reporter;
  while (auto syn = queue->Pop(ctx)) {
    auto owner = LookUpTCPSocket(*syn);
    if (!owner) {
      base::log::Debug("flow_identity.lookup_failed", {{"err", owner.error()}});
      continue;
    }
    auto exe = ExecutableOfSocket(owner->inode, owner->uid);
    if (!exe) {
      base::log::Debug("flow_identity.lookup_failed", {{"err", exe.error()}});
      continue;
    }
    FlowIdentityReporter::Identity id;
    id.remote_addr = RemoteAddrText(*syn);
    id.remote_port = syn->dport;
    id.app_bundle_id = std::move(*exe);
    reporter.Send(id);
  }
}

}  // namespace

FlowSource::FlowSource(base::TaskGroup& tasks)
    : queue_(std::make_shared<base::BoundedQueue<OutboundSyn>>(kQueue)) {
  auto q = queue_;
  if (auto err = tasks.SpawnThread([q](base::Context ctx) { RunFlowSource(std::move(ctx), q); })) {
    base::log::Error("flow_identity.source.start_failed", {{"err", err}});
  }
}

FlowSource::~FlowSource() {
  queue_->Close();
}

void FlowSource::Note(const OutboundSyn& syn) {
  queue_->TryPush(syn);
}

}  // namespace corvane::extension
