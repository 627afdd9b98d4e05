#pragma once
// Exec, attach and port-forward streams of the Kubernetes proxy. Exec and attach of pods are
// relayed only over the Kubernetes channel subprotocols of WebSocket, which the gateway can read,
// and recorded as terminal recordings: each WebSocket message carries one channel (1 stdout and
// 2 stderr recorded, 3 the final status, 4 a terminal resize from the client).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pam/recording.h"
#include "pam/wstap.h"

namespace corvane::pam {

// Whether protocol (lower case) is one the gateway can record; base64 tells whether its
// messages are Base64 text.
bool RecordableProtocol(std::string_view protocol, bool* base64 = nullptr);

// The subprotocols to offer the API server out of the member's header values: bearer tokens
// carried as subprotocols never go upstream, and for exec and attach (interactive) only the
// recordable ones survive. Order and letter case stay as received.
std::vector<std::string> StreamProtocols(const std::vector<std::string>& offered, bool interactive);

struct ChannelMessage {
  int channel = 0;
  std::string data;
};
// The channel and data of one message; none for an empty message or bad Base64.
std::optional<ChannelMessage> ChannelData(std::span<const std::uint8_t> message, bool base64);

// What ends a stream the gateway cut between messages: a Status on channel 3 (a JSON Status
// for the v4 and v5 protocols, the text for older ones) and a close frame with code 1000.
std::string StreamClosingFrames(std::string_view protocol, bool base64, std::string_view message);

// "alice@prod $ kubectl exec ns1/web-0 -- sh -c ls", the command cut at 256 bytes.
std::string StreamTitle(std::string_view user, std::string_view resource_name,
                        std::string_view subresource, std::string_view ns, std::string_view pod,
                        const std::vector<std::string>& command);

// Whom a stream recorder belongs to.
struct StreamOwner {
  std::string session_id;
  std::string resource_id;
  std::string resource_name;
  // Told the recording's name once its header is written.
  std::function<void(std::string_view)> note_recording;
};

// The recorder of one exec or attach stream. The server tap belongs to the API server → member
// copy task, the client tap to the other one; the mutex serialises everything that reaches
// the recording.
class StreamRecorder {
 public:
  StreamRecorder(StreamOwner owner, std::unique_ptr<Recording> rec, bool tty, std::string title);

  // The stream is relaying with the protocol the API server selected (lower case).
  void Start(std::string_view selected);
  WsTap& ServerTap() { return server_tap_; }
  WsTap& ClientTap() { return client_tap_; }
  // After the server tap cut the stream: logs why and gives the frames to send the member
  // (none when the cut split a message or the API server had already sent its status).
  std::string EndStream();
  // Finishes the recording; its name when the header was written, else empty.
  std::string Close();
  // For a stream that never relayed: the recording file goes.
  void Discard();

 private:
  void ServerMessage(std::span<const std::uint8_t> m);
  void ServerUnparsable();
  void ClientMessage(std::span<const std::uint8_t> m);
  void OpenLocked();
  // What the recording could not take is not shown either.
  void OutputFailedLocked(const base::Error& err);

  const StreamOwner owner_;
  std::string protocol_;
  bool base64_ = false;
  const bool tty_;
  CastHeader header_;
  WsTap server_tap_;
  WsTap client_tap_;
  std::mutex mu_;
  std::unique_ptr<Recording> rec_;
  bool header_done_ = false;
  bool opened_ = false;
  base::Error failure_;
  bool saw_error_ = false;
};

}  // namespace corvane::pam
