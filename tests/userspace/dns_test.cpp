// DNS on the stack's own addresses, queried by a peer stack; and the UDP flow limit.

#include <gtest/gtest.h>

#include <future>

#include "helpers.h"
#include "userspace/stack.h"

namespace corvane::userspace {
namespace {

using namespace testing;

class DNS : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = *NewStack({A("100.64.0.1"), A("fd48:e067:47b4::1")}, 1420);
    peer_ = *NewStack({A("100.64.0.2"), A("fd48:e067:47b4::2")}, 1420);
    wire_ = std::make_unique<Wire>(device_, peer_);
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    served_ = std::async(std::launch::async, [this] {
      // The stub answer: "re:" and the query; nothing for a query that starts with 'x'.
      return device_->ServeDNS(
          TestRuntime(), ctx_,
          AnswerNow([this](const base::Context&, std::span<const std::uint8_t> q, bool tcp,
                           base::Addr source) {
            {
              std::lock_guard<std::mutex> lk(mu_);
              sources_.push_back(source);
              tcps_.push_back(tcp);
            }
            if (!q.empty() && q[0] == 'x') return std::optional<Bytes>();
            if (!q.empty() && q[0] == 's') std::this_thread::sleep_for(2s);
            Bytes r{'r', 'e', ':'};
            r.insert(r.end(), q.begin(), q.end());
            return std::optional<Bytes>(r);
          }));
    });
    // Listening: a TCP connection to port 53 is taken.
    ASSERT_TRUE(WaitFor([&] {
      return peer_->DialContext(base::Context::Background(), "tcp", A("100.64.0.1"), 53).ok();
    }));
  }
  void TearDown() override {
    cancel_();
    EXPECT_FALSE(served_.get());
    wire_.reset();
  }

  std::shared_ptr<Stack> device_, peer_;
  std::unique_ptr<Wire> wire_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::future<base::Error> served_;
  std::mutex mu_;
  std::vector<base::Addr> sources_;
  std::vector<bool> tcps_;
};

TEST_F(DNS, AnswersOverUDPOnEachAddress) {
  for (const char* server : {"100.64.0.1", "fd48:e067:47b4::1"}) {
    auto c = peer_->DialContext(base::Context::Background(), "udp", A(server), 53);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE((*c)->Write(Bytes{'q', '1'}).ok());
    Bytes buf(100);
    (*c)->SetReadDeadline(In(5s));
    auto n = (*c)->Read(buf);
    ASSERT_TRUE(n.ok()) << server << ": " << n.error().Message();
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), (Bytes{'r', 'e', ':', 'q', '1'}));
    // Nothing for a query the answer function leaves unanswered.
    ASSERT_TRUE((*c)->Write(Bytes{'x'}).ok());
    (*c)->SetReadDeadline(In(300ms));
    EXPECT_TRUE((*c)->Read(buf).error().Is(ErrTimeout));
  }
  std::lock_guard<std::mutex> lk(mu_);
  EXPECT_EQ(sources_.front(), A("100.64.0.2"));
  EXPECT_EQ(sources_.back(), A("fd48:e067:47b4::2"));
  EXPECT_FALSE(tcps_.back());
}

Bytes Framed(const Bytes& m) {
  Bytes out(2 + m.size());
  out[0] = static_cast<std::uint8_t>(m.size() >> 8);
  out[1] = static_cast<std::uint8_t>(m.size());
  std::copy(m.begin(), m.end(), out.begin() + 2);
  return out;
}

TEST_F(DNS, TCPTakesSeveralQueriesPerConnectionEvenWhenSplit) {
  auto c = peer_->DialContext(base::Context::Background(), "tcp", A("100.64.0.1"), 53);
  ASSERT_TRUE(c.ok());
  Bytes both = Framed({'a', 'b', 'c'});
  Bytes second = Framed({'d'});
  both.insert(both.end(), second.begin(), second.end());
  // Written in pieces, the first cut inside the length.
  ASSERT_TRUE((*c)->Write(Bytes(both.begin(), both.begin() + 1)).ok());
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE((*c)->Write(Bytes(both.begin() + 1, both.begin() + 4)).ok());
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE((*c)->Write(Bytes(both.begin() + 4, both.end())).ok());
  const Bytes want = [] {
    Bytes w = Framed({'r', 'e', ':', 'a', 'b', 'c'});
    Bytes d = Framed({'r', 'e', ':', 'd'});
    w.insert(w.end(), d.begin(), d.end());
    return w;
  }();
  Bytes got(want.size()), buf(100);
  std::size_t have = 0;
  (*c)->SetReadDeadline(In(5s));
  while (have < want.size()) {
    auto n = (*c)->Read(std::span<std::uint8_t>(got).subspan(have));
    ASSERT_TRUE(n.ok()) << n.error().Message();
    have += *n;
  }
  EXPECT_EQ(got, want);
  // No answer closes the connection.
  ASSERT_TRUE((*c)->Write(Framed({'x'})).ok());
  EXPECT_TRUE((*c)->Read(buf).error().Is(ErrEOF));
  std::lock_guard<std::mutex> lk(mu_);
  EXPECT_TRUE(tcps_.back());
}

// 64 connections are served at once; the 65th is closed at once.
TEST_F(DNS, The65thTCPConnectionIsClosed) {
  std::vector<std::shared_ptr<Conn>> open;
  Bytes buf(100);
  for (int i = 0; i < 64; ++i) {
    auto c = peer_->DialContext(base::Context::Background(), "tcp", A("100.64.0.1"), 53);
    ASSERT_TRUE(c.ok());
    // A round trip: the connection holds its slot before the next one is made.
    ASSERT_TRUE((*c)->Write(Framed({'q'})).ok());
    (*c)->SetReadDeadline(In(5s));
    ASSERT_TRUE((*c)->Read(buf).ok()) << i;
    open.push_back(*c);
  }
  auto extra = peer_->DialContext(base::Context::Background(), "tcp", A("100.64.0.1"), 53);
  ASSERT_TRUE(extra.ok());
  (*extra)->SetReadDeadline(In(5s));
  EXPECT_TRUE((*extra)->Read(buf).error().Is(ErrEOF));
  // A slot given back is taken again.
  (void)open.front()->Close();
  EXPECT_TRUE(WaitFor([&] {
    auto c = peer_->DialContext(base::Context::Background(), "tcp", A("100.64.0.1"), 53);
    if (!c.ok() || !(*c)->Write(Framed({'q'})).ok()) return false;
    (*c)->SetReadDeadline(In(1s));
    return (*c)->Read(buf).ok();
  }));
}

TEST(ServeDNS, ListenFailureIsReturned) {
  auto s = *NewStack({A("100.64.0.1")}, 1420);
  auto taken = s->ListenUDP(A("100.64.0.1"), 53);
  ASSERT_TRUE(taken.ok());
  auto err = s->ServeDNS(TestRuntime(), base::Context::Background(),
                         AnswerNow([](const base::Context&, std::span<const std::uint8_t>, bool,
                                      base::Addr) { return std::optional<Bytes>(); }));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("userspace dns: listen udp 100.64.0.1:53: ", 0), 0u)
      << err.Message();
  EXPECT_TRUE(err.IsErrno(EADDRINUSE));
}

// 1024 UDP flows are relayed at once; the next is dropped with a log line, and an ended flow
// frees its slot.
TEST(UDPFlows, LimitOf1024) {
  // A slot is held from the flow's first datagram through its dial: dials wait at this gate
  // until all 1024 flows are counted, so none can idle out first on a slow machine.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void Open() {
      std::lock_guard<std::mutex> lk(mu);
      open = true;
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  struct Opener {
    std::shared_ptr<Gate> g;
    ~Opener() { g->Open(); }
  } opener{gate};
  auto device = *NewStack({A("100.64.0.1")}, 1420);
  auto peer = *NewStack({A("100.64.0.2")}, 1420);
  auto fwd = *device->EnableForwarding(
      TestRuntime(), [gate](const base::Context&, std::string_view, std::string_view) {
        {
          std::unique_lock<std::mutex> lk(gate->mu);
          gate->cv.wait_for(lk, 120s, [&] { return gate->open; });
        }
        // The host side accepts and never answers.
        struct Quiet final : Conn {
          std::mutex mu;
          std::condition_variable cv;
          bool closed = false;
          base::MonoTime rdl{};
          base::Result<std::size_t> Read(std::span<std::uint8_t>) override {
            std::unique_lock<std::mutex> lk(mu);
            while (!closed && (rdl == base::MonoTime{} || base::RealClock().Now() < rdl)) {
              if (rdl == base::MonoTime{})
                cv.wait(lk);
              else
                cv.wait_until(lk, rdl);
            }
            return closed ? ErrClosed : ErrTimeout;
          }
          base::Result<std::size_t> Write(std::span<const std::uint8_t> b) override {
            return b.size();
          }
          base::Error Close() override {
            std::lock_guard<std::mutex> lk(mu);
            closed = true;
            cv.notify_all();
            return {};
          }
          base::Error CloseWrite() override { return ErrClosed; }
          base::AddrPort LocalAddr() const override { return {}; }
          base::AddrPort RemoteAddr() const override { return {}; }
          void SetReadDeadline(base::MonoTime t) override {
            std::lock_guard<std::mutex> lk(mu);
            rdl = t;
            cv.notify_all();
          }
          void SetWriteDeadline(base::MonoTime) override {}
        };
        return base::Result<std::shared_ptr<Conn>>(std::make_shared<Quiet>());
      });
  fwd->SetForwarding(true);
  fwd->SetTimeouts(180s, 3s);
  auto wire = std::make_unique<Wire>(device, peer);
  auto sock = *peer->ListenUDP(A("100.64.0.2"), 0);
  // Resent until all are counted, in case the stack drops some of the burst.
  ASSERT_TRUE(WaitFor(
      [&] {
        for (int i = 0; i < 1024; ++i) {
          const base::AddrPort to(A("198.18.1.1"), static_cast<std::uint16_t>(1000 + i));
          if (!sock->WriteTo(Bytes{1}, to).ok()) return false;
        }
        return WaitFor([&] { return fwd->ActiveUDPFlows() == 1024; }, 2s);
      },
      100s));
  auto log = CaptureLog::Install();
  ASSERT_TRUE(sock->WriteTo(Bytes{1}, AP("198.18.1.2:53")).ok());
  ASSERT_TRUE(WaitFor([&] { return !log->Records("userspace.forwarder.dropped").empty(); }));
  log->Restore();
  auto lines = log->Records("userspace.forwarder.dropped");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, base::LogLevel::kDebug);
  EXPECT_EQ(lines[0].Attr("proto"), "udp");
  EXPECT_EQ(lines[0].Attr("reason"), "flow_limit");
  EXPECT_EQ(lines[0].Attr("dst"), "198.18.1.2:53");
  EXPECT_EQ(fwd->ActiveUDPFlows(), 1024);
  // The flows end when idle; a new one is taken then.
  gate->Open();
  ASSERT_TRUE(WaitFor([&] { return fwd->ActiveUDPFlows() == 0; }, 20s));
  ASSERT_TRUE(sock->WriteTo(Bytes{1}, AP("198.18.1.2:53")).ok());
  EXPECT_TRUE(WaitFor([&] { return fwd->ActiveUDPFlows() == 1; }));
}

}  // namespace
}  // namespace corvane::userspace
