#pragma once
// The parts of the account, connection and feedback routes that decide a reply from a
// controller's result, apart from the route table so that they can be checked on their own.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "daemon/api.h"
#include "daemon/controllers.h"

namespace corvane::daemon {

class StateStore;

// The reply of a failed enrolment.
Reply EnrollFailureResponse(const base::Error& err);
// The reply of a failed Exit Network selection.
Reply ExitSelectionFailure(const base::Error& err);
// The reply of a failed feedback (logs the last case).
Reply FeedbackFailure(const base::Error& err);

// 1 to 64 bytes of ASCII letters, digits, ".", "_", ":" and "-".
bool DiagnosticToken(std::string_view text);

// The diagnostics object, keys in alphabetical order.
std::string FeedbackDiagnostics(const StateStore& store, const std::vector<NetCheckResult>& relays,
                                const std::optional<ExitNetworkStatus>& exit, base::SystemTime now);

inline constexpr std::size_t kFeedbackLimit = 4000;
// The message check: the trimmed message, or the 400 reply.
struct FeedbackMessage {
  std::string text;
  std::optional<Reply> refusal;
};
FeedbackMessage CheckFeedbackMessage(std::string_view message);

}  // namespace corvane::daemon
