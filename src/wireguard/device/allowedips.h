#pragma once
// The WireGuard device's allowed-IPs table: which peer owns an address, by longest-prefix
// match. The data path asks it once per packet in both directions (a destination picks the
// peer to send to; an inbound packet's source must map back to the peer that sent it); the
// configuration protocol adds and removes prefixes, rarely.
//
// One path-compressed binary trie per family. IPv4 prefixes live in the IPv4 trie; every other
// prefix, an IPv4-mapped one (::ffff:a.b.c.d/n) included, lives in the IPv6 trie, so a mapped
// prefix never matches a 4-byte address and an IPv4 prefix never matches a 16-byte one.
//
// Peers are opaque here: the table keeps Peer pointers and never dereferences them. It also
// keeps each peer's entries in the order they were given to it, so that RemoveByPeer and
// EntriesForPeer cost as much as that peer's entries, not the whole table.
//
// Locking: one reader-writer lock. Insert, Remove and RemoveByPeer hold it exclusively;
// Lookup and EntriesForPeer hold it shared. The data path works in batches and can take the
// shared side once for a whole batch:
//
//   auto guard = table.Read();
//   for (auto& pkt : batch) pkt.peer = guard.Lookup(pkt.Destination());
//
// A waiting writer holds back new readers, so a busy data path cannot starve configuration
// changes. The price is that the shared side is not re-entrant: a thread that holds it (a
// ReadGuard, or inside an EntriesForPeer callback) must not take it again through this table.

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "base/netip.h"

namespace corvane::wireguard::device {

class Peer;

class AllowedIPs {
  class RWLock;

 public:
  class ReadGuard;
  // A trie node; only the implementation knows its layout.
  struct Node;

  AllowedIPs() = default;
  ~AllowedIPs();
  AllowedIPs(const AllowedIPs&) = delete;
  AllowedIPs& operator=(const AllowedIPs&) = delete;

  // Gives the prefix, host bits cleared, to peer. A prefix already in the table moves to
  // peer and to the end of peer's entries, also when peer owned it already. An invalid prefix
  // is a programming error and aborts ("inserting unknown address type"), as does a null peer.
  void Insert(const base::Prefix& prefix, Peer* peer);
  // Removes the prefix if peer owns exactly it; otherwise changes nothing (a prefix of another
  // peer, or one not in the table even when a shorter one is). Aborts on an invalid prefix.
  void Remove(const base::Prefix& prefix, Peer* peer);
  // Removes every prefix of peer.
  void RemoveByPeer(Peer* peer);

  // The owner of the longest prefix holding ip (4 or 16 bytes, network order), or null.
  // Any other length aborts ("looking up unknown address type").
  Peer* Lookup(std::span<const std::uint8_t> ip) const;
  // As above for an address: IPv4 in the IPv4 trie, IPv6 (mapped too) in the IPv6 trie.
  Peer* Lookup(const base::Addr& ip) const;

  // Calls fn with each prefix of peer, masked, in the order they were given to peer (a
  // re-inserted prefix counts at its last insertion), until fn returns false. fn runs under
  // the shared lock and must not use this table.
  void EntriesForPeer(const Peer* peer, const std::function<bool(const base::Prefix&)>& fn) const;

  // The shared lock for a batch of lookups. Keep it briefly: writers wait for it.
  ReadGuard Read() const;

  // The tries' shape for debugging and tests: each root, IPv4 first, as
  // `prefix[=name]{child child}` with branch nodes (no owner) written without "=", e.g.
  // "10.0.0.0/8=a{10.0.0.0/14{10.1.0.0/16=b 10.2.0.0/16=b}}". Empty when the table is.
  std::string DebugString(const std::function<std::string(const Peer*)>& name) const;

 private:
  // std::shared_mutex lets a steady stream of readers starve a writer (glibc prefers
  // readers); this one makes new readers queue behind a waiting writer.
  class RWLock {
   public:
    RWLock();
    ~RWLock();
    RWLock(const RWLock&) = delete;
    RWLock& operator=(const RWLock&) = delete;
    void lock() { pthread_rwlock_wrlock(&rw_); }
    void unlock() { pthread_rwlock_unlock(&rw_); }
    void lock_shared() { pthread_rwlock_rdlock(&rw_); }
    void unlock_shared() { pthread_rwlock_unlock(&rw_); }

   private:
    pthread_rwlock_t rw_;
  };

  // A peer's nodes in the order they were given to it, linked through the nodes.
  struct Entries {
    Node* head = nullptr;
    Node* tail = nullptr;
  };

  Peer* LookupLocked(std::span<const std::uint8_t> ip) const;
  Peer* LookupLocked(const base::Addr& ip) const;
  Node*& Root(bool v6) { return v6 ? v6_ : v4_; }
  Node*& SlotOf(Node* n);
  void Replace(Node* old, Node* repl);
  void Detach(Node* n);
  static void Append(Entries& e, Node* n);
  static void Unlink(Entries& e, Node* n);

  mutable RWLock mu_;
  Node* v4_ = nullptr;
  Node* v6_ = nullptr;
  std::unordered_map<const Peer*, Entries> entries_;
};

class AllowedIPs::ReadGuard {
 public:
  Peer* Lookup(std::span<const std::uint8_t> ip) const { return table_->LookupLocked(ip); }
  Peer* Lookup(const base::Addr& ip) const { return table_->LookupLocked(ip); }

 private:
  friend class AllowedIPs;
  explicit ReadGuard(const AllowedIPs& t) : table_(&t), lock_(t.mu_) {}
  const AllowedIPs* table_;
  std::shared_lock<RWLock> lock_;
};

inline AllowedIPs::ReadGuard AllowedIPs::Read() const {
  return ReadGuard(*this);
}

}  // namespace corvane::wireguard::device
