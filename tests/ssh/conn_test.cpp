// Our SSH server and client against each other over loopback TCP: authentication, channels,
// windows, requests, and the limits that end a misbehaving peer while others go on.

#include "ssh/conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ssh/cert.h"
#include "ssh/conn_testing.h"
#include "ssh/packet.h"
#include "ssh/wire.h"

namespace corvane::ssh {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;
using namespace std::string_literals;

// Generated on the first call and kept for the whole run, so all servers built by Server() present
// the same key and only one generation is paid for.
std::shared_ptr<Signer> HostKey() {
  static auto k = *PrivateKey::GenerateEd25519();
  return k;
}

// An empty error means the login is granted. For other users the error carries a BannerError
// value, whose text is meant for the client, beside the message "denied".
asio::awaitable<base::Error> Accept(std::string user) {
  if (user == "alice") co_return base::Error();
  co_return base::Error::WithValue(BannerError{"no " + user + "\r\n"}, "denied");
}

ServerConfig Server() {
  ServerConfig c;
  c.transport.host_keys = {HostKey()};
  // With this hook the user name alone decides a login: "alice" gets in without any credential.
  c.none_auth = Accept;
  return c;
}

asio::awaitable<base::Error> TrustAll(const PublicKey&) {
  co_return base::Error();
}

ClientConfig Client(std::string user = "alice") {
  ClientConfig c;
  c.user = std::move(user);
  c.host_key_check = TrustAll;
  return c;
}

// Closes a connection and waits until it has let go of its socket.
void Finish(const std::shared_ptr<Conn>& c) {
  // A moved-from Pair holds null pointers, and its destructor still calls this.
  if (!c) return;
  c->Close();
  Await(c->Finished());
}

// Owns both ends of a connection and shuts them down when a test leaves, also through a failed
// ASSERT. The declared destructor would suppress the implicit move, so the move is defaulted by
// hand; copies stay impossible, since destroying a copy would close connections still in use.
struct Pair {
  Pair() = default;
  Pair(Pair&&) = default;
  ~Pair() {
    Finish(client);
    Finish(server);
  }
  std::shared_ptr<Conn> server, client;
  base::Error server_err, client_err;
};

// Both handshakes over a fresh socket pair.
Pair Connect(ServerConfig sc = Server(), ClientConfig cc = Client()) {
  auto [a, b] = SocketPair();
  Pair p;
  p.server = Conn::New(Executor(), NewSocketStream(Executor(), a));
  p.client = Conn::New(Executor(), NewSocketStream(Executor(), b));
  // Both handshakes have to be in flight before either result is awaited: each side needs the
  // other's messages to get on, so running them one after the other would hang until Get times
  // out.
  auto s = Async(p.server->ServerHandshake(std::move(sc)));
  auto c = Async(p.client->ClientHandshake(std::move(cc)));
  p.client_err = Get(c);
  p.server_err = Get(s);
  return p;
}

// Answers global requests with the payload reversed.
asio::awaitable<void> ReverseGlobals(std::shared_ptr<Conn> conn) {
  // Runs until NextGlobalRequest yields nothing, which the first test relies on to see this
  // coroutine end with the connection.
  while (auto r = co_await conn->NextGlobalRequest()) {
    std::string p(r->payload.rbegin(), r->payload.rend());
    r->Reply(r->type == "reverse@test", p);
  }
}

struct ExecResult {
  bool accepted = false;
  std::string out;
  std::vector<std::string> requests;
};

// Runs one command the way ServeSession answers it: the output is read until the server's
// CloseWrite, then requests are gathered until the channel closes. A refused open gives the
// default result, with accepted false and out empty, so callers need not tell the failures apart.
asio::awaitable<ExecResult> Exec(std::shared_ptr<Conn> conn, std::string command) {
  ExecResult r;
  auto ch = co_await conn->OpenChannel("session", "");
  if (!ch.ok()) co_return r;
  auto ok = co_await (*ch)->SendRequest("exec", true, StringRequest{command}.Marshal());
  // True only if an answer came back and that answer was yes.
  r.accepted = ok.ok() && *ok;
  r.out = co_await ReadAll(*ch);
  while (auto req = co_await (*ch)->NextRequest()) r.requests.push_back(req->type);
  co_return r;
}

TEST(Conn, SessionsRequestsAndBulkDataBothWays) {
  ServerConfig sc = Server();
  ClientConfig cc = Client();
  // Small windows: the transfers below only finish when window adjustments flow.
  sc.limits.window = cc.limits.window = 64 * 1024;
  Pair p = Connect(std::move(sc), std::move(cc));
  ASSERT_FALSE(p.client_err) << p.client_err.Message();
  ASSERT_FALSE(p.server_err) << p.server_err.Message();
  EXPECT_EQ(p.server->User(), "alice");
  EXPECT_EQ(p.client->SessionID(), p.server->SessionID());
  EXPECT_EQ(p.server->PeerVersion(), "SSH-2.0-Corvane");
  auto served = Spawn(ServeExec(p.server));
  auto globals = Spawn(ReverseGlobals(p.server));

  // 3,000,000 bytes are nearly 46 times the 65,536 byte window, so the server would stop after the
  // first window if the client never granted more.
  auto r = Await(Exec(p.client, "count 3000000"));
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(r.out.size(), 3000000u);
  EXPECT_EQ(r.requests, std::vector<std::string>{"exit-status"});

  // Many channels at once share the connection.
  std::vector<std::future<std::optional<ExecResult>>> many;
  // All sixteen are started before the first result is fetched, so they overlap. Each asks for a
  // different length, 100000 to 100015, so output delivered to the wrong channel would show up in
  // the sizes.
  for (int i = 0; i < 16; ++i)
    many.push_back(Async(Exec(p.client, "count " + std::to_string(100000 + i))));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(Get(many[i]).out.size(), 100000u + i);

  // ServeChannel rejects types other than "session" and builds the message from the type, so the
  // checks below prove that reason and text both crossed the wire.
  auto refused = Await(p.client->OpenChannel("direct-tcpip", "x"));
  ASSERT_FALSE(refused.ok());
  const auto* oe = refused.error().As<OpenChannelError>();
  ASSERT_NE(oe, nullptr);
  EXPECT_EQ(oe->reason, openfail::kUnknownChannelType);
  EXPECT_EQ(oe->message, "no direct-tcpip");

  auto g = Await(p.client->SendRequest("reverse@test", true, "abc"));
  ASSERT_TRUE(g.ok());
  EXPECT_TRUE(g->first);
  EXPECT_EQ(g->second, "cba");
  // A refused request is still an answered one: the result is ok and only its first member is
  // false.
  g = Await(p.client->SendRequest("other@test", true, "abc"));
  ASSERT_TRUE(g.ok());
  EXPECT_FALSE(g->first);

  p.client->Close();
  Await(p.server->Wait());
  // Ending the connection must also release coroutines parked in AcceptChannel and
  // NextGlobalRequest. Bounded waits turn a stuck one into a failure instead of a hang.
  EXPECT_EQ(served.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(globals.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST(Conn, RefusedLoginShowsTheBannerAndFailsTheClient) {
  Pair p = Connect(Server(), Client("bob"));
  ASSERT_TRUE(p.client_err);
  EXPECT_NE(p.client_err.Message().find("unable to authenticate"), std::string::npos)
      << p.client_err.Message();
  EXPECT_TRUE(p.server_err);
}

TEST(Conn, RefusedHostKeyEndsTheClientHandshake) {
  ClientConfig cc = Client();
  // Static so that the lambda can use it without a capture: captures live in the lambda object,
  // not in the coroutine frame, and could be gone when the coroutine resumes.
  static const base::Error kNo = base::Error::New("unknown host");
  cc.host_key_check = [](const PublicKey&) -> asio::awaitable<base::Error> { co_return kNo; };
  Pair p = Connect(Server(), std::move(cc));
  EXPECT_TRUE(p.client_err.Is(kNo)) << p.client_err.Message();
  EXPECT_TRUE(p.server_err);
}

TEST(Conn, RekeysDuringABulkTransfer) {
  ClientConfig cc = Client();
  // The 8,000,000 bytes fetched below are a little over 15 times this threshold of 524,288. Only
  // the client sets it, so the server has to go along with a rekey it did not ask for.
  cc.transport.rekey_bytes = 512 * 1024;
  Pair p = Connect(Server(), std::move(cc));
  ASSERT_FALSE(p.client_err) << p.client_err.Message();
  auto served = Spawn(ServeExec(p.server));
  auto r = Await(Exec(p.client, "count 8000000"));
  EXPECT_EQ(r.out.size(), 8000000u);
  p.client->Close();
  Await(p.server->Wait());
}

TEST(Conn, PeersAtALimitAreDisconnectedWhileOthersGoOn) {
  // A healthy session that must keep working throughout.
  Pair good = Connect();
  ASSERT_FALSE(good.client_err);
  auto served = Spawn(ServeExec(good.server));

  struct Case {
    std::string name;
    std::string bytes;  // sent in clear by a raw client
    std::string error;
  };
  // The first entry needs the s suffix, because a plain literal would end at its first zero byte.
  // Its two zeros are half of the four-byte packet length, so the server is left waiting inside
  // the length field.
  const std::vector<Case> cases = {
      {"stall in the middle of a packet", "SSH-2.0-raw\r\n\x00\x00"s, "stalled"},
      {"4 GiB length", "SSH-2.0-raw\r\n\xff\xff\xff\xff", "exceeds the limit"},
      {"stall in the version line", "SSH-2.0-ra", "stalled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = SocketPair();
    auto server = Conn::New(Executor(), NewSocketStream(Executor(), a));
    ServerConfig sc = Server();
    // Short, so that a stall is noticed long before the 20 seconds allowed for the handshake
    // result below.
    sc.limits.packet_stall = std::chrono::milliseconds(200);
    auto hs = Async(server->ServerHandshake(std::move(sc)));
    ASSERT_EQ(::write(b, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    base::Error err = Get(hs, std::chrono::seconds(20));
    EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    // The peer is told, then the connection closes.
    std::string got;
    // The loop below ends when the server closes the socket. No keys have been agreed at this
    // point, so the reason for the disconnect can be searched for in the raw bytes.
    char buf[4096];
    ssize_t n;
    while ((n = ::read(b, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    EXPECT_NE(got.find(c.error), std::string::npos);
    ::close(b);
    Finish(server);
  }

  // A client that opens channels and never sees them answered.
  ServerConfig sc = Server();
  // Nothing runs ServeExec on this server, so no open is ever answered and the 20 sent below pile
  // up past the limit of 8.
  sc.limits.max_pending_opens = 8;
  Pair flood = Connect(std::move(sc), Client());
  ASSERT_FALSE(flood.client_err);
  std::vector<std::future<std::optional<base::Result<std::shared_ptr<Channel>>>>> opens;
  for (int i = 0; i < 20; ++i) opens.push_back(Async(flood.client->OpenChannel("session", "")));
  Await(flood.server->Wait());
  EXPECT_TRUE(flood.server->Err().Is(ErrLimit)) << flood.server->Err().Message();
  // Opens still waiting when the connection ends must fail rather than stay pending; Get would
  // throw after its time limit.
  for (auto& o : opens) EXPECT_FALSE(Get(o).ok());
  Await(flood.client->Wait());
  EXPECT_NE(flood.client->Err().Message().find("too many unanswered channel opens"),
            std::string::npos)
      << flood.client->Err().Message();

  // The healthy connection has lived through all the cases above and must still serve a new
  // channel.
  auto r = Await(Exec(good.client, "still here"));
  EXPECT_EQ(r.out, "ran: still here\n");
  good.client->Close();
}

TEST(Conn, OpensPastTheChannelLimitAreRefusedAndTheConnectionGoesOn) {
  ServerConfig sc = Server();
  sc.limits.max_channels = 4;
  Pair p = Connect(std::move(sc), Client());
  ASSERT_FALSE(p.client_err);
  auto served = Spawn(ServeExec(p.server));
  std::vector<std::shared_ptr<Channel>> open;
  // Keeping the channels in the vector and sending no request on them leaves each ServeSession
  // waiting, so all four places stay taken.
  for (int i = 0; i < 4; ++i) {
    auto ch = Await(p.client->OpenChannel("session", ""));
    ASSERT_TRUE(ch.ok()) << ch.error().Message();
    open.push_back(*ch);
  }
  auto refused = Await(p.client->OpenChannel("session", ""));
  ASSERT_FALSE(refused.ok());
  ASSERT_NE(refused.error().As<OpenChannelError>(), nullptr);
  // ServeChannel would have given kUnknownChannelType; this reason shows that the limit refused
  // the open.
  EXPECT_EQ(refused.error().As<OpenChannelError>()->reason, openfail::kResourceShortage);
  // Closing one makes room again.
  EXPECT_FALSE(Await(open.back()->Close()));
  open.pop_back();
  // The place may not be free on the server at once. An Exec that is refused returns empty output,
  // so the predicate is false and the attempt is repeated.
  EXPECT_TRUE(WaitFor([&] {
    auto r = Await(Exec(p.client, "again"));
    return r.out == "ran: again\n";
  }));
  p.client->Close();
}

// A client the test drives by hand over a blocking socket: it logs in, then sends whatever it
// is told to and reads nothing more.
class HandClient {
 public:
  // Takes ownership of the descriptor, so a test must not close it as well. The transport does no
  // socket work itself: this class carries bytes between the two.
  explicit HandClient(int fd) : fd_(fd), t_(TransportConfig{}) {}
  ~HandClient() { ::close(fd_); }

  // The handshake and a "none" login.
  bool Login(std::string_view user) {
    // Handed over before any byte has been exchanged. NextMessage then drives the key exchange and
    // returns once the first message for the caller arrives.
    t_.Send(ServiceRequest{"ssh-userauth"}.Marshal());
    auto m = NextMessage();
    if (!m || MessageType(*m) != msg::kServiceAccept) return false;
    t_.Send(UserauthRequest{user, "ssh-connection", "none", {}}.Marshal());
    // Banners may come before the verdict and are skipped; any other message than success counts
    // as a refused login.
    while ((m = NextMessage())) {
      if (MessageType(*m) == msg::kUserauthSuccess) return true;
      if (MessageType(*m) != msg::kUserauthBanner) return false;
    }
    return false;
  }
  void Send(std::string_view payload) { t_.Send(payload); }
  // Writes what was sent; false once the server has closed the connection.
  bool Flush() {
    const std::string& out = t_.Output();
    for (std::size_t at = 0; at < out.size();) {
      // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
      // and kill the test process. A short write is normal, so the loop goes on from where it
      // stopped.
      const ssize_t n = ::send(fd_, out.data() + at, out.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
      written_ += static_cast<std::size_t>(n);
    }
    t_.ClearOutput();
    return true;
  }
  // Counts bytes put on the socket, handshake included. It is a plain integer that the flood
  // thread changes, so the test thread reads it only after joining that thread.
  std::size_t Written() const { return written_; }

 private:
  std::optional<std::string> NextMessage() {
    while (true) {
      std::string_view m;
      switch (t_.Next(m)) {
        case Transport::Step::kMessage:
          // Copied, since m is only a view and the caller goes on using the transport.
          return std::string(m);
        case Transport::Step::kHostKey:
          // An empty error accepts the host key.
          t_.HostKeyVerdict({});
          continue;
        case Transport::Step::kFailed:
          return std::nullopt;
        case Transport::Step::kNeedMore:
          // Leaves only the switch and falls through to the socket work below, whereas continue
          // asks the transport for its next step.
          break;
      }
      // Pending output goes out before the blocking read, otherwise both sides could wait for each
      // other.
      if (!Flush()) return std::nullopt;
      auto buf = t_.ReceiveBuffer(65536);
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n <= 0) return std::nullopt;
      t_.Commit(static_cast<std::size_t>(n));
    }
  }

  int fd_;
  Transport t_;
  std::size_t written_ = 0;
};

TEST(Conn, PeersThatSendWithoutReadingAreCutOff) {
  // A member that streams messages each worth an answer and never reads: the server stops
  // reading it once the answers pile up, and ends it.
  struct Case {
    std::string name;
    std::string message;
    std::string error;
  };
  ChannelOpen open;
  open.type = "session";
  open.window = 1 << 20;
  open.max_packet = 0;  // refused at once
  const std::vector<Case> cases = {
      {"channel opens refused", open.Marshal(), "does not read"},
      {"messages not understood", "\xc8", "not understood"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = SocketPair();
    // Little room in the kernel on either side: the flood meets the server's limits soon.
    const int small = 64 * 1024;
    ::setsockopt(a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(b, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    auto server = Conn::New(Executor(), NewSocketStream(Executor(), a));
    ServerConfig sc = Server();
    sc.limits.max_output = 64 * 1024;
    sc.limits.output_stall = std::chrono::milliseconds(300);
    auto hs = Async(server->ServerHandshake(std::move(sc)));
    // From here on the client owns b, which is why this test never closes it itself.
    HandClient client(b);
    ASSERT_TRUE(client.Login("alice"));
    ASSERT_FALSE(Get(hs));

    // Far more than the server would take: it must close the connection first.
    constexpr std::size_t kFlood = 64 << 20;
    // A send blocks once the server stops reading, so the flood gets its own thread and the test
    // thread stays free to time the cut-off.
    std::thread flood([&] {
      while (client.Written() < kFlood) {
        for (int i = 0; i < 256; ++i) client.Send(c.message);
        if (!client.Flush()) return;
      }
    });
    // Await would throw on a timeout, and unwinding past a thread not yet joined ends the process.
    // The outcome is therefore kept in a flag and asserted only after the join.
    auto ended = Spawn(server->Wait());
    const bool cut_off = ended.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Unblocks the flood should the server still be reading it.
    ::shutdown(b, SHUT_RDWR);
    flood.join();
    ASSERT_TRUE(cut_off) << "the server took " << client.Written() << " bytes and goes on";
    EXPECT_LT(client.Written(), kFlood);
    EXPECT_NE(server->Err().Message().find(c.error), std::string::npos) << server->Err().Message();
    Finish(server);
  }
}

TEST(Conn, DeadlineEndsAHandshakeThatDoesNotFinish) {
  auto [a, b] = SocketPair();
  auto server = Conn::New(Executor(), NewSocketStream(Executor(), a));
  // Set before the handshake starts, so it covers the whole of it. The peer sends a complete
  // version line and then nothing, so the handshake cannot finish and must end with ErrTimeout.
  server->SetDeadline(Clock::now() + std::chrono::milliseconds(200));
  auto hs = Async(server->ServerHandshake(Server()));
  const std::string v = "SSH-2.0-raw\r\n";
  ASSERT_EQ(::write(b, v.data(), v.size()), static_cast<ssize_t>(v.size()));
  EXPECT_TRUE(Get(hs, std::chrono::seconds(20)).Is(ErrTimeout));
  ::close(b);
  Finish(server);
}

}  // namespace
}  // namespace corvane::ssh
