/*
 * Turns text lines into calls on the shared AppState and gives one reply per recognised line.
 * Favourites and sign-in commands reply before returning, while a valid access request runs as a
 * task on ex and replies when it ends. Lookups read the state through Peek, and an unrecognised
 * line returns false without a reply.
 */
#include "resource_commands.h"

#include "app/display/resources.h"
#include "app/task.h"
#include "base/strings.h"

namespace corvane::cmd {

namespace {

using app::state::AppState;
using app::state::ResourceItem;

// Returns a copy, so the caller's item does not depend on the list staying unchanged.
std::optional<ResourceItem> FindResource(const AppState& state, const std::string& id) {
  for (const auto& r : state.resources.Peek()) {
    if (r.id == id) return r;
  }
  return std::nullopt;
}

// "ID DURATION REASON" as the sheet sends it: the reason trimmed, "-" for no duration.
void RequestAccess(const std::string& args, const std::shared_ptr<AppState>& state,
                   const boost::asio::any_io_executor& ex,
                   const std::function<void(std::string)>& answer) {
  const std::size_t a = args.find(' ');
  // A missing first space carries npos into b, so the one check below covers both. For "r1 1h need
  // logs", a is 2 and b is 5, giving "r1", "1h" and "need logs"; only the reason may hold spaces.
  const std::size_t b = a == std::string::npos ? a : args.find(' ', a + 1);
  if (b == std::string::npos) return answer("error request-access RESOURCE_ID DURATION REASON");
  const std::string id = args.substr(0, a);
  const std::string duration = args.substr(a + 1, b - a - 1);
  const std::string reason(base::TrimSpace(std::string_view(args).substr(b + 1)));
  auto item = FindResource(*state, id);
  if (!item) return answer("error no resource " + id);
  // The send button stays disabled for a reason of white space alone.
  if (reason.empty()) return answer("error the reason is empty");
  std::optional<std::string> wanted;
  if (duration != "-") wanted = duration;
  // The task captures copies because the request can outlast this call and its reference
  // parameters; the shared pointer keeps the state alive meanwhile.
  app::MainTask::Start(
      ex, [state, item = *item, reason, wanted, answer]() -> boost::asio::awaitable<void> {
        std::string reply;
        try {
          const bool approved = co_await state->RequestResourceAccess(item, reason, wanted);
          reply = approved ? "ok approved" : "ok pending";
        } catch (...) {
          reply = "error " + app::state::AccessRequestFailureText(std::current_exception());
        }
        // Success and failure both arrive here, so answer is called once either way.
        answer(reply);
      });
}

// The kind of sign-in the resource asks for: the pending challenge's when it is this
// resource's (the banner and attention rows), else its row's action.
std::optional<app::display::ResourceReauthentication> ReauthenticationFor(const AppState& state,
                                                                          const std::string& id) {
  const auto& challenge = state.resource_authentication_challenge.Peek();
  // The challenge wins over the row, so this works even when the resource is not in the list.
  if (challenge && challenge->resource_id == id) return state.GetResourceReauthentication();
  auto item = FindResource(state, id);
  if (!item) return std::nullopt;
  const bool pending = state.pending_resource_requests.Peek().contains(id);
  auto status = app::display::RowStatus(
      *item,
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()),
      pending, state.mfa_enrolled.Peek());
  auto action = status ? status->PrimaryAction() : std::nullopt;
  // A row whose main action is something other than signing in counts as asking for none.
  if (!action || !action->IsAuthentication()) return std::nullopt;
  return action->reauthentication;
}

}  // namespace

bool ResourceCommand(const std::string& line, const std::shared_ptr<AppState>& state,
                     const boost::asio::any_io_executor& ex,
                     const std::function<void(std::string)>& answer) {
  if (line.starts_with("request-access ")) {
    // Fifteen is the length of the prefix with its space. The reply, even for an error, comes from
    // RequestAccess, so none is given here.
    RequestAccess(line.substr(15), state, ex, answer);
    return true;
  }
  if (line.starts_with("toggle-favorite ")) {
    state->ToggleFavoriteResource(line.substr(16));
    answer("ok");
    return true;
  }
  if (line.starts_with("reauthenticate ")) {
    const std::string id = line.substr(15);
    auto kind = ReauthenticationFor(*state, id);
    if (!kind) {
      answer("error " + id + " asks for no sign-in");
    } else {
      state->StartResourceReauthentication(id, *kind);
      answer("ok");
    }
    return true;
  }
  if (line == "cancel-reauthentication") {
    state->CancelResourceReauthentication();
    answer("ok");
    return true;
  }
  return false;
}

}  // namespace corvane::cmd
