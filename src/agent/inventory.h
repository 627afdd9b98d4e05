#pragma once
// What the device tells the control plane about itself at registration and in every
// heartbeat: the inventory (model, serial, laptop or desktop, OS version, console user) and
// the security posture (disk encryption, firewall, screen lock, biometric unlock). Nothing is
// cached: every call looks again.
//
// On Linux the facts come from /etc/os-release, DMI (/sys/class/dmi/id), the power-supply
// class, the block-device tree under the root file system (dm-crypt), the firewall tools
// (ufw, else nft) and, as the console user, GNOME's settings (gsettings) and fprintd. A
// probe whose tool is missing or fails leaves its fact unknown (empty) and logs
// "posture.probe_failed"; output no rule recognises logs "posture.parse_failed".

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvane::agent {

// Each "enabled", "disabled" or empty (not known).
struct SecurityPosture {
  std::string hd_encryption;
  std::string antivirus;  // no probe fills it
  std::string firewall;
  std::string screen_lock;
  std::string biometric;
};

// Where the inventory looks; tests point root at a fake tree.
struct SystemPaths {
  std::string root;  // prefix of /etc, /sys, /proc paths; empty for the real system
};

// DMI product name; empty when unknown.
std::string CollectHardwareModel(const SystemPaths& paths = {});
// "laptop" when a system battery exists (or the DMI chassis is portable), else "desktop";
// "laptop" when the power-supply class cannot be read at all.
std::string CollectDeviceType(const SystemPaths& paths = {});
// VERSION_ID of os-release ("12"); empty when unknown.
std::string CollectOSVersion(const SystemPaths& paths = {});
// The user of the active session on seat0; empty for root or nobody.
std::string CollectLocalUsername();
// DMI product serial (readable by root only); empty when unknown.
std::string CollectHardwareSerial(const SystemPaths& paths = {});

// The failure of a console-user probe without a non-root console user.
inline const base::Error ErrNoConsoleUser = base::Error::New("no console user");

// A program that ran and exited unsuccessfully (or was ended by a signal).
struct ExitError {
  int exit_code = -1;  // -1 when ended by a signal
  std::string stderr_text;
};

// Runs program (found through PATH when it has no "/") with args, stdin from /dev/null,
// until it exits or ctx ends (then it is killed). Returns standard output, or standard output
// and standard error interleaved when combined. A failure to start is
// `exec: "prog": executable file not found in $PATH`; an unsuccessful exit is an error
// carrying ExitError ("exit status N", "signal: killed"); the output is returned either way.
struct CommandResult {
  std::string output;
  base::Error err;
};
CommandResult RunCommand(const base::Context& ctx, const std::string& program,
                         const std::vector<std::string>& args, bool combined = false);

// A posture runner: (context, program, arguments) -> (output, error).
using PostureRunner = std::function<CommandResult(const base::Context&, const std::string&,
                                                  const std::vector<std::string>&)>;

// Runs as the daemon's own user; output is standard output only.
CommandResult ExecCommandOutput(const base::Context& ctx, const std::string& program,
                                const std::vector<std::string>& args);
// As the console user: directly when the daemon already is that user, else through sudo; a
// 5 s limit. Output holds both streams.
CommandResult RunAsConsoleUser(const base::Context& ctx, const std::string& program,
                               const std::vector<std::string>& args);
// Always through "sudo -n -u <user>", with a 5 s limit.
CommandResult RunAsConsoleUserViaSudo(const base::Context& ctx, const std::string& program,
                                      const std::vector<std::string>& args);

// One posture probe: item name, program and arguments, runner, and the parser of its output.
struct PostureProbe {
  std::string item;  // "hd_encryption", "firewall", "screen_lock", "biometric"
  std::string SecurityPosture::*field;
  std::function<CommandResult(const base::Context&)> run;
  std::string command;  // the command text for logs
  std::function<std::string(std::string_view output)> parse;
};

// The Linux probes, in the order they run.
std::vector<PostureProbe> DefaultPostureProbes(const SystemPaths& paths = {});

// Runs probes in order while ctx lasts; never fails (a failed probe leaves its field empty).
SecurityPosture CollectSecurityPostureWith(const base::Context& ctx,
                                           const std::vector<PostureProbe>& probes);
SecurityPosture CollectSecurityPosture(const base::Context& ctx);

// Parsers: "enabled", "disabled" or empty.
std::string ParseUfwStatus(std::string_view output);
std::string ParseNftRuleset(std::string_view output);
std::string ParseGsettingsLock(std::string_view output);
std::string ParseFprintdList(std::string_view output);

}  // namespace corvane::agent
