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

boost::asio::awaitable<void> SocketOwners::Refresh(std::vector<ConnectionEntry> connections) {
  const std::uint64_t generation = ++generation_;
  std::vector<std::string> ids;
  ids.reserve(connections.size());
  for (const auto& c : connections) ids.push_back(c.Id());
  std::unordered_set<std::string_view> listed(ids.begin(), ids.end(), ids.size());

  // Vanished connections are forgotten; the published map is copied only when that changes it.
  const AppMap& current = apps_.Peek();
  std::optional<AppMap> working;
  std::size_t kept = 0;
  for (const auto& entry : current) kept += listed.contains(entry.first) ? 1 : 0;
  if (kept != current.size()) {
    working.emplace();
    working->reserve(kept);
    for (const auto& entry : current) {
      if (listed.contains(entry.first)) working->insert(entry);
    }
  }
  std::erase_if(misses_, [&](const auto& entry) { return !listed.contains(entry.first); });

  const AppMap& apps = working ? *working : current;
  std::vector<ConnectionEntry> pending;
  std::vector<std::string> pending_ids;
  std::unordered_set<std::string_view> queued;
  bool never_looked = false;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    if (apps.contains(ids[i])) continue;
    auto miss = misses_.find(ids[i]);
    if (miss != misses_.end() && miss->second >= kMaxLooks) continue;
    if (!queued.insert(ids[i]).second) continue;  // listed twice: looked for once
    never_looked = never_looked || miss == misses_.end();
    pending.push_back(connections[i]);
    pending_ids.push_back(ids[i]);
  }
  latest_ids_ = std::move(ids);

  const Duration now = clock_.Now();
  if (!pending.empty() && never_looked && (!last_scan_ || now - *last_scan_ >= kScanInterval)) {
    last_scan_ = now;
    auto alive = alive_;
    AppMap found = co_await Scan(std::move(pending));
    if (!*alive) co_return;
    std::optional<std::unordered_set<std::string_view>> still;
    if (generation != generation_) {
      // A later refresh ran meanwhile: its list and map are the current ones.
      still.emplace(latest_ids_.begin(), latest_ids_.end(), latest_ids_.size());
      working = apps_.Peek();
    } else if (!working) {
      working = apps_.Peek();
    }
    for (const std::string& id : pending_ids) {
      if (still && !still->contains(id)) continue;
      auto it = found.find(id);
      if (it != found.end()) {
        (*working)[id] = std::move(it->second);
      } else {
        ++misses_[id];
      }
    }
  }
  // An equal map announces nothing.
  if (working) apps_.Set(std::move(*working));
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
