#include "tunnel/packet_proxy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "doubles/runtime.h"
#include "doubles/wait.h"
#include "tunnel/helpers.h"
#include "tunnel/stage_helpers.h"
#include "wireguard/keys/keys.h"

namespace corvane::tunnel {
namespace {

using corvane::testing::WaitFor;

using namespace std::chrono_literals;
using testing::ScopedCaptureLog;
namespace wgtun = wireguard::tun;
using Bytes = std::vector<std::uint8_t>;

std::pair<int, int> Pair(int type = SOCK_DGRAM) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sv), 0);
  return {sv[0], sv[1]};
}

bool IsOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

std::size_t OpenFDs() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Reads one packet through dev (offset 4) on a thread of its own.
struct Reader {
  explicit Reader(wgtun::Device& dev) {
    t = std::thread([&dev, this] {
      tid = ::gettid();
      std::span<std::uint8_t> one[1] = {buf};
      int sizes[1] = {0};
      r = dev.Read(one, sizes, 4);
      size = sizes[0];
    });
  }
  void Join() { t.join(); }
  // Waits until the thread sleeps, which it does only inside the read.
  bool Blocked() {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(1ms)) {
      const pid_t id = tid.load();
      if (id == 0) continue;
      std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      // The state follows the parenthesised command name.
      const auto paren = text.rfind(')');
      if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'S')
        return true;
    }
    return false;
  }
  std::atomic<pid_t> tid{0};
  Bytes buf = Bytes(2048);
  int size = 0;
  wgtun::IOResult r;
  std::thread t;
};

TEST(ExtTUN, DatagramsInBothDirectionsAndEmptyOnesSkipped) {
  auto [kept, given] = Pair();
  ExtTUN dev(given);
  EXPECT_EQ(dev.Events().TryRecv(), wgtun::kEventInterfaceUp);
  EXPECT_EQ(*dev.Name(), "ext-tunnel");
  EXPECT_EQ(*dev.MTU(), 1420);
  EXPECT_EQ(dev.BatchSize(), ExtTUN::kBatchSize);

  ASSERT_EQ(::send(kept, "", 0, 0), 0);
  ASSERT_EQ(::send(kept, "abc", 3, 0), 3);
  Reader r(dev);
  r.Join();
  EXPECT_EQ(r.r.n, 1);
  EXPECT_FALSE(r.r.err);
  EXPECT_EQ(r.size, 3);
  EXPECT_EQ(std::string(r.buf.begin() + 4, r.buf.begin() + 7), "abc");

  testing::Batch out(std::vector<Bytes>{Bytes{'x', 'y'}, Bytes{'z'}});
  EXPECT_EQ(dev.Write(out.Bufs(), testing::kOffset).n, 2);
  char got[8];
  EXPECT_EQ(::recv(kept, got, sizeof got, 0), 2);
  EXPECT_EQ(::recv(kept, got, sizeof got, 0), 1);
  EXPECT_EQ(got[0], 'z');
  ::close(kept);
}

TEST(ExtTUN, CloseWakesABlockedReadAndLaterCallsFail) {
  auto [kept, given] = Pair();
  auto dev = NewExtTUN(given);
  Reader r(*dev);
  ASSERT_TRUE(r.Blocked());
  EXPECT_FALSE(dev->Close());
  r.Join();
  EXPECT_EQ(r.r.n, 0);
  EXPECT_TRUE(r.r.err.Is(wgtun::ErrDeviceClosed)) << r.r.err.Message();
  EXPECT_FALSE(IsOpen(given));
  EXPECT_FALSE(dev->Close()) << "a second close returns no error";
  testing::Batch out(std::vector<Bytes>{Bytes{'x'}});
  auto w = dev->Write(out.Bufs(), testing::kOffset);
  EXPECT_EQ(w.n, 0);
  EXPECT_TRUE(w.err.Is(wgtun::ErrDeviceClosed));
  auto again = dev->Read(out.Bufs(), std::span<int>(), testing::kOffset);
  EXPECT_EQ(again.n, 0);
  EXPECT_EQ(dev->Events().TryRecv(), wgtun::kEventInterfaceUp);
  EXPECT_FALSE(dev->Events().Recv(base::Context::Background())) << "events closed";
  ::close(kept);
}

// Many readers and writers against Close: nothing may use the number after it is released,
// which ASan and the fd check below would show as a write into a reused descriptor.
TEST(ExtTUN, CloseUnderLoadNeverTouchesAReusedNumber) {
  for (int round = 0; round < 20; ++round) {
    auto [kept, given] = Pair();
    auto dev = NewExtTUN(given);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int i = 0; i < 3; ++i) {
      writers.emplace_back([&] {
        testing::Batch out(std::vector<Bytes>{Bytes(64, 1)});
        while (!stop) {
          if (dev->Write(out.Bufs(), testing::kOffset).err) break;
        }
      });
    }
    // A feeder keeps the reader busy receiving (empty datagrams among the packets), so that
    // Close often meets it inside the receive rather than waiting.
    std::thread feeder([&, fd = kept] {
      for (int i = 0; !stop; ++i)
        ::send(fd, "pkt", i % 3 == 0 ? 0 : 3, MSG_DONTWAIT | MSG_NOSIGNAL);
    });
    std::thread reader([&] {
      Bytes buf(2048);
      std::span<std::uint8_t> one[1] = {buf};
      int sizes[1];
      while (!dev->Read(one, sizes, 4).err) {
      }
    });
    std::this_thread::sleep_for(2ms);
    dev->Close();
    // The released number is handed out again at once; none of the writers may reach it.
    auto [a, b] = Pair();
    reader.join();  // ends: every read after Close fails
    stop = true;
    for (auto& t : writers) t.join();
    feeder.join();
    char buf[8];
    EXPECT_EQ(::recv(a, buf, sizeof buf, MSG_DONTWAIT), -1);
    EXPECT_EQ(::recv(b, buf, sizeof buf, MSG_DONTWAIT), -1);
    ::close(a);
    ::close(b);
    ::close(kept);
  }
}

TEST(ExtTUN, WriteReportsPacketsBeforeTheFirstFailure) {
  auto [kept, given] = Pair();
  ExtTUN dev(given);
  // A datagram larger than the socket's send buffer can ever hold fails with EMSGSIZE.
  testing::Batch out(std::vector<Bytes>{Bytes{'a'}, Bytes(1 << 22, 0), Bytes{'c'}});
  auto w = dev.Write(out.Bufs(), testing::kOffset);
  EXPECT_EQ(w.n, 1);
  EXPECT_TRUE(w.err.IsErrno(EMSGSIZE)) << w.err.Message();
  ::close(kept);
}

TEST(DataPlaneArbiter, OwnerCounted) {
  DataPlaneArbiter a;
  EXPECT_TRUE(a.Acquire("extension"));
  EXPECT_TRUE(a.Acquire("extension"));
  EXPECT_FALSE(a.Acquire("userspace"));
  a.Release("extension");
  EXPECT_EQ(a.Owner(), "extension");
  a.Release("userspace");  // not the owner: nothing changes
  EXPECT_EQ(a.Owner(), "extension");
  a.Release("extension");
  EXPECT_EQ(a.Owner(), "");
  EXPECT_TRUE(a.Acquire("userspace"));
}

// Sends one byte with the given control message on a stream pair and receives it.
base::Result<int> ReceiveWith(const std::function<void(int)>& send, bool pass_cred = false) {
  auto [tx, rx] = Pair(SOCK_STREAM);
  if (pass_cred) {
    int on = 1;
    ::setsockopt(rx, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  }
  send(tx);
  auto got = ReceiveFD(rx);
  ::close(tx);
  ::close(rx);
  return got;
}

void SendFDs(int sock, std::vector<int> fds) {
  char byte = 0;
  iovec iov{&byte, 1};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  // A refused peer's connection is closed before anything is read, so it may be gone by now:
  // that is no failure here (and must not raise SIGPIPE, which would end the whole test).
  const ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
  if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return;
  ASSERT_EQ(n, 1);
}

TEST(ReceiveFD, Cases) {
  {
    auto got = ReceiveWith([](int s) { ASSERT_EQ(::send(s, "x", 1, 0), 1); });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "recvmsg: no control messages received");
  }
  {
    auto got = ReceiveWith(
        [](int s) {
          char byte = 0;
          iovec iov{&byte, 1};
          alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
          msghdr msg{};
          msg.msg_iov = &iov;
          msg.msg_iovlen = 1;
          msg.msg_control = control;
          msg.msg_controllen = sizeof control;
          cmsghdr* c = CMSG_FIRSTHDR(&msg);
          c->cmsg_level = SOL_SOCKET;
          c->cmsg_type = SCM_CREDENTIALS;
          c->cmsg_len = CMSG_LEN(sizeof(ucred));
          ucred cred{::getpid(), ::geteuid(), ::getegid()};
          std::memcpy(CMSG_DATA(c), &cred, sizeof cred);
          ASSERT_EQ(::sendmsg(s, &msg, 0), 1);
        },
        true);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message().rfind("parse unix rights: ", 0), 0u) << got.error().Message();
    EXPECT_TRUE(got.error().IsErrno(EINVAL));
  }
  {
    // Two descriptors do not fit: refused, and none of them is left open here.
    auto [a, b] = Pair();
    const auto before = OpenFDs();
    auto got = ReceiveWith([&](int s) { SendFDs(s, {a, b}); });
    ASSERT_FALSE(got);
    EXPECT_EQ(OpenFDs(), before);
    ::close(a);
    ::close(b);
  }
  {
    auto [a, b] = Pair();
    auto got = ReceiveWith([&](int s) { SendFDs(s, {a}); });
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_FALSE(CheckPacketSocket(*got));
    EXPECT_NE(::fcntl(*got, F_GETFD) & FD_CLOEXEC, 0);
    ::close(*got);
    ::close(a);
    ::close(b);
  }
  {
    auto [a, b] = Pair(SOCK_STREAM);
    EXPECT_TRUE(CheckPacketSocket(a));
    ::close(a);
    ::close(b);
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    EXPECT_TRUE(CheckPacketSocket(pipefd[0]));
    ::close(pipefd[0]);
    ::close(pipefd[1]);
  }
}

// ---- the proxy ----

// A DNS reply for any query: the query echoed with QR set.
std::optional<Bytes> EchoAnswer(const base::Context&, std::span<const std::uint8_t> q) {
  Bytes out(q.begin(), q.end());
  if (out.size() >= 3) out[2] |= 0x80;
  return out;
}

Bytes DNSQueryPacket() {
  Bytes query = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 0, 1, 0, 1};
  Bytes pkt = testpkt::UDP("100.64.0.1", 5353, "100.127.53.53", 53, query.size());
  std::copy(query.begin(), query.end(), pkt.end() - static_cast<std::ptrdiff_t>(query.size()));
  return pkt;
}

class Proxy : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("ctrl-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    path_ = (dir_ / "ext_ctrl.sock").string();
    proxy_ = NewPacketProxy(
        corvane::testing::TestRuntime(), path_,
        [this](std::string_view state, std::string_view mode, const base::Error&) {
          Event(std::string(state) + " " + std::string(mode));
        },
        [](const std::vector<PeerStatus>&) {}, NewDataPlaneArbiter());
  }
  void Start() {
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    stop_ = cancel;
    runner_ = std::thread([this, c = c] { result_ = proxy_->Run(c); });
  }
  void TearDown() override {
    for (int fd : open_) ::close(fd);
    if (stop_) stop_();
    if (runner_.joinable()) runner_.join();
    std::filesystem::remove_all(dir_);
  }
  void Event(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  int Connect() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    for (int i = 0; i < 500; ++i) {
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no control socket at " << path_;
    return fd;
  }
  // The extension's side: a pair of the given type, one end handed over. Returns (control
  // connection, kept end).
  std::pair<int, int> HandOver(int type = SOCK_DGRAM) {
    auto [kept, given] = Pair(type);
    const int ctrl = Connect();
    SendFDs(ctrl, {given});
    ::close(given);
    open_.push_back(ctrl);
    open_.push_back(kept);
    return {ctrl, kept};
  }
  static bool ClosedByPeer(int ctrl, base::Duration within = 10s) {
    pollfd p{ctrl, POLLIN, 0};
    if (::poll(&p, 1,
               static_cast<int>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(within).count())) != 1)
      return false;
    char c;
    const ssize_t n = ::recv(ctrl, &c, 1, MSG_DONTWAIT);
    // A hand-over left unread turns the close into a reset.
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  // Whether the daemon's end of the pair is gone: sends then fail. Never blocking: while that
  // end is open, the probes fill its queue.
  static bool ChannelClosed(int kept) {
    for (int i = 0; i < 500; ++i) {
      if (::send(kept, "", 0, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == ECONNREFUSED)
        return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  peer::Config Config() {
    peer::Config cfg;
    cfg.local.private_key = wireguard::keys::GenerateKey()->Base64();
    cfg.local.vpn_address = "100.64.0.1/10";
    cfg.local.listen_port = 0;
    return cfg;
  }

  static inline int counter = 0;
  std::filesystem::path dir_;
  std::string path_;
  std::shared_ptr<PacketProxy> proxy_;
  base::CancelFunc stop_;
  std::thread runner_;
  base::Error result_;
  std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<int> open_;
};

TEST_F(Proxy, NoConfigurationRejectsAndClosesTheDescriptor) {
  std::filesystem::create_directories(dir_);
  { std::ofstream(path_) << "left by a crashed daemon"; }
  ScopedCaptureLog logs(base::LogLevel::kInfo);
  Start();
  auto [ctrl, kept] = HandOver();
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(ClosedByPeer(ctrl));
  EXPECT_TRUE(ChannelClosed(kept));
  auto rejected = logs->Records("tunnel.packet_proxy.fd.rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].Attr("reason"), "no_config");
  EXPECT_EQ(rejected[0].level, base::LogLevel::kInfo);
  EXPECT_EQ(logs->Records("tunnel.packet_proxy.started")[0].Attr("path"), path_);
}

TEST_F(Proxy, RefusesStreamSocketsOtherUsersAndMissingDescriptors) {
  ScopedCaptureLog logs(base::LogLevel::kInfo);
  proxy_->SetDNSResponder(RespondNow(EchoAnswer));
  Start();
  auto [ctrl, kept] = HandOver(SOCK_STREAM);
  EXPECT_TRUE(ClosedByPeer(ctrl));
  auto rejected = logs->Records("tunnel.packet_proxy.fd.rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].Attr("reason"), "not_packet_socket");

  const int bare = Connect();
  open_.push_back(bare);
  ASSERT_EQ(::send(bare, "x", 1, MSG_NOSIGNAL), 1);
  EXPECT_TRUE(ClosedByPeer(bare));
  auto failed = logs->Records("tunnel.packet_proxy.fd.receive_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Attr("err"), "recvmsg: no control messages received");

  proxy_->SetPeerCheck([](const PeerCred&) { return false; });
  auto [ctrl2, kept2] = HandOver();
  EXPECT_TRUE(ClosedByPeer(ctrl2));
  EXPECT_TRUE(ChannelClosed(kept2));
  rejected = logs->Records("tunnel.packet_proxy.fd.rejected");
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_EQ(rejected[1].Attr("reason"), "peer_not_allowed");
  EXPECT_EQ(rejected[1].Attr("uid"), std::to_string(::geteuid()));
}

TEST_F(Proxy, DNSOnlySessionAnswersQueriesAndDropsTheRest) {
  ScopedCaptureLog logs(base::LogLevel::kInfo);
  proxy_->SetDNSResponder(RespondNow(EchoAnswer));
  Start();
  auto [ctrl, kept] = HandOver();
  ASSERT_TRUE(
      WaitFor([&] { return !logs->Records("tunnel.packet_proxy.engine.started").empty(); }));
  EXPECT_EQ(logs->Records("tunnel.packet_proxy.engine.started")[0].Attr("mode"), "dns_only");
  EXPECT_FALSE(proxy_->CurrentEngine());

  const Bytes other = testpkt::UDP("100.64.0.1", 5353, "100.64.0.2", 53, 4);
  ASSERT_EQ(::send(kept, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
  const Bytes query = DNSQueryPacket();
  ASSERT_EQ(::send(kept, query.data(), query.size(), 0), static_cast<ssize_t>(query.size()));
  pollfd p{kept, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  Bytes reply(2048);
  const ssize_t n = ::recv(kept, reply.data(), reply.size(), 0);
  ASSERT_GT(n, 28);
  // From the DNS server's address back to the client, carrying the answer.
  EXPECT_EQ(base::Addr::FromSlice(std::span(reply).subspan(12, 4)).String(), "100.127.53.53");
  EXPECT_EQ(base::Addr::FromSlice(std::span(reply).subspan(16, 4)).String(), "100.64.0.1");
  EXPECT_EQ(reply[28 + 2] & 0x80, 0x80);
  // Nothing else comes back: the other packet was dropped.
  EXPECT_EQ(::poll(&p, 1, 200), 0);

  ::close(ctrl);
  open_.erase(std::find(open_.begin(), open_.end(), ctrl));
  EXPECT_TRUE(ChannelClosed(kept));
  EXPECT_TRUE(logs->Records("tunnel.packet_proxy.engine.stopped").empty());
  EXPECT_TRUE(Events().empty()) << "no state reports in this mode";
}

TEST_F(Proxy, NewestHandOverWinsAndTheControlConnectionEndsTheSession) {
  ScopedCaptureLog logs(base::LogLevel::kInfo);
  std::vector<std::shared_ptr<Engine>> stopped;
  proxy_->SetEngineStopHook([&](const std::shared_ptr<Engine>& e) { stopped.push_back(e); });
  proxy_->SetConfig(Config());
  Start();
  auto [ctrl1, kept1] = HandOver();
  ASSERT_TRUE(WaitFor([&] { return Events().size() == 2; }));
  auto first = proxy_->CurrentEngine();
  ASSERT_TRUE(first);
  EXPECT_EQ(logs->Records("tunnel.packet_proxy.engine.started")[0].Attr("mode"), "wireguard");

  auto [ctrl2, kept2] = HandOver();
  ASSERT_TRUE(WaitFor([&] { return Events().size() == 5; }));
  EXPECT_TRUE(ClosedByPeer(ctrl1)) << "the superseded session closes its control connection";
  EXPECT_TRUE(ChannelClosed(kept1));
  auto second = proxy_->CurrentEngine();
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0], first);
  first.reset();

  // The order of the log: the first session stopped before the second started.
  std::vector<std::string> order;
  for (const auto& r : logs->Records())
    if (r.message.rfind("tunnel.packet_proxy.engine.", 0) == 0) order.push_back(r.message);
  EXPECT_EQ(order, (std::vector<std::string>{"tunnel.packet_proxy.engine.started",
                                             "tunnel.packet_proxy.engine.stopped",
                                             "tunnel.packet_proxy.engine.started"}));

  ::close(ctrl2);
  open_.erase(std::find(open_.begin(), open_.end(), ctrl2));
  ASSERT_TRUE(WaitFor([&] { return Events().size() == 6; }));
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"connecting p2p", "connected p2p", "disconnected ",
                                      "connecting p2p", "connected p2p", "disconnected "}));
  EXPECT_TRUE(ChannelClosed(kept2));
  EXPECT_TRUE(WaitFor([&] { return proxy_->CurrentEngine() == nullptr; }));
  EXPECT_EQ(stopped.size(), 2u);
}

// While the first session is still unwinding, two hand-overs wait for it; the newer one
// cancels the older, which closes its descriptor at once without starting anything.
TEST_F(Proxy, OnlyTheNewestWaitingHandOverStarts) {
  ScopedCaptureLog logs(base::LogLevel::kInfo);
  std::mutex gate;
  std::unique_lock hold(gate);
  std::atomic<int> stops{0};
  proxy_->SetEngineStopHook([&](const std::shared_ptr<Engine>&) {
    if (stops++ == 0) std::lock_guard wait(gate);  // the first session stalls in its tear-down
  });
  proxy_->SetConfig(Config());
  Start();
  HandOver();
  ASSERT_TRUE(WaitFor([&] { return Events().size() == 2; }));
  auto [ctrl2, kept2] = HandOver();
  ASSERT_TRUE(WaitFor([&] { return stops.load() == 1; }));
  auto [ctrl3, kept3] = HandOver();
  // The cancelled one does not wait for the session ahead to end, and says why it closed.
  EXPECT_TRUE(ClosedByPeer(ctrl2));
  EXPECT_TRUE(ChannelClosed(kept2));
  auto rejected = logs->Records("tunnel.packet_proxy.fd.rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].Attr("reason"), "superseded");
  hold.unlock();
  ASSERT_TRUE(WaitFor([&] { return Events().size() == 5; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(logs->Records("tunnel.packet_proxy.engine.started").size(), 2u);
  EXPECT_EQ(Events().size(), 5u) << "one engine after the first";
  ASSERT_TRUE(proxy_->CurrentEngine());
  // The third session runs on: its channel is open.
  pollfd p{ctrl3, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  // Its stop hook uses this test's locals: end it here.
  stop_();
  runner_.join();
}

// The extension comes back while the session it left is still ending (its engine's stop
// waits): the new hand-over is kept, logged as waiting, and served once that session ended.
TEST_F(Proxy, AHandOverWhileTheLastSessionEndsWaitsForItAndIsServed) {
  ScopedCaptureLog logs(base::LogLevel::kInfo);
  std::mutex gate;
  std::unique_lock hold(gate);
  std::atomic<int> stops{0};
  proxy_->SetEngineStopHook([&](const std::shared_ptr<Engine>&) {
    if (stops++ == 0) std::lock_guard wait(gate);
  });
  proxy_->SetConfig(Config());
  Start();
  auto [ctrl1, kept1] = HandOver();
  ASSERT_TRUE(WaitFor([&] { return Events().size() == 2; }));
  ::close(ctrl1);  // the extension goes away
  open_.erase(std::find(open_.begin(), open_.end(), ctrl1));
  ASSERT_TRUE(WaitFor([&] { return stops.load() == 1; }));
  auto [ctrl2, kept2] = HandOver();
  ASSERT_TRUE(WaitFor([&] { return !logs->Records("tunnel.packet_proxy.fd.waiting").empty(); }));
  pollfd p{ctrl2, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "kept while the first session ends";
  hold.unlock();
  ASSERT_TRUE(WaitFor([&] { return Events().size() == 5; }));
  EXPECT_EQ(logs->Records("tunnel.packet_proxy.engine.started").size(), 2u);
  EXPECT_TRUE(logs->Records("tunnel.packet_proxy.fd.rejected").empty());
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the second session runs on";
  ASSERT_TRUE(proxy_->CurrentEngine());
  stop_();
  runner_.join();
}

TEST_F(Proxy, ASilentConnectionDoesNotHoldTheShutdown) {
  ScopedCaptureLog logs(base::LogLevel::kDebug);
  std::atomic<bool> accepted{false};
  proxy_->SetPeerCheck([&](const auto&) {
    accepted = true;
    return true;
  });
  Start();
  const int silent = Connect();
  open_.push_back(silent);
  ASSERT_TRUE(WaitFor([&] { return accepted.load(); }));
  stop_();
  runner_.join();
  EXPECT_TRUE(ClosedByPeer(silent));
  // The stop ended the wait for a hand-over, not the receive timeout (which fails with EAGAIN).
  auto failed = logs->Records("tunnel.packet_proxy.fd.receive_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Attr("err"), base::ErrCanceled.Message());
  EXPECT_EQ(failed[0].level, base::LogLevel::kDebug);  // an ordinary stop, no warning
}

TEST_F(Proxy, EndsWithItsContext) {
  proxy_->SetConfig(Config());
  Start();
  auto [ctrl, kept] = HandOver();
  ASSERT_TRUE(WaitFor([&] { return Events().size() == 2; }));
  stop_();
  runner_.join();
  EXPECT_FALSE(result_) << result_.Message();
  EXPECT_EQ(Events().back(), "disconnected ");
  EXPECT_TRUE(ClosedByPeer(ctrl));
  EXPECT_FALSE(proxy_->CurrentEngine());
  EXPECT_TRUE(std::filesystem::exists(path_));
}

}  // namespace
}  // namespace corvane::tunnel
