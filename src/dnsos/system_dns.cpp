#include "dnsos/system_dns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/value.hpp>
#include <cerrno>
#include <mutex>
#include <optional>

#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/log.h"
#include "dnsos/capture.h"
#include "dnsos/message.h"
#include "dnsos/resolved_bus.h"

namespace corvane::dnsos {

namespace {

namespace log = base::log;

// The first line of every resolv.conf this code writes, naming the program that wrote it: a
// file starting with it is ours, whatever domains it lists (also one written just before a
// crash), whichever of the programs wrote it.
std::string Marker(std::string_view writer) {
  return "# Written by " + std::string(writer) +
         " while it runs; the previous file comes back when it stops.\n";
}
constexpr std::string_view kWriters[] = {"corvane-sdwan", "corvane-extension"};

// What is at the resolv.conf path.
struct Existing {
  std::string kind;  // "file", "symlink" or "absent"
  mode_t mode = 0644;
  std::string content;
  std::string target;
};

base::Result<Existing> Inspect(const std::string& path) {
  Existing e;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      e.kind = "absent";
      return e;
    }
    return base::Errorf("stat %s: %w", path, base::Error::FromErrno(errno));
  }
  if (S_ISLNK(st.st_mode)) {
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return base::Errorf("readlink %s: %w", path, base::Error::FromErrno(errno));
    target.resize(static_cast<std::size_t>(n));
    e.kind = "symlink";
    e.target = std::move(target);
    // What it points at decides whether resolved manages the file.
    if (auto text = base::ReadFile(path)) e.content = std::move(*text);
    return e;
  }
  if (!S_ISREG(st.st_mode)) return base::Errorf("%s is not a regular file", path);
  auto text = base::ReadFile(path);
  if (!text) return text.error();
  e.kind = "file";
  e.mode = st.st_mode & 07777;
  e.content = std::move(*text);
  return e;
}

bool Ours(const Existing& e) {
  if (e.kind != "file") return false;
  return std::any_of(std::begin(kWriters), std::end(kWriters),
                     [&](std::string_view w) { return e.content.starts_with(Marker(w)); });
}

bool Same(const Existing& a, const Existing& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == "symlink") return a.target == b.target;
  if (a.kind == "file") return a.content == b.content;
  return true;
}

// Replaces the file's content: atomically where possible; in place where the path is a mount
// point (a bind-mounted resolv.conf in containers and namespaces cannot be renamed over).
base::Error ReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
  base::Error err = base::WriteFileAtomic(path, data, mode);
  if (!err || !err.IsErrno(EBUSY)) return err;
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Errorf("open %s: %w", path, base::Error::FromErrno(errno));
  for (std::string_view rest = data; !rest.empty();) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return base::Errorf("write %s: %w", path, base::Error::FromErrno(e));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return base::Errorf("sync %s: %w", path, base::Error::FromErrno(e));
  }
  if (::close(fd) != 0) return base::Errorf("close %s: %w", path, base::Error::FromErrno(errno));
  return {};
}

base::Error PutBack(const std::string& path, const Existing& original) {
  if (original.kind == "file") return ReplaceFile(path, original.content, original.mode);
  if (original.kind == "absent") {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return base::Errorf("remove %s: %w", path, base::Error::FromErrno(errno));
    return {};
  }
  // A symlink: made beside the file and renamed over it, so the path never goes missing.
  const std::string tmp = path + ".corvane-link";
  ::unlink(tmp.c_str());
  if (::symlink(original.target.c_str(), tmp.c_str()) != 0)
    return base::Errorf("symlink %s: %w", tmp, base::Error::FromErrno(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::Errorf("rename %s: %w", path, base::Error::FromErrno(e));
  }
  return {};
}

// More than any resolver configuration needs; glibc reads only the first six.
constexpr std::size_t kMaxSearchDomains = 32;

// The search domains that may go into resolv.conf or to resolved: DNS names only, so that
// none can end the line it stands on or add words to it, and no more than kMaxSearchDomains.
// The others are dropped with a warning.
std::vector<std::string> UsableSearchDomains(const std::vector<std::string>& domains) {
  std::vector<std::string> out;
  for (const std::string& d : domains) {
    if (!IsDomainName(d)) {
      log::Warn("sysdns.search_domain.dropped", {{"domain", d}, {"reason", "invalid"}});
      continue;
    }
    if (out.size() == kMaxSearchDomains) {
      log::Warn("sysdns.search_domain.dropped", {{"domain", d}, {"reason", "too_many"}});
      continue;
    }
    out.push_back(d);
  }
  return out;
}

std::string Render(std::string_view writer, const std::vector<base::Addr>& servers,
                   const std::vector<std::string>& search) {
  std::string out = Marker(writer);
  for (const base::Addr& a : servers) out += "nameserver " + a.String() + "\n";
  if (!search.empty()) {
    out += "search";
    for (const std::string& d : search) out += " " + d;
    out += "\n";
  }
  return out;
}

// The record kept while applied.
struct Record {
  std::string backend;  // "file" or "resolved"
  std::string interface_name;
  Existing original;  // file backend
};

std::string EncodeRecord(const Record& r) {
  base::JsonWriter w(base::JsonWriter::Indent{"", "  "});
  w.BeginObject();
  w.Member("backend", r.backend);
  w.Member("interface", r.interface_name);
  if (r.backend == "file") {
    w.Member("kind", r.original.kind);
    w.Member("mode", static_cast<std::uint32_t>(r.original.mode));
    w.Member("content", base::Base64Encode(r.original.content));
    w.Member("target", r.original.target);
  }
  w.EndObject();
  return w.Take() + "\n";
}

base::Result<Record> DecodeRecord(const std::string& text) {
  auto doc = base::ParseJson(text);
  if (!doc) return doc.error();
  auto obj = base::AsObject(*doc);
  if (!obj) return obj.error();
  Record r;
  auto backend = base::GetString(**obj, "backend");
  if (!backend) return backend.error();
  r.backend = *backend;
  auto ifname = base::GetString(**obj, "interface");
  if (!ifname) return ifname.error();
  r.interface_name = *ifname;
  if (r.backend == "resolved") return r;
  if (r.backend != "file") return base::Errorf("unknown backend %q", r.backend);
  auto kind = base::GetString(**obj, "kind");
  auto mode = base::GetUint64(**obj, "mode");
  auto content = base::GetString(**obj, "content");
  auto target = base::GetString(**obj, "target");
  if (!kind) return kind.error();
  if (!mode) return mode.error();
  if (!content) return content.error();
  if (!target) return target.error();
  auto bytes = base::Base64Decode(*content);
  if (!bytes) return bytes.error();
  if (*kind != "file" && *kind != "symlink" && *kind != "absent")
    return base::Errorf("unknown kind %q", *kind);
  r.original = Existing{*kind, static_cast<mode_t>(*mode & 07777), std::move(*bytes), *target};
  return r;
}

bool ResolvedManages(const Existing& e) {
  if (e.kind == "symlink" && e.target.find("/run/systemd/resolve/") != std::string::npos)
    return true;
  return e.kind != "absent" && NamesOnlyResolvedStub(ParseResolvConf(e.content));
}

base::Result<int> LinkIndex(const std::string& name) {
  const unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) return base::Errorf("interface %q: %w", name, base::Error::FromErrno(errno));
  return static_cast<int>(index);
}

}  // namespace

struct SystemDNSConfigurator::State {
  OwnedLinkDNS link;
  std::mutex mu;
  std::optional<Record> record;  // set while applied
  std::vector<std::string> search;

  base::Error SaveRecord(const Record& r) {
    if (base::Error err = base::MkdirAll(base::Dirname(link.state_path), 0700)) return err;
    return base::WriteFileAtomic(link.state_path, EncodeRecord(r), 0600);
  }

  void ForgetRecord() {
    record.reset();
    if (::unlink(link.state_path.c_str()) != 0 && errno != ENOENT)
      log::Warn("sysdns.record.remove_failed",
                {{"path", link.state_path}, {"err", base::Error::FromErrno(errno)}});
  }

  base::Error ApplyFile(const std::vector<std::string>& domains) {
    const std::string& path = link.resolv_conf_path;
    auto now = Inspect(path);
    if (!now) return now.error();
    if (!record) {
      // Ours without a record: another run (with another state folder) manages it.
      if (Ours(*now)) return base::Errorf("%s is managed by another run", path);
      Record r{"file", link.interface_name, *now};
      // The record comes first: a crash after this point still knows what to restore.
      if (base::Error err = SaveRecord(r)) return err;
      record = r;
    } else if (!Ours(*now)) {
      // Someone replaced our file (a DHCP client, the administrator): theirs is now what
      // comes back at the end.
      record->original = *now;
      if (base::Error err = SaveRecord(*record)) return err;
    }
    const std::string text = Render(link.writer, link.servers, domains);
    if (now->kind == "file" && now->content == text) return {};
    return ReplaceFile(path, text, 0644);
  }

  base::Error ApplyResolved(const std::vector<std::string>& domains) {
    auto index = LinkIndex(link.interface_name);
    if (!index) return index.error();
    if (!record) {
      Record r{"resolved", link.interface_name, {}};
      if (base::Error err = SaveRecord(r)) return err;
      record = r;
    }
    return ResolvedSetLink(*index, link.servers, domains);
  }

  base::Error Restore(const Record& r) {
    if (r.backend == "resolved") {
      // Without the link (the TUN went away with its owner) resolved has dropped it already.
      const unsigned index = ::if_nametoindex(r.interface_name.c_str());
      if (index == 0) return {};
      return ResolvedRevertLink(static_cast<int>(index));
    }
    const std::string& path = link.resolv_conf_path;
    auto now = Inspect(path);
    if (!now) return now.error();
    if (Same(*now, r.original)) return {};
    if (!Ours(*now)) {
      log::Warn("sysdns.restore.skipped", {{"path", path}, {"reason", "changed_by_other"}});
      return {};
    }
    return PutBack(path, r.original);
  }
};

SystemDNSConfigurator::SystemDNSConfigurator(OwnedLinkDNS link)
    : state_(std::make_unique<State>()) {
  state_->link = std::move(link);
}

SystemDNSConfigurator::~SystemDNSConfigurator() = default;

base::Error SystemDNSConfigurator::Apply(const std::vector<std::string>& requested) {
  const std::vector<std::string> search_domains = UsableSearchDomains(requested);
  std::lock_guard<std::mutex> lock(state_->mu);
  std::string backend;
  if (state_->record) {
    backend = state_->record->backend;
  } else {
    auto now = Inspect(state_->link.resolv_conf_path);
    if (!now) return now.error();
    backend = ResolvedManages(*now) && ResolvedRunning() ? "resolved" : "file";
  }
  base::Error err = backend == "resolved" ? state_->ApplyResolved(search_domains)
                                          : state_->ApplyFile(search_domains);
  if (!err) state_->search = search_domains;
  return err;
}

base::Error SystemDNSConfigurator::Reapply() {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (!state_->record) return {};
  return state_->record->backend == "resolved" ? state_->ApplyResolved(state_->search)
                                               : state_->ApplyFile(state_->search);
}

base::Error SystemDNSConfigurator::Revert() {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (!state_->record) return {};
  if (base::Error err = state_->Restore(*state_->record)) return err;
  state_->ForgetRecord();
  state_->search.clear();
  return {};
}

base::Error SystemDNSConfigurator::Recover() {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->record) return {};
  auto text = base::ReadFile(state_->link.state_path);
  if (!text) return text.error().IsErrno(ENOENT) ? base::Error() : text.error();
  auto record = DecodeRecord(*text);
  if (!record) {
    // Unusable: nothing can be restored from it, and keeping it would block every start.
    state_->ForgetRecord();
    return base::Errorf("%s: %w", state_->link.state_path, record.error());
  }
  if (base::Error err = state_->Restore(*record)) return err;
  state_->ForgetRecord();
  return {};
}

std::string SystemDNSConfigurator::Backend() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->record ? state_->record->backend : std::string();
}

}  // namespace corvane::dnsos
