/*
 * Runs nft as a child process under a deadline and builds the error text from its output.
 */
#include "runtime/nft.h"

#include "base/context.h"
#include "base/process.h"
#include "base/strings.h"

namespace corvane::runtime {

base::Error Nft(const std::vector<std::string>& args, base::Duration limit) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  base::ProcessSpec spec;
  spec.program = "nft";
  spec.args = args;
  spec.combined = true;
  base::ProcessResult r = base::RunProcess(ctx, spec);
  cancel();
  if (!r.err) return {};
  // Trimmed first, so output of nothing but whitespace counts as none and the run's own error is
  // returned.
  const std::string detail(base::TrimSpace(r.output));
  return detail.empty() ? r.err : base::Error::WithCause("nft: " + detail, r.err);
}

}  // namespace corvane::runtime
