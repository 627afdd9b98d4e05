// The gateway with one web-app resource, fed connections accepted on a local address, for
// tests with real clients (curl, a browser, raw TLS):
//
//   web_app_gateway_node --listen 100.80.0.5:443 --upstream http://10.203.0.2:8080
//       --ca-cert org-ca.crt --ca-key org-ca.key --host-name app.corp
//       --member '100.64.0.7 alice group=dev id=g1' [--member ...] [--source 100.64.0.7]
//       [--allow ADDR]... [--rule 'deny methods=DELETE']... [--issuer URL] [--name NAME]
//       [--insecure] [--no-ca-key] [--state-dir DIR] [--idle SECONDS] [--body-idle SECONDS]
//       [--header-timeout SECONDS] [--conn-idle SECONDS] [--write-stall SECONDS] [--threads N]
//       [--cp-url URL --cp-ca FILE --device-id ID --device-token TOKEN]
//
// A connection's member is its peer address when that is a member's, else --source. The
// resource allows every member's address unless --allow lists the allowed ones. Rules are an
// action followed by groups=, methods= and paths= with comma-separated values. Audit lines go
// to standard output, logs to standard error; session events go to the control plane when
// --cp-url is given (and are logged as "test.session_event" always). --no-ca-key leaves the
// CA's private key out of the gateway, so that no serving certificate can be issued. Prints
// "listening HOST:PORT" once it accepts. Standard input takes commands: "member ADDR USER
// [group=G]... [id=I]..." replaces that member and applies the map again; "keys" prints "keys JSON"
// with the published signing keys; the end of input stops the program.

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
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "agent/client.h"
#include "agent/reports.h"
#include "base/context.h"
#include "base/line_writer.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/strings.h"
#include "pam/audit.h"
#include "pam/proxy.h"
#include "pam/serving_certs.h"
#include "pam/uploader.h"
#include "pam/webapp_identity.h"
#include "pam/webapp_settings.h"
#include "userspace/hostnet.h"

using namespace corvane;

namespace {

// Hands back 2 so that main can end with "return Fail(...)", which makes 2 the exit status of bad
// flags and failed setup; a normal end gives 0.
int Fail(const std::string& msg) {
  std::fprintf(stderr, "web_app_gateway_node: %s\n", msg.c_str());
  return 2;
}

// A file that cannot be opened gives an empty string rather than an error. The one caller passes
// the text on to NewServingCA and checks that result.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The flush matters when standard output is a pipe: stdio then buffers whole blocks, and a test
// waiting for "listening" or "updated" would not see the line. It happens under the line lock, so
// a line printed by another holder of the lock cannot fall between the print and the flush.
void Say(const std::string& line) {
  std::lock_guard lk(base::LineLock());
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Splits on runs of whitespace, so leading, trailing and doubled blanks produce no empty words.
// For the same reason a value inside a member or a rule cannot contain a space.
std::vector<std::string> Words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// "GET,POST" gives two values. Empty text is handled before Split, so that "methods=" means no
// values at all.
std::vector<std::string> List(const std::string& v) {
  return v.empty() ? std::vector<std::string>{} : base::Split(v, ",");
}

// "ADDR USER [group=G]... [id=I]..."
base::Result<pam::Identity> ParseMember(const std::vector<std::string>& w) {
  if (w.size() < 2) return base::Error::New("member: want ADDR USER");
  auto addr = base::Addr::Parse(w[0]);
  if (!addr) return addr.error();
  pam::Identity id;
  id.source = *addr;
  id.user = w[1];
  for (std::size_t i = 2; i < w.size(); ++i) {
    if (w[i].starts_with("group=")) {
      // 6 is the length of "group=", as 3 is that of "id=" below; both must change along with
      // their prefixes.
      id.groups.push_back(w[i].substr(6));
    } else if (w[i].starts_with("id=")) {
      id.group_ids.push_back(w[i].substr(3));
    } else {
      return base::Errorf("member: unknown part %s", w[i]);
    }
  }
  return id;
}

// "ACTION [groups=a,b] [methods=X] [paths=/p]"
base::Result<pam::WebAppRule> ParseRule(const std::string& text) {
  // "deny methods=DELETE" gives the action deny and methods {DELETE}. The action word is taken as
  // it stands, without a check here. Unlike a member's groups, a repeated key replaces the earlier
  // one: "groups=a groups=b" leaves only b.
  const auto w = Words(text);
  if (w.empty()) return base::Error::New("rule: empty");
  pam::WebAppRule r;
  r.action = w[0];
  for (std::size_t i = 1; i < w.size(); ++i) {
    // Cuts at the first '=', so a value may contain more of them: "paths=/a=b" gives the path
    // "/a=b".
    const auto eq = w[i].find('=');
    if (eq == std::string::npos) return base::Errorf("rule: bad part %s", w[i]);
    const std::string key = w[i].substr(0, eq);
    const auto values = List(w[i].substr(eq + 1));
    if (key == "groups") {
      r.groups = values;
    } else if (key == "methods") {
      r.methods = values;
    } else if (key == "paths") {
      r.paths = values;
    } else {
      return base::Errorf("rule: bad part %s", w[i]);
    }
  }
  return r;
}

base::Duration Seconds(const std::string& v) {
  // Goes through a double so that fractions such as 0.5 work; the cast drops what is finer than
  // base::Duration's tick. Text that is not a number becomes 0, the same value as when the flag is
  // absent.
  return std::chrono::duration_cast<base::Duration>(
      std::chrono::duration<double>(std::atof(v.c_str())));
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0", source, ca_cert, ca_key, upstream;
  std::string name = "Test app", issuer = "https://id.corvane.test", state_dir = "/tmp";
  std::string cp_url, cp_ca, device_id, device_token;
  std::vector<std::string> host_names, member_args, allow_args, rule_args;
  base::Duration idle{}, body_idle{}, header_timeout{}, conn_idle{}, write_stall{};
  bool insecure = false;
  bool no_ca_key = false;
  int threads = 0;
  // Steps by one because --insecure and --no-ca-key stand alone. They must be matched before the
  // check for a missing value; the other flags take the next argument whatever it looks like, even
  // if it starts with "--".
  for (int i = 1; i < argc; ++i) {
    const std::string f = argv[i];
    if (f == "--insecure") {
      insecure = true;
      continue;
    }
    if (f == "--no-ca-key") {
      no_ca_key = true;
      continue;
    }
    if (i + 1 >= argc) return Fail("missing value of " + f);
    const std::string v = argv[++i];
    if (f == "--listen")
      listen = v;
    else if (f == "--source")
      source = v;
    else if (f == "--ca-cert")
      ca_cert = v;
    else if (f == "--ca-key")
      ca_key = v;
    else if (f == "--upstream")
      upstream = v;
    else if (f == "--name")
      name = v;
    else if (f == "--issuer")
      issuer = v;
    else if (f == "--host-name")
      host_names.push_back(v);
    else if (f == "--member")
      member_args.push_back(v);
    else if (f == "--allow")
      allow_args.push_back(v);
    else if (f == "--rule")
      rule_args.push_back(v);
    else if (f == "--state-dir")
      state_dir = v;
    else if (f == "--idle")
      idle = Seconds(v);
    else if (f == "--body-idle")
      body_idle = Seconds(v);
    else if (f == "--header-timeout")
      header_timeout = Seconds(v);
    else if (f == "--conn-idle")
      conn_idle = Seconds(v);
    else if (f == "--write-stall")
      write_stall = Seconds(v);
    else if (f == "--threads")
      threads = std::atoi(v.c_str());
    else if (f == "--cp-url")
      cp_url = v;
    else if (f == "--cp-ca")
      cp_ca = v;
    else if (f == "--device-id")
      device_id = v;
    else if (f == "--device-token")
      device_token = v;
    else
      return Fail("unknown flag " + f);
  }
  if (ca_cert.empty() || ca_key.empty() || upstream.empty()) {
    return Fail("--ca-cert, --ca-key and --upstream are required");
  }
  auto listen_ap = base::ParseAddrPort(listen);
  if (!listen_ap) return Fail("bad --listen");
  std::optional<base::Addr> default_source;
  if (!source.empty()) {
    auto a = base::Addr::Parse(source);
    if (!a) return Fail("bad --source");
    default_source = *a;
  }
  std::map<base::Addr, pam::Identity> members;
  for (const std::string& arg : member_args) {
    auto m = ParseMember(Words(arg));
    if (!m) return Fail(m.error().Message());
    // Keyed by source address, so a later --member with the same address replaces the earlier one.
    members[m->source] = *m;
  }
  std::vector<pam::WebAppRule> rules;
  for (const std::string& arg : rule_args) {
    auto r = ParseRule(arg);
    if (!r) return Fail(r.error().Message());
    rules.push_back(*r);
  }

  auto rt = base::Runtime::Start(threads);
  if (!rt) return Fail(rt.error().Message());
  auto keys = pam::LoadX509CAKeys({ca_key});
  if (!keys) return Fail(keys.error().Message());
  auto ca = pam::NewServingCA(ReadFile(ca_cert), "SHA256:test-ca");
  if (!ca) return Fail(ca.error().Message());

  pam::PamAuditLog audit_log;
  base::LineWriter out(base::FdWriter(1));
  // The thread uses audit_log and out by reference, so it has to be joined before main leaves
  // their scope.
  std::thread audit_thread([&] { audit_log.Run(out); });

  // Session events to the control plane, through the uploader, when one is given.
  std::unique_ptr<agent::Client> client;
  // Declared after client, and so destroyed before it, because the upload callback refers to
  // client.
  std::unique_ptr<pam::Uploader> uploader;
  if (!cp_url.empty()) {
    agent::ClientOptions co;
    co.ca_file = cp_ca;
    co.proxy = agent::ProxySettings{};
    client = std::make_unique<agent::Client>(**rt, cp_url, device_token, device_id, "1.0.0", co);
    uploader = std::make_unique<pam::Uploader>(
        [&client](const base::Context& ctx, const std::vector<pam::SessionEvent>& events) {
          std::vector<agent::PrivilegedSession> sessions;
          for (const auto& e : events) {
            // The values are matched by position, not by name: their order here must follow the
            // field order of agent::PrivilegedSession.
            sessions.push_back({e.id, e.resource_id, e.protocol, e.source_addr, e.username,
                                e.outcome, e.reason, e.started_at, e.ended_at, e.bytes_in,
                                e.bytes_out, e.recording, e.requests, e.denied_requests});
          }
          return client->ReportPrivilegedSessions(ctx, sessions);
        });
  }
  // A context of its own, apart from the connections' one below, so that cancelling the
  // connections does not stop the uploader while their last session events are still coming in.
  auto [up_ctx, up_cancel] = base::WithCancel(base::Context::Background());
  std::thread upload_thread;
  if (uploader) upload_thread = std::thread([&, c = up_ctx] { uploader->Run(c); });

  pam::Options opts;
  opts.state_dir = state_dir;
  // The key file is loaded and checked even with --no-ca-key; the flag just keeps the result out
  // of the options.
  if (!no_ca_key) opts.x509_ca_keys = std::move(*keys);
  opts.runtime = rt->get();
  opts.recording.mode = std::string(pam::kRecordingOff);
  opts.body_idle_timeout = body_idle;
  opts.http_header_timeout = header_timeout;
  opts.http_idle_timeout = conn_idle;
  opts.http_write_stall = write_stall;
  opts.web_app_idle = idle;
  opts.audit_web_app = [&audit_log](const pam::WebAppRequest& r) { audit_log.RecordWebApp(r); };
  opts.report = [&uploader](const pam::SessionEvent& e) {
    base::log::Info("test.session_event", {{"id", e.id},
                                           {"outcome", e.outcome},
                                           {"reason", e.reason},
                                           {"requests", e.requests},
                                           {"denied_requests", e.denied_requests}});
    // The uploader is null without --cp-url. It and audit_log are declared before the proxy, so
    // both callbacks' targets outlive it.
    if (uploader) uploader->Enqueue(e);
  };
  auto proxy = pam::Proxy::New(opts);
  if (!proxy) return Fail(proxy.error().Message());

  pam::Resource r;
  r.id = "web-1";
  r.name = name;
  r.protocol = "web_app";
  r.target = *listen_ap;
  r.host_names = host_names;
  r.serving_ca = *ca;
  auto app = pam::NewWebApp(upstream, insecure, issuer, host_names, rules);
  if (!app) return Fail("web app: " + app.error().Message());
  r.web_app = *app;
  for (const std::string& a : allow_args) {
    auto addr = base::Addr::Parse(a);
    if (!addr) return Fail("bad --allow");
    r.allowed.push_back(*addr);
  }
  std::mutex members_mu;
  // Works on a copy so that addresses do not pile up in r.allowed: with two members and no
  // --allow, a second call would otherwise list four. It reads members without the lock because
  // the main thread alone changes the map and calls this; a call from another thread would need
  // members_mu.
  auto apply = [&] {
    pam::Resource copy = r;
    std::vector<pam::Identity> ids;
    for (const auto& [addr, id] : members) {
      ids.push_back(id);
      if (allow_args.empty()) copy.allowed.push_back(addr);
    }
    (*proxy)->Update({copy}, ids);
  };
  apply();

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
  // With port 0 the kernel picks the port, so the real one has to be read back before it is
  // printed.
  getsockname(lfd, reinterpret_cast<sockaddr*>(&bound), &bl);
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &bound.sin_addr, ip, sizeof ip);
  // The address as given, not as bound, so that it equals r.target even when --listen has port 0.
  const base::AddrPort target = *listen_ap;
  Say(std::string("listening ") + ip + ":" + std::to_string(ntohs(bound.sin_port)));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::mutex threads_mu;
  std::vector<std::thread> conns;
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    while (!stop.load()) {
      pollfd p{lfd, POLLIN, 0};
      // The timeout makes the loop look at stop again about every 200 ms when no client connects;
      // a failed poll goes round again too.
      if (::poll(&p, 1, 200) <= 0) continue;
      sockaddr_in peer{};
      socklen_t pl = sizeof peer;
      const int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &pl, SOCK_CLOEXEC);
      if (fd < 0) continue;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      base::Addr peer_addr = base::Addr::From4(ntohl(peer.sin_addr.s_addr));
      {
        std::lock_guard lk(members_mu);
        // A peer that is no member keeps its own address when --source is absent, and is passed to
        // Handle like that.
        if (!members.count(peer_addr) && default_source) peer_addr = *default_source;
      }
      const base::AddrPort member(peer_addr, ntohs(peer.sin_port));
      std::lock_guard lk(threads_mu);
      // fd and member are copied because they end with this loop pass. The rest is held by
      // reference and stays alive until main has joined these threads. Finished threads also stay
      // in conns until then.
      conns.emplace_back(
          [&, fd, member] { (*proxy)->Handle(ctx, userspace::NewSocketConn(fd), member, target); });
    }
  });

  std::string line;
  while (std::getline(std::cin, line)) {
    auto w = Words(line);
    if (w.empty()) continue;
    const std::string cmd = w[0];
    // Without the command word, the rest has the same form as a --member value.
    w.erase(w.begin());
    if (cmd == "member") {
      auto m = ParseMember(w);
      // A bad line is answered with an error and leaves the map and the proxy as they were.
      if (!m) {
        Say("error " + m.error().Message());
        continue;
      }
      {
        std::lock_guard lk(members_mu);
        // Replaces the whole identity: a member started with group=dev and sent again with
        // group=ops has only ops. An address not yet in the map adds a member.
        members[m->source] = *m;
      }
      apply();
      // Printed after Update has returned, so a test can wait for it before its next request.
      Say("updated");
    } else if (cmd == "keys") {
      auto published = (*proxy)->WebAppSigningKeys();
      Say(published ? "keys " + pam::WebAppJWKS(*published)
                    : "error " + published.error().Message());
    }
  }
  // The acceptor goes first, so that no new connection thread can start once the joins below
  // begin. Then the context is cancelled, the proxy is closed with 3 seconds, and each Handle call
  // is waited for.
  stop = true;
  acceptor.join();
  cancel();
  (*proxy)->Close(std::chrono::seconds(3));
  {
    std::lock_guard lk(threads_mu);
    for (auto& t : conns) t.join();
  }
  // Stopped after the connection threads have ended, so that events reported by their Handle calls
  // are queued before the cancel.
  up_cancel();
  // Without --cp-url the thread was never started, and joining such a thread throws.
  if (upload_thread.joinable()) upload_thread.join();
  // Closed once no Handle call is left to record a request; the join then waits for Run to return
  // before the log and its writer go away.
  audit_log.close();
  audit_thread.join();
  (*rt)->Shutdown();
  ::close(lfd);
  return 0;
}
