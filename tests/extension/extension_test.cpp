/*
 * Exercises the tunnel extension from its small parts up to a running provider, with the test
 * process playing the daemon. Error texts, log lines, retry delays and packet parsing are checked
 * as plain calls, while the stop record, the flow reporter and the provider work on real files and
 * sockets in a temporary folder. SharedOverride points the shared directory lookup at that folder,
 * so it has to be in place before a reporter or provider connects. Listen and ReceiveFD form the
 * daemon's half: the provider connects, passes one descriptor across, and packets then travel over
 * it. ProviderTest keeps the folder, the override, the runtime and the fake TUN together for the
 * end-to-end cases.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/runtime.h"
#include "extension/channel_state.h"
#include "extension/flow_reporter.h"
#include "extension/log_handler.h"
#include "extension/provider.h"
#include "extension/resolve.h"
#include "extension/shared_directory.h"
#include "extension/tunnel_error.h"
#include "extension/unix_socket.h"
#include "extshared/stop_reason.h"

namespace corvane::extension {
namespace {

namespace fs = std::filesystem;
using extshared::TunnelStopReasonStore;
using namespace std::chrono_literals;

struct TempDir {
  TempDir() {
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // pointer to a literal. The returned pointer refers to the same buffer, and path takes its
    // copy before the buffer goes away.
    char tmpl[] = "/tmp/ext-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

// Uses the effective user, which is also the one a socket peer sees, and gives an empty string
// when that user has no passwd entry.
std::string CurrentUser() {
  passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "";
}

// The shared folder at dir for the user running the test.
struct SharedOverride {
  explicit SharedOverride(const std::string& dir) {
    DaemonSharedDirectory::SetOverride(DaemonSharedDirectory::Override{CurrentUser(), dir});
  }
  // Clears the override instead of putting an earlier one back, so nesting two of these leaves
  // none in force once the inner one ends.
  ~SharedOverride() { DaemonSharedDirectory::SetOverride(std::nullopt); }
};

// The caller owns the returned descriptor. A failed bind or listen is recorded as a test failure,
// but the descriptor still comes back.
int Listen(const std::string& path) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying at most one byte less than the field keeps the zero from addr{} as terminator. A
  // longer path would be cut short, so test folders need short names.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(s, 16), 0);
  return s;
}

// True also when the peer has hung up, because poll reports that as an event too. Callers rely on
// this to wait for an end of stream and then see recv return 0.
bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// The daemon's side of a hand-over: the descriptor, or -1.
int ReceiveFD(int conn) {
  char byte;
  iovec iov{&byte, 1};
  // The control buffer is read through cmsghdr pointers and so needs that type's alignment, which
  // a plain char array does not promise.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // The descriptor travels with exactly one zero byte of ordinary data, since a stream socket
  // needs some data to carry control messages. An end of stream returns 0 here and so counts as a
  // failed hand-over.
  if (::recvmsg(conn, &msg, MSG_CMSG_CLOEXEC) != 1 || byte != 0) return -1;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  // The exact length admits one descriptor and no more, matching the single int copied below.
  if (!c || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int))) return -1;
  int fd;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return fd;
}

// All cases are built with errno 24, yet just the four system call failures show it; the other
// texts must leave it out. The code has to be recoverable from the generic base::Error as well, so
// that callers need not compare texts.
TEST(TunnelError, Texts) {
  const std::pair<TunnelErrorCode, const char*> cases[] = {
      {TunnelErrorCode::kSocketPairFailed, "socketpair failed: errno 24"},
      {TunnelErrorCode::kSocketFailed, "socket creation failed: errno 24"},
      {TunnelErrorCode::kConnectFailed, "control socket connect failed: errno 24"},
      {TunnelErrorCode::kFdSendFailed, "SCM_RIGHTS send failed: errno 24"},
      {TunnelErrorCode::kChannelRebuildExhausted,
       "Data plane channel kept dropping right after it was rebuilt"},
      {TunnelErrorCode::kNoConsoleUser, "No console user, nowhere to find the daemon"},
      {TunnelErrorCode::kPeerNotConsoleUser,
       "Control socket listener is not the console user's daemon"},
      {TunnelErrorCode::kNoSelf, "Provider was deallocated"},
      {TunnelErrorCode::kStoppedWhileStarting, "Tunnel was stopped while starting"},
  };
  for (const auto& [code, text] : cases) {
    base::Error err = MakeTunnelError(code, 24);
    EXPECT_EQ(err.Message(), text);
    ASSERT_NE(err.As<TunnelError>(), nullptr);
    EXPECT_EQ(err.As<TunnelError>()->code, code);
  }
}

TEST(LogHandler, EscapesEveryValue) {
  std::vector<std::string> lines;
  base::Logger log(
      NewLogHandler([&](std::string_view l) { lines.emplace_back(l); }, base::LogLevel::kInfo));
  // Lies below the kInfo threshold, which is why a single line is expected although two calls are
  // made.
  log.Debug("hidden");
  log.Error("tunnel_provider.data_channel.rebuild_failed",
            {{"action", "tear_down"}, {"err", "two\nlines x=1"}, {"errno", 111}});
  ASSERT_EQ(lines.size(), 1u);
  const std::string& l = lines[0];
  // The value with a newline, spaces and an equals sign must come out quoted, with the newline
  // written as backslash n. Otherwise its "x=1" would read as a field of its own.
  EXPECT_NE(l.find(" level=ERROR msg=tunnel_provider.data_channel.rebuild_failed action=tear_down "
                   "err=\"two\\nlines x=1\" errno=111\n"),
            std::string::npos)
      << l;
  // The first newline is also the last character, so one record stays one line whatever its values
  // hold.
  EXPECT_EQ(l.find('\n'), l.size() - 1);
}

TEST(ControlSocketRetry, Schedule) {
  using std::chrono::milliseconds;
  // The delay doubles from 250 ms and stops at 2000 ms: the third is 250 * 4 = 1000, the fourth
  // 250 * 8 = 2000. The entry for 100 checks that a large count stays at the cap and does not
  // overflow.
  const std::pair<long, base::Duration> delays[] = {
      {0, 0ms}, {1, 250ms}, {2, 500ms}, {3, 1000ms}, {4, 2000ms}, {8, 2000ms}, {100, 2000ms}};
  for (const auto& [n, d] : delays) EXPECT_EQ(ControlSocketRetry::Delay(n), d) << n;
  // The wait has to end strictly before the budget does: 14 s + 999 ms is under 15 s, while 14 s +
  // 1 s reaches it and is refused.
  EXPECT_TRUE(ControlSocketRetry::MayRetry(14s, 999ms, 15s));
  EXPECT_FALSE(ControlSocketRetry::MayRetry(14s, 1s, 15s));
  // Refusals that come back at once: ten attempts within the 15 s budget.
  base::Duration t = 0ms;
  int attempts = 0;
  // Nine waits fit: 250 + 500 + 1000 + 6 * 2000 = 13750 ms. After the tenth attempt another 2000
  // ms would give 15750 ms, beyond the budget, so the loop ends with that sum unchanged.
  for (;;) {
    ++attempts;
    const auto d = ControlSocketRetry::Delay(attempts);
    if (!ControlSocketRetry::MayRetry(t, d, 15s)) break;
    t += d;
  }
  EXPECT_EQ(attempts, 10);
  EXPECT_EQ(t, 13750ms);
}

TEST(ConnectToUnixPath, RefusesAPathThatDoesNotFit) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // This path has 125 characters, more than the 108 bytes of sun_path on Linux. It must be refused
  // rather than shortened, because a shortened path could name a different socket.
  EXPECT_EQ(ConnectToUnixPath(s, "/tmp/" + std::string(120, 'x')), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(ConnectToUnixPath(s, "/nonexistent/ext_ctrl.sock"), -1);
  EXPECT_EQ(errno, ENOENT);
  ::close(s);
}

// Asks the kernel about the number alone. The answer is meaningful only while nothing else opens a
// descriptor that could take over a number just closed.
bool IsOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// Walks a channel through its life under two counters: the generation of the start it belongs to,
// and an epoch that goes up with each publish. A holder of old values must neither get nor discard
// the current channel.
TEST(ProviderState, ChannelBookkeeping) {
  ProviderState st;
  st.TeardownChannel();  // never started: nothing to close
  // A teardown moves the generation on even when there was no channel, so work from before it can
  // be recognised as stale.
  EXPECT_EQ(st.Generation(), 1);
  const auto g = st.BeginStart();
  int p1[2], p2[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, p1), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, p2), 0);
  auto c1 = std::make_shared<ChannelEnds>(p1[0], p1[1]);
  EXPECT_FALSE(st.PublishChannel(c1, g - 1));  // stale: the caller keeps it
  auto e1 = st.PublishChannel(c1, g);
  ASSERT_TRUE(e1);
  // Stands in for a pump: it keeps a shared reference to the channel while the state moves on to
  // the next one.
  auto held = st.ChannelFD(g, *e1);
  ASSERT_EQ(held, c1);
  // Drops the test's own reference, so from here just the state and held keep the first pair open.
  c1.reset();
  auto e2 = st.PublishChannel(std::make_shared<ChannelEnds>(p2[0], p2[1]), g);
  ASSERT_TRUE(e2);
  EXPECT_EQ(*e2, *e1 + 1);
  // The first epoch is no longer served once the second is published, whereas SessionFD asks only
  // for the start and still finds a channel.
  EXPECT_FALSE(st.ChannelFD(g, *e1));
  EXPECT_TRUE(st.SessionFD(g));
  // A late discard from a user of the first channel must leave the second one in place.
  EXPECT_FALSE(st.DiscardChannel(g, *e1));
  // The replaced channel is shut down but its numbers stay open while a pump holds it.
  EXPECT_TRUE(IsOpen(p1[0]));
  char b;
  ASSERT_TRUE(Readable(p1[0], 1000));
  // A result of 0 means the socket was shut down, which wakes a blocked reader. Closing the number
  // at this point could let it be reused while the pump still reads from it.
  EXPECT_EQ(::recv(p1[0], &b, 1, 0), 0);
  // The last reference goes away here, and only then are the descriptors closed.
  held.reset();
  EXPECT_FALSE(IsOpen(p1[0]));
  EXPECT_TRUE(st.DiscardChannel(g, *e2));
  EXPECT_FALSE(IsOpen(p2[0]));
  EXPECT_FALSE(st.SessionFD(g));
  // Losing the channel does not end the start, so a replacement can still be published under the
  // same generation. TeardownChannel is what makes the generation stale.
  EXPECT_TRUE(st.IsCurrentStart(g));
  st.TeardownChannel();
  EXPECT_FALSE(st.IsCurrentStart(g));
}

// Passing true adds to the running count; passing false starts it over at 1, because that drop is
// itself the first of a new run. The calls therefore give 1, 2, 1, 2, and a new start returns the
// count to 0.
TEST(ProviderState, DropCountStartsAfreshEachStart) {
  ProviderState st;
  st.BeginStart();
  EXPECT_EQ(st.CountDrop(true), 1);
  EXPECT_EQ(st.CountDrop(true), 2);
  EXPECT_EQ(st.CountDrop(false), 1);
  EXPECT_EQ(st.CountDrop(true), 2);
  st.BeginStart();
  EXPECT_EQ(st.RebuildAttempts(), 0);
}

TEST(TunnelStopReasonStore, Record) {
  TempDir dir;
  TunnelStopReasonStore store(dir.path);
  const auto at = base::SystemTime(std::chrono::microseconds(1700000000250000));
  // The number is in microseconds, so the fraction is 250000 / 1000000 = .25. A whole second still
  // carries ".0", as the next case shows.
  EXPECT_EQ(TunnelStopReasonStore::Text(1, at), "1:1700000000.25");
  EXPECT_EQ(TunnelStopReasonStore::Text(2, base::SystemTime(1700000000s)), "2:1700000000.0");
  // A hard link in its place is removed, not written through.
  const std::string other = dir.path + "/other";
  std::ofstream(other) << "keep";
  ASSERT_EQ(::link(other.c_str(), store.FileURL().c_str()), 0);
  // With the umask cleared, the 0600 checked below can come only from the mode the store itself
  // sets, not from the environment's mask.
  const mode_t old_mask = ::umask(0);
  store.Record(1, std::nullopt, at);
  ::umask(old_mask);
  std::ifstream in(store.FileURL());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "1:1700000000.25");
  struct stat st {};
  ASSERT_EQ(::stat(store.FileURL().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // One link shows that a new file took the place of the old name; writing into the old one would
  // have left two links and changed the text of "other".
  EXPECT_EQ(st.st_nlink, 1u);
  std::ifstream kept(other);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), "keep");

  // A symbolic link in place of the folder, or a folder of another owner: nothing written.
  TempDir target;
  const std::string link = dir.path + "/linked";
  ASSERT_EQ(::symlink(target.path.c_str(), link.c_str()), 0);
  TunnelStopReasonStore(link).Record(1, std::nullopt, at);
  EXPECT_FALSE(fs::exists(target.path + "/tunnel_stop_reason"));
  // The second argument is the owner the folder is required to have. One above the current user
  // never matches the folder just created.
  TunnelStopReasonStore(target.path).Record(1, ::geteuid() + 1, at);
  EXPECT_FALSE(fs::exists(target.path + "/tunnel_stop_reason"));
  // No check follows, since a missing folder merely has to be tolerated without a crash.
  TunnelStopReasonStore(dir.path + "/missing").Record(1, std::nullopt, at);
}

TEST(DaemonSharedDirectory, Folder) {
  EXPECT_EQ(DaemonSharedDirectory::Directory("/home/ann"),
            "/home/ann/.local/share/net.corvane.Corvane");
  {
    // The inner scope ends the override before the next case installs its own.
    SharedOverride o("/tmp/x");
    auto d = DaemonSharedDirectory::ForConsoleUser();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->path, "/tmp/x");
    EXPECT_EQ(d->uid, ::geteuid());
  }
  // Naming an unknown user has to fail the lookup even while an override is set, because no uid
  // can be found for it.
  DaemonSharedDirectory::SetOverride(DaemonSharedDirectory::Override{"no-such-user-here", ""});
  EXPECT_FALSE(DaemonSharedDirectory::ForConsoleUser());
  DaemonSharedDirectory::SetOverride(std::nullopt);
}

TEST(ResolveFirstAddress, Literals) {
  EXPECT_EQ(ResolveFirstAddress("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(ResolveFirstAddress("::1"), "::1");
  // The .invalid domain is reserved and never resolves, so the failure does not depend on the
  // network the test runs in.
  EXPECT_FALSE(ResolveFirstAddress("no-such-host.invalid"));
}

// Builds a 20-byte IPv4 header followed by a 20-byte TCP header. Lengths inside the headers and
// checksums stay zero, so the parser must work from the size it is given.
std::vector<std::uint8_t> Syn4(const char* src, const char* dst, std::uint8_t flags) {
  std::vector<std::uint8_t> p(40, 0);
  // Version 4 with a header of 5 words, 5 * 4 = 20 bytes, which puts the TCP header at offset 20.
  // Byte 9 names TCP as the protocol.
  p[0] = 0x45;
  p[9] = 6;
  ::inet_pton(AF_INET, src, &p[12]);
  ::inet_pton(AF_INET, dst, &p[16]);
  p[20] = 0xC3;  // 50000
  p[21] = 0x50;
  p[22] = 0x01;  // 443
  p[23] = 0xBB;
  // The flags are byte 13 of the TCP header, so 20 + 13 = 33.
  p[33] = flags;
  return p;
}

TEST(ParseOverlaySyn, Cases) {
  OutboundSyn syn;
  auto p = Syn4("100.64.0.1", "100.64.0.7", 0x02);
  ASSERT_TRUE(ParseOverlaySyn(p.data(), p.size(), syn));
  EXPECT_EQ(syn.sport, 50000);
  EXPECT_EQ(syn.dport, 443);
  EXPECT_EQ(RemoteAddrText(syn), "100.64.0.7");
  p = Syn4("100.64.0.1", "100.127.255.1", 0x02);
  EXPECT_TRUE(ParseOverlaySyn(p.data(), p.size(), syn));
  p = Syn4("100.64.0.1", "100.128.0.1", 0x02);  // outside the overlay
  EXPECT_FALSE(ParseOverlaySyn(p.data(), p.size(), syn));
  p = Syn4("100.64.0.1", "100.64.0.7", 0x12);  // SYN-ACK
  EXPECT_FALSE(ParseOverlaySyn(p.data(), p.size(), syn));
  p = Syn4("100.64.0.1", "100.64.0.7", 0x10);
  EXPECT_FALSE(ParseOverlaySyn(p.data(), p.size(), syn));
  p.resize(30);  // truncated TCP header
  EXPECT_FALSE(ParseOverlaySyn(p.data(), p.size(), syn));

  // A 40-byte IPv6 header and a 20-byte TCP header: the destination port is at 40 + 2 = 42 and the
  // flags at 40 + 13 = 53.
  std::vector<std::uint8_t> v6(60, 0);
  v6[0] = 0x60;
  v6[6] = 6;
  ::inet_pton(AF_INET6, "fd48:e067:47b4::1", &v6[8]);
  ::inet_pton(AF_INET6, "fd48:e067:47b4::9", &v6[24]);
  v6[42] = 0x00;
  v6[43] = 80;
  v6[53] = 0x02;
  ASSERT_TRUE(ParseOverlaySyn(v6.data(), v6.size(), syn));
  EXPECT_TRUE(syn.v6);
  EXPECT_EQ(syn.dport, 80);
  EXPECT_EQ(RemoteAddrText(syn), "fd48:e067:47b4::9");
  ::inet_pton(AF_INET6, "fd48:e067:47b5::9", &v6[24]);
  // Only the third group differs, 47b5 against 47b4, so the first 48 bits have to be compared in
  // full.
  EXPECT_FALSE(ParseOverlaySyn(v6.data(), v6.size(), syn));
}

// A real TCP connection on loopback is found by its addresses, and its owner is this test.
TEST(FlowLookup, FindsTheSocketAndItsProgram) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero, so the kernel picks a free one and getsockname reads it back for
  // the client to use.
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Completes without an accept, because the kernel finishes the handshake for a listening socket.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  sockaddr_in local{};
  len = sizeof local;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &len);

  OutboundSyn syn;
  // The client sent the SYN, so its address is the source. Addresses stay in network order, while
  // the ports are converted to host order.
  std::memcpy(syn.src, &local.sin_addr, 4);
  std::memcpy(syn.dst, &addr.sin_addr, 4);
  syn.sport = ntohs(local.sin_port);
  syn.dport = ntohs(addr.sin_port);
  auto owner = LookUpTCPSocket(syn);
  ASSERT_TRUE(owner) << owner.error().Message();
  EXPECT_EQ(owner->uid, ::geteuid());
  struct stat st {};
  ASSERT_EQ(::fstat(client, &st), 0);
  // The inode is what links the connection found by address to a process: ExecutableOfSocket takes
  // it next to find the program that holds the socket.
  EXPECT_EQ(owner->inode, st.st_ino);
  auto exe = ExecutableOfSocket(owner->inode, owner->uid);
  ASSERT_TRUE(exe) << exe.error().Message();
  EXPECT_EQ(*exe, fs::read_symlink("/proc/self/exe").string());

  syn.sport = static_cast<std::uint16_t>(syn.sport + 1);
  EXPECT_FALSE(LookUpTCPSocket(syn));
  ::close(client);
  ::close(server);
}

// Reads one byte at a time so that nothing after the newline is taken from the next record. On a
// five second silence or a closed connection it returns what it has so far, without the newline.
std::string ReadLine(int conn) {
  std::string line;
  char c;
  while (Readable(conn, 5000) && ::recv(conn, &c, 1, 0) == 1 && c != '\n') line.push_back(c);
  return line;
}

TEST(FlowIdentityReporter, SendsLinesAndReconnectsOnceAfterAnIdleClose) {
  TempDir dir;
  SharedOverride shared(dir.path);
  FlowIdentityReporter reporter;
  FlowIdentityReporter::Identity id;
  id.remote_addr = "100.64.0.7";
  id.remote_port = 443;
  id.app_bundle_id = "/usr/bin/curl";
  EXPECT_FALSE(reporter.Send(id));  // nobody listening: dropped

  const int listener = Listen(dir.path + "/flow_id.sock");
  // The same reporter that failed a moment ago must try to connect again now that a listener
  // exists.
  ASSERT_TRUE(reporter.Send(id));
  const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_EQ(
      ReadLine(conn),
      R"({"proto":6,"remoteAddr":"100.64.0.7","remotePort":443,"appBundleID":"/usr/bin/curl"})");
  // An unset host is left out of the record altogether; once set, it appears between the port and
  // the bundle identifier.
  id.remote_host = "git.corp";
  ASSERT_TRUE(reporter.Send(id));
  EXPECT_EQ(
      ReadLine(conn),
      R"({"proto":6,"remoteAddr":"100.64.0.7","remotePort":443,"remoteHost":"git.corp","appBundleID":"/usr/bin/curl"})");

  // The daemon closes the quiet connection: the next record arrives on a new one.
  ::close(conn);
  id.remote_port = 8443;
  ASSERT_TRUE(reporter.Send(id));  // the same record, on a fresh connection
  ASSERT_TRUE(Readable(listener, 5000));
  const int conn2 = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_NE(ReadLine(conn2).find("\"remotePort\":8443"), std::string::npos);
  ::close(conn2);
  ::close(listener);
}

// A listener run by another user is refused and the record dropped; the reporter does not stay
// connected to it.
TEST(FlowIdentityReporter, RefusesAListenerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  TempDir dir;
  SharedOverride shared(dir.path);
  const std::string path = dir.path + "/flow_id.sock";
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // Binding happens while still root, because mkdtemp creates a folder that only its owner can
  // enter.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The peer credentials a client sees are those of whoever called listen.
  ASSERT_EQ(::seteuid(65534), 0);
  // The result is kept and checked after root is restored; an assertion right here could leave the
  // test, and those after it, running as the other user.
  const int rc = ::listen(s, 4);
  ASSERT_EQ(::seteuid(0), 0);
  ASSERT_EQ(rc, 0);
  FlowIdentityReporter reporter;
  FlowIdentityReporter::Identity id;
  id.remote_addr = "100.64.0.7";
  id.remote_port = 443;
  id.app_bundle_id = "/usr/bin/curl";
  EXPECT_FALSE(reporter.Send(id));
  // The connection itself does succeed and waits in the backlog, since the peer's credentials can
  // be read only once connected.
  ASSERT_TRUE(Readable(s, 1000));
  const int conn = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_TRUE(Readable(conn, 5000));
  char b;
  EXPECT_EQ(::recv(conn, &b, 1, 0), 0);  // closed without a byte
  ::close(conn);
  ::close(s);
}

// The provider against a daemon stand-in: the TUN is one end of a datagram pair (a packet per
// read and write, like a TUN).
class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = base::Runtime::Start(2).value();
    // Datagrams keep packet boundaries. The tests give tun_[0] to the provider and act as the
    // network stack on tun_[1], the end that TearDown closes.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, tun_), 0);
    listener_ = Listen(dir_.path + "/ext_ctrl.sock");
  }
  void TearDown() override {
    ::close(listener_);
    ::close(tun_[1]);
  }
  // Accepts one hand-over: the control connection and the daemon's end.
  std::pair<int, int> Accept() {
    if (!Readable(listener_, 10000)) return {-1, -1};
    const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return {conn, ReceiveFD(conn)};
  }

  // Declaration order matters: shared_ reads dir_.path when it is built. Destruction runs
  // backwards, so the runtime goes first, then the override, and the folder last.
  TempDir dir_;
  SharedOverride shared_{dir_.path};
  std::unique_ptr<base::Runtime> rt_;
  int tun_[2] = {-1, -1};
  int listener_ = -1;
};

TEST_F(ProviderTest, PacketsBothWaysAndARebuildAfterADrop) {
  std::atomic<int> cancelled{0};
  PacketTunnelProvider::Hooks hooks;
  hooks.cancel_tunnel = [&](base::Error) { ++cancelled; };
  PacketTunnelProvider provider(*rt_, hooks);
  std::pair<int, int> first;
  // Answers from a second thread so the hand-over can proceed while Start is still running. The
  // join comes before the main thread reads first.
  std::thread daemon([&] { first = Accept(); });
  ASSERT_FALSE(provider.Start(tun_[0]));
  daemon.join();
  ASSERT_GE(first.second, 0);

  // The first byte carries the IP version in its upper half, 4 here and 6 for the inbound packet.
  // The size sent includes the terminating zero, so 10 bytes travel.
  const char out[] = "\x45outbound";
  ASSERT_EQ(::send(tun_[1], out, sizeof out, 0), static_cast<ssize_t>(sizeof out));
  ASSERT_TRUE(Readable(first.second, 5000));
  char buf[128];
  EXPECT_EQ(::recv(first.second, buf, sizeof buf, 0), static_cast<ssize_t>(sizeof out));
  const char in[] = "\x60inbound";
  ASSERT_EQ(::send(first.second, in, sizeof in, 0), static_cast<ssize_t>(sizeof in));
  ASSERT_TRUE(Readable(tun_[1], 5000));
  EXPECT_EQ(::recv(tun_[1], buf, sizeof buf, 0), static_cast<ssize_t>(sizeof in));
  EXPECT_EQ(std::memcmp(buf, in, sizeof in), 0);

  // The daemon hangs up: a new channel is handed over at once and carries packets.
  ::close(first.first);
  ::close(first.second);
  auto second = Accept();
  ASSERT_GE(second.second, 0);
  EXPECT_EQ(provider.State().RebuildAttempts(), 1);
  bool through = false;
  // A packet sent while the provider is switching channels may be lost, so sending is repeated,
  // for up to 50 * 100 ms = 5 s.
  for (int i = 0; i < 50 && !through; ++i) {
    ::send(tun_[1], out, sizeof out, 0);
    through = Readable(second.second, 100);
  }
  EXPECT_TRUE(through);
  EXPECT_EQ(cancelled, 0);

  // A stop shuts the channel: the daemon sees its control connection end.
  provider.Stop();
  ASSERT_TRUE(Readable(second.first, 5000));
  EXPECT_EQ(::recv(second.first, buf, 1, 0), 0);
  ::close(second.first);
  ::close(second.second);
}

TEST_F(ProviderTest, ListenerOfAnotherUserIsRefused) {
  // Replaces the fixture's override with one for another user in the same folder. The listener
  // then runs under the test's own user, which no longer matches the expected one. The fixture
  // still clears the override at the end.
  DaemonSharedDirectory::SetOverride(DaemonSharedDirectory::Override{"nobody", dir_.path});
  PacketTunnelProvider provider(*rt_, {});
  // Accepts and closes without reading a descriptor, as none is due when the listener is refused.
  std::thread daemon([&] {
    if (Readable(listener_, 10000)) ::close(::accept(listener_, nullptr, nullptr));
  });
  base::Error err = provider.Start(tun_[0]);
  daemon.join();
  EXPECT_EQ(err.Message(), "Control socket listener is not the console user's daemon");
}

}  // namespace
}  // namespace corvane::extension
