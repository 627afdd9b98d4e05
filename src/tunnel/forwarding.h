#pragma once
// The kernel's forwarding switches of the process's network namespace: IPv4's on while an
// engine on its own TUN forwards between the tunnel and the host's networks (a subnet router),
// IPv6's too while it also routes IPv6 prefixes; each put back as it was found when forwarding
// ends, also by the next run after a kill. What passes is still decided by the engine's routes
// and packet filter. IPv6's switch is left alone otherwise: while it is on, the host no longer
// takes router advertisements on its interfaces.
//
// EngineForwarding is the engine's forwarding owner: the wish, and its application on a
// running own interface (the switch and the address translations).

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/netip.h"

namespace corvane::tunnel {

inline constexpr std::string_view kIPv4ForwardingPath = "/proc/sys/net/ipv4/ip_forward";
inline constexpr std::string_view kIPv6ForwardingPath = "/proc/sys/net/ipv6/conf/all/forwarding";

// The files in the daemon's state folder that keep the values found while forwarding is on.
inline constexpr std::string_view kKernelForwardingRecord = "ip_forward.saved";
inline constexpr std::string_view kKernelForwarding6Record = "ipv6_forward.saved";

// Not thread-safe: its owner serialises the calls.
class KernelForwarding {
 public:
  explicit KernelForwarding(std::string path = std::string(kIPv4ForwardingPath))
      : path_(std::move(path)) {}

  // From now on Enable writes the value it found to record (0600) before switching on, and
  // Restore removes it after switching back, so a run killed in between can be undone by the
  // next one (Recover).
  void SetRecord(std::string record) { record_ = std::move(record); }
  // Puts back the value a killed run recorded and removes the record; nothing when there is
  // none or forwarding is on here. recovered: the value written back, if any.
  base::Error Recover(std::optional<std::string>* recovered = nullptr);

  // Turns forwarding on; the first call since the last Restore remembers the value found
  // (a killed run's record, when there is one: that is the value the host had).
  base::Error Enable();
  // Writes back the remembered value, when Enable changed it; nothing otherwise.
  base::Error Restore();
  bool Enabled() const { return previous_.has_value(); }

 private:
  // The recorded value; none without a record. A record that is not a small number is an
  // error and is removed.
  base::Result<std::optional<std::string>> ReadRecord() const;
  base::Error RemoveRecord() const;

  const std::string path_;
  std::string record_;  // empty: no record kept
  // The value found by the first Enable ("0", "1"); none while not enabled.
  std::optional<std::string> previous_;
};

// The app connector's address translations (virtual -> real) as the engine reads them.
using TranslationSource = std::function<std::map<base::Addr, base::Addr>()>;

// Locks: apply_mu_ serialises applications (and guards the switch); mu_ guards the wish and the
// interface, taken after apply_mu_ when both are held. The translation source is called under
// apply_mu_ alone, so it may read Enabled().
class EngineForwarding {
 public:
  explicit EngineForwarding(std::string sysctl_path = std::string(kIPv4ForwardingPath),
                            std::string sysctl6_path = std::string(kIPv6ForwardingPath));
  EngineForwarding(const EngineForwarding&) = delete;
  EngineForwarding& operator=(const EngineForwarding&) = delete;

  // The wish is kept; on an interface a change is applied at once.
  void SetEnabled(bool enabled);
  bool Enabled() const;
  // Whether forwarding, while enabled, covers IPv6 too; kept and applied like the wish.
  void SetIPv6(bool ipv6);
  // See Engine::SetKernelForwardingRecord.
  void SetKernelRecord(std::string record, std::string record6);
  void SetTranslationSource(TranslationSource source);
  // Reads the translations again while forwarding is applied.
  void SyncTranslations();

  // An own interface came up: forwarding is applied on it as wished.
  void InterfaceUp(const std::string& ifname);
  // Applies the wish again on the interface (after its listen port changed).
  void Reapply();
  // The interface goes down: the switch is put back, nothing is applied any more.
  void InterfaceDown();

 private:
  // Records wanted as applied, reads the translations and sets the switches; apply_mu_ held.
  void ApplyLocked(const std::string& ifname, bool wanted, bool wanted6);
  void SyncTranslationsLocked();
  // The kernel's forwarding switches to match wanted; apply_mu_ held.
  void ApplyKernelLocked(const std::string& ifname, bool wanted, bool wanted6);
  // What the wish asks of IPv6's switch; mu_ held.
  bool Wanted6Locked() const { return enabled_ && ipv6_; }

  mutable std::mutex mu_;
  bool enabled_ = false;
  bool ipv6_ = false;
  bool applied_ = false;
  bool applied6_ = false;
  std::string if_;
  TranslationSource translation_source_;

  std::mutex apply_mu_;
  // The namespace's forwarding switches while forwarding is applied.
  KernelForwarding kernel_;
  KernelForwarding kernel6_;
};

}  // namespace corvane::tunnel
