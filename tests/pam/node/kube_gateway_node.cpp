// The gateway with one Kubernetes resource, fed connections accepted on a local port, for
// tests with real clients (kubectl, curl, nghttp, openssl s_client) and for bench/k8s-proxy:
//
//   kube_gateway_node --listen 127.0.0.1:0 --target 127.0.0.1:6443 --source 100.64.0.7
//       --ca-cert org-ca.crt --ca-key org-ca.key --sa-dir DIR [--user alice] [--group dev]...
//       [--name NAME] [--host-name NAME]... [--body-idle SECONDS] [--threads N]
//       [--recording-dir DIR [--recording-max-bytes N]]
//
// Every accepted connection goes to the gateway's Handle as if the member at --source had
// opened it to --target (which is also where the API server is). Audit lines go to standard
// output, logs to standard error. Prints "listening HOST:PORT" once it accepts. Standard
// input takes commands: "advance SECONDS" moves the credentials' clock forward; "groups
// G..." applies a new network map in which the member has those groups; the end of input
// stops the program.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/line_writer.h"
#include "base/log.h"
#include "base/runtime.h"
#include "pam/audit.h"
#include "pam/kube.h"
#include "pam/proxy.h"
#include "pam/serving_certs.h"
#include "userspace/hostnet.h"

using namespace corvane;

namespace {

int Fail(const std::string& msg) {
  std::fprintf(stderr, "kube_gateway_node: %s\n", msg.c_str());
  return 2;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0", target, source = "100.64.0.7", ca_cert, ca_key, sa_dir;
  std::string user = "alice", name = "test cluster", state_dir = "/tmp";
  std::vector<std::string> groups, host_names;
  double body_idle = 0;
  int threads = 0;
  std::string recording_dir;
  std::int64_t recording_max = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string f = argv[i];
    const std::string v = argv[i + 1];
    if (f == "--listen")
      listen = v;
    else if (f == "--target")
      target = v;
    else if (f == "--source")
      source = v;
    else if (f == "--ca-cert")
      ca_cert = v;
    else if (f == "--ca-key")
      ca_key = v;
    else if (f == "--sa-dir")
      sa_dir = v;
    else if (f == "--user")
      user = v;
    else if (f == "--group")
      groups.push_back(v);
    else if (f == "--name")
      name = v;
    else if (f == "--host-name")
      host_names.push_back(v);
    else if (f == "--body-idle")
      body_idle = std::atof(v.c_str());
    else if (f == "--threads")
      threads = std::atoi(v.c_str());
    else if (f == "--state-dir")
      state_dir = v;
    else if (f == "--recording-dir")
      recording_dir = v;
    else if (f == "--recording-max-bytes")
      recording_max = std::atoll(v.c_str());
    else
      return Fail("unknown flag " + f);
  }
  if (target.empty() || ca_cert.empty() || ca_key.empty() || sa_dir.empty()) {
    return Fail("--target, --ca-cert, --ca-key and --sa-dir are required");
  }
  auto target_ap = base::ParseAddrPort(target);
  auto source_addr = base::Addr::Parse(source);
  auto listen_ap = base::ParseAddrPort(listen);
  if (!target_ap || !source_addr || !listen_ap) return Fail("bad address");

  auto rt = base::Runtime::Start(threads);
  if (!rt) return Fail(rt.error().Message());

  auto keys = pam::LoadX509CAKeys({ca_key});
  if (!keys) return Fail(keys.error().Message());
  auto ca = pam::NewServingCA(ReadFile(ca_cert), "SHA256:test-ca");
  if (!ca) return Fail(ca.error().Message());

  // The credentials' clock: the system's, moved forward by "advance".
  auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
  auto creds_now = [offset] {
    return std::chrono::system_clock::now() + std::chrono::seconds(offset->load());
  };

  pam::PamAuditLog audit_log;
  base::LineWriter out(base::FdWriter(1));
  std::thread audit_thread([&] { audit_log.Run(out); });

  pam::Options opts;
  opts.state_dir = state_dir;
  opts.x509_ca_keys = std::move(*keys);
  opts.kube_credentials = std::make_shared<pam::ServiceAccountCredentials>(sa_dir, creds_now);
  opts.runtime = rt->get();
  // Recordings only when a directory is given.
  opts.recording.mode =
      std::string(recording_dir.empty() ? pam::kRecordingOff : pam::kRecordingFile);
  opts.recording.dir = recording_dir;
  opts.recording.max_bytes = recording_max;
  if (body_idle > 0) {
    opts.body_idle_timeout =
        std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(body_idle));
  }
  opts.audit = [&audit_log](const pam::KubernetesRequest& r) { audit_log.RecordKubernetes(r); };
  opts.report = [](const pam::SessionEvent& e) {
    base::log::Info("test.session_event",
                    {{"id", e.id}, {"outcome", e.outcome}, {"reason", e.reason}});
  };
  auto proxy = pam::Proxy::New(opts);
  if (!proxy) return Fail(proxy.error().Message());

  pam::Resource r;
  r.id = "k8s-1";
  r.name = name;
  r.protocol = "kubernetes";
  r.target = *target_ap;
  r.host_names = host_names;
  r.allowed = {*source_addr};
  r.serving_ca = *ca;
  pam::Identity id;
  id.source = *source_addr;
  id.user = user;
  id.groups = groups;
  (*proxy)->Update({r}, {id});

  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss;
  socklen_t sl;
  base::ToSockaddr(*listen_ap, &ss, &sl);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&ss), sl) != 0 || ::listen(lfd, 512) != 0) {
    return Fail(std::string("listen: ") + std::strerror(errno));
  }
  sockaddr_in bound{};
  socklen_t bl = sizeof bound;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&bound), &bl);
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &bound.sin_addr, ip, sizeof ip);
  {
    std::lock_guard lk(base::LineLock());
    std::printf("listening %s:%d\n", ip, ntohs(bound.sin_port));
    std::fflush(stdout);
  }

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::mutex threads_mu;
  std::vector<std::thread> conns;
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    while (!stop.load()) {
      pollfd p{lfd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      sockaddr_in peer{};
      socklen_t pl = sizeof peer;
      const int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &pl, SOCK_CLOEXEC);
      if (fd < 0) continue;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const base::AddrPort member(*source_addr, ntohs(peer.sin_port));
      std::lock_guard lk(threads_mu);
      conns.emplace_back([&, fd, member] {
        (*proxy)->Handle(ctx, userspace::NewSocketConn(fd), member, *target_ap);
      });
    }
  });

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "groups") {
      pam::Identity changed = id;
      changed.groups.clear();
      for (std::string g; in >> g;) changed.groups.push_back(g);
      (*proxy)->Update({r}, {changed});
      std::lock_guard lk(base::LineLock());
      std::printf("updated\n");
      std::fflush(stdout);
    } else if (cmd == "advance") {
      std::int64_t secs = 0;
      in >> secs;
      offset->fetch_add(secs);
      std::lock_guard lk(base::LineLock());
      std::printf("advanced %lld\n", static_cast<long long>(offset->load()));
      std::fflush(stdout);
    }
  }
  stop = true;
  acceptor.join();
  cancel();
  (*proxy)->Close(std::chrono::seconds(3));
  {
    std::lock_guard lk(threads_mu);
    for (auto& t : conns) t.join();
  }
  audit_log.close();
  audit_thread.join();
  (*rt)->Shutdown();
  ::close(lfd);
  return 0;
}
