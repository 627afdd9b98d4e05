// Debian's OpenSSH against our implementation, both ways, with each cipher, key exchange and
// host-key algorithm we speak: OpenSSH's client logs in to our server, and our client logs in
// to OpenSSH's sshd with a user certificate.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "ssh/cert.h"
#include "ssh/conn.h"
#include "ssh/conn_testing.h"
#include "ssh/kex.h"
#include "ssh/tool.h"
#include "ssh/wire.h"

namespace corvane::ssh {
namespace {

using namespace testing;
using ::testing::HasSubstr;

// Host keys of each type in files, with host certificates for 127.0.0.1 from one CA.
struct Keys {
  TempDir dir;
  std::shared_ptr<PrivateKey> ca;
  std::map<std::string, std::shared_ptr<Signer>> host;  // by key type, certificates too
  std::vector<std::string> key_files, cert_files;

  Keys() {
    ca = *PrivateKey::GenerateEd25519();
    WriteText(dir / "ca.pub", ca->Public().Authorized() + "\n");
    for (auto [name, args] :
         {std::pair{"ed25519", "-t ed25519"}, std::pair{"ecdsa", "-t ecdsa -b 256"},
          std::pair{"rsa", "-t rsa -b 2048"}}) {
      const std::string path = dir / name;
      EXPECT_EQ(RunTool(std::string("ssh-keygen -q -N '' -C '' ") + args + " -f " + path).status,
                0);
      auto key = PrivateKey::Parse(ReadText(path));
      EXPECT_TRUE(key.ok());
      std::shared_ptr<Signer> k = *key;
      Certificate c;
      c.key = k->Public();
      c.cert_type = kHostCert;
      c.key_id = name;
      c.principals = {"127.0.0.1"};
      c.valid_before = ~std::uint64_t{0};
      EXPECT_FALSE(c.Sign(*ca));
      WriteText(path + "-cert.pub", c.AsPublicKey().Authorized() + "\n");
      host[k->Public().Type()] = k;
      host[c.Type()] = NewCertSigner(c, k);
      key_files.push_back(path);
      cert_files.push_back(path + "-cert.pub");
    }
  }
};

// Every (host-key algorithm, the key type serving it) pair.
std::vector<std::pair<std::string, std::string>> HostAlgorithms(const Keys& keys) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [type, signer] : keys.host) {
    for (const auto& alg : HostKeyAlgorithmsFor(signer->Public())) out.emplace_back(alg, type);
  }
  return out;
}

// Our server on a loopback port, serving exec channels; "none" for alice only.
class OurServer {
 public:
  explicit OurServer(std::vector<std::shared_ptr<Signer>> host_keys)
      : keys_(std::move(host_keys)), listener_(Listen(port_)) {
    thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~OurServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    // Sessions end with their clients; wait for them before this object goes.
    for (auto& f : served_) f.wait_for(std::chrono::seconds(20));
  }
  int Port() const { return port_; }
  Negotiated Last() const {
    std::lock_guard lk(mu_);
    return last_;
  }

 private:
  static asio::awaitable<base::Error> OnlyAlice(std::string user) {
    if (user == "alice") co_return base::Error();
    co_return base::Error::WithValue(BannerError{"Test: no " + user + " here\r\n"}, "denied");
  }
  static asio::awaitable<void> Serve(OurServer* self, std::shared_ptr<Conn> conn) {
    ServerConfig cfg;
    cfg.transport.host_keys = self->keys_;
    cfg.none_auth = OnlyAlice;
    cfg.banner = [](std::string_view user) {
      return user == "alice" ? std::string() : "Test: banner for " + std::string(user) + "\r\n";
    };
    if (co_await conn->ServerHandshake(std::move(cfg))) co_return;
    {
      std::lock_guard lk(self->mu_);
      self->last_ = conn->Algorithms();
    }
    co_await ServeExec(conn);
  }
  void AcceptLoop() {
    while (!stop_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      auto conn = Conn::New(Executor(), NewSocketStream(Executor(), fd));
      served_.push_back(Spawn(Serve(this, conn)));
    }
  }

  std::vector<std::shared_ptr<Signer>> keys_;
  int port_ = 0;
  int listener_;
  std::atomic<bool> stop_{false};
  std::vector<std::future<void>> served_;  // the accept thread's only
  std::thread thread_;
  mutable std::mutex mu_;
  Negotiated last_;
};

std::string Ssh(const Keys& keys, int port, const std::string& user, const std::string& options,
                const std::string& command) {
  return "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" +
         (keys.dir / "known") +
         " -o GlobalKnownHostsFile=/dev/null -o IdentityAgent=none -o PubkeyAuthentication=no " +
         options + " -p " + std::to_string(port) + " " + user + "@127.0.0.1 '" + command + "'";
}

// Our server with a host key and a host certificate of each type, and the known-hosts file
// that OpenSSH's client checks them with.
struct OurServerLab {
  Keys keys;
  std::unique_ptr<OurServer> server;
  OurServerLab() {
    std::vector<std::shared_ptr<Signer>> all;
    for (const auto& [type, s] : keys.host) all.push_back(s);
    server = std::make_unique<OurServer>(all);
    const std::string at = "[127.0.0.1]:" + std::to_string(server->Port());
    std::string known;
    for (const auto& [type, s] : keys.host) {
      if (!s->Public().IsCertificate()) known += at + " " + s->Public().Authorized() + "\n";
    }
    known += "@cert-authority " + at + " " + keys.ca->Public().Authorized() + "\n";
    WriteText(keys.dir / "known", known);
  }
};

// The tables are split by key family (its plain and certificate algorithms), to keep each
// test short.
bool InFamily(const std::string& key_type, const std::string& family) {
  return key_type.find(family) != std::string::npos;
}
const auto kFamilies = ::testing::Values("ed25519", "ecdsa", "rsa");
std::string FamilyName(const ::testing::TestParamInfo<std::string>& info) {
  return info.param;
}

class OpenSSHClient : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() { shared_lab = new OurServerLab; }
  static void TearDownTestSuite() {
    delete shared_lab;
    shared_lab = nullptr;
  }
  static OurServerLab* shared_lab;
};
OurServerLab* OpenSSHClient::shared_lab = nullptr;

TEST_P(OpenSSHClient, LogsInToOurServerWithEachAlgorithm) {
  const OurServerLab& lab = *shared_lab;
  int rows = 0;
  for (const auto& [alg, type] : HostAlgorithms(lab.keys)) {
    if (!InFamily(type, GetParam())) continue;
    ++rows;
    for (const auto& cipher : DefaultCiphers()) {
      for (const auto& kex : DefaultKexAlgorithms()) {
        SCOPED_TRACE(alg + " " + cipher + " " + kex);
        auto r = RunTool(Ssh(
            lab.keys, lab.server->Port(), "alice",
            "-o HostKeyAlgorithms=" + alg + " -o Ciphers=" + cipher + " -o KexAlgorithms=" + kex,
            "hello there"));
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_THAT(r.out, HasSubstr("ran: hello there"));
        const Negotiated n = lab.server->Last();
        EXPECT_EQ(n.host_key, alg);
        EXPECT_EQ(n.cipher_c2s, cipher);
        EXPECT_EQ(n.kex, kex);
        EXPECT_TRUE(n.strict) << "OpenSSH offers strict key exchange";
      }
    }
  }
  EXPECT_GE(rows, 2) << "a plain key and a certificate";
}

INSTANTIATE_TEST_SUITE_P(KeyFamilies, OpenSSHClient, kFamilies, FamilyName);

TEST(Interop, OpenSSHClientIsRefusedWithTheBannerAndNoMethod) {
  OurServerLab lab;
  auto r = RunTool(Ssh(lab.keys, lab.server->Port(), "bob", "", "x"));
  EXPECT_EQ(r.status, 255);
  EXPECT_THAT(r.out, HasSubstr("Test: banner for bob"));
  EXPECT_THAT(r.out, HasSubstr("Test: no bob here"));
  EXPECT_THAT(r.out, HasSubstr("Permission denied ()"));
}

struct Outcome {
  base::Error err;
  std::string key_type;
  std::string out, err_out;
  std::vector<std::string> requests;
  bool forwarded = false;
  std::string forward_reply;
  Negotiated algorithms;
};

asio::awaitable<base::Error> RecordKey(std::shared_ptr<std::string> type, const PublicKey& key) {
  *type = key.Type();
  co_return base::Error();
}

asio::awaitable<Outcome> LoginAndRun(int port, ClientConfig cfg, std::string command) {
  Outcome o;
  auto conn = Conn::New(Executor(), NewSocketStream(Executor(), Connect(port)));
  auto type = std::make_shared<std::string>();
  cfg.host_key_check = [type](const PublicKey& key) { return RecordKey(type, key); };
  o.err = co_await conn->ClientHandshake(std::move(cfg));
  o.key_type = *type;
  if (o.err) co_return o;
  o.algorithms = conn->Algorithms();
  auto ch = co_await conn->OpenChannel("session", "");
  if (!ch.ok()) {
    o.err = ch.error();
    co_return o;
  }
  auto ok = co_await (*ch)->SendRequest("exec", true, StringRequest{command}.Marshal());
  if (!ok.ok() || !*ok) {
    o.err = base::Error::New("exec refused");
    co_return o;
  }
  o.out = co_await ReadAll(*ch);
  o.err_out = co_await ReadAll(*ch, true);
  while (auto req = co_await (*ch)->NextRequest()) {
    std::string text = req->type;
    ExitStatus st;
    if (req->type == "exit-status" && ExitStatus::Parse(req->payload, st))
      text += " " + std::to_string(st.status);
    o.requests.push_back(text);
  }
  // A global request passes with its reply payload: the port sshd chose.
  auto fwd =
      co_await conn->SendRequest("tcpip-forward", true, TCPIPForward{"127.0.0.1", 0}.Marshal());
  if (fwd.ok()) {
    o.forwarded = fwd->first;
    o.forward_reply = fwd->second;
  }
  conn->Close();
  co_return o;
}

// Debian's sshd with a host key and a host certificate of each type, trusting a user CA, and
// a user certificate for root from that CA.
struct SshdLab {
  Keys keys;
  int port = FreePort();
  std::unique_ptr<Sshd> sshd;
  std::shared_ptr<PrivateKey> user_key = *PrivateKey::GenerateEd25519();
  Certificate uc;
  std::shared_ptr<Signer> signer;

  SshdLab() {
    std::string config = "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\n";
    for (const auto& f : keys.key_files) config += "HostKey " + f + "\n";
    for (const auto& f : keys.cert_files) config += "HostCertificate " + f + "\n";
    config += "TrustedUserCAKeys " + (keys.dir / "ca.pub") +
              "\nAuthorizedKeysFile none\nPasswordAuthentication no\n"
              "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
              "UsePAM no\nStrictModes no\nPidFile none\nLogLevel VERBOSE\nAllowTcpForwarding yes\n";
    WriteText(keys.dir / "sshd_config", config);
    sshd = std::make_unique<Sshd>(keys.dir / "sshd_config", keys.dir / "sshd.log");
    uc.key = user_key->Public();
    uc.cert_type = kUserCert;
    uc.key_id = "test";
    uc.principals = {"root"};
    uc.valid_before = ~std::uint64_t{0};
    uc.extensions = {{"permit-port-forwarding", ""}, {"permit-pty", ""}};
    EXPECT_FALSE(uc.Sign(*keys.ca));
    signer = NewCertSigner(uc, user_key);
  }
  bool Ready() const { return sshd->WaitListening(); }
};

class OurClient : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() == 0) shared_lab = new SshdLab;
  }
  static void TearDownTestSuite() {
    delete shared_lab;
    shared_lab = nullptr;
  }
  static SshdLab* shared_lab;
};
SshdLab* OurClient::shared_lab = nullptr;

TEST_P(OurClient, LogsInToSshdWithAUserCertificateAndEachAlgorithm) {
  if (shared_lab == nullptr) GTEST_SKIP() << "sshd needs root";
  const SshdLab& lab = *shared_lab;
  ASSERT_TRUE(lab.Ready()) << lab.sshd->Log();
  const int port = lab.port;
  const Keys& keys = lab.keys;
  const auto& signer = lab.signer;
  const auto& sshd = *lab.sshd;
  // Every host-key algorithm with every cipher; the key exchanges take turns, so each meets
  // every cipher and every host-key algorithm.
  const std::vector<std::string> kexes = DefaultKexAlgorithms();
  std::size_t row = 0;
  for (const auto& [alg, type] : HostAlgorithms(keys)) {
    if (!InFamily(type, GetParam())) continue;
    std::size_t turn = row++;
    for (const auto& cipher : DefaultCiphers()) {
      const std::string& kex = kexes[turn++ % kexes.size()];
      SCOPED_TRACE(alg + " " + cipher + " " + kex);
      ClientConfig cfg;
      cfg.user = "root";
      cfg.signer = signer;
      cfg.transport.host_key_algorithms = {alg};
      cfg.transport.ciphers = {cipher};
      cfg.transport.kex_algorithms = {kex};
      auto o = Await(LoginAndRun(port, cfg, "echo hi; echo err 1>&2; exit 3"));
      ASSERT_FALSE(o.err) << o.err.Message() << "\n" << sshd.Log();
      EXPECT_EQ(o.key_type, type);
      EXPECT_EQ(o.algorithms.kex, kex);
      EXPECT_EQ(o.algorithms.host_key, alg);
      EXPECT_EQ(o.algorithms.cipher_s2c, cipher);
      EXPECT_TRUE(o.algorithms.strict) << "sshd offers strict key exchange";
      EXPECT_EQ(o.out, "hi\n");
      // sshd's shell reads the machine's startup files for root first, which may write to
      // standard error themselves.
      EXPECT_TRUE(o.err_out.ends_with("err\n")) << o.err_out;
      EXPECT_THAT(o.requests, ::testing::Contains("exit-status 3"));
      EXPECT_TRUE(o.forwarded);
      EXPECT_EQ(o.forward_reply.size(), 4u) << "the bound port";
    }
  }
  EXPECT_GE(row, 2u) << "a plain key and a certificate";
}

INSTANTIATE_TEST_SUITE_P(KeyFamilies, OurClient, kFamilies, FamilyName);

// A certificate for another user: sshd refuses it, in words the gateway recognises.
TEST(Interop, SshdRefusesOurCertificateForAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "sshd needs root";
  SshdLab lab;
  ASSERT_TRUE(lab.Ready()) << lab.sshd->Log();
  Certificate other = lab.uc;
  other.principals = {"nobody-here"};
  ASSERT_FALSE(other.Sign(*lab.keys.ca));
  ClientConfig cfg;
  cfg.user = "root";
  cfg.signer = NewCertSigner(other, lab.user_key);
  auto o = Await(LoginAndRun(lab.port, cfg, "true"));
  EXPECT_THAT(o.err.Message(), HasSubstr("unable to authenticate"));
}

TEST(Interop, OurClientRekeysWithSshdDuringATransfer) {
  if (::geteuid() != 0) GTEST_SKIP() << "sshd needs root";
  SshdLab lab;
  ASSERT_TRUE(lab.Ready()) << lab.sshd->Log();
  ClientConfig cfg;
  cfg.user = "root";
  cfg.signer = lab.signer;
  cfg.transport.rekey_bytes = 1 << 20;
  auto o = Await(LoginAndRun(lab.port, cfg, "head -c 20000000 /dev/zero"));
  ASSERT_FALSE(o.err) << o.err.Message();
  EXPECT_EQ(o.out.size(), 20000000u);
}

}  // namespace
}  // namespace corvane::ssh
