/*
 * Runs a SinkBind over a scripted FakeBind, without real sockets, to check what it adds between
 * the device and the inner bind. Open yields two receive functions: the first filters inner's
 * batches and passes STUN replies to the exchange with the same transaction id, the second hands
 * out datagrams queued by InjectInbound. Filtering happens inside the first function, so a test
 * that awaits an exchange must also call it. Sends go on to inner, and refused ones are counted
 * per destination and merged into peer stats. The pruning test builds its own sink on a manual
 * clock to control the age of those counts.
 */
#include "wireguard/wire/sink_bind.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "doubles/fake_bind.h"
#include "wireguard/wire/helpers.h"

namespace corvane::wireguard::wire {
namespace {

using namespace std::chrono_literals;
using corvane::testing::FakeBind;
using testing::Bytes;
using testing::StunMessage;

conn::Endpoint Ep(std::string_view text) {
  return conn::Endpoint(base::MustParseAddrPort(text));
}

// A WireGuard-looking datagram: type byte, three zero bytes, then a marker.
Bytes Wg(std::uint8_t marker) {
  // At eight bytes it is shorter than the 20-byte STUN header, so the filter cannot take it for a
  // reply.
  return Bytes{4, 0, 0, 0, marker, marker, marker, marker};
}

// What the device sees from one call of a receive function.
struct Read {
  int n = 0;
  base::Error err;
  // Copies cut to the reported sizes, so they outlive the buffers of the call.
  std::vector<Bytes> packets;
  std::vector<conn::Endpoint> eps;
};

// The sink starts closed in each test, so that tests can also look at the state before Open and
// after a failed one.
class SinkBindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inner_ = std::make_shared<FakeBind>();
    sink_ = NewSinkBind(inner_);
  }
  // The result is ignored because some tests have already closed the sink and one never opens it
  // successfully.
  void TearDown() override { (void)sink_->Close(); }

  conn::Opened Open() {
    auto opened = sink_->Open(0);
    EXPECT_TRUE(opened.ok());
    // A fatal gtest assertion cannot be used in a function that returns a value, so a failure is
    // recorded and an empty result returned.
    return opened.ok() ? std::move(*opened) : conn::Opened{};
  }
  // Calls fn with the device's arrays: batch-size buffers of 2048 bytes.
  static Read Call(const conn::ReceiveFunc& fn, std::size_t batch = 8) {
    // The 0xEE filling differs from the zero bytes in Wg datagrams, so a byte that was reported
    // but never written shows up in the comparison.
    std::vector<Bytes> storage(batch, Bytes(2048, 0xEE));
    std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<int> sizes(batch, -1);
    std::vector<conn::Endpoint> eps(batch);
    conn::RecvResult r = fn(bufs, sizes, eps);
    Read out{r.n, r.err, {}, {}};
    for (int i = 0; i < r.n; ++i) {
      out.packets.emplace_back(storage[i].begin(), storage[i].begin() + sizes[i]);
      out.eps.push_back(eps[i]);
    }
    return out;
  }

  std::shared_ptr<FakeBind> inner_;
  std::shared_ptr<SinkBind> sink_;
};

TEST_F(SinkBindTest, OpenAddsOneInjectionFunctionBehindInnersOwn) {
  conn::Opened opened = Open();
  // FakeBind brings one function of its own, so the injection function is at index 1; the other
  // tests rely on this order.
  ASSERT_EQ(opened.fns.size(), 2u);
  EXPECT_EQ(opened.fns[0].pretty_name, "fake");
  EXPECT_EQ(opened.port, 40000);
  // Opening twice is inner's error, unchanged.
  auto again = sink_->Open(0);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), conn::ErrBindAlreadyOpen);
}

TEST_F(SinkBindTest, InnerOpenErrorPassesUnchangedAndLeavesItClosed) {
  const base::Error refused = base::Error::FromErrno(EADDRINUSE);
  inner_->FailOpen(refused);
  auto opened = sink_->Open(41641);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), refused);
  // A failed Open must not leave the sink accepting datagrams, since the caller got no receive
  // function to read them with.
  EXPECT_EQ(sink_->InjectInbound(Wg(1), "192.0.2.1:1").Message(), "sink bind: not open");
}

TEST_F(SinkBindTest, StunReplyGoesToItsExchangeAndLeavesTheBatch) {
  conn::Opened opened = Open();
  const Bytes request = StunMessage(0x0001, 0x42);
  // The exchange blocks until its reply is read, so it needs a thread of its own while the test
  // plays the device.
  auto exchange = std::async(std::launch::async, [&] {
    return sink_->STUNExchange(base::Context::Background(), request,
                               base::MustParseAddrPort("192.0.2.9:3478"));
  });
  // The reply may be pushed only after the request is out: read without a waiter it would be
  // dropped, and this exchange has no deadline to end it.
  ASSERT_TRUE(inner_->WaitSent(1));
  const auto sent = inner_->Sent();
  EXPECT_EQ(sent[0].data, request);
  EXPECT_EQ(sent[0].ep.DstToString(), "192.0.2.9:3478");

  const Bytes reply = StunMessage(0x0101, 0x42, 32);
  // The reply sits in the middle on purpose: the filter has to move Wg(2) from slot 2 to slot 1
  // together with its size and endpoint.
  inner_->Push(
      {{Wg(1), Ep("10.0.0.1:1")}, {reply, Ep("192.0.2.9:3478")}, {Wg(2), Ep("10.0.0.2:2")}});
  Read r = Call(opened.fns[0]);
  ASSERT_EQ(r.n, 2);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.packets, (std::vector<Bytes>{Wg(1), Wg(2)}));
  EXPECT_EQ(r.eps[1].DstToString(), "10.0.0.2:2");
  auto got = exchange.get();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, reply);
}

TEST_F(SinkBindTest, RepliesWithoutWaiterAreDroppedAndOnlyStunBatchesReadAgain) {
  conn::Opened opened = Open();
  // 0x0101 is a binding success response and 0x0111 a binding error response; both count as
  // replies and are kept from the device.
  inner_->Push({{StunMessage(0x0101, 1), Ep("192.0.2.9:3478")},
                {StunMessage(0x0111, 2), Ep("192.0.2.9:3478")}});
  inner_->Push({{StunMessage(0x0101, 3), Ep("192.0.2.9:3478")}, {Wg(7), Ep("10.0.0.7:7")}});
  // The first batch holds nothing for the device: the filter reads again rather than
  // returning an empty batch.
  Read r = Call(opened.fns[0]);
  // One call consumed both batches, the first of which left no packets.
  EXPECT_EQ(inner_->BatchesRead(), 2);
  ASSERT_EQ(r.n, 1);
  EXPECT_EQ(r.packets[0], Wg(7));
  EXPECT_EQ(r.eps[0].DstToString(), "10.0.0.7:7");
  // A STUN request (not a response) is the device's to see, like any other datagram.
  inner_->Push({{StunMessage(0x0001, 4), Ep("192.0.2.9:3478")}});
  EXPECT_EQ(Call(opened.fns[0]).n, 1);
}

TEST_F(SinkBindTest, CloseEndsFilteredAndInjectionReads) {
  conn::Opened opened = Open();
  auto filtered = std::async(std::launch::async, [&] { return Call(opened.fns[0]); });
  auto injected = std::async(std::launch::async, [&] { return Call(opened.fns[1]); });
  // Gives both reads time to block, so that Close has to wake them.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sink_->Close());
  EXPECT_TRUE(filtered.get().err.Is(conn::ErrClosed));
  Read r = injected.get();
  EXPECT_EQ(r.n, 0);
  EXPECT_TRUE(r.err.Is(conn::ErrClosed));
}

TEST_F(SinkBindTest, StunExchangeErrors) {
  // Too short: nothing is sent.
  Open();
  // One byte short of the 20-byte STUN header.
  auto short_req = sink_->STUNExchange(base::Context::Background(), Bytes(19),
                                       base::MustParseAddrPort("192.0.2.9:3478"));
  ASSERT_FALSE(short_req.ok());
  EXPECT_EQ(short_req.error().Message(), "stun request too short");
  EXPECT_TRUE(inner_->Sent().empty());

  auto bad_server =
      sink_->STUNExchange(base::Context::Background(), StunMessage(1, 1), base::AddrPort());
  ASSERT_FALSE(bad_server.ok());
  EXPECT_TRUE(bad_server.error().Message().starts_with("parse stun server: "))
      << bad_server.error().Message();

  // Closed: inner has no socket to send from.
  ASSERT_FALSE(sink_->Close());
  auto closed = sink_->STUNExchange(base::Context::Background(), StunMessage(1, 1),
                                    base::MustParseAddrPort("192.0.2.9:3478"));
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(closed.error().Message().starts_with("send stun request: "))
      << closed.error().Message();
  // The added prefix still wraps inner's error, so callers can test for ErrClosed.
  EXPECT_TRUE(closed.error().Is(conn::ErrClosed));
}

TEST_F(SinkBindTest, ContextEndingFirstReturnsItsErrorAndLaterReplyIsDropped) {
  conn::Opened opened = Open();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  // No reply is pushed yet, so the 50 ms deadline ends the exchange and its error comes back
  // without a prefix.
  auto got = sink_->STUNExchange(ctx, StunMessage(1, 9), base::MustParseAddrPort("192.0.2.9:3478"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), base::ErrDeadlineExceeded);

  // The waiter is gone: the late reply is neither delivered nor shown to the device. A new
  // exchange with another id still gets its own reply.
  Bytes request = StunMessage(1, 10);
  auto next = std::async(std::launch::async, [&] {
    return sink_->STUNExchange(base::Context::Background(), request,
                               base::MustParseAddrPort("192.0.2.9:3478"));
  });
  // Two, because the request that timed out was sent as well.
  ASSERT_TRUE(inner_->WaitSent(2));
  // Each batch also carries a Wg datagram, so each Call below returns after one batch instead of
  // reading on.
  inner_->Push({{StunMessage(0x0101, 9), Ep("192.0.2.9:3478")}, {Wg(1), Ep("10.0.0.1:1")}});
  inner_->Push({{StunMessage(0x0111, 10), Ep("192.0.2.9:3478")}, {Wg(2), Ep("10.0.0.1:1")}});
  EXPECT_EQ(Call(opened.fns[0]).packets, std::vector<Bytes>{Wg(1)});
  EXPECT_EQ(Call(opened.fns[0]).packets, std::vector<Bytes>{Wg(2)});
  EXPECT_EQ(next.get().value(), StunMessage(0x0111, 10));
}

TEST_F(SinkBindTest, InjectInboundOnlyWhileOpen) {
  EXPECT_EQ(sink_->InjectInbound(Wg(1), "192.0.2.1:1").Message(), "sink bind: not open");
  conn::Opened opened = Open();
  EXPECT_FALSE(sink_->InjectInbound(Wg(1), "192.0.2.1:1"));
  // The port is missing, so the address does not parse.
  base::Error bad = sink_->InjectInbound(Wg(1), "192.0.2.1");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad.Message().starts_with("parse endpoint: ")) << bad.Message();
  ASSERT_FALSE(sink_->Close());
  EXPECT_EQ(sink_->InjectInbound(Wg(1), "192.0.2.1:1").Message(), "sink bind: not open");
  // Reopening starts with an empty queue.
  conn::Opened reopened = Open();
  ASSERT_FALSE(sink_->InjectInbound(Wg(2), "192.0.2.1:1"));
  // Wg(1) from the first session was never read; had the queue survived Close, it would come out
  // here before Wg(2).
  EXPECT_EQ(Call(reopened.fns[1]).packets, std::vector<Bytes>{Wg(2)});
}

TEST_F(SinkBindTest, InjectedDatagramIsACopyWithItsEndpointOnePerCall) {
  conn::Opened opened = Open();
  Bytes buf = Wg(1);
  ASSERT_FALSE(sink_->InjectInbound(buf, "[2001:db8::7]:41641"));
  buf[4] = 99;  // the caller's buffer is its own again at once
  ASSERT_FALSE(sink_->InjectInbound(Wg(2), "192.0.2.8:9"));
  Read r = Call(opened.fns[1]);
  // Two datagrams are queued and eight buffers offered, yet one call returns just one.
  ASSERT_EQ(r.n, 1);
  EXPECT_EQ(r.packets[0], Wg(1));
  EXPECT_EQ(r.eps[0].DstToString(), "[2001:db8::7]:41641");
  r = Call(opened.fns[1]);
  ASSERT_EQ(r.n, 1);
  EXPECT_EQ(r.packets[0], Wg(2));
}

TEST_F(SinkBindTest, QueueHoldsTwoHundredFiftySixAndDropsTheRestSilently) {
  conn::Opened opened = Open();
  for (int i = 0; i < 257; ++i) {
    // Two bytes, because the index passes 255: 256 is written as 01 00 and stays distinct from 0.
    Bytes d = {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    ASSERT_FALSE(sink_->InjectInbound(d, "192.0.2.1:1")) << i;
  }
  for (int i = 0; i < 256; ++i) {
    Read r = Call(opened.fns[1], 1);
    ASSERT_EQ(r.n, 1);
    ASSERT_EQ(r.packets[0],
              (Bytes{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}));
  }
  // Nothing is left: the next read waits until the bind closes.
  auto last = std::async(std::launch::async, [&] { return Call(opened.fns[1], 1); });
  // Had the 257th datagram been kept, this read would return at once with 01 00.
  EXPECT_EQ(last.wait_for(50ms), std::future_status::timeout);
  // Close must come before get, which would otherwise wait forever on the blocked read.
  ASSERT_FALSE(sink_->Close());
  EXPECT_EQ(last.get().n, 0);
}

TEST_F(SinkBindTest, RefusedSendsCountPerDestinationWithMappedAndPlainTogether) {
  Open();
  // EPERM and EACCES count as refusals; the ENETUNREACH below is returned to the caller but leaves
  // no record.
  inner_->Refuse(base::MustParseAddrPort("192.0.2.7:51820"), EPERM);
  inner_->Refuse(base::MustParseAddrPort("[::ffff:192.0.2.7]:51820"), EACCES);
  inner_->Refuse(base::MustParseAddrPort("192.0.2.8:51820"), ENETUNREACH);  // not a refusal
  Bytes d = Wg(1);
  const std::span<std::uint8_t> one[] = {d};
  base::Error err = sink_->Send(one, Ep("192.0.2.7:51820"));
  EXPECT_TRUE(err.IsErrno(EPERM));  // still the device's error
  EXPECT_TRUE(sink_->Send(one, Ep("[::ffff:192.0.2.7]:51820")).IsErrno(EACCES));
  EXPECT_TRUE(sink_->Send(one, Ep("192.0.2.7:51820")));
  EXPECT_TRUE(sink_->Send(one, Ep("192.0.2.8:51820")));
  EXPECT_FALSE(sink_->Send(one, Ep("192.0.2.9:51820")));
  EXPECT_EQ(sink_->SendFailureDestinations(), 1u);

  PeerStatsMap stats;
  stats["a"].endpoint = "192.0.2.7:51820";
  stats["b"].endpoint = "[::ffff:192.0.2.7]:51820";
  stats["c"].endpoint = "192.0.2.7:51821";
  stats["d"].endpoint = "192.0.2.8:51820";
  stats["e"].endpoint = "";
  sink_->MergeSendFailures(stats);
  // Two refused sends to the plain address and one to the mapped address make 3, and both
  // spellings get the full sum.
  EXPECT_EQ(stats["a"].send_failures, 3u);
  EXPECT_EQ(stats["b"].send_failures, 3u);
  // The same address with another port is another destination.
  EXPECT_EQ(stats["c"].send_failures, 0u);
  EXPECT_EQ(stats["d"].send_failures, 0u);
  EXPECT_EQ(stats["e"].send_failures, 0u);
  // Records survive closing and reopening.
  ASSERT_FALSE(sink_->Close());
  Open();
  EXPECT_EQ(sink_->SendFailureDestinations(), 1u);
}

// Follows the records by clock: destination 0 is refused at minute 0, 1 to 64 at minute 1, then 1
// again and 65 at minute 10.
TEST(SinkBindPruning, OldRecordsGoOnlyWhenANewDestinationFindsSixtyFour) {
  base::ManualClock clock;
  auto inner = std::make_shared<FakeBind>();
  SinkBind sink(inner, clock);
  ASSERT_TRUE(sink.Open(0).ok());
  auto dst = [](int i) {
    return base::AddrPort(base::Addr::From4(0xC0000200u + static_cast<std::uint32_t>(i)), 9);
  };
  // Each call makes one refused send, which adds one to the count of destination i.
  auto refuse = [&](int i) {
    inner->Refuse(dst(i), EPERM);
    Bytes d = Wg(1);
    const std::span<std::uint8_t> one[] = {d};
    (void)sink.Send(one, conn::Endpoint(dst(i)));
  };
  // Reads a count through the stats merge; a pruned destination gives 0.
  auto count = [&](int i) {
    PeerStatsMap stats;
    stats["k"].endpoint = dst(i).String();
    sink.MergeSendFailures(stats);
    return stats["k"].send_failures;
  };
  refuse(0);
  clock.Advance(1min);
  for (int i = 1; i < 64; ++i) refuse(i);
  // 64 records, none 10 minutes old: the table grows.
  refuse(64);
  // Destination 64 found 64 records, but the oldest was one minute old, so none went.
  EXPECT_EQ(sink.SendFailureDestinations(), 65u);
  clock.Advance(9min);  // record 0 is now exactly 10 minutes old, the others 9
  refuse(1);            // a known destination prunes nothing
  EXPECT_EQ(sink.SendFailureDestinations(), 65u);
  EXPECT_EQ(count(0), 1u);
  refuse(65);  // a new one: record 0 goes first, the younger ones stay
  // 65 records, less record 0, plus the new one. An age of exactly 10 minutes is already enough to
  // be pruned.
  EXPECT_EQ(sink.SendFailureDestinations(), 65u);
  EXPECT_EQ(count(0), 0u);
  // Refused at minute 1 and again at minute 10, so its first refusal was not lost in the pruning.
  EXPECT_EQ(count(1), 2u);
  EXPECT_EQ(count(64), 1u);
  EXPECT_EQ(count(65), 1u);
  (void)sink.Close();
}

}  // namespace
}  // namespace corvane::wireguard::wire
