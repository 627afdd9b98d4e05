/*
 * Turns a member's identity into the headers and short-lived signed token a web app receives, and
 * keeps the Ed25519 keys behind that token. NewWebIdentity prepares the strings, SignWebAppToken
 * signs them with a key such as WebAppKeys::Signing returns, and SetWebAppIdentity puts both on
 * the outgoing request. Signing and Published first run MaintainLocked under the mutex, so
 * loading, rotation and saving happen on demand and not on a timer. A changed key set takes effect
 * in memory only once it has been written to disk.
 */
#include "pam/webapp_identity.h"

#include <sodium.h>

#include <algorithm>
#include <boost/json/value.hpp>

#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/strings.h"
#include "http/header.h"
#include "pam/kube_rules.h"
#include "pam/private_file.h"
#include "pam/proxy.h"
#include "pam/webapp_settings.h"

namespace corvane::pam {

namespace {

bool EnsureSodium() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure. The static keeps the first answer for the life of the process.
  static const bool kReady = sodium_init() >= 0;
  return kReady;
}

// Base64url without padding (RFC 7515).
std::string Base64URL(std::string_view data) {
  std::string s = base::Base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  // Swaps the two characters that have a meaning in URLs: the single byte 0xFB encodes as "+w=="
  // and leaves here as "-w".
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// A view, not a copy: the bytes must outlive the result.
std::string_view AsText(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::int64_t UnixSeconds(base::SystemTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::vector<std::string> Kids(const std::vector<WebAppKey>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const WebAppKey& k : keys) out.push_back(k.kid);
  return out;
}

}  // namespace

// ---- identity ----

WebIdentity NewWebIdentity(const Identity& id) {
  WebIdentity w;
  // On an unfit user name ok stays false, so callers must test it before using the other fields.
  if (!ValidIdentityValue(id.user)) return w;
  w.user = id.user;
  w.groups = id.groups;
  w.group_ids = id.group_ids;
  if (!w.user.starts_with("service-account:")) w.email = w.user;
  for (const std::string& g : w.groups) {
    // A comma inside a name would read as two groups once joined, so the name is left out of the
    // header. It stays in groups and so in the token, where JSON keeps names apart.
    if (!ValidIdentityValue(g) || g.find(',') != std::string::npos) continue;
    if (!w.header_groups.empty()) w.header_groups.push_back(',');
    w.header_groups += g;
  }
  // Sorted in a copy, so two identities with the same ids in a different order get the same key
  // part while group_ids keeps its order.
  std::vector<std::string> ids = w.group_ids;
  std::sort(ids.begin(), ids.end());
  w.key = IdentityKey(w.user, w.groups);
  w.key.push_back('\0');
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) w.key.push_back('\n');
    w.key += ids[i];
  }
  w.ok = true;
  return w;
}

bool SpoofableIdentityHeader(std::string_view name) {
  std::string n = base::ToLower(name);
  // CGI-style servers turn "-" and "_" into the same variable name, so X_Forwarded_For could reach
  // an app as X-Forwarded-For.
  std::replace(n.begin(), n.end(), '_', '-');
  return n.starts_with("x-corvane-") || n.starts_with("x-forwarded-") || n == "forwarded" ||
         n == "x-real-ip";
}

void SetWebAppIdentity(http::Header& headers, http::Header& trailers, std::string_view token,
                       std::string_view source, std::string_view host, const WebIdentity& id) {
  // The removal has to come first, because the names set below match the filter too.
  headers.DelIf(SpoofableIdentityHeader);
  trailers.DelIf(SpoofableIdentityHeader);
  headers.Set("X-Corvane-User", id.user);
  // Without an email the header is absent, whereas X-Corvane-Groups is set even if its value is
  // empty.
  if (!id.email.empty()) headers.Set("X-Corvane-Email", id.email);
  headers.Set("X-Corvane-Groups", id.header_groups);
  headers.Set("X-Corvane-Jwt", token);
  headers.Set("X-Forwarded-For", source);
  headers.Set("X-Forwarded-Proto", "https");
  headers.Set("X-Forwarded-Host", host);
}

// ---- keys ----

WebAppKey::~WebAppKey() {
  // sodium_memzero isn't optimised away as a plain memset might be. The class declares copies and
  // no moves, so std::move on a key copies it, and each copy wipes itself here.
  sodium_memzero(seed.data(), seed.size());
  sodium_memzero(private_key.data(), private_key.size());
}

WebAppSigningKey WebAppKey::Jwk() const {
  return {kid, "OKP", "Ed25519", Base64URL(AsText(public_key)), "sig", "EdDSA"};
}

// Depends on the public key alone, so a key gets the same id after a reload and the file needn't
// store it.
std::string WebAppKeyID(const std::array<std::uint8_t, 32>& public_key) {
  EnsureSodium();
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, public_key.data(), public_key.size());
  return base::HexEncode(std::span<const std::uint8_t>(digest, 8));
}

// Takes 32 raw bytes, not their base64 form. The same seed always gives the same key pair, which
// is why seed and start time are enough to store.
base::Result<WebAppKey> WebAppKeyFromSeed(std::string_view seed, base::SystemTime t) {
  if (seed.size() != 32) return base::Error::New("bad ed25519 seed length");
  if (!EnsureSodium()) return base::Error::New("ed25519: no random source");
  WebAppKey k;
  std::memcpy(k.seed.data(), seed.data(), 32);
  crypto_sign_seed_keypair(k.public_key.data(), k.private_key.data(), k.seed.data());
  k.kid = WebAppKeyID(k.public_key);
  k.active_from = t;
  return k;
}

base::Result<WebAppKey> NewWebAppKey(base::SystemTime t) {
  if (!EnsureSodium()) return base::Error::New("ed25519: no random source");
  std::array<std::uint8_t, 32> seed;
  randombytes_buf(seed.data(), seed.size());
  // Fresh keys take the same path as reloaded ones, so both derive key pair and id alike.
  auto k = WebAppKeyFromSeed(AsText(seed), t);
  sodium_memzero(seed.data(), seed.size());
  return k;
}

base::Result<std::string> SignWebAppToken(const WebAppKey& key, const WebApp& app,
                                          const WebIdentity& id, base::SystemTime now) {
  base::JsonWriter head;
  head.BeginObject().Member("alg", "EdDSA").Member("kid", key.kid).Member("typ", "JWT").EndObject();
  // Whole seconds, as the JWT times below. The minute before iat allows for an app whose clock
  // runs behind: with iat 1000 the token holds from 940 to 1300.
  const std::int64_t iat = UnixSeconds(now);
  base::JsonWriter claims;
  claims.BeginObject()
      .Member("iss", app.issuer)
      .Member("sub", id.user)
      .Member("aud", app.audience)
      .Member("iat", iat)
      .Member("nbf", iat - 60)
      .Member("exp", iat + 300)
      .Member("jti", NewSessionID())
      .MemberOmitEmpty("email", id.email)
      .Member("groups", id.groups)
      .EndObject();
  if (!head.ok()) return head.error();
  if (!claims.ok()) return claims.error();
  // The signature covers exactly this text, both encoded parts and the dot between them, and is
  // then appended as the third part.
  std::string token = Base64URL(head.str()) + "." + Base64URL(claims.str());
  std::uint8_t sig[crypto_sign_BYTES];
  if (crypto_sign_detached(sig, nullptr, reinterpret_cast<const std::uint8_t*>(token.data()),
                           token.size(), key.private_key.data()) != 0) {
    return base::Error::New("ed25519: sign failed");
  }
  token.push_back('.');
  token += Base64URL(AsText(std::span<const std::uint8_t>(sig, sizeof sig)));
  return token;
}

base::Result<std::vector<WebAppKey>> LoadWebAppKeys(const std::string& dir) {
  auto data = base::ReadFile(base::JoinPath(dir, kWebAppKeyFile));
  if (!data) {
    // A missing file counts as a first run and yields no keys. Other read errors are returned, so
    // that MaintainLocked doesn't replace a file it merely couldn't read.
    if (data.error().IsErrno(ENOENT)) return std::vector<WebAppKey>{};
    return base::Errorf("read web app signing keys: %w", data.error());
  }
  struct Record {
    std::string seed;
    base::SystemTime active_from{};
  };
  // The whole file must decode, as a typed reader would see it: any type error, bad base64 or
  // bad time makes it unparsable.
  auto decode = [&]() -> base::Result<std::vector<Record>> {
    auto doc = base::ParseJson(*data);
    if (!doc) return doc.error();
    auto obj = base::AsObject(*doc);
    if (!obj) return obj.error();
    std::vector<Record> out;
    const boost::json::value* keys = (*obj)->if_contains("keys");
    if (keys == nullptr || keys->is_null()) return out;
    auto list = base::AsArray(*keys);
    if (!list) return list.error();
    for (const boost::json::value& v : **list) {
      auto rec = base::AsObject(v);
      if (!rec) return rec.error();
      Record r;
      auto seed = base::GetOptionalString(**rec, "seed");
      if (!seed) return seed.error();
      // A record without a seed still decodes; its empty string then fails the length check in
      // WebAppKeyFromSeed.
      if (*seed) {
        auto raw = base::Base64Decode(**seed);
        if (!raw) return raw.error();
        r.seed = std::move(*raw);
      }
      auto from = base::GetOptionalString(**rec, "active_from");
      if (!from) return from.error();
      // Without a start time the record keeps the epoch, so its key counts as long active and
      // sorts to the front.
      if (*from && !base::ParseRFC3339(**from, r.active_from)) {
        return base::Errorf("parsing time %s as RFC 3339", base::Quote(**from));
      }
      out.push_back(std::move(r));
    }
    return out;
  };
  auto records = decode();
  if (!records) {
    base::log::Warn("pam.web_app.signing_keys.discarded",
                    {{"reason", "unparsable"}, {"err", records.error()}});
    return std::vector<WebAppKey>{};
  }
  std::vector<WebAppKey> keys;
  for (Record& r : *records) {
    auto k = WebAppKeyFromSeed(r.seed, r.active_from);
    sodium_memzero(r.seed.data(), r.seed.size());
    // One bad key discards the whole set, including the keys already converted.
    if (!k) {
      base::log::Warn("pam.web_app.signing_keys.discarded",
                      {{"reason", "bad_key"}, {"err", k.error()}});
      return std::vector<WebAppKey>{};
    }
    keys.push_back(std::move(*k));
  }
  // MaintainLocked and Signing rely on ascending start times, whatever order the file has.
  std::stable_sort(keys.begin(), keys.end(), [](const WebAppKey& a, const WebAppKey& b) {
    return a.active_from < b.active_from;
  });
  sodium_memzero(data->data(), data->size());
  return keys;
}

base::Error SaveWebAppKeys(const std::string& dir, const std::vector<WebAppKey>& keys) {
  base::JsonWriter w;
  w.BeginObject().Key("keys").BeginArray();
  for (const WebAppKey& k : keys) {
    std::string seed = base::Base64Encode(AsText(k.seed));
    w.BeginObject().Member("seed", seed).Member("active_from", k.active_from).EndObject();
    sodium_memzero(seed.data(), seed.size());
  }
  w.EndArray().EndObject();
  if (!w.ok()) return w.error();
  std::string out = w.Take();
  // The result is held back so that the text with the seeds is wiped whether or not the write
  // succeeded.
  base::Error err = WritePrivateFile(dir, kWebAppKeyFile, out);
  sodium_memzero(out.data(), out.size());
  return err;
}

// ---- the key set ----

base::Error WebAppKeys::MaintainLocked(base::SystemTime now) {
  // The caller holds mu_. A failed load leaves loaded_ false, so the next call tries again.
  if (!loaded_) {
    auto keys = LoadWebAppKeys(dir_);
    if (!keys) return keys.error();
    keys_ = std::move(*keys);
    loaded_ = true;
  }
  // Works on a copy that replaces keys_ only after a successful save, so no key signs or is
  // published before it is on disk. If the save fails, the next call starts over.
  std::vector<WebAppKey> next = keys_;
  if (next.empty()) {
    auto k = NewWebAppKey(now);
    if (!k) return k.error();
    next.push_back(std::move(*k));
  }
  while (next.size() >= 2 && now >= next[1].active_from + kOverlap) next.erase(next.begin());
  // With a key active from day 0, the successor is made on day 29 to start on day 30, so apps can
  // fetch it a day ahead; the loop above drops the old key on day 31. If nothing ran until day 40,
  // now + kOverlap wins and the successor starts on day 41.
  if (now >= next.back().active_from + kSuccessorAfter) {
    auto k = NewWebAppKey(std::max(next.back().active_from + kLifetime, now + kOverlap));
    if (!k) return k.error();
    next.push_back(std::move(*k));
  }
  const std::vector<std::string> kids = Kids(next);
  // The same ids in the same order mean that nothing was added or dropped, so there is nothing to
  // write.
  if (kids == Kids(keys_)) return {};
  if (base::Error err = SaveWebAppKeys(dir_, next)) {
    return base::Errorf("save web app signing keys: %w", err);
  }
  keys_ = std::move(next);
  base::log::Info("pam.web_app.signing_keys.rotated", {{"kids", kids}});
  return {};
}

base::Result<WebAppKey> WebAppKeys::Signing(base::SystemTime now) {
  std::lock_guard lk(mu_);
  if (base::Error err = MaintainLocked(now)) return err;
  // MaintainLocked leaves at least one key, in order of start time, so the last one already
  // started wins. The first is the fallback when none has started, for instance after the clock
  // was set back.
  const WebAppKey* chosen = &keys_.front();
  for (const WebAppKey& k : keys_) {
    if (k.active_from <= now) chosen = &k;
  }
  return *chosen;
}

base::Result<std::vector<WebAppSigningKey>> WebAppKeys::Published(base::SystemTime now) {
  std::lock_guard lk(mu_);
  if (base::Error err = MaintainLocked(now)) return err;
  std::vector<WebAppSigningKey> out;
  out.reserve(keys_.size());
  // Includes a successor that hasn't started and a predecessor within its overlap, so tokens can
  // be verified across a change of key.
  for (const WebAppKey& k : keys_) out.push_back(k.Jwk());
  return out;
}

}  // namespace corvane::pam
