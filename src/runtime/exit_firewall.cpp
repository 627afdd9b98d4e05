/*
 * Turns client and protected prefixes into an nftables script and loads it with nft, so the
 * kernel's table follows the last Apply that worked. ExitFirewallScript only builds text; the
 * NftExitFirewall methods load it or delete the table, one at a time under mu_. installed_ records
 * that there is a table to delete, while ready_ says whether the latest Apply went through, so
 * after a failed replacement the first can be true and the second false.
 */
#include "runtime/exit_firewall.h"

#include <unistd.h>

#include <set>

#include "base/file.h"
#include "base/netip.h"
#include "runtime/nft.h"

namespace corvane::runtime {
namespace {

std::string PrefixSet(const std::vector<std::string>& texts) {
  std::set<std::string> unique;
  for (const std::string& t : texts) {
    std::string cidr = t;
    if (cidr.find('/') == std::string::npos) cidr += "/32";
    auto p = base::ParsePrefix(cidr);
    if (p.ok() && p->Addr().Is4()) unique.insert(p->Masked().String());
  }
  std::string out;
  for (const std::string& p : unique) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

}  // namespace

std::string ExitFirewallScript(std::string_view tun,
                               const std::vector<std::string>& protected_prefixes,
                               const std::vector<std::string>& client_prefixes) {
  const std::string table(kExitFirewallTable);
  const std::string clients = PrefixSet(client_prefixes);
  const std::string protect = PrefixSet(protected_prefixes);
  const std::string iif = "iifname \"" + std::string(tun) + "\"";
  // Declaring the table first makes the delete succeed when it does not exist yet.
  std::string s = "table ip " + table + "\ndelete table ip " + table + "\n";
  s += "table ip " + table + " {\n";
  s += "  chain forward {\n    type filter hook forward priority 0; policy accept;\n";
  // nft doesn't accept an empty { }, so a rule is left out when a set it needs has no entries.
  if (!clients.empty()) {
    if (!protect.empty()) {
      // Must stay ahead of the accept below, because the first matching verdict ends the chain.
      s += "    " + iif + " ip saddr { " + clients + " } ip daddr { " + protect + " } drop\n";
    }
    s += "    " + iif + " ip saddr { " + clients + " } accept\n";
    s += "    oifname \"" + std::string(tun) + "\" ct state established,related accept\n";
  }
  s += "  }\n";
  s += "  chain postrouting {\n    type nat hook postrouting priority srcnat; policy accept;\n";
  if (!clients.empty()) {
    s += "    ip saddr { " + clients + " } oifname != \"" + std::string(tun) + "\" masquerade\n";
  }
  s += "  }\n}\n";
  return s;
}

base::Error NftExitFirewall::Apply(const std::vector<std::string>& protected_prefixes,
                                   const std::vector<std::string>& client_prefixes) {
  std::lock_guard lk(mu_);
  const std::string path = scratch_ + "/exit_firewall.nft";
  if (base::Error err = base::WriteFileAtomic(
          path, ExitFirewallScript(tun_, protected_prefixes, client_prefixes))) {
    ready_ = false;
    return err;
  }
  base::Error err = Nft({"-f", path});
  ::unlink(path.c_str());
  // A failed replacement leaves the previous table (nft applies a file atomically).
  if (err) {
    // installed_ keeps its value, so Clear still deletes a table from an earlier Apply.
    ready_ = false;
    return err;
  }
  installed_ = true;
  ready_ = true;
  return {};
}

base::Error NftExitFirewall::Clear() {
  std::lock_guard lk(mu_);
  ready_ = false;
  if (!installed_) return {};
  if (base::Error err = Nft({"delete", "table", "ip", std::string(kExitFirewallTable)})) return err;
  // Not reached when the delete fails, so a later Clear tries again.
  installed_ = false;
  return {};
}

base::Error NftExitFirewall::RemoveLeftover() {
  std::lock_guard lk(mu_);
  const std::string table(kExitFirewallTable);
  if (Nft({"list", "table", "ip", table})) return {};
  if (base::Error err = Nft({"delete", "table", "ip", table})) return err;
  installed_ = false;
  ready_ = false;
  return {};
}

}  // namespace corvane::runtime
