#include "runtime/translation_nat.h"

#include <unistd.h>

#include <chrono>
#include <utility>

#include "base/context.h"
#include "base/file.h"
#include "base/strings.h"
#include "runtime/nft.h"

namespace corvane::runtime {
namespace {}  // namespace

std::string TranslationNatScript(std::string_view tun, const base::Prefix& pool,
                                 const std::map<base::Addr, base::Addr>& mappings) {
  const std::string table(kTranslationTable);
  const std::string range = pool.Masked().String();
  const std::string iif = "iifname \"" + std::string(tun) + "\"";
  std::string elements;
  for (const auto& [virt, real] : mappings) {
    if (!virt.Is4() || !real.Is4() || !pool.Contains(virt)) continue;
    if (!elements.empty()) elements += ", ";
    elements += virt.String() + " : " + real.String();
  }
  // Declaring the table first makes the delete succeed when it does not exist yet; the file
  // is one transaction, so the old table stays when the new one is refused.
  std::string s = "table ip " + table + "\ndelete table ip " + table + "\n";
  s += "table ip " + table + " {\n";
  s += "  map translations {\n    type ipv4_addr : ipv4_addr\n";
  if (!elements.empty()) s += "    elements = { " + elements + " }\n";
  s += "  }\n";
  // After the gateway's own redirect (priority dstnat), which may claim a virtual address's
  // port first: the first chain to bind a connection's destination decides it.
  s += "  chain prerouting {\n    type nat hook prerouting priority dstnat + 10; policy accept;\n";
  s += "    " + iif + " ip daddr " + range + " dnat to ip daddr map @translations\n";
  s += "  }\n";
  // What the map did not translate keeps its virtual destination: it goes nowhere.
  s += "  chain forward {\n    type filter hook forward priority 0; policy accept;\n";
  s += "    " + iif + " ip daddr " + range + " drop\n";
  s += "  }\n";
  s += "  chain postrouting {\n    type nat hook postrouting priority srcnat; policy accept;\n";
  s += "    ct status dnat ct original ip daddr " + range + " oifname != \"" + std::string(tun) +
       "\" masquerade\n";
  s += "  }\n}\n";
  return s;
}

base::Error NftTranslationNat::Apply(const std::optional<base::Prefix>& pool,
                                     const std::map<base::Addr, base::Addr>& mappings) {
  std::lock_guard lk(mu_);
  if (known_ && pool == pool_ && (!pool || mappings == mappings_)) return {};
  known_ = false;
  if (!pool) {
    if (base::Error err = Nft({"add table ip " + std::string(kTranslationTable) +
                               "; delete table ip " + std::string(kTranslationTable)})) {
      // A table of this run's is tried again; a cleanup with nothing installed by this run is
      // not (it fails where nft is missing, and then no table can be left either).
      if (!installed_) {
        known_ = true;
        pool_.reset();
        mappings_.clear();
      }
      return err;
    }
    installed_ = false;
  } else {
    const std::string path = scratch_ + "/appc_translations.nft";
    if (base::Error err =
            base::WriteFileAtomic(path, TranslationNatScript(tun_, *pool, mappings))) {
      return err;
    }
    // From here on a table of ours may exist, whatever nft answers.
    installed_ = true;
    base::Error err = Nft({"-f", path});
    ::unlink(path.c_str());
    if (err) return err;
  }
  known_ = true;
  pool_ = pool;
  mappings_ = pool ? mappings : std::map<base::Addr, base::Addr>{};
  return {};
}

base::Error NftTranslationNat::Clear() {
  std::lock_guard lk(mu_);
  const bool installed = std::exchange(installed_, false);
  known_ = false;
  pool_.reset();
  mappings_.clear();
  base::Error err = Nft({"add table ip " + std::string(kTranslationTable) + "; delete table ip " +
                         std::string(kTranslationTable)});
  // A device that never translated (perhaps without nft at all) has nothing to report.
  return installed ? err : base::Error{};
}

}  // namespace corvane::runtime
