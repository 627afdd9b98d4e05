/*
 * Issues the SSH user and host certificates the gateway signs in with or shows, and checks those a
 * vault returns. UserCertificate and HostCertificate build unsigned requests; Proxy::Issue signs
 * them with a CA key held here or sends them to the vault and passes the answer through
 * VerifyIssued. UserCertSigner makes a new key and certificate on every call, while HostSigner
 * caches one entry per resource id in host_certs_ under mu_. For that entry one caller at a time
 * issues through IssueHostCert, and the others use the current certificate or wait on its
 * Issuance.
 */
#include <algorithm>

#include "base/file.h"
#include "base/strings.h"
#include "pam/private_file.h"
#include "pam/proxy.h"

namespace corvane::pam {

// Also stands for a vault answer that differs from the request; a wrong signing key or a failed
// certificate check gets the next error instead.
const base::Error kErrCertificateSignerUnavailable =
    base::Error::New("certificate signer unavailable");
const base::Error kErrCertificateNotSignedByCa =
    base::Error::New("certificate not signed by the resource's certificate authority");
const base::Error kErrNoCaPrivateKey =
    base::Error::New("the gateway holds no private key for this certificate authority");

namespace {

// Both kinds of certificate start this long before now, so that a verifier whose clock runs up to
// a minute behind accepts them at once.
constexpr auto kUserBefore = std::chrono::seconds(60);
constexpr auto kUserLifetime = std::chrono::seconds(300);
constexpr auto kHostLifetime = std::chrono::seconds(86400);
// After a failed issue HostSigner repeats the stored error, or keeps a valid certificate, for this
// long before it asks again.
constexpr auto kRetryAfter = std::chrono::seconds(10);

// A time before 1970 becomes 0; cast to unsigned it would wrap to one far in the future.
std::uint64_t UnixSeconds(SystemTime t, std::chrono::seconds offset) {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch() + offset).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

SystemTime FromUnix(std::uint64_t s) {
  return SystemTime(std::chrono::seconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(s, std::uint64_t{1} << 62))));
}

std::uint64_t RandomSerial() {
  std::uint8_t b[8];
  ssh::RandomBytes(b, sizeof b);
  std::uint64_t v = 0;
  for (std::uint8_t x : b) v = (v << 8) | x;
  return v;
}

// Works on its own copy, so the caller's order stays as it was.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The principals of the gateway's host certificate for r.
std::vector<std::string> HostNames(const Resource& r) {
  // The fallback keeps the list from being empty, which VerifyIssued refuses.
  if (!r.host_names.empty()) return r.host_names;
  return {r.target.Addr().String()};
}

}  // namespace

// One running issue of a host certificate. It is held by shared_ptr, so a waiter can still use it
// after the cache entry has let go of it.
struct Proxy::Issuance {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void Finish() {
    {
      // Set under the lock: a waiter that has just tested done would otherwise miss the
      // notification and sleep on.
      std::lock_guard lk(mu);
      done = true;
    }
    cv.notify_all();
  }
  // False means that ctx ended before Finish; HostSigner then reports ctx.Err().
  bool Wait(const base::Context& ctx) {
    base::ContextWaiter waiter(ctx);
    std::unique_lock lk(mu);
    return waiter.Wait(lk, cv, [this] { return done; });
  }
};

// An unsigned request for one login: a single principal, and a key ID that ties the certificate to
// its session and source. With now at 1000 s it is valid from 940 to 1300.
ssh::Certificate UserCertificate(const ssh::PublicKey& key, std::string_view session_id,
                                 std::string_view source, std::string_view username,
                                 SystemTime now) {
  ssh::Certificate c;
  c.key = key;
  c.serial = RandomSerial();
  c.cert_type = ssh::kUserCert;
  c.key_id = "corvane session=" + std::string(session_id) + " source=" + std::string(source);
  c.principals = {std::string(username)};
  c.valid_after = UnixSeconds(now, -kUserBefore);
  c.valid_before = UnixSeconds(now, kUserLifetime);
  // permit-X11-forwarding is absent, so an OpenSSH server does not grant X11 forwarding.
  c.extensions = {{"permit-pty", ""},
                  {"permit-port-forwarding", ""},
                  {"permit-agent-forwarding", ""},
                  {"permit-user-rc", ""}};
  return c;
}

ssh::Certificate HostCertificate(const ssh::PublicKey& key, std::string_view resource_id,
                                 const std::vector<std::string>& names, SystemTime now) {
  ssh::Certificate c;
  c.key = key;
  c.serial = RandomSerial();
  c.cert_type = ssh::kHostCert;
  c.key_id = "corvane gateway resource=" + std::string(resource_id);
  c.principals = names;
  c.valid_after = UnixSeconds(now, -kUserBefore);
  c.valid_before = UnixSeconds(now, kHostLifetime);
  return c;
}

// Compares c, the signed certificate, with q, the request. The signing key comes first, so that a
// wrong CA is reported as such even when other fields differ too.
base::Error VerifyIssued(const ssh::Certificate& c, const ssh::Certificate& q,
                         const ssh::PublicKey& ca, SystemTime now) {
  // q.principals.front() below needs at least one name.
  if (q.principals.empty())
    return base::Errorf("%w: certificate request without principals",
                        kErrCertificateSignerUnavailable);
  if (!c.signature_key.valid() || !(c.signature_key == ca))
    return base::Errorf("%w: signed by %s, the resource uses %s", kErrCertificateNotSignedByCa,
                        c.signature_key.valid() ? c.signature_key.Fingerprint() : "nothing",
                        ca.Fingerprint());
  auto differs = [](std::string_view what) {
    return base::Errorf("%w: the signed certificate has a different %s than requested",
                        kErrCertificateSignerUnavailable, what);
  };
  if (!(c.key == q.key)) return differs("public key");
  if (c.cert_type != q.cert_type) return differs("certificate type");
  // Sorted on both sides, because a signer may return the same names in another order.
  if (Sorted(c.principals) != Sorted(q.principals)) return differs("principals");
  if (c.key_id != q.key_id) return differs("key ID");
  // The size test catches an added or dropped extension, the loop one that was swapped or changed
  // while the count stayed the same.
  bool same_ext = c.extensions.size() == q.extensions.size();
  for (const auto& [name, value] : c.extensions) {
    const auto it = q.extensions.find(name);
    same_ext = same_ext && it != q.extensions.end() && it->second == value;
  }
  if (!same_ext) return differs("extensions");
  // A minute of slack for the signer's clock: a request that ends at 1300 allows an answer that
  // ends at 1360, not 1361.
  if (c.valid_before > q.valid_before + 60) return differs("lifetime (longer than requested)");
  const std::uint64_t t = UnixSeconds(now, std::chrono::seconds(0));
  if (c.valid_after > t + 60 || t >= c.valid_before) return differs("validity (not valid now)");
  // Checked at the later of now and valid_after, since the line above lets a certificate start up
  // to 60 s ahead. With now at 1000 and a start at 1030 it is checked as of 1030 and not refused
  // as too early.
  if (base::Error err = ssh::CheckCertificate(c, q.principals.front(), std::max(t, c.valid_after)))
    return base::Errorf("%w: %w", kErrCertificateNotSignedByCa, err);
  return {};
}

// RSA keys are bound to rsa-sha2-512, because current OpenSSH refuses the SHA-1 signatures of
// plain ssh-rsa. Other key types come back unchanged. key must not be null.
base::Result<std::shared_ptr<ssh::Signer>> CaSigner(std::shared_ptr<ssh::Signer> key) {
  if (key->Public().Type() != ssh::kKeyRSA) return key;
  auto s = ssh::WithAlgorithm(std::move(key), ssh::kSigRSASHA512);
  if (!s.ok()) return base::Error::New("rsa key cannot sign with rsa-sha2-512");
  return s;
}

// Keyed by fingerprint, which Issue looks up with the resource's ca_fingerprint. Blank entries are
// skipped, the first bad file fails the whole load, and two files with the same key leave one
// entry.
base::Result<std::map<std::string, std::shared_ptr<ssh::Signer>>> LoadCAKeys(
    const std::vector<std::string>& paths) {
  std::map<std::string, std::shared_ptr<ssh::Signer>> out;
  for (const std::string& entry : paths) {
    const std::string path(base::TrimSpace(entry));
    if (path.empty()) continue;
    auto fail = [&](const base::Error& err) {
      return base::Errorf("ssh ca key %s: %w", path, err);
    };
    auto bytes = ReadPrivateKeyFile(path);
    if (!bytes.ok()) return fail(bytes.error());
    auto key = ssh::PrivateKey::Parse(*bytes);
    // Wiped before the parse result is looked at, so the key text is cleared on failure too.
    std::fill(bytes->begin(), bytes->end(), '\0');
    if (!key.ok()) return fail(key.error());
    auto signer = CaSigner(*key);
    if (!signer.ok()) return fail(signer.error());
    out[(*signer)->Public().Fingerprint()] = *signer;
  }
  return out;
}

// Errors that are neither of the two, such as kErrNoCaPrivateKey or a failed signature with a
// local key, become ca_key_unavailable.
std::string SignerReason(const base::Error& err) {
  if (err.Is(kErrCertificateNotSignedByCa)) return "ca_signer_mismatch";
  if (err.Is(kErrCertificateSignerUnavailable)) return "ca_signer_unavailable";
  return "ca_key_unavailable";
}

// Differs from SignerReason only in the last case, which here covers the errors of GatewayHostKey.
std::string HostCertReason(const base::Error& err) {
  if (err.Is(kErrCertificateNotSignedByCa) || err.Is(kErrCertificateSignerUnavailable))
    return SignerReason(err);
  return "host_key_unavailable";
}

// Runs once per Proxy and keeps its result, key or error: a failed read or write is not tried
// again until a new Proxy is made.
base::Result<std::shared_ptr<ssh::Signer>> Proxy::GatewayHostKey() {
  std::call_once(host_key_once_, [this] {
    const std::string path = base::JoinPath(opts_.state_dir, kHostKeyFile);
    auto text = base::ReadFile(path);
    if (text.ok()) {
      auto key = ssh::PrivateKey::Parse(*text);
      std::fill(text->begin(), text->end(), '\0');
      if (key.ok())
        host_key_ = *key;
      else
        host_key_err_ = base::Errorf("%s: %w", path, key.error());
      return;
    }
    // Only a missing file leads to a new key. Making one after, say, a permission error would
    // change the host key that clients already know.
    if (!text.error().IsErrno(ENOENT)) {
      host_key_err_ = text.error();
      return;
    }
    auto key = ssh::PrivateKey::GenerateEd25519();
    if (!key.ok()) {
      host_key_err_ = key.error();
      return;
    }
    auto pem = (*key)->MarshalOpenSSH(kHostKeyComment);
    if (!pem.ok()) {
      host_key_err_ = pem.error();
      return;
    }
    // Saved before host_key_ is set, so a key that did not reach the disk is not used; after a
    // restart the gateway would show a different one.
    base::Error err = WritePrivateFile(opts_.state_dir, kHostKeyFile, *pem);
    std::fill(pem->begin(), pem->end(), '\0');
    if (err) {
      host_key_err_ = err;
      return;
    }
    host_key_ = *key;
  });
  if (host_key_err_) return host_key_err_;
  return host_key_;
}

// A local CA key takes precedence over the vault. It signs a copy and needs no VerifyIssued, since
// the fields are the gateway's own; a vault answer is returned only after that check.
base::Result<ssh::Certificate> Proxy::Issue(const base::Context& ctx, const ssh::Certificate& cert,
                                            const Resource& r) {
  if (const auto it = opts_.ca_keys.find(r.ca_fingerprint); it != opts_.ca_keys.end()) {
    ssh::Certificate signed_cert = cert;
    if (base::Error err = signed_cert.Sign(*it->second)) return err;
    return signed_cert;
  }
  if (opts_.vault) {
    auto got = opts_.vault->Sign(ctx, cert);
    if (!got.ok()) return base::Errorf("%w: %w", kErrCertificateSignerUnavailable, got.error());
    if (!r.ca_public_key)
      return base::Errorf("%w: the resource has no certificate authority key",
                          kErrCertificateNotSignedByCa);
    if (base::Error err = VerifyIssued(*got, cert, *r.ca_public_key, opts_.now())) return err;
    return got;
  }
  return kErrNoCaPrivateKey;
}

// The private key is new for each call and is not written to disk here; it goes only into the
// returned signer.
base::Result<std::shared_ptr<ssh::Signer>> Proxy::UserCertSigner(const base::Context& ctx,
                                                                 std::string_view session_id,
                                                                 std::string_view source,
                                                                 std::string_view username,
                                                                 const Resource& r) {
  auto key = ssh::PrivateKey::GenerateEd25519();
  if (!key.ok()) return key.error();
  auto cert =
      Issue(ctx, UserCertificate((*key)->Public(), session_id, source, username, opts_.now()), r);
  if (!cert.ok()) return cert.error();
  return ssh::NewCertSigner(*cert, *key);
}

base::Result<std::shared_ptr<ssh::Signer>> Proxy::HostSigner(const base::Context& ctx,
                                                             const Resource& r) {
  auto host_key = GatewayHostKey();
  if (!host_key.ok()) return host_key.error();
  // Without a CA key to match, or any means of signing for it, clients get the plain host key.
  if (!r.ca_public_key || (!opts_.ca_keys.count(r.ca_fingerprint) && !opts_.vault)) return host_key;
  const std::vector<std::string> names = HostNames(r);
  const std::string names_text = base::Join(names, "\n");
  // Each turn reads the clock and the entry afresh, because after a wait the entry may be renewed,
  // failed or reset.
  for (;;) {
    const SystemTime t = opts_.now();
    std::unique_lock lk(mu_);
    // A resource seen for the first time gets an empty entry here. e may be used only while lk is
    // held.
    HostCert& e = host_certs_[r.id];
    // A new CA or new names discard the old certificate. An entry being issued is left alone so
    // that its issuer finds it again; a later turn resets it.
    if (!e.issuing && (e.fingerprint != r.ca_fingerprint || e.names != names_text)) {
      e = HostCert{};
      e.fingerprint = r.ca_fingerprint;
      e.names = names_text;
    }
    const bool valid = e.fingerprint == r.ca_fingerprint && e.names == names_text && e.signer &&
                       t < e.expires - std::chrono::seconds(60);
    if (valid && t < e.renew_at) return e.signer;
    if (e.issuing) {
      // A renewal holds up only callers that have no usable certificate.
      if (valid) return e.signer;
      auto issuing = e.issuing;
      lk.unlock();
      if (!issuing->Wait(ctx))
        return base::Errorf("%w: %w", kErrCertificateSignerUnavailable, ctx.Err());
      continue;
    }
    if (e.failed && t < e.retry_at) {
      if (valid) return e.signer;
      return e.failed;
    }
    // Set before the lock is released, which makes this caller the only issuer. Signing then runs
    // without mu_, as the vault may take a while.
    e.issuing = std::make_shared<Issuance>();
    HostCert entry = e;
    lk.unlock();
    return IssueHostCert(ctx, *host_key, names, valid, r, std::move(entry), t);
  }
}

// Called without mu_, with entry a copy of the cache entry whose issuing is set. valid tells
// whether entry.signer can still serve if the issue fails.
base::Result<std::shared_ptr<ssh::Signer>> Proxy::IssueHostCert(
    const base::Context& ctx, std::shared_ptr<ssh::Signer> host_key,
    const std::vector<std::string>& names, bool valid, const Resource& r, HostCert entry,
    SystemTime t) {
  auto cert = Issue(ctx, HostCertificate(host_key->Public(), r.id, names, t), r);
  std::shared_ptr<ssh::Signer> signer;
  if (cert.ok()) signer = ssh::NewCertSigner(*cert, host_key);
  {
    std::lock_guard lk(mu_);
    const auto it = host_certs_.find(r.id);
    // An entry that was removed or belongs to another issue by now is not overwritten.
    if (it != host_certs_.end() && it->second.issuing == entry.issuing) {
      HostCert stored = entry;
      stored.issuing.reset();
      if (cert.ok()) {
        stored.signer = signer;
        stored.failed = {};
        stored.expires = FromUnix(cert->valid_before);
        const auto half = (stored.expires - t) / 2;
        // Renews an hour before expiry, or at half of the remaining life if that is shorter: 24 h
        // gives renewal after 23 h, 30 min after 15 min.
        stored.renew_at = stored.expires - std::min<base::Duration>(half, std::chrono::hours(1));
      } else {
        stored.failed = cert.error();
        stored.retry_at = t + kRetryAfter;
      }
      it->second = std::move(stored);
    }
    // Reached on success and failure alike, after the result is stored: woken callers find it once
    // they get mu_, and none waits for an issue that is over.
    entry.issuing->Finish();
  }
  if (cert.ok()) return signer;
  if (!valid) return cert.error();
  base::log::Warn("pam.host_cert.renew_failed", {{"resource_id", r.id},
                                                 {"expires", entry.expires},
                                                 {"err", cert.error()},
                                                 {"action", "keep_current"}});
  return entry.signer;
}

}  // namespace corvane::pam
