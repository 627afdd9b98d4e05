/*
 * Writes the networking settings as JSON: a nested object with value and source for each setting,
 * then the file path, the active mode and any notes.
 */
#include "daemon/networking.h"

#include "base/json.h"

namespace corvane::daemon {

void WriteJson(base::JsonWriter& w, const NetworkingSetting& v) {
  w.BeginObject();
  w.Member("value", v.value);
  w.Member("source", v.source);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const NetworkingConfig& v) {
  w.BeginObject();
  // The array's order is the order of the keys in the output; pointers avoid copying the settings'
  // strings.
  const std::pair<const char*, const NetworkingSetting*> settings[] = {
      {"tun", &v.tun},
      {"http_proxy", &v.http_proxy},
      {"socks5_proxy", &v.socks5_proxy},
      {"proxy_allow_remote", &v.proxy_allow_remote},
      {"proxy_direct", &v.proxy_direct},
      {"proxy_auth", &v.proxy_auth}};
  for (const auto& [key, setting] : settings) {
    w.Key(key);
    WriteJson(w, *setting);
  }
  w.Member("file", v.file);
  w.Member("active", v.active);
  if (!v.notes.empty()) w.Key("notes").Strings(v.notes);
  w.EndObject();
}

}  // namespace corvane::daemon
