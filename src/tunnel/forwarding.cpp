/*
 * Switches the kernel's forwarding sysctls for the engine and later puts back the values found.
 * KernelForwarding handles one sysctl file and remembers the earlier value both in previous_ and
 * in an optional record file, which outlives a killed process. EngineForwarding owns one for IPv4
 * and one for IPv6; its setters store the wish under mu_, compare it with what was last applied,
 * then release mu_ and touch the kernel under apply_mu_ alone. SetKernelRecord has to come before
 * an interface is up for a leftover record to be undone by Recover, since Recover does nothing
 * once forwarding is on.
 */
#include "tunnel/forwarding.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"

namespace corvane::tunnel {

namespace log = base::log;

namespace {

// A sysctl file is written in place: it cannot be replaced.
base::Error WriteSysctl(const std::string& path, std::string_view value) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return base::Errorf("open %s: %w", path, base::Error::FromErrno(errno));
  ssize_t n;
  do {
    n = ::write(fd, value.data(), value.size());
  } while (n < 0 && errno == EINTR);
  // close may overwrite errno, so the write's error is kept first.
  const int write_errno = errno;
  ::close(fd);
  if (n < 0) return base::Errorf("write %s: %w", path, base::Error::FromErrno(write_errno));
  return {};
}

}  // namespace

base::Result<std::optional<std::string>> KernelForwarding::ReadRecord() const {
  if (record_.empty()) return std::optional<std::string>();
  auto file = base::ReadRegularFile(record_, 64);
  if (!file) return base::Errorf("read %s: %w", record_, file.error());
  if (!file->has_value()) return std::optional<std::string>();
  std::string value(base::TrimSpace((*file)->content));
  // One to three digits pass: "0\n" is trimmed to "0" and accepted, while an empty file, "-1" and
  // "1234" are refused.
  const bool number = !value.empty() && value.size() <= 3 &&
                      value.find_first_not_of("0123456789") == std::string::npos;
  if (!number) {
    (void)RemoveRecord();
    return base::Errorf("%s: not a forwarding value", record_);
  }
  return std::optional<std::string>(std::move(value));
}

base::Error KernelForwarding::RemoveRecord() const {
  if (record_.empty()) return {};
  // A record that is already gone counts as removed, so the call can be repeated.
  if (::unlink(record_.c_str()) != 0 && errno != ENOENT) {
    return base::Errorf("remove %s: %w", record_, base::Error::FromErrno(errno));
  }
  return {};
}

base::Error KernelForwarding::Recover(std::optional<std::string>* recovered) {
  // With previous_ set, the record belongs to this run; writing it back would undo its own Enable.
  if (previous_) return {};
  auto value = ReadRecord();
  if (!value) return value.error();
  if (!value->has_value()) return {};
  // The record goes only after the sysctl is written, so a failed write leaves it for another
  // attempt.
  if (base::Error err = WriteSysctl(path_, **value)) return err;
  if (recovered) *recovered = **value;
  return RemoveRecord();
}

// Works out the value to remember first, then writes the switch, and sets previous_ only once that
// succeeded, so a failed first call leaves Enabled() false.
base::Error KernelForwarding::Enable() {
  auto found = base::ReadFile(path_);
  if (!found) return base::Errorf("read %s: %w", path_, found.error());
  std::string value(base::TrimSpace(*found));
  // A repeated call must not take its own "1" for the host's value. If the host had "0", the
  // second call reads "1" but still remembers "0", and Restore writes "0".
  std::optional<std::string> remembered = previous_;
  bool wrote_record = false;
  base::Error record_err;
  if (!remembered) {
    auto recorded = ReadRecord();
    // After a killed run the switch may read "1" while the record says "0"; the record wins and is
    // not rewritten. An unreadable record is treated like a missing one.
    if (recorded && recorded->has_value()) {
      remembered = std::move(**recorded);
    } else {
      remembered = value;
      // Recorded before switching on; forwarding goes on also when the record cannot be kept.
      if (!record_.empty()) {
        record_err = base::WriteFileAtomic(record_, value + "\n", 0600);
        wrote_record = !record_err;
      }
    }
  }
  // Written only when off: by the first call, or again when someone switched it off since.
  if (value != "1") {
    if (base::Error err = WriteSysctl(path_, "1")) {
      // Only a record written by this call is dropped; one from an earlier run still holds the
      // host's value.
      if (wrote_record) (void)RemoveRecord();
      return err;
    }
  }
  previous_ = std::move(remembered);
  // Forwarding is on and previous_ is set by now, so Restore works in spite of this error; what is
  // lost is the undo after a kill.
  if (record_err) return base::Errorf("record %s: %w", record_, record_err);
  return {};
}

base::Error KernelForwarding::Restore() {
  if (!previous_) return {};
  const std::string value = std::move(*previous_);
  // Cleared before the write, so Enabled() is false even if the write fails. The record then
  // stays, and the next Enable or Recover reads it.
  previous_.reset();
  // A remembered "1" means forwarding was on before Enable, so there is nothing to write back and
  // only the record is removed.
  if (value != "1") {
    if (base::Error err = WriteSysctl(path_, value)) return err;
  }
  return RemoveRecord();
}

EngineForwarding::EngineForwarding(std::string sysctl_path, std::string sysctl6_path)
    : kernel_(std::move(sysctl_path)), kernel6_(std::move(sysctl6_path)) {}

void EngineForwarding::SetEnabled(bool enabled) {
  std::lock_guard apply(apply_mu_);
  std::string ifname;
  bool wanted6;
  {
    std::lock_guard lock(mu_);
    enabled_ = enabled;
    wanted6 = Wanted6Locked();
    // The wish is stored by now, so without an interface it simply waits for InterfaceUp.
    if ((enabled == applied_ && wanted6 == applied6_) || if_.empty()) return;
    applied_ = enabled;
    applied6_ = wanted6;
    ifname = if_;
  }
  // Called after mu_ is released, because it locks mu_ itself and the mutex is not recursive.
  SyncTranslationsLocked();
  ApplyKernelLocked(ifname, enabled, wanted6);
  log::Info("tunnel.forwarding.applied",
            {{"interface", ifname}, {"enabled", enabled}, {"ipv6", wanted6}});
}

void EngineForwarding::SetIPv6(bool ipv6) {
  std::lock_guard apply(apply_mu_);
  std::string ifname;
  bool enabled, wanted6;
  {
    std::lock_guard lock(mu_);
    ipv6_ = ipv6;
    // IPv4 is passed on as it stands; a repeated Enable finds "1" and writes nothing.
    enabled = applied_;
    wanted6 = Wanted6Locked();
    // Setting IPv6 while forwarding is disabled ends here: both values are false, and a later
    // SetEnabled(true) turns on both switches.
    if (wanted6 == applied6_ || if_.empty()) return;
    applied6_ = wanted6;
    ifname = if_;
  }
  ApplyKernelLocked(ifname, enabled, wanted6);
  log::Info("tunnel.forwarding.applied",
            {{"interface", ifname}, {"enabled", enabled}, {"ipv6", wanted6}});
}

bool EngineForwarding::Enabled() const {
  std::lock_guard lock(mu_);
  return enabled_;
}

void EngineForwarding::SetKernelRecord(std::string record, std::string record6) {
  std::lock_guard apply(apply_mu_);
  for (auto [kernel, path] : {std::pair{&kernel_, &record}, std::pair{&kernel6_, &record6}}) {
    // The path must be set first, as Recover reads it. A failure for one family is logged and the
    // other is still tried.
    kernel->SetRecord(*path);
    std::optional<std::string> recovered;
    if (base::Error err = kernel->Recover(&recovered)) {
      log::Warn("tunnel.forwarding.recover_failed", {{"record", *path}, {"err", err}});
    } else if (recovered) {
      log::Info("tunnel.forwarding.recovered", {{"record", *path}, {"value", *recovered}});
    }
  }
}

void EngineForwarding::SetTranslationSource(TranslationSource source) {
  std::lock_guard lock(mu_);
  translation_source_ = std::move(source);
}

void EngineForwarding::SyncTranslations() {
  std::lock_guard apply(apply_mu_);
  SyncTranslationsLocked();
}

void EngineForwarding::InterfaceUp(const std::string& ifname) {
  std::lock_guard apply(apply_mu_);
  bool wanted, wanted6;
  {
    std::lock_guard lock(mu_);
    if_ = ifname;
    wanted = enabled_;
    wanted6 = Wanted6Locked();
  }
  ApplyLocked(ifname, wanted, wanted6);
}

// Unlike SetEnabled, it does not compare with what was applied, so Enable runs again and turns a
// switch back on that was turned off in the meantime.
void EngineForwarding::Reapply() {
  std::lock_guard apply(apply_mu_);
  std::string ifname;
  bool wanted, wanted6;
  {
    std::lock_guard lock(mu_);
    if (if_.empty()) return;
    ifname = if_;
    wanted = enabled_;
    wanted6 = Wanted6Locked();
  }
  ApplyLocked(ifname, wanted, wanted6);
}

void EngineForwarding::InterfaceDown() {
  std::lock_guard apply(apply_mu_);
  std::string ifname;
  {
    std::lock_guard lock(mu_);
    applied_ = false;
    applied6_ = false;
    // A moved-from string has no specified content, hence the clear: an empty if_ is what marks
    // that no interface is up. The wish in enabled_ stays for the next InterfaceUp.
    ifname = std::move(if_);
    if_.clear();
  }
  ApplyKernelLocked(ifname, false, false);
}

void EngineForwarding::ApplyLocked(const std::string& ifname, bool wanted, bool wanted6) {
  {
    std::lock_guard lock(mu_);
    applied_ = wanted;
    applied6_ = wanted6;
  }
  SyncTranslationsLocked();
  ApplyKernelLocked(ifname, wanted, wanted6);
  if (wanted) {
    log::Info("tunnel.forwarding.applied",
              {{"interface", ifname}, {"enabled", true}, {"ipv6", wanted6}});
  }
}

void EngineForwarding::SyncTranslationsLocked() {
  TranslationSource source;
  {
    std::lock_guard lock(mu_);
    if (!applied_ || if_.empty() || !translation_source_) return;
    // Copied so that it can be called without mu_. The source must not call back into methods that
    // take apply_mu_, such as SetEnabled, or it would deadlock.
    source = translation_source_;
  }
  // Read at every application; nothing on this system keeps or installs them.
  (void)source();
}

void EngineForwarding::ApplyKernelLocked(const std::string& ifname, bool wanted, bool wanted6) {
  // A failure is logged and does not stop the IPv6 switch from being handled.
  if (base::Error err = wanted ? kernel_.Enable() : kernel_.Restore()) {
    log::Warn("tunnel.forwarding.sysctl_failed",
              {{"interface", ifname}, {"family", "ipv4"}, {"enabled", wanted}, {"err", err}});
  }
  // Only a switch this run turned on is put back; one it never touched stays as it is.
  if (!wanted6 && !kernel6_.Enabled()) return;
  if (base::Error err = wanted6 ? kernel6_.Enable() : kernel6_.Restore()) {
    log::Warn("tunnel.forwarding.sysctl_failed",
              {{"interface", ifname}, {"family", "ipv6"}, {"enabled", wanted6}, {"err", err}});
  }
}

}  // namespace corvane::tunnel
