#pragma once
// The response cache: upstream answers in wire form, at most 4096 of them and 8 MiB of
// message bytes, each for at most 300 s and never past its smallest TTL. A hit copies the
// message and rewrites its ID and TTLs at offsets found when it was stored; nothing is
// decoded. Identical questions asked at once share one upstream lookup.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/timer.h"
#include "dnsd/message.h"

namespace corvane::dnsd {

inline constexpr std::size_t kCacheMaxEntries = 4096;
inline constexpr std::size_t kCacheMaxBytes = 8 << 20;
inline constexpr std::uint32_t kCacheMaxTTL = 300;

struct ResponseCacheKey {
  std::uint64_t generation = 0;
  std::string name;  // lower case, trailing dot
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;
  bool rd = false;
  bool cd = false;
  bool remote = false;
};

// The key of a request without copying its name.
struct CacheKeyView {
  std::uint64_t generation = 0;
  std::string_view name;
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;
  bool rd = false;
  bool cd = false;
  bool remote = false;

  ResponseCacheKey Own() const {
    return {generation, std::string(name), qtype, qclass, rd, cd, remote};
  }
};

struct CacheKeyHash {
  using is_transparent = void;
  std::size_t operator()(const CacheKeyView& k) const noexcept;
  std::size_t operator()(const ResponseCacheKey& k) const noexcept;
};
struct CacheKeyEq {
  using is_transparent = void;
  static bool Same(const CacheKeyView& a, const CacheKeyView& b) {
    return a.generation == b.generation && a.qtype == b.qtype && a.qclass == b.qclass &&
           a.rd == b.rd && a.cd == b.cd && a.remote == b.remote && a.name == b.name;
  }
  static CacheKeyView View(const ResponseCacheKey& k) {
    return {k.generation, k.name, k.qtype, k.qclass, k.rd, k.cd, k.remote};
  }
  static CacheKeyView View(const CacheKeyView& k) { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return Same(View(a), View(b));
  }
};

// The key of a plain query: one question of class IN and no other records, a query (QR 0,
// TC 0, opcode 0). A query with EDNS is never cacheable.
std::optional<CacheKeyView> CacheKeyForQuery(const Request& req, std::uint64_t generation);

struct ResponseCacheEntry {
  ResponseCacheKey key;
  Bytes response;  // ID 0, TTLs as the upstream sent them
  base::MonoTime expires_at;
  bool negative = false;
  std::vector<std::uint16_t> ttl_offsets;
};

// The entry for response, or nullopt when it may not be cached.
std::optional<ResponseCacheEntry> ParseCacheEntry(const ResponseCacheKey& key,
                                                  std::span<const std::uint8_t> response,
                                                  base::MonoTime now);

class ResponseCache {
 public:
  struct Stats {
    std::uint64_t hits = 0, misses = 0, negative_hits = 0, coalesced = 0, evictions = 0;
    std::size_t entries = 0, bytes = 0;
  };
  using LookupFunc = std::function<boost::asio::awaitable<Bytes>()>;

  explicit ResponseCache(const base::Clock& clock);
  ~ResponseCache();

  // A hit writes the reply, with id and the remaining TTLs, into out.
  bool Lookup(const CacheKeyView& key, std::uint16_t id, Bytes& out, bool* negative = nullptr);
  // lookup that counts no miss.
  bool load(const CacheKeyView& key, std::uint16_t id, Bytes& out);
  // Runs fn unless a lookup of the key runs already, in which case it waits for that one's
  // result (a copy, carrying the leader's ID). Nothing when ctx ends while waiting or the
  // result is empty. shared tells whether the result came from another lookup.
  boost::asio::awaitable<std::optional<Bytes>> Do(base::Context ctx, CacheKeyView key,
                                                  LookupFunc fn, bool* shared = nullptr);
  bool store(const ResponseCacheKey& key, std::span<const std::uint8_t> response);
  void SetGeneration(std::uint64_t generation);
  Stats stats() const;

  struct Flight;

 private:
  using List = std::list<ResponseCacheEntry>;

  bool LoadLocked(const CacheKeyView& key, std::uint16_t id, Bytes& out, bool* negative);
  void RemoveLocked(List::iterator it);

  const base::Clock& clock_;
  mutable std::mutex mu_;
  std::uint64_t generation_ = 0;
  List lru_;
  std::unordered_map<ResponseCacheKey, List::iterator, CacheKeyHash, CacheKeyEq> entries_;
  std::size_t bytes_ = 0;
  std::unordered_map<ResponseCacheKey, std::shared_ptr<Flight>, CacheKeyHash, CacheKeyEq> flights_;
  Stats stats_;
};

}  // namespace corvane::dnsd
