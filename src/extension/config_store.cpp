/*
 * Keeps each user's tunnel configurations in one JSON file, with a parsed copy in memory. Public
 * calls take the lock and go through ListOf, which reads the file on a uid's first use and answers
 * from the cache afterwards. Save and Remove edit a copy, write the whole file and then put the
 * copy in the cache, so a failed write leaves the cached list as it was. ListOf and Write take no
 * lock themselves and count on the caller holding it.
 */
#include "extension/config_store.h"

#include <sys/random.h>

#include <algorithm>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdio>

#include "base/file.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/log.h"

namespace corvane::extension {

namespace json = boost::json;
using extshared::TunnelConfiguration;

namespace {

// Every configuration of a full list, with room for the file's own wrapping.
constexpr std::uint64_t kMaxFile =
    ConfigurationStore::kMaxPerUser * TunnelConfiguration::kMaxBytes + 4096;

// Sixteen random bytes become 32 lowercase hex digits, high half first: the byte 0x3f gives "3f".
// getrandom may return fewer bytes than asked for, so the loop goes on from got.
std::string NewIdentifier() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

// All or nothing: one entry that does not decode, or whose identifier is not valid, fails the
// whole text, and ListOf then moves the file aside.
base::Result<std::vector<TunnelConfiguration>> Parse(const std::string& text) {
  auto v = base::ParseJson(text);
  if (!v) return v.error();
  auto obj = base::AsObject(*v);
  if (!obj) return obj.error();
  auto list = base::GetArray(**obj, "configurations");
  if (!list) return list.error();
  std::vector<TunnelConfiguration> out;
  for (const json::value& item : **list) {
    auto c = TunnelConfiguration::FromJson(item);
    if (!c) return c.error();
    if (!TunnelConfiguration::ValidIdentifier(c->identifier))
      return base::Error::New("a configuration without an identifier");
    out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace

ConfigurationStore::ConfigurationStore(std::string folder) : folder_(std::move(folder)) {}

std::string ConfigurationStore::PathOf(uid_t uid) const {
  return folder_ + "/" + std::to_string(uid) + ".json";
}

std::vector<TunnelConfiguration>& ConfigurationStore::ListOf(uid_t uid) {
  auto it = cache_.find(uid);
  if (it != cache_.end()) return it->second;
  std::vector<TunnelConfiguration> list;
  const std::string path = PathOf(uid);
  auto file = base::ReadRegularFile(path, kMaxFile);
  base::Error failed;
  // A read can succeed and still hold no file. Then neither branch runs, and the user gets an
  // empty list with nothing logged or renamed.
  if (!file) {
    failed = file.error();
  } else if (*file) {
    auto parsed = Parse((*file)->content);
    if (parsed) {
      list = std::move(*parsed);
    } else {
      failed = parsed.error();
    }
  }
  if (failed) {
    // Kept for whoever wants to look at it; the user starts again with nothing.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    const std::string aside = path + ".unreadable-" + std::to_string(secs);
    const bool moved = std::rename(path.c_str(), aside.c_str()) == 0;
    base::log::Error("tunnel_provider.configurations.unreadable",
                     {{"path", path}, {"err", failed}, {"moved_to", moved ? aside : ""}});
  }
  // The empty list is cached after a failure too, so the file is not tried again and the next save
  // writes a new one. The reference points into the map, so it may be used only while mu_ is held.
  return cache_.emplace(uid, std::move(list)).first->second;
}

base::Error ConfigurationStore::Write(uid_t uid, const std::vector<TunnelConfiguration>& list) {
  if (base::Error err = base::MkdirAll(folder_, 0700)) return err;
  std::string text = "{\"configurations\":[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) text += ",";
    text += list[i].Encoded();
  }
  text += "]}\n";
  return base::WriteFileAtomic(PathOf(uid), text, 0600);
}

base::Result<std::vector<TunnelConfiguration>> ConfigurationStore::All(uid_t uid) {
  std::lock_guard lk(mu_);
  return ListOf(uid);
}

base::Result<TunnelConfiguration> ConfigurationStore::Load(uid_t uid, const std::string& id) {
  std::lock_guard lk(mu_);
  for (const auto& c : ListOf(uid)) {
    if (c.identifier == id) return c;
  }
  return base::Error::New(kNotFound);
}

base::Result<TunnelConfiguration> ConfigurationStore::Save(uid_t uid, TunnelConfiguration config) {
  std::lock_guard lk(mu_);
  std::vector<TunnelConfiguration> list = ListOf(uid);
  if (config.identifier.empty()) {
    // The limit is for additions: with 16 stored, replacing one of them still works.
    if (list.size() >= kMaxPerUser)
      return base::Errorf("no room: at most %d configurations",
                          static_cast<std::int64_t>(kMaxPerUser));
    config.identifier = NewIdentifier();
    list.push_back(config);
  } else {
    // The kind has to match as well, so a save cannot turn a stored tunnel into another kind under
    // the same identifier.
    auto it = std::find_if(list.begin(), list.end(), [&](const TunnelConfiguration& c) {
      return c.identifier == config.identifier && c.kind == config.kind;
    });
    if (it == list.end()) return base::Error::New(kNotFound);
    *it = config;
  }
  if (base::Error err = Write(uid, list)) return err;
  cache_[uid] = std::move(list);
  return config;
}

base::Result<TunnelConfiguration> ConfigurationStore::Remove(uid_t uid, const std::string& id) {
  std::lock_guard lk(mu_);
  std::vector<TunnelConfiguration> list = ListOf(uid);
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const TunnelConfiguration& c) { return c.identifier == id; });
  if (it == list.end()) return base::Error::New(kNotFound);
  // Copied before erase, which destroys the element that it points to.
  TunnelConfiguration removed = *it;
  list.erase(it);
  if (base::Error err = Write(uid, list)) return err;
  cache_[uid] = std::move(list);
  return removed;
}

}  // namespace corvane::extension
