/*
 * Holds DNS answers in memory and lets identical lookups running at the same time share one
 * result. An answer enters through store, which has ParseCacheEntry check it and work out its
 * lifetime, and leaves through Lookup or load as a copy with the caller's message ID and lowered
 * TTLs. A list ordered by last use owns the entries, and a hash map points into it; both, like the
 * flights and counters, are guarded by mu_. Entries count only for the current generation, so
 * SetGeneration empties the cache. Do is separate from the entries: it neither reads nor stores
 * them.
 */
#include "dnsd/cache.h"

#include <ldns/ldns.h>

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "base/sync.h"
#include "dnsd/poster.h"

namespace corvane::dnsd {

namespace asio = boost::asio;

namespace {

std::size_t Mix(std::size_t h, std::size_t v) {
  return h ^ (v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

// Every record must decode, not just frame: ldns checks the data of each known type.
bool DecodesWhole(std::span<const std::uint8_t> msg) {
  ldns_pkt* pkt = nullptr;
  if (ldns_wire2pkt(&pkt, msg.data(), msg.size()) != LDNS_STATUS_OK || !pkt) return false;
  ldns_pkt_free(pkt);
  return true;
}

}  // namespace

std::size_t CacheKeyHash::operator()(const CacheKeyView& k) const noexcept {
  std::size_t h = std::hash<std::string_view>{}(k.name);
  h = Mix(h, k.generation);
  // Type and class take separate bits, so they cannot overlap: type 1 with class 1 gives 65537.
  h = Mix(h, std::size_t{k.qtype} << 16 | k.qclass);
  return Mix(h, std::size_t{k.rd} | std::size_t{k.cd} << 1 | std::size_t{k.remote} << 2);
}

// Hashes through the view, so a stored key and a borrowed view of it land in the same bucket; find
// relies on this when given a view.
std::size_t CacheKeyHash::operator()(const ResponseCacheKey& k) const noexcept {
  return (*this)(CacheKeyEq::View(k));
}

std::optional<CacheKeyView> CacheKeyForQuery(const Request& req, std::uint64_t generation) {
  const Header& h = req.header;
  // Only a bare question qualifies. A query with an EDNS OPT record has arcount 1 and is therefore
  // turned away.
  if (req.raw.size() < kHeaderLen || h.qdcount != 1 || h.ancount != 0 || h.nscount != 0 ||
      h.arcount != 0)
    return std::nullopt;
  if (h.Qr() || h.Tc() || h.Opcode() != 0 || !req.has_question || req.qclass != kClassIN)
    return std::nullopt;
  return CacheKeyView{generation, req.key.view(), req.qtype, req.qclass, h.Rd(), h.Cd(), false};
}

// Returns an entry only for a complete answer to exactly the key's question with a usable
// lifetime; nullopt means "do not cache", not an error.
std::optional<ResponseCacheEntry> ParseCacheEntry(const ResponseCacheKey& key,
                                                  std::span<const std::uint8_t> response,
                                                  base::MonoTime now) {
  RRReader r(response);
  if (!r.Start()) return std::nullopt;
  const Header& h = r.header();
  if (!h.Qr() || h.Tc() || h.Rcode() == kRcodeServFail || h.qdcount != 1) return std::nullopt;
  {
    std::size_t pos = kHeaderLen;
    Name qname;
    if (!ReadName(response, pos, &qname) || pos + 4 > response.size()) return std::nullopt;
    if (NameString(qname, true) != key.name || Load16(response.data() + pos) != key.qtype ||
        Load16(response.data() + pos + 2) != key.qclass)
      return std::nullopt;
  }
  ResponseCacheEntry e;
  std::uint32_t min_all = UINT32_MAX, min_auth_add = UINT32_MAX;
  std::optional<std::uint32_t> soa;
  RR rr;
  while (r.Next(&rr)) {
    // The TTL field of an OPT record carries flags and an extended code, not a lifetime, so
    // lowering it later would corrupt the answer.
    if (r.section() == 2 && rr.type == kTypeOPT) return std::nullopt;
    // The narrowing is sound only because a response over 0xffff bytes is refused after the loop.
    e.ttl_offsets.push_back(static_cast<std::uint16_t>(rr.ttl_offset));
    min_all = std::min(min_all, rr.ttl);
    if (r.section() != 0) min_auth_add = std::min(min_auth_add, rr.ttl);
    if (r.section() == 1 && rr.type == kTypeSOA && !soa) {
      // The shortest SOA data is two one-byte root names plus five 32-bit numbers, 22 bytes; the
      // minimum is the last of those numbers.
      if (rr.rdlength < 22) return std::nullopt;
      const std::uint32_t minimum = Load32(response.data() + rr.rdata + rr.rdlength - 4);
      // With a record TTL of 3600 and a minimum of 300, a negative answer gets at most 300
      // seconds.
      soa = std::min(rr.ttl, minimum);
    }
  }
  if (!r.ok() || r.Pos() != response.size() || response.size() > 0xffff) return std::nullopt;
  std::uint32_t ttl = 0;
  if (h.Rcode() == kRcodeNoError && h.ancount > 0) {
    // The shortest-lived record decides for the whole message: TTLs of 300 and 60 give 60.
    ttl = min_all;
  } else if (h.Rcode() == kRcodeNXDomain || h.Rcode() == kRcodeNoError) {
    if (!soa) return std::nullopt;
    ttl = std::min(*soa, min_auth_add);
    e.negative = true;
  } else {
    return std::nullopt;
  }
  if (ttl == 0) return std::nullopt;
  if (!DecodesWhole(response)) return std::nullopt;
  e.key = key;
  e.response.assign(response.begin(), response.end());
  // The ID belongs to whoever asked first; LoadLocked writes each new asker's ID into its copy.
  e.response[0] = e.response[1] = 0;
  e.expires_at = now + std::chrono::seconds(std::min(ttl, kCacheMaxTTL));
  return e;
}

// A lookup in progress and the queries waiting for it.
struct ResponseCache::Flight {
  struct Waiter {
    std::function<void(bool)> complete;  // posts to the waiting coroutine
  };
  bool done = false;
  Bytes resp;
  std::vector<std::shared_ptr<Waiter>> waiters;
};

namespace {

// Completes w once (mutex of the cache held); done tells whether the flight ended.
void Fire(const std::shared_ptr<ResponseCache::Flight::Waiter>& w, bool done) {
  // The flight's end and the waiter's context may both try to complete it; whichever comes second
  // finds no function and does nothing.
  if (!w->complete) return;
  auto complete = std::move(w->complete);
  w->complete = nullptr;
  complete(done);
}

}  // namespace

ResponseCache::ResponseCache(const base::Clock& clock) : clock_(clock) {}

ResponseCache::~ResponseCache() = default;

// Needs mu_ held. Expired entries are removed here when they are asked for, and out is left
// untouched on a miss.
bool ResponseCache::LoadLocked(const CacheKeyView& key, std::uint16_t id, Bytes& out,
                               bool* negative) {
  if (key.generation != generation_) return false;
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  const base::MonoTime now = clock_.Now();
  ResponseCacheEntry& e = *it->second;
  if (now >= e.expires_at) {
    RemoveLocked(it->second);
    return false;
  }
  // Splicing moves the node without invalidating iterators, so the map's pointer to it stays good.
  lru_.splice(lru_.begin(), lru_, it->second);
  out.assign(e.response.begin(), e.response.end());
  Store16(out.data(), id);
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(e.expires_at - now).count();
  const std::uint32_t remaining = static_cast<std::uint32_t>(left);
  // For records of 300 and 60 stored with a lifetime of 60, a hit 45 seconds later shows 15 for
  // both.
  for (std::uint16_t off : e.ttl_offsets) {
    if (Load32(out.data() + off) > remaining) Store32(out.data() + off, remaining);
  }
  ++stats_.hits;
  if (e.negative) ++stats_.negative_hits;
  if (negative) *negative = e.negative;
  return true;
}

void ResponseCache::RemoveLocked(List::iterator it) {
  bytes_ -= it->response.size();
  // The map goes first, because its key is read from the node that the next line destroys.
  entries_.erase(it->key);
  lru_.erase(it);
}

// Every cache hit of every serving thread takes the lock for a lookup and a copy of one
// answer: blocking at once, two threads put each other to sleep on it thousands of times a
// second, each sleep and wake-up far dearer than the wait.
bool ResponseCache::Lookup(const CacheKeyView& key, std::uint16_t id, Bytes& out, bool* negative) {
  auto lock = base::LockSpinning(mu_);
  if (LoadLocked(key, id, out, negative)) return true;
  ++stats_.misses;
  return false;
}

// Unlike Lookup, leaves the miss counter alone; a hit still counts.
bool ResponseCache::load(const CacheKeyView& key, std::uint16_t id, Bytes& out) {
  auto lock = base::LockSpinning(mu_);
  return LoadLocked(key, id, out, nullptr);
}

bool ResponseCache::store(const ResponseCacheKey& key, std::span<const std::uint8_t> response) {
  // Parsing happens before the lock is taken, so a full decode does not hold up readers.
  auto e = ParseCacheEntry(key, response, clock_.Now());
  if (!e) return false;
  std::lock_guard lock(mu_);
  // Drops an answer whose lookup began before the generation changed.
  if (key.generation != generation_) return false;
  if (auto it = entries_.find(key); it != entries_.end()) RemoveLocked(it->second);
  bytes_ += e->response.size();
  lru_.push_front(std::move(*e));
  entries_.emplace(lru_.front().key, lru_.begin());
  // The newest entry sits at the front, so eviction from the back reaches it last.
  while (lru_.size() > kCacheMaxEntries || bytes_ > kCacheMaxBytes) {
    RemoveLocked(std::prev(lru_.end()));
    ++stats_.evictions;
  }
  return true;
}

void ResponseCache::SetGeneration(std::uint64_t generation) {
  List old;
  {
    std::lock_guard lock(mu_);
    generation_ = generation;
    entries_.clear();
    // The old entries move to a list that outlives the lock, so freeing them does not block other
    // threads.
    old.swap(lru_);
    bytes_ = 0;
  }
}

ResponseCache::Stats ResponseCache::stats() const {
  std::lock_guard lock(mu_);
  Stats s = stats_;
  s.entries = lru_.size();
  s.bytes = bytes_;
  return s;
}

// The first caller for a key runs fn; later ones wait for its result and get nullopt if it is
// empty, if fn threw, or if their own ctx ends first. What key refers to must stay valid
// throughout, since the leader looks it up again after fn.
asio::awaitable<std::optional<Bytes>> ResponseCache::Do(base::Context ctx, CacheKeyView key,
                                                        LookupFunc fn, bool* shared) {
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::lock_guard lock(mu_);
    auto it = flights_.find(key);
    if (it != flights_.end()) {
      flight = it->second;
      ++stats_.coalesced;
    } else {
      flight = std::make_shared<Flight>();
      flights_.emplace(key.Own(), flight);
      leader = true;
    }
  }
  if (shared) *shared = !leader;
  if (leader) {
    Bytes result;
    std::exception_ptr failed;
    try {
      result = co_await fn();
    } catch (...) {
      // Held back until the flight is closed; otherwise the waiters would hang and later callers
      // would join a dead flight.
      failed = std::current_exception();
    }
    {
      std::lock_guard lock(mu_);
      flight->resp = result;
      flight->done = true;
      if (auto it = flights_.find(key); it != flights_.end() && it->second == flight)
        flights_.erase(it);
      for (auto& w : flight->waiters) Fire(w, true);
      flight->waiters.clear();
    }
    if (failed) std::rethrow_exception(failed);
    if (result.empty()) co_return std::nullopt;
    co_return result;
  }

  auto waiter = std::make_shared<Flight::Waiter>();
  base::Registration on_end;
  // A named initiation: g++ 12 destroys a capturing lambda written inside the co_await
  // expression twice.
  auto initiation = [&](auto handler) {
    std::unique_lock lock(mu_);
    // Checking done and joining the waiters under one lock leaves no gap in which the leader could
    // finish unnoticed.
    if (flight->done) {
      lock.unlock();
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(true); });
      return;
    }
    waiter->complete = Poster(std::move(handler));
    flight->waiters.push_back(waiter);
    lock.unlock();
    // Registered with the lock released, because the callback takes mu_ itself.
    on_end = ctx.OnDone([this, waiter] {
      std::lock_guard l(mu_);
      Fire(waiter, false);
    });
  };
  const bool done = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      initiation, asio::use_awaitable);
  on_end.Unregister();
  // A false done means ctx ended and the leader may still be writing resp, so it must not be read
  // then.
  if (!done || flight->resp.empty()) co_return std::nullopt;
  co_return flight->resp;
}

}  // namespace corvane::dnsd
