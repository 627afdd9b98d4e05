/*
 * Answers the daemon client's reads from public fields and turns its writes into text lines. A
 * test sets the fields, runs the client against the object, then checks the collected lines with
 * Called or Names, or compares the list directly. Writes go through Record. A few of them also
 * store what they were given, so a later read by the client sees the effect of its own earlier
 * call. Plain getters leave no line, and neither does the signed-out DNS check, which works out
 * its answer from its arguments.
 */
#pragma once
// A stand-in for the app's state that records every call the daemon client makes, one line
// per call ("name args"), with settable answers for what the client reads.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "app/daemon/app_state.h"

namespace corvane::app::daemon::fakes {

// Nothing here takes a lock, so the client, the hooks and the test's checks must not touch one
// object from several threads at once.
class RecordingAppState : public DaemonClientAppState {
 public:
  // The account field starts from this value, so ApplyConnectionState stores what it gets unless a
  // test swaps in an account that is not authenticated.
  static models::AccountState SignedIn() {
    models::UserInfo user;
    user.subject = "sub-1";
    return models::AccountState::SignedIn(user);
  }

  // Each recorded line is also passed here (the test driver prints them).
  std::function<void(const std::string&)> on_call;
  // Run inside RefreshExitNetworks (a real app state asks the daemon for its exit networks).
  std::function<boost::asio::awaitable<void>()> exit_networks;

  // Lines stay in call order and repeats are kept, so a test can check both sequence and count.
  std::vector<std::string> calls;
  DaemonState daemon = DaemonState::kUnreachable;
  models::AccountState account = SignedIn();
  models::ConnectionState connection;
  // No override advances this number, not even ApplyConnectionState; a test that needs a new
  // revision has to change it itself.
  std::uint64_t connection_revision = 0;
  bool auto_connect = false;
  bool devices_loaded = false;
  bool resources_loaded = false;
  bool connections_loaded = false;
  std::vector<models::ConnectionEntry> connections;

  // This is a plain prefix match, not a match on the whole name: "SetDaemon" is also satisfied by
  // "SetDaemonNeedsReauth true". Add the trailing space or the arguments to tell such calls apart.
  bool Called(std::string_view prefix) const {
    for (const auto& c : calls) {
      if (c.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    // For a line without arguments find gives npos, and substr then returns the whole line, so
    // "MaybeAutoConnect" comes out unchanged.
    for (const auto& c : calls) out.push_back(c.substr(0, c.find(' ')));
    return out;
  }

  DaemonState Daemon() const override { return daemon; }
  void SetDaemon(DaemonState s) override {
    // The value is kept so that Daemon() reports it afterwards. The MarkDaemon calls below only
    // leave a line and do not change this field.
    daemon = s;
    Record("SetDaemon " + std::to_string(static_cast<int>(s)));
  }
  void MarkDaemonReachable() override { Record("MarkDaemonReachable"); }
  void MarkDaemonUnreachable(Duration grace) override {
    // The cast drops fractions of a second, so a grace of 1500 ms is recorded as 1.
    Record("MarkDaemonUnreachable " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(grace).count()));
  }
  void MarkDaemonUnreachableNow() override { Record("MarkDaemonUnreachableNow"); }
  const models::AccountState& Account() const override { return account; }
  const models::ConnectionState& Connection() const override { return connection; }
  std::uint64_t ConnectionRevision() const override { return connection_revision; }
  void SetSignInPolicyReason(std::string reason) override {
    Record("SetSignInPolicyReason " + reason);
  }
  void SetDaemonNeedsReauth(bool v) override { Record("SetDaemonNeedsReauth " + Bool(v)); }
  void ApplyDaemonBlocked(bool blocked, std::optional<std::string> reason) override {
    // A missing reason prints as "-", while an empty one leaves the line ending in a space.
    Record("ApplyDaemonBlocked " + Bool(blocked) + " " + reason.value_or("-"));
  }
  void ApplyDevicePolicyDenied() override { Record("ApplyDevicePolicyDenied"); }
  void SetResourceAuthenticationChallenge(
      std::optional<ResourceAuthenticationChallenge> c) override {
    Record("SetResourceAuthenticationChallenge " + (c ? c->resource_id : std::string("-")));
  }
  void ApplySecureDNSHealth(SecureDNSHealth h) override {
    Record("ApplySecureDNSHealth " + std::to_string(static_cast<int>(h.state)));
  }
  bool MaybeAutoConnect() override {
    Record("MaybeAutoConnect");
    return auto_connect;
  }
  void ApplyConnectionState(models::ConnectionState s) override {
    // The line is written even when the state is then ignored. With an empty message it ends in a
    // space, which an exact comparison has to include.
    Record("ApplyConnectionState " + std::to_string(static_cast<int>(s.kind)) + " " + s.message);
    // When the account is not authenticated the old connection stays, so a later Connection() does
    // not show the state that was just recorded.
    if (account.IsAuthenticated()) connection = s;
  }
  void ApplyConnectionSince(std::optional<TimePoint> since) override {
    // Only the presence of a time is recorded, so expected lines do not depend on a clock.
    Record(std::string("ApplyConnectionSince ") + (since ? "set" : "-"));
  }
  void ApplyNetworkSettingsSnapshot(
      std::optional<tunnelsettings::TunnelSettings> settings) override {
    Record("ApplyNetworkSettingsSnapshot " + Settings(settings));
  }
  void BeginExitNetworkApplication(tunnelsettings::TunnelSettings settings) override {
    Record("BeginExitNetworkApplication " + Settings(settings));
  }
  boost::asio::awaitable<void> RefreshExitNetworks() override {
    Record("RefreshExitNetworks");
    // The line is already recorded when the hook runs, so it remains even if the hook suspends for
    // long or throws. The check is needed because calling an empty std::function throws. A lambda
    // coroutine uses captures that live inside this field, so do not replace the hook while a call
    // is suspended.
    if (exit_networks) co_await exit_networks();
  }
  std::optional<tunnelsettings::TunnelSettings> AuthoritativeSignedOutDNSOnlySettings(
      std::optional<std::string> mode,
      std::optional<tunnelsettings::TunnelSettings> settings) const override {
    // A missing mode also compares unequal to the text and gives no settings. Mode "unenrolled"
    // with one DNS server returns the settings unchanged; the same mode with an empty server list
    // returns nothing.
    if (mode != "unenrolled" || !settings || !settings->dns || settings->dns->servers.empty()) {
      return std::nullopt;
    }
    return settings;
  }
  boost::asio::awaitable<void> ReconcileSignedOutDNSOnlyTunnel(
      std::optional<tunnelsettings::TunnelSettings> settings) override {
    // An asio awaitable does not start until it is awaited, so the line appears only if the client
    // really awaits the call. The same holds for the other coroutines here.
    Record("ReconcileSignedOutDNSOnlyTunnel " + Settings(settings));
    co_return;
  }
  boost::asio::awaitable<void> ApplyTunnelSettings(
      tunnelsettings::TunnelSettings settings) override {
    Record("ApplyTunnelSettings " + Settings(settings));
    co_return;
  }
  boost::asio::awaitable<void> AdoptRunningSessionOrSyncAddress(
      std::string address, std::optional<tunnelsettings::TunnelSettings> settings) override {
    Record("AdoptRunningSessionOrSyncAddress " + address + " " + Settings(settings));
    co_return;
  }
  void ApplyProfiles(std::vector<models::AccountProfile> profiles) override {
    Record("ApplyProfiles " + std::to_string(profiles.size()));
  }
  void ApplyResources(std::vector<ResourceItem> resources,
                      std::optional<bool> mfa_enrolled) override {
    // The second argument has three forms: "true", "false", and "-" when the enrolment is not
    // known.
    Record("ApplyResources " + std::to_string(resources.size()) + " " +
           (mfa_enrolled ? Bool(*mfa_enrolled) : "-"));
    // An empty list counts as loaded too.
    resources_loaded = true;
  }
  bool ResourcesLoaded() const override { return resources_loaded; }
  void SetResourcesLoadFailed(bool v) override { Record("SetResourcesLoadFailed " + Bool(v)); }
  void SetResourcesEndpointAvailable(bool v) override {
    Record("SetResourcesEndpointAvailable " + Bool(v));
  }
  void ApplyDeviceNodes(std::vector<models::DeviceNode> devices) override {
    // Hostnames follow the count, so two devices a and b give "ApplyDeviceNodes 2 a b".
    std::string line = "ApplyDeviceNodes " + std::to_string(devices.size());
    for (const auto& d : devices) line += " " + d.hostname;
    Record(line);
    devices_loaded = true;
  }
  bool DevicesLoaded() const override { return devices_loaded; }
  void SetDevicesLoadFailed(bool v) override { Record("SetDevicesLoadFailed " + Bool(v)); }
  // The caller gets a reference to the field itself; a later ApplyConnections replaces the
  // contents, so iterators and element references taken before it become invalid.
  const std::vector<models::ConnectionEntry>& Connections() const override { return connections; }
  void ApplyConnections(std::vector<models::ConnectionEntry> list) override {
    // The size has to be read before the list is moved from.
    Record("ApplyConnections " + std::to_string(list.size()));
    connections = std::move(list);
    connections_loaded = true;
  }
  void MarkConnectionsLoaded() override {
    Record("MarkConnectionsLoaded");
    // Sets the flag but leaves the list as it was, unlike ApplyConnections.
    connections_loaded = true;
  }
  bool ConnectionsLoaded() const override { return connections_loaded; }
  void SetConnectionsLoadFailed(bool v) override { Record("SetConnectionsLoadFailed " + Bool(v)); }
  void ApplyAppTraffic(std::vector<models::AppTrafficEntry> traffic) override {
    Record("ApplyAppTraffic " + std::to_string(traffic.size()));
  }

 private:
  static std::string Bool(bool v) { return v ? "true" : "false"; }
  // Gives "-" for no settings and, for example, "dns=a,b search=c" for two servers and one search
  // domain. Settings without a DNS part and settings with empty DNS lists both give "dns=", so a
  // line cannot tell these two apart.
  static std::string Settings(const std::optional<tunnelsettings::TunnelSettings>& s) {
    if (!s) return "-";
    std::string out = "dns=";
    if (!s->dns) return out;
    for (std::size_t i = 0; i < s->dns->servers.size(); ++i) {
      out += (i ? "," : "") + s->dns->servers[i];
    }
    if (!s->dns->search_domains.empty()) {
      out += " search=";
      for (std::size_t i = 0; i < s->dns->search_domains.size(); ++i) {
        out += (i ? "," : "") + s->dns->search_domains[i];
      }
    }
    return out;
  }
  void Record(std::string line) {
    // The hook runs before the line is stored, so a hook that looks at calls does not find the
    // current line yet. It also has to come before the move, which gives the text away.
    if (on_call) on_call(line);
    calls.push_back(std::move(line));
  }
};

}  // namespace corvane::app::daemon::fakes
