// A stand-in for the runtime host around the gateway's SSH sessions: it listens on loopback
// ports, hands every accepted connection to Proxy::Handle (on a thread of its own, as the
// user-space stack does) with a chosen member source address and the port's destination, and
// prints the session events. Driven by lines on standard input, each answered on standard
// output with "ok ..." or "error ...":
//
//   listen <port> <destination>     accept on 127.0.0.1:<port> for <destination> (port 0: any)
//   source <address>                the member address of the connections accepted from now
//   resources <json>                Update with [{"id","name","target","users","allowed",
//                                   "ca": bool, "hostnames"}] (the CA is --ca-key's)
//   close                           Close with a 3 s drain, then exit
//
// Session events come as "event {json}" lines; the gateway logs to standard error.
//
//   ssh_gateway_node --state DIR --ca-key FILE [--recording off|file|stderr]
//       [--recording-max-bytes N]
//       [--ca-pub FILE --vault-address URL --vault-role-id FILE --vault-secret-id FILE]
//
// With --ca-pub the resources' CA is that public key and the gateway holds no CA private key:
// certificates come from Vault (AppRole login, user role "member", host role "gateway").

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <fstream>
#include <iostream>
#include <iterator>
#include <list>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/runtime.h"
#include "base/task_group.h"
#include "pam/proxy.h"
#include "pam/ssh_session.h"
#include "pam/vault.h"
#include "userspace/hostnet.h"

using namespace corvane;

namespace {

std::mutex out_mu;

void Say(const std::string& line) {
  std::lock_guard lk(out_mu);
  std::cout << line << std::endl;
}

std::string EventJSON(const pam::SessionEvent& e) {
  boost::json::object o;
  o["id"] = e.id;
  o["resource_id"] = e.resource_id;
  o["protocol"] = e.protocol;
  o["source"] = e.source_addr;
  o["username"] = e.username;
  o["outcome"] = e.outcome;
  o["reason"] = e.reason;
  o["recording"] = e.recording;
  o["ended"] = e.ended_at.has_value();
  o["bytes_in"] = e.bytes_in;
  o["bytes_out"] = e.bytes_out;
  return boost::json::serialize(o);
}

std::vector<std::string> Strings(const boost::json::object& o, const char* key) {
  std::vector<std::string> out;
  if (const auto* v = o.if_contains(key)) {
    for (const auto& s : v->as_array()) out.emplace_back(s.as_string());
  }
  return out;
}

struct Harness {
  std::shared_ptr<pam::Proxy> proxy;
  std::optional<ssh::PublicKey> ca;
  std::string ca_fingerprint;
  std::mutex mu;
  base::Addr source = base::MustParseAddr("100.64.0.7");
  std::list<std::thread> threads;
  std::vector<int> listeners;

  base::Error Resources(const std::string& json) {
    try {
      std::vector<pam::Resource> rs;
      const boost::json::value doc = boost::json::parse(json);
      for (const auto& v : doc.as_array()) {
        const auto& o = v.as_object();
        pam::Resource r;
        r.id = std::string(o.at("id").as_string());
        r.name = std::string(o.at("name").as_string());
        r.protocol = "ssh";
        r.target = base::MustParseAddrPort(std::string(o.at("target").as_string()));
        r.usernames = Strings(o, "users");
        r.host_names = Strings(o, "hostnames");
        for (const auto& a : Strings(o, "allowed")) r.allowed.push_back(base::MustParseAddr(a));
        if (const auto* c = o.if_contains("ca"); c && c->as_bool() && ca) {
          r.ca_public_key = ca;
          r.ca_fingerprint = ca_fingerprint;
        }
        rs.push_back(std::move(r));
      }
      proxy->Update(rs, {});
      return {};
    } catch (const std::exception& e) {
      return base::Error::New(e.what());
    }
  }

  base::Result<int> Listen(int port, base::AddrPort destination) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
      const int e = errno;
      ::close(fd);
      return base::Error::FromErrno(e);
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::lock_guard lk(mu);
    listeners.push_back(fd);
    threads.emplace_back([this, fd, destination] { Accept(fd, destination); });
    return static_cast<int>(ntohs(a.sin_port));
  }

  void Accept(int fd, base::AddrPort destination) {
    while (true) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (c < 0) return;
      // As the user-space stack's connections: small SSH messages are not held back.
      const int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      base::Addr src;
      {
        std::lock_guard lk(mu);
        src = source;
        // One thread per connection, as the user-space stack runs Handle.
        threads.emplace_back([this, c, src, port = ntohs(peer.sin_port), destination] {
          proxy->Handle(base::Context::Background(), userspace::NewSocketConn(c),
                        base::AddrPort(src, port), destination);
        });
      }
    }
  }

  void StopListening() {
    std::lock_guard lk(mu);
    for (int fd : listeners) ::shutdown(fd, SHUT_RDWR);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string state, ca_key, recording;
  std::int64_t max_bytes = 0;
  std::string ca_pub, vault_address, vault_role_id, vault_secret_id;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--state") state = argv[i + 1];
    if (flag == "--ca-key") ca_key = argv[i + 1];
    if (flag == "--recording") recording = argv[i + 1];
    if (flag == "--recording-max-bytes") max_bytes = std::stoll(argv[i + 1]);
    if (flag == "--ca-pub") ca_pub = argv[i + 1];
    if (flag == "--vault-address") vault_address = argv[i + 1];
    if (flag == "--vault-role-id") vault_role_id = argv[i + 1];
    if (flag == "--vault-secret-id") vault_secret_id = argv[i + 1];
  }
  base::log::SetDefault(
      std::make_shared<base::TextHandler>(base::FdSink(2), base::LogLevel::kDebug));
  auto rt = base::Runtime::Start();
  if (!rt.ok()) return 1;

  Harness h;
  pam::Options opts;
  opts.state_dir = state;
  opts.recording.mode = recording.empty() ? std::string(pam::kRecordingOff) : recording;
  opts.recording.dir = state + "/recordings";
  opts.recording.max_bytes = max_bytes;
  opts.report = [](const pam::SessionEvent& e) { Say("event " + EventJSON(e)); };
  if (!ca_key.empty()) {
    auto keys = pam::LoadCAKeys({ca_key});
    if (!keys.ok()) {
      std::cerr << keys.error().Message() << "\n";
      return 1;
    }
    opts.ca_keys = *keys;
    h.ca = keys->begin()->second->Public();
    h.ca_fingerprint = keys->begin()->first;
  }
  if (!ca_pub.empty()) {
    std::ifstream in(ca_pub);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto pub = ssh::PublicKey::ParseAuthorized(text);
    if (!pub.ok()) {
      std::cerr << "--ca-pub: " << pub.error().Message() << "\n";
      return 1;
    }
    h.ca = *pub;
    h.ca_fingerprint = pub->Fingerprint();
  }
  if (!vault_address.empty()) {
    pam::VaultConfig vc;
    vc.address = vault_address;
    vc.user_role = "member";
    vc.host_role = "gateway";
    vc.auth.method = "approle";
    vc.auth.role_id_file = vault_role_id;
    vc.auth.secret_id_file = vault_secret_id;
    auto signer = pam::NewVaultSigner(vc, **rt);
    if (!signer.ok()) {
      std::cerr << signer.error().Message() << "\n";
      return 1;
    }
    opts.vault = *signer;
  }
  auto proxy = pam::Proxy::New(opts);
  if (!proxy.ok()) {
    std::cerr << proxy.error().Message() << "\n";
    return 1;
  }
  h.proxy = *proxy;
  base::TaskGroup tasks((*rt)->Io().get_executor(), base::Context::Background(), "pam.ssh");
  pam::Proxy::Handlers handlers;
  handlers.ssh = pam::SshHandler(tasks);
  h.proxy->SetHandlers(std::move(handlers));

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "listen") {
      int port = 0;
      std::string dest;
      in >> port >> dest;
      auto d = base::ParseAddrPort(dest);
      if (!d.ok()) {
        Say("error " + d.error().Message());
        continue;
      }
      auto p = h.Listen(port, *d);
      Say(p.ok() ? "ok " + std::to_string(*p) : "error " + p.error().Message());
    } else if (cmd == "source") {
      std::string a;
      in >> a;
      auto addr = base::ParseAddr(a);
      if (!addr.ok()) {
        Say("error " + addr.error().Message());
        continue;
      }
      std::lock_guard lk(h.mu);
      h.source = *addr;
      Say("ok");
    } else if (cmd == "resources") {
      std::string json;
      std::getline(in, json);
      auto err = h.Resources(json);
      Say(err ? "error " + err.Message() : "ok");
    } else if (cmd == "close") {
      break;
    } else if (!cmd.empty()) {
      Say("error unknown command " + cmd);
    }
  }
  h.StopListening();
  h.proxy->Close(std::chrono::seconds(3));
  for (auto& t : h.threads) t.join();
  tasks.Stop();
  tasks.Wait();
  Say("ok closed");
  return 0;
}
