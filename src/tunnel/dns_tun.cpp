/*
 * Diverts DNS queries from the packets read from the device below and answers them on the side.
 * With a responder set, the reading thread goes through each batch in ReadViews, copies a query
 * out with ExtractDNSQuery and hands it to AnswerAsync, which takes an in-flight slot and spawns
 * Answer. That task awaits the responder, builds the reply packet and writes it into the same
 * device. Reader and tasks share one reference-counted record with the device, the responder and
 * the slot count.
 */
#include "tunnel/dns_tun.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <utility>

#include "base/checksum.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/task_group.h"

namespace corvane::tunnel {
namespace {

namespace wgtun = wireguard::tun;
namespace log = base::log;

constexpr std::size_t kIPv4HeaderLen = 20;
constexpr std::size_t kUDPHeaderLen = 8;
constexpr std::size_t kDNSHeaderLen = 12;
constexpr std::uint8_t kProtoUDP = 17;
constexpr std::uint8_t kTTL = 64;

// Big-endian whatever the host's order, and read byte by byte, so p need not be aligned: bytes
// 0x00 0x35 give 53. The caller must have checked that two bytes are there.
std::uint16_t Load16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

void Store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// The end of the question section of msg (offset of the byte after it) and the number of
// questions in it, or nullopt when it does not parse.
std::optional<std::pair<std::size_t, std::uint16_t>> QuestionSection(
    std::span<const std::uint8_t> msg) {
  if (msg.size() < kDNSHeaderLen) return std::nullopt;
  const std::uint16_t count = Load16(msg.data() + 4);
  std::size_t pos = kDNSHeaderLen;
  for (std::uint16_t q = 0; q < count; ++q) {
    // Walks one name: a length byte, then that many bytes, until a zero length. For example.com
    // pos grows by 8, 4 and 1, from 12 to 25, and type and class bring it to 29.
    for (;;) {
      if (pos >= msg.size()) return std::nullopt;
      const std::uint8_t len = msg[pos];
      if ((len & 0xc0) == 0xc0) {  // a compression pointer ends the name
        pos += 2;
        break;
      }
      if ((len & 0xc0) != 0) return std::nullopt;
      pos += 1 + len;
      if (len == 0) break;
    }
    pos += 4;  // type and class
    // A pointer or the four bytes just added may have carried pos past the end. A pos equal to the
    // size is fine: the message ends with its question.
    if (pos > msg.size()) return std::nullopt;
  }
  return std::make_pair(pos, count);
}

}  // namespace

struct DNSTUN::Shared {
  std::shared_ptr<wgtun::Device> inner;
  base::Context ctx;
  DNSResponder responder;
  // At least 1: the constructor raises zero and negative limits, so a query can still be taken.
  const int limit;
  std::atomic<int> in_flight{0};

  Shared(std::shared_ptr<wgtun::Device> in, base::Context c, DNSResponder r, int l)
      : inner(std::move(in)), ctx(std::move(c)), responder(std::move(r)), limit(l > 0 ? l : 1) {}

  // Takes a slot without ever raising the count above limit, which a plain increment checked
  // afterwards could do. A failed exchange reloads n, so the limit is tested again on the current
  // count: at 63 of 64, two racing callers get one slot and one refusal, unless a slot is given
  // back meanwhile.
  bool TryTake() {
    int n = in_flight.load(std::memory_order_relaxed);
    while (n < limit) {
      if (in_flight.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
  }
  // Owed once for each successful TryTake: by Answer's Slot, or by AnswerAsync when the spawn is
  // refused.
  void Give() { in_flight.fetch_sub(1, std::memory_order_acq_rel); }
};

namespace {

// One answer: the responder's reply written back into the device as a packet.
boost::asio::awaitable<void> Answer(std::shared_ptr<DNSTUN::Shared> s, base::Context ctx,
                                    std::vector<std::uint8_t> payload, base::Addr addr,
                                    std::uint16_t port, std::size_t offset) {
  // Returns the slot however the coroutine ends: by return, by an exception from the responder, or
  // by being destroyed while suspended.
  struct Slot {
    DNSTUN::Shared& s;
    ~Slot() { s.Give(); }
  } slot{*s};
  // The responder gets a copy, because the original query is needed again below for a truncated
  // reply.
  std::optional<std::vector<std::uint8_t>> answer = co_await s->responder(ctx, payload);
  if (answer && !answer->empty()) {
    if (auto packet = BuildDNSReplyPacket(payload, addr, port, offset, *answer)) {
      std::span<std::uint8_t> one[1] = {*packet};
      (void)s->inner->Write(one, offset);
    }
  }
  co_return;
}

}  // namespace

// The base is initialised before the members, so WrappingTUN has been given inner before it is
// moved into Shared.
DNSTUN::DNSTUN(base::Runtime& rt, std::shared_ptr<wgtun::Device> inner, base::Context ctx,
               DNSResponder responder, int in_flight_limit)
    : WrappingTUN(inner),
      shared_(
          std::make_shared<Shared>(std::move(inner), ctx, std::move(responder), in_flight_limit)),
      tasks_(std::make_unique<base::TaskGroup>(rt.Io().get_executor(), ctx, "tunnel.dns")) {}

// Defined where TaskGroup is a complete type: the header only declares it, and unique_ptr must see
// its destructor.
DNSTUN::~DNSTUN() = default;

void DNSTUN::WaitAnswers() {
  tasks_->Wait();
}

int DNSTUN::InFlight() const {
  return shared_->in_flight.load();
}

wgtun::IOResult DNSTUN::ReadViews(int queue, wgtun::Buffers bufs, std::span<int> sizes,
                                  std::size_t offset, std::span<base::PacketView> views) {
  wgtun::IOResult r = WrappingTUN::ReadViews(queue, bufs, sizes, offset, views);
  if (!shared_->responder || r.n <= 0) return r;
  // The next free place at the front, never beyond j. In a batch of A, a query, B and C, A stays
  // at 0, B moves from 2 to 1, C from 3 to 2, and r.n becomes 3.
  int kept = 0;
  for (int j = 0; j < r.n; ++j) {
    std::span<const std::uint8_t> packet =
        bufs[j].subspan(offset, static_cast<std::size_t>(sizes[j]));
    const base::PacketView& v = views[static_cast<std::size_t>(j)];
    // The view rules out all but IPv4/UDP to the server's address; the query's own checks
    // decide the rest.
    if (v.version == 4 && v.proto == kProtoUDP && v.dst == kDNSServerAddr) {
      if (auto q = ExtractDNSQuery(packet)) {
        AnswerAsync(std::move(q->payload), q->src_addr, q->src_port, offset);
        continue;
      }
    }
    if (kept != j) {
      // The buffer list is the caller's and fixed, so the packet moves down by copy into the
      // buffer of a query already taken out (queries are copied before this).
      std::copy(packet.begin(), packet.end(),
                bufs[kept].begin() + static_cast<std::ptrdiff_t>(offset));
      sizes[kept] = sizes[j];
      views[static_cast<std::size_t>(kept)] = v;
    }
    ++kept;
  }
  r.n = kept;
  return r;
}

void DNSTUN::AnswerAsync(std::vector<std::uint8_t> payload, base::Addr addr, std::uint16_t port,
                         std::size_t offset) {
  if (shared_->ctx.Done()) return;
  // Taken before the task exists, so the limit also counts answers that are spawned but not yet
  // running.
  if (!shared_->TryTake()) return;
  base::Error err = tasks_->Spawn(
      [s = shared_, payload = std::move(payload), addr, port, offset](base::Context c) mutable {
        // Moved into Answer's by-value parameters, these live in the coroutine frame, which must
        // not refer back to this lambda's captures.
        return Answer(s, std::move(c), std::move(payload), addr, port, offset);
      });
  if (err) {
    shared_->Give();
    if (!err.Is(base::ErrGroupStopped)) log::Warn("tunnel.dns.dropped", {{"err", err}});
  }
}

namespace {

// A named coroutine with by-value parameters, so its frame owns the function and the query.
// Captures of a coroutine lambda belong to the lambda object, which could be gone when the body
// resumes.
boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> AnswerAtOnce(
    std::shared_ptr<const DNSAnswerNow> answer, base::Context ctx,
    std::vector<std::uint8_t> query) {
  co_return (*answer)(ctx, query);
}

}  // namespace

DNSResponder RespondNow(DNSAnswerNow answer) {
  // An empty function must stay an empty responder: ReadViews tests for that to pass packets
  // through, and a wrapper would look callable.
  if (!answer) return nullptr;
  auto shared = std::make_shared<const DNSAnswerNow>(std::move(answer));
  return [shared](base::Context ctx, std::vector<std::uint8_t> query) {
    return AnswerAtOnce(shared, std::move(ctx), std::move(query));
  };
}

std::optional<DnsQuery> ExtractDNSQuery(std::span<const std::uint8_t> p) {
  if (p.size() < kIPv4HeaderLen || (p[0] >> 4) != 4) return std::nullopt;
  // The length field counts 4-byte words: a first byte of 0x45 gives 20 bytes, 0x46 gives 24. The
  // UDP header is found from this, so IP options are skipped.
  const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0f) * 4;
  if (ihl < kIPv4HeaderLen || ihl > p.size()) return std::nullopt;
  // The mask leaves out the don't-fragment bit (0x4000), so a query that has it set is still
  // accepted.
  if ((Load16(p.data() + 6) & 0x3fff) != 0) return std::nullopt;  // MF or a fragment offset
  if (p[9] != kProtoUDP) return std::nullopt;
  if (base::Addr::From4({p[16], p[17], p[18], p[19]}) != kDNSServerAddr) return std::nullopt;
  if (p.size() < ihl + kUDPHeaderLen) return std::nullopt;
  const std::uint8_t* udp = p.data() + ihl;
  if (Load16(udp + 2) != kDNSPort) return std::nullopt;
  const std::size_t udp_len = Load16(udp + 4);
  // The payload ends where the UDP length says, not where the packet does, so trailing bytes are
  // ignored. With ihl 20 and udp_len 40 the packet needs at least 60 bytes and the payload has 32.
  if (udp_len < kUDPHeaderLen || ihl + udp_len > p.size()) return std::nullopt;
  DnsQuery q;
  q.payload.assign(udp + kUDPHeaderLen, udp + udp_len);
  q.src_addr = base::Addr::From4({p[12], p[13], p[14], p[15]});
  q.src_port = Load16(udp);
  return q;
}

std::optional<std::vector<std::uint8_t>> TruncatedDNSAnswer(std::span<const std::uint8_t> query,
                                                            std::span<const std::uint8_t> answer) {
  std::span<const std::uint8_t> header = answer.size() >= kDNSHeaderLen ? answer : query;
  if (header.size() < kDNSHeaderLen) return std::nullopt;
  std::vector<std::uint8_t> out(header.begin(), header.begin() + kDNSHeaderLen);
  out[2] |= 0x80 | 0x02;  // a response, truncated
  std::uint16_t questions = 0;
  if (auto qs = QuestionSection(query)) {
    out.insert(out.end(), query.begin() + kDNSHeaderLen,
               query.begin() + static_cast<std::ptrdiff_t>(qs->first));
    questions = qs->second;
  }
  // The copied header may still announce records that are left out here, so all four counts are
  // rewritten. If the questions did not parse, the reply is the bare 12-byte header with a count
  // of 0.
  Store16(out.data() + 4, questions);
  Store16(out.data() + 6, 0);
  Store16(out.data() + 8, 0);
  Store16(out.data() + 10, 0);
  return out;
}

std::optional<std::vector<std::uint8_t>> BuildDNSReplyPacket(std::span<const std::uint8_t> query,
                                                             base::Addr addr, std::uint16_t port,
                                                             std::size_t offset,
                                                             std::span<const std::uint8_t> answer) {
  if (answer.empty()) return std::nullopt;
  // Outlives the branch below, because answer becomes a view of its bytes.
  std::optional<std::vector<std::uint8_t>> truncated;
  // The two headers take 28 of the 1420 bytes, so a message of 1392 bytes still fits and one of
  // 1393 is truncated.
  if (kIPv4HeaderLen + kUDPHeaderLen + answer.size() > kDNSReplyMTU) {
    truncated = TruncatedDNSAnswer(query, answer);
    if (!truncated || kIPv4HeaderLen + kUDPHeaderLen + truncated->size() > kDNSReplyMTU)
      return std::nullopt;
    answer = *truncated;
  }
  const std::size_t total = kIPv4HeaderLen + kUDPHeaderLen + answer.size();
  // The zero fill supplies the fields not set below, such as identification and fragment offset,
  // and leaves both checksum fields zero while their sums are taken.
  std::vector<std::uint8_t> buf(offset + total, 0);
  std::uint8_t* ip = buf.data() + offset;
  ip[0] = 0x45;
  Store16(ip + 2, static_cast<std::uint16_t>(total));
  ip[8] = kTTL;
  ip[9] = kProtoUDP;
  const auto src = kDNSServerAddr.As4();
  const auto dst = addr.As4();
  std::copy(src.begin(), src.end(), ip + 12);
  std::copy(dst.begin(), dst.end(), ip + 16);
  // Comes after every other header field, since it covers them all.
  Store16(ip + 10, ChecksumIPv4Header({ip, kIPv4HeaderLen}));
  std::uint8_t* udp = ip + kIPv4HeaderLen;
  Store16(udp, kDNSPort);
  Store16(udp + 2, port);
  Store16(udp + 4, static_cast<std::uint16_t>(kUDPHeaderLen + answer.size()));
  std::copy(answer.begin(), answer.end(), udp + kUDPHeaderLen);
  // Comes after the payload copy, since this sum covers the payload too.
  Store16(udp + 6, ChecksumUDP({udp, kUDPHeaderLen + answer.size()}, kDNSServerAddr, addr));
  return buf;
}

std::uint16_t ChecksumUDP(std::span<const std::uint8_t> segment, base::Addr src, base::Addr dst) {
  const auto s = src.As4();
  const auto d = dst.As4();
  // The addresses, protocol and length are summed first and carried into the segment's sum, so the
  // checksum also covers the addresses, which are not part of the segment.
  const std::uint64_t pseudo =
      base::checksum::PseudoHeaderSum(s, d, kProtoUDP, static_cast<std::uint32_t>(segment.size()));
  const std::uint16_t sum = base::checksum::Finish(base::checksum::Sum(segment, pseudo));
  // Zero means "no checksum" for UDP over IPv4.
  return sum == 0 ? 0xffff : sum;
}

std::uint16_t ChecksumIPv4Header(std::span<const std::uint8_t> header) {
  return base::checksum::Finish(base::checksum::Sum(header));
}

}  // namespace corvane::tunnel
