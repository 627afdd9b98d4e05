#include "extension/resolve.h"

#include <chrono>

#include "base/context.h"
#include "base/netip.h"
#include "dnsos/resolver.h"

namespace corvane::extension {

std::optional<std::string> ResolveFirstAddress(const std::string& host) {
  if (auto literal = base::ParseAddr(host); literal.ok()) return literal->String();
  // Through the project's own resolver, as every lookup: it asks the physical network's
  // servers, never the overlay's, and is bounded.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto addrs = dnsos::ProcessResolver().Lookup(ctx, host);
  cancel();
  if (!addrs.ok() || addrs->empty()) return std::nullopt;
  return addrs->front().String();
}

}  // namespace corvane::extension
