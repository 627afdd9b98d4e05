#include "app/models/socket_owners.h"

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "app/main_loop.h"
#include "sockowner/index.h"
#include "sockowner/scan.h"

namespace corvane::app::models {

// Runs scans one after another on a thread of low priority: a scan walks every descriptor of
// the user's processes, and the desktop must not feel it.
class SocketOwners::Worker {
 public:
  struct Job {
    std::function<void()> run;
    // Hands back an empty result when the job will not run.
    std::function<void()> abandon;
  };

  Worker() : thread_([this] { Loop(); }) {}
  ~Worker() {
    std::deque<Job> left;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
    left.swap(jobs_);
    for (Job& job : left) job.abandon();
  }

  void Post(Job job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job.run();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

SocketOwners::SocketOwners(MainLoop& loop, Clocks clocks, Lookup lookup)
    : loop_(loop), clock_(*clocks.boot), lookup_(std::move(lookup)) {}

SocketOwners::~SocketOwners() {
  *alive_ = false;
  worker_.reset();
}

boost::asio::awaitable<SocketOwners::AppMap> SocketOwners::Scan(
    std::vector<ConnectionEntry> pending) {
  if (!worker_) worker_ = std::make_unique<Worker>();
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(AppMap)>(
      [this, pending = std::move(pending)](auto handler) mutable {
        auto done = std::make_shared<decltype(handler)>(std::move(handler));
        MainLoop& loop = loop_;
        auto finish = [&loop, done](AppMap found) {
          loop.PostFromAnyThread(
              [done, found = std::move(found)]() mutable { std::move (*done)(std::move(found)); });
        };
        Worker::Job job;
        job.run = [lookup = lookup_, pending = std::move(pending), finish]() mutable {
          AppMap found;
          try {
            found = lookup(pending);
          } catch (...) {  // a scan never fails its caller: nothing was found
          }
          finish(std::move(found));
        };
        job.abandon = [finish] { finish({}); };
        worker_->Post(std::move(job));
      },
      boost::asio::use_awaitable);
}

namespace {

std::uint64_t Mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
  x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
  return x ^ (x >> 31);
}

}  // namespace

SocketOwners::ListPrint SocketOwners::Print(const std::vector<ConnectionEntry>& connections,
                                            std::vector<std::uint64_t>& keys) {
  const std::hash<std::string_view> hash;
  ListPrint print;
  keys.clear();
  keys.reserve(connections.size());
  for (const auto& c : connections) {
    std::uint64_t k = Mix(hash(c.proto));
    k = Mix(k ^ (c.local_addr ? hash(*c.local_addr) : 0x5bd1e995));
    k = Mix(k ^ ((std::uint64_t{c.local_port} << 16) | c.remote_port));
    k = Mix(k ^ hash(c.remote_addr));
    keys.push_back(k);
    print.sum += k;
    print.mixed += Mix(k);
    ++print.count;
  }
  return print;
}

boost::asio::awaitable<void> SocketOwners::Refresh(
    const std::vector<ConnectionEntry>& connections) {
  // The page polls about once a second, mostly for the same connections: those need no
  // lookups unless one of them waits for a scan that is now due.
  const ListPrint print = Print(connections, keys_);
  const Duration now = clock_.Now();
  const bool due = !last_scan_ || now - *last_scan_ >= kScanInterval;
  if (last_print_ == print && !(fresh_left_ && due)) co_return;
  last_print_ = print;
  const std::uint64_t refresh = ++refreshes_;

  // Pending: connections without an owner that were never looked for (fresh) or missed at
  // most twice. A connection listed twice counts once.
  std::vector<ConnectionEntry> pending;
  std::vector<std::pair<std::uint64_t, std::string>> pending_ids;
  std::unordered_set<std::uint64_t> fresh;
  std::size_t known = 0;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    const std::uint64_t key = keys_[i];
    auto it = looks_.find(key);
    if (it != looks_.end()) {
      Look& look = it->second;
      if (look.listed == refresh) continue;
      look.listed = refresh;
      ++known;
      if (look.owned || look.misses >= kMaxLooks) continue;
    } else if (!fresh.insert(key).second) {
      continue;
    }
    pending.push_back(connections[i]);
    pending_ids.emplace_back(key, connections[i].Id());
  }

  // Vanished connections are forgotten; those with an owner leave the published map.
  std::vector<std::string> gone;
  if (known != looks_.size()) {
    for (auto it = looks_.begin(); it != looks_.end();) {
      if (it->second.listed == refresh) {
        ++it;
        continue;
      }
      if (it->second.owned) gone.push_back(std::move(it->second.id));
      it = looks_.erase(it);
    }
  }

  std::vector<std::pair<std::string, std::string>> found_now;
  fresh_left_ = !fresh.empty();
  if (!fresh.empty() && due) {
    last_scan_ = now;
    fresh_left_ = false;
    // Looked for from now on: a refresh while the scan is out does not count them as new.
    for (const auto& [key, id] : pending_ids) {
      if (fresh.contains(key)) looks_.emplace(key, Look{id, 0, false, refresh});
    }
    auto alive = alive_;
    AppMap found = co_await Scan(std::move(pending));
    if (!*alive) co_return;
    if (refresh != refreshes_) {
      // A later refresh ran meanwhile, with a list of its own: what that list no longer holds
      // leaves the published map, ours included.
      std::unordered_set<std::string_view> owned;
      for (const auto& entry : looks_) {
        if (entry.second.owned) owned.insert(entry.second.id);
      }
      gone.clear();
      for (const auto& entry : apps_.Peek()) {
        if (!owned.contains(entry.first)) gone.push_back(entry.first);
      }
    }
    for (const auto& [key, id] : pending_ids) {
      auto look = looks_.find(key);
      if (look == looks_.end() || look->second.owned) continue;  // gone, or found meanwhile
      auto it = found.find(id);
      if (it != found.end()) {
        look->second.owned = true;
        found_now.emplace_back(id, std::move(it->second));
      } else {
        ++look->second.misses;
      }
    }
  }
  // Each edit is a real change: announced once, in place.
  if (!gone.empty() || !found_now.empty()) {
    apps_.Modify([&](AppMap& apps) {
      for (const std::string& g : gone) apps.erase(g);
      for (auto& [id, app] : found_now) apps.insert_or_assign(id, std::move(app));
    });
  }
}

std::optional<std::string> SocketOwners::App(const ConnectionEntry& connection) const {
  const AppMap& apps = apps_.Get();
  auto it = apps.find(connection.Id());
  if (it == apps.end()) return std::nullopt;
  return it->second;
}

SocketOwners::AppMap SocketOwners::LiveLookup(const std::vector<ConnectionEntry>& connections) {
  return Resolve(connections, ::getuid());
}

SocketOwners::AppMap SocketOwners::Resolve(const std::vector<ConnectionEntry>& connections,
                                           uid_t uid, sockowner::ScanCounts* counts) {
  const sockowner::Scan scan = sockowner::ScanUser(uid);
  const auto index = sockowner::SocketOwnerIndex::Of(scan);
  AppMap found;
  for (const auto& c : connections) {
    auto pid = index.Owner({c.proto, c.local_port, c.remote_addr, c.remote_port});
    if (!pid) continue;
    if (const std::string* exe = scan.Executable(*pid)) found.emplace(c.Id(), *exe);
  }
  if (counts != nullptr) {
    counts->sockets += scan.counts.sockets;
    counts->processes += scan.counts.processes;
    counts->descriptors += scan.counts.descriptors;
    counts->foreign += scan.counts.foreign;
    counts->misses += scan.counts.misses;
  }
  return found;
}

}  // namespace corvane::app::models
