/*
 * Checks how the gateway issues short-lived TLS leaf certificates from an organisation's CA, and
 * how it caches cluster credentials and upstreams. CAs and keys are made with the openssl command
 * line in a temporary directory, then loaded through the same functions the gateway uses.
 * LoadX509CAKeys fills the key map in Options, and Proxy::ServingCertificate signs with the key
 * that belongs to the resource's ServingCA. Tests of expiry or rereading pass the code a TestClock
 * and move it by hand, so a step of hours takes no real time. Serial numbers tell a cached
 * certificate from a new one.
 */
#include "pam/serving_certs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include "pam/kube.h"
#include "pam/kube_credentials.h"
#include "pam/pam_testing.h"
#include "pam/proxy.h"
#include "ssh/tool.h"

namespace corvane::pam {
namespace {

using ssh::testing::RunTool;
using ssh::testing::TempDir;
using ssh::testing::WriteText;
using ::testing::HasSubstr;

// An EC CA made by openssl: its key file and its certificate (valid for days, from now).
struct OrgCA {
  // key and cert are file paths; pem is the text of the certificate file.
  std::string key, cert, pem;
  // validity is pasted into the command as openssl arguments, such as "-days 30".
  static OrgCA Make(const TempDir& dir, const std::string& name, const std::string& validity) {
    OrgCA ca;
    ca.key = dir / (name + ".key");
    ca.cert = dir / (name + ".crt");
    // The chmod matters because LoadX509CAKeys refuses a key file that others can read. EXPECT is
    // used since ASSERT can't return from a function with a result.
    EXPECT_EQ(RunTool("openssl ecparam -name prime256v1 -genkey -noout -out " + ca.key +
                      " && chmod 600 " + ca.key + " && openssl req -x509 -new -key " + ca.key +
                      " -subj '/CN=" + name + "' " + validity + " -out " + ca.cert)
                  .status,
              0);
    ca.pem = RunTool("cat " + ca.cert).out;
    return ca;
  }
};

// type must be GEN_DNS or GEN_IPADD, because anything but GEN_DNS is read as an address. Addresses
// come back as raw bytes, 4 for IPv4 and 16 for IPv6, not as text.
std::vector<std::string> SANs(X509* cert, int type) {
  std::vector<std::string> out;
  // The decoded list belongs to the caller and is freed below. It is null when the certificate has
  // no such extension, which gives an empty result.
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type != type) continue;
    const ASN1_STRING* s = type == GEN_DNS ? gn->d.dNSName : gn->d.iPAddress;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string CN(X509* cert) {
  // The zeroed buffer makes a subject without a common name come out as an empty string.
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return buf;
}

std::string Serial(X509* cert) {
  // The serial inside the certificate is borrowed, but the BIGNUM and its hex text are new
  // allocations that have to be freed here.
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string out = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

TEST(ServingCA, FirstPEMBlockAndType) {
  TempDir dir;
  const OrgCA ca = OrgCA::Make(dir, "org", "-days 30");
  // Text in front of the first PEM block is skipped, as in files exported with bag attributes.
  auto parsed = NewServingCA("Bag Attributes\nsomething: else\n" + ca.pem, "SHA256:x");
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  EXPECT_EQ((*parsed)->key_id.size(), 64u);
  EXPECT_EQ((*parsed)->ca_fingerprint, "SHA256:x");
  auto key = LoadX509CAKeys({ca.key});
  ASSERT_TRUE(key.ok()) << key.error().Message();
  // The id computed from the certificate must equal the one computed from the private key file,
  // since that match is how a CA finds its key.
  EXPECT_EQ(key->count((*parsed)->key_id), 1u);

  // A well-formed PEM block of another type gets the same error as text with no PEM at all.
  auto wrong = NewServingCA(RunTool("cat " + ca.key).out, "x");
  EXPECT_TRUE(wrong.error().Is(kErrExpectPemCertificate));
  EXPECT_TRUE(NewServingCA("no pem here", "x").error().Is(kErrExpectPemCertificate));
}

TEST(ServingCA, KeyFiles) {
  TempDir dir;
  const std::string enc = dir / "enc.key";
  ASSERT_EQ(RunTool("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes-256-cbc "
                    "-pass pass:x -out " +
                    enc + " && chmod 600 " + enc)
                .status,
            0);
  // The message names both the path and the block type, so an operator with several key files can
  // tell which one to replace.
  auto bad = LoadX509CAKeys({enc});
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(
      bad.error().Message(),
      HasSubstr("x509 ca key " + enc + ": unsupported PEM block \"ENCRYPTED PRIVATE KEY\""));

  const std::string ed = dir / "ed.key";
  ASSERT_EQ(RunTool("openssl genpkey -algorithm ed25519 -out " + ed + " && chmod 600 " + ed).status,
            0);
  // Blank entries are skipped and spaces around a path are trimmed, so three entries give one key.
  auto ok = LoadX509CAKeys({" ", " " + ed + " ", ""});
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->size(), 1u);

  // X25519 only does key agreement and can't sign, so it parses as a key but is refused as a CA
  // key.
  const std::string x = dir / "x.key";
  ASSERT_EQ(RunTool("openssl genpkey -algorithm x25519 -out " + x + " && chmod 600 " + x).status,
            0);
  auto nosign = LoadX509CAKeys({x});
  ASSERT_FALSE(nosign.ok());
  EXPECT_TRUE(nosign.error().Is(kErrKeyCantSign));

  // The same file is loaded twice with only its mode changed, which pins the refusal on the
  // permissions and not on the RSA format.
  const std::string rsa = dir / "rsa.key";
  ASSERT_EQ(
      RunTool("openssl genrsa -traditional -out " + rsa + " 2048 2>/dev/null && chmod 644 " + rsa)
          .status,
      0);
  EXPECT_FALSE(LoadX509CAKeys({rsa}).ok());  // readable by others
  ::chmod(rsa.c_str(), 0600);
  EXPECT_TRUE(LoadX509CAKeys({rsa}).ok());

  // Having no CA keys configured is valid and gives an empty map, not an error.
  auto empty = LoadX509CAKeys({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// A gateway with one CA key on a clock the test moves.
struct Gateway {
  // Members are destroyed in reverse order, so the proxy goes before the clock it reads and the
  // directory that holds its state.
  TempDir dir;
  testing::TestClock clock;
  std::shared_ptr<Proxy> proxy;
  std::shared_ptr<const ServingCA> ca;
  // EXPECT is used throughout because ASSERT can't return from a constructor.
  explicit Gateway(const std::string& validity) {
    const OrgCA org = OrgCA::Make(dir, "org", validity);
    Options o;
    o.state_dir = dir.Path();
    o.now = clock.Func();
    auto keys = LoadX509CAKeys({org.key});
    EXPECT_TRUE(keys.ok());
    o.x509_ca_keys = *keys;
    auto p = Proxy::New(o);
    EXPECT_TRUE(p.ok());
    proxy = *p;
    auto c = NewServingCA(org.pem, "SHA256:org");
    EXPECT_TRUE(c.ok());
    ca = *c;
    // The CA is valid from the real now on: the gateway's clock starts there.
    clock.Advance(std::chrono::system_clock::now() - clock.Now());
  }
  // The target address matters to the tests: it becomes the certificate's only name when hosts is
  // empty.
  Resource Res(std::string id, std::vector<std::string> hosts, std::string name = "Cluster") {
    Resource r;
    r.id = std::move(id);
    r.name = std::move(name);
    r.protocol = "kubernetes";
    r.target = *base::ParseAddrPort("100.80.0.9:6443");
    r.host_names = std::move(hosts);
    r.serving_ca = ca;
    return r;
  }
};

TEST(ServingCertificate, LeafFieldsAndNames) {
  Gateway g("-days 30");
  // The host list mixes DNS names and addresses, which must land in different kinds of subject
  // alternative name. DNS names keep their trailing dot and their case.
  auto c = g.proxy->ServingCertificate(
      g.Res("r1", {"k8s.example.", "10.1.2.3", "fd00::1", "Upper.Example"}));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  X509* leaf = c->leaf.get();
  EXPECT_EQ(SANs(leaf, GEN_DNS), (std::vector<std::string>{"k8s.example.", "Upper.Example"}));
  EXPECT_EQ(SANs(leaf, GEN_IPADD).size(), 2u);
  // The chain sent to clients holds the leaf alone, without the CA certificate.
  EXPECT_EQ(c->tls.chain_der.size(), 1u);
  EXPECT_EQ(X509_get_key_usage(leaf), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(leaf), static_cast<std::uint32_t>(XKU_SSL_SERVER));
  // This bounds the end from above only: no later than 24 hours from the gateway's clock, give or
  // take a second. The CA lasts 30 days, so it doesn't shorten the leaf here.
  EXPECT_EQ(CertNotAfter(leaf) - (g.clock.Now() + std::chrono::hours(24)) < std::chrono::seconds(1),
            true);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(leaf), nullptr);
  // At most 127 bits keeps the serial positive in 16 bytes, as the top bit of a DER integer is its
  // sign.
  EXPECT_LE(BN_num_bits(serial), 127);
  BN_free(serial);

  auto bare = g.proxy->ServingCertificate(g.Res("r2", {}));
  ASSERT_TRUE(bare.ok());
  const auto ips = SANs(bare->leaf.get(), GEN_IPADD);
  ASSERT_EQ(ips.size(), 1u);
  EXPECT_EQ(ips[0], std::string("\x64\x50\x00\x09", 4));
  EXPECT_TRUE(SANs(bare->leaf.get(), GEN_DNS).empty());

  // X.509 limits a common name to 64 characters, so 70 letters are cut to 63 plus one ellipsis.
  // The ellipsis takes three bytes in UTF-8, which makes 66 bytes.
  auto long_name = g.proxy->ServingCertificate(g.Res("r3", {"a"}, std::string(70, 'n')));
  ASSERT_TRUE(long_name.ok());
  EXPECT_EQ(CN(long_name->leaf.get()), std::string(63, 'n') + "\xE2\x80\xA6");

  // One serving key for every resource; a certificate of its own each.
  EXPECT_EQ(EVP_PKEY_eq(c->tls.key.get(), bare->tls.key.get()), 1);
  EXPECT_NE(Serial(c->leaf.get()), Serial(bare->leaf.get()));
}

TEST(ServingCertificate, CacheAndExpiry) {
  TempDir dir;
  const OrgCA org = OrgCA::Make(dir, "short", "-days 1");
  auto ca = *NewServingCA(org.pem, "SHA256:short");
  // The end is read back from the certificate, so the comparisons below are exact to the second.
  const base::SystemTime ca_end = CertNotAfter(ca->ca.get());
  // The gateway's clock three hours before the CA ends.
  testing::TestClock clock(ca_end - std::chrono::hours(3));
  Options o;
  o.state_dir = dir.Path();
  o.now = clock.Func();
  o.x509_ca_keys = *LoadX509CAKeys({org.key});
  auto p = *Proxy::New(o);
  Resource r;
  r.id = "r";
  r.name = "n";
  r.target = *base::ParseAddrPort("100.80.0.9:6443");
  r.host_names = {"a.example", "b.example"};
  r.serving_ca = ca;

  auto first = p->ServingCertificate(r);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // A leaf would normally last 24 hours, but the CA has three left, so the leaf ends together with
  // its CA.
  EXPECT_EQ(CertNotAfter(first->leaf.get()), ca_end);
  auto again = p->ServingCertificate(r);
  // An equal serial shows that the second call was answered from the cache.
  EXPECT_EQ(Serial(first->leaf.get()), Serial(again->leaf.get()));

  // Another order of the host names is another cache key.
  Resource swapped = r;
  swapped.host_names = {"b.example", "a.example"};
  auto other = p->ServingCertificate(swapped);
  EXPECT_NE(Serial(other->leaf.get()), Serial(first->leaf.get()));

  // Within the last hour of the leaf: a new one for every handshake.
  const base::SystemTime leaf_end = CertNotAfter(other->leaf.get());
  // Moves the clock to 30 minutes before the leaf ends. The certificate is still valid then, but
  // too close to its end to be served from the cache.
  clock.Advance(leaf_end - clock.Now() - std::chrono::minutes(30));
  auto late1 = p->ServingCertificate(swapped);
  auto late2 = p->ServingCertificate(swapped);
  ASSERT_TRUE(late1.ok() && late2.ok());
  EXPECT_NE(Serial(late1->leaf.get()), Serial(late2->leaf.get()));

  // One second past the CA's end nothing can be signed any more, and the caller gets an error of
  // its own for that.
  clock.Advance(ca_end - clock.Now() + std::chrono::seconds(1));
  EXPECT_TRUE(p->ServingCertificate(swapped).error().Is(kErrX509CaExpired));

  // A resource without a serving CA reports a missing key even though the clock is already past
  // the end of the other CA.
  Resource foreign = r;
  foreign.serving_ca = nullptr;
  EXPECT_TRUE(p->ServingCertificate(foreign).error().Is(kErrX509CaKeyNotHere));
}

TEST(ServiceAccount, RereadsOncePerMinuteAndKeepsThePool) {
  TempDir dir;
  const OrgCA ca = OrgCA::Make(dir, "cluster", "-days 30");
  testing::TestClock clock;
  ServiceAccountCredentials sa(dir.Path(), clock.Func());
  // The directory holds the CA's files but no token yet, so the first read fails.
  auto missing = sa.Current();
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(kErrNoServiceAccount));
  WriteText(dir / "token", "tok-1\n", 0644);
  WriteText(dir / "ca.crt", ca.pem, 0644);
  EXPECT_FALSE(sa.Current().ok());  // the failure is kept for a minute
  // A full 60 seconds is enough for a reread; the boundary itself counts as expired.
  clock.Advance(std::chrono::seconds(60));
  auto c1 = sa.Current();
  ASSERT_TRUE(c1.ok()) << c1.error().Message();
  // The newline at the end of the token file is stripped, since the token must not carry it into a
  // request header.
  EXPECT_EQ(c1->token, "tok-1");
  WriteText(dir / "token", "tok-2", 0644);
  // At 59 seconds the old token is still returned; the extra second below brings it to 60 and the
  // new one is read.
  clock.Advance(std::chrono::seconds(59));
  EXPECT_EQ(sa.Current()->token, "tok-1");
  clock.Advance(std::chrono::seconds(1));
  auto c2 = sa.Current();
  EXPECT_EQ(c2->token, "tok-2");
  EXPECT_EQ(c2->roots, c1->roots);  // the same pool while ca.crt is unchanged

  // The token is still good here, so the error comes from ca.crt alone.
  WriteText(dir / "ca.crt", "no certificate\n", 0644);
  clock.Advance(std::chrono::seconds(60));
  EXPECT_TRUE(sa.Current().error().Is(kErrCaHasNoCertificate));
  WriteText(dir / "ca.crt", ca.pem, 0644);
  // The repaired file isn't seen after 30 seconds because the failure is cached like a success.
  // Two steps of 30 make the full minute.
  clock.Advance(std::chrono::seconds(30));
  EXPECT_FALSE(sa.Current().ok());
  clock.Advance(std::chrono::seconds(30));
  auto c3 = sa.Current();
  ASSERT_TRUE(c3.ok());
  // The text of ca.crt is the same as at c1, yet the pool is new: the failed read in between
  // dropped the old one.
  EXPECT_NE(c3->roots, c1->roots);
}

TEST(KubeState, RetainDropsGoneAndMovedResources) {
  KubeState st;
  auto pool = http::CertPool::FromPEM(RunTool("openssl req -x509 -newkey ec -pkeyopt "
                                              "ec_paramgen_curve:P-256 -nodes -keyout /dev/null "
                                              "-subj /CN=x -days 1 2>/dev/null")
                                          .out);
  ASSERT_TRUE(pool.ok()) << pool.error().Message();
  Resource a;
  a.id = "a";
  a.target = *base::ParseAddrPort("100.80.0.1:443");
  DialFunc dial;
  auto t1 = st.upstream(a, *pool, dial);
  // The same target and pool give back the same upstream, so its connections can be reused.
  EXPECT_EQ(st.upstream(a, *pool, dial), t1);
  auto other_pool =
      http::CertPool::FromPEM(RunTool("openssl req -x509 -newkey ec -pkeyopt "
                                      "ec_paramgen_curve:P-256 -nodes -keyout /dev/null "
                                      "-subj /CN=y -days 1 2>/dev/null")
                                  .out);
  // New roots force a new upstream; otherwise connections verified against the old CA would stay
  // in use.
  auto t2 = st.upstream(a, *other_pool, dial);
  EXPECT_NE(t2, t1);
  st.StoreCert("a", "k", ServingCertificateValue{},
               std::chrono::system_clock::now() + std::chrono::hours(24));
  EXPECT_TRUE(st.CachedCert("a", "k", std::chrono::system_clock::now()).has_value());
  EXPECT_FALSE(st.CachedCert("a", "other", std::chrono::system_clock::now()).has_value());
  Resource moved = a;
  moved.target = *base::ParseAddrPort("100.80.0.2:443");
  // The id is kept but its target changed. The upstream is bound to the old address and goes,
  // while the certificate is cached by id and key and stays.
  st.Retain({{"a", moved}});
  EXPECT_EQ(st.UpstreamCount(), 0u);
  EXPECT_TRUE(st.CachedCert("a", "k", std::chrono::system_clock::now()).has_value());
  // Once the id itself is gone, its certificates go too, long before their 24 hours are over.
  st.Retain({});
  EXPECT_FALSE(st.CachedCert("a", "k", std::chrono::system_clock::now()).has_value());
}

}  // namespace
}  // namespace corvane::pam
