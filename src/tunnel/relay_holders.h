#pragma once
// Relay client holders: at most one relay connection per relay endpoint, shared by every peer
// relayed through it and by home-relay presence. The first caller for an endpoint dials (with
// a fallback to the relay's addresses when its name does not resolve); later callers wait
// for that dial. A failed dial makes the endpoint cool down; unused connections are reclaimed
// on the second pass that finds them idle.
//
// The holders own their table and its lock; no other lock is taken while it is held.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "base/timer.h"
#include "wireguard/wire/config.h"

namespace corvane::relay {
class Client;
}

namespace corvane::tunnel {

using RelayClientPtr = std::shared_ptr<relay::Client>;
// Dials one relay address.
using RelayDialer = std::function<base::Result<RelayClientPtr>(
    const base::Context& ctx, const std::string& addr, const std::string& server_name,
    const std::string& ticket, const wireguard::wire::PrivateKey& key)>;

class RelayHolders {
 public:
  static constexpr base::Duration kDialTimeout = std::chrono::seconds(10);
  static constexpr base::Duration kDialCoolDown = std::chrono::seconds(30);

  // The connection to one relay endpoint from the moment its dial starts.
  struct Holder {
    explicit Holder(base::Context parent);

    // The holder once its dial has finished, the dial's error, or ctx's when it ends first.
    base::Result<std::shared_ptr<Holder>> AwaitDial(const base::Context& ctx,
                                                    std::shared_ptr<Holder> self);
    void FinishDial(base::Error err);
    RelayClientPtr client();
    // Stores the connection; returns its life context (a child of parentCtx).
    base::Context Set(RelayClientPtr c);
    // Closes the connection and ends its life; a second call does nothing.
    void Discard();

    const base::Context parent_ctx;
    base::Context dialed;  // ends when the dial has finished
    base::CancelFunc close_dialed;
    base::Error dial_err;  // written before dialed ends
    bool idle = false;     // guarded by the holders' lock

    std::mutex mu;  // guards rc, cancel and life
    RelayClientPtr rc;
    base::CancelFunc cancel;
    base::Context life;
  };

  struct Seams {
    RelayDialer dial;
    // The clock of the cool-down.
    std::function<base::MonoTime()> now;
    // The addresses the relay map knows for a relay's name: tried when the name does not
    // resolve.
    std::function<std::vector<base::Addr>(const std::string& server_name)> addrs_by_hostname;
    // Starts watching a new connection until life ends or the connection dies. When it
    // fails the connection is closed and dead is called.
    std::function<base::Error(const base::Context& parent, const std::string& endpoint,
                              const RelayClientPtr& client, const base::Context& life)>
        watch;
    std::function<void(const std::string& endpoint, const RelayClientPtr& client)> dead;
  };

  explicit RelayHolders(Seams seams);
  RelayHolders(const RelayHolders&) = delete;
  RelayHolders& operator=(const RelayHolders&) = delete;

  // The holder of endpoint's connection, dialling it when there is none; ctx bounds the wait
  // and is the parent of the connection's life.
  base::Result<std::shared_ptr<Holder>> HolderFor(const base::Context& ctx,
                                                  const std::string& endpoint,
                                                  const std::string& server_name,
                                                  const std::string& ticket,
                                                  const wireguard::wire::PrivateKey& key);
  // A dial of endpoint failed less than kDialCoolDown before now.
  bool CoolingDown(const std::string& endpoint, base::MonoTime now) const;
  // Takes the holder of endpoint out of the table when it holds client.
  std::shared_ptr<Holder> Take(const std::string& endpoint, const RelayClientPtr& client);
  // Discards the connections that no endpoint in bound uses and that were idle already at
  // the previous call.
  void ReclaimIdle(const std::unordered_set<std::string>& bound);
  void DiscardAll();
  // The pooled connection of endpoint; null when none.
  RelayClientPtr Pooled(const std::string& endpoint) const;
  std::size_t Size() const;

 private:
  base::Result<RelayClientPtr> DialFallback(const base::Context& ctx, const std::string& endpoint,
                                            const std::string& server_name,
                                            const std::string& ticket,
                                            const wireguard::wire::PrivateKey& key,
                                            base::Error first);

  const Seams seams_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Holder>> pool_;
  std::unordered_map<std::string, base::MonoTime> failed_at_;
};

}  // namespace corvane::tunnel
