/*
 * Tests how a connection is traced to the process and executable behind it. The first tests feed
 * hand-made addresses, index entries and netlink datagrams to the parsing and lookup code. The
 * scan tests start real curl and dig clients against loopback servers that never answer, which
 * keeps the sockets open while ScanUser runs, and then ask a SocketOwnerIndex built from the scan
 * who owns each client port. Clients under other user ids show that a scan stays within one user.
 * The last test looks up a single socket without a full scan.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sockowner/index.h"
#include "sockowner/scan.h"

// Handed to posix_spawnp so that the clients inherit this process's environment.
extern char** environ;

namespace corvane::sockowner {
namespace {

namespace fs = std::filesystem;

// Not a user of this machine: processes started under it are the only ones it has.
// Users of these tests' own: ctest runs the tests side by side, and one test's count of
// another user's processes must not see the other test's.
constexpr uid_t kOtherUid = 48213;
constexpr uid_t kUnprivilegedUid = 48214;

// One spelling per address lets keys be compared as text: mapped IPv4 becomes dotted IPv4, and
// IPv6 becomes lower case and compressed. Host names, zone suffixes, short forms and stray spaces
// give no address.
TEST(SocketOwnerIndex, CanonicalAddresses) {
  const struct {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"100.64.0.7", "100.64.0.7"},
      {"::ffff:100.64.0.7", "100.64.0.7"},
      {"::FFFF:10.0.0.1", "10.0.0.1"},
      {"FD48:E067:47B4:0:0:0:0:9", "fd48:e067:47b4::9"},
      {"::", "::"},
      {"::1", "::1"},
      {"fe80::1%eth0", std::nullopt},
      {"peer.corp", std::nullopt},
      {"", std::nullopt},
      {"1.2.3", std::nullopt},
      {"100.64.0.7 ", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SocketOwnerIndex::Canonical(c.in), c.want) << c.in;
  }
  // Ten zero bytes, two of 0xff, then 100, 64, 0, 7. CanonicalOf unwraps the mapped form, while
  // Ntop prints it as it is.
  const std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 100, 64, 0, 7};
  EXPECT_EQ(SocketOwnerIndex::CanonicalOf(AF_INET6, mapped), "100.64.0.7");
  EXPECT_EQ(SocketOwnerIndex::Ntop(AF_INET6, mapped), "::ffff:100.64.0.7");
}

TEST(SocketOwnerIndex, OwnersByProtocolPortAndAddress) {
  SocketOwnerIndex index;
  index.AddTCP(50000, "100.64.0.7", 443, 11);
  index.AddTCP(50001, "::ffff:100.64.0.8", 22, 12);  // written mapped by the socket
  index.AddTCP(50002, "fd48:e067:47b4::9", 80, 13);
  index.AddTCP(50003, "not an address", 80, 14);  // left out
  index.AddTCP(50000, "100.64.0.7", 443, 15);     // a later socket wins
  index.AddUDP(5353, 21);
  index.AddUDP(5353, 21);  // the same process again: still its own
  index.AddUDP(6000, 22);
  index.AddUDP(6000, 23);  // two processes: ambiguous
  // Adding the first process again does not settle the port: once two different processes share
  // it, the lookup goes on naming nobody.
  index.AddUDP(6000, 22);
  // Ports 50000, 50001 and 50002. The repeated key replaced its entry and the bad address added
  // none.
  EXPECT_EQ(index.TCP().size(), 3u);

  // TCP keys must match in local port, remote address and remote port. UDP is found by the local
  // port alone, which is why 5353 is found even with an empty address. The protocol name matches
  // in either case, and other protocols find nothing.
  const struct {
    ConnectionKey key;
    std::optional<pid_t> want;
  } cases[] = {
      {{"tcp", 50000, "100.64.0.7", 443}, 15},
      {{"TCP", 50000, "100.64.0.7", 443}, 15},
      {{"tcp", 50000, "::ffff:100.64.0.7", 443}, 15},  // mapped on the daemon's side
      {{"tcp", 50001, "100.64.0.8", 22}, 12},          // mapped on the socket's side
      {{"Tcp", 50002, "FD48:E067:47B4::9", 80}, 13},
      {{"tcp", 50000, "100.64.0.7", 444}, std::nullopt},
      {{"tcp", 50000, "peer.corp", 443}, std::nullopt},
      {{"udp", 5353, "100.64.0.1", 53}, 21},
      {{"UDP", 5353, "", 0}, 21},
      {{"udp", 6000, "100.64.0.1", 53}, std::nullopt},  // ambiguous
      {{"udp", 7000, "100.64.0.1", 53}, std::nullopt},
      {{"icmp", 50000, "100.64.0.7", 443}, std::nullopt},
      {{"sctp", 5353, "100.64.0.7", 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(index.Owner(c.key), c.want) << c.key.proto << " " << c.key.local_port << " "
                                          << c.key.remote_addr << " " << c.key.remote_port;
  }
}

// Datagrams of sock_diag messages, built by hand.
struct Datagram {
  std::vector<std::uint8_t> bytes;

  // Appends one netlink message. A nonzero claim goes into the header as its length while the
  // bytes written stay the same, which makes a header that lies about its size.
  void Message(std::uint16_t type, const void* body, std::size_t len, std::size_t claim = 0) {
    nlmsghdr h{};
    h.nlmsg_len = static_cast<std::uint32_t>(claim ? claim : NLMSG_LENGTH(len));
    h.nlmsg_type = type;
    const std::size_t at = bytes.size();
    // Padded to the netlink alignment so that the next message starts where a parser looks for it;
    // resize fills the padding with zeros.
    bytes.resize(at + NLMSG_ALIGN(NLMSG_LENGTH(len)));
    std::memcpy(bytes.data() + at, &h, sizeof h);
    std::memcpy(bytes.data() + at + NLMSG_HDRLEN, body, len);
  }
  void Socket(std::uint8_t family, std::uint16_t sport, std::uint64_t inode) {
    inet_diag_msg m{};
    m.idiag_family = family;
    m.idiag_state = 1;
    m.id.idiag_sport = htons(sport);
    m.id.idiag_dport = htons(443);
    // The bytes 0x64, 0x40, 0x00, 0x07 are 100.64.0.7. Ports and addresses are in network order
    // here, as the kernel sends them.
    m.id.idiag_dst[0] = htonl(0x64400007);
    m.idiag_uid = 1000;
    m.idiag_inode = static_cast<std::uint32_t>(inode);
    Message(SOCK_DIAG_BY_FAMILY, &m, sizeof m);
  }
  std::span<const std::uint8_t> View() const { return bytes; }
};

TEST(DiagReply, SkipsWhatMakesNoSenseAndCountsIt) {
  std::vector<sockowner::Socket> out;
  ScanCounts counts;
  Datagram d;
  d.Socket(AF_INET, 50000, 77);
  d.Socket(AF_UNIX, 50001, 78);  // not an internet socket
  d.Socket(AF_INET, 50002, 0);   // no descriptor holds it: left out, not a fault
  const int noise = 0;
  d.Message(0x7777, &noise, sizeof noise);  // unknown kind
  const std::uint8_t half[10] = {};
  d.Message(SOCK_DIAG_BY_FAMILY, half, sizeof half);  // shorter than a socket record
  d.Socket(AF_INET6, 50003, 79);
  // No end-of-dump message was in this datagram, so the reader is told to expect more.
  EXPECT_EQ(ParseDiagDatagram(d.View(), IPPROTO_TCP, out, counts), DumpStep::kMore);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].local_port, 50000);
  EXPECT_EQ(out[0].remote_port, 443);
  EXPECT_EQ(out[0].inode, 77u);
  EXPECT_EQ(out[0].uid, 1000u);
  EXPECT_EQ(out[0].protocol, IPPROTO_TCP);
  EXPECT_EQ(SocketOwnerIndex::CanonicalOf(out[0].family, out[0].remote_addr.data()), "100.64.0.7");
  EXPECT_EQ(out[1].family, AF_INET6);
  // The AF_UNIX socket, the unknown kind and the short record. The socket with inode 0 is dropped
  // without being counted.
  EXPECT_EQ(counts.misses, 3u);

  // A message cut off by the end of the datagram, a length past it, a header cut short.
  for (std::size_t cut : {std::size_t{40}, std::size_t{8}}) {
    Datagram t;
    t.Socket(AF_INET, 1, 5);
    t.Socket(AF_INET, 2, 6);
    // A message is 88 bytes here, 16 of header and 72 of record. Cutting 40 or 8 of the 176 leaves
    // 48 or 80 bytes of the second one, whose header still claims 88, so just the first socket is
    // taken.
    t.bytes.resize(t.bytes.size() - cut);
    out.clear();
    counts = {};
    EXPECT_EQ(ParseDiagDatagram(t.View(), IPPROTO_UDP, out, counts), DumpStep::kMore);
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(counts.misses, 1u);
  }
  Datagram lie;
  inet_diag_msg m{};
  m.idiag_family = AF_INET;
  // The header claims 4096 bytes where 88 exist. Trusting it would read past the buffer, so the
  // message is dropped and counted.
  lie.Message(SOCK_DIAG_BY_FAMILY, &m, sizeof m, 4096);
  out.clear();
  counts = {};
  EXPECT_EQ(ParseDiagDatagram(lie.View(), IPPROTO_TCP, out, counts), DumpStep::kMore);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(counts.misses, 1u);

  // The end of the dump, and a refusal.
  Datagram done;
  done.Socket(AF_INET, 3, 7);
  done.Message(NLMSG_DONE, &noise, sizeof noise);
  done.Socket(AF_INET, 4, 8);  // nothing after the end is read
  out.clear();
  EXPECT_EQ(ParseDiagDatagram(done.View(), IPPROTO_TCP, out, counts), DumpStep::kDone);
  EXPECT_EQ(out.size(), 1u);
  Datagram refused;
  nlmsgerr err{};
  // The kernel reports a refused request as a negative errno inside an error message.
  err.error = -EINVAL;
  refused.Message(NLMSG_ERROR, &err, sizeof err);
  counts = {};
  EXPECT_EQ(ParseDiagDatagram(refused.View(), IPPROTO_TCP, out, counts), DumpStep::kFailed);
  EXPECT_EQ(counts.misses, 1u);
}

TEST(ExecutableOfLink, DeletedFilesAndOddLinksNameNothing) {
  EXPECT_EQ(ExecutableOfLink("/usr/bin/curl"), "/usr/bin/curl");
  // Just a trailing " (deleted)" marks a removed file; the same words inside a path are part of
  // its name.
  EXPECT_EQ(ExecutableOfLink("/opt/my (deleted) app/bin/x"), "/opt/my (deleted) app/bin/x");
  EXPECT_EQ(ExecutableOfLink("/usr/bin/curl (deleted)"), std::nullopt);
  EXPECT_EQ(ExecutableOfLink("/memfd:x (deleted)"), std::nullopt);
  EXPECT_EQ(ExecutableOfLink(""), std::nullopt);
  EXPECT_EQ(ExecutableOfLink("anon_inode:x"), std::nullopt);
}

bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // A timeout gives 0 and an error gives -1, so both count as not readable.
  return ::poll(&p, 1, ms) == 1;
}

// A program the test starts, killed and reaped at the end.
struct Child {
  // -1 stands for no process: the start failed, or End has already run.
  pid_t pid = -1;
  explicit Child(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which outlive the spawn call; the list must end
    // with a null pointer.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // Returns an error number and leaves pid unspecified on failure, hence the reset. The program
    // is searched for in PATH.
    if (::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() { End(); }
  void End() {
    // More than a shortcut: kill with pid -1 would signal all processes the caller may signal, and
    // with 0 its own process group.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Lets the destructor run after an explicit End without signalling a process that has since
    // been given the same pid.
    pid = -1;
  }
};

// Something for the clients to talk to on loopback (IPv4 or IPv6), holding what they send
// unanswered.
struct Servers {
  int family;
  int tcp = -1, udp = -1;
  std::uint16_t tcp_port = 0, udp_port = 0;
  std::vector<int> accepted;
  // Binds both sockets to port 0 so that the kernel picks free ports, then reads them back. After
  // a failure the ports stay 0, which is what Up tests.
  explicit Servers(int f = AF_INET) : family(f) {
    sockaddr_storage a = Loopback(0);
    // Close-on-exec keeps the listener out of the spawned clients; otherwise they would hold it as
    // well, and its owner would not be this process alone.
    tcp = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    udp = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::bind(tcp, reinterpret_cast<sockaddr*>(&a), Len()) != 0 || ::listen(tcp, 16) != 0 ||
        ::bind(udp, reinterpret_cast<sockaddr*>(&a), Len()) != 0) {
      return;
    }
    tcp_port = Port(tcp);
    udp_port = Port(udp);
  }
  ~Servers() {
    for (int c : accepted) ::close(c);
    ::close(tcp);
    ::close(udp);
  }
  bool Up() const { return tcp_port != 0 && udp_port != 0; }
  // The size has to fit the family's own address type, since the storage type is larger than
  // either.
  socklen_t Len() const { return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }
  sockaddr_storage Loopback(std::uint16_t port) const {
    sockaddr_storage a{};
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      v4->sin_port = htons(port);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      v6->sin6_port = htons(port);
    }
    return a;
  }
  std::string Host() const { return family == AF_INET ? "127.0.0.1" : "::1"; }
  static std::uint16_t PortOf(const sockaddr_storage& a) {
    return ntohs(a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                        : reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  }
  static std::uint16_t Port(int s) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return PortOf(a);
  }
  // The client's port once it connected; 0 when none did in time.
  std::uint16_t Accept() {
    // Polling first bounds the wait to 30 s, so a client that fails to start cannot hang the test
    // in accept4.
    if (!Readable(tcp, 30000)) return 0;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int c = ::accept4(tcp, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (c < 0) return 0;
    // Kept open until the destructor so that the connection stays established and the client goes
    // on waiting while the scan runs.
    accepted.push_back(c);
    return PortOf(peer);
  }
  std::uint16_t Receive() {
    if (!Readable(udp, 30000)) return 0;
    char buf[1500];
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len) < 0) {
      return 0;
    }
    // The sender's port is the client's local port, by which the index finds UDP owners. No reply
    // is sent, so dig keeps its socket open.
    return PortOf(peer);
  }
  std::vector<std::string> Curl(std::vector<std::string> prefix = {}) const {
    // An IPv6 address needs brackets inside a URL, and -g stops curl from reading those brackets
    // as a pattern.
    const std::string host = family == AF_INET ? Host() : "[" + Host() + "]";
    prefix.insert(prefix.end(), {"curl", "-s", "-g", "--max-time", "120",
                                 "http://" + host + ":" + std::to_string(tcp_port) + "/held"});
    return prefix;
  }
  std::vector<std::string> Dig() const {
    // One try with a long timeout means one datagram from one socket, held until the test ends the
    // process.
    return {"dig",      "@" + Host(),   "-p",       std::to_string(udp_port),
            "+tries=1", "+timeout=120", "held.test"};
  }
  // The key is written from the client's side: its port is the local one and the server's port the
  // remote one.
  ConnectionKey TCPFrom(std::uint16_t client_port) const {
    return {"tcp", client_port, family == AF_INET ? "127.0.0.1" : "::1", tcp_port};
  }
};

std::string Which(const std::string& program) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin"}) {
    fs::path p = fs::path(dir) / program;
    // Links are resolved because /proc names the real file behind a running program, for example
    // where /bin is a link to /usr/bin.
    if (fs::exists(p)) return fs::canonical(p).string();
  }
  return "";
}

// setpriv changes the ids and then replaces itself with the given command, so the pid of the
// started Child ends up being that command's own.
std::vector<std::string> AsOther(std::vector<std::string> args, uid_t uid = kOtherUid) {
  const std::string id = std::to_string(uid);
  std::vector<std::string> out = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                  "--"};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// Real clients found through sock_diag and /proc, each user's processes only.
TEST(Scan, NamesTheTestsClientsByTheirExecutables) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start processes of another user";
  for (int family : {AF_INET, AF_INET6}) {
    Servers servers(family);
    SCOPED_TRACE(servers.Host());
    // A machine without IPv6 skips that round; for IPv4 the assertion below makes a missing server
    // a failure.
    if (!servers.Up() && family == AF_INET6) continue;  // no IPv6 loopback here
    ASSERT_TRUE(servers.Up());
    Child curl(servers.Curl());
    // Each client is accepted before the next one starts, which is what ties a port to the right
    // Child.
    const std::uint16_t curl_port = servers.Accept();
    ASSERT_NE(curl_port, 0) << "curl never connected";
    Child dig(servers.Dig());
    const std::uint16_t dig_port = servers.Receive();
    ASSERT_NE(dig_port, 0) << "dig never sent";
    Child other(AsOther(servers.Curl()));
    const std::uint16_t other_port = servers.Accept();
    ASSERT_NE(other_port, 0) << "the other user's curl never connected";

    // Runs after all three clients have connected or sent, so their sockets are already in the
    // kernel's tables.
    Scan scan = ScanUser(::getuid());
    SocketOwnerIndex index = SocketOwnerIndex::Of(scan);
    auto pid = index.Owner(servers.TCPFrom(curl_port));
    ASSERT_TRUE(pid);
    EXPECT_EQ(*pid, curl.pid);
    ASSERT_TRUE(scan.Executable(*pid));
    EXPECT_EQ(*scan.Executable(*pid), Which("curl"));
    pid = index.Owner({"udp", dig_port, servers.Host(), servers.udp_port});
    ASSERT_TRUE(pid);
    EXPECT_EQ(*pid, dig.pid);
    EXPECT_EQ(*scan.Executable(*pid), Which("dig"));
    // This test itself holds the listener and the server ends.
    const char* any = family == AF_INET ? "0.0.0.0" : "::";
    // A listener has no peer, so its key uses the unspecified address and port 0.
    EXPECT_EQ(index.Owner({"tcp", servers.tcp_port, any, 0}), ::getpid());
    EXPECT_EQ(index.Owner({"tcp", servers.tcp_port, servers.Host(), curl_port}), ::getpid());
    // The other user's process is not read, though root could.
    EXPECT_FALSE(index.Owner(servers.TCPFrom(other_port)));
    EXPECT_EQ(scan.Executable(other.pid), nullptr);
    EXPECT_GT(scan.counts.foreign, 0u);
    // At least curl, dig and this test itself; other processes of the same user can raise the
    // number.
    EXPECT_GE(scan.counts.processes, 3u);

    // The same machine seen as the other user: only its curl.
    Scan theirs = ScanUser(kOtherUid);
    SocketOwnerIndex their_index = SocketOwnerIndex::Of(theirs);
    EXPECT_EQ(their_index.Owner(servers.TCPFrom(other_port)), other.pid);
    EXPECT_FALSE(their_index.Owner(servers.TCPFrom(curl_port)));
    EXPECT_FALSE(their_index.Owner({"udp", dig_port, "", 0}));
    // setpriv has turned into curl, so just one process runs under that id.
    EXPECT_EQ(theirs.processes.executables.size(), 1u);
  }
}

// A scan run by the other user itself, as the app runs: the kernel keeps it out of everyone
// else's processes, and nothing fails for it.
TEST(Scan, AnUnprivilegedScanSeesItsOwnProcessesOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start processes of another user";
  Servers servers;
  Child curl(servers.Curl());
  const std::uint16_t curl_port = servers.Accept();
  Child other(AsOther(servers.Curl(), kUnprivilegedUid));
  const std::uint16_t other_port = servers.Accept();
  ASSERT_TRUE(curl_port != 0 && other_port != 0);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t scanner = ::fork();
  // The forked copy leaves through _exit on both of its paths. A normal return would run the Child
  // destructors there and signal the clients that the parent still needs.
  if (scanner == 0) {
    ::close(out[0]);
    // The group goes first, since without root's user id the process could no longer change it.
    // Setting real, effective and saved ids together leaves no way back to root.
    if (::setresgid(kUnprivilegedUid, kUnprivilegedUid, kUnprivilegedUid) != 0 ||
        ::setresuid(kUnprivilegedUid, kUnprivilegedUid, kUnprivilegedUid) != 0) {
      ::_exit(2);
    }
    Scan scan = ScanUser(::getuid());
    SocketOwnerIndex index = SocketOwnerIndex::Of(scan);
    const auto mine = index.Owner(servers.TCPFrom(other_port));
    const auto root = index.Owner(servers.TCPFrom(curl_port));
    // Three fields for the parent to compare: the pid owning its own user's connection, the pid
    // owning root's, and the first one's executable. A missing pid is written as 0 and a missing
    // path as "-".
    const std::string text = std::to_string(mine.value_or(0)) + " " +
                             std::to_string(root.value_or(0)) + " " +
                             (mine && scan.Executable(*mine) ? *scan.Executable(*mine) : "-");
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  // The parent's write end is closed by now; with it open, the read loop below would never see the
  // end of the pipe.
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(scanner, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The middle 0 is the point: root's curl has a connection on the same server, yet this scan
  // finds no owner for it.
  EXPECT_EQ(text, std::to_string(other.pid) + " 0 " + Which("curl"));
}

// A process that ends between the reads of its descriptors and of its executable, and one
// whose executable was deleted, are left out and counted; nothing else suffers.
TEST(Scan, ProcessesThatChangeUnderTheScanAreDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "the test's clients run as root";
  Servers servers;
  char dir_template[] = "/tmp/sockowner-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const fs::path dir = dir_template;
  const fs::path copy = dir / "curl-copy";
  // A private copy, so that deleting the running program's file does not touch the installed curl.
  fs::copy_file(Which("curl"), copy);
  fs::permissions(copy, fs::perms::owner_all);
  Child deleted(servers.Curl({copy.string()}));
  // The copy's own name is argv[0]; the program runs from the file about to go.
  const std::uint16_t deleted_port = servers.Accept();
  // Done after the connection arrived, when the copy is surely running; from then on its link in
  // /proc ends in " (deleted)".
  fs::remove_all(dir);
  Child ending(servers.Curl());
  const std::uint16_t ending_port = servers.Accept();
  Child staying(servers.Curl());
  const std::uint16_t staying_port = servers.Accept();
  ASSERT_TRUE(deleted_port != 0 && ending_port != 0 && staying_port != 0);

  WalkOptions options;
  // The hook is called between the two reads of a process. Killing the client there gives the scan
  // its descriptors but no executable, and other pids pass untouched.
  options.after_descriptors = [&](pid_t pid) {
    if (pid == ending.pid) ending.End();  // gone, and reaped: the pid is free for reuse
  };
  Scan scan = ScanUser(::getuid(), options);
  SocketOwnerIndex index = SocketOwnerIndex::Of(scan);
  EXPECT_FALSE(index.Owner(servers.TCPFrom(deleted_port)));
  EXPECT_FALSE(index.Owner(servers.TCPFrom(ending_port)));
  EXPECT_EQ(index.Owner(servers.TCPFrom(staying_port)), staying.pid);
  EXPECT_EQ(scan.Executable(deleted.pid), nullptr);
  // A lower bound, because unrelated processes that end during the scan may add to the deleted and
  // the ended client.
  EXPECT_GE(scan.counts.misses, 2u);
}

// The flow reporter's single lookups: by the exact addresses, then by the inode.
TEST(Lookup, OneTCPSocketAndItsExecutable) {
  Servers servers;
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(servers.tcp_port);
  // Succeeds although nobody calls Accept: the kernel completes the connection from the listen
  // queue.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  TCPEndpoints e;
  std::memcpy(e.local_addr, &addr.sin_addr, 4);
  std::memcpy(e.remote_addr, &addr.sin_addr, 4);
  e.local_port = Servers::Port(client);
  e.remote_port = servers.tcp_port;
  auto owner = LookUpTCPSocket(e);
  ASSERT_TRUE(owner) << owner.error().Message();
  struct stat st {};
  ASSERT_EQ(::fstat(client, &st), 0);
  // The inode that fstat gives for a socket is the number the kernel's socket dump carries, which
  // is what links a connection to a descriptor.
  EXPECT_EQ(owner->inode, st.st_ino);
  EXPECT_EQ(owner->uid, ::geteuid());
  auto exe = ExecutableOfSocket(owner->inode, owner->uid);
  ASSERT_TRUE(exe) << exe.error().Message();
  EXPECT_EQ(*exe, fs::read_symlink("/proc/self/exe").string());
  // The search stays within the given user's processes, so the right inode with another user id
  // finds nothing.
  EXPECT_FALSE(ExecutableOfSocket(owner->inode, owner->uid + 1));
  // One port off is enough to miss, because the lookup needs the exact pair of endpoints and does
  // not settle for a near match.
  e.local_port = static_cast<std::uint16_t>(e.local_port + 1);
  EXPECT_FALSE(LookUpTCPSocket(e));
  ::close(client);
}

}  // namespace
}  // namespace corvane::sockowner
