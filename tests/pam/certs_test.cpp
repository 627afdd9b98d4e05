/*
 * Exercises how the proxy issues SSH user and host certificates, keeps its own host key and loads
 * CA keys. Real ssh-keygen runs make the CA keys and print the finished certificates, so the
 * results are compared with what OpenSSH reads. Signing goes either through local CA keys, found
 * by fingerprint, or through a FakeVault that can stall, fail or alter what it signs. The caching
 * tests count the calls reaching that fake and move a test clock to cross the renewal and retry
 * limits.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/file.h"
#include "pam/pam_testing.h"
#include "pam/proxy.h"
#include "ssh/tool.h"

namespace corvane::pam {
namespace {

using ssh::testing::ReadText;
using ssh::testing::RunTool;
using ssh::testing::TempDir;
using ssh::testing::WriteText;
using ::testing::HasSubstr;

// Matches the time format of ssh-keygen -L, which prints local time without a zone; the callers
// therefore run it with TZ=UTC.
std::string UTCText(base::SystemTime t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  // The text takes 19 characters and a terminating NUL.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// A CA key made by ssh-keygen, loaded as the runtime host loads it.
struct CA {
  std::shared_ptr<ssh::Signer> signer;
  std::string path;
  // Makes a key without a passphrase through ssh-keygen and loads it back. The checks are EXPECT
  // because the ASSERT macros need a function returning void.
  static CA Make(const TempDir& dir, const std::string& name, const std::string& args) {
    CA ca;
    ca.path = dir / name;
    EXPECT_EQ(RunTool("ssh-keygen -q -N '' " + args + " -C '' -f " + ca.path).status, 0);
    // The blanks around the path and the empty entry are deliberate: the loader has to trim the
    // one and skip the other, leaving exactly one key.
    auto keys = LoadCAKeys({"  " + ca.path + " ", ""});
    EXPECT_TRUE(keys.ok()) << keys.error().Message();
    EXPECT_EQ(keys->size(), 1u);
    ca.signer = keys->begin()->second;
    return ca;
  }
  // The same text is the index into Options::ca_keys and the value of a resource's ca_fingerprint,
  // which is how a resource finds its local signer.
  std::string Fingerprint() const { return signer->Public().Fingerprint(); }
};

// The fingerprint and the public key must name the same CA, so a test that moves a resource to
// another CA changes both. The target's address matters too: it becomes the principal when names
// is empty.
Resource SSHResource(const CA& ca,
                     std::vector<std::string> names = {"db.corp.example", "10.1.2.3"}) {
  Resource r;
  r.id = "res-1";
  r.name = "db";
  r.protocol = "ssh";
  r.target = *base::AddrPort::Parse("10.1.2.3:22");
  r.host_names = std::move(names);
  r.ca_fingerprint = ca.Fingerprint();
  r.ca_public_key = ca.signer->Public();
  return r;
}

// Vault as the gateway sees it: signs with a key of its own choosing, counts calls.
class FakeVault : public CertificateSigner {
 public:
  // Must be set before the first successful Sign, which dereferences it.
  std::shared_ptr<ssh::Signer> key;
  // Applied before signing, so an altered certificate still carries a valid signature and has to
  // be caught by comparing its contents with the request.
  std::function<void(ssh::Certificate&)> tamper;
  std::function<void()> before;  // runs on the signing thread first
  std::atomic<bool> fail{false};
  // Counts attempts, failed ones included, so a test can tell a cached answer from a new try.
  std::atomic<int> calls{0};
  base::Result<ssh::Certificate> Sign(const base::Context&, const ssh::Certificate& c) override {
    ++calls;
    if (before) before();
    if (fail) return base::Error::New("vault sealed");
    ssh::Certificate out = c;
    if (tamper) tamper(out);
    if (base::Error err = out.Sign(*key)) return err;
    return out;
  }
};

TEST(Certs, SshKeygenShowsTheTemplates) {
  TempDir dir;
  CA ca = CA::Make(dir, "ca", "-t rsa -b 2048");
  const auto now = std::chrono::system_clock::now();
  // Certificates carry whole seconds, so the clock is cut to them to make the expected times
  // exact.
  testing::TestClock clock(std::chrono::time_point_cast<std::chrono::seconds>(now));
  Options opts;
  opts.state_dir = dir / "state";
  opts.ca_keys[ca.Fingerprint()] = ca.signer;
  opts.now = clock.Func();
  auto proxy = Proxy::New(opts);
  ASSERT_TRUE(proxy.ok()) << proxy.error().Message();
  const Resource r = SSHResource(ca);

  auto user_key = ssh::PrivateKey::GenerateEd25519();
  auto user = (*proxy)->Issue(
      base::Context::Background(),
      UserCertificate((*user_key)->Public(), "sess-1", "100.64.0.7", "alice", clock.Now()), r);
  ASSERT_TRUE(user.ok()) << user.error().Message();
  // The newline is added here because Authorized() returns the line without one.
  WriteText(dir / "user-cert.pub", user->AsPublicKey().Authorized() + "\n");
  auto out = RunTool("TZ=UTC ssh-keygen -L -f " + (dir / "user-cert.pub"));
  ASSERT_EQ(out.status, 0) << out.out;
  SCOPED_TRACE(out.out);
  EXPECT_THAT(out.out, HasSubstr("Type: ssh-ed25519-cert-v01@openssh.com user certificate"));
  EXPECT_THAT(out.out, HasSubstr("Key ID: \"corvane session=sess-1 source=100.64.0.7\""));
  // An RSA key can also sign with SHA-1, which current OpenSSH refuses by default, so the
  // algorithm is pinned.
  EXPECT_THAT(out.out, HasSubstr("(using rsa-sha2-512)"));
  EXPECT_THAT(out.out, HasSubstr("Signing CA: RSA " + ca.Fingerprint()));
  // The validity starts 60 s early, which tolerates a target whose clock runs slightly behind. At
  // 12:00:00 it reads 11:59:00 to 12:05:00.
  EXPECT_THAT(out.out, HasSubstr("Valid: from " + UTCText(clock.Now() - std::chrono::seconds(60)) +
                                 " to " + UTCText(clock.Now() + std::chrono::seconds(300))));
  EXPECT_THAT(out.out, HasSubstr("Principals: \n                alice\n"));
  EXPECT_THAT(out.out, HasSubstr("Critical Options: (none)"));
  EXPECT_THAT(out.out, HasSubstr("Extensions: \n                permit-agent-forwarding\n"
                                 "                permit-port-forwarding\n"
                                 "                permit-pty\n                permit-user-rc\n"));
  // ssh-keygen grants X11 forwarding by default when it signs a user certificate; this template
  // must leave it out.
  EXPECT_THAT(out.out, ::testing::Not(HasSubstr("X11")));

  auto host = (*proxy)->HostSigner(base::Context::Background(), r);
  ASSERT_TRUE(host.ok()) << host.error().Message();
  ASSERT_TRUE((*host)->Public().IsCertificate());
  WriteText(dir / "host-cert.pub", (*host)->Public().Authorized() + "\n");
  out = RunTool("TZ=UTC ssh-keygen -L -f " + (dir / "host-cert.pub"));
  ASSERT_EQ(out.status, 0) << out.out;
  SCOPED_TRACE(out.out);
  EXPECT_THAT(out.out, HasSubstr("Type: ssh-ed25519-cert-v01@openssh.com host certificate"));
  EXPECT_THAT(out.out, HasSubstr("Key ID: \"corvane gateway resource=res-1\""));
  EXPECT_THAT(out.out, HasSubstr("Valid: from " + UTCText(clock.Now() - std::chrono::seconds(60)) +
                                 " to " + UTCText(clock.Now() + std::chrono::hours(24))));
  // The principals are the resource's host names in their given order.
  EXPECT_THAT(
      out.out,
      HasSubstr("Principals: \n                db.corp.example\n                10.1.2.3\n"));
  EXPECT_THAT(out.out, HasSubstr("Critical Options: (none)\n        Extensions: (none)"));
  // The certified key is the gateway's host key.
  auto host_key = (*proxy)->GatewayHostKey();
  ASSERT_TRUE(host_key.ok());
  // Reads the key inside the certificate back from its wire form: clients must be shown a
  // certificate for the key the gateway really holds.
  EXPECT_EQ(ssh::Certificate::Parse((*host)->Public().Wire())->key, (*host_key)->Public());
}

TEST(Certs, HostKeyFileIsMadeOnceAndReadByOpenSSH) {
  TempDir dir;
  Options opts;
  opts.state_dir = dir / "state";
  auto p1 = Proxy::New(opts);
  ASSERT_TRUE(p1.ok());
  auto k1 = (*p1)->GatewayHostKey();
  ASSERT_TRUE(k1.ok()) << k1.error().Message();
  const std::string path = dir / "state/pam_host_key";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // OpenSSH refuses a private key file that group or others can read.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // With -y the public key is derived from the private file, so this proves the file's format; the
  // comment stored in it is printed as well.
  auto out = RunTool("ssh-keygen -y -f " + path);
  ASSERT_EQ(out.status, 0) << out.out;
  EXPECT_EQ(out.out,
            (*k1)->Public().Authorized() + " corvane gateway privileged access host key\n");
  EXPECT_EQ((*k1)->Public().Type(), "ssh-ed25519");

  // A second proxy on the same state directory stands for a restart: it must read the existing
  // key, or clients would see a changed host key.
  auto p2 = Proxy::New(opts);
  auto k2 = (*p2)->GatewayHostKey();
  ASSERT_TRUE(k2.ok());
  EXPECT_EQ((*k2)->Public(), (*k1)->Public());

  // An unreadable key stays an error for the gateway's life; the file is left alone.
  WriteText(path, "garbage");
  auto p3 = Proxy::New(opts);
  // Asked twice, because the second call must repeat the failure and not replace the file with a
  // new key.
  EXPECT_FALSE((*p3)->GatewayHostKey().ok());
  EXPECT_FALSE((*p3)->GatewayHostKey().ok());
  EXPECT_EQ(ReadText(path), "garbage");
  Resource plain;
  // Even a resource without a CA needs the host key, so it fails with the key's own reason.
  EXPECT_EQ(HostCertReason((*p3)->HostSigner(base::Context::Background(), plain).error()),
            "host_key_unavailable");
}

TEST(Certs, LoadCAKeysIsAllOrNothing) {
  TempDir dir;
  CA a = CA::Make(dir, "a", "-t ed25519");
  CA b = CA::Make(dir, "b", "-t ecdsa");
  // The blank entry is skipped and the repeated path collapses into one entry, since the result is
  // keyed by fingerprint: four inputs, two keys.
  auto both = LoadCAKeys({a.path, " ", b.path, a.path});
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->size(), 2u);
  EXPECT_TRUE(both->count(a.Fingerprint()));
  ::chmod(b.path.c_str(), 0640);
  // The first key is fine, yet the group-readable second one fails the whole call, and the error
  // names its path.
  auto bad = LoadCAKeys({a.path, b.path});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "ssh ca key " + b.path + ": must not be readable by group or others (chmod 600)");
  WriteText(dir / "junk", "not a key");
  EXPECT_THAT(LoadCAKeys({dir / "junk"}).error().Message(),
              HasSubstr("ssh ca key " + (dir / "junk") + ": "));
}

TEST(Certs, ConcurrentSessionsShareOneSigning) {
  TempDir dir;
  CA ca = CA::Make(dir, "ca", "-t ed25519");
  auto vault = std::make_shared<FakeVault>();
  vault->key = ca.signer;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Holds the signing open until release is set, so that the other sessions can arrive while it is
  // still running.
  vault->before = [&] {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
  };
  Options opts;
  opts.state_dir = dir / "state";
  opts.vault = vault;
  auto proxy = Proxy::New(opts);
  const Resource r = SSHResource(ca);
  // Sized before the threads start; each thread writes just its own element, so no lock is needed.
  std::vector<std::string> got(10);
  std::vector<std::thread> threads;
  std::atomic<int> started{0};
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&, i] {
      ++started;
      auto s = (*proxy)->HostSigner(base::Context::Background(), r);
      if (s.ok()) got[i] = (*s)->Public().Wire();
    });
  }
  while (started < 10) std::this_thread::yield();
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  EXPECT_EQ(vault->calls.load(), 1);
  for (const auto& w : got) {
    // Without this check ten failed calls would compare as equal empty strings.
    EXPECT_FALSE(w.empty());
    EXPECT_EQ(w, got[0]);
  }
}

// The certificate lasts 24 h and is due for renewal from 23 h on. A failed renewal must not cost
// sessions a certificate that is still valid for another hour.
TEST(Certs, RenewalFailureKeepsTheValidCertificate) {
  TempDir dir;
  CA ca = CA::Make(dir, "ca", "-t ed25519");
  auto vault = std::make_shared<FakeVault>();
  vault->key = ca.signer;
  testing::TestClock clock;
  Options opts;
  opts.state_dir = dir / "state";
  opts.vault = vault;
  opts.now = clock.Func();
  auto proxy = Proxy::New(opts);
  const Resource r = SSHResource(ca);
  testing::ScopedLog log;
  auto first = (*proxy)->HostSigner(base::Context::Background(), r);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(vault->calls.load(), 1);
  clock.Advance(std::chrono::hours(22));  // fresh until 23 h
  EXPECT_EQ((*(*proxy)->HostSigner(base::Context::Background(), r))->Public(), (*first)->Public());
  EXPECT_EQ(vault->calls.load(), 1);

  clock.Advance(std::chrono::hours(1));  // one hour before the end: renew
  vault->fail = true;
  auto kept = (*proxy)->HostSigner(base::Context::Background(), r);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ((*kept)->Public(), (*first)->Public());
  // The second call proves that a renewal was tried and that the old certificate was not simply
  // still fresh.
  EXPECT_EQ(vault->calls.load(), 2);
  ASSERT_EQ(log->Lines("pam.host_cert.renew_failed").size(), 1u);
  EXPECT_THAT(log->Lines("pam.host_cert.renew_failed")[0], HasSubstr("resource_id=res-1 expires="));
  EXPECT_THAT(log->Lines("pam.host_cert.renew_failed")[0], HasSubstr("action=keep_current"));

  // The pause after a failure is 10 s: at 9 s the count stays at 2, and one second later the third
  // call goes out.
  clock.Advance(std::chrono::seconds(9));  // within the retry pause: no new try
  EXPECT_TRUE((*proxy)->HostSigner(base::Context::Background(), r).ok());
  EXPECT_EQ(vault->calls.load(), 2);
  clock.Advance(std::chrono::seconds(1));
  vault->fail = false;
  auto renewed = (*proxy)->HostSigner(base::Context::Background(), r);
  ASSERT_TRUE(renewed.ok());
  EXPECT_EQ(vault->calls.load(), 3);
  // The new certificate has a later validity, so its public form differs although the host key is
  // the same.
  EXPECT_FALSE((*renewed)->Public() == (*first)->Public());
}

TEST(Certs, FirstIssuanceFailureIsCachedForTenSeconds) {
  TempDir dir;
  CA ca = CA::Make(dir, "ca", "-t ed25519");
  auto vault = std::make_shared<FakeVault>();
  vault->key = ca.signer;
  vault->fail = true;
  testing::TestClock clock;
  Options opts;
  opts.state_dir = dir / "state";
  opts.vault = vault;
  opts.now = clock.Func();
  auto proxy = Proxy::New(opts);
  const Resource r = SSHResource(ca);
  auto err = (*proxy)->HostSigner(base::Context::Background(), r);
  ASSERT_FALSE(err.ok());
  // The signer's own error is wrapped, so callers recognise the kind with Is and need not match
  // its text.
  EXPECT_TRUE(err.error().Is(kErrCertificateSignerUnavailable));
  EXPECT_EQ(HostCertReason(err.error()), "ca_signer_unavailable");
  // There is no older certificate to fall back on here, so the remembered error itself is returned
  // without another call to the signer.
  EXPECT_FALSE((*proxy)->HostSigner(base::Context::Background(), r).ok());
  EXPECT_EQ(vault->calls.load(), 1);
  clock.Advance(std::chrono::seconds(10));
  vault->fail = false;
  EXPECT_TRUE((*proxy)->HostSigner(base::Context::Background(), r).ok());
  EXPECT_EQ(vault->calls.load(), 2);
}

TEST(Certs, ChangedCAOrNamesIssueAtOnce) {
  TempDir dir;
  CA a = CA::Make(dir, "a", "-t ed25519");
  CA b = CA::Make(dir, "b", "-t ed25519");
  Options opts;
  opts.state_dir = dir / "state";
  opts.ca_keys[a.Fingerprint()] = a.signer;
  opts.ca_keys[b.Fingerprint()] = b.signer;
  auto proxy = Proxy::New(opts);
  // With no host names the only principal is the target's address, without the port.
  Resource r = SSHResource(a, {});
  auto first = (*proxy)->HostSigner(base::Context::Background(), r);
  ASSERT_TRUE(first.ok());
  auto c1 = ssh::Certificate::Parse((*first)->Public().Wire());
  EXPECT_EQ(c1->principals, std::vector<std::string>{"10.1.2.3"});
  EXPECT_EQ(c1->signature_key, a.signer->Public());
  r.ca_fingerprint = b.Fingerprint();
  r.ca_public_key = b.signer->Public();
  // The first certificate is still fresh; the changed CA alone forces a new one.
  auto second = (*proxy)->HostSigner(base::Context::Background(), r);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(ssh::Certificate::Parse((*second)->Public().Wire())->signature_key, b.signer->Public());
  // A resource without a CA key gets the plain host key.
  r.ca_public_key.reset();
  auto plain = (*proxy)->HostSigner(base::Context::Background(), r);
  ASSERT_TRUE(plain.ok());
  // The fingerprint is still set at this point, so it is the missing public key that selects the
  // plain host key.
  EXPECT_FALSE((*plain)->Public().IsCertificate());
}

TEST(Certs, VaultCertificatesAreChecked) {
  TempDir dir;
  CA ca = CA::Make(dir, "ca", "-t ed25519");
  CA other = CA::Make(dir, "other", "-t ed25519");
  auto vault = std::make_shared<FakeVault>();
  Options opts;
  opts.state_dir = dir / "state";
  opts.vault = vault;
  auto proxy = Proxy::New(opts);
  const Resource r = SSHResource(ca);
  auto key = ssh::PrivateKey::GenerateEd25519();
  // One request serves all the cases, so a differing result comes from the signer alone. It uses
  // real time, as the proxy here is given no test clock.
  const auto req = UserCertificate((*key)->Public(), "s", "100.64.0.1", "alice",
                                   std::chrono::system_clock::now());
  // The request lasts 360 s, from 60 s ago to 300 s ahead. An answer of 420 s is accepted and 421
  // s is refused; the expired case ends 59 s in the past and is reported as not valid now, not as
  // a wrong lifetime.
  struct Case {
    const char* name;
    std::function<void(ssh::Certificate&)> tamper;
    bool other_ca;
    std::string error;  // empty: accepted
    // Separates a signer that uses the wrong CA from one whose answer merely differs from the
    // request, as the two give different reasons.
    bool mismatch = false;
  } cases[] = {
      {"as asked", nullptr, false, ""},
      {"60 s longer", [](ssh::Certificate& c) { c.valid_before += 60; }, false, ""},
      {"61 s longer", [](ssh::Certificate& c) { c.valid_before += 61; }, false,
       "certificate signer unavailable: the signed certificate has a different lifetime (longer "
       "than requested) than requested"},
      {"other principals", [](ssh::Certificate& c) { c.principals = {"root"}; }, false,
       "certificate signer unavailable: the signed certificate has a different principals than "
       "requested"},
      {"extra extension", [](ssh::Certificate& c) { c.extensions["permit-X11-forwarding"] = ""; },
       false,
       "certificate signer unavailable: the signed certificate has a different extensions than "
       "requested"},
      {"other key id", [](ssh::Certificate& c) { c.key_id = "x"; }, false,
       "certificate signer unavailable: the signed certificate has a different key ID than "
       "requested"},
      {"expired", [](ssh::Certificate& c) { c.valid_before = c.valid_after + 1; }, false,
       "certificate signer unavailable: the signed certificate has a different validity (not "
       "valid now) than requested"},
      {"other CA", nullptr, true,
       "certificate not signed by the resource's certificate authority: signed by " +
           other.Fingerprint() + ", the resource uses " + ca.Fingerprint(),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The proxy shares this vault object, so changing its fields between cases is enough to reach
    // it.
    vault->key = c.other_ca ? other.signer : ca.signer;
    vault->tamper = c.tamper;
    auto got = (*proxy)->Issue(base::Context::Background(), req, r);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_EQ(SignerReason(got.error()),
              c.mismatch ? "ca_signer_mismatch" : "ca_signer_unavailable");
  }
  // Without Vault and without a local key.
  Options none;
  none.state_dir = dir / "state2";
  auto bare = Proxy::New(none);
  // Having no signer at all is an error kind of its own, distinct from a signer that failed.
  auto err = (*bare)->Issue(base::Context::Background(), req, r);
  EXPECT_TRUE(err.error().Is(kErrNoCaPrivateKey));
  EXPECT_EQ(SignerReason(err.error()), "ca_key_unavailable");
}

}  // namespace
}  // namespace corvane::pam
