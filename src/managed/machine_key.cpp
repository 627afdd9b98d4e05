/*
 * Loads the machine key file and keeps the orchestrator's secure-DNS override in step with what
 * the control plane answers for that key. LoadMachineKey opens the file, checks the descriptor,
 * decodes the JSON strictly and derives the control-plane URL. MachineKeyPoller reloads the file
 * on every poll, so edits take effect without a restart, and acts on the outside only through its
 * hooks. Between polls it remembers just a digest of the URL and key, to notice when either
 * changes. Separate helpers decide whether two control-plane URLs belong to one deployment, using
 * the public suffix list.
 */
#include "managed/machine_key.h"

#include <fcntl.h>
#include <libpsl.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "agent/errors.h"
#include "base/log.h"
#include "base/netip.h"
#include "base/strings.h"
#include "base/sync.h"
#include "managed/orchestrator.h"

namespace corvane::managed {

namespace {

constexpr std::size_t kMaxRead = 65536;

base::Error Refuse(const char* text) {
  return base::Error::New(text);
}

// The file's first kMaxRead bytes.
base::Result<std::string> ReadHead(int fd) {
  std::string data;
  char buf[8192];
  while (data.size() < kMaxRead) {
    // Asking for no more than what is left of kMaxRead keeps the result from growing past the
    // limit.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxRead - data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::Wrap("read machine key config", base::Error::FromErrno(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

// The detail appears twice: within the prefixed text, and alone as the cause.
base::Error DecodeError(std::string detail) {
  std::string text = "decode machine key config: " + detail;
  return base::Error::WithCause(std::move(text), base::Error::New(std::move(detail)));
}

// The one object of data into cfg; unknown keys and wrong types refused.
base::Error Decode(std::string_view data, MachineKeyConfig& cfg) {
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  // Stops after the first complete JSON value and returns how much it consumed, which lets the end
  // of this function check what follows it.
  const std::size_t used = parser.write_some(data.data(), data.size(), ec);
  // Input that ends inside a value has to be finished explicitly, so that a truncated object is
  // reported as an error.
  if (!ec && !parser.done()) parser.finish(ec);
  if (!ec && !parser.done()) ec = boost::json::error::incomplete;
  if (ec) return DecodeError(ec.message());
  const boost::json::value doc = parser.release();
  if (!doc.is_object()) return DecodeError("not a JSON object");
  for (const auto& [key, value] : doc.as_object()) {
    if (key == "version") {
      // Null counts as absent: the field keeps its default, and LoadMachineKey then refuses the
      // config as incomplete.
      if (value.is_null()) continue;
      // A number written as 1.0 is parsed as a double and is refused below.
      if (value.is_int64()) {
        cfg.version = value.as_int64();
      } else if (value.is_uint64() && value.as_uint64() <= INT64_MAX) {
        cfg.version = static_cast<std::int64_t>(value.as_uint64());
      } else {
        return DecodeError("field \"version\": not an integer");
      }
    } else if (key == "network" || key == "machine_key") {
      if (value.is_null()) continue;
      if (!value.is_string())
        return DecodeError("field \"" + std::string(key) + "\": not a string");
      (key == "network" ? cfg.network : cfg.machine_key) = std::string(value.as_string());
    } else {
      return DecodeError("unknown field \"" + std::string(key) + "\"");
    }
  }
  // Only white space may follow the object; a second object, or any other text, is an error.
  const std::string_view rest = base::TrimSpace(data.substr(used));
  if (!rest.empty()) return Refuse("machine key config must contain one JSON object");
  return {};
}

// "https://" + network, when it names nothing but a host and port.
std::optional<std::string> TenantURL(const std::string& network) {
  const std::string url = "https://" + network;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  if (base::ToLower(u.scheme()) != "https" || u.has_userinfo() || !u.encoded_path().empty() ||
      u.has_query() || u.has_fragment()) {
    return std::nullopt;
  }
  if (u.encoded_host_and_port() != network || u.encoded_host().empty()) return std::nullopt;
  return url;
}

struct ParsedURL {
  std::string scheme;
  std::string host_port;  // as written
  std::string host_name;  // without port or brackets
  std::string port;
  bool has_port = false;
};

std::optional<ParsedURL> ParseURL(std::string_view s) {
  auto parsed = boost::urls::parse_uri(s);
  if (!parsed) return std::nullopt;
  ParsedURL out;
  out.scheme = base::ToLower(parsed->scheme());
  out.host_port = std::string(parsed->encoded_host_and_port());
  out.host_name = std::string(parsed->encoded_host_name());
  out.has_port = parsed->has_port();
  out.port = std::string(parsed->port());
  // Absolute URIs without a host, such as "mailto:x", parse well but cannot name a control plane.
  if (out.host_port.empty()) return std::nullopt;
  return out;
}

const psl_ctx_t* PublicSuffixList() {
  // The system's newest list (the packaged file or the built-in one).
  static const psl_ctx_t* psl = [] {
    // Runs once, on first use; the list is then kept for the life of the process, so callers must
    // not free it.
    const psl_ctx_t* p = psl_latest(nullptr);
    return p != nullptr ? p : psl_builtin();
  }();
  return psl;
}

// A fingerprint of URL and key together, so the poller can tell that its source changed without
// keeping the key itself.
std::array<std::uint8_t, 32> SourceID(const MachineKeyConfig& cfg) {
  std::string input = cfg.ControlplaneURL();
  // The separator marks where the URL ends, so "ab" with "c" and "a" with "bc" give different
  // digests.
  input.push_back('\0');
  input += cfg.machine_key;
  std::array<std::uint8_t, 32> id{};
  ::SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), id.data());
  ::OPENSSL_cleanse(input.data(), input.size());
  return id;
}

}  // namespace

std::string MachineKeyPath(const std::string& shared_default) {
  // A variable that is set but blank counts as unset.
  if (const char* env = std::getenv("CORVANE_MACHINE_KEY_FILE")) {
    const std::string_view trimmed = base::TrimSpace(env);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return shared_default;
}

base::Result<MachineKeyConfig> LoadMachineKey(const std::string& path) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. O_NONBLOCK keeps
  // a FIFO at this path from blocking the open until a writer appears, so the regular-file check
  // below gets to refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return base::Error::Wrap("open " + path, base::Error::FromErrno(errno));
  // Closes the descriptor on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Examines the open descriptor, not the path, so the checks describe the same file that ReadHead
  // reads even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0)
    return base::Error::Wrap("stat " + path, base::Error::FromErrno(errno));
  if (!S_ISREG(st.st_mode)) return Refuse("machine key config must be a regular file");
  // Mode 0600 leaves no bits under the mask; 0640 leaves 040 and is refused.
  if ((st.st_mode & 077) != 0) return Refuse("machine key config must be owner-only");
  if (st.st_uid != ::geteuid()) return Refuse("machine key config owner must match effective uid");
  auto data = ReadHead(fd);
  if (!data.ok()) return data.error();
  MachineKeyConfig cfg;
  // The outcome is held until the raw text has been wiped, so the wipe happens on failure as well
  // as on success.
  base::Error err = Decode(*data, cfg);
  ::OPENSSL_cleanse(data->data(), data->size());
  if (err) return err;
  if (cfg.version != 1 || cfg.network.empty() || cfg.machine_key.empty()) {
    return Refuse("machine key config is incomplete or unsupported");
  }
  auto url = TenantURL(cfg.network);
  if (!url) return Refuse("machine key network must be a tenant domain");
  cfg.controlplane_url = std::move(*url);
  return cfg;
}

// "a.example.com" gives "example.com", while "example.com" gives an empty string because "com" is
// a public suffix. One trailing root dot is dropped first, so "a.example.com." gives the same
// parent.
std::string SiblingParent(std::string_view h) {
  std::string host = base::ToLower(h);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (base::ParseAddr(host).ok()) return {};
  const std::size_t dot = host.find('.');
  if (dot == std::string::npos) return {};
  std::string parent = host.substr(dot + 1);
  const psl_ctx_t* psl = PublicSuffixList();
  // Without a list nothing can be shown not to be a public suffix.
  if (psl == nullptr || parent.empty() || psl_is_public_suffix(psl, parent.c_str()) != 0) {
    return {};
  }
  return parent;
}

bool SameControlplaneDeployment(std::string_view a, std::string_view b) {
  auto ua = ParseURL(a);
  auto ub = ParseURL(b);
  if (!ua || !ub) return false;
  if (ua->scheme == ub->scheme && base::ToLower(ua->host_port) == base::ToLower(ub->host_port))
    return true;
  if (ua->scheme != "https" || ub->scheme != "https") return false;
  // Ports are compared as written: an explicit ":443" does not match a URL without a port.
  if (ua->has_port != ub->has_port || ua->port != ub->port) return false;
  const std::string pa = SiblingParent(ua->host_name);
  // Two empty parents must not count as equal, or any two IP addresses would pass as siblings.
  return !pa.empty() && pa == SiblingParent(ub->host_name);
}

// Zero means the reply named no interval and gets the retry delay. Other values are held between
// 30 seconds and an hour: 10 becomes 30, 7200 becomes 3600, and a negative value becomes 30.
base::Duration MachineKeyRefreshDelay(std::int64_t refresh_seconds) {
  if (refresh_seconds == 0) return kMachineKeyRetryDelay;
  return std::chrono::seconds(std::clamp<std::int64_t>(refresh_seconds, 30, 3600));
}

// The hooks hold a reference to orch, which must outlive them and any poller they are given to.
MachineKeyHooks MachineKeyHooksFor(ManagedOrchestrator& orch) {
  MachineKeyHooks h;
  h.set_secret = [&orch](std::string s) { orch.Frames().SetMachineKeySecret(std::move(s)); };
  h.set_controlplane_url = [&orch](std::string u) {
    orch.Frames().SetMachineKeyControlplaneURL(std::move(u));
  };
  h.set_secure_dns = [&orch](std::optional<agent::NetMapSecureDNS> s) {
    orch.Frames().SetMachineKeySecureDNS(std::move(s));
  };
  h.device_token = [&orch](const std::string& url) { return orch.MachineKeyDeviceToken(url); };
  h.fetch = [&orch](const base::Context& ctx, const std::string& url, const std::string& key,
                    const std::string& token) {
    auto client = orch.NewAgentClient(url, "", "");
    return client->GetInternetSecurityConfig(ctx, key, token);
  };
  return h;
}

MachineKeyPoller::MachineKeyPoller(
    std::string path, MachineKeyHooks hooks,
    std::function<base::Result<MachineKeyConfig>(const std::string&)> load)
    : path_(std::move(path)), hooks_(std::move(hooks)), load_(std::move(load)) {}

base::Duration MachineKeyPoller::PollOnce(const base::Context& ctx) {
  auto cfg = load_(path_);
  if (!cfg.ok()) {
    base::log::Debug("machine_key.load_failed", {{"path", path_}, {"err", cfg.error()}});
    // Without a loadable file both the secret and the override are withdrawn. Clearing has_source_
    // makes the next successful load count as a new source, even with the same key.
    hooks_.set_secret("");
    hooks_.set_secure_dns(std::nullopt);
    has_source_ = false;
    return kMachineKeyRetryDelay;
  }
  const auto id = SourceID(*cfg);
  if (!has_source_ || id != source_id_) {
    // Another network or key: the old override goes before the new one is asked for.
    hooks_.set_secure_dns(std::nullopt);
    source_id_ = id;
    has_source_ = true;
  }
  const std::string token = hooks_.device_token(cfg->ControlplaneURL());
  auto reply = hooks_.fetch(ctx, cfg->ControlplaneURL(), cfg->machine_key, token);
  if (!reply.ok()) {
    base::log::Debug("machine_key.fetch_failed", {{"err", reply.error()}});
    // Only a refusal of the key itself removes the override. After other failures, such as an
    // outage, the last settings stay in force until a later poll succeeds.
    if (reply.error().Is(agent::ErrMachineKeyInvalid)) hooks_.set_secure_dns(std::nullopt);
    return kMachineKeyRetryDelay;
  }
  if (reply->secure_dns) {
    // The secret and URL go in before the override, so they are already set when the settings that
    // accompany them arrive.
    hooks_.set_secret(cfg->machine_key);
    hooks_.set_controlplane_url(cfg->ControlplaneURL());
    hooks_.set_secure_dns(
        agent::NetMapSecureDNS{reply->secure_dns->resolver_url, reply->secure_dns->fallback, ""});
  } else {
    // A reply without secure DNS is still a success: the settings are cleared, but the next poll
    // follows the server's interval.
    hooks_.set_secret("");
    hooks_.set_secure_dns(std::nullopt);
  }
  return MachineKeyRefreshDelay(reply->refresh_after_seconds);
}

void MachineKeyPoller::Run(const base::Context& ctx, base::Notify& wake) {
  for (;;) {
    base::Duration delay = PollOnce(ctx);
    if (cap_) delay = std::min(delay, *cap_);
    if (ctx.Done()) return;
    // The wait ends at the delay, a wake or the end of ctx, whichever comes first. The first two
    // both lead to a new poll, so Wait's result is not needed; the check after it handles the
    // third.
    auto [timed, cancel] = base::WithTimeout(ctx, delay);
    wake.Wait(timed);
    cancel();
    if (ctx.Done()) return;
  }
}

}  // namespace corvane::managed
