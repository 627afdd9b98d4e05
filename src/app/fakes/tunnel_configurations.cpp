/*
 * Plays the host that keeps tunnel configurations, in memory and under a test's control. An
 * asynchronous operation logs itself in calls, waits in Suspend, then takes a scripted result or
 * acts on saved. LoadAll and MakeEmpty hand out Managers, each with its own copy of a
 * configuration, so an edit to it reaches saved only through Save. Managers keep a bare pointer to
 * the fake, which must outlive them; the fake holds them weakly in managers_, where SetStatus
 * finds the ones to announce.
 */
#include "app/fakes/tunnel_configurations.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::app::vpn {

namespace asio = boost::asio;

namespace {

// With the script {denied, empty} the first call fails and the second passes; then the script is
// used up and calls keep passing.
base::Error Take(std::deque<base::Error>& script) {
  if (script.empty()) return {};
  base::Error err = script.front();
  script.pop_front();
  return err;
}

std::string Name(ProviderKind kind) {
  return std::string(extshared::KindName(kind));
}

}  // namespace

struct FakeTunnelConfigurations::Manager final : TunnelManager, TunnelConnection {
  Manager(FakeTunnelConfigurations* f, ProviderKind kind) : TunnelManager(kind), fake(f) {}

  asio::awaitable<base::Error> Save() override {
    fake->calls.push_back("Save " + Name(Kind()));
    co_await fake->Suspend();
    if (base::Error err = Take(fake->save_errors)) co_return err;
    auto& list = fake->saved;
    auto it = std::find_if(list.begin(), list.end(), [&](const TunnelConfiguration& c) {
      // An empty identifier matches nothing, so a manager not saved before always adds an entry.
      return !configuration.identifier.empty() && c.identifier == configuration.identifier;
    });
    if (it == list.end()) {
      // Set before the copy, so that manager and saved agree. A manager whose entry is gone is
      // stored anew: fake-1, removed through another manager, may come back as fake-2.
      configuration.identifier = "fake-" + std::to_string(++fake->next_id_);
      list.push_back(configuration);
    } else {
      *it = configuration;
    }
    co_return base::Error();
  }
  asio::awaitable<base::Error> LoadFromPreferences() override {
    fake->calls.push_back("Load " + Name(Kind()));
    co_await fake->Suspend();
    if (base::Error err = Take(fake->load_errors)) co_return err;
    for (const auto& c : fake->saved) {
      if (!configuration.identifier.empty() && c.identifier == configuration.identifier) {
        configuration = c;
        co_return base::Error();
      }
    }
    co_return base::Error::New("not-found");
  }
  asio::awaitable<base::Error> RemoveFromPreferences() override {
    fake->calls.push_back("Remove " + Name(Kind()));
    co_await fake->Suspend();
    if (base::Error err = Take(fake->remove_errors)) co_return err;
    const auto before = fake->saved.size();
    std::erase_if(fake->saved, [&](const TunnelConfiguration& c) {
      return c.identifier == configuration.identifier;
    });
    if (fake->saved.size() == before) co_return base::Error::New("not-found");
    // Without an identifier Status reports kInvalid again, and a later Save adds a new entry.
    configuration.identifier.clear();
    co_return base::Error();
  }
  TunnelConnection& Connection() override { return *this; }

  VPNStatus Status() const override {
    if (configuration.identifier.empty()) return VPNStatus::kInvalid;
    return fake->StatusOf(Kind());
  }
  base::Error StartTunnel(std::map<std::string, std::string> options) override {
    std::string call = "StartTunnel " + Name(Kind());
    // The map yields its keys in order, so options b=2 and a=1 are logged as a=1 b=2 however the
    // caller added them.
    for (const auto& [k, v] : options) call += " " + k + "=" + v;
    fake->calls.push_back(call);
    return Take(fake->start_errors);
  }
  void StopVPNTunnel() override { fake->calls.push_back("StopVPNTunnel " + Name(Kind())); }
  asio::awaitable<base::Result<std::string>> SendProviderMessage(std::string) override {
    fake->calls.push_back("SendProviderMessage");
    co_await fake->Suspend();
    if (fake->replies.empty()) co_return std::string("ok");
    std::string reply = fake->replies.front();
    fake->replies.pop_front();
    co_return reply;
  }

  FakeTunnelConfigurations* fake;
};

asio::awaitable<void> FakeTunnelConfigurations::Suspend() {
  if (delay) {
    co_await delay();
  } else {
    // Even without a delay the caller resumes on a later turn, not inline.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

asio::awaitable<base::Result<TunnelConfigurations::Managers>> FakeTunnelConfigurations::LoadAll(
    ProviderKind kind) {
  calls.push_back("LoadAll " + Name(kind));
  const std::vector<TunnelConfiguration> asked = saved;
  co_await Suspend();
  if (base::Error err = Take(load_all_errors)) co_return err;
  Managers out;
  for (const auto& c : load_all_reads_first ? asked : saved) {
    if (c.kind != kind) continue;
    auto m = std::make_shared<Manager>(this, kind);
    m->configuration = c;
    managers_.push_back(m);
    out.push_back(m);
  }
  co_return out;
}

std::shared_ptr<TunnelManager> FakeTunnelConfigurations::MakeEmpty(ProviderKind kind) {
  auto m = std::make_shared<Manager>(this, kind);
  managers_.push_back(m);
  return m;
}

void FakeTunnelConfigurations::SetStatus(ProviderKind kind, VPNStatus status) {
  status_[kind] = status;
  std::erase_if(managers_, [](const auto& w) { return w.expired(); });
  // Observers may call MakeEmpty, which grows managers_, so the loop walks a copy; the lock keeps
  // each manager alive during its notice.
  auto live = managers_;
  for (const auto& weak : live) {
    auto m = weak.lock();
    if (m && m->Kind() == kind && !m->configuration.identifier.empty()) status_notices_.Notify(*m);
  }
}

VPNStatus FakeTunnelConfigurations::StatusOf(ProviderKind kind) const {
  auto it = status_.find(kind);
  return it == status_.end() ? VPNStatus::kDisconnected : it->second;
}

// The whole entry must match: a start logged with options is not counted under "StartTunnel
// packet-tunnel" alone.
int FakeTunnelConfigurations::Count(const std::string& call) const {
  return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

}  // namespace corvane::app::vpn
