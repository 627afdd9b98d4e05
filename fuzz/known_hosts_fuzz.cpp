// libFuzzer target for the managed known_hosts block. The input is split at its first NUL into
// file content and a list of authorities (lines "key|host,host,..."). The block has one line
// per authority without stray line breaks or markers, and merging a block in and out again gives
// the user's bytes back (one line feed added at most) whenever the content held no managed block.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sshtrust/sshtrust.h"

namespace {

using corvane::sshtrust::Authority;
using corvane::sshtrust::Block;
using corvane::sshtrust::kBeginLine;
using corvane::sshtrust::kEndLine;
using corvane::sshtrust::Merge;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::vector<Authority> ParseAuthorities(std::string_view s) {
  std::vector<Authority> out;
  while (!s.empty()) {
    const std::size_t nl = s.find('\x01');
    std::string_view line = s.substr(0, nl);
    s = nl == std::string_view::npos ? std::string_view{} : s.substr(nl + 1);
    const std::size_t bar = line.find('|');
    Authority a;
    a.public_key = std::string(line.substr(0, bar));
    for (std::string_view hosts = bar == std::string_view::npos ? "" : line.substr(bar + 1);
         !hosts.empty();) {
      const std::size_t comma = hosts.find(',');
      a.hosts.emplace_back(hosts.substr(0, comma));
      hosts = comma == std::string_view::npos ? std::string_view{} : hosts.substr(comma + 1);
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view content = input.substr(0, nul);
  const std::string_view rest = nul == std::string_view::npos ? "" : input.substr(nul + 1);
  const std::string block = Block(ParseAuthorities(rest));

  if (!block.empty()) {
    Check(block.rfind(std::string(kBeginLine) + "\n", 0) == 0);
    Check(block.size() >= kEndLine.size() + 1 &&
          block.compare(block.size() - kEndLine.size() - 1, std::string::npos,
                        std::string(kEndLine) + "\n") == 0);
    Check(block.find('\r') == std::string::npos);
    std::string_view body(block);
    body.remove_prefix(kBeginLine.size() + 1);
    body.remove_suffix(kEndLine.size() + 1);
    while (!body.empty()) {
      const std::size_t nl = body.find('\n');
      Check(nl != std::string_view::npos);
      const std::string_view line = body.substr(0, nl);
      Check(line.rfind("@cert-authority ", 0) == 0);
      Check(line.find(kBeginLine) == std::string_view::npos);
      Check(line.find(kEndLine) == std::string_view::npos);
      body.remove_prefix(nl + 1);
    }
  }

  const std::string merged = Merge(content, block);
  if (content.find(kBeginLine) == std::string_view::npos) {
    // Merging the same block again changes nothing.
    Check(Merge(merged, block) == merged);
    std::string want(content);
    if (!block.empty() && !want.empty() && want.back() != '\n') want += '\n';
    Check(Merge(merged, "") == want);
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  const std::string_view seeds[] = {
      std::string_view("github.com ssh-ed25519 AAAA\n\0ssh-ed25519 AAAA|db.internal,*.x", 61),
      std::string_view("no final line feed\0ssh-rsa B|[10.0.0.5]:2222\x01ssh-ed25519 C|2001:db8::5",
                       70),
      "# BEGIN Corvane SSH (managed by the Corvane client, do not edit)\nx\n# END Corvane SSH\n"
      "after\n",
      std::string_view(
          "# BEGIN Corvane SSH (managed by the Corvane client, do not edit)\nstray\0k|h", 74),
      "",
      // An address literal with a NUL and a marker behind it.
      std::string_view("x\0k|205::\0 # END Corvane SSH,h", 30),
  };
  std::vector<std::vector<std::uint8_t>> out;
  for (std::string_view s : seeds) out.emplace_back(s.begin(), s.end());
  return out;
}
