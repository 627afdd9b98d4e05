// Debian's OpenSSH against the gateway's keys and certificates: sshd trusts the gateway's user
// certificates through TrustedUserCAKeys, and ssh accepts the gateway's host certificate with
// nothing but an @cert-authority line.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/file.h"
#include "pam/proxy.h"
#include "ssh/tool.h"

namespace corvane::pam {
namespace {

using ssh::testing::FreePort;
using ssh::testing::ReadText;
using ssh::testing::RunTool;
using ssh::testing::Sshd;
using ssh::testing::TempDir;
using ssh::testing::WriteText;

TEST(OpenSSH, SshdAndSshAcceptTheGatewaysCertificates) {
  if (::geteuid() != 0) GTEST_SKIP() << "sshd needs root";
  ASSERT_EQ(::access("/usr/sbin/sshd", X_OK), 0) << "openssh-server missing: run scripts/setup";
  TempDir dir;
  ASSERT_EQ(RunTool("ssh-keygen -q -N '' -t ed25519 -C '' -f " + (dir / "ca")).status, 0);
  auto ca = LoadCAKeys({dir / "ca"});
  ASSERT_TRUE(ca.ok());
  const auto ca_signer = ca->begin()->second;
  Options opts;
  opts.state_dir = dir / "state";
  opts.ca_keys = *ca;
  auto proxy = Proxy::New(opts);
  ASSERT_TRUE(proxy.ok());
  const int port = FreePort();
  Resource r;
  r.id = "res-ssh";
  r.protocol = "ssh";
  r.target = base::AddrPort(*base::Addr::Parse("127.0.0.1"), static_cast<std::uint16_t>(port));
  r.ca_fingerprint = ca_signer->Public().Fingerprint();
  r.ca_public_key = ca_signer->Public();

  // The gateway's host certificate, served by sshd with the gateway's own host key.
  auto host = (*proxy)->HostSigner(base::Context::Background(), r);
  ASSERT_TRUE(host.ok()) << host.error().Message();
  WriteText(dir / "host-cert.pub", (*host)->Public().Authorized() + "\n");

  // A member's login: a fresh key and the gateway's user certificate for root.
  auto key = ssh::PrivateKey::GenerateEd25519();
  WriteText(dir / "id", *(*key)->MarshalOpenSSH(""));
  auto issue = [&](const std::string& user) {
    auto cert = (*proxy)->Issue(base::Context::Background(),
                                UserCertificate((*key)->Public(), NewSessionID(), "100.64.0.7",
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
