// A stand-in for the tunnel host's side of the data channel, until the real one exists: it
// opens a TUN in its network namespace, makes a Unix datagram socket pair, connects to the
// daemon's ext_ctrl.sock, hands one end over (one zero byte with SCM_RIGHTS) and pumps
// packets between the TUN and the end it kept, one packet per datagram. The control
// connection is its liveness signal: when the daemon closes it, the double says so and ends.
//
//   ext_double --ctrl <path> [--tun <name>] [--stream] [--timeout <seconds>]
//
//   --tun      the TUN to open (IFF_TUN | IFF_NO_PI); without it nothing is pumped and the
//              kept end only holds the channel open
//   --stream   hand over a stream socket pair instead (the daemon must refuse it)
//   --timeout  how long to retry connecting (default 15)
//
// Standard output, one line per event: "tun <name>", "handed_over", "connect_failed <errno>",
// "send_failed <errno>", "ctrl_closed". The addresses and routes of the TUN are the caller's
// business. Ends on SIGTERM or SIGINT, or when the control connection ends.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int OpenTun(const std::string& name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int ConnectCtrl(const std::string& path, int timeout_seconds, int& last_err) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  auto delay = std::chrono::milliseconds(250);
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    last_err = errno;
    ::close(fd);
    if (std::chrono::steady_clock::now() + delay >= deadline) return -1;
    std::this_thread::sleep_for(delay);
    delay = std::min(delay * 2, std::chrono::milliseconds(2000));
  }
}

bool SendFD(int ctrl, int fd) {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  return ::sendmsg(ctrl, &msg, MSG_NOSIGNAL) == 1;
}

// Moves packets from one descriptor to the other until either fails or stop is set.
void Pump(int from, int to, bool to_socket, std::atomic<bool>& stop) {
  std::string buf(65536, '\0');
  while (!stop) {
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) {
      if (to_socket) continue;  // an empty read from the TUN carries no packet
      return;
    }
    ssize_t w;
    do {
      w = to_socket ? ::send(to, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL)
                    : ::write(to, buf.data(), static_cast<std::size_t>(n));
    } while (w < 0 && errno == EINTR);
    // A packet the other side cannot take now is dropped, as a TUN would.
    if (w < 0 && errno != ENOBUFS && errno != EAGAIN && errno != EMSGSIZE && errno != EINVAL &&
        errno != EIO)
      return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string ctrl_path, tun_name;
  bool stream = false;
  int timeout = 15;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--ctrl" && i + 1 < argc) {
      ctrl_path = argv[++i];
    } else if (arg == "--tun" && i + 1 < argc) {
      tun_name = argv[++i];
    } else if (arg == "--stream") {
      stream = true;
    } else if (arg == "--timeout" && i + 1 < argc) {
      timeout = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "ext_double: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (ctrl_path.empty()) {
    std::fprintf(stderr, "usage: ext_double --ctrl <path> [--tun <name>] [--stream]\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  int tun = -1;
  if (!tun_name.empty()) {
    tun = OpenTun(tun_name);
    if (tun < 0) {
      std::fprintf(stderr, "ext_double: open tun %s: %s\n", tun_name.c_str(), std::strerror(errno));
      return 1;
    }
    Say("tun " + tun_name);
  }

  int pair[2];
  if (::socketpair(AF_UNIX, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0, pair) != 0) {
    std::perror("ext_double: socketpair");
    return 1;
  }
  const int kept = pair[0];
  const int given = pair[1];
  // Room for bursts in both directions of the channel.
  for (int fd : {kept, given}) {
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }

  int err = 0;
  const int ctrl = ConnectCtrl(ctrl_path, timeout, err);
  if (ctrl < 0) {
    Say("connect_failed " + std::to_string(err));
    return 1;
  }
  if (!SendFD(ctrl, given)) {
    Say("send_failed " + std::to_string(errno));
    return 1;
  }
  ::close(given);  // the daemon holds its own copy now
  Say("handed_over");

  std::atomic<bool> stop{false};
  std::thread up, down;
  if (tun >= 0) {
    up = std::thread([&] { Pump(tun, kept, true, stop); });
    down = std::thread([&] { Pump(kept, tun, false, stop); });
  }
  // The control connection carries nothing more; its end is the daemon dropping the channel.
  std::thread watch([&] {
    char c;
    for (;;) {
      const ssize_t n = ::read(ctrl, &c, 1);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    Say("ctrl_closed");
    ::kill(::getpid(), SIGTERM);
  });

  int sig = 0;
  sigwait(&set, &sig);
  stop = true;
  // Shutting the sockets down wakes every blocked read before anything is closed.
  ::shutdown(ctrl, SHUT_RDWR);
  ::shutdown(kept, SHUT_RDWR);
  watch.join();
  if (down.joinable()) down.join();
  if (up.joinable()) {
    // The TUN read wakes only with a packet: leave it to the process exit.
    up.detach();
  }
  std::fflush(stdout);
  std::_Exit(0);
}
