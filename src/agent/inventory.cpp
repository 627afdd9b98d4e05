/*
 * Reads facts about the machine from /proc, /sys and /etc, and its security posture from a table
 * of probes. Each probe pairs a command or file walk with a parser, and the collector runs them in
 * turn and stores each parsed value in the posture field the probe names. An empty string stands
 * for "unknown" throughout, whether a file was unreadable, a command failed or its output made no
 * sense. Failures are logged through a process-wide record of what was already said, which is the
 * one piece of shared state.
 */
#include "agent/inventory.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "agent/inventory_internal.h"
#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace corvane::agent {

namespace {

// An unreadable file and an empty one both give "", so callers need no error path for attributes
// that many machines lack.
std::string ReadTrimmed(const std::string& path) {
  auto data = base::ReadFile(path);
  return data.ok() ? std::string(base::TrimSpace(*data)) : std::string();
}

// Plain concatenation: path must begin with "/", and an empty root reads the running system.
std::string At(const SystemPaths& p, std::string_view path) {
  return p.root + std::string(path);
}

// Folders for system tools a daemon's PATH may lack.
const std::vector<std::string> kSbinDirs = {"/usr/local/sbin", "/usr/sbin", "/sbin"};

// Sorts a failure into three kinds. A command killed because ctx ended carries the context's error
// as its cause, one that ran and failed carries an ExitError with its stderr, and one that never
// started keeps the plain error. Death by signal is reported as exit code -1.
CommandResult Run(const base::Context& ctx, const std::string& program,
                  const std::vector<std::string>& args, bool combined, bool sbin) {
  if (ctx.Done()) return {"", ctx.Err()};
  base::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.combined = combined;
  if (sbin) spec.more_dirs = kSbinDirs;
  base::ProcessResult r = base::RunProcess(ctx, spec);
  CommandResult res{std::move(r.output), {}};
  if (!r.err) return res;
  if (r.killed && ctx.Done()) {
    res.err = base::Error::WithValue(ExitError{-1, r.error_output}, "signal: killed", ctx.Err());
  } else if (r.signal != 0 || r.exit_code > 0) {
    res.err = base::Error::WithValue(ExitError{r.signal != 0 ? -1 : r.exit_code, r.error_output},
                                     r.err.Message());
  } else {
    res.err = std::move(r.err);  // it did not start
  }
  return res;
}

CommandResult SudoAsConsoleUser(const base::Context& ctx, const std::string& user,
                                const std::string& program, const std::vector<std::string>& args) {
  // With -n sudo fails at once instead of asking for a password, which nobody could type for a
  // daemon.
  std::vector<std::string> full = {"-n", "-u", user, program};
  full.insert(full.end(), args.begin(), args.end());
  return Run(ctx, "sudo", full, /*combined=*/true, /*sbin=*/false);
}

// "enabled" for a dm-crypt device anywhere under the root file system's block device.
CommandResult ProbeRootEncryption(const SystemPaths& paths) {
  const std::string mountinfo_path = At(paths, "/proc/self/mountinfo");
  auto mountinfo = base::ReadFile(mountinfo_path);
  if (!mountinfo.ok()) return {"", mountinfo.error()};
  std::string devno, fstype, source;
  for (const std::string& line : base::Split(*mountinfo, "\n")) {
    // id parent maj:min root mountpoint options ... - fstype source super-options
    std::vector<std::string> f = base::Split(line, " ");
    // Ten fields are the least a full line has: six fixed ones, the "-" and three after it. In "29
    // 1 8:2 / / rw - ext4 /dev/sda2 rw" f[4] is the mount point, f[2] the device 8:2, and the dash
    // at index 6 leads to ext4 and /dev/sda2. Optional fields may push the dash further right,
    // hence the search.
    if (f.size() < 10 || f[4] != "/") continue;
    const auto dash = std::find(f.begin() + 6, f.end(), "-");
    if (dash == f.end() || dash + 2 >= f.end()) continue;
    devno = f[2];
    fstype = *(dash + 1);
    source = *(dash + 2);  // the last mount on "/" is the one in effect
  }
  if (devno.empty()) return {"", base::Errorf("no root mount in %s", mountinfo_path)};
  // btrfs and others report an anonymous device number; the source names the real one.
  if (devno.starts_with("0:") && source.starts_with("/dev/")) {
    struct stat st {};
    if (::stat(At(paths, source).c_str(), &st) == 0 && S_ISBLK(st.st_mode))
      devno = base::Sprintf("%d:%d", major(st.st_rdev), minor(st.st_rdev));
  }
  std::string out = base::Sprintf("root %s %s %s\n", devno, fstype, source);
  // Still anonymous, so there is no block device to follow. The output then has no "dev" line, and
  // ParseRootEncryption answers unknown rather than "disabled".
  if (devno.starts_with("0:")) return {out, {}};
  const std::string sys_block = At(paths, "/sys/dev/block");
  // Without this check a missing sysfs would yield a "dev" line with no uuid, which parses as
  // "disabled" instead of counting as a failed probe.
  if (::access(sys_block.c_str(), F_OK) != 0)
    return {out, base::Errorf("open %s: %w", sys_block, base::Error::FromErrno(errno))};
  std::vector<std::string> todo = {devno};
  std::set<std::string> seen;
  // Walks down from the root device through its slaves. For a logical volume 253:1 on a dm-crypt
  // device 253:0 on partition 8:3, the three are visited in that order. The cap of 64 devices
  // bounds the walk.
  while (!todo.empty() && seen.size() < 64) {
    const std::string dev = todo.back();
    todo.pop_back();
    // Two upper devices can share a lower one, so a device already listed is not walked again.
    if (!seen.insert(dev).second) continue;
    const std::string dir = base::JoinPath(sys_block, dev);
    std::string uuid = ReadTrimmed(dir + "/dm/uuid");
    std::string name = ReadTrimmed(dir + "/dm/name");
    if (name.empty()) {
      char link[4096];
      // The entry is a symbolic link whose last component is the kernel's name, such as sda3.
      // readlink does not terminate the buffer, so n gives the length.
      const ssize_t n = ::readlink(dir.c_str(), link, sizeof link - 1);
      name = n > 0 ? base::Split(std::string(link, n), "/").back() : dev;
    }
    // The parser takes the last field as the uuid, so a device without one gets "-" to keep the
    // column filled.
    out += base::Sprintf("dev %s %s %s\n", dev, name, uuid.empty() ? "-" : uuid);
    if (DIR* d = ::opendir((dir + "/slaves").c_str())) {
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        // The slaves directory lists kernel names, while the walk is keyed by major:minor, so each
        // name is translated through its dev file.
        const std::string slave = ReadTrimmed(At(paths, "/sys/class/block/") + e->d_name + "/dev");
        if (!slave.empty()) todo.push_back(slave);
      }
      ::closedir(d);
    }
  }
  return {out, {}};
}

std::string ParseRootEncryption(std::string_view output) {
  bool any = false;
  for (const std::string& line : base::Split(output, "\n")) {
    if (!line.starts_with("dev ")) continue;
    any = true;
    // One dm-crypt layer anywhere in the stack is enough: "dev 253:0 cryptroot CRYPT-LUKS2-..."
    // decides at once, whatever the other lines say.
    if (base::Split(line, " ").back().starts_with("CRYPT-")) return "enabled";
  }
  return any ? "disabled" : "";
}

// Posture is collected again at every enrolment attempt and report: a failure that stays
// the same (no console user, a missing tool) is a warning once per process, then debug.
base::LogLevel PostureFailureLevel(std::string key) {
  static std::mutex mu;
  static std::set<std::string> said;
  std::lock_guard lock(mu);
  // insert reports true only for a key not seen before, so the first caller gets the warning and
  // later ones debug. Keys are kept until the process ends.
  return said.insert(std::move(key)).second ? base::LogLevel::kWarn : base::LogLevel::kDebug;
}

void LogUnparsedPosture(std::string_view item, std::string_view command, std::string_view value,
                        std::string_view output) {
  // An empty value means the command succeeded but its parser found no answer, and only that case
  // is logged here.
  if (!value.empty()) return;
  const std::string detail = TruncatePostureDetail(output);
  base::log::Log(
      PostureFailureLevel(base::Sprintf("parse\n%s\n%s\n%s", item, command, detail)),
      "posture.parse_failed",
      {{"fallback", "unknown"}, {"item", item}, {"command", command}, {"detail", detail}});
}

// (output, success); failures are logged unless the context ended.
std::pair<std::string, bool> RunPostureProbe(const base::Context& ctx, const PostureProbe& p) {
  if (ctx.Done()) return {"", false};
  CommandResult r = p.run(ctx);
  if (!r.err) return {std::move(r.output), true};
  if (!ctx.Done()) {
    // The key holds the error and the detail as well as the probe, so a probe that starts failing
    // in a different way warns again.
    const PostureFailure f = DescribePostureFailure(p.command, r.output, r.err);
    const base::LogLevel level = PostureFailureLevel(
        base::Sprintf("probe\n%s\n%s\n%v\n%s", p.item, f.command, r.err, f.detail));
    base::log::Log(level, "posture.probe_failed",
                   {{"fallback", "unknown"},
                    {"item", p.item},
                    {"command", f.command},
                    {"exit_code", f.exit_code},
                    {"detail", f.detail},
                    {"err", r.err}});
  }
  return {"", false};
}

}  // namespace

CommandResult RunCommand(const base::Context& ctx, const std::string& program,
                         const std::vector<std::string>& args, bool combined) {
  return Run(ctx, program, args, combined, /*sbin=*/false);
}

CommandResult ExecCommandOutput(const base::Context& ctx, const std::string& program,
                                const std::vector<std::string>& args) {
  // Stderr stays apart from the output here, so a tool's warnings do not reach the parser but are
  // still there to describe a failure.
  return Run(ctx, program, args, /*combined=*/false, /*sbin=*/true);
}

CommandResult RunAsConsoleUser(const base::Context& ctx, const std::string& program,
                               const std::vector<std::string>& args) {
  const std::string user = CollectLocalUsername();
  if (user.empty()) return {"", ErrNoConsoleUser};
  // The five seconds cover the id call and the program together.
  auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  CommandResult id = Run(c, "id", {"-un"}, false, false);
  // Sudo is needed only when the process runs as someone else. If id itself fails, the sudo path
  // is taken too.
  CommandResult out = !id.err && base::TrimSpace(id.output) == user
                          ? Run(c, program, args, /*combined=*/true, false)
                          : SudoAsConsoleUser(c, user, program, args);
  cancel();
  return out;
}

CommandResult RunAsConsoleUserViaSudo(const base::Context& ctx, const std::string& program,
                                      const std::vector<std::string>& args) {
  // Unlike RunAsConsoleUser, this goes through sudo even when the process already runs as that
  // user.
  const std::string user = CollectLocalUsername();
  if (user.empty()) return {"", ErrNoConsoleUser};
  auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  CommandResult out = SudoAsConsoleUser(c, user, program, args);
  cancel();
  return out;
}

std::string CollectHardwareModel(const SystemPaths& paths) {
  return ReadTrimmed(At(paths, "/sys/class/dmi/id/product_name"));
}

std::string CollectHardwareSerial(const SystemPaths& paths) {
  return ReadTrimmed(At(paths, "/sys/class/dmi/id/product_serial"));
}

std::string CollectDeviceType(const SystemPaths& paths) {
  // SMBIOS chassis types of portable machines.
  static const std::set<std::string> kPortable = {"8", "9", "10", "11", "14", "30", "31", "32"};
  const std::string dir = At(paths, "/sys/class/power_supply");
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return "laptop";
  bool battery = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string supply = base::JoinPath(dir, e->d_name);
    // A mouse's or headset's battery has the scope "Device".
    if (ReadTrimmed(supply + "/type") == "Battery" && ReadTrimmed(supply + "/scope") != "Device")
      battery = true;
  }
  ::closedir(d);
  // Either sign is enough, so a notebook with its battery taken out still counts by its chassis
  // type. The set holds text, which works because ReadTrimmed drops the file's trailing newline.
  if (battery || kPortable.contains(ReadTrimmed(At(paths, "/sys/class/dmi/id/chassis_type"))))
    return "laptop";
  return "desktop";
}

std::string CollectOSVersion(const SystemPaths& paths) {
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    auto data = base::ReadFile(At(paths, file));
    if (!data.ok()) continue;
    for (const std::string& line : base::Split(*data, "\n")) {
      if (!line.starts_with("VERSION_ID=")) continue;
      // 11 is the length of "VERSION_ID=".
      std::string_view v = base::TrimSpace(std::string_view(line).substr(11));
      // The length check keeps a lone quote character from passing as both ends of a pair.
      // VERSION_ID="24.04" gives 24.04.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
    // The first readable file decides, even when it has no VERSION_ID line.
    return "";
  }
  return "";
}

std::string CollectLocalUsername() {
  // Headless machines name their user explicitly.
  if (const char* u = std::getenv("CORVANE_CONSOLE_USER"); u != nullptr) {
    // Once the variable is set the seat is not consulted: "root" or an empty value means there is
    // no console user.
    return std::string_view(u) == "root" ? "" : u;
  }
  char* session = nullptr;
  uid_t uid = 0;
  if (sd_seat_get_active("seat0", &session, &uid) < 0) return "";
  // sd-login allocates the session name and leaves it to the caller to free; only the uid is
  // wanted.
  std::free(session);
  // Root on the seat counts as no console user, matching the rule for the variable above.
  if (uid == 0) return "";
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result for a uid that has no entry, so both must be checked.
  // The name points into buf and is copied out by the return.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return "";
  return found->pw_name;
}

std::string JoinPostureCommand(std::string_view program, const std::vector<std::string>& args) {
  std::string out(program);
  out += " ";
  out += base::Join(args, " ");
  return std::string(base::TrimSpace(out));
}

std::string JoinPostureOutput(std::string_view output, std::string_view stderr_text) {
  const std::string_view a = base::TrimSpace(output);
  const std::string_view b = base::TrimSpace(stderr_text);
  if (a.empty()) return std::string(b);
  if (!b.empty()) return std::string(a) + " | " + std::string(b);
  return std::string(a);
}

std::string TruncatePostureDetail(std::string_view text) {
  // Counts characters and not bytes, so the cut does not split a multi-byte one: 256 two-byte
  // letters keep all 512 bytes.
  std::string_view t = base::TrimSpace(text);
  std::size_t at = 0;
  for (int runes = 0; at < t.size() && runes < 256; ++runes)
    at += base::DecodeRune(t.substr(at)).size;
  return std::string(t.substr(0, at));
}

PostureFailure DescribePostureFailure(std::string_view command, std::string_view output,
                                      const base::Error& err) {
  PostureFailure f;
  f.command = std::string(command);
  std::string source(output);
  // Only a command that ran carries an ExitError; for one that never started, exit_code keeps its
  // initial value and the detail comes from the output alone.
  if (const ExitError* e = err.As<ExitError>()) {
    source = JoinPostureOutput(output, e->stderr_text);
    f.exit_code = e->exit_code;
  }
  f.detail = TruncatePostureDetail(source);
  return f;
}

std::string ParseUfwStatus(std::string_view output) {
  for (const std::string& line : base::Split(output, "\n")) {
    const std::string_view l = base::TrimSpace(line);
    if (l == "Status: active") return "enabled";
    if (l == "Status: inactive") return "disabled";
  }
  return "";
}

std::string ParseNftRuleset(std::string_view output) {
  // A chain on the input hook that drops or rejects (by policy or by rule) is a firewall.
  bool in_chain = false, input_hook = false, filters = false;
  for (const std::string& raw : base::Split(output, "\n")) {
    const std::string_view l = base::TrimSpace(raw);
    if (l.starts_with("chain ") && l.ends_with("{")) {
      in_chain = true;
      // Both marks belong to one chain, so a drop in a forward chain does not make an open input
      // chain count. They are judged at the closing brace because rules follow the hook line.
      input_hook = filters = false;
      continue;
    }
    if (!in_chain) continue;
    if (l == "}") {
      if (input_hook && filters) return "enabled";
      in_chain = false;
      continue;
    }
    if (l.find("hook input") != std::string_view::npos) {
      input_hook = true;
      // "type filter hook input priority 0; policy drop;" sets both marks from a single line.
      if (l.find("policy drop") != std::string_view::npos) filters = true;
      continue;
    }
    if (l.ends_with(" drop") || l == "drop" || l.find("reject") != std::string_view::npos)
      filters = true;
  }
  // An empty ruleset lands here too, so this parser never answers unknown.
  return "disabled";
}

std::string ParseGsettingsLock(std::string_view output) {
  // The command's output includes its stderr, so warnings may come before the value; the scan
  // passes over them to a line that is exactly true or false.
  for (const std::string& line : base::Split(output, "\n")) {
    const std::string_view l = base::TrimSpace(line);
    if (l == "true") return "enabled";
    if (l == "false") return "disabled";
  }
  return "";
}

std::string ParseFprintdList(std::string_view output) {
  bool listing = false;
  for (const std::string& line : base::Split(output, "\n")) {
    const std::string_view l = base::TrimSpace(line);
    if (l.find("has no fingers enrolled") != std::string_view::npos) return "disabled";
    if (l.starts_with("Fingerprints for user")) listing = true;
    // A finger line such as "- #0: right-index-finger" counts only after the heading, so stray
    // output with a similar start is ignored.
    if (listing && l.starts_with("- #")) return "enabled";
  }
  return "";
}

std::vector<PostureProbe> DefaultPostureProbes(const SystemPaths& paths) {
  std::vector<PostureProbe> probes;
  // paths is captured by value because the probe runs after this function has returned.
  probes.push_back({"hd_encryption", &SecurityPosture::hd_encryption,
                    [paths](const base::Context&) { return ProbeRootEncryption(paths); },
                    "read /proc/self/mountinfo /sys/dev/block", ParseRootEncryption});
  // nft sees every ruleset (ufw's and iptables' included); ufw where nft is absent.
  if (base::LookPath("nft", kSbinDirs).empty() && !base::LookPath("ufw", kSbinDirs).empty()) {
    probes.push_back(
        {"firewall", &SecurityPosture::firewall,
         [](const base::Context& ctx) { return ExecCommandOutput(ctx, "ufw", {"status"}); },
         "ufw status", ParseUfwStatus});
  } else {
    // Also chosen when neither tool is found; the probe then fails to start and is logged, instead
    // of the firewall being skipped silently.
    probes.push_back({"firewall", &SecurityPosture::firewall,
                      [](const base::Context& ctx) {
                        return ExecCommandOutput(ctx, "nft", {"list", "ruleset"});
                      },
                      "nft list ruleset", ParseNftRuleset});
  }
  probes.push_back(
      {"screen_lock", &SecurityPosture::screen_lock,
       [](const base::Context& ctx) {
         // gsettings reads the settings of the user it runs as, so the daemon's own account would
         // answer for the wrong person.
         return RunAsConsoleUserViaSudo(ctx, "gsettings",
                                        {"get", "org.gnome.desktop.screensaver", "lock-enabled"});
       },
       "gsettings get org.gnome.desktop.screensaver lock-enabled", ParseGsettingsLock});
  probes.push_back({"biometric", &SecurityPosture::biometric,
                    [](const base::Context& ctx) {
                      // fprintd-list takes the user as its argument, so the name is looked up here
                      // as well as inside RunAsConsoleUser.
                      const std::string user = CollectLocalUsername();
                      if (user.empty()) return CommandResult{"", ErrNoConsoleUser};
                      return RunAsConsoleUser(ctx, "fprintd-list", {user});
                    },
                    "fprintd-list", ParseFprintdList});
  return probes;
}

SecurityPosture CollectSecurityPostureWith(const base::Context& ctx,
                                           const std::vector<PostureProbe>& probes) {
  SecurityPosture out;
  for (const PostureProbe& p : probes) {
    // When ctx ends midway the fields gathered so far are returned, and the rest keep their
    // initial values, as does the field of a failed probe.
    if (ctx.Done()) break;
    auto [output, ok] = RunPostureProbe(ctx, p);
    if (!ok) continue;
    const std::string value = p.parse(output);
    out.*p.field = value;
    LogUnparsedPosture(p.item, p.command, value, output);
  }
  return out;
}

SecurityPosture CollectSecurityPosture(const base::Context& ctx) {
  // The probe list is built anew for each collection, so the choice between nft and ufw follows
  // what is installed at that moment.
  return CollectSecurityPostureWith(ctx, DefaultPostureProbes());
}

}  // namespace corvane::agent
