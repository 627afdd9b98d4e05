#pragma once
// Favourite resource ids per account, under the preference "favoriteResources": a dictionary
// from the account's subject to its ids in code-point order. Reads and writes the store on
// every call; keeps nothing itself.

#include <set>
#include <string>

namespace corvane::app {
class Preferences;
}  // namespace corvane::app

namespace corvane::app::models {

class FavoriteResourceStore {
 public:
  explicit FavoriteResourceStore(Preferences* defaults) : defaults_(defaults) {}
  // Empty when the account has no entry or its entry is not a list of texts.
  std::set<std::string> Ids(const std::string& account) const;
  // Replaces the account's entry (removes it for no ids); other accounts' readable entries
  // stay, unreadable ones are dropped.
  void Save(const std::set<std::string>& ids, const std::string& account);

 private:
  Preferences* defaults_;
};

}  // namespace corvane::app::models
