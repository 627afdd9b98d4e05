#pragma once
// A recording stand-in for the tunnel configurations, for unit tests: configurations kept in
// memory, every call written to a log ("LoadAll packet-tunnel", "Save app-traffic",
// "StartTunnel packet-tunnel", ...), errors and provider replies taken from scripts, statuses
// set by the test. Each operation suspends once (on delay when set, else a post), as the real
// ones do while the host answers.
//
//   FakeTunnelConfigurations fake(io.get_executor());
//   fake.save_errors.push_back(base::Error::New("denied"));   // the next save fails
//   fake.SetStatus(ProviderKind::kPacketTunnel, VPNStatus::kConnected);

#include <boost/asio/any_io_executor.hpp>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "app/vpn/tunnel_configurations.h"

namespace corvane::app::vpn {

class FakeTunnelConfigurations final : public TunnelConfigurations {
 public:
  explicit FakeTunnelConfigurations(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

  boost::asio::awaitable<base::Result<Managers>> LoadAll(ProviderKind kind) override;
  std::shared_ptr<TunnelManager> MakeEmpty(ProviderKind kind) override;
  Registration ObserveStatus(std::function<void(TunnelConnection&)> fn) override {
    return status_notices_.Add(std::move(fn));
  }
  Registration ObserveConfigurationChanges(std::function<void()> fn) override {
    return change_notices_.Add(std::move(fn));
  }

  // The status of every saved configuration of kind; their connections are told.
  void SetStatus(ProviderKind kind, VPNStatus status);
  VPNStatus StatusOf(ProviderKind kind) const;
  void NotifyConfigurationChange() { change_notices_.Notify(); }
  int Count(const std::string& call) const;

  // The saved configurations (identifiers "fake-1", "fake-2", ...), which tests may edit.
  std::vector<TunnelConfiguration> saved;
  std::vector<std::string> calls;
  // Each call takes the front entry when there is one; an empty error is a success.
  std::deque<base::Error> load_all_errors, save_errors, load_errors, remove_errors, start_errors;
  std::deque<std::string> replies;  // to provider messages; "ok" when empty
  // Awaited by every operation before it acts, when set.
  std::function<boost::asio::awaitable<void>()> delay;
  // LoadAll reads the saved configurations when called, before its delay: its answer then
  // tells how they were when it was asked, as a host's answer overtaken by a save would.
  bool load_all_reads_first = false;

  struct Manager;
  boost::asio::awaitable<void> Suspend();

 private:
  friend struct Manager;
  boost::asio::any_io_executor ex_;
  std::map<ProviderKind, VPNStatus> status_;
  std::vector<std::weak_ptr<Manager>> managers_;
  int next_id_ = 0;
  Notices<TunnelConnection&> status_notices_;
  Notices<> change_notices_;
};

}  // namespace corvane::app::vpn
