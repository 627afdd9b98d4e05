// gpgv's output as the package check reads it: any output gives an answer; an answer of yes
// holds only with a VALIDSIG status naming the expected key, and no output with a refusing
// status line (BADSIG, ERRSIG, EXPSIG, EXPKEYSIG, REVKEYSIG, NO_PUBKEY) is ever accepted,
// wherever that line stands.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/update/package_checks.h"

using corvane::app::update::HasExpectedSignature;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kFpr = "C76A9D8BE7B0A60EA5CBB94E24F873003ECDE2EE";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string out(reinterpret_cast<const char*>(data), size);
  const bool accepted = HasExpectedSignature(out, kFpr);
  if (accepted) {
    Check(out.find("VALIDSIG") != std::string::npos);
    Check(out.find(kFpr) != std::string::npos);
  }
  Check(!HasExpectedSignature(out, ""));
  for (const char* refusal :
       {"BADSIG", "ERRSIG", "EXPSIG", "EXPKEYSIG", "REVKEYSIG", "NO_PUBKEY"}) {
    const std::string line = std::string("\n[GNUPG:] ") + refusal + " 24F873003ECDE2EE\n";
    Check(!HasExpectedSignature(out + line, kFpr));
    Check(!HasExpectedSignature(line + out, kFpr));
  }
  // A good status after anything that refuses nothing is accepted.
  const std::string good = "\n[GNUPG:] VALIDSIG " + std::string(kFpr) + "\n";
  if (accepted) Check(HasExpectedSignature(out + good, kFpr));
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  const std::string fpr(kFpr);
  const std::string seeds[] = {
      "[GNUPG:] NEWSIG\n[GNUPG:] GOODSIG 24F873003ECDE2EE T <t@t>\n[GNUPG:] VALIDSIG " + fpr +
          " 2026-12-19 1797674890 0 4 0 22 8 00 " + fpr + "\n",
      "gpgv: Signature made\n[GNUPG:] ERRSIG 577F 22 8 00 1797674895 9 " + fpr +
          "\n[GNUPG:] NO_PUBKEY 577F\n",
      " \t[GNUPG:]\t VALIDSIG  " + fpr + "\r\n\n\n",
      "[GNUPG:] VALIDSIG 92F7F455981E33F92782B65C577F7C447AFA6DF6 x x x x x x x x " + fpr + "\n",
      "",
  };
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& s : seeds) out.emplace_back(s.begin(), s.end());
  return out;
}
