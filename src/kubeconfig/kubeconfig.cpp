/*
 * Turns a list of clusters into uniquely named entries and edits those entries into the YAML tree
 * of a kubeconfig. Sync and SyncOne compute the names with Entries and pass them to Write, which
 * resolves the path, reads the file, has Render produce the new text and replaces the file when
 * there is one. Render parses, lets Apply edit the tree, encodes it and reads the result back;
 * SyncText stops at that point and touches no file. Apply tells Corvane's items from the user's by
 * the marker inside each item, not by name alone. RequireRootOnlyPath is not called by the sync
 * functions, so a caller running as root has to call it first.
 */
#include "kubeconfig/kubeconfig.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "kubeconfig/yaml.h"

namespace corvane::kubeconfig {

namespace {

using yaml::Node;

constexpr std::size_t kMaxFileSize = 16 * 1024 * 1024;

// ---- names ----

locale_t Utf8Locale() {
  // Created once on first use and kept for the life of the process. Using an own locale object
  // makes the result independent of the process locale. If newlocale fails this is zero, and the
  // callers then leave non-ASCII letters as they are.
  static const locale_t kLoc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return kLoc;
}

char32_t LowerRune(char32_t r) {
  // ASCII is converted without the locale, so plain names fold the same way even where C.UTF-8
  // can't be loaded.
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  const locale_t loc = Utf8Locale();
  return loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc)) : r;
}

char32_t UpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  const locale_t loc = Utf8Locale();
  return loc ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc)) : r;
}

std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  while (!s.empty()) {
    // Progress depends on DecodeRune reporting a size of at least one byte for non-empty text.
    const base::DecodedRune d = base::DecodeRune(s);
    out.push_back(d.rune);
    s.remove_prefix(d.size);
  }
  return out;
}

// Equal under simple case folding.
bool EqualFold(std::string_view a, std::string_view b) {
  const std::vector<char32_t> ra = Runes(a), rb = Runes(b);
  // Characters are counted, not bytes, because the two cases of a letter can differ in UTF-8
  // length: U+023A takes two bytes and its lower case U+2C65 three. Folding is one to one, so "ß"
  // doesn't equal "ss".
  if (ra.size() != rb.size()) return false;
  for (std::size_t i = 0; i < ra.size(); ++i) {
    if (ra[i] == rb[i]) continue;
    // Agreement in either direction is enough. The two lower-case Greek sigmas stay different when
    // lowered but share one upper-case form.
    if (LowerRune(ra[i]) != LowerRune(rb[i]) && UpperRune(ra[i]) != UpperRune(rb[i])) return false;
  }
  return true;
}

// Appends the sanitized id to base, cut to n characters, or whole when n is 0. Base "dev", id
// "A1B2C3D4E5" and n = 8 give "dev-a1b2c3d4"; an empty base gives "corvane-a1b2c3d4". Sanitize
// returns ASCII, so the cut can't split a character.
std::string WithIDSuffix(const std::string& base, std::string_view id, std::size_t n) {
  std::string sid = Sanitize(id);
  if (n > 0 && n < sid.size()) sid.resize(n);
  return (base.empty() ? std::string("corvane") : base) + "-" + sid;
}

struct Entry {
  std::string name;
  Cluster cluster;
};

// Names the clusters in two rounds and keeps their order, so entries[i], bases[i] and clusters[i]
// belong together. All counts are complete before they are used in the next step, which keeps the
// names independent of list order.
std::vector<Entry> Entries(const std::vector<Cluster>& clusters) {
  std::vector<std::string> bases;
  std::map<std::string, int> base_count;
  for (const Cluster& c : clusters) {
    bases.push_back(Sanitize(c.name));
    ++base_count[bases.back()];
  }
  std::vector<Entry> entries;
  std::map<std::string, int> name_count;
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    std::string name = bases[i];
    // A base name that is unique and not empty is used as it is. Clusters "Dev" and "dev" share
    // the base "dev", so both get the first eight characters of their ids, and neither keeps the
    // short name.
    if (name.empty() || base_count[bases[i]] > 1) name = WithIDSuffix(bases[i], clusters[i].id, 8);
    ++name_count[name];
    entries.push_back({std::move(name), clusters[i]});
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Names can still clash when two ids begin with the same eight characters, or when a cluster's
    // own name looks like another's suffixed one. Each holder of such a name then gets the full
    // id, built from the base again so that the suffix isn't doubled.
    if (name_count[entries[i].name] > 1) {
      entries[i].name = WithIDSuffix(bases[i], clusters[i].id, 0);
    }
  }
  return entries;
}

std::string SortedNames(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const Entry& e : entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return base::Join(names, ", ");
}

// Looks for the strong identifiers in the whole list before trying display names, so an id or
// entry name wins over another cluster's display name. The id must match exactly; names match in
// any case.
base::Result<Entry> Match(const std::vector<Entry>& entries, std::string_view r) {
  for (const Entry& e : entries) {
    if (e.cluster.id == r || EqualFold(e.name, r)) return e;
  }
  // Display names may be shared, so all hits are collected before deciding. With two clusters
  // called "Dev", the reference "dev" ends in an error listing both suffixed entry names.
  std::vector<Entry> found;
  for (const Entry& e : entries) {
    if (EqualFold(e.cluster.name, r) || EqualFold(Sanitize(e.cluster.name), r)) found.push_back(e);
  }
  if (found.size() == 1) return found[0];
  if (found.size() > 1) {
    return base::Error::New(
        base::Sprintf("%s matches several Kubernetes Clusters; use one of these names: %s",
                      base::Quote(r), SortedNames(found)));
  }
  // The not-found errors carry ErrNoKubernetesCluster as their cause, so callers can tell them
  // from an ambiguous reference. An empty list leaves out the "available" part.
  if (entries.empty()) {
    return base::Error::WithCause(
        base::Sprintf("%s named %s", ErrNoKubernetesCluster.Message(), base::Quote(r)),
        ErrNoKubernetesCluster);
  }
  return base::Error::WithCause(
      base::Sprintf("%s named %s (available: %s)", ErrNoKubernetesCluster.Message(), base::Quote(r),
                    SortedNames(entries)),
      ErrNoKubernetesCluster);
}

// ---- the document ----

struct Section {
  std::string_view key;
  std::string_view item_key;
};
// Pairs each top-level list with the key of the mapping inside its items. SetFields treats an
// item_key other than "cluster" and "context" as a user, so a new section needs a branch there as
// well.
constexpr Section kSections[] = {
    {"clusters", "cluster"}, {"contexts", "context"}, {"users", "user"}};

// The returned pointer refers into item and dies with it or when its children change. Null covers
// an item that isn't a mapping, has no name or has a name that isn't a scalar.
const Node* ScalarName(const Node& item) {
  if (!item.IsMapping()) return nullptr;
  const int i = item.Find("name");
  if (i < 0) return nullptr;
  const Node& v = item.Value(static_cast<std::size_t>(i));
  return v.IsScalar() ? &v : nullptr;
}

// Follows item, item_key, extensions and then a list element named kMarkerName. A missing or oddly
// shaped step counts as unmarked, so malformed items are treated as the user's and are neither
// updated nor pruned.
bool IsManaged(const Node& item, std::string_view item_key) {
  if (!item.IsMapping()) return false;
  const int i = item.Find(item_key);
  if (i < 0) return false;
  const Node& inner = item.Value(static_cast<std::size_t>(i));
  if (!inner.IsMapping()) return false;
  const int e = inner.Find("extensions");
  if (e < 0) return false;
  const Node& list = inner.Value(static_cast<std::size_t>(e));
  if (!list.IsSequence()) return false;
  for (const Node& el : list.children) {
    const Node* name = ScalarName(el);
    if (name && name->value == kMarkerName) return true;
  }
  return false;
}

// Records the cluster id under the marker extension. An existing marker element is updated in
// place, so other extensions in the list and a repeated sync leave the list's length alone.
void SetMarker(Node& inner, const std::string& id) {
  Node* list = inner.Get("extensions");
  if (list == nullptr || !list->IsSequence()) {
    inner.Set("extensions", Node::Sequence());
    // Fetched again because Set may insert into the mapping's children and move them.
    list = inner.Get("extensions");
  }
  for (Node& el : list->children) {
    const Node* name = ScalarName(el);
    if (!name || name->value != kMarkerName) continue;
    Node* ext = el.Get("extension");
    if (ext == nullptr || !ext->IsMapping()) {
      el.Set("extension", Node::Mapping());
      ext = el.Get("extension");
    }
    ext->Set("resource-id", Node::String(id));
    return;
  }
  Node el = Node::Mapping();
  el.Set("name", Node::String(kMarkerName));
  Node ext = Node::Mapping();
  ext.Set("resource-id", Node::String(id));
  el.Set("extension", std::move(ext));
  list->children.push_back(std::move(el));
}

// Writes just the keys Corvane owns, so other settings in the same mapping, such as a context's
// namespace, survive an update.
void SetFields(Node& inner, const Section& section, const Entry& entry) {
  if (section.item_key == "cluster") {
    inner.Set("server", Node::String(entry.cluster.server));
    inner.Set("certificate-authority-data",
              Node::String(base::Base64Encode(entry.cluster.ca_certificate)));
    // A certificate file or a switch that turns verification off would conflict with the inline
    // certificate set above, so both are dropped.
    inner.Delete("certificate-authority");
    inner.Delete("insecure-skip-tls-verify");
  } else if (section.item_key == "context") {
    // Cluster and user are referred to by the entry's own name, the one Upsert gives the items in
    // the other two lists. The three items only work when written together.
    inner.Set("cluster", Node::String(entry.name));
    inner.Set("user", Node::String(entry.name));
  } else {
    // The daemon never writes a real credential into a kubeconfig.
    inner.Set("token", Node::String("unused"));
  }
}

// Updates the first item named like the entry, or appends a new one. Apply calls this after ruling
// out unmarked items with that name, so the duplicates dropped here are marked ones.
void Upsert(Node& list, const Section& section, const Entry& entry) {
  Node* target = nullptr;
  std::size_t target_index = 0;
  for (std::size_t i = 0; i < list.children.size();) {
    const Node* name = ScalarName(list.children[i]);
    if (name && name->value == entry.name) {
      if (target == nullptr) {
        target_index = i;
        target = &list.children[i];
      } else {
        // The next item moves into slot i after the removal, so i must not advance. For the names
        // a, b, a, a the item at 0 is kept and slot 2 is removed twice.
        list.RemoveItem(i);
        target = &list.children[target_index];
        continue;
      }
    }
    ++i;
  }
  if (target == nullptr) {
    Node item = Node::Mapping();
    item.Set("name", Node::String(entry.name));
    list.children.push_back(std::move(item));
    target = &list.children.back();
  }
  // A newly appended item has just its name at this point and gets its inner mapping here.
  Node* inner = target->Get(section.item_key);
  if (inner == nullptr || !inner->IsMapping()) {
    target->Set(section.item_key, Node::Mapping());
    inner = target->Get(section.item_key);
  }
  SetFields(*inner, section, entry);
  SetMarker(*inner, entry.cluster.id);
}

// Edits root in place and reports what happened to each name. The caller decides from the encoded
// text whether anything changed, so Result::changed isn't set here.
base::Result<Result> Apply(Node& root, const std::vector<Entry>& entries, bool prune) {
  // A section that is there but not a list fails the write before anything changes.
  for (const Section& s : kSections) {
    const Node* v = root.Get(s.key);
    // A section with a null value, as in "users:" with nothing after it, passes and is replaced by
    // a list when an entry is written.
    if (v != nullptr && !v->IsNull() && !v->IsSequence()) {
      return base::Error::New(base::Sprintf("%s isn't a list", s.key));
    }
  }
  // Looks the list up anew on each call, because root.Set and root.Delete shift the root's
  // children and make earlier pointers invalid.
  auto present = [&root](const Section& s) -> Node* {
    Node* v = root.Get(s.key);
    return (v != nullptr && v->IsSequence()) ? v : nullptr;
  };
  // One unmarked item in one section blocks the whole entry. A user's own context "dev" keeps
  // Corvane from writing a cluster or user "dev" too, since the three share a name.
  auto collides = [&](const std::string& name) {
    for (const Section& s : kSections) {
      const Node* list = present(s);
      if (list == nullptr) continue;
      for (const Node& item : list->children) {
        const Node* n = ScalarName(item);
        if (n && n->value == name && !IsManaged(item, s.item_key)) return true;
      }
    }
    return false;
  };

  Result result;
  std::set<std::string> kept;
  for (const Entry& entry : entries) {
    // Decided before the first section is touched, so an entry is written to all three lists or to
    // none. A skipped name isn't added to kept, so pruning also removes marked items left under
    // it.
    if (collides(entry.name)) {
      result.skipped.push_back(entry.name);
      continue;
    }
    for (const Section& s : kSections) {
      Node* list = present(s);
      if (list == nullptr) {
        root.Set(s.key, Node::Sequence());
        list = root.Get(s.key);
      }
      Upsert(*list, s, entry);
    }
    kept.insert(entry.name);
    result.synced.push_back(entry.name);
  }
  if (prune) {
    // A set, because one entry is usually removed from three lists and should be reported once, in
    // sorted order.
    std::set<std::string> removed;
    for (const Section& s : kSections) {
      Node* list = present(s);
      // A list that was already empty stays in the file; the deletion below applies to lists that
      // pruning has emptied.
      if (list == nullptr || list->children.empty()) continue;
      for (std::size_t i = 0; i < list->children.size();) {
        const Node& item = list->children[i];
        const Node* n = ScalarName(item);
        // A copy, since RemoveItem destroys the item that holds the name. A marked item without a
        // usable name gets the empty string, which no entry name equals, and is pruned.
        const std::string name = n ? n->value : std::string();
        if (IsManaged(item, s.item_key) && !kept.contains(name)) {
          removed.insert(name);
          list->RemoveItem(i);
          continue;
        }
        ++i;
      }
      if (list->children.empty()) root.Delete(s.key);
    }
    result.removed.assign(removed.begin(), removed.end());
  }
  std::sort(result.synced.begin(), result.synced.end());
  std::sort(result.skipped.begin(), result.skipped.end());
  return result;
}

// Starting point for content that is empty or null. Render also takes its "before" text from this
// tree, so syncing no clusters to a missing file writes nothing and creates no file.
yaml::Document NewDocument() {
  yaml::Document doc;
  doc.root = Node::Mapping();
  doc.root.Set("apiVersion", Node::String("v1"));
  doc.root.Set("kind", Node::String("Config"));
  return doc;
}

// ---- files ----

struct Existing {
  std::string content;
  // Used for a file that doesn't exist yet: readable and writable by its owner alone.
  mode_t mode = 0600;
  bool exists = false;
};

base::Result<Existing> ReadExisting(const std::string& path) {
  auto read = base::ReadRegularFile(path, kMaxFileSize);
  if (!read.ok()) return read.error();
  Existing ex;
  // Success without a value leaves the defaults: no content, exists false and mode 0600. Render
  // then starts from NewDocument.
  if (!*read) return ex;
  ex.exists = true;
  ex.content = std::move((*read)->content);
  ex.mode = (*read)->mode;
  return ex;
}

std::string Basename(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Returns "/a" for "/a/b", "/" for "/b" and "." for "b". Both "/" and "." are their own parents,
// which is what ends the climb in RequireRootOnlyPath.
std::string Parent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// For a file called config the last argument is ".config.corvane-".
base::Error Replace(const std::string& path, std::string_view data, mode_t mode) {
  return base::ReplaceFile(path, data, mode, "." + Basename(path) + ".corvane-");
}

struct Rendered {
  std::optional<std::string> text;  // none: nothing to write
  Result result;
};

// The edit of content, checked to read back as exactly the edited document.
base::Result<Rendered> Render(std::string_view content, const std::vector<Entry>& entries,
                              bool prune) {
  auto parsed = yaml::Parse(content);
  if (!parsed.ok()) return parsed.error();
  yaml::Document doc = parsed->has_value() ? std::move(**parsed) : NewDocument();
  // Taken from the parsed tree and not from content, so a layout that the encoder would write
  // differently isn't by itself a reason to replace the file.
  const std::string before = yaml::Encode(doc);
  auto applied = Apply(doc.root, entries, prune);
  if (!applied.ok()) return applied.error();
  Rendered out{std::nullopt, std::move(*applied)};
  std::string after = yaml::Encode(doc);
  if (after == before || after == content) return out;
  // The user's own content must come through unchanged.
  auto reread = yaml::Parse(after);
  // Comments are compared along with values, so text in which a comment would be read back on a
  // different node is refused too.
  if (!reread.ok() || !reread->has_value() || !yaml::Equivalent(**reread, doc)) {
    return base::Error::WithCause(
        std::string(yaml::ErrUnsupported.Message()) +
            " (its layout can't be written back unchanged); Corvane left it as it is",
        yaml::ErrUnsupported);
  }
  out.text = std::move(after);
  return out;
}

// Nothing is written before the new text has been rendered and checked, so a failure up to that
// point leaves the file as it was.
base::Result<Result> Write(const std::string& p, const std::vector<Entry>& entries, bool prune) {
  std::string path = p;
  // Resolving links first makes the replacement happen at the target; replacing p itself would
  // turn a linked kubeconfig into a regular file. ENOENT means there is nothing to resolve and p
  // is used as given.
  if (char* real = ::realpath(p.c_str(), nullptr)) {
    path = real;
    std::free(real);
  } else if (errno != ENOENT) {
    return base::Error::Wrap("resolve " + p, base::Error::FromErrno(errno));
  }
  auto existing = ReadExisting(path);
  if (!existing.ok()) return existing.error();
  auto rendered = Render(existing->content, entries, prune);
  if (!rendered.ok()) return base::Error::Wrap(path, rendered.error());
  // Returns before the folder check, so a missing folder is reported just when there is something
  // to write.
  if (!rendered->text) return std::move(rendered->result);
  if (!existing->exists) {
    const std::string dir = Parent(path);
    struct stat st {};
    // Other stat failures are left for Replace to report.
    if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) return NewParentMissingError(dir);
  }
  if (base::Error err = Replace(path, *rendered->text, existing->mode)) return err;
  rendered->result.changed = true;
  return std::move(rendered->result);
}

}  // namespace

void WriteJson(base::JsonWriter& w, const Cluster& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("name", v.name);
  w.Member("server", v.server);
  w.Member("ca_certificate", v.ca_certificate);
  w.EndObject();
}

// Empty lists are left out, while "changed" is written in every case.
void WriteResultMembers(base::JsonWriter& w, const Result& r) {
  if (!r.synced.empty()) w.Key("synced").Strings(r.synced);
  if (!r.skipped.empty()) w.Key("skipped").Strings(r.skipped);
  if (!r.removed.empty()) w.Key("removed").Strings(r.removed);
  w.Member("changed", r.changed);
}

std::string ParentMissingError::Error() const {
  return dir + " doesn't exist yet; run kubectl once or create the folder, then try again";
}

base::Error NewParentMissingError(std::string dir) {
  ParentMissingError e{std::move(dir)};
  // The text is built before e is moved into the error, since Error() reads its dir.
  std::string text = e.Error();
  return base::Error::WithValue(std::move(e), std::move(text));
}

// "My Cluster (EU)" becomes "my-cluster-eu": the space and the " (" each turn into one "-", and
// the one made from ")" is trimmed. Dashes already in the text are kept one by one, so "a - b"
// gives "a---b".
std::string Sanitize(std::string_view text) {
  std::string out;
  bool other = false;
  while (!text.empty()) {
    const base::DecodedRune d = base::DecodeRune(text);
    text.remove_prefix(d.size);
    // DecodeRune's error rune with a size of at most one means invalid bytes; a larger size means
    // the character was really in the text. Both end up as "-".
    const bool valid = !(d.rune == base::kRuneError && d.size <= 1);
    const char32_t r = valid ? LowerRune(d.rune) : base::kRuneError;
    if (r == '-' || r == '.' || (r >= '0' && r <= '9') || (r >= 'a' && r <= 'z')) {
      out += static_cast<char>(r);
      other = false;
    } else if (!other) {
      out += '-';
      other = true;
    }
  }
  const std::size_t first = out.find_first_not_of('-');
  // Text with nothing usable, such as "!!!", gives an empty string, and Entries then builds the
  // name from the id.
  if (first == std::string::npos) return {};
  const std::size_t last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

base::Result<std::optional<std::string>> SyncText(std::string_view content,
                                                  const std::vector<Cluster>& clusters,
                                                  Result* result) {
  auto rendered = Render(content, Entries(clusters), true);
  if (!rendered.ok()) return rendered.error();
  // The changed member stays false here because Write is what sets it; callers look at whether
  // text was returned.
  if (result != nullptr) *result = rendered->result;
  return std::move(rendered->text);
}

// Names depend on the whole list: a second cluster with the same base name changes the first one's
// name too. Pass the same list as to Sync to get matching names.
std::vector<std::string> EntryNames(const std::vector<Cluster>& clusters) {
  std::vector<std::string> names;
  for (Entry& e : Entries(clusters)) names.push_back(std::move(e.name));
  return names;
}

base::Result<Result> Sync(const std::string& path, const std::vector<Cluster>& clusters) {
  return Write(path, Entries(clusters), true);
}

base::Result<Result> SyncOne(const std::string& path, const std::vector<Cluster>& clusters,
                             std::string_view reference) {
  // Names are computed over all clusters before one is picked, so the entry gets the same name as
  // in a full Sync. Naming the chosen cluster alone could give "dev" where Sync writes
  // "dev-a1b2c3d4".
  auto entry = Match(Entries(clusters), reference);
  if (!entry.ok()) return entry.error();
  // Pruning must stay off, because the other clusters' entries aren't in this list and would be
  // removed as no longer offered.
  return Write(path, {*entry}, false);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  for (const std::string& part : base::Split(path, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Drops the previous element unless that is itself an unresolved "..". "a/../../b" becomes
      // "../b", while "/../b" becomes "/b" because nothing lies above the root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  out += base::Join(parts, "/");
  return out.empty() ? "." : out;
}

base::Error RequireRootOnlyPath(const std::string& path, std::uint32_t uid) {
  const std::string clean = CleanPath(path);
  auto refuse = [&clean](const std::string& reason) {
    return base::Error::New(base::Sprintf(
        "%s: %s; Corvane updates root's kubeconfig only where only root can change the path. "
        "Run corvane as the user who owns the file",
        clean, reason));
  };
  struct stat st {};
  // lstat looks at the link itself, where stat would follow it. A file that doesn't exist yet
  // passes.
  if (::lstat(clean.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return refuse("it's a symbolic link");
  }
  std::string dir = Parent(clean);
  // Checks each folder up to the top: for "/root/.kube/config" these are "/root/.kube", "/root"
  // and "/". A folder that doesn't exist is passed over, and those above it are still checked.
  for (;;) {
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno != ENOENT) return base::Error::Wrap("lstat " + dir, base::Error::FromErrno(errno));
    } else if (S_ISLNK(st.st_mode)) {
      // The owner must be root or uid, and the write bits for group and others (0022) must be
      // clear. A folder with mode 0755 passes; one with 1777 is refused, as the sticky bit isn't
      // considered.
      return refuse(dir + " is a symbolic link");
    } else if ((st.st_uid != 0 && st.st_uid != uid) || (st.st_mode & 0022) != 0) {
      return refuse(dir + " can be changed by another user");
    }
    const std::string up = Parent(dir);
    if (up == dir) break;
    dir = up;
  }
  return {};
}

}  // namespace corvane::kubeconfig
