#pragma once
// Watches an SFTP session (version 3 packets) as it passes through the gateway and writes
// short notes of what the member did with files: downloads and uploads with byte counts,
// removals, renames, new directories, links, attribute changes, listings and failures. The
// data itself is relayed by the channel; the tap only reads it. A stream that does not parse
// as SFTP freezes the tap with ErrNotSFTP, and the channel's recorder closes the channel.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace corvane::pam {

// "the stream isn't SFTP"; every error of the tap wraps it.
extern const base::Error ErrNotSFTP;

// The path in quoted form, cut to 1024 bytes at a character boundary ("…" appended).
std::string QuotePath(std::string_view path);

class SFTPTap {
 public:
  static constexpr std::uint32_t kMaxPacket = 1 << 20;
  static constexpr std::size_t kMaxPending = 4096;
  static constexpr std::size_t kMaxHandles = 4096;

  // Where notes go ("[sftp] " + text); notes made while it is empty are dropped.
  void SetNote(std::function<void(std::string_view)> note);
  // direction 0: from the member (client requests); 1: from the target (server responses).
  // Returns the tap's first error, at once and for good once there is one.
  base::Error Feed(int direction, std::span<const std::uint8_t> data);
  // The channel ended: summaries of the files still open, " (not closed)".
  void Finish();

 private:
  struct Request {
    std::uint8_t op = 0;  // 3 open, 5 read, 11 open directory, 0 noted at once
    std::string path;
    std::string what;  // description when it fails; empty for reads
    std::string handle;
  };
  struct File {
    std::string path;
    bool dir = false;
    std::int64_t read = 0;
    std::int64_t written = 0;
    std::string Summary(std::string_view suffix) const;
  };
  class Reader;

  base::Error RequestLocked(std::string_view packet);
  base::Error ResponseLocked(std::string_view packet);
  base::Error Track(std::uint32_t id, std::uint8_t op, std::string path, std::string what,
                    std::string handle, const Reader& r);
  base::Error Change(std::uint32_t id, std::string what, const Reader& r);
  void Record(std::string_view text);

  std::mutex mu_;
  std::function<void(std::string_view)> note_;
  std::string buf_[2];
  bool started_[2] = {false, false};
  std::unordered_map<std::uint32_t, Request> pending_;
  std::map<std::string, File> handles_;
  base::Error err_;
};

}  // namespace corvane::pam
