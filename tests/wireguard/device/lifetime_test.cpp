// Key lifetimes on a manual clock shared by two devices: when a session is renewed, when its
// keys stop being used for sending and for receiving, the passive keepalive, and when all key
// material is destroyed. Device "a" starts the first handshake (the initiator), "b" answers.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/timer.h"
#include "doubles/fake_bind.h"
#include "doubles/fake_tun.h"
#include "doubles/wait.h"
#include "wireguard/device/device.h"

namespace corvane::wireguard::device {
namespace {

using corvane::testing::WaitFor;

using namespace std::chrono_literals;
using corvane::testing::Bytes;
using corvane::testing::FakeBind;
using corvane::testing::FakeNet;
using corvane::testing::FakeTun;
using corvane::testing::Ipv4Udp;

// Waits for cond, polling; false after a generous bound.
struct Side {
  std::shared_ptr<FakeTun> tun = std::make_shared<FakeTun>();
  std::shared_ptr<FakeBind> bind;
  std::mutex mu;
  std::vector<std::string> lines;
  std::unique_ptr<Device> dev;
  std::shared_ptr<Peer> peer;
  std::string addr;
  int injected = 0;  // packets handed to the TUN

  int Count(std::string_view needle) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::vector<std::string> Matching(std::string_view needle) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  std::uint16_t Port() const { return bind->Port(); }
  // The timers that are armed, by name.
  std::vector<std::string> Pending() const {
    std::vector<std::string> out;
    auto& t = peer->timers;
    if (t.retransmit_handshake->IsPending()) out.push_back("retransmitHandshake");
    if (t.send_keepalive->IsPending()) out.push_back("sendKeepalive");
    if (t.new_handshake->IsPending()) out.push_back("newHandshake");
    if (t.zero_key_material->IsPending()) out.push_back("zeroKeyMaterial");
    if (t.persistent_keepalive->IsPending()) out.push_back("persistentKeepalive");
    return out;
  }
};

// Two devices on one manual clock, a with b's endpoint; b learns a's from the handshake.
class Pair {
 public:
  Pair() {
    Make(a, "10.0.0.1");
    Make(b, "10.0.0.2");
    a.peer = Connect(a, b, b.Port());
    b.peer = Connect(b, a, 0);
  }

  Bytes Packet(const Side& from, const Side& to, std::string_view payload = "data") {
    return Ipv4Udp(from.addr, to.addr, payload);
  }

  void Inject(Side& s, Bytes packet) {
    ++s.injected;
    s.tun->Inject(std::move(packet));
  }

  // A packet from one side reaches the other.
  bool Deliver(Side& from, Side& to, std::string_view payload = "data") {
    const Bytes p = Packet(from, to, payload);
    Inject(from, p);
    return to.tun->Next() == p;
  }

  // The side's TUN reader has handled every packet, up to its sender's last timer hook: it
  // reads one packet per call and takes the next only when done with the last.
  void Handled(Side& s) {
    ASSERT_TRUE(WaitFor([&] { return s.tun->Reads() > s.injected; }));
  }

  // Whether the network drops every datagram (it still logs them).
  void Drop(bool drop) { net->drop = drop; }

  // Hands a datagram to a side's bind, whatever the network drops.
  void Push(const Side& from, const Side& to, const Bytes& datagram) {
    to.bind->Push({{datagram, conn::Endpoint(
                                  base::AddrPort(base::MustParseAddr("127.0.0.1"), from.Port()))}});
  }

  // Initiation timestamps come from the wall clock, coarsened to some 16 ms: until it has moved
  // on, another initiation to s would look like a replay of the last one.
  void NextTimestampFor(Side& s) {
    ASSERT_TRUE(WaitFor([&] {
      std::shared_lock lock(s.peer->handshake.mutex);
      return tai64n::Now().After(s.peer->handshake.last_timestamp);
    }));
  }

  // After data from one side to the other: the sender waits for an answer (it arms that timer
  // just after sending, so possibly after the receiver has the packet) and the receiver owes
  // a keepalive.
  void DataTimersArmed(Side& from, Side& to) {
    ASSERT_TRUE(WaitFor([&] {
      return from.peer->timers.new_handshake->IsPending() &&
             to.peer->timers.send_keepalive->IsPending();
    }));
  }

  // Time since the first handshake, on the shared clock.
  void AdvanceTo(base::Duration since) { clock.Advance(t0 + since - clock.Now()); }

  // a sends first: both sides derive their session at t0.
  void FirstPacket() {
    // The initiation is held until a has armed its retransmission, which it does just after
    // sending: an answer quicker than that would leave the timer armed after the handshake.
    Drop(true);
    const Bytes first = Packet(a, b);
    Inject(a, first);
    ASSERT_TRUE(WaitFor([&] { return a.peer->timers.retransmit_handshake->IsPending(); }));
    Drop(false);
    Push(a, b, LastFrom(a));
    ASSERT_EQ(b.tun->Next(), first);
    t0 = clock.Now();
    ASSERT_TRUE(a.peer->keypairs.Current());
    ASSERT_EQ(a.peer->keypairs.Current()->created, t0);
    ASSERT_TRUE(a.peer->keypairs.Current()->is_initiator);
    ASSERT_TRUE(WaitFor([&] { return b.peer->keypairs.Current() != nullptr; }));
    ASSERT_EQ(b.peer->keypairs.Current()->created, t0);
    ASSERT_FALSE(b.peer->keypairs.Current()->is_initiator);
    ASSERT_NO_FATAL_FAILURE(DataTimersArmed(a, b));
  }

  // The first packet; then the passive keepalive b owes for it goes out at t0 + 10 s, and a,
  // hearing it, stops waiting for an answer: from then on only the key-zeroing timers are
  // armed.
  void Handshake() {
    ASSERT_NO_FATAL_FAILURE(FirstPacket());
    AdvanceTo(10s);
    ASSERT_TRUE(WaitFor([&] {
      return a.Count("Receiving keepalive packet") == 1 &&
             !a.peer->timers.new_handshake->IsPending();
    }));
    const std::vector<std::string> zeroing{"zeroKeyMaterial"};
    ASSERT_EQ(a.Pending(), zeroing);
    ASSERT_EQ(b.Pending(), zeroing);
  }

  // What s put on the wire since mark, one word per datagram: "init", "response", "cookie",
  // "keepalive" or "data".
  std::vector<std::string> Sent(const Side& s, std::size_t mark) {
    std::vector<std::string> out;
    auto log = net->Log();
    for (std::size_t i = mark; i < log.size(); ++i) {
      const auto& d = log[i];
      if (d.from != s.Port()) continue;
      switch (d.data[0]) {
        case 1:
          out.push_back("init");
          break;
        case 2:
          out.push_back("response");
          break;
        case 3:
          out.push_back("cookie");
          break;
        default:
          out.push_back(d.data.size() == 32 ? "keepalive" : "data");
      }
    }
    return out;
  }
  std::size_t Mark() { return net->Log().size(); }
  // The last datagram s sent.
  Bytes LastFrom(const Side& s) {
    auto log = net->Log();
    for (auto it = log.rbegin(); it != log.rend(); ++it)
      if (it->from == s.Port()) return it->data;
    return {};
  }

  // The devices go before the timer queue and the clock they use.
  base::ManualClock clock;
  base::TimerQueue timers{clock};
  std::shared_ptr<FakeNet> net = std::make_shared<FakeNet>();
  Side a, b;
  base::MonoTime t0;

 private:
  void Make(Side& s, std::string addr) {
    s.addr = std::move(addr);
    s.bind = std::make_shared<FakeBind>(net);
    auto sink = [&s](std::string_view fmt, std::span<const base::FormatArg> args) {
      std::lock_guard lock(s.mu);
      s.lines.push_back(base::VSprintf(fmt, args.data(), args.size()));
    };
    s.dev = Device::NewDevice(s.tun, s.bind, Logger{sink, sink},
                              Device::Options{.timers = &timers, .workers = 1});
    EXPECT_FALSE(s.dev->SetPrivateKey(keys::GenerateKey().value()));
    EXPECT_FALSE(s.dev->Up());
  }

  std::shared_ptr<Peer> Connect(Side& s, Side& other, std::uint16_t port) {
    auto peer = s.dev->NewPeer(other.dev->PublicKey()).value();
    s.dev->Allowedips().Insert(base::MustParsePrefix(other.addr + "/32"), peer.get());
    if (port)
      peer->SetEndpointFromPacket(
          conn::Endpoint(base::MustParseAddrPort("127.0.0.1:" + std::to_string(port))));
    peer->Start();
    return peer;
  }
};

using Kinds = std::vector<std::string>;

// One packet handed to a side's TUN at a given age of the session, with the network holding
// every datagram: whether the packet leaves with the session's keys and whether a handshake
// starts. The initiator renews a session it sends on after 120 s; neither side sends with
// keys 180 s old, and the packet then waits for the new session.
TEST(Lifetime, SendingByAgeOfTheSession) {
  struct Case {
    bool initiator;
    base::Duration age;
    Kinds sent;
  } cases[] = {
      {true, 120s, {"data"}},        {true, 120s + 1ms, {"data", "init"}},
      {false, 120s + 1ms, {"data"}}, {true, 180s - 1ms, {"data", "init"}},
      {true, 180s, {"init"}},        {false, 180s - 1ms, {"data"}},
      {false, 180s, {"init"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.initiator ? "initiator" : "responder") << " at "
                                      << std::chrono::duration<double>(c.age).count() << " s");
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.Handshake());
    Side& from = c.initiator ? p.a : p.b;
    Side& to = c.initiator ? p.b : p.a;
    p.AdvanceTo(c.age);
    p.Drop(true);
    const std::size_t mark = p.Mark();
    const int inits = from.Count("Sending handshake initiation");
    p.Inject(from, p.Packet(from, to));
    ASSERT_TRUE(WaitFor([&] { return p.Sent(from, mark).size() >= c.sent.size(); }))
        << ::testing::PrintToString(p.Sent(from, mark));
    // A packet refused stays staged for the next session.
    EXPECT_EQ(from.peer->queue.staged.Size(), c.sent.front() == "init" ? 1u : 0u);
    // Stopping waits for the peer's sender, so whatever the packet set off has happened.
    from.peer->Stop();
    EXPECT_EQ(p.Sent(from, mark), c.sent);
    EXPECT_EQ(from.Count("Sending handshake initiation") - inits, c.sent.back() == "init" ? 1 : 0);
  }
}

// The packet that found the keys too old goes out once the handshake it started is done: the
// responder becomes the initiator of the new session.
TEST(Lifetime, ResponderWithOldKeysStartsTheNextSession) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.Handshake());
  p.AdvanceTo(180s);
  const std::size_t mark = p.Mark();
  const Bytes waited = p.Packet(p.b, p.a, "waited");
  p.Inject(p.b, waited);
  EXPECT_EQ(p.a.tun->Next(), waited);
  EXPECT_EQ(p.Sent(p.b, mark), (Kinds{"init", "data"}));
  EXPECT_EQ(p.Sent(p.a, mark), (Kinds{"response"}));
  EXPECT_EQ(p.b.Count("Received handshake response"), 1);
  ASSERT_TRUE(p.b.peer->keypairs.Current()->is_initiator);
  EXPECT_EQ(p.b.peer->keypairs.Current()->created, p.t0 + 180s);
  EXPECT_TRUE(p.Deliver(p.a, p.b, "answer"));
}

// After 120 s the initiator's next packet starts a new handshake; the old keys carry it, and
// the new session takes over both directions while the old one stays for receiving.
TEST(Lifetime, InitiatorRenewsTheSessionAfter120s) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.Handshake());
  const auto old = p.a.peer->keypairs.Current();
  p.AdvanceTo(120s + 1ms);
  p.NextTimestampFor(p.b);
  const std::size_t mark = p.Mark();
  ASSERT_TRUE(p.Deliver(p.a, p.b, "last on the old keys"));
  ASSERT_TRUE(WaitFor([&] {
    auto kp = p.b.peer->keypairs.Current();
    return kp && kp->created == p.t0 + 120s + 1ms;
  }));
  EXPECT_EQ(p.Sent(p.a, mark), (Kinds{"data", "init", "keepalive"}));
  EXPECT_EQ(p.Sent(p.b, mark), (Kinds{"response"}));
  EXPECT_EQ(p.a.Count("Sending handshake initiation"), 2);
  EXPECT_EQ(p.b.Count("Received handshake initiation"), 2);
  EXPECT_EQ(p.a.peer->keypairs.Current()->created, p.t0 + 120s + 1ms);
  {
    std::shared_lock keys(p.a.peer->keypairs.mu);
    EXPECT_EQ(p.a.peer->keypairs.previous, old);
  }
  EXPECT_TRUE(p.Deliver(p.b, p.a));
  EXPECT_TRUE(p.Deliver(p.a, p.b));
}

// The initiator also renews before its keys run out for receiving: data that arrives more
// than 165 s into the session (180 s less a keepalive and a rekey timeout) starts a handshake.
// The responder leaves that to the initiator.
TEST(Lifetime, ReceivingLateInTheSession) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.Handshake());
  p.AdvanceTo(165s);
  std::size_t mark = p.Mark();
  // The receiver decides before it writes the packet: by then it is done.
  ASSERT_TRUE(p.Deliver(p.b, p.a));
  EXPECT_EQ(p.Sent(p.a, mark), Kinds{});

  p.AdvanceTo(165s + 1ms);
  p.Drop(true);
  mark = p.Mark();
  const Bytes late = p.Packet(p.b, p.a, "late");
  p.Inject(p.b, late);
  ASSERT_TRUE(WaitFor([&] { return p.Sent(p.b, mark) == Kinds{"data"}; }));
  p.Push(p.b, p.a, p.LastFrom(p.b));
  EXPECT_EQ(p.a.tun->Next(), late);
  EXPECT_EQ(p.Sent(p.a, mark), (Kinds{"init"}));
  EXPECT_EQ(p.a.Count("Sending handshake initiation"), 2);

  mark = p.Mark();
  const Bytes to_b = p.Packet(p.a, p.b, "to the responder");
  p.Inject(p.a, to_b);
  ASSERT_TRUE(WaitFor([&] { return p.Sent(p.a, mark) == Kinds{"data"}; }));
  p.Push(p.a, p.b, p.LastFrom(p.a));
  EXPECT_EQ(p.b.tun->Next(), to_b);
  EXPECT_EQ(p.Sent(p.b, mark), Kinds{});
}

// A transport message is taken up to 180 s after its session began, and dropped unread after.
TEST(Lifetime, ReceivingByAgeOfTheSession) {
  for (bool initiator_receives : {true, false}) {
    SCOPED_TRACE(initiator_receives ? "initiator receives" : "responder receives");
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.Handshake());
    Side& from = initiator_receives ? p.b : p.a;
    Side& to = initiator_receives ? p.a : p.b;
    // Two packets sealed early and held back by the network.
    p.AdvanceTo(100s);
    p.Drop(true);
    const std::size_t mark = p.Mark();
    p.Inject(from, p.Packet(from, to, "first"));
    p.Inject(from, p.Packet(from, to, "second"));
    ASSERT_TRUE(WaitFor([&] { return p.Sent(from, mark).size() == 2; }));
    ASSERT_EQ(p.Sent(from, mark), (Kinds{"data", "data"}));
    const auto log = p.net->Log();
    const Bytes first = log[log.size() - 2].data, second = log.back().data;

    p.AdvanceTo(180s);
    p.Push(from, to, first);
    EXPECT_EQ(to.tun->Next(), p.Packet(from, to, "first"));
    p.AdvanceTo(180s + 1ms);
    const std::uint64_t rx = to.peer->rx_bytes.load();
    const int recvs = to.bind->Recvs();
    p.Push(from, to, second);
    ASSERT_TRUE(WaitFor(
        [&] { return to.bind->Recvs() > recvs && to.dev->InboundElementsOutstanding() == 0; }));
    EXPECT_EQ(to.tun->Pending(), 0u);
    EXPECT_EQ(to.peer->rx_bytes.load(), rx);
  }
}

// The passive keepalive: 10 s after data arrives, a side that had nothing to send answers with
// an empty message; data arriving while one is due asks for one more 10 s after it.
TEST(Lifetime, PassiveKeepaliveTenSecondsAfterData) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.FirstPacket());
  for (bool responder : {true, false}) {
    SCOPED_TRACE(responder ? "responder" : "initiator");
    Side& s = responder ? p.b : p.a;
    Side& other = responder ? p.a : p.b;
    if (!responder) {
      // a has stopped waiting for an answer to what it sent.
      ASSERT_TRUE(WaitFor([&] { return !s.peer->timers.new_handshake->IsPending(); }));
      ASSERT_TRUE(p.Deliver(other, s));
      ASSERT_NO_FATAL_FAILURE(p.DataTimersArmed(other, s));
      p.t0 = p.clock.Now();
    }
    const std::size_t mark = p.Mark();
    const int before = s.Count("Sending keepalive packet");
    p.AdvanceTo(10s - 1ms);
    EXPECT_EQ(s.Count("Sending keepalive packet"), before);
    p.AdvanceTo(10s);
    ASSERT_EQ(s.Count("Sending keepalive packet"), before + 1);
    EXPECT_EQ(s.Matching("Sending keepalive packet").back(),
              s.peer->String() + " - Sending keepalive packet");
    ASSERT_TRUE(WaitFor([&] { return p.Sent(s, mark) == Kinds{"keepalive"}; }))
        << ::testing::PrintToString(p.Sent(s, mark));
    ASSERT_TRUE(WaitFor([&] { return other.Count("Receiving keepalive packet") == 1; }));
  }
  // The second packet arrives while a keepalive is due and asks for one more.
  ASSERT_TRUE(WaitFor([&] { return !p.b.peer->timers.new_handshake->IsPending(); }));
  ASSERT_TRUE(p.Deliver(p.a, p.b, "one"));
  ASSERT_NO_FATAL_FAILURE(p.DataTimersArmed(p.a, p.b));
  p.t0 = p.clock.Now();
  p.AdvanceTo(5s);
  ASSERT_TRUE(p.Deliver(p.a, p.b, "two"));
  // a's sender has seen its timer armed and left it: b's keepalive is the next to touch it.
  ASSERT_NO_FATAL_FAILURE(p.Handled(p.a));
  const int before = p.b.Count("Sending keepalive packet");
  p.AdvanceTo(10s);
  EXPECT_EQ(p.b.Count("Sending keepalive packet"), before + 1);
  ASSERT_TRUE(WaitFor([&] { return !p.a.peer->timers.new_handshake->IsPending(); }));
  p.AdvanceTo(20s - 1ms);
  EXPECT_EQ(p.b.Count("Sending keepalive packet"), before + 1);
  p.AdvanceTo(20s);
  EXPECT_EQ(p.b.Count("Sending keepalive packet"), before + 2);
}

// The send counter: past 2^60 messages either side starts a new handshake after sending; at
// 2^64 - 2^13 - 1 the keys send nothing more and the packet waits for the new session. The
// receiver takes every number below that.
TEST(Lifetime, SendingByMessageCount) {
  constexpr std::uint64_t kRekey = 1ull << 60;
  constexpr std::uint64_t kReject = 0xffffffffffffdfffull;
  struct Case {
    bool initiator;
    std::uint64_t number;  // the packet's
    Kinds sent;
  } cases[] = {
      {true, kRekey - 1, {"data"}},
      {false, kRekey - 1, {"data"}},
      {true, kRekey, {"data", "init"}},
      {false, kRekey, {"data", "init"}},
      {true, kReject - 1, {"data", "init"}},
      {false, kReject - 1, {"data", "init"}},
      {true, kReject, {"init"}},
      {false, kReject, {"init"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << (c.initiator ? "initiator" : "responder") << " sends number " << c.number);
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.Handshake());
    Side& from = c.initiator ? p.a : p.b;
    Side& to = c.initiator ? p.b : p.a;
    from.peer->keypairs.Current()->send_nonce.store(c.number);
    p.Drop(true);
    const std::size_t mark = p.Mark();
    const int inits = from.Count("Sending handshake initiation");
    const Bytes packet = p.Packet(from, to);
    p.Inject(from, packet);
    ASSERT_TRUE(WaitFor([&] { return p.Sent(from, mark).size() >= c.sent.size(); }))
        << ::testing::PrintToString(p.Sent(from, mark));
    EXPECT_EQ(from.peer->queue.staged.Size(), c.sent.front() == "init" ? 1u : 0u);
    from.peer->Stop();
    EXPECT_EQ(p.Sent(from, mark), c.sent);
    EXPECT_EQ(from.Count("Sending handshake initiation") - inits, c.sent.back() == "init" ? 1 : 0);
    if (c.sent.front() == "data") {
      p.Push(from, to, p.net->Log()[mark].data);
      EXPECT_EQ(to.tun->Next(), packet);
    }
  }
}

// Keys live 540 s (three times the 180 s reject time) after the last session was derived,
// on both sides, and then are gone: the next packet needs a new handshake. A new session
// before that moves the deadline.
TEST(Lifetime, KeysAreZeroedAfter540sWithoutANewSession) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.Handshake());
  const std::string zeroed =
      " - Removing all keys, since we haven't received a new one in 540 seconds";
  const std::vector<std::string> zeroing{"zeroKeyMaterial"};
  // A new session at 300 s: the keys of both sides now live until 840 s.
  p.AdvanceTo(300s);
  p.NextTimestampFor(p.b);
  p.Drop(true);  // as in Handshake
  ASSERT_FALSE(p.a.peer->SendHandshakeInitiation(false));
  p.Drop(false);
  p.Push(p.a, p.b, p.LastFrom(p.a));
  // Both sides have the new session: a, which re-arms its key-zeroing timer on taking the
  // response, too.
  ASSERT_TRUE(WaitFor([&] {
    auto ka = p.a.peer->keypairs.Current();
    auto kb = p.b.peer->keypairs.Current();
    return ka && ka->created == p.t0 + 300s && kb && kb->created == p.t0 + 300s &&
           p.a.Pending() == zeroing && p.b.Pending() == zeroing;
  }));
  p.AdvanceTo(540s + 1ms);
  EXPECT_EQ(p.a.Count(zeroed) + p.b.Count(zeroed), 0);
  EXPECT_TRUE(p.a.peer->keypairs.Current());
  p.AdvanceTo(840s - 1ms);
  EXPECT_EQ(p.a.Count(zeroed) + p.b.Count(zeroed), 0);
  p.AdvanceTo(840s);
  for (Side* s : {&p.a, &p.b}) {
    EXPECT_EQ(s->Matching(zeroed), std::vector<std::string>{s->peer->String() + zeroed});
    {
      std::shared_lock keys(s->peer->keypairs.mu);
      EXPECT_FALSE(s->peer->keypairs.current);
      EXPECT_FALSE(s->peer->keypairs.previous);
      EXPECT_FALSE(s->peer->keypairs.next.load());
    }
    std::shared_lock hs(s->peer->handshake.mutex);  // not nested: the device takes it first
    EXPECT_EQ(s->peer->handshake.state, HandshakeState::kHandshakeZeroed);
    EXPECT_EQ(s->peer->handshake.local_index, 0u);
  }
  // Without keys, b's next packet waits for a handshake of its own.
  const std::size_t mark = p.Mark();
  ASSERT_TRUE(p.Deliver(p.b, p.a));
  EXPECT_EQ(p.Sent(p.b, mark), (Kinds{"init", "data"}));
}

}  // namespace
}  // namespace corvane::wireguard::device
