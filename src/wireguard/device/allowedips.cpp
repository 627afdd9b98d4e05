#include "wireguard/device/allowedips.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace corvane::wireguard::device {

// Addresses are kept as two big-endian 64-bit words; IPv4 sits in the top 32 bits of hi with
// the rest zero, so one set of bit operations serves both families. The fields a lookup reads
// come first.
struct AllowedIPs::Node {
  Node* child[2] = {nullptr, nullptr};
  Peer* peer = nullptr;          // null for a branch node made by a split
  std::uint64_t hi = 0, lo = 0;  // masked to cidr
  std::uint8_t cidr = 0;
  std::uint8_t slot = kRoot;  // which child slot of parent holds this node, or kRoot
  bool v6 = false;
  Node* parent = nullptr;
  Node* prev = nullptr;  // neighbours in the owner's entries
  Node* next = nullptr;

  static constexpr std::uint8_t kRoot = 2;
};

namespace {

using Node = AllowedIPs::Node;

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

std::uint64_t Load32High(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return std::uint64_t{__builtin_bswap32(v)} << 32;
}

// Equal leading bits of two addresses; 128 when they are equal.
inline int CommonBits(std::uint64_t ahi, std::uint64_t alo, std::uint64_t bhi, std::uint64_t blo) {
  const std::uint64_t x = ahi ^ bhi;
  if (x != 0) return std::countl_zero(x);
  return 64 + std::countl_zero(alo ^ blo);
}

// The bit at position pos (0 is the most significant bit of hi); pos < 128.
inline unsigned BitAt(std::uint64_t hi, std::uint64_t lo, int pos) {
  const std::uint64_t w = pos < 64 ? hi : lo;
  return static_cast<unsigned>(w >> (63 - (pos & 63))) & 1;
}

void MaskTo(std::uint64_t& hi, std::uint64_t& lo, int bits) {
  if (bits < 64) {
    hi = bits == 0 ? 0 : hi & (~std::uint64_t{0} << (64 - bits));
    lo = 0;
  } else if (bits < 128) {
    lo = bits == 64 ? 0 : lo & (~std::uint64_t{0} << (128 - bits));
  }
}

// A prefix as trie words, masked to its length.
struct Key {
  std::uint64_t hi = 0, lo = 0;
  int bits = 0;
  bool v6 = false;
};

Key KeyOf(const base::Prefix& p) {
  Key k;
  const base::Addr a = p.Addr();
  k.v6 = a.Is6();
  k.bits = p.Bits();
  if (k.v6) {
    const auto b = a.As16();
    k.hi = Load64(b.data());
    k.lo = Load64(b.data() + 8);
  } else {
    k.hi = std::uint64_t{a.As4Uint32()} << 32;
  }
  MaskTo(k.hi, k.lo, k.bits);
  return k;
}

base::Prefix PrefixOf(const Node& n) {
  if (!n.v6) return base::Prefix(base::Addr::From4(static_cast<std::uint32_t>(n.hi >> 32)), n.cidr);
  std::array<std::uint8_t, 16> b;
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<std::uint8_t>(n.hi >> (56 - 8 * i));
    b[8 + i] = static_cast<std::uint8_t>(n.lo >> (56 - 8 * i));
  }
  return base::Prefix(base::Addr::From16(b), n.cidr);
}

// Longest-prefix walk of one trie. kBits is the family's address length: a node of that
// length is a host prefix and has no children.
template <int kBits>
Peer* Walk(const Node* n, std::uint64_t hi, std::uint64_t lo) {
  Peer* found = nullptr;
  while (n != nullptr) {
    const int common =
        kBits == 32 ? std::countl_zero(hi ^ n->hi) : CommonBits(hi, lo, n->hi, n->lo);
    if (common < n->cidr) break;
    if (n->peer != nullptr) found = n->peer;
    if (n->cidr == kBits) break;
    n = n->child[kBits == 32 ? (hi >> (63 - n->cidr)) & 1 : BitAt(hi, lo, n->cidr)];
  }
  return found;
}

void FreeTree(Node* n) {
  if (n == nullptr) return;
  FreeTree(n->child[0]);
  FreeTree(n->child[1]);
  delete n;
}

void Describe(const Node* n, const std::function<std::string(const Peer*)>& name,
              std::string& out) {
  PrefixOf(*n).AppendTo(out);
  if (n->peer != nullptr) out += "=" + name(n->peer);
  if (n->child[0] == nullptr && n->child[1] == nullptr) return;
  out += '{';
  const char* sep = "";
  for (const Node* c : n->child) {
    if (c == nullptr) continue;
    out += sep;
    Describe(c, name, out);
    sep = " ";
  }
  out += '}';
}

}  // namespace

AllowedIPs::RWLock::RWLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&rw_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

AllowedIPs::RWLock::~RWLock() {
  pthread_rwlock_destroy(&rw_);
}

AllowedIPs::~AllowedIPs() {
  FreeTree(v4_);
  FreeTree(v6_);
}

void AllowedIPs::Append(Entries& e, Node* n) {
  n->prev = e.tail;
  n->next = nullptr;
  (e.tail != nullptr ? e.tail->next : e.head) = n;
  e.tail = n;
}

void AllowedIPs::Unlink(Entries& e, Node* n) {
  (n->prev != nullptr ? n->prev->next : e.head) = n->next;
  (n->next != nullptr ? n->next->prev : e.tail) = n->prev;
  n->prev = n->next = nullptr;
}

AllowedIPs::Node*& AllowedIPs::SlotOf(Node* n) {
  return n->parent != nullptr ? n->parent->child[n->slot] : Root(n->v6);
}

// repl takes old's place in the trie; old's own links are left for the caller.
void AllowedIPs::Replace(Node* old, Node* repl) {
  SlotOf(old) = repl;
  if (repl != nullptr) {
    repl->parent = old->parent;
    repl->slot = old->slot;
  }
}

void AllowedIPs::Insert(const base::Prefix& prefix, Peer* peer) {
  if (!prefix.IsValid()) Fatal("inserting unknown address type");
  if (peer == nullptr) Fatal("inserting null peer");
  const Key k = KeyOf(prefix);

  std::unique_lock lock(mu_);
  Node*& root = Root(k.v6);

  // Placement: the deepest node that contains the prefix, and whether it is the prefix itself.
  Node* parent = nullptr;
  for (Node* n = root;
       n != nullptr && n->cidr <= k.bits && CommonBits(n->hi, n->lo, k.hi, k.lo) >= n->cidr;) {
    if (n->cidr == k.bits) {
      // Already there: it changes hands, or moves to the end of its owner's entries.
      Entries& to = entries_[peer];
      Peer* const from = n->peer;
      if (from != nullptr) {
        auto it = entries_.find(from);
        Unlink(it->second, n);
        if (from != peer && it->second.head == nullptr) entries_.erase(it);
      }
      n->peer = peer;
      Append(to, n);
      return;
    }
    parent = n;
    n = n->child[BitAt(k.hi, k.lo, n->cidr)];
  }

  auto fresh = std::make_unique<Node>();
  fresh->peer = peer;
  fresh->hi = k.hi;
  fresh->lo = k.lo;
  fresh->cidr = static_cast<std::uint8_t>(k.bits);
  fresh->v6 = k.v6;

  // Where the new node would hang, and the node already there (if any).
  Node* displaced = root;
  unsigned bit = Node::kRoot;
  if (parent != nullptr) {
    bit = BitAt(k.hi, k.lo, parent->cidr);
    displaced = parent->child[bit];
  }

  std::unique_ptr<Node> branch;
  if (displaced != nullptr) {
    const int common = std::min(CommonBits(displaced->hi, displaced->lo, k.hi, k.lo), k.bits);
    if (common < k.bits) {
      // They differ before the new prefix ends: a branch node at the first differing bit
      // holds the two.
      branch = std::make_unique<Node>();
      branch->hi = k.hi;
      branch->lo = k.lo;
      MaskTo(branch->hi, branch->lo, common);
      branch->cidr = static_cast<std::uint8_t>(common);
      branch->v6 = k.v6;
    }
  }

  // The last step that can fail; from here on only links change.
  Append(entries_[peer], fresh.get());
  Node* n = fresh.release();

  if (displaced == nullptr) {
    n->parent = parent;
    n->slot = static_cast<std::uint8_t>(bit);
    (parent != nullptr ? parent->child[bit] : root) = n;
    return;
  }
  // Placement stopped above displaced, so displaced is longer than both the new prefix and
  // the branch point: its bit there is defined.
  Node* top = branch != nullptr ? branch.release() : n;
  Replace(displaced, top);
  const unsigned dbit = BitAt(displaced->hi, displaced->lo, top->cidr);
  top->child[dbit] = displaced;
  displaced->parent = top;
  displaced->slot = static_cast<std::uint8_t>(dbit);
  if (top != n) {
    top->child[dbit ^ 1] = n;
    n->parent = top;
    n->slot = static_cast<std::uint8_t>(dbit ^ 1);
  }
}

// Takes a node whose owner has already been cleared out of the trie, keeping it as a branch
// node while it has two children and folding away a branch node left with one.
void AllowedIPs::Detach(Node* n) {
  if (n->child[0] != nullptr && n->child[1] != nullptr) return;
  Node* const child = n->child[0] != nullptr ? n->child[0] : n->child[1];
  Node* const parent = n->parent;
  const unsigned slot = n->slot;
  Replace(n, child);
  delete n;
  if (child != nullptr || parent == nullptr || parent->peer != nullptr) return;
  Node* const other = parent->child[slot ^ 1];
  Replace(parent, other);
  delete parent;
}

void AllowedIPs::Remove(const base::Prefix& prefix, Peer* peer) {
  if (!prefix.IsValid()) Fatal("removing unknown address type");
  const Key k = KeyOf(prefix);

  std::unique_lock lock(mu_);
  Node* n = Root(k.v6);
  while (n != nullptr && n->cidr < k.bits && CommonBits(n->hi, n->lo, k.hi, k.lo) >= n->cidr) {
    n = n->child[BitAt(k.hi, k.lo, n->cidr)];
  }
  // A branch node has no peer, so a null peer never removes one.
  if (n == nullptr || n->cidr != k.bits || n->hi != k.hi || n->lo != k.lo || n->peer != peer ||
      peer == nullptr) {
    return;
  }
  auto it = entries_.find(peer);
  Unlink(it->second, n);
  if (it->second.head == nullptr) entries_.erase(it);
  n->peer = nullptr;
  Detach(n);
}

void AllowedIPs::RemoveByPeer(Peer* peer) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(peer);
  if (it == entries_.end()) return;
  Node* n = it->second.head;
  entries_.erase(it);
  while (n != nullptr) {
    Node* const next = n->next;
    n->prev = n->next = nullptr;
    n->peer = nullptr;
    Detach(n);  // frees n, and at most a branch node, which is on no peer's list
    n = next;
  }
}

Peer* AllowedIPs::LookupLocked(std::span<const std::uint8_t> ip) const {
  if (ip.size() == 4) return Walk<32>(v4_, Load32High(ip.data()), 0);
  if (ip.size() == 16) return Walk<128>(v6_, Load64(ip.data()), Load64(ip.data() + 8));
  Fatal("looking up unknown address type");
}

Peer* AllowedIPs::LookupLocked(const base::Addr& ip) const {
  if (ip.Is4()) return Walk<32>(v4_, std::uint64_t{ip.As4Uint32()} << 32, 0);
  if (ip.Is6()) {
    const auto b = ip.As16();
    return Walk<128>(v6_, Load64(b.data()), Load64(b.data() + 8));
  }
  Fatal("looking up unknown address type");
}

Peer* AllowedIPs::Lookup(std::span<const std::uint8_t> ip) const {
  std::shared_lock lock(mu_);
  return LookupLocked(ip);
}

Peer* AllowedIPs::Lookup(const base::Addr& ip) const {
  std::shared_lock lock(mu_);
  return LookupLocked(ip);
}

void AllowedIPs::EntriesForPeer(const Peer* peer,
                                const std::function<bool(const base::Prefix&)>& fn) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(peer);
  if (it == entries_.end()) return;
  for (const Node* n = it->second.head; n != nullptr; n = n->next) {
    if (!fn(PrefixOf(*n))) return;
  }
}

std::string AllowedIPs::DebugString(const std::function<std::string(const Peer*)>& name) const {
  std::shared_lock lock(mu_);
  std::string out;
  for (const Node* root : {v4_, v6_}) {
    if (root == nullptr) continue;
    if (!out.empty()) out += ' ';
    Describe(root, name, out);
  }
  return out;
}

}  // namespace corvane::wireguard::device
