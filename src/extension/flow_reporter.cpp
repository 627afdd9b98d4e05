/*
 * Tells the daemon which executable opened a TCP connection. Note pushes a SYN into a bounded
 * queue, and a thread of the task group pops it, resolves it to a socket owner and then to an
 * executable, and sends the result as a JSON line. The thread holds its own reference to the
 * queue, so it does not need the FlowSource object to stay alive. The destructor closes the queue
 * without waiting; whoever owns the task group waits for the thread.
 */
#include "extension/flow_reporter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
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
  // The listener must run as the console user whose folder holds the socket; a process of another
  // uid listening there gets no records.
  auto uid = UnixSocketPeer::Uid(s);
  if (!uid || *uid != dir->uid) {
    ::close(s);
    base::log::Error("flow_identity.socket.rejected", {{"reason", "peer_uid_mismatch"}});
    return false;
  }
  // Set only after the peer check, so a non-negative fd_ means a connection whose peer was
  // checked.
  fd_ = s;
  return true;
}

// MSG_NOSIGNAL makes a write to a closed peer return EPIPE instead of raising SIGPIPE, and Send
// needs that error to decide on its second attempt. A short send goes on from off.
int FlowIdentityReporter::WriteAll(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A send that returns 0 sets no errno, so EIO stands for it.
    return n == 0 ? EIO : errno;
  }
  return 0;
}

bool FlowIdentityReporter::Send(const Identity& id) {
  const std::string line = id.Encoded() + "\n";
  // The daemon closes a connection that stayed quiet for a minute: the first record after
  // that finds it gone, and goes again on a fresh connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Read before EnsureConnected, which sets fd_. A failure on a connection made just now is not
    // an idle close, so it gets no second attempt.
    const bool fresh = fd_ < 0;
    if (!EnsureConnected()) return false;
    const int e = WriteAll(line);
    if (e == 0) return true;
    // Part of the line may already be out. Dropping the connection keeps the next record from
    // being joined to that half line.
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
  sockowner::TCPEndpoints e;
  e.v6 = syn.v6;
  std::memcpy(e.local_addr, syn.src, syn.v6 ? 16 : 4);
  std::memcpy(e.remote_addr, syn.dst, syn.v6 ? 16 : 4);
  e.local_port = syn.sport;
  e.remote_port = syn.dport;
  return sockowner::LookUpTCPSocket(e);
}

namespace {

// A failed lookup drops that one record and the loop goes on, since the process may have exited
// before its turn came.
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
