/*
 * Decides whether the host key an SSH target offers is accepted, and keeps the accepted keys in a
 * text file. NewKnownTargets loads the file; the function Callback returns hands each offered key
 * to Check, which compares it with the pin under mu_ and stores a new one through PinLocked and
 * SaveLocked. That function holds a plain this, so the KnownTargets must outlive it.
 */
#include "pam/known_targets.h"

#include <cerrno>
#include <fstream>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "pam/private_file.h"
#include "ssh/cert.h"

namespace corvane::pam {

const base::Error kErrTargetHostCertificateRequired =
    base::Error::New("target host certificate required");
const base::Error kErrTargetHostKeyChanged = base::Error::New("target host key changed");

namespace {

constexpr std::size_t kMaxLine = 64 * 1024;

std::uint64_t UnixSeconds(base::SystemTime t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Whether a host certificate from ca vouches for target; the reason when not.
base::Error CheckHostCertificate(const ssh::PublicKey& offered, const ssh::PublicKey& ca,
                                 std::string_view target_ip, base::SystemTime now) {
  auto cert = ssh::Certificate::Parse(offered.Wire());
  if (!cert.ok()) return cert.error();
  if (cert->cert_type != ssh::kHostCert) return base::Error::New("not a host certificate");
  if (!(cert->signature_key == ca))
    return base::Errorf("signed by %s, the resource uses %s", cert->signature_key.Fingerprint(),
                        ca.Fingerprint());
  return ssh::CheckCertificate(*cert, target_ip, UnixSeconds(now));
}

}  // namespace

base::Result<std::unique_ptr<KnownTargets>> KnownTargets::NewKnownTargets(
    const std::string& state_dir, std::function<base::SystemTime()> now) {
  std::unique_ptr<KnownTargets> kt(new KnownTargets());
  kt->dir_ = state_dir;
  kt->path_ = base::JoinPath(state_dir, kKnownTargetsFile);
  kt->now_ = now ? std::move(now) : [] { return std::chrono::system_clock::now(); };
  auto text = base::ReadFile(kt->path_);
  if (!text.ok()) {
    if (text.error().IsErrno(ENOENT)) return kt;
    return text.error();
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // Without a further line feed nl is npos, and substr takes the rest as the last line.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() > kMaxLine) return base::Errorf("%s: line too long", kt->path_);
    line = base::TrimSpace(line);
    const auto sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    const std::string_view target = line.substr(0, sp);
    if (target.substr(0, 1) == "#") continue;
    // Split at the first space only, since the key text has spaces of its own. If a target is
    // listed twice, the later line wins.
    kt->keys_[std::string(target)] = std::string(base::TrimSpace(line.substr(sp + 1)));
  }
  return kt;
}

std::map<std::string, std::string> KnownTargets::Pins() const {
  std::lock_guard lk(mu_);
  return keys_;
}

// The caller holds mu_. The whole file is written anew from keys_, so lines that loading skipped
// are not carried over.
base::Error KnownTargets::SaveLocked() {
  std::string out(kKnownTargetsHeader);
  for (const auto& [target, key] : keys_) out += target + " " + key + "\n";
  return WritePrivateFile(base::Dirname(path_), kKnownTargetsFile, out);
}

base::Error KnownTargets::PinLocked(const std::string& target, std::string text) {
  keys_[target] = std::move(text);
  if (base::Error err = SaveLocked()) {
    unsaved_.insert(target);
    save_err_ = err;
    return err;
  }
  // One successful save writes the whole table, and with it the pins that failed earlier.
  unsaved_.clear();
  return {};
}

HostKeyCallback KnownTargets::Callback(std::optional<ssh::PublicKey> ca, std::string target) {
  return [this, ca = std::move(ca), target = std::move(target)](std::string_view, base::AddrPort,
                                                                const ssh::PublicKey& key) {
    return Check(ca, target, key);
  };
}

base::Error KnownTargets::Check(const std::optional<ssh::PublicKey>& ca, const std::string& target,
                                const ssh::PublicKey& key) {
  const std::string ip = target.substr(0, target.rfind(':'));
  bool good_cert = false;
  base::Error cert_err;
  std::string pin_text;
  if (key.IsCertificate()) {
    if (ca) {
      cert_err = CheckHostCertificate(key, *ca, ip, now_());
      good_cert = !cert_err;
    }
    auto cert = ssh::Certificate::Parse(key.Wire());
    if (!cert.ok()) return cert.error();
    // The pin is the key inside the certificate, so a renewed certificate for the same key still
    // matches.
    pin_text = cert->key.Authorized();
  } else {
    pin_text = key.Authorized();
  }

  std::lock_guard lk(mu_);
  // A pin whose save failed is written again first; until it is on disk it is not trusted.
  if (!unsaved_.empty()) {
    if (base::Error err = SaveLocked()) {
      save_err_ = err;
    } else {
      unsaved_.clear();
    }
  }
  const auto it = keys_.find(target);
  // A matching pin is enough, whether the key comes plain or in a certificate; while its save
  // keeps failing, the save error is returned instead.
  if (it != keys_.end() && it->second == pin_text)
    return unsaved_.count(target) ? save_err_ : base::Error();
  // First contact: with a CA only a good certificate gets pinned, without one the offered key is
  // pinned as it is.
  if (it == keys_.end()) {
    if (ca && key.IsCertificate() && !good_cert)
      return base::Errorf("%w: the host certificate was refused: %w",
                          kErrTargetHostCertificateRequired, cert_err);
    if (ca && !key.IsCertificate())
      return base::Errorf("%w: the server presented a plain host key on the first connection",
                          kErrTargetHostCertificateRequired);
    return PinLocked(target, std::move(pin_text));
  }
  // The target is known under another key. good_cert can be true only when the resource has a CA,
  // so without one a changed key is refused.
  if (good_cert) {
    base::log::Info("pam.target.host_key_repinned",
                    {{"target", target},
                     {"fingerprint", ssh::PublicKey::ParseAuthorized(pin_text)->Fingerprint()}});
    return PinLocked(target, std::move(pin_text));
  }
  return kErrTargetHostKeyChanged;
}

}  // namespace corvane::pam
