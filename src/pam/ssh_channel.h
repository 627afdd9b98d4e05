#pragma once
// One relayed SSH channel: data both ways, the requests of both sides, and the order of
// end-of-file, exit status and close towards the member; the recorder's hooks on a member's
// session channel. For the SSH proxy's .cpp files (it brings in Asio).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "pam/proxy.h"
#include "pam/recording.h"
#include "pam/sftp.h"
#include "pam/ssh_async.h"

namespace corvane::pam {

// "the gateway can only record the sftp subsystem"
extern const base::Error ErrSubsystemNotRecordable;

// The recorder of a member's "session" channel: when the program starts (Begin), what the
// target shows (Output), the terminal's size. Recordings are written by the recording
// code; this object decides what goes in. The member's input is never recorded; an SFTP
// channel's data goes to its transfer watch instead.
class ChannelRecorder {
 public:
  static constexpr std::size_t kMaxEarly = 65536;
  static constexpr std::size_t kMaxTitleCommand = 256;

  explicit ChannelRecorder(SshSession& s) : session_(s) {}

  // Stops the channel with a message to the member (set by Splice).
  std::function<void(std::string)> kill;

  void SetPTY(std::string term, std::uint32_t cols, std::uint32_t rows);
  void Resize(std::uint32_t cols, std::uint32_t rows);
  base::Error Begin(std::string_view command, bool sftp, bool transfer);
  void Reset();
  // stream -1: from the member; 0 and 1: the target's output and error. An error means the
  // data must not be relayed (it could not be recorded or watched).
  base::Error Output(int stream, std::span<const std::uint8_t> data);
  // A recording is being made (recording mode not "off").
  bool Records() const;
  void Close();

 private:
  base::Error CheckSFTP(base::Error err);
  base::Error CheckRecording(base::Error err);
  bool FirstFailure();

  SshSession& session_;
  mutable std::mutex mu_;
  std::string term_;
  std::uint32_t cols_ = 0, rows_ = 0;
  bool has_pty_ = false;
  bool started_ = false;
  bool transfer_ = false;
  std::shared_ptr<Recording> rec_;
  std::shared_ptr<SFTPTap> sftp_;
  std::string early_;
  bool early_lost_ = false;
  std::atomic<std::int64_t> bytes_in_{0};
  std::atomic<std::int64_t> bytes_out_{0};
  std::atomic<bool> failed_{false};  // only the first recording or SFTP failure acts
};

// Relays one channel until it is finished: up is the member's side, down the target's.
asio::awaitable<void> Splice(SshSession& s, std::shared_ptr<ssh::Channel> up,
                             std::shared_ptr<ssh::Channel> down,
                             std::shared_ptr<ChannelRecorder> rec);

}  // namespace corvane::pam
