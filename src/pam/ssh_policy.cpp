// The parts of the SSH proxy that judge outside text: the access decision, channel
// destinations and command classification. No coroutines here, so the fuzz build can
// instrument it.

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "pam/ssh_session.h"
#include "ssh/messages.h"

namespace corvane::pam {

const base::Error ErrAccessDenied = base::Error::New("corvane: access denied");

// Judges a login by the current configuration, not by the resource the session began with. An
// empty reason means allowed, and only then is resource set. Access is checked before the
// username, so the list of allowed usernames goes only to someone who has access.
SshDecision Decide(const SshSession& s, std::string_view login) {
  SshDecision d;
  const auto current = s.proxy.CurrentResource(s.resource.target);
  // The same target address may by now belong to another resource, so the id has to match too.
  if (!current || current->id != s.resource.id || !current->Allows(s.source.Addr())) {
    d.reason = "not_authorized";
    d.message = "you don't have access to " + s.resource.name + " through Corvane.";
    return d;
  }
  const auto& names = current->usernames;
  if (std::find(names.begin(), names.end(), login) == names.end()) {
    d.reason = "username_not_allowed";
    d.message = base::Quote(login) + " isn't an allowed username for " + current->name +
                ". Allowed usernames: " + base::Join(names, ", ") + ".";
    return d;
  }
  if (!current->ca_public_key) {
    d.reason = "ca_key_unavailable";
    d.message = "the certificate authority for " + current->name +
                " can't be used. Ask your Corvane admin.";
    return d;
  }
  const auto& opts = s.proxy.options();
  // Either one is enough: a local key stored under the authority's fingerprint, or a configured
  // vault.
  if (opts.ca_keys.count(current->ca_fingerprint) == 0 && !opts.vault) {
    d.reason = "ca_key_unavailable";
    d.message = "the gateway for " + current->name +
                " doesn't hold the private key of its certificate authority. Ask your Corvane "
                "admin.";
    return d;
  }
  d.resource = *current;
  return d;
}

// Gives log text such as db:5432. For other channel types or an unparsable payload it is empty,
// and LogChannel then leaves the destination out.
std::string ForwardDestination(std::string_view type, std::string_view extra) {
  if (type != "direct-tcpip" && type != "forwarded-tcpip") return {};
  ssh::TCPIPChannel c;
  if (!ssh::TCPIPChannel::Parse(extra, c)) return {};
  std::string host(c.host);
  // A colon marks an IPv6 address: ::1 with port 22 becomes [::1]:22, which keeps the port apart.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(c.port);
}

namespace {

// The program of a command line: the last path element of its first field; empty when the
// line has shell syntax or no fields.
std::vector<std::string_view> CommandFields(std::string_view command) {
  // One of these characters anywhere leaves the line unclassified: "scp -t /tmp; ls" yields no
  // fields and is treated as an ordinary command.
  static constexpr std::string_view kShell = ";&|`$()<>\\\n\r";
  if (command.find_first_of(kShell) != std::string_view::npos) return {};
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < command.size()) {
    while (i < command.size() &&
           (command[i] == ' ' || command[i] == '\t' || command[i] == '\v' || command[i] == '\f'))
      ++i;
    const std::size_t start = i;
    while (i < command.size() &&
           !(command[i] == ' ' || command[i] == '\t' || command[i] == '\v' || command[i] == '\f'))
      ++i;
    if (i > start) fields.push_back(command.substr(start, i - start));
  }
  return fields;
}

// Turns /usr/lib/sftp-server into sftp-server. Trailing slashes go first, and a path made only of
// slashes stays "/".
std::string_view ProgramName(std::string_view field) {
  while (field.size() > 1 && field.back() == '/') field.remove_suffix(1);
  if (field == "/") return field;
  const std::size_t slash = field.rfind('/');
  return slash == std::string_view::npos ? field : field.substr(slash + 1);
}

}  // namespace

// A true result makes Begin watch the channel with an SFTPTap.
bool IsSFTPServer(std::string_view command) {
  const auto fields = CommandFields(command);
  if (fields.empty()) return false;
  const std::string_view prog = ProgramName(fields[0]);
  return prog == "sftp-server" || prog == "internal-sftp";
}

bool IsFileTransfer(std::string_view command) {
  const auto fields = CommandFields(command);
  if (fields.empty()) return false;
  const std::string_view prog = ProgramName(fields[0]);
  if (prog == "sftp-server" || prog == "internal-sftp") return true;
  auto has = [&](std::string_view flag) {
    return std::find(fields.begin(), fields.end(), flag) != fields.end();
  };
  // scp and rsync count only in their remote roles, and the flag must be a field of its own.
  if (prog == "scp") return has("-t") || has("-f");
  if (prog == "rsync") return has("--server");
  return false;
}

std::string CutText(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  // Counts bytes and steps back to the start of a UTF-8 character: "aé" is 3 bytes, so n = 2 gives
  // "a" plus the ellipsis, which comes on top of n.
  std::size_t at = n;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return std::string(text.substr(0, at)) + "…";
}

}  // namespace corvane::pam
