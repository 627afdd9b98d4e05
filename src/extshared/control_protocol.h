#pragma once
// The tunnel host's control socket, as the host reads it and its clients (the application,
// scripts/extension-ctl) write it. One request per connection: the client sends it and shuts
// its sending side down; the reply follows, then the end.
//
//   request                                    reply
//   "start\n" + {"options": {...}, "providerConfiguration": {...},
//                "kind": "app-traffic", "wait": false, "configuration": ID}
//                                              "ok", "error:bad-settings" or "error:..."
//   "stop <reason> [<kind>]"                   "ok"
//   "message\n" + tunnel settings JSON         "ok", "error:bad-settings" or "error:..."
//   "configurations [<kind>]"                  "ok\n" + {"configurations": [...]}
//   "save\n" + a configuration                 "ok\n" + the configuration as stored
//   "load <id>"                                "ok\n" + the configuration
//   "remove <id>"                              "ok"
//   "status"                                   "ok\n" + {"packet-tunnel": 1, "app-traffic": 1}
//   "events"                                   "ok\n", then one event per line until either
//                                              side closes
//
// Every member of a start body is optional: the kind is the packet tunnel's, a start waits
// for its result unless "wait" is false (then "ok" means it is under way, and the outcome
// arrives as status events). Events: {"event":"status","kind":"packet-tunnel","status":3}
// and {"event":"configurations","kind":"app-traffic"}.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "extshared/configuration.h"

namespace corvane::extshared {

inline constexpr std::size_t kMaxRequest = 1 << 20;
// Options a start takes: text keys, text values (others are left out).
inline constexpr std::size_t kMaxStartOptions = 32;

struct ControlRequest {
  enum class Command {
    kStart,
    kStop,
    kMessage,
    kConfigurations,
    kSave,
    kLoad,
    kRemove,
    kStatus,
    kEvents,
  };
  Command command = Command::kStatus;
  ProviderKind kind = ProviderKind::kPacketTunnel;  // start, stop
  std::optional<ProviderKind> only;                 // configurations: one kind, or both
  int stop_reason = 0;
  bool wait = true;
  std::map<std::string, std::string> options;
  std::map<std::string, std::string> provider_configuration;
  std::string configuration_id;       // start: the configuration it runs, when the client names one
  std::string message;                // the settings a message carries, unread here
  TunnelConfiguration configuration;  // save
  std::string identifier;             // load, remove
};

// The request's bytes; an error says what is wrong with them (the host answers
// "error:bad-request" with it in the log).
base::Result<ControlRequest> ParseControlRequest(std::string_view request);
// The bytes a client sends for request.
std::string EncodeControlRequest(const ControlRequest& request);

// A start body alone ({"options": ...}); an empty text is a start with nothing.
base::Result<ControlRequest> ParseStartBody(std::string_view body);

struct ControlReply {
  bool ok = false;
  std::string body;   // after "ok\n"
  std::string error;  // after "error:"
};
ControlReply ParseControlReply(std::string_view reply);

struct ControlEvent {
  enum class Type { kStatus, kConfigurations };
  Type type = Type::kStatus;
  ProviderKind kind = ProviderKind::kPacketTunnel;
  VPNStatus status = VPNStatus::kInvalid;
  friend bool operator==(const ControlEvent&, const ControlEvent&) = default;
};
// One line's JSON, without the line end.
std::string EncodeControlEvent(const ControlEvent& event);
std::optional<ControlEvent> ParseControlEvent(std::string_view line);

}  // namespace corvane::extshared
