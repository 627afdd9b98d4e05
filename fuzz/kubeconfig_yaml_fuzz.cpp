// libFuzzer target for kubeconfig editing: any text either is refused or, after a sync, reads
// back with every entry and key of the user's own exactly as before (comments included), and a
// second sync of the result changes nothing. Nothing may crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kubeconfig/kubeconfig.h"
#include "kubeconfig/yaml.h"

namespace {

using corvane::kubeconfig::Cluster;
using corvane::kubeconfig::kMarkerName;
using corvane::kubeconfig::yaml::Document;
using corvane::kubeconfig::yaml::Node;

const std::vector<Cluster>& Clusters() {
  static const std::vector<Cluster> kClusters = {
      {"c1a2b3c4", "Prod", "https://10.0.0.1:6443", "PEM\n"},
      {"f0e1", "staging", "https://[fd00::1]:443", ""},
      {"x9", "prod", "true", "0123"}};
  return kClusters;
}

bool Managed(const Node& item, std::string_view item_key) {
  if (!item.IsMapping()) return false;
  const int i = item.Find(item_key);
  if (i < 0) return false;
  const Node& inner = item.Value(static_cast<std::size_t>(i));
  const int e = inner.IsMapping() ? inner.Find("extensions") : -1;
  if (e < 0) return false;
  const Node& list = inner.Value(static_cast<std::size_t>(e));
  if (!list.IsSequence()) return false;
  for (const Node& el : list.children) {
    const int n = el.IsMapping() ? el.Find("name") : -1;
    if (n < 0) continue;
    const Node& name = el.Value(static_cast<std::size_t>(n));
    if (name.IsScalar() && name.value == kMarkerName) return true;
  }
  return false;
}

// The document without Corvane's items, and without sections that are then empty or null.
Document UserView(Document doc) {
  const std::pair<std::string_view, std::string_view> sections[] = {
      {"clusters", "cluster"}, {"contexts", "context"}, {"users", "user"}};
  for (const auto& [key, item_key] : sections) {
    Node* list = doc.root.Get(key);
    if (list == nullptr) continue;
    if (list->IsSequence()) {
      for (std::size_t i = 0; i < list->children.size();) {
        if (Managed(list->children[i], item_key)) {
          list->RemoveItem(i);
        } else {
          ++i;
        }
      }
    }
    if ((list->IsSequence() && list->children.empty()) || list->IsNull()) doc.root.Delete(key);
  }
  return doc;
}

}  // namespace

// libfyaml 0.7.12 keeps the text it formats for a scalar when the stream then fails (about 2
// KiB per such document); a fault of the library, not of this code.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfyaml.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace yaml = corvane::kubeconfig::yaml;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto before = yaml::Parse(text);
  if (before.ok() && before->has_value()) {
    // The encoder's output reads back the same, or the write would be refused.
    const std::string encoded = yaml::Encode(**before);
    auto again = yaml::Parse(encoded);
    if (again.ok() && again->has_value() && yaml::Equivalent(**before, **again) &&
        yaml::Encode(**again) != encoded) {
      std::abort();
    }
  }
  auto synced = corvane::kubeconfig::SyncText(text, Clusters());
  if (!synced.ok() || !synced->has_value()) return 0;
  if (!before.ok()) std::abort();  // a refused text must not be rewritten
  auto after = yaml::Parse(**synced);
  if (!after.ok() || !after->has_value()) std::abort();
  if (before->has_value() &&
      !yaml::Equivalent(UserView(std::move(**before)), UserView(std::move(**after)))) {
    std::abort();
  }
  auto second = corvane::kubeconfig::SyncText(**synced, Clusters());
  if (!second.ok() || second->has_value()) std::abort();
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  const std::string_view seeds[] = {
      "# head\napiVersion: v1\nclusters:\n- cluster:\n    server: https://u # note\n  name: prod\n"
      "contexts: []\ncurrent-context: prod\nkind: Config\nusers:\n# creds\n- name: me\n"
      "  user:\n    token: abc\n# tail\n",
      "clusters:\n- cluster:\n    extensions:\n    - name: corvane.net/managed\n      extension:\n"
      "        resource-id: old\n    insecure-skip-tls-verify: true\n  name: gone\n"
      "- name: prod-c1a2b3c4\n  cluster: {server: x}\nusers: ~\n",
      "{clusters: [{name: a, cluster: {server: s}}], kind: Config}\n",
      "a: |\n  literal\n   text\nb: >-\n  folded\nc: 'single ''q'''\nd: \"dq\\t\\u00e9\"\ne: !!str "
      "1\n",
      "users:\n  - name: x\n    user: {}\n  -\n  - [1, 2]\n",
      "",
      "---\n",
      "- a\n",
      "a: 1\n---\nb: 2\n",
  };
  std::vector<std::vector<std::uint8_t>> out;
  for (std::string_view s : seeds) out.emplace_back(s.begin(), s.end());
  return out;
}
