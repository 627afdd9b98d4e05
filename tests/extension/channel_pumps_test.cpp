#include "extension/channel_pumps.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <span>
#include <vector>

#include "base/context.h"

namespace corvane::extension {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A packet as the TUN gives it: a virtio-net header (segmentation type gso) and payload.
Bytes Packet(std::uint8_t tag, std::size_t size, std::uint8_t gso = 0) {
  Bytes p(10 + size, tag);
  for (int i = 0; i < 10; ++i) p[static_cast<std::size_t>(i)] = 0;
  p[1] = gso;
  return p;
}

// Each datagram's bytes as they would leave.
std::vector<Bytes> Flatten(const DatagramPlan& plan) {
  std::vector<Bytes> out;
  for (const mmsghdr& m : plan.msgs) {
    Bytes d;
    for (std::size_t i = 0; i < m.msg_hdr.msg_iovlen; ++i) {
      const auto* b = static_cast<const std::uint8_t*>(m.msg_hdr.msg_iov[i].iov_base);
      d.insert(d.end(), b, b + m.msg_hdr.msg_iov[i].iov_len);
    }
    out.push_back(std::move(d));
  }
  return out;
}

TEST(ChannelDatagrams, RunsOfSmallPacketsGoInBundlesAndTheRestAlone) {
  std::vector<Bytes> pkts = {Packet(1, 60),   Packet(2, 70), Packet(3, 30000, 1), Packet(4, 60),
                             Packet(5, 4000), Packet(6, 60), Packet(7, 60),       Packet(8, 60)};
  std::vector<std::span<std::uint8_t>> spans(pkts.begin(), pkts.end());
  DatagramPlan plan;
  PlanDatagrams(spans, true, plan);
  const std::vector<Bytes> got = Flatten(plan);
  // Bundle(1, 2), the segmentation packet, 4 alone (a run of one), 5 (too large), bundle(6-8).
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(plan.counts, (std::vector<int>{2, 1, 1, 1, 3}));
  EXPECT_EQ(got[1], pkts[2]);
  EXPECT_EQ(got[2], pkts[3]);
  EXPECT_EQ(got[3], pkts[4]);
  for (std::size_t b : {std::size_t{0}, std::size_t{4}}) {
    ASSERT_EQ(got[b][0], kBundleMarker);
    std::vector<Bytes> entries;
    EXPECT_TRUE(ForEachBundled(got[b], [&](std::span<const std::uint8_t> e) {
      entries.emplace_back(e.begin(), e.end());
    }));
    const std::vector<Bytes> want = b == 0 ? std::vector<Bytes>{pkts[0], pkts[1]}
                                           : std::vector<Bytes>{pkts[5], pkts[6], pkts[7]};
    EXPECT_EQ(entries, want);
  }

  // Without bundles: one datagram per packet, as they came.
  PlanDatagrams(spans, false, plan);
  EXPECT_EQ(Flatten(plan), pkts);
}

TEST(ChannelDatagrams, ABundleStopsAtItsBounds) {
  // 64 packets at most, and 32 KiB.
  std::vector<Bytes> pkts(70, Packet(9, 100));
  std::vector<Bytes> large(40, Packet(7, 1500));
  for (auto* set : {&pkts, &large}) {
    std::vector<std::span<std::uint8_t>> spans(set->begin(), set->end());
    DatagramPlan plan;
    PlanDatagrams(spans, true, plan);
    int total = 0;
    for (const Bytes& d : Flatten(plan)) EXPECT_LE(d.size(), 32u << 10);
    for (int c : plan.counts) {
      EXPECT_LE(c, 64);
      total += c;
    }
    EXPECT_EQ(total, static_cast<int>(set->size()));
    EXPECT_GT(plan.counts.size(), 1u);
  }
  // A malformed bundle gives what stands before the fault.
  Bytes bad = {kBundleMarker, 0, 12};
  bad.resize(3 + 12, 0);
  bad.push_back(0);
  bad.push_back(200);  // claims more than is left
  int seen = 0;
  EXPECT_FALSE(ForEachBundled(bad, [&](std::span<const std::uint8_t>) { ++seen; }));
  EXPECT_EQ(seen, 1);
}

// The read pump waits for packets inside its read; its context ending must still end it,
// whether it was waiting already or had not yet begun. After a burst it pauses rather than
// wait; it must still go back to waiting and take a lone packet after it.
TEST(ReadPump, EndsWithItsContextWhileItsReadWaits) {
  for (const bool waiting : {true, false}) {
    SCOPED_TRACE(waiting ? "waiting in its read" : "ended before it began");
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(::fcntl(pair[0], F_SETFL, O_NONBLOCK), 0);  // as the provider opens the TUN
    ChannelTun tun(pair[0]);                              // not a TUN: bare packets
    ProviderState state;
    const std::int64_t g = state.BeginStart();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    if (!waiting) cancel();
    auto pump =
        std::async(std::launch::async, [&, ctx = ctx] { RunReadPump(ctx, state, g, tun, {}); });
    if (waiting) {
      // Packets taken (and dropped: no channel yet) show the pump in its loop.
      for (const int burst : {3, 1}) {
        const char pkt[] = "\x45packet";
        for (int i = 0; i < burst; ++i)
          ASSERT_EQ(::send(pair[1], pkt, sizeof pkt, 0), static_cast<ssize_t>(sizeof pkt));
        pollfd p{pair[0], POLLIN, 0};
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (::poll(&p, 1, 0) > 0 && std::chrono::steady_clock::now() < until) {
          p.revents = 0;
        }
        ASSERT_EQ(p.revents, 0) << "the pump never read a burst of " << burst;
      }
      cancel();
    }
    const bool ended = pump.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(ended);
    if (!ended) ::send(pair[1], "\x45", 1, 0);  // the read returns, the loop sees ctx ended
    ::close(pair[1]);
  }
}

}  // namespace
}  // namespace corvane::extension
