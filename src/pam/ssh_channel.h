#pragma once
// One relayed SSH channel: data both ways, the requests of both sides, and the order of
// end-of-file, exit status and close towards the member; the recorder's hooks on a member's
// session channel. For the SSH proxy's .cpp files (it brings in Asio).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "pam/proxy.h"
#include "pam/ssh_async.h"

namespace corvane::pam {

// "the gateway can only record the sftp subsystem"
extern const base::Error errSubsystemNotRecordable;

// The recorder of a member's "session" channel: when the program starts (begin), what the
// target shows (output), the terminal's size. Recordings are written by the recording
// code; this object decides what goes in.
class channelRecorder {
 public:
  explicit channelRecorder(sshSession& s) : session_(s) {}

  // Stops the channel with a message to the member (set by splice).
  std::function<void(std::string)> kill;

  void setPTY(std::string term, std::uint32_t cols, std::uint32_t rows);
  void resize(std::uint32_t cols, std::uint32_t rows);
  base::Error begin(std::string_view command, bool sftp, bool transfer);
  void reset();
  // stream -1: from the member; 0 and 1: the target's output and error.
  base::Error output(int stream, std::span<const std::uint8_t> data);
  // A recording is being made (recording mode not "off").
  bool records() const;
  void close();

 private:
  sshSession& session_;
  mutable std::mutex mu_;
  std::string term_;
  std::uint32_t cols_ = 0, rows_ = 0;
  bool hasPTY_ = false;
  bool started_ = false;
  bool transfer_ = false;
};

// Relays one channel until it is finished: up is the member's side, down the target's.
asio::awaitable<void> splice(sshSession& s, std::shared_ptr<ssh::Channel> up,
                             std::shared_ptr<ssh::Channel> down,
                             std::shared_ptr<channelRecorder> rec);

}  // namespace corvane::pam
