// The stack as a tunnel device, and connections between two stacks joined back to back.

#include "userspace/stack.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <optional>

#include "helpers.h"
#include "userspace/tcp_budget.h"

namespace corvane::userspace {
namespace {

using namespace testing;
using wireguard::tun::kEventInterfaceUp;

std::shared_ptr<Stack> Make(std::vector<base::Addr> addrs) {
  auto s = NewStack(std::move(addrs), 1420);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return s.ok() ? *s : nullptr;
}

TEST(NewStack, RefusesBadAddressLists) {
  struct Case {
    std::vector<base::Addr> addrs;
    std::string err;
  };
  const Case cases[] = {
      {{}, "userspace stack: no local address"},
      {{A("100.64.0.1"), base::Addr()}, "userspace stack: add address invalid IP: invalid address"},
      {{A("100.64.0.1"), A("fd48:e067:47b4::1"), A("100.64.0.1")},
       "userspace stack: add address 100.64.0.1: duplicate address"},
  };
  for (const Case& c : cases) {
    auto s = NewStack(c.addrs, 1420);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), c.err);
  }
}

TEST(Stack, DeviceBasics) {
  auto s = Make({A("100.64.0.1"), A("fd48:e067:47b4::1")});
  EXPECT_EQ(s->BatchSize(), Stack::kReadBatch);
  EXPECT_EQ(*s->MTU(), 1420);
  EXPECT_EQ(*s->Name(), "userspace");
  EXPECT_EQ(s->Events().TryRecv(), std::optional<wireguard::tun::Event>(kEventInterfaceUp));
  EXPECT_EQ(s->Events().TryRecv(), std::nullopt);
  EXPECT_FALSE(s->Close());
  // Closed without an kEventInterfaceDown.
  EXPECT_EQ(s->Events().Recv(base::Context::Background()), std::nullopt);
  EXPECT_TRUE(s->Events().Closed());
  EXPECT_FALSE(s->Close());  // a second Close does nothing
}

TEST(Stack, ReadAfterCloseReturnsTheClosedFileError) {
  auto s = Make({A("100.64.0.1")});
  auto reader = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> buf(100);
    std::span<std::uint8_t> b(buf);
    int size = 0;
    return s->Read(std::span<const std::span<std::uint8_t>>(&b, 1), std::span<int>(&size, 1), 16);
  });
  std::this_thread::sleep_for(50ms);
  (void)s->Close();
  auto r = reader.get();  // a waiting Read wakes
  EXPECT_EQ(r.n, 0);
  EXPECT_TRUE(r.err.Is(wireguard::tun::ErrDeviceClosed));
  EXPECT_EQ(r.err.Message(), "file already closed");
}

// Packets are delivered by their version nibble; lwIP's answer to an echo request shows that
// a packet arrived. Write always reports every buffer consumed.
TEST(Stack, WriteDeliversByIPVersion) {
  const base::Addr own4 = A("100.64.0.1"), own6 = A("fd48:e067:47b4::1");
  const base::Addr peer4 = A("100.64.0.2"), peer6 = A("fd48:e067:47b4::2");
  auto s = Make({own4, own6});

  Bytes v4 = IPv4(peer4, own4, 1, Echo(8, 7, 1, {'x'}));
  Bytes v6 = IPv6EchoRequest(peer6, own6, 9);
  Bytes bogus = v4;
  bogus[0] = 0x00;
  std::vector<Bytes> storage;
  for (const Bytes* p : {&bogus, &v4, &v6}) {
    Bytes b(16, 0xee);
    b.insert(b.end(), p->begin(), p->end());
    storage.push_back(std::move(b));
  }
  storage.push_back(Bytes(16, 0xee));  // nothing behind the offset: skipped
  std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
  auto r = s->Write(bufs, 16);
  EXPECT_EQ(r.n, 4);
  EXPECT_FALSE(r.err);

  Bytes reply4 = ReadPacket(*s);
  ASSERT_GE(reply4.size(), 28u);
  EXPECT_EQ(reply4[0] >> 4, 4);
  EXPECT_EQ(reply4[20], 0);  // echo reply
  Bytes reply6 = ReadPacket(*s);
  ASSERT_GE(reply6.size(), 48u);
  EXPECT_EQ(reply6[0] >> 4, 6);
  EXPECT_EQ(reply6[40], 129);  // ICMPv6 echo reply
}

TEST(Stack, ReadCutsAPacketToTheRoomBehindTheOffset) {
  auto s = Make({A("100.64.0.1")});
  WritePacket(*s, IPv4(A("100.64.0.2"), A("100.64.0.1"), 1, Echo(8, 7, 1, Bytes(100, 'x'))));
  std::vector<std::uint8_t> buf(16 + 40);
  std::span<std::uint8_t> b(buf);
  int size = 0;
  auto r = s->Read(std::span<const std::span<std::uint8_t>>(&b, 1), std::span<int>(&size, 1), 16);
  EXPECT_EQ(r.n, 1);
  EXPECT_EQ(size, 40);
}

// One Write of more packets than the stack queues ahead of its thread (the device hands
// over batches of any size): the writer waits for room, and the stack answers after.
TEST(Stack, WriteTakesABatchLargerThanTheInboundQueue) {
  const base::Addr own = A("100.64.0.1"), peer = A("100.64.0.2");
  auto s = Make({own});
  constexpr int kBatch = 5000;
  constexpr std::uint16_t kLast = 60000;
  std::vector<Bytes> storage;
  for (int i = 0; i < kBatch; ++i) {
    Bytes b(16, 0);
    const Bytes p = IPv4(peer, own, 1, Echo(8, 7, static_cast<std::uint16_t>(i), {'x'}));
    b.insert(b.end(), p.begin(), p.end());
    storage.push_back(std::move(b));
  }
  std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
  auto last_answered = std::async(std::launch::async, [&] {
    for (;;) {
      const Bytes p = ReadPacket(*s);
      if (p.empty()) return false;
      if (p.size() >= 28 && p[20] == 0 && (p[26] << 8 | p[27]) == kLast) return true;
    }
  });
  auto wrote = std::async(std::launch::async, [&] { return s->Write(bufs, 16).n; });
  const bool returned = wrote.wait_for(60s) == std::future_status::ready;
  if (!returned) (void)s->Close();  // releases the writer
  ASSERT_TRUE(returned);
  EXPECT_EQ(wrote.get(), kBatch);
  // An echo is a datagram: asked again until the answer comes (a full queue drops it).
  bool answered = false;
  for (int i = 0; i < 30 && !answered; ++i) {
    WritePacket(*s, IPv4(peer, own, 1, Echo(8, 7, kLast, {'x'})));
    answered = last_answered.wait_for(2s) == std::future_status::ready;
  }
  (void)s->Close();  // ends the reader if it is still waiting
  EXPECT_TRUE(answered && last_answered.get());
}

TEST(Stack, IsLocalIsExact) {
  auto s = Make({A("100.64.0.1"), A("fd48:e067:47b4::1")});
  EXPECT_TRUE(s->IsLocal(A("100.64.0.1")));
  EXPECT_TRUE(s->IsLocal(A("fd48:e067:47b4::1")));
  EXPECT_FALSE(s->IsLocal(A("::ffff:100.64.0.1")));
  EXPECT_FALSE(s->IsLocal(A("100.64.0.2")));
  EXPECT_FALSE(s->IsLocal(base::Addr()));
}

TEST(Stack, DialRefusesUnknownNetworks) {
  auto s = Make({A("100.64.0.1")});
  auto c = s->DialContext(base::Context::Background(), "ip", A("100.64.0.2"), 1);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "userspace stack: unsupported network \"ip\"");
}

// Only the families of the stack's own addresses have a route.
TEST(Stack, DialWithoutAnAddressOfTheFamilyHasNoRoute) {
  auto s = Make({A("100.64.0.1")});
  for (const char* net : {"tcp", "udp"}) {
    auto c = s->DialContext(base::Context::Background(), net, A("fd48:e067:47b4::2"), 80);
    ASSERT_FALSE(c.ok()) << net;
    EXPECT_TRUE(c.error().IsErrno(EHOSTUNREACH)) << c.error().Message();
  }
  auto p = s->Ping(base::Context::Background(), A("100.64.0.2"), {}, 10ms);
  EXPECT_FALSE(p.ok());  // an IPv4 route exists: this one times out instead
  EXPECT_TRUE(p.error().Is(ErrTimeout));
}

TEST(Ping, OnlyIPv4) {
  auto s = Make({A("100.64.0.1"), A("fd48:e067:47b4::1")});
  auto r = s->Ping(base::Context::Background(), A("fd48:e067:47b4::2"), {}, 1s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "userspace ping: only IPv4 is supported");
}

// A hand-made peer answers the echo request: a reply with the right sequence number but other
// data is ignored; the right reply ends the call.
TEST(Ping, MatchesSequenceAndData) {
  const base::Addr own = A("100.64.0.1"), peer = A("100.64.0.2");
  auto s = Make({own});
  const Bytes payload(16, 'p');
  for (bool honest : {false, true}) {
    auto ping = std::async(std::launch::async, [&] {
      return s->Ping(base::Context::Background(), peer, payload, honest ? 5s : 300ms);
    });
    Bytes req = ReadPacket(*s);
    ASSERT_GE(req.size(), 28u + payload.size());
    EXPECT_EQ(req[20], 8);
    EXPECT_EQ((req[24] << 8 | req[25]), 59991);
    EXPECT_EQ(Bytes(req.begin() + 28, req.end()), payload);
    const std::uint16_t seq = static_cast<std::uint16_t>(req[26] << 8 | req[27]);
    Bytes data = payload;
    if (!honest) data.back() ^= 1;
    WritePacket(*s, IPv4(peer, own, 1, Echo(0, 59991, seq, data)));
    auto r = ping.get();
    if (honest) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_GT(*r, base::Duration(0));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), "i/o timeout");
    }
  }
}

TEST(Ping, EndsWithTheContext) {
  auto s = Make({A("100.64.0.1")});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto ping = std::async(std::launch::async,
                         [&, ctx = ctx] { return s->Ping(ctx, A("100.64.0.2"), {}, 30s); });
  ReadPacket(*s);
  cancel();
  auto r = ping.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));
}

// Two stacks, back to back.
class Pair : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = Make({A("100.64.0.1"), A("fd48:e067:47b4::1")});
    b_ = Make({A("100.64.0.2"), A("fd48:e067:47b4::2")});
    wire_ = std::make_unique<Wire>(a_, b_, [this](const Bytes& p, bool a_to_b) {
      std::lock_guard<std::mutex> lk(filter_mu_);
      return !filter_ || filter_(p, a_to_b);
    });
  }
  void TearDown() override { wire_.reset(); }

  // Packets between the two for which keep returns false are lost.
  void SetFilter(Wire::Filter keep) {
    std::lock_guard<std::mutex> lk(filter_mu_);
    filter_ = std::move(keep);
  }

  // A listener on b and a connection to it from a; returns both ends.
  std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> Connect(base::Addr to,
                                                                  std::uint16_t port) {
    auto l = b_->ListenTCP(to, port);
    EXPECT_TRUE(l.ok()) << l.error().Message();
    auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
    auto c = a_->DialContext(base::Context::Background(), "tcp", to, port);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    auto s = accepted.get();
    EXPECT_TRUE(s.ok());
    (void)(*l)->Close();
    return {*c, *s};
  }

  std::shared_ptr<Stack> a_, b_;
  std::unique_ptr<Wire> wire_;
  std::mutex filter_mu_;
  Wire::Filter filter_;
};

Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return b;
}

Bytes ReadAll(Conn& c) {
  Bytes out, buf(70000);
  for (;;) {
    auto n = c.Read(buf);
    if (!n) {
      EXPECT_TRUE(n.error().Is(ErrEOF)) << n.error().Message();
      return out;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + *n);
  }
}

// Both families; a megabytes-sized stream each way with a half-close, so the window fills
// and the end of each direction is seen on its own.
TEST_F(Pair, TCPStreamsBothWaysWithHalfClose) {
  for (const char* to : {"100.64.0.2", "fd48:e067:47b4::2"}) {
    auto [client, server] = Connect(A(to), 8080);
    ASSERT_TRUE(client && server);
    EXPECT_EQ(client->RemoteAddr(), base::AddrPort(A(to), 8080));
    EXPECT_EQ(server->LocalAddr(), base::AddrPort(A(to), 8080));
    EXPECT_EQ(server->RemoteAddr(), client->LocalAddr());
    const Bytes up = Pattern(3'000'000, 1), down = Pattern(2'000'000, 2);
    auto writer = std::async(std::launch::async, [&, c = client] {
      EXPECT_TRUE(c->Write(up).ok());
      EXPECT_FALSE(c->CloseWrite());
      return ReadAll(*c);
    });
    EXPECT_EQ(ReadAll(*server), up);
    EXPECT_TRUE(server->Write(down).ok());
    EXPECT_FALSE(server->CloseWrite());
    EXPECT_EQ(writer.get(), down);
    (void)client->Close();
    (void)server->Close();
  }
}

// A bulk stream grows both ends' buffers past their start, within the budget all connections
// share, and gives the growth back when it ends. With no budget at all the stream still flows
// in the starting buffers, and a close with nothing unread is still an orderly end (a FIN,
// not the reset lwIP sends for data left unread).
TEST_F(Pair, BuffersGrowWithinTheSharedBudgetAndAreGivenBack) {
  std::uint16_t port = 8090;  // one per round: the last round's end waits out its time-wait
  for (const std::size_t budget : {std::size_t{1} << 20, std::size_t{0}}) {
    internal::SetWindowBudget(budget);
    auto [client, server] = Connect(A("100.64.0.2"), port++);
    ASSERT_TRUE(client && server);
    std::atomic<std::size_t> rcv_peak{0}, snd_peak{0};
    auto sample = [&] {
      rcv_peak = std::max(rcv_peak.load(), internal::ReceiveBudgetInUse());
      snd_peak = std::max(snd_peak.load(), internal::SendBudgetInUse());
    };
    const Bytes up = Pattern(6'000'000, 3);
    auto writer = std::async(std::launch::async, [&, c = client] {
      for (std::size_t at = 0; at < up.size(); at += 65536) {
        const std::size_t n = std::min<std::size_t>(65536, up.size() - at);
        EXPECT_TRUE(c->Write(std::span<const std::uint8_t>(up.data() + at, n)).ok());
        sample();
      }
      EXPECT_FALSE(c->CloseWrite());
    });
    Bytes got, buf(65536);
    for (;;) {
      auto n = server->Read(buf);
      sample();
      if (!n) {
        EXPECT_TRUE(n.error().Is(ErrEOF)) << n.error().Message();
        break;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + *n);
    }
    writer.get();
    EXPECT_EQ(got, up) << "budget " << budget;
    if (budget > 0) {
      EXPECT_GT(rcv_peak.load(), 0u);
      EXPECT_GT(snd_peak.load(), 0u);
    }
    EXPECT_LE(rcv_peak.load(), budget);
    EXPECT_LE(snd_peak.load(), budget);
    (void)server->Close();
    client->SetReadDeadline(In(5s));
    auto end = client->Read(buf);
    ASSERT_FALSE(end.ok());
    EXPECT_TRUE(end.error().Is(ErrEOF)) << "budget " << budget << ": " << end.error().Message();
    (void)client->Close();
    EXPECT_TRUE(WaitFor(
        [] { return internal::ReceiveBudgetInUse() == 0 && internal::SendBudgetInUse() == 0; }));
  }
  internal::SetWindowBudget(internal::kDefaultWindowBudget);
}

TEST_F(Pair, ReadDeadlineAndClose) {
  auto [client, server] = Connect(A("100.64.0.2"), 8081);
  Bytes buf(10);
  client->SetReadDeadline(In(50ms));
  auto r = client->Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrTimeout));
  EXPECT_EQ(r.error().Message(), "i/o timeout");

  // A deadline set while a read waits wakes it.
  client->SetReadDeadline({});
  auto waiting = std::async(std::launch::async, [&, c = client] { return c->Read(buf); });
  std::this_thread::sleep_for(50ms);
  client->SetReadDeadline(In(-1s));
  EXPECT_TRUE(waiting.get().error().Is(ErrTimeout));

  // Closing the other end is the end of the stream here; closing this end fails later calls.
  (void)server->Close();
  client->SetReadDeadline({});
  EXPECT_TRUE(client->Read(buf).error().Is(ErrEOF));
  (void)client->Close();
  EXPECT_TRUE(client->Read(buf).error().Is(ErrClosed));
  EXPECT_TRUE(client->Write(buf).error().Is(ErrClosed));
}

TEST_F(Pair, DialToAClosedPortIsRefused) {
  auto c = a_->DialContext(base::Context::Background(), "tcp", A("100.64.0.2"), 9);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().IsErrno(ECONNREFUSED)) << c.error().Message();
}

TEST_F(Pair, UnspecifiedListenerTakesEveryAddressOfItsFamily) {
  auto l = b_->ListenTCP(A("0.0.0.0"), 53);
  ASSERT_TRUE(l.ok());
  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto c = a_->DialContext(base::Context::Background(), "tcp", A("100.64.0.2"), 53);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_TRUE(accepted.get().ok());
  auto c6 = a_->DialContext(base::Context::Background(), "tcp", A("fd48:e067:47b4::2"), 53);
  EXPECT_FALSE(c6.ok());  // the IPv4 listener does not take IPv6
}

// lwIP holds one IPv4 address per interface; the stack's other IPv4 addresses are served as
// well, by listeners on them and by listeners on the unspecified address.
TEST(Stack, ServesEveryOwnIPv4Address) {
  auto a = Make({A("100.64.0.1")});
  auto b = Make({A("100.64.0.2"), A("100.64.0.3")});
  Wire wire(a, b);
  auto any = b->ListenTCP(A("0.0.0.0"), 80);
  auto second = b->ListenTCP(A("100.64.0.3"), 81);
  ASSERT_TRUE(any.ok() && second.ok());
  for (const auto& [to, port, l] :
       {std::tuple{"100.64.0.2", 80, *any}, std::tuple{"100.64.0.3", 80, *any},
        std::tuple{"100.64.0.3", 81, *second}}) {
    auto accepted = std::async(std::launch::async, [l = l] { return l->Accept(); });
    auto c =
        a->DialContext(base::Context::Background(), "tcp", A(to), static_cast<std::uint16_t>(port));
    ASSERT_TRUE(c.ok()) << to << ":" << port << " " << c.error().Message();
    auto s = accepted.get();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)->LocalAddr(), base::AddrPort(A(to), static_cast<std::uint16_t>(port)));
  }
  auto refused = a->DialContext(base::Context::Background(), "tcp", A("100.64.0.3"), 82);
  EXPECT_TRUE(refused.error().IsErrno(ECONNREFUSED));
}

TEST_F(Pair, UDPBothWays) {
  for (const char* to : {"100.64.0.2", "fd48:e067:47b4::2"}) {
    auto l = b_->ListenUDP(A(to), 5353);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    auto c = a_->DialContext(base::Context::Background(), "udp", A(to), 5353);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    const Bytes q = Pattern(3000, 3);  // more than the MTU: fragmented and reassembled
    ASSERT_TRUE((*c)->Write(q).ok());
    Bytes buf(4096);
    (*l)->SetReadDeadline(In(5s));
    auto got = (*l)->ReadFrom(buf);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + got->first), q);
    EXPECT_EQ(got->second, (*c)->LocalAddr());
    ASSERT_TRUE((*l)->WriteTo(Bytes{'o', 'k'}, got->second).ok());
    (*c)->SetReadDeadline(In(5s));
    auto n = (*c)->Read(buf);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), (Bytes{'o', 'k'}));
  }
}

// What the loss tests read of a TCP segment in IPv4.
struct Segment {
  bool tcp = false;
  std::uint32_t seq = 0, ack = 0;
  std::size_t payload = 0;
  bool sack = false;  // carries SACK blocks
};

Segment ParseTcp(const Bytes& p) {
  Segment s;
  if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != 6) return s;
  const std::size_t ih = (p[0] & 0x0f) * 4u;
  const std::uint8_t* t = p.data() + ih;
  const std::size_t th = (t[12] >> 4) * 4u;
  if (p.size() < ih + th) return s;
  auto u32 = [](const std::uint8_t* b) {
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
  };
  s.tcp = true;
  s.seq = u32(t + 4);
  s.ack = u32(t + 8);
  s.payload = p.size() - ih - th;
  for (std::size_t i = 20; i < th;) {
    const std::uint8_t kind = t[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= th || t[i + 1] < 2) break;
    if (kind == 5) s.sack = true;
    i += t[i + 1];
  }
  return s;
}

bool SeqBefore(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) < 0;
}

Bytes ReadN(Conn& c, std::size_t n) {
  Bytes out, buf(70000);
  while (out.size() < n) {
    auto r = c.Read(buf);
    if (!r) break;
    out.insert(out.end(), buf.begin(), buf.begin() + *r);
  }
  return out;
}

// What the loss tests follow of b's data and a's acknowledgements (under mu).
struct Flow {
  std::mutex mu;
  bool armed = false;       // the loss under test may start
  std::uint32_t high = 0;   // the end of b's data sent so far
  std::uint32_t acked = 0;  // the highest ACK a sent
  // Notes the segment; true for b's data sent for the first time.
  bool Track(const Segment& s, bool a_to_b) {
    if (a_to_b) {
      if (acked == 0 || SeqBefore(acked, s.ack)) acked = s.ack;
      return false;
    }
    if (s.payload == 0 || (high != 0 && SeqBefore(s.seq, high))) return false;
    high = s.seq + static_cast<std::uint32_t>(s.payload);
    return true;
  }
};

// The wire's filter for a loss test: each TCP segment is noted in the flow, then keep(flow,
// segment, a_to_b, fresh) decides, under the flow's lock.
template <class F, class Keep>
Wire::Filter Following(std::shared_ptr<F> flow, Keep keep) {
  return [flow, keep](const Bytes& p, bool a_to_b) {
    const Segment s = ParseTcp(p);
    if (!s.tcp) return true;
    std::lock_guard<std::mutex> lk(flow->mu);
    const bool fresh = flow->Track(s, a_to_b);
    return keep(*flow, s, a_to_b, fresh);
  };
}

// A first stream without loss opens b's congestion window; once a has acknowledged all of it
// (its last ACK may be delayed), the loss under test may start.
void OpenWindow(Conn& client, const std::shared_ptr<Conn>& server, Flow& flow,
                std::size_t bytes = 300'000) {
  const Bytes warm = Pattern(bytes, 3);
  auto writer = std::async(std::launch::async, [&] { return server->Write(warm).ok(); });
  ASSERT_EQ(ReadN(client, warm.size()), warm);
  ASSERT_TRUE(writer.get());
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lk(flow.mu);
    if (flow.acked != flow.high) return false;
    flow.armed = true;
    return true;
  }));
}

// b sends the last segments of a stream and every acknowledgement of them is lost: with
// nothing more to send and no ACK for two round trips, b sends its last segment again (a tail
// loss probe), whose ACK covers everything, instead of waiting for its retransmission timer
// and then resending from the first unacknowledged one.
TEST_F(Pair, LostAcksOfATailAreRepairedByAProbe) {
  auto [client, server] = Connect(A("100.64.0.2"), 8090);
  ASSERT_TRUE(client && server);
  // Shared with the filter, which the wire's threads call until the fixture ends.
  struct Seen {
    std::mutex mu;
    std::uint32_t high = 0, last = 0;
    std::optional<std::uint32_t> resent;
  };
  auto seen = std::make_shared<Seen>();
  SetFilter([seen](const Bytes& p, bool a_to_b) {
    const Segment s = ParseTcp(p);
    if (!s.tcp) return true;
    std::lock_guard<std::mutex> lk(seen->mu);
    if (!a_to_b && s.payload > 0) {
      if (seen->high != 0 && SeqBefore(s.seq, seen->high)) {
        if (!seen->resent) seen->resent = s.seq;
      } else {
        seen->last = s.seq;
        seen->high = s.seq + static_cast<std::uint32_t>(s.payload);
      }
      return true;
    }
    return !(a_to_b && s.payload == 0 && seen->high != 0 && !seen->resent);
  });
  const std::uint64_t timeouts = TcpRetransmissionTimeouts();
  const Bytes data = Pattern(3 * 1380, 7);  // three segments, within the first window
  ASSERT_TRUE(server->Write(data).ok());
  EXPECT_EQ(ReadN(*client, data.size()), data);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lk(seen->mu);
    return seen->resent.has_value();
  }));
  {
    std::lock_guard<std::mutex> lk(seen->mu);
    EXPECT_EQ(*seen->resent, seen->last);
  }
  EXPECT_EQ(TcpRetransmissionTimeouts(), timeouts);
}

// A peer whose ACKs each report many segments (a receiver that coalesces) sends fewer than
// three duplicates for a loss: one duplicate whose SACK blocks hold more than two segments
// above the hole starts fast retransmit, not the retransmission timer.
TEST_F(Pair, OneDuplicateReportingSegmentsAboveAHoleStartsFastRetransmit) {
  auto [client, server] = Connect(A("100.64.0.2"), 8091);
  ASSERT_TRUE(client && server);
  struct Seen : Flow {
    std::optional<std::uint32_t> hole, resent;
    bool repaired = false;
    int duplicates = 0;
  };
  auto seen = std::make_shared<Seen>();
  SetFilter(Following(seen, [](Seen& f, const Segment& s, bool a_to_b, bool fresh) {
    if (!a_to_b && s.payload > 0) {
      if (f.armed && !f.hole && fresh) {
        f.hole = s.seq;  // the second stream's first segment is lost
        return false;
      }
      if (f.hole && s.seq == *f.hole && !f.resent) f.resent = s.seq;
      return true;
    }
    if (a_to_b && s.payload == 0 && f.hole && !f.repaired) {
      if (s.ack != *f.hole) {
        // Below the hole: the end of the first stream; beyond it: the hole is repaired.
        if (SeqBefore(*f.hole, s.ack)) f.repaired = true;
        return true;
      }
      // Of the duplicates only the fourth arrives: it reports four segments above the hole.
      return s.sack && ++f.duplicates == 4;
    }
    return true;
  }));
  ASSERT_NO_FATAL_FAILURE(OpenWindow(*client, server, *seen));
  const std::uint64_t timeouts = TcpRetransmissionTimeouts();
  const Bytes data = Pattern(20 * 1380, 9);
  ASSERT_TRUE(server->Write(data).ok());
  EXPECT_EQ(ReadN(*client, data.size()), data);
  {
    std::lock_guard<std::mutex> lk(seen->mu);
    ASSERT_TRUE(seen->hole && seen->resent);
    EXPECT_GE(seen->duplicates, 4);
  }
  EXPECT_EQ(TcpRetransmissionTimeouts(), timeouts);
}

// The retransmission of a hole is lost too: once the peer reports data sent after that copy,
// the hole is sent a third time by the ACKs, not the retransmission timer.
TEST_F(Pair, ALostRetransmissionIsSentAgainWithoutTheTimer) {
  auto [client, server] = Connect(A("100.64.0.2"), 8092);
  ASSERT_TRUE(client && server);
  struct Seen : Flow {
    std::optional<std::uint32_t> hole;
    int copies = 0;  // of the hole, after the first
  };
  auto seen = std::make_shared<Seen>();
  SetFilter(Following(seen, [](Seen& f, const Segment& s, bool a_to_b, bool fresh) {
    if (a_to_b || s.payload == 0) return true;
    if (f.armed && !f.hole && fresh) {
      f.hole = s.seq;
      return false;
    }
    if (f.hole && s.seq == *f.hole) return ++f.copies != 1;
    return true;
  }));
  ASSERT_NO_FATAL_FAILURE(OpenWindow(*client, server, *seen));
  const std::uint64_t timeouts = TcpRetransmissionTimeouts();
  // More than the window holds, so new data follows the retransmission.
  const Bytes data = Pattern(2'000'000, 11);
  auto second = std::async(std::launch::async, [&, s = server] { return s->Write(data).ok(); });
  EXPECT_EQ(ReadN(*client, data.size()), data);
  ASSERT_TRUE(second.get());
  {
    std::lock_guard<std::mutex> lk(seen->mu);
    ASSERT_TRUE(seen->hole);
    EXPECT_EQ(seen->copies, 2);
  }
  EXPECT_EQ(TcpRetransmissionTimeouts(), timeouts);
}

// Segments that arrive in one batch of input are acknowledged together at its end, as a
// receiver that merges them does, and not every second one; one ACK covers at most 64 KiB
// (a merged packet's largest), so a larger batch still gets an ACK per 64 KiB.
TEST_F(Pair, ABatchOfSegmentsIsAcknowledgedAtItsEnd) {
  constexpr std::uint32_t kSegment = 1380, kHold = 64 * 1024;
  for (const std::uint32_t segments : {24u, 60u}) {
    SCOPED_TRACE(segments);
    auto [client, server] = Connect(A("100.64.0.2"), static_cast<std::uint16_t>(8093 + segments));
    ASSERT_TRUE(client && server);
    struct Seen : Flow {
      std::vector<Bytes> batch;  // b's fresh data, held back and then written into a at once
      std::size_t held = 0, want = 0;
      std::uint32_t first = 0;
      std::vector<std::uint32_t> acks;  // a's ACKs that moved past the batch's start
    };
    auto seen = std::make_shared<Seen>();
    seen->want = segments * kSegment;
    Stack& receiver = *a_;
    SetFilter([seen, &receiver](const Bytes& p, bool a_to_b) {
      const Segment s = ParseTcp(p);
      if (!s.tcp) return true;
      std::vector<Bytes> batch;
      {
        std::lock_guard<std::mutex> lk(seen->mu);
        const bool fresh = seen->Track(s, a_to_b);
        if (a_to_b) {
          if (seen->held == seen->want && s.payload == 0 && SeqBefore(seen->first, s.ack) &&
              (seen->acks.empty() || SeqBefore(seen->acks.back(), s.ack))) {
            seen->acks.push_back(s.ack);
          }
          return true;
        }
        if (!seen->armed || !fresh || seen->held == seen->want) return true;
        if (seen->batch.empty()) seen->first = s.seq;
        seen->batch.push_back(p);
        seen->held += s.payload;
        if (seen->held < seen->want) return false;
        batch.swap(seen->batch);
      }
      std::vector<std::vector<std::uint8_t>> bufs;
      std::vector<std::span<std::uint8_t>> spans;
      bufs.reserve(batch.size());  // the spans point into it
      for (const Bytes& q : batch) {
        bufs.emplace_back(16 + q.size());
        std::copy(q.begin(), q.end(), bufs.back().begin() + 16);
        spans.emplace_back(bufs.back());
      }
      (void)receiver.Write(std::span<const std::span<std::uint8_t>>(spans), 16);
      return false;
    });
    // Long enough for b's congestion window to take the whole batch at once.
    ASSERT_NO_FATAL_FAILURE(OpenWindow(*client, server, *seen, 3'000'000));
    const Bytes data = Pattern(seen->want, 13);
    ASSERT_TRUE(server->Write(data).ok());
    EXPECT_EQ(ReadN(*client, data.size()), data);
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> lk(seen->mu);
      return !seen->acks.empty() && seen->acks.back() == seen->first + seen->want;
    }));
    std::lock_guard<std::mutex> lk(seen->mu);
    if (seen->want <= kHold) {
      EXPECT_EQ(seen->acks.size(), 1u);
    } else {
      EXPECT_GE(seen->acks.size(), 2u);
      std::uint32_t from = seen->first;
      for (const std::uint32_t ack : seen->acks) {
        EXPECT_LE(ack - from, kHold + 2 * kSegment);
        from = ack;
      }
    }
    (void)client->Close();
    (void)server->Close();
  }
}

TEST_F(Pair, ClosingTheStackEndsItsConnections) {
  auto [client, server] = Connect(A("100.64.0.2"), 8082);
  auto reader = std::async(std::launch::async, [&, c = client] {
    Bytes buf(10);
    return c->Read(buf);
  });
  std::this_thread::sleep_for(50ms);
  (void)a_->Close();
  auto r = reader.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsErrno(ECONNABORTED)) << r.error().Message();
  auto again = a_->DialContext(base::Context::Background(), "tcp", A("100.64.0.2"), 8082);
  EXPECT_FALSE(again.ok());
}

}  // namespace
}  // namespace corvane::userspace
