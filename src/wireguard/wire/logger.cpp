/*
 * Turns the device's printf-style log calls into structured records. Emit takes a leading peer and
 * a trailing error out of the message as attributes of their own and formats what is left as the
 * detail. Format and arguments are trimmed in step, so the remaining verbs still match.
 */
#include "wireguard/wire/logger.h"

#include <typeinfo>
#include <vector>

#include "base/log.h"

namespace corvane::wireguard::wire {

namespace {

// Goes by the argument's exact source type, so a string that merely looks like a peer does not
// match.
bool IsPeer(const base::FormatArg& arg) {
  const std::type_info* t = arg.SourceType();
  return t && *t == typeid(device::Peer);
}

// "peer(abcd…wxyz)" -> "abcd…wxyz".
std::string_view PeerKey(std::string_view s) {
  if (s.starts_with("peer(") && s.ends_with(")")) {
    s.remove_prefix(5);
    s.remove_suffix(1);
  }
  return s;
}

// For example, "%v - Failed to send: %v" with a peer and an error gives peer_key, the detail
// "Failed to send" and err.
void Emit(base::LogLevel level, std::string_view message, std::string_view format,
          std::span<const base::FormatArg> args) {
  auto handler = base::log::DefaultHandler();
  if (!handler->Enabled(level)) return;

  std::string_view peer_key;
  if (!args.empty() && IsPeer(args[0]) &&
      (format.starts_with("%v - ") || format.starts_with("%s - "))) {
    peer_key = PeerKey(args[0].StringValue());
    format.remove_prefix(5);
    args = args.subspan(1);
  }
  const base::Error* err = nullptr;
  // A null or empty error is not taken out; it stays an ordinary argument of the detail.
  if (!args.empty() && args.back().kind() == base::FormatArg::Kind::kError &&
      args.back().ErrorValue() && *args.back().ErrorValue() && format.ends_with("%v")) {
    err = args.back().ErrorValue();
    format.remove_suffix(2);
    if (format.ends_with(": ")) format.remove_suffix(2);
    args = args.first(args.size() - 1);
  }

  std::vector<base::LogAttr> attrs;
  attrs.reserve(3);
  if (!peer_key.empty()) attrs.push_back({"peer_key", peer_key});
  // Declared outside the block because attrs is given a view of it, which must hold until Handle
  // returns.
  std::string detail;
  if (!format.empty()) {
    // With no arguments left the format is the text: a stray "%" in it stays as written.
    detail = args.empty() ? std::string(format) : base::VSprintf(format, args.data(), args.size());
    attrs.push_back({"detail", std::string_view(detail)});
  }
  if (err) attrs.push_back({"err", *err});
  handler->Handle(base::LogRecord{std::chrono::system_clock::now(), level, message, {}, attrs});
}

}  // namespace

device::Logger NewDeviceLogger() {
  device::Logger logger;
  logger.errorf = [](std::string_view format, std::span<const base::FormatArg> args) {
    Emit(base::LogLevel::kError, "wireguard.device.error", format, args);
  };
  // Decided once, at creation: enabling debug later does not install verbosef, while disabling it
  // is caught by Emit's own check.
  if (base::log::Enabled(base::LogLevel::kDebug)) {
    logger.verbosef = [](std::string_view format, std::span<const base::FormatArg> args) {
      Emit(base::LogLevel::kDebug, "wireguard.device.verbose", format, args);
    };
  }
  return logger;
}

}  // namespace corvane::wireguard::wire
