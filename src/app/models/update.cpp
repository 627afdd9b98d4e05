#include "app/models/update.h"

#include <charconv>

#include "app/preferences.h"

namespace corvane::app::models {

std::optional<UpdatePackage> SoftwareUpdateState::Package() const {
  if (kind == Kind::kAvailable || kind == Kind::kRequired) return package;
  return std::nullopt;
}

SoftwareUpdateState SoftwareUpdateState::From(const UpdateCheckResult& result) {
  switch (result.kind) {
    case UpdateCheckResult::Kind::kUpdateAvailable:
      return {Kind::kAvailable, result.package};
    case UpdateCheckResult::Kind::kUpdateRequired:
      return {Kind::kRequired, result.package};
    case UpdateCheckResult::Kind::kUpToDate:
      break;
  }
  return {Kind::kUpToDate, {}};
}

std::optional<UpdatePackage> UpdateDownloadState::Package() const {
  if (kind == Kind::kIdle) return std::nullopt;
  return package;
}

int CompareVersions(std::string_view a, std::string_view b) {
  auto next = [](std::string_view& s) -> std::uint64_t {
    std::uint64_t v = 0;
    auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    std::from_chars(part.data(), part.data() + part.size(), v);  // non-digits count as 0
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    return v;
  };
  while (!a.empty() || !b.empty()) {
    const std::uint64_t x = next(a), y = next(b);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

void UpdateAttemptLog::Record(const std::string& version) {
  const auto stored = store_->GetString(kVersionKey);
  const std::int64_t count =
      stored.Present() && stored.value() == version ? store_->GetInt(kCountKey).value_or(0) + 1 : 1;
  store_->Set(kCountKey, count);
  store_->Set(kVersionKey, version);
}

std::int64_t UpdateAttemptLog::Attempts(const std::string& version) const {
  const auto stored = store_->GetString(kVersionKey);
  if (!stored.Present() || stored.value() != version) return 0;
  return store_->GetInt(kCountKey).value_or(0);
}

void UpdateAttemptLog::ClearIfReached(const std::string& current_version) {
  const auto stored = store_->GetString(kVersionKey);
  if (!stored.Present()) return;
  if (CompareVersions(stored.value(), current_version) > 0) return;
  store_->Remove(kVersionKey);
  store_->Remove(kCountKey);
}

}  // namespace corvane::app::models
