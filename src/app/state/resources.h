#pragma once
// The resources slice of the app's state: what an access request came to, and the words the
// access-request sheet shows for each way a request can fail.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "app/display/resources.h"
#include "app/state/services.h"

namespace corvane::app::state {

// The outcome of the last access request sent from this app, for the account it was sent for.
struct AccessRequestRecord {
  enum class Result { kApproved, kPending, kFailed };
  std::string resource_id;
  Result result = Result::kPending;
  // kFailed: the console's failure, when it was one.
  std::optional<ConsoleFailure> failure;
  // kFailed: what the sheet shows for it.
  std::string failure_text;
  // The account generation it was sent in: a record of an earlier account is not shown.
  std::uint64_t account_generation = 0;
  friend bool operator==(const AccessRequestRecord&, const AccessRequestRecord&) = default;
};

// The sheet's line for a failed request: the console's own message (with a hint for a plan
// that lacks the feature), the pending-request and sign-in texts, else a generic one.
std::string AccessRequestFailureText(const std::exception_ptr& error);

}  // namespace corvane::app::state
