// Debian's OpenSSH against the gateway's keys and certificates: sshd trusts the gateway's user
// certificates through TrustedUserCAKeys, and ssh accepts the gateway's host certificate with
// nothing but an @cert-authority line.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/file.h"
#include "pam/proxy.h"
#include "ssh/tool.h"

extern char** environ;

namespace corvane::pam {
namespace {

using ssh::testing::ReadText;
using ssh::testing::RunTool;
using ssh::testing::TempDir;
using ssh::testing::WriteText;

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// sshd on loopback with a private configuration; stopped with the test.
class Sshd {
 public:
  Sshd(const std::string& config, const std::string& log) : log_(log) {
    ::mkdir("/run/sshd", 0755);  // its privilege-separation folder
    std::vector<std::string> args = {"/usr/sbin/sshd", "-D", "-e", "-f", config, "-E", log};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Sshd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Waits (bounded) until it listens.
  bool WaitListening() const {
    for (int i = 0; i < 1000; ++i) {
      if (ReadText(log_).find("Server listening") != std::string::npos) return true;
      if (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) != 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string Log() const { return ReadText(log_); }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

TEST(OpenSSH, SshdAndSshAcceptTheGatewaysCertificates) {
  if (::geteuid() != 0) GTEST_SKIP() << "sshd needs root";
  ASSERT_EQ(::access("/usr/sbin/sshd", X_OK), 0) << "openssh-server missing: run scripts/setup";
  TempDir dir;
  ASSERT_EQ(RunTool("ssh-keygen -q -N '' -t ed25519 -C '' -f " + (dir / "ca")).status, 0);
  auto ca = LoadCAKeys({dir / "ca"});
  ASSERT_TRUE(ca.ok());
  const auto ca_signer = ca->begin()->second;
  Options opts;
  opts.StateDir = dir / "state";
  opts.CAKeys = *ca;
  auto proxy = Proxy::New(opts);
  ASSERT_TRUE(proxy.ok());
  const int port = FreePort();
  Resource r;
  r.ID = "res-ssh";
  r.Protocol = "ssh";
  r.Target = base::AddrPort(*base::Addr::Parse("127.0.0.1"), static_cast<std::uint16_t>(port));
  r.CAFingerprint = ca_signer->Public().Fingerprint();
  r.CAPublicKey = ca_signer->Public();

  // The gateway's host certificate, served by sshd with the gateway's own host key.
  auto host = (*proxy)->hostSigner(base::Context::Background(), r);
  ASSERT_TRUE(host.ok()) << host.error().Message();
  WriteText(dir / "host-cert.pub", (*host)->Public().Authorized() + "\n");

  // A member's login: a fresh key and the gateway's user certificate for root.
  auto key = ssh::PrivateKey::GenerateEd25519();
  WriteText(dir / "id", *(*key)->MarshalOpenSSH(""));
  auto issue = [&](const std::string& user) {
    auto cert = (*proxy)->issue(base::Context::Background(),
                                userCertificate((*key)->Public(), newSessionID(), "100.64.0.7",
                                                user, std::chrono::system_clock::now()),
                                r);
    EXPECT_TRUE(cert.ok());
    WriteText(dir / "id-cert.pub", cert->AsPublicKey().Authorized() + "\n");
  };
  issue("root");

  WriteText(dir / "sshd_config",
            "Port " + std::to_string(port) +
                "\nListenAddress 127.0.0.1\n"
                "HostKey " +
                (dir / "state/pam_host_key") + "\nHostCertificate " + (dir / "host-cert.pub") +
                "\nTrustedUserCAKeys " + (dir / "ca.pub") +
                "\nAuthorizedKeysFile none\nPasswordAuthentication no\n"
                "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                "UsePAM no\nStrictModes no\nPidFile none\nLogLevel VERBOSE\n");
  Sshd sshd(dir / "sshd_config", dir / "sshd.log");
  ASSERT_TRUE(sshd.WaitListening()) << sshd.Log();

  const std::string ca_line = "@cert-authority [127.0.0.1]:" + std::to_string(port) + " " +
                              ca_signer->Public().Authorized() + "\n";
  auto ssh = [&](const std::string& known) {
    WriteText(dir / "known", known);
    return RunTool(
        "ssh -F /dev/null -o BatchMode=yes -o IdentitiesOnly=yes -o IdentityAgent=none -i " +
        (dir / "id") + " -o CertificateFile=" + (dir / "id-cert.pub") + " -o UserKnownHostsFile=" +
        (dir / "known") + " -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes -p " +
        std::to_string(port) + " root@127.0.0.1 echo corvane-login-ok");
  };
  auto ok = ssh(ca_line);
  EXPECT_EQ(ok.status, 0) << ok.out << sshd.Log();
  EXPECT_THAT(ok.out, ::testing::HasSubstr("corvane-login-ok"));
  EXPECT_THAT(sshd.Log(), ::testing::HasSubstr("corvane session="));

  // Without the CA line ssh refuses the host; with a certificate for another user sshd refuses
  // the member.
  EXPECT_NE(ssh("").status, 0);
  issue("nobody-here");
  auto denied = ssh(ca_line);
  EXPECT_NE(denied.status, 0) << denied.out;
}

}  // namespace
}  // namespace corvane::pam
