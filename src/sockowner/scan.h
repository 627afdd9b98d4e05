#pragma once
// Which of a user's processes holds which TCP or UDP socket, read from the kernel: sock_diag
// lists the sockets (inode, uid, addresses, ports), the user's /proc/<pid>/fd links map socket
// inodes to processes, and /proc/<pid>/exe names each process. What is read changes under the
// reader (processes exit, descriptors close, pids are reused): whatever changes part way is
// dropped and counted as a miss, never reported as an error.
//
//   sockowner::Scan scan = sockowner::ScanUser(::getuid());       // one dump, one /proc walk
//   for (const auto& s : scan.sockets)
//     for (const auto& h : scan.HoldersOf(s.inode)) use(s, *scan.Executable(h.pid));

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"

namespace corvane::sockowner {

// One socket as sock_diag lists it.
struct Socket {
  std::uint8_t protocol = 0;  // IPPROTO_TCP or IPPROTO_UDP
  std::uint8_t family = 0;    // AF_INET or AF_INET6
  std::uint8_t state = 0;     // the kernel's TCP state numbering (UDP: 1 connected, 7 not)
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  // In network order; an IPv4 address in the first four bytes.
  std::array<std::uint8_t, 16> local_addr{};
  std::array<std::uint8_t, 16> remote_addr{};
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};

// What one scan read and what it dropped.
struct ScanCounts {
  std::size_t sockets = 0;      // sockets listed
  std::size_t processes = 0;    // the user's processes whose descriptors were read
  std::size_t descriptors = 0;  // descriptor links read
  std::size_t foreign = 0;      // processes of other users, skipped unread
  // Processes, descriptors, messages or replies dropped because they changed or made no sense.
  std::size_t misses = 0;
};

// Every TCP socket (listening ones included) and every UDP socket, IPv4 and IPv6, of the
// calling thread's network namespace. Sockets no descriptor holds (inode 0) are left out.
struct Protocols {
  bool tcp = true;
  bool udp = true;
};
std::vector<Socket> ListSockets(ScanCounts& counts, Protocols protocols = {});

// One datagram of a sock_diag dump for protocol: appends its sockets to out. kDone at the
// dump's end, kFailed when the kernel refused it; malformed or unknown messages are skipped
// and counted.
enum class DumpStep { kMore, kDone, kFailed };
DumpStep ParseDiagDatagram(std::span<const std::uint8_t> datagram, std::uint8_t protocol,
                           std::vector<Socket>& out, ScanCounts& counts);

// A socket inode held by a process (one inode may have several holders).
struct Holder {
  std::uint64_t inode = 0;
  pid_t pid = 0;
  friend bool operator<(const Holder& a, const Holder& b) {
    return a.inode != b.inode ? a.inode < b.inode : a.pid < b.pid;
  }
};

struct ProcessTable {
  std::vector<Holder> holders;  // by inode, then pid
  // The executable of every process in holders.
  std::unordered_map<pid_t, std::string> executables;
};

struct WalkOptions {
  // Only these socket inodes are recorded (null: every socket inode).
  const std::unordered_set<std::uint64_t>* wanted = nullptr;
  // Ends the walk once every wanted inode has a holder.
  bool stop_when_all_found = false;
  // Runs after a process's descriptors are read and before its executable is (tests make the
  // process exit there).
  std::function<void(pid_t)> after_descriptors;
};

// The socket inodes held by uid's processes (those whose /proc entry uid owns) and their
// executables. Other users' processes are never opened. A process is read through one handle
// on its /proc entry, so descriptors and executable come from the same process even when it
// exits and its pid is reused meanwhile; such a process, or one whose executable was deleted,
// is dropped.
ProcessTable WalkProcesses(uid_t uid, const WalkOptions& options, ScanCounts& counts);

// The executable's path in a /proc/<pid>/exe link, or nothing when the file was deleted.
std::optional<std::string_view> ExecutableOfLink(std::string_view link);

// One dump and one walk.
struct Scan {
  std::vector<Socket> sockets;  // only those a process of the user holds
  ProcessTable processes;
  ScanCounts counts;

  std::span<const Holder> HoldersOf(std::uint64_t inode) const;
  const std::string* Executable(pid_t pid) const;
};
Scan ScanUser(uid_t uid, const WalkOptions& options = {});

// The socket of one TCP connection, found by its addresses and ports.
struct SocketOwner {
  uid_t uid = 0;
  std::uint64_t inode = 0;
};
struct TCPEndpoints {
  bool v6 = false;
  std::uint8_t local_addr[16] = {};  // network order; IPv4 in the first four bytes
  std::uint8_t remote_addr[16] = {};
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
};
base::Result<SocketOwner> LookUpTCPSocket(const TCPEndpoints& endpoints);
// The executable of a process of uid holding the socket inode, or an error.
base::Result<std::string> ExecutableOfSocket(std::uint64_t inode, uid_t uid);

}  // namespace corvane::sockowner
