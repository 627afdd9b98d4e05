/*
 * Each call goes through one preference dictionary, turning an account's stored list into a set on
 * reading and back into a list on saving.
 */
#include "app/models/favorites.h"

#include "app/preferences.h"

namespace corvane::app::models {
namespace {
constexpr const char* kKey = "favoriteResources";
}  // namespace

std::set<std::string> FavoriteResourceStore::Ids(const std::string& account) const {
  auto dict = defaults_->GetDictEntries(kKey);
  if (!dict.Present()) return {};
  auto it = dict.value().find(account);
  if (it == dict.value().end()) return {};
  return {it->second.begin(), it->second.end()};
}

void FavoriteResourceStore::Save(const std::set<std::string>& ids, const std::string& account) {
  // The whole dictionary is written back under one key, so the other accounts' entries must be
  // read first to survive.
  auto read = defaults_->GetDictEntries(kKey);
  PrefDict dict = read.Present() ? read.value() : PrefDict{};
  if (ids.empty()) {
    dict.erase(account);
  } else {
    dict[account] = PrefList(ids.begin(), ids.end());  // a std::set of UTF-8 is in code-point order
  }
  defaults_->Set(kKey, std::move(dict));
}

}  // namespace corvane::app::models
