/*
 * Drives the DNS hook with hand-built IPv4 packets over a fake device. A read through the hook
 * takes DNS queries for the server address out of the batch, closes the gaps and hands up the
 * rest; the responder's answers go back as packets written to the device below. Answers run apart
 * from the reading thread, so tests that have queries taken out call WaitAnswers before the hook
 * and the state its responder captures go away. Separate tests cover parsing a query, building a
 * reply and its checksums.
 */
#include "tunnel/dns_tun.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

#include "base/sync.h"
#include "doubles/fake_tun.h"
#include "doubles/runtime.h"
#include "tunnel/stats_tun.h"

namespace corvane::tunnel {
namespace {

namespace wgtun = wireguard::tun;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kOffset = 16;
const base::Addr kClient = base::Addr::From4({100, 64, 0, 1});

// A device below the hook: Read hands out the next queued batch; Write keeps packets.
std::shared_ptr<corvane::testing::FakeTun> NewBelow() {
  return std::make_shared<corvane::testing::FakeTun>(
      corvane::testing::FakeTun::Options{.batch_size = 8});
}

// The defaults describe a valid query to the server, so a test names only the field it wants to
// differ.
struct PacketSpec {
  base::Addr dst = kDNSServerAddr;
  std::uint8_t proto = 17;
  std::uint16_t dst_port = 53;
  std::uint16_t fragment = 0;  // flags and offset field
  int udp_len_delta = 0;       // added to the true UDP length
  Bytes payload = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 0, 1, 0, 1};
  std::size_t options = 0;  // bytes of IP options
};

// Builds the IPv4 packet in network byte order. The header length goes in as 32-bit words: 20
// bytes give 0x45, and 8 bytes of options give 28 bytes and 0x47, so options must be a multiple of
// 4. Both checksums stay zero, which the hook accepts.
Bytes Packet(const PacketSpec& s) {
  const std::size_t ihl = 20 + s.options;
  Bytes p(ihl + 8 + s.payload.size(), 0);
  p[0] = static_cast<std::uint8_t>(0x40 | (ihl / 4));
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[6] = static_cast<std::uint8_t>(s.fragment >> 8);
  p[7] = static_cast<std::uint8_t>(s.fragment);
  p[8] = 64;
  p[9] = s.proto;
  auto src = kClient.As4(), dst = s.dst.As4();
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  // A negative delta wraps and comes back in range: 8 + 19 - 20 gives 7, one under the UDP
  // minimum.
  const std::size_t udp_len = 8 + s.payload.size() + s.udp_len_delta;
  p[ihl] = 0xc3, p[ihl + 1] = 0x50;  // source port 50000
  p[ihl + 2] = static_cast<std::uint8_t>(s.dst_port >> 8),
          p[ihl + 3] = static_cast<std::uint8_t>(s.dst_port);
  p[ihl + 4] = static_cast<std::uint8_t>(udp_len >> 8),
          p[ihl + 5] = static_cast<std::uint8_t>(udp_len);
  std::copy(s.payload.begin(), s.payload.end(), p.begin() + static_cast<std::ptrdiff_t>(ihl + 8));
  return p;
}

// Big-endian; at + 1 must lie within b.
std::uint16_t Word(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// A checksummed region is valid when its ones'-complement sum, checksum included, is all ones.
bool SumsToOnes(const Bytes& b, std::size_t from, std::size_t to, std::uint32_t sum = 0) {
  // An odd last byte counts as the high half of a word padded with zero; the carries are then
  // folded back in.
  for (std::size_t i = from; i < to; i += 2)
    sum += (i + 1 < to) ? Word(b, i) : static_cast<std::uint32_t>(b[i] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum == 0xffff;
}

// Expects a 20-byte IP header without options, and at least 28 bytes with the UDP header. The UDP
// sum also takes in the pseudo-header: both addresses, protocol 17 and the UDP length at byte 24.
bool ValidReply(const Bytes& p) {
  if (p.size() < 28 || !SumsToOnes(p, 0, 20)) return false;
  std::uint32_t pseudo = Word(p, 12) + Word(p, 14) + Word(p, 16) + Word(p, 18) + 17 + Word(p, 24);
  return SumsToOnes(p, 20, p.size(), pseudo);
}

TEST(ExtractDNSQuery, AcceptsOnlyWellFormedQueriesToTheServer) {
  auto q = ExtractDNSQuery(Packet({}));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->payload, PacketSpec{}.payload);
  EXPECT_EQ(q->src_addr, kClient);
  EXPECT_EQ(q->src_port, 50000);

  PacketSpec df;
  df.fragment = 0x4000;  // don't fragment is fine
  EXPECT_TRUE(ExtractDNSQuery(Packet(df)));
  PacketSpec opts;
  // Eight bytes of options move the UDP header to byte 28, so the payload is found only by reading
  // the header length.
  opts.options = 8;
  EXPECT_EQ(ExtractDNSQuery(Packet(opts))->payload, PacketSpec{}.payload);
  PacketSpec empty;
  // A query without payload still counts as a query: the result is present and its payload empty.
  empty.payload.clear();
  auto e = ExtractDNSQuery(Packet(empty));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->payload.empty());

  const struct {
    const char* name;
    PacketSpec spec;
  } rejected[] = {
      {"other port", {.dst_port = 5353}},
      {"tcp", {.proto = 6}},
      {"more fragments", {.fragment = 0x2000}},
      {"fragment offset", {.fragment = 0x0010}},
      {"other destination", {.dst = base::Addr::From4({100, 127, 53, 54})}},
      {"udp length past the end", {.udp_len_delta = 1}},
      {"udp length under 8", {.udp_len_delta = -20}},
  };
  for (const auto& r : rejected) EXPECT_FALSE(ExtractDNSQuery(Packet(r.spec))) << r.name;
  Bytes v6 = Packet({});
  v6[0] = 0x60;
  EXPECT_FALSE(ExtractDNSQuery(v6));
  Bytes short_header = Packet({});
  // Four words make 16 bytes, less than the smallest IPv4 header.
  short_header[0] = 0x44;
  EXPECT_FALSE(ExtractDNSQuery(short_header));
  const Bytes full = Packet({});
  EXPECT_FALSE(
      ExtractDNSQuery(Bytes(full.begin(), full.begin() + 24)));  // no room for the UDP header
}

class Hook : public ::testing::Test {
 protected:
  // Queues one batch, reads it through the hook and returns what came up, cut to the reported
  // sizes. At most 8 packets fit. The 0xee filling makes bytes that were never written show up in
  // comparisons.
  std::vector<Bytes> ReadBatch(DNSTUN& dns, std::vector<Bytes> batch, int* n,
                               base::Error* err = nullptr) {
    below_->QueueBatch(std::move(batch));
    std::vector<Bytes> storage(8, Bytes(kOffset + 2048, 0xee));
    std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<int> sizes(8, 0);
    auto r = dns.Read(bufs, sizes, kOffset);
    *n = r.n;
    if (err) *err = r.err;
    std::vector<Bytes> out;
    for (int i = 0; i < r.n; ++i)
      out.emplace_back(storage[i].begin() + kOffset, storage[i].begin() + kOffset + sizes[i]);
    return out;
  }

  std::shared_ptr<corvane::testing::FakeTun> below_ = NewBelow();
};

TEST_F(Hook, TakesQueriesOutAndKeepsTheRestInOrder) {
  DNSTUN dns(corvane::testing::TestRuntime(), below_, base::Context::Background(),
             RespondNow([](const base::Context&, std::span<const std::uint8_t> q) {
               return Bytes(q.begin(), q.end());
             }),
             64);
  PacketSpec other;
  other.dst_port = 80;
  std::vector<Bytes> batch;
  for (int i = 0; i < 5; ++i) {
    other.payload = Bytes(10 + i, static_cast<std::uint8_t>(i));
    batch.push_back(i == 1 || i == 3 ? Packet({}) : Packet(other));
  }
  // The device's error comes with the packets, and neither may be lost.
  below_->SetReadError(base::Error::New("read trouble"));
  int n = 0;
  base::Error err;
  auto kept = ReadBatch(dns, batch, &n, &err);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(kept[0], batch[0]);
  EXPECT_EQ(kept[1], batch[2]);
  EXPECT_EQ(kept[2], batch[4]);
  EXPECT_EQ(err.Message(), "read trouble");
  EXPECT_FALSE(below_->Next().empty());
  EXPECT_FALSE(below_->Next().empty());
  dns.WaitAnswers();
}

// The stages above the hook read the parsed views it hands up: each kept packet must arrive
// with its own view, not that of the query whose buffer it moved into.
TEST_F(Hook, StagesAboveSeeTheKeptPacketsFlows) {
  // The responder has no answer to give; the queries still leave the batch.
  auto dns = std::make_shared<DNSTUN>(
      corvane::testing::TestRuntime(), below_, base::Context::Background(),
      RespondNow([](const base::Context&, std::span<const std::uint8_t>) { return std::nullopt; }),
      64);
  StatsTUN stats(
      dns, [] { return base::SystemTime{}; }, 0);
  PacketSpec other;
  other.dst = base::Addr::From4({100, 64, 0, 2});
  std::vector<Bytes> batch;
  for (std::uint16_t port : {1, 2, 3}) {
    other.dst_port = port;
    batch.push_back(Packet({}));
    batch.push_back(Packet(other));
  }
  below_->QueueBatch(batch);
  std::vector<Bytes> storage(8, Bytes(kOffset + 2048, 0xee));
  std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<int> sizes(8, 0);
  // The packets for ports 1, 2 and 3 move from slots 1, 3 and 5 to 0, 1 and 2. Views left behind
  // would give ports 53, 1 and 53 instead.
  ASSERT_EQ(stats.Read(bufs, sizes, kOffset).n, 3);
  std::set<std::uint16_t> ports;
  for (const auto& [key, s] : stats.ActiveSnapshot()) {
    EXPECT_EQ(key.remote_addr, other.dst);
    ports.insert(key.remote_port);
  }
  EXPECT_EQ(ports, (std::set<std::uint16_t>{1, 2, 3}));
  dns->WaitAnswers();
}

// With a null responder the hook takes nothing out, so queries go up like other packets.
TEST_F(Hook, WithoutResponderEverythingPasses) {
  DNSTUN dns(corvane::testing::TestRuntime(), below_, base::Context::Background(), nullptr, 64);
  int n = 0;
  auto kept = ReadBatch(dns, {Packet({}), Packet({})}, &n);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(kept[0], Packet({}));
}

TEST_F(Hook, ReplyIsAChecksummedPacketFromTheServer) {
  const Bytes answer = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0, 9, 9, 9};
  DNSTUN dns(
      corvane::testing::TestRuntime(), below_, base::Context::Background(),
      RespondNow([&](const base::Context&, std::span<const std::uint8_t>) { return answer; }), 64);
  int n = 0;
  ReadBatch(dns, {Packet({})}, &n);
  EXPECT_EQ(n, 0);
  Bytes reply = below_->Next();
  ASSERT_EQ(reply.size(), 28 + answer.size());
  EXPECT_TRUE(ValidReply(reply));
  EXPECT_EQ(reply[0], 0x45);
  EXPECT_EQ(Word(reply, 2), reply.size());
  EXPECT_EQ(Word(reply, 4), 0);  // identification
  EXPECT_EQ(reply[8], 64);
  EXPECT_EQ(reply[9], 17);
  EXPECT_EQ(base::Addr::From4({reply[12], reply[13], reply[14], reply[15]}), kDNSServerAddr);
  EXPECT_EQ(base::Addr::From4({reply[16], reply[17], reply[18], reply[19]}), kClient);
  EXPECT_EQ(Word(reply, 20), 53);
  EXPECT_EQ(Word(reply, 22), 50000);
  EXPECT_EQ(Word(reply, 24), 8 + answer.size());
  EXPECT_EQ(Bytes(reply.begin() + 28, reply.end()), answer);
  dns.WaitAnswers();
}

TEST(BuildDNSReplyPacket, SizeLimitAndTruncation) {
  const Bytes query = PacketSpec{}.payload;
  // 1392 bytes plus 20 of IP and 8 of UDP header make 1420, the largest packet built; the offset
  // of 4 comes on top.
  Bytes fits(1392, 0);
  fits[2] = 0x81;
  auto p = BuildDNSReplyPacket(query, kClient, 50000, 4, fits);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->size(), 4u + 1420u);
  EXPECT_EQ(Bytes(p->begin(), p->begin() + 4), Bytes(4, 0));  // headroom left zero

  // One byte over the limit: the answer is replaced by a truncated one, its flag byte 0x81
  // becoming 0x83.
  Bytes too_big(1393, 0xab);
  too_big[0] = 0x12, too_big[1] = 0x34, too_big[2] = 0x81, too_big[3] = 0x80;
  auto t = BuildDNSReplyPacket(query, kClient, 50000, 0, too_big);
  ASSERT_TRUE(t);
  EXPECT_TRUE(ValidReply(*t));
  const Bytes msg(t->begin() + 28, t->end());
  // The answer's header with TC set, the query's one question, no records.
  const Bytes want = {0x12, 0x34, 0x83, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 0, 1, 0, 1};
  EXPECT_EQ(msg, want);

  EXPECT_FALSE(BuildDNSReplyPacket(query, kClient, 1, 0, {}));
}

TEST(ChecksumUDP, ZeroIsSentAsAllOnes) {
  // Choose the answer's last word so that the checksum comes out as zero.
  Bytes answer = {1, 2, 3, 4, 0, 0};
  // With the last word zero the checksum is c, the complement of the sum. Writing c into that word
  // brings the sum to 0xffff and its complement to 0, which in UDP means no checksum, so 0xffff
  // must be sent.
  auto first = BuildDNSReplyPacket({}, kClient, 50000, 0, answer);
  const std::uint16_t c = Word(*first, 26);
  answer[4] = static_cast<std::uint8_t>(c >> 8), answer[5] = static_cast<std::uint8_t>(c);
  auto p = BuildDNSReplyPacket({}, kClient, 50000, 0, answer);
  EXPECT_EQ(Word(*p, 26), 0xffff);
  EXPECT_TRUE(ValidReply(*p));
}

TEST_F(Hook, AtMost64AnswersInFlight) {
  // Starts at zero, so each responder call blocks until the test releases it and its slot stays
  // taken.
  base::Semaphore gate(0);
  std::atomic<int> answered{0};
  DNSTUN dns(corvane::testing::TestRuntime(), below_, base::Context::Background(),
             RespondNow([&](const base::Context&, std::span<const std::uint8_t> q) {
               gate.Acquire();
               ++answered;
               return Bytes(q.begin(), q.end());
             }),
             kDNSInFlightLimit);
  int n = 0;
  for (int i = 0; i < 8; ++i) ReadBatch(dns, std::vector<Bytes>(8, Packet({})), &n);
  EXPECT_EQ(dns.InFlight(), 64);
  ReadBatch(dns, {Packet({})}, &n);  // the 65th: neither passed on nor answered
  EXPECT_EQ(n, 0);
  EXPECT_EQ(dns.InFlight(), 64);

  gate.Release(1);
  EXPECT_FALSE(below_->Next().empty());
  // The reply may be seen before its slot is given back, so this waits up to 5 seconds.
  for (int i = 0; i < 500 && dns.InFlight() != 63; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ReadBatch(dns, {Packet({})}, &n);  // room again
  EXPECT_EQ(dns.InFlight(), 64);
  // Covers 63 answers from the first rounds and the one just let in; with the first release that
  // makes 65 in all.
  gate.Release(64);
  dns.WaitAnswers();
  EXPECT_EQ(answered, 65);
  EXPECT_EQ(dns.InFlight(), 0);
}

TEST_F(Hook, QueriesAfterTheContextEndedAreDropped) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<int> calls{0};
  DNSTUN dns(corvane::testing::TestRuntime(), below_, ctx,
             RespondNow([&](const base::Context&, std::span<const std::uint8_t> q) {
               ++calls;
               return Bytes(q.begin(), q.end());
             }),
             64);
  // Cancelled before the read: the query is still taken out of the batch, but the responder is
  // never called.
  cancel();
  int n = 0;
  ReadBatch(dns, {Packet({})}, &n);
  EXPECT_EQ(n, 0);
  dns.WaitAnswers();
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace corvane::tunnel
