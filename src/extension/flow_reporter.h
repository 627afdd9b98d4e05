#pragma once
// Which program opened each overlay connection, told to the daemon on <shared>/flow_id.sock as
// one JSON line per connection:
//   {"proto":6,"remoteAddr":"100.64.0.7","remotePort":443,"appBundleID":"/usr/bin/curl"}
//
// The read pump hands FlowSource each SYN it carries into the overlay (a cheap, never-blocking
// queue push). FlowSource's own thread finds the socket by its addresses and ports through
// sock_diag (uid and inode), the process holding that inode through /proc, and reports the
// process's executable path as the app id.
//
//   FlowSource flows(tasks);                      // tasks: a TaskGroup on the runtime
//   hooks.on_syn = [&](const OutboundSyn& s) { flows.Note(s); };

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/sync.h"
#include "extension/provider.h"
#include "sockowner/scan.h"

namespace corvane::base {
class TaskGroup;
}  // namespace corvane::base

namespace corvane::extension {

class FlowIdentityReporter {
 public:
  struct Identity {
    std::uint8_t proto = 6;
    std::string remote_addr;
    std::uint16_t remote_port = 0;
    std::optional<std::string> remote_host;
    std::string app_bundle_id;
    // One compact JSON object, no line end.
    std::string Encoded() const;
  };

  FlowIdentityReporter() = default;
  ~FlowIdentityReporter();
  FlowIdentityReporter(const FlowIdentityReporter&) = delete;
  FlowIdentityReporter& operator=(const FlowIdentityReporter&) = delete;

  // Sends one record, connecting first when needed (only to a listener run by the console
  // user). A connection the daemon closed while idle is reconnected once and the same record
  // sent again. False when the record was dropped. Blocking; one caller at a time.
  bool Send(const Identity& id);

 private:
  bool EnsureConnected();
  // errno of the failure, 0 on success.
  int WriteAll(const std::string& bytes);
  void Disconnect();

  int fd_ = -1;
};

// The socket of a TCP connection by its local and remote address and port.
using sockowner::SocketOwner;
base::Result<SocketOwner> LookUpTCPSocket(const OutboundSyn& syn);
// The executable of a process holding the socket inode (uid narrows the search), or an error.
using sockowner::ExecutableOfSocket;
// The connection's remote address as text.
std::string RemoteAddrText(const OutboundSyn& syn);

class FlowSource {
 public:
  static constexpr std::size_t kQueue = 1024;
  // Starts the lookup thread in tasks; it ends with the group.
  explicit FlowSource(base::TaskGroup& tasks);
  ~FlowSource();
  FlowSource(const FlowSource&) = delete;
  FlowSource& operator=(const FlowSource&) = delete;

  // Never blocks: a full queue drops the connection (counted).
  void Note(const OutboundSyn& syn);
  std::size_t Dropped() const { return queue_->Dropped(); }

 private:
  std::shared_ptr<base::BoundedQueue<OutboundSyn>> queue_;
};

}  // namespace corvane::extension
