/*
 * Turns the environment entries that carry the label prefix into a map of checked, lower-cased
 * labels, and records the name and reason for each one turned away. An entry meets the checks for
 * key syntax, reserved name, value and duplicate in that order and gets the first reason that
 * applies. The limit on their number comes last, over the finished map.
 */
#include "agent/labels.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "base/utf8.h"

namespace corvane::agent {

namespace {

constexpr std::string_view kPrefix = "CORVANE_LABEL_";

}  // namespace

bool ValidLabelKey(std::string_view raw) {
  if (raw.empty() || raw.size() > 63) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(raw[0])) return false;
  return std::all_of(raw.begin(), raw.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '_'; });
}

bool ValidLabelValue(std::string_view v) {
  if (v.empty() || !base::ValidUTF8(v) || base::RuneCount(v) > 256) return false;
  while (!v.empty()) {
    auto [r, n] = base::DecodeRune(v);
    if (base::IsControl(r) || base::IsFormat(r)) return false;
    v.remove_prefix(n);
  }
  return true;
}

Labels LabelsFromEnviron(std::span<const std::string> environ) {
  std::vector<std::string_view> entries;
  for (const std::string& e : environ)
    if (std::string_view(e).starts_with(kPrefix)) entries.push_back(e);
  // Makes the outcome independent of the environment's order. Upper case sorts before lower, so
  // CORVANE_LABEL_ENV=a wins over CORVANE_LABEL_env=b.
  std::sort(entries.begin(), entries.end());

  Labels out;
  std::map<std::string, std::string> source;  // key -> variable name
  for (std::string_view entry : entries) {
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    const std::string_view raw = name.substr(kPrefix.size());
    // An entry without "=" has an empty value and ends as invalid_value once its key passes.
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : base::TrimSpace(entry.substr(eq + 1));
    auto reject = [&](const char* reason) {
      out.rejections.push_back({std::string(name), reason});
    };
    if (!ValidLabelKey(raw)) {
      reject("invalid_key");
      continue;
    }
    const std::string key = base::ToLower(raw);
    if (key == "corvane" || key.starts_with("corvane_")) {
      reject("reserved_key");
      continue;
    }
    if (!ValidLabelValue(value)) {
      reject("invalid_value");
      continue;
    }
    if (out.accepted.contains(key)) {
      reject("duplicate_key");
      continue;
    }
    out.accepted.emplace(key, value);
    source.emplace(key, name);
  }
  // The map is sorted: everything after the first kMaxLabels keys goes again.
  while (out.accepted.size() > kMaxLabels) {
    // With 34 keys the 33rd goes first and then the 34th, so these rejections are in key order.
    auto last = std::next(out.accepted.begin(), kMaxLabels);
    // Read before the erase, which destroys last->first.
    out.rejections.push_back({source[last->first], "too_many_labels"});
    out.accepted.erase(last);
  }
  return out;
}

}  // namespace corvane::agent
