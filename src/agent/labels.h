#pragma once
// Device labels from CORVANE_LABEL_<key>=<value> variables, reported to the control plane.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::agent {

struct LabelRejection {
  std::string name;    // the variable's name
  std::string reason;  // invalid_key, reserved_key, invalid_value, duplicate_key, too_many_labels
};

using LabelIssue = LabelRejection;

struct Labels {
  std::map<std::string, std::string> accepted;
  std::vector<LabelRejection> rejections;
};

inline constexpr std::size_t kMaxLabels = 32;

// 1 to 63 bytes: an ASCII letter, then ASCII letters, digits and "_".
bool ValidLabelKey(std::string_view key);
// Non-empty valid UTF-8 of at most 256 code points without control or format characters.
bool ValidLabelValue(std::string_view value);

// environ holds "name=value" entries. Keys are lower-cased, values trimmed; see labels.cpp.
Labels LabelsFromEnviron(std::span<const std::string> environ);

}  // namespace corvane::agent
