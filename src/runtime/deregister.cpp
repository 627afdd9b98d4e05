/*
 * Collects the device states of the current account and of the parked ones, then asks the control
 * plane to delete each device in turn. Loading comes first, and the runtime starts only when at
 * least one usable account was found. A failed load or removal is remembered for the exit status
 * while the remaining accounts still get their turn. The label and in-use helpers supply wording
 * only and make no calls.
 */
#include "runtime/deregister.h"

#include <openssl/ssl.h>

#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "agent/client.h"
#include "agent/errors.h"
#include "base/context.h"
#include "base/format.h"
#include "base/runtime.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "logvalue/logvalue.h"

namespace corvane::runtime {

namespace {

constexpr std::string_view kRemovalHint =
    "Delete it under Devices in the Admin Console. A Gateway isn't listed there: delete it on "
    "the Gateways page with Delete Gateway first, then delete the device under Devices.";

// Text from the control plane or the state files, printed to a terminal: control and other
// unprintable characters (escape sequences, bidirectional overrides) become '?', so a server
// cannot rewrite or hide what the user reads.
std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const base::DecodedRune d = base::DecodeRune(text);
    // A genuine U+FFFD in the text decodes to the same rune but takes three bytes, so the size of
    // 1 is what marks a malformed byte.
    const bool invalid = d.rune == base::kRuneError && d.size == 1;
    if (invalid || (d.rune != U' ' && !logvalue::IsPrintable(d.rune))) {
      out.push_back('?');
    } else {
      out.append(text.substr(0, d.size));
    }
    text.remove_prefix(d.size);
  }
  return out;
}

// The client needs both values to act for a device. A state lacking either is skipped silently and
// does not count as a failure.
bool TakesPart(const agent::State& s) {
  return !s.device_id.empty() && !s.device_token.empty();
}

std::string Underscores(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '_') c = ' ';
  }
  return out;
}

// One account's removal: prints exactly one line; true when the device is gone.
bool DeregisterAccount(base::Runtime& rt, const agent::State& state, bool several,
                       const std::string& version, const LineWriter& out) {
  const std::string label = Printable(DeregisterAccountLabel(state, several));
  auto client =
      agent::NewClient(rt, state.controlplane_url, state.device_token, state.device_id, version);
  // Each account gets a fresh deadline, so one slow control plane does not use up the time of the
  // next.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kDeregisterTimeout);
  const base::Error err = client->DeleteDevice(ctx);
  cancel();
  if (!err) {
    out(base::Sprintf("corvane: removed this device from %s.\n", label));
    return true;
  }
  // With the credentials refused, nothing here tells whether the device still exists, so this
  // counts as not removed.
  if (err.Is(agent::ErrDeviceTokenInvalid)) {
    out(base::Sprintf(
        "corvane: this device's credentials for %s are no longer valid. If it's still in the "
        "Admin Console: %s\n",
        label, kRemovalHint));
    return false;
  }
  // Both the status and the code must match; a 409 with another code gets the general line below.
  if (const auto* ce = err.As<agent::ControlplaneError>();
      ce != nullptr && ce->status == 409 && ce->code == "device_in_use") {
    out(base::Sprintf("corvane: couldn't remove this device from %s because %s\n", label,
                      InUseCleanup(ce->blockers)));
    return false;
  }
  out(base::Sprintf("corvane: couldn't remove this device from %s (%s). %s\n", label,
                    Printable(err.Message()), kRemovalHint));
  return false;
}

}  // namespace

// With several accounts, the tenant name wins over the slug: "Acme" with email E gives "Acme (E)",
// and "Acme" without one stays as is. The device id is the last resort.
std::string DeregisterAccountLabel(const agent::State& state, bool several) {
  if (!several) return "your network";
  const std::string& name = !state.tenant_name.empty() ? state.tenant_name : state.tenant_slug;
  if (!name.empty()) return state.email.empty() ? name : name + " (" + state.email + ")";
  if (!state.email.empty()) return state.email;
  return "device " + state.device_id;
}

// The result completes a sentence ending in "because". Subjects and actions grow in step, in the
// order of the blockers: "gateway" and "exit_node" begin "it's a Gateway and an Exit Node".
std::string InUseCleanup(const std::vector<std::string>& blockers) {
  if (blockers.empty()) return "it's still in use. " + std::string(kRemovalHint);
  std::vector<std::string> subjects, actions;
  for (const std::string& b : blockers) {
    if (b == "gateway") {
      subjects.push_back("a Gateway");
      actions.push_back("delete it on the Gateways page with Delete Gateway");
    } else if (b == "exit_node") {
      subjects.push_back("an Exit Node");
      actions.push_back("remove its node from the Exit Network");
    } else {
      const std::string words = Underscores(b);
      subjects.push_back("a " + words);
      actions.push_back("remove it as a " + words);
    }
  }
  return "it's " + base::Join(subjects, " and ") + ". In the Admin Console, " +
         base::Join(actions, ", ") + ", then delete the device under Devices with Delete Device.";
}

int RunDeregister(const std::string& state_dir, const std::string& version, const LineWriter& out) {
  bool failed = false;
  std::vector<agent::State> accounts;

  auto current = agent::LoadState(state_dir);
  if (!current.ok()) {
    out(base::Sprintf("corvane: couldn't read this device's state (%s). %s\n",
                      Printable(current.error().Message()), kRemovalHint));
    // Not a return: the parked accounts are still tried, and the exit status stays 1 even if all
    // of them succeed.
    failed = true;
  } else if (*current && TakesPart(**current)) {
    accounts.push_back(std::move(**current));
  }

  // std::map keeps the profile keys in byte order.
  auto parked = agent::LoadParkedStates(state_dir);
  if (!parked.ok()) {
    out(base::Sprintf(
        "corvane: couldn't read the other signed-in accounts (%s). Delete their devices under "
        "Devices in the Admin Console.\n",
        Printable(parked.error().Message())));
    failed = true;
  } else {
    for (auto& [key, state] : *parked) {
      if (TakesPart(state)) accounts.push_back(std::move(state));
    }
  }

  if (accounts.empty()) {
    // The load failure has already been printed, and saying "isn't signed in" could be untrue.
    if (failed) return 1;
    out("corvane: this machine isn't signed in to a network, so there's no device to remove.\n");
    return 0;
  }

  OPENSSL_init_ssl(0, nullptr);
  auto started = base::Runtime::Start(2);
  if (!started.ok()) {
    out(base::Sprintf("corvane: couldn't start (%s).\n", Printable(started.error().Message())));
    return 1;
  }
  std::unique_ptr<base::Runtime> rt = std::move(*started);
  // Counts only accounts that take part, so a skipped state does not switch the label from "your
  // network" to a name.
  const bool several = accounts.size() > 1;
  for (const agent::State& state : accounts) {
    if (!DeregisterAccount(*rt, state, several, version, out)) failed = true;
  }
  rt->Shutdown();
  return failed ? 1 : 0;
}

}  // namespace corvane::runtime
