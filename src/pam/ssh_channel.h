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
extern const base::Error ErrSubsystemNotRecordable;

// The recorder of a member's "session" channel: when the program starts (Begin), what the
// target shows (Output), the terminal's size. Recordings are written by the recording
// code; this object decides what goes in.
class ChannelRecorder {
 public:
  explicit ChannelRecorder(sshSession& s) : session_(s) {}

  // Stops the channel with a message to the member (set by Splice).
  std::function<void(std::string)> kill;

  void SetPTY(std::string term, std::uint32_t cols, std::uint32_t rows);
  void Resize(std::uint32_t cols, std::uint32_t rows);
  base::Error Begin(std::string_view command, bool sftp, bool transfer);
  void Reset();
  // stream -1: from the member; 0 and 1: the target's output and error.
  base::Error Output(int stream, std::span<const std::uint8_t> data);
  // A recording is being made (recording mode not "off").
  bool Records() const;
  void Close();

 private:
  sshSession& session_;
  mutable std::mutex mu_;
  std::string term_;
  std::uint32_t cols_ = 0, rows_ = 0;
  bool has_pty_ = false;
  bool started_ = false;
  bool transfer_ = false;
};

// Relays one channel until it is finished: up is the member's side, down the target's.
asio::awaitable<void> Splice(sshSession& s, std::shared_ptr<ssh::Channel> up,
                             std::shared_ptr<ssh::Channel> down,
                             std::shared_ptr<ChannelRecorder> rec);

}  // namespace corvane::pam
