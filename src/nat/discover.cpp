// The three ways of learning the public endpoint: through somebody else's socket, from a
// socket of our own in a race of all servers, and periodically.

#include <map>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "base/sync.h"
#include "nat/stun.h"
#include "nat/stun_internal.h"

namespace corvane::nat {

namespace log = base::log;

// Runs BindingOver for every server at once and returns the first endpoint to arrive. Errors are
// collected along the way and reported, joined, only when all servers fail.
base::Result<base::AddrPort> DiscoverOver(const base::Context& ctx,
                                          const std::vector<std::string>& list,
                                          const Exchange& exchange) {
  const std::vector<std::string> servers = DedupeNonEmpty(list);
  if (servers.empty()) return base::Error::New("no stun servers provided");

  struct Result {
    base::AddrPort ep;
    base::Error err;
  };
  // Room for every result: a task never waits to hand its result over.
  base::BoundedQueue<Result> results(servers.size());
  auto [derived, cancel] = base::WithCancel(ctx);
  std::vector<std::thread> tasks;
  tasks.reserve(servers.size());
  for (const std::string& server : servers) {
    // results and exchange are captured by reference, so every task must be joined before return;
    // server and the context are copies.
    base::StartOrRun(tasks, [&results, &exchange, server, c = derived] {
      auto ep = BindingOver(c, server, exchange);
      if (ep) {
        results.TryPush(Result{*ep, {}});
      } else {
        results.TryPush(Result{{}, base::Errorf("%s: %w", server, ep.error())});
      }
    });
  }

  std::optional<base::AddrPort> found;
  std::vector<base::Error> failures;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    // This wait ignores ctx and relies on each task pushing exactly one result, on success or
    // failure. A task path without a push would leave the loop waiting forever.
    auto r = results.Pop(base::Context::Background());
    // With three servers where the first to finish fails and the second succeeds, the third result
    // is never popped and the one failure is discarded.
    if (!r->err) {
      found = r->ep;
      break;
    }
    failures.push_back(r->err);
  }
  // The others end on the cancellation (every exchange honours its context); their results
  // are dropped.
  cancel();
  for (std::thread& t : tasks) t.join();
  if (found) return *found;
  return base::Errorf("stun over shared socket: %w", base::Error::Join(std::move(failures)));
}

// Sends to all servers from a single socket and returns the first reply that parses. The tasks
// resolve and send, the calling thread reads, and whichever side sees that no answer is
// outstanding ends the reading.
base::Result<base::AddrPort> DiscoverViaPortRace(const base::Context& ctx,
                                                 const std::vector<std::string>& list,
                                                 std::uint16_t local_port) {
  const std::vector<std::string> servers = DedupeNonEmpty(list);
  if (servers.empty()) return base::Error::New("no stun servers provided");
  if (ctx.Done()) return ctx.Err();

  auto listened = UdpConn::Listen(local_port);
  if (!listened) return base::Errorf("bind udp port %d: %w", local_port, listened.error());
  std::unique_ptr<UdpConn> conn = std::move(*listened);
  UdpConn* sock = conn.get();
  // Declared after conn: unregistered (and so never running) before the socket goes away.
  base::Registration close_on_done = ctx.OnDone([sock] { sock->Close(); });
  // The 5 s apply only when ctx has no deadline; a caller's own deadline is used as it is, shorter
  // or longer.
  const base::MonoTime deadline =
      ctx.Deadline().value_or(base::RealClock().Now() + std::chrono::seconds(5));
  sock->SetDeadline(deadline);

  // txs holds the requests still waiting for an answer. Reading is pointless once running is 0 and
  // txs is empty; either alone is not enough, since a task may still be about to add its request.
  struct Shared {
    std::mutex mu;
    std::map<stun::TxID, std::string> txs;
    std::size_t running = 0;
    bool closed_by_us = false;  // every request failed or was answered: the reader's end is ours
    std::vector<base::Error> failures;
    void Fail(base::Error err) {
      std::lock_guard lock(mu);
      failures.push_back(std::move(err));
    }
  } st;
  // Set in full before any task starts, so a quick first task cannot bring it to 0 while others
  // are yet to begin.
  st.running = servers.size();

  auto [derived, cancel] = base::WithCancel(ctx);
  std::vector<std::thread> tasks;
  tasks.reserve(servers.size());
  for (const std::string& server : servers) {
    base::StartOrRun(tasks, [&st, sock, server, c = derived] {
      // Every return in here leaves only the inner lambda, so the countdown below runs for failed
      // servers too.
      [&] {
        auto addr = ResolveUDP4(c, server);
        if (!addr) return st.Fail(base::Errorf("%s: resolve: %w", server, addr.error()));
        auto id = stun::NewTransactionID();
        if (!id) return st.Fail(base::Errorf("generate transaction id: %w", id.error()));
        {
          std::lock_guard lock(st.mu);
          // Entered before the send, or a fast reply would find no entry and be dropped.
          st.txs[*id] = server;
        }
        const auto request = stun::BuildBindingRequest(*id);
        if (auto sent = sock->WriteToUDPAddrPort(request, *addr); !sent) {
          {
            // The block releases mu before Fail, which locks the same non-recursive mutex.
            std::lock_guard lock(st.mu);
            st.txs.erase(*id);
          }
          st.Fail(base::Errorf("%s: send: %w", server, sent.error()));
        }
      }();
      bool close = false;
      {
        std::lock_guard lock(st.mu);
        // If two of three servers fail to resolve and the third request is still unanswered, txs
        // is not empty and the reader goes on until its deadline.
        close = --st.running == 0 && st.txs.empty();
        // Set before the socket is closed, so the reader woken by the close finds it and does not
        // add a misleading recv failure to the real ones.
        if (close) st.closed_by_us = true;
      }
      // Nothing can answer any more: stop the reader.
      if (close) sock->Close();
    });
  }

  std::optional<base::AddrPort> found;
  std::array<std::uint8_t, kReadBufferSize> buf;
  for (;;) {
    auto got = sock->ReadFromUDPAddrPort(buf);
    if (!got) {
      std::lock_guard lock(st.mu);
      if (!st.closed_by_us) st.failures.push_back(base::Errorf("recv: %w", got.error()));
      break;
    }
    // Guarantees that the 8 bytes before the transaction id and the id itself were really
    // received.
    if (got->n < stun::kHeaderSize) continue;
    stun::TxID id;
    std::copy_n(buf.begin() + 8, id.size(), id.begin());
    std::string server;
    {
      std::lock_guard lock(st.mu);
      auto it = st.txs.find(id);
      if (it == st.txs.end()) continue;
      server = std::move(it->second);
      // Removed before parsing: the server has answered, well or badly, and a second copy of its
      // reply is ignored.
      st.txs.erase(it);
    }
    auto ep = stun::ParseBindingResponse(std::span(buf).first(got->n), id);
    if (ep) {
      found = *ep;
      break;
    }
    // Called before the lock below is taken, because Fail locks mu itself.
    st.Fail(base::Errorf("%s: %w", server, ep.error()));
    std::lock_guard lock(st.mu);
    // The counterpart of the tasks' own check: when the last outstanding answer is a bad one and
    // all tasks have finished, no task is left to close the socket.
    if (st.running == 0 && st.txs.empty()) break;
  }

  // Ends name resolution still under way. The tasks use st and sock, so they are joined before
  // either goes away, also after a success.
  cancel();
  for (std::thread& t : tasks) t.join();
  if (found) return *found;
  std::vector<base::Error> failures;
  {
    std::lock_guard lock(st.mu);
    failures = std::move(st.failures);
  }
  // A read that timed out at the caller's own deadline may come just before the context
  // notices; give it the moment it needs so the failure names the real cause.
  if (auto d = ctx.Deadline(); d && !ctx.Done() && base::RealClock().Now() >= *d)
    ctx.WaitFor(std::chrono::milliseconds(100));
  // Adds the context's error to the socket's, so a caller can tell a cancellation or its own
  // deadline from servers that failed.
  if (ctx.Done()) failures.push_back(ctx.Err());
  return base::Errorf("stun race: no valid response: %w", base::Error::Join(std::move(failures)));
}

Watcher::Watcher(std::function<std::vector<std::string>()> fn, base::Duration every)
    : stun_servers_fn_(std::move(fn)), interval_(every) {}

Watcher NewWatcher(std::function<std::vector<std::string>()> stun_servers_fn,
                   base::Duration interval) {
  return Watcher(std::move(stun_servers_fn), interval);
}

// With a seed, the first probe that finds a different address already calls on_change; without one
// it only records and logs what it finds.
void Watcher::Seed(base::AddrPort ep) {
  seeded_ = true;
  last_addr_ = ep.Addr();
}

// Probes once per tick until ctx ends. on_change runs on this thread, so a slow callback holds up
// the next probe.
void Watcher::Run(const base::Context& ctx, const std::function<void(base::AddrPort)>& on_change) {
  base::Ticker ticker(interval_);
  while (ticker.Wait(ctx)) {
    if (ctx.Done()) break;
    auto [probe, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
    // Without a function the list is empty, which the race reports as an error; it is logged like
    // any failed probe and last_addr_ stays as it was.
    auto ep = DiscoverViaPortRace(
        probe, stun_servers_fn_ ? stun_servers_fn_() : std::vector<std::string>{}, 0);
    cancel();
    if (!ep) {
      log::Debug("nat_watcher.probe_failed", {{"err", ep.error()}});
      continue;
    }
    if (!seeded_) {
      seeded_ = true;
      last_addr_ = ep->Addr();
      log::Info("nat_watcher.endpoint.discovered", {{"public_endpoint", ep->String()}});
      continue;
    }
    // Only the address is compared, because each probe opens a new socket and may be given another
    // port. A move from port 4000 to 51000 on the same address is no change.
    if (ep->Addr() == last_addr_) continue;
    last_addr_ = ep->Addr();
    if (on_change) on_change(*ep);
  }
  ticker.Stop();
}

}  // namespace corvane::nat
