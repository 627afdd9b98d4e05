#pragma once
// The gateway's SSH sessions: an SSH server towards the member that accepts "none" and
// decides by source address and login name, a login to the target with a fresh user
// certificate, and the relay of global requests and channels between the two connections.
//
//   base::TaskGroup tasks(rt.Io().get_executor(), ctx, "pam.ssh");
//   proxy->SetHandlers({.ssh = pam::SshHandler(tasks)});
//
// Each session runs as a coroutine of tasks (its two SSH connections on strands of their own);
// the handler, called on the connection's own thread by Proxy::Handle, waits for it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "pam/proxy.h"

namespace corvane::base {
class TaskGroup;
}  // namespace corvane::base

namespace corvane::pam {

// "corvane: access denied": every refused authentication attempt.
extern const base::Error ErrAccessDenied;

// The handler of SSH sessions for Proxy::SetHandlers. tasks must outlive every call.
std::function<void(const base::Context&, SshSession&)> SshHandler(base::TaskGroup& tasks);

// The access decision for a login name: a reason code and message when refused, and the
// resource now at the session's target when allowed.
struct SshDecision {
  std::string reason;
  std::string message;
  std::optional<Resource> resource;
};
SshDecision Decide(const SshSession& s, std::string_view login);

// "host:port" of a direct-tcpip or forwarded-tcpip channel (the host in brackets when it holds
// a colon); empty for other channels and extra data that does not parse.
std::string ForwardDestination(std::string_view type, std::string_view extra);

// Commands that run a file transfer (scp -t/-f, rsync --server, an SFTP server), and SFTP
// servers; false for anything with shell syntax.
bool IsFileTransfer(std::string_view command);
bool IsSFTPServer(std::string_view command);

// text cut to at most n bytes at a character boundary, with "…" when it was longer.
std::string CutText(std::string_view text, std::size_t n);

}  // namespace corvane::pam
