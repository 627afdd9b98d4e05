#pragma once
// Keeps a user's kubeconfig in step with the Kubernetes clusters offered to this device: one
// cluster, one context and one user entry per cluster under one entry name, each marked as
// Corvane's by an extension in its own mapping. Only marked entries are updated or pruned;
// the user's own entries, comments, key order and current-context are left as they are, and
// the file is replaced (atomically, mode kept) only when its encoding changes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::base {
class JsonWriter;
}

namespace corvane::kubeconfig {

// A Kubernetes cluster offered to this device.
struct Cluster {
  std::string id;              // "id"
  std::string name;            // "name"
  std::string server;          // "server"
  std::string ca_certificate;  // "ca_certificate"

  friend bool operator==(const Cluster&, const Cluster&) = default;
};

void WriteJson(base::JsonWriter& w, const Cluster& v);

struct Result {
  std::vector<std::string> synced;   // "synced", sorted
  std::vector<std::string> skipped;  // "skipped": names an unmarked entry already uses
  std::vector<std::string> removed;  // "removed": marked entries pruned
  bool changed = false;              // "changed": the file was replaced

  friend bool operator==(const Result&, const Result&) = default;
};

// The members of a Result inside an object the caller has begun.
void WriteResultMembers(base::JsonWriter& w, const Result& r);

// The kubeconfig's folder does not exist; it is never created here. Carried as an error's
// payload: err.As<ParentMissingError>().
struct ParentMissingError {
  std::string dir;
  std::string Error() const;
};
base::Error NewParentMissingError(std::string dir);

inline const base::Error ErrNoKubernetesCluster = base::Error::New("no Kubernetes Cluster");

// The extension name that marks Corvane's entries.
inline constexpr std::string_view kMarkerName = "corvane.net/managed";

// Writes every cluster and prunes marked entries of clusters no longer offered.
base::Result<Result> Sync(const std::string& path, const std::vector<Cluster>& clusters);
// Writes the one cluster that reference selects (by id, entry name or name) and prunes
// nothing.
base::Result<Result> SyncOne(const std::string& path, const std::vector<Cluster>& clusters,
                             std::string_view reference);

// What Sync does to a file's content, without the file: the new text, or none when nothing
// would be written.
base::Result<std::optional<std::string>> SyncText(std::string_view content,
                                                  const std::vector<Cluster>& clusters,
                                                  Result* result = nullptr);

// Before root writes its own kubeconfig: the path must not be a link, and no folder above it
// may be a link or changeable by anyone but root or uid.
base::Error RequireRootOnlyPath(const std::string& path, std::uint32_t uid);

// The entry-name form of a text: lower case, runs of other characters as one "-".
std::string Sanitize(std::string_view text);
// The entry names of clusters, in their order.
std::vector<std::string> EntryNames(const std::vector<Cluster>& clusters);

// A path cleaned lexically: repeated separators collapsed, "." removed, ".." resolved
// against the element before it, no trailing separator.
std::string CleanPath(std::string_view path);

}  // namespace corvane::kubeconfig
