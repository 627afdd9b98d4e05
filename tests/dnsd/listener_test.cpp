#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/runtime.h"
#include "base/task_group.h"
#include "base/udp_segment.h"
#include "dnsd/dnsmsg.h"
#include "dnsd/server.h"
#include "doubles/wait.h"

namespace corvane::dnsd {
namespace {

using namespace std::chrono_literals;

sockaddr_in Sin(const char* ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

// A UDP socket holding a port on 127.0.0.53, as a local resolver would, where the port is free
// on 127.0.0.1 for both UDP and TCP at the moment (other tests' sockets take ports too).
int HoldPort(std::uint16_t* port) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int hold = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = Sin("127.0.0.53", 0);
    socklen_t len = sizeof sa;
    if (::bind(hold, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(hold, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ::close(hold);
      continue;
    }
    bool free = true;
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      const int probe = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
      sockaddr_in lo = Sin("127.0.0.1", ntohs(sa.sin_port));
      free = free && ::bind(probe, reinterpret_cast<sockaddr*>(&lo), sizeof lo) == 0;
      ::close(probe);
    }
    if (free) {
      *port = ntohs(sa.sin_port);
      return hold;
    }
    ::close(hold);
  }
  return -1;
}

// A connected socket of type to ip:port.
int Dial(int type, const char* ip, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const sockaddr_in sa = Sin(ip, port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::optional<Bytes> UDPAsk(int fd, const Bytes& q) {
  ::send(fd, q.data(), q.size(), 0);
  Bytes buf(65535);
  const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  if (n <= 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

bool ReadFull(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<Bytes> TCPRead(int fd) {
  std::uint8_t len[2];
  if (!ReadFull(fd, len, 2)) return std::nullopt;
  Bytes b(Load16(len));
  if (!ReadFull(fd, b.data(), b.size())) return std::nullopt;
  return b;
}

void TCPSend(int fd, const Bytes& q) {
  Bytes f(2);
  Store16(f.data(), static_cast<std::uint16_t>(q.size()));
  f.insert(f.end(), q.begin(), q.end());
  ASSERT_EQ(::send(fd, f.data(), f.size(), MSG_NOSIGNAL), static_cast<ssize_t>(f.size()));
}

class Lines final : public base::LogHandler {
 public:
  bool Enabled(base::LogLevel) const override { return true; }
  void Handle(const base::LogRecord& r) override {
    std::lock_guard l(mu);
    lines.push_back(base::TextHandler::Format(r));
  }
  bool Has(const std::string& s) {
    std::lock_guard l(mu);
    for (const auto& line : lines)
      if (line.find(s) != std::string::npos) return true;
    return false;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class ListenerTest : public ::testing::Test {
 protected:
  ListenerTest() { rt_ = std::move(base::Runtime::Start(2).value()); }
  ~ListenerTest() override {
    cancel_();
    if (ran_.valid()) ran_.wait();
    if (srv_) srv_->Close();
    srv_.reset();
    rt_->Shutdown();
    base::log::SetDefault(saved_log_);
  }

  // Runs a server on listen; returns the address it serves.
  base::AddrPort Start(const char* listen, std::uint16_t port = 0) {
    Server::Options o;
    o.timers = &timers_;
    o.udp_sockets = 2;
    srv_ =
        Server::New(base::AddrPort(*base::Addr::Parse(listen), port), rt_->Io().get_executor(), o);
    srv_->SetConfig({{"laptop.corp.example", *base::Addr::Parse("100.64.0.7"), ""},
                     {"backup.corp.example", *base::Addr::Parse("fd7a:115c:a1e0::8"), ""}},
                    {}, {}, "corp.example", {}, std::nullopt, {});
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    ran_ =
        boost::asio::co_spawn(rt_->Io().get_executor(), srv_->Run(ctx_), boost::asio::use_future);
    for (int i = 0; i < 500 && !srv_->LocalAddr().Addr().IsValid(); ++i)
      std::this_thread::sleep_for(10ms);
    return srv_->LocalAddr();
  }

  base::ManualClock clock_;
  base::TimerQueue timers_{clock_};
  std::unique_ptr<base::Runtime> rt_;
  std::shared_ptr<Server> srv_;
  base::Context ctx_;
  base::CancelFunc cancel_ = [] {};
  std::future<void> ran_;
  std::shared_ptr<base::LogHandler> saved_log_ = base::log::DefaultHandler();
};

TEST_F(ListenerTest, UDPAndFramedTCP) {
  const auto at = Start("127.0.0.1");
  ASSERT_TRUE(at.Addr().IsValid());
  const int u = Dial(SOCK_DGRAM, "127.0.0.1", at.Port());
  auto r = UDPAsk(u, testing::Query("laptop.corp.example", kTypeA, {.id = 5}));
  ASSERT_TRUE(r);
  EXPECT_EQ(testing::Answers(testing::Decode(*r).get()),
            std::vector<std::string>{"laptop.corp.example. 600 A 100.64.0.7"});
  ::close(u);

  const int t = Dial(SOCK_STREAM, "127.0.0.1", at.Port());
  TCPSend(t, testing::Query("laptop.corp.example", kTypeA, {.id = 1}));
  TCPSend(t, testing::Query("other.corp.example", kTypeA, {.id = 2}));
  auto r1 = TCPRead(t), r2 = TCPRead(t);
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(Load16(r1->data()), 1);
  EXPECT_EQ(Load16(r2->data()), 2);
  EXPECT_EQ(r2->at(3) & 0x0f, kRcodeNXDomain);
  // A zero-length message ends the connection.
  TCPSend(t, Bytes());
  std::uint8_t b;
  EXPECT_EQ(::recv(t, &b, 1, 0), 0);
  ::close(t);
}

// Replies to one client socket leave together, cut by the kernel into one datagram each:
// every query of a burst gets its own reply whatever their sizes, and on a wildcard socket
// from the address it went to. Where the kernel refuses that (here: a socket told to send
// without checksums, which segmentation needs) they leave one by one. The burst itself goes
// as segmented messages, so that it lands in the server's queue at once even where the
// kernel delivers loopback traffic later (from ksoftirqd, under load); a kernel that cannot
// segment sends it datagram by datagram.
TEST_F(ListenerTest, ABurstFromOneSocketGetsEachReplyOnItsOwn) {
  for (const char* listen : {"127.0.0.1", "0.0.0.0"}) {
    for (const bool refused : {false, true}) {
      SCOPED_TRACE(std::string(listen) + (refused ? " refused" : " segmented"));
      const auto at = Start(listen);
      ASSERT_TRUE(at.Addr().IsValid());
      if (refused) {
        int found = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
          const int fd = std::stoi(e.path().filename().string());
          sockaddr_in sa{};
          socklen_t len = sizeof sa;
          int type = 0;
          socklen_t tlen = sizeof type;
          if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
              sa.sin_family != AF_INET || ntohs(sa.sin_port) != at.Port() ||
              ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0 || type != SOCK_DGRAM)
            continue;
          const int one = 1;
          ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
          ++found;
        }
        ASSERT_EQ(found, 2);  // udp_sockets
      }
      // The server's loop threads wait while the burst comes, so that one read takes it all.
      std::promise<void> go;
      std::shared_future<void> released = go.get_future().share();
      std::latch held(rt_->Threads());
      for (int i = 0; i < rt_->Threads(); ++i) {
        boost::asio::post(rt_->Io(), [&held, released] {
          held.count_down();
          released.wait();
        });
      }
      held.wait();
      // Queries of one size, answered with three: an IPv4 address, none (a name missing from
      // the zone) and an IPv6 address. A wildcard socket gets half of them on a second address.
      const char* names[] = {"laptop.corp.example", "absent.corp.example", "backup.corp.example"};
      const bool wildcard = at.Addr().IsUnspecified();
      const std::vector<const char*> dsts =
          wildcard ? std::vector{"127.0.0.1", "127.0.0.2"} : std::vector{"127.0.0.1"};
      constexpr int kQueries = 24;
      const int per_dst = kQueries / static_cast<int>(dsts.size());
      const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const sockaddr_in self = Sin("127.0.0.1", 0);
      ASSERT_EQ(::bind(u, reinterpret_cast<const sockaddr*>(&self), sizeof self), 0);
      timeval tv{5, 0};
      ::setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::vector<Bytes> queries;
      for (int i = 0; i < kQueries; ++i) {
        queries.push_back(testing::Query(names[i % 3], i % 3 == 2 ? kTypeAAAA : kTypeA,
                                         {.id = static_cast<std::uint16_t>(i)}));
        ASSERT_EQ(queries.back().size(), queries.front().size());
      }
      bool kernel_segments = true;
      for (std::size_t d = 0; d < dsts.size(); ++d) {
        sockaddr_in to = Sin(dsts[d], at.Port());
        std::vector<iovec> iov;
        for (int i = 0; i < per_dst; ++i) {
          Bytes& q = queries[d * per_dst + i];
          iov.push_back({q.data(), q.size()});
        }
        msghdr burst{};
        burst.msg_name = &to;
        burst.msg_namelen = sizeof to;
        burst.msg_iov = iov.data();
        burst.msg_iovlen = iov.size();
        alignas(cmsghdr) char control[base::kUDPSegmentSpace];
        base::SetUDPSegment(burst, control, static_cast<std::uint16_t>(queries.front().size()));
        if (::sendmsg(u, &burst, 0) >= 0) continue;
        ASSERT_TRUE(base::UDPSegmentRefused(errno)) << std::strerror(errno);
        kernel_segments = false;
        for (const iovec& q : iov) {
          ASSERT_EQ(
              ::sendto(u, q.iov_base, q.iov_len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(q.iov_len));
        }
      }
      go.set_value();
      std::map<int, Bytes> replies;
      for (int i = 0; i < kQueries; ++i) {
        Bytes buf(4096);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(u, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        ASSERT_GT(n, 0) << "reply " << i;
        buf.resize(static_cast<std::size_t>(n));
        const int id = Load16(buf.data());
        char ip[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        EXPECT_STREQ(ip, dsts[static_cast<std::size_t>(id / per_dst) % dsts.size()]) << id;
        replies[id] = std::move(buf);
      }
      ASSERT_EQ(replies.size(), std::size_t{kQueries});
      std::set<std::size_t> sizes;
      for (const auto& [id, r] : replies) {
        sizes.insert(r.size());
        auto p = testing::Decode(r);
        ASSERT_TRUE(p) << id;
        const ldns_rr_list* qs = ldns_pkt_question(p.get());
        ASSERT_EQ(ldns_rr_list_rr_count(qs), 1u);
        EXPECT_EQ(testing::RdfText(ldns_rr_owner(ldns_rr_list_rr(qs, 0))),
                  std::string(names[id % 3]) + ".")
            << id;
        if (id % 3 == 0) {
          EXPECT_EQ(testing::Answers(p.get()),
                    std::vector<std::string>{"laptop.corp.example. 600 A 100.64.0.7"});
        } else if (id % 3 == 1) {
          EXPECT_EQ(ldns_pkt_get_rcode(p.get()), LDNS_RCODE_NXDOMAIN) << id;
        } else {
          EXPECT_EQ(testing::Answers(p.get()),
                    std::vector<std::string>{"backup.corp.example. 600 AAAA fd7a:115c:a1e0::8"});
        }
      }
      EXPECT_EQ(sizes.size(), 3u);
      if (refused || !kernel_segments) {
        EXPECT_EQ(srv_->GetStats().segmented, 0u);
      } else {
        EXPECT_GE(srv_->GetStats().segmented, 2u * dsts.size());
      }
      ::close(u);
      cancel_();
      ran_.wait();
      srv_->Close();
      srv_.reset();
    }
  }
}

TEST_F(ListenerTest, TCPClosesAfterTheIdleTime) {
  const auto at = Start("127.0.0.1");
  const int t = Dial(SOCK_STREAM, "127.0.0.1", at.Port());
  TCPSend(t, testing::Query("laptop.corp.example", kTypeA));
  ASSERT_TRUE(TCPRead(t));
  timeval tv{0, 50000};
  ::setsockopt(t, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Not closed before 10 s of idle time.
  clock_.Advance(9s);
  std::uint8_t b;
  EXPECT_LT(::recv(t, &b, 1, 0), 0);
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) {
    clock_.Advance(1s);
    closed = ::recv(t, &b, 1, 0) == 0;
  }
  EXPECT_TRUE(closed);
  ::close(t);
}

// On a wildcard socket a reply leaves from the address the query went to: a client talking
// to a secondary address (a connected socket filters on it) gets its answer.
TEST_F(ListenerTest, WildcardRepliesComeFromTheQueriedAddress) {
  const auto at = Start("0.0.0.0");
  ASSERT_TRUE(at.Addr().IsValid());
  for (const char* dst : {"127.0.0.1", "127.0.0.2"}) {
    const int u = Dial(SOCK_DGRAM, dst, at.Port());
    auto r = UDPAsk(u, testing::Query("printer", kTypeA));
    ASSERT_TRUE(r) << dst;
    // Loopback destinations count as this device: single labels are NXDOMAIN.
    EXPECT_EQ(r->at(3) & 0x0f, kRcodeNXDomain) << dst;
    ::close(u);
  }
}

// A port the kernel picks for UDP may be held for TCP. In a namespace of its own with two
// ephemeral ports, the first one held by a TCP listener: whichever the kernel picks first,
// the server ends up on the wildcard address at the other one.
TEST(ListenerPorts, APickedPortThatTCPHoldsIsPickedAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  std::thread([] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "40000 40001";
    const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = Sin("0.0.0.0", 40000);
    ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(tcp, 1), 0);
    // Its threads start here, in the namespace.
    auto rt = std::move(base::Runtime::Start(1).value());
    base::ManualClock clock;
    base::TimerQueue timers{clock};
    // The kernel's pick is random: several rounds meet the held port with near certainty.
    for (int round = 0; round < 6; ++round) {
      Server::Options o;
      o.timers = &timers;
      o.udp_sockets = 2;
      auto srv =
          Server::New(base::AddrPort(base::Addr::IPv4Unspecified(), 0), rt->Io().get_executor(), o);
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      auto ran =
          boost::asio::co_spawn(rt->Io().get_executor(), srv->Run(ctx), boost::asio::use_future);
      EXPECT_TRUE(corvane::testing::WaitFor([&] { return srv->LocalAddr().IsValid(); }))
          << "round " << round;
      EXPECT_EQ(srv->LocalAddr().String(), "0.0.0.0:40001") << "round " << round;
      cancel();
      ran.wait();
      srv->Close();
    }
    rt->Shutdown();
    ::close(tcp);
  }).join();
}

TEST_F(ListenerTest, AcceptedDestinations) {
  const auto at = Start("0.0.0.0");
  const int u = Dial(SOCK_DGRAM, "127.0.0.1", at.Port());
  srv_->SetAllowedDsts(std::vector<base::Addr>{});
  ::send(u, testing::Query("laptop.corp.example", kTypeA, {.id = 1}).data(),
         testing::Query("laptop.corp.example", kTypeA).size(), 0);
  for (int i = 0; i < 500 && srv_->GetStats().dropped == 0; ++i) std::this_thread::sleep_for(10ms);
  srv_->SetAllowedDsts(std::vector<base::Addr>{*base::Addr::Parse("127.0.0.1")});
  auto r = UDPAsk(u, testing::Query("laptop.corp.example", kTypeA, {.id = 2}));
  ASSERT_TRUE(r);
  EXPECT_EQ(Load16(r->data()), 2);  // the first query was dropped
  ::close(u);
}

TEST_F(ListenerTest, BusyWildcardPortFallsBackToLoopback) {
  auto lines = std::make_shared<Lines>();
  base::log::SetDefault(lines);
  // Someone holds the port on another loopback address, as a local resolver would.
  std::uint16_t port = 0;
  const int hold = HoldPort(&port);
  ASSERT_GE(hold, 0);
  const auto at = Start("0.0.0.0", port);
  EXPECT_EQ(at.String(), "127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(lines->Has("dnsd.wildcard_bind.unavailable"));
  // Accepted destinations other than loopback get listeners of their own.
  srv_->SetAllowedDsts(
      std::vector<base::Addr>{*base::Addr::Parse("127.0.0.1"), *base::Addr::Parse("127.0.0.3")});
  for (int i = 0; i < 500 && !lines->Has("dnsd.remote_listener.started"); ++i)
    std::this_thread::sleep_for(10ms);
  const int u = Dial(SOCK_DGRAM, "127.0.0.3", port);
  EXPECT_TRUE(UDPAsk(u, testing::Query("laptop.corp.example", kTypeA)));
  ::close(u);
  ::close(hold);
}

// The daemon runs the listener as a task of its group and stops the group on shutdown: every
// coroutine of the listener then sees a cancellation at its next co_await. On the loopback
// fallback, with a listener on an accepted destination beside it, all of it still ends, also
// with one loop thread.
TEST(ListenerStop, StoppingItsGroupEndsTheFallbackAndItsListenerOnOneLoopThread) {
  auto lines = std::make_shared<Lines>();
  const auto saved_log = base::log::DefaultHandler();
  base::log::SetDefault(lines);
  std::uint16_t port = 0;
  const int hold = HoldPort(&port);
  ASSERT_GE(hold, 0);

  auto rt = std::move(base::Runtime::Start(1).value());
  // On the system's clock: a bind that meets another test's socket on the port is retried.
  Server::Options o;
  o.udp_sockets = 2;
  auto srv =
      Server::New(base::AddrPort(base::Addr::IPv4Unspecified(), port), rt->Io().get_executor(), o);
  srv->SetConfig({{"laptop.corp.example", *base::Addr::Parse("100.64.0.7"), ""}}, {}, {},
                 "corp.example", {}, std::nullopt, {});
  auto tasks = std::make_unique<base::TaskGroup>(rt->Io().get_executor(),
                                                 base::Context::Background(), "dns_test");
  ASSERT_FALSE(tasks->Spawn([srv](base::Context c) { return srv->Run(std::move(c)); }));
  ASSERT_TRUE(corvane::testing::WaitFor([&] { return srv->LocalAddr().IsValid(); }));
  EXPECT_EQ(srv->LocalAddr().String(), "127.0.0.1:" + std::to_string(port));
  srv->SetAllowedDsts(
      std::vector<base::Addr>{*base::Addr::Parse("127.0.0.1"), *base::Addr::Parse("127.0.0.3")});
  ASSERT_TRUE(
      corvane::testing::WaitFor([&] { return lines->Has("dnsd.remote_listener.started"); }));
  const int u = Dial(SOCK_DGRAM, "127.0.0.3", port);
  EXPECT_TRUE(UDPAsk(u, testing::Query("laptop.corp.example", kTypeA)));
  ::close(u);

  tasks->Stop();
  auto [bound, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  const bool ended = tasks->Wait(bound);
  if (!ended) {
    // Its loop thread is stuck: waiting for the group or joining the thread would hang.
    (void)tasks.release();
    (void)rt.release();
  } else {
    srv->Close();
  }
  ::close(hold);
  base::log::SetDefault(saved_log);
  EXPECT_TRUE(ended) << "the listener did not end";
}

}  // namespace
}  // namespace corvane::dnsd
