#pragma once
// Which application on this computer holds each live connection's socket, for the Activity
// page. Each new connection list goes to Refresh; connections never looked for start a scan of
// the user's own processes (sock_diag and /proc) on a worker thread, at most once every 3 s,
// and a connection is looked for at most three times. An application is named by its
// executable's path, as the tunnel host's flow reports name it.
//
//   SocketOwners owners(loop, clocks);
//   co_await owners.Refresh(connections);   // main thread; never fails
//   std::optional<std::string> app = owners.App(connection);

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/clock.h"
#include "app/models/network.h"
#include "app/observe.h"

namespace corvane::sockowner {
struct ScanCounts;
}  // namespace corvane::sockowner

namespace corvane::app {
class MainLoop;
}  // namespace corvane::app

namespace corvane::app::models {

class SocketOwners {
 public:
  // Connection id (ConnectionEntry::Id) to application identifier.
  using AppMap = std::unordered_map<std::string, std::string>;
  // The scan: called on the worker thread with its own copy of the connections.
  using Lookup = std::function<AppMap(const std::vector<ConnectionEntry>&)>;

  static constexpr Duration kScanInterval = std::chrono::seconds(3);
  // Scans that found no owner before a connection is no longer looked for.
  static constexpr int kMaxLooks = 3;

  // The clock is clocks.boot: a machine that slept has waited too.
  SocketOwners(MainLoop& loop, Clocks clocks, Lookup lookup = LiveLookup);
  // Waits for a scan under way to end; a refresh awaiting one returns without touching this.
  ~SocketOwners();
  SocketOwners(const SocketOwners&) = delete;
  SocketOwners& operator=(const SocketOwners&) = delete;

  // Main thread. Forgets connections no longer listed, looks for owners when a scan is due,
  // and publishes the result (observers hear only of a real change). The list is read before
  // the refresh first waits (co_await it where it is made); it need not outlive that.
  boost::asio::awaitable<void> Refresh(const std::vector<ConnectionEntry>& connections);

  // Tracked reads.
  std::optional<std::string> App(const ConnectionEntry& connection) const;
  const Tracked<AppMap>& Apps() const { return apps_; }

  // The default scan: the calling user's processes.
  static AppMap LiveLookup(const std::vector<ConnectionEntry>& connections);
  // One sock_diag dump and one /proc walk for all of the connections; what the scan dropped is
  // added to counts.
  static AppMap Resolve(const std::vector<ConnectionEntry>& connections, uid_t uid,
                        sockowner::ScanCounts* counts = nullptr);

 private:
  class Worker;
  boost::asio::awaitable<AppMap> Scan(std::vector<ConnectionEntry> pending);

  // What is known of a listed connection that was looked for.
  struct Look {
    std::string id;
    int misses = 0;
    bool owned = false;        // apps_ names it
    std::uint64_t listed = 0;  // the last refresh whose list held it
  };

  // The set of connections a list holds, in any order, and a 64-bit key of each connection
  // (of the fields its id is made of). Two lists with the same print hold the same
  // connections, two connections with the same key are the same, but for chances of about
  // 2^-64; the worst a coincidence can do is leave a connection without its application.
  struct ListPrint {
    std::uint64_t sum = 0;
    std::uint64_t mixed = 0;
    std::size_t count = 0;
    friend bool operator==(const ListPrint&, const ListPrint&) = default;
  };
  static ListPrint Print(const std::vector<ConnectionEntry>& connections,
                         std::vector<std::uint64_t>& keys);

  MainLoop& loop_;
  Clock& clock_;
  Lookup lookup_;
  Tracked<AppMap> apps_;
  std::unordered_map<std::uint64_t, Look> looks_;  // by connection key
  std::vector<std::uint64_t> keys_;                // of the list at hand
  std::optional<Duration> last_scan_;
  std::uint64_t refreshes_ = 0;
  // The last refresh's list, and whether it left a connection never looked for: the same
  // connections again with none of them new can change nothing.
  std::optional<ListPrint> last_print_;
  bool fresh_left_ = false;
  std::unique_ptr<Worker> worker_;  // started with the first scan
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace corvane::app::models
