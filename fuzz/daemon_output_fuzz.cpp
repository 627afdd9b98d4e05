// The daemon's output as the application cuts it into lines: any bytes in any chunking give
// lines that are valid UTF-8, never empty, without a LF or white space at either end, and a
// held rest that never grows past the limit. The first byte sets the limit, the second the
// chunk size.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/daemon_log.h"
#include "base/utf8.h"
#include "logvalue/logvalue.h"

using corvane::app::DaemonLogForwarder;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool AsciiSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

void CheckLine(const std::string& line) {
  Check(!line.empty());
  Check(corvane::base::ValidUTF8(line));
  Check(line.find('\n') == std::string::npos);
  Check(!AsciiSpace(line.front()) && !AsciiSpace(line.back()));
  (void)DaemonLogForwarder::LogType(line);
  Check(corvane::logvalue::LogValue(line).find('\n') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t max_pending = 1 + data[0] % 64;
  const std::size_t chunk = 1 + data[1] % 32;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string buffer;
  while (!in.empty()) {
    buffer.append(in.substr(0, chunk));
    in.remove_prefix(std::min(chunk, in.size()));
    for (const auto& line : DaemonLogForwarder::TakeLines(buffer, max_pending)) CheckLine(line);
    Check(buffer.size() <= max_pending);
    Check(buffer.find('\n') == std::string::npos);
  }
  if (auto rest = DaemonLogForwarder::Decode(buffer)) CheckLine(*rest);
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  const std::string seeds[] = {
      std::string("\x10\x05time=t level=WARN msg=a\r\n\n  b \nc"),
      std::string("\x02\x01\xff\xfe\xc3\n\xe2\x80\xa8x\xe2\x80\xa8\n"),
      std::string("\x3f\x1f") + std::string(200, 'q') + "\n\x1b[31mred\x1b[0m\n",
      std::string("\x00\x00\x00\r\r\n\t\v\f", 9),
  };
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& s : seeds) out.emplace_back(s.begin(), s.end());
  return out;
}
