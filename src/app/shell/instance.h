#pragma once
// One running application per user: the first claims a lock and listens on a socket in the
// user's runtime folder; a later start asks it to show its dashboard and ends. The request is
// one short fixed command from a process of the same user; anything else is dropped.
//
//   auto claim = InstanceLock::Claim(InstanceLock::DefaultFolder());
//   if (claim->Secondary()) return InstanceLock::AskToReopen(folder) ? 0 : 1;
//   InstanceServer server(ex, std::move(claim), [&] { delegate.Reopen(); });

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string>

#include "app/log.h"
#include "base/error.h"

namespace corvane::app::shell {

// What a second start sends, and what the first answers once it has acted on it.
inline constexpr std::string_view kReopenRequest = "reopen\n";
inline constexpr std::string_view kReopenAnswer = "ok\n";

class InstanceLock {
 public:
  // $XDG_RUNTIME_DIR/net.corvane.Corvane, else the shared folder under the home.
  static std::string DefaultFolder();
  // Makes the folder (0700) and tries its lock. Fails only when the folder cannot be used.
  static base::Result<std::unique_ptr<InstanceLock>> Claim(const std::string& folder);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Another process holds the lock: this one is the second start.
  bool Secondary() const { return fd_ < 0; }
  const std::string& SocketPath() const { return socket_path_; }

  // The second start's request, waiting up to about timeout_ms for the first to listen and
  // answer: true once it has.
  static bool AskToReopen(const std::string& socket_path, int timeout_ms = 5000);

 private:
  InstanceLock(int fd, std::string socket_path) : fd_(fd), socket_path_(std::move(socket_path)) {}
  int fd_;
  std::string socket_path_;
};

// The first start's listener: calls reopen on the main loop for every well-formed request of
// this user. At most a few requests are read at a time, each within a second.
class InstanceServer {
 public:
  static base::Result<std::unique_ptr<InstanceServer>> Listen(boost::asio::any_io_executor ex,
                                                              std::unique_ptr<InstanceLock> lock,
                                                              Logger log,
                                                              std::function<void()> reopen);
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

 private:
  struct State;
  explicit InstanceServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace corvane::app::shell
