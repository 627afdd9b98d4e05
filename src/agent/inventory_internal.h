#pragma once
// How a failed posture probe is described in the report: inventory.cpp and its tests use it.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::agent {

// The command line, the output beside its error text, and a detail cut to the report's size.
std::string JoinPostureCommand(std::string_view program, const std::vector<std::string>& args);
std::string JoinPostureOutput(std::string_view output, std::string_view stderr_text);
std::string TruncatePostureDetail(std::string_view text);
struct PostureFailure {
  std::string command;
  int exit_code = -1;
  std::string detail;
};
PostureFailure DescribePostureFailure(std::string_view command, std::string_view output,
                                      const base::Error& err);

}  // namespace corvane::agent
