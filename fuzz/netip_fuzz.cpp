// libFuzzer target for the netip parsers: no input may crash them, and whatever parses must
// print in a form that parses back to the same value.
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc \
//     fuzz/netip_fuzz.cpp src/base/netip.cpp src/base/format.cpp src/base/error.cpp \
//     src/base/utf8.cpp -o netip_fuzz

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/netip.h"

namespace {

using namespace corvane::base;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckAddr(const Addr& a) {
  Check(a.IsValid());
  Check(ParseAddr(a.String()).value_or(Addr()) == a);
  Check(ParseAddr(a.StringExpanded()).value_or(Addr()) == a);
  Check(a.Unmap().Is4() == (a.Is4() || a.Is4In6()));
  if (a.Is6()) Check(Addr::From16(a.As16()) == a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);

  if (Result<Addr> a = ParseAddr(s)) CheckAddr(*a);

  if (Result<Prefix> p = ParsePrefix(s)) {
    Check(p->IsValid());
    CheckAddr(p->Addr());
    Check(ParsePrefix(p->String()).value_or(Prefix()) == *p);
    const Prefix m = p->Masked();
    Check(m.Masked() == m && m.Bits() == p->Bits());
    Check(m.Contains(p->Addr()) && p->Contains(m.Addr()));
    Check(p->Overlaps(m));
    Check(p->Addr().Prefix(p->Bits()).value_or(Prefix()) == m);
  }

  if (Result<AddrPort> ap = ParseAddrPort(s)) {
    Check(ap->IsValid());
    CheckAddr(ap->Addr());
    Check(ParseAddrPort(ap->String()).value_or(AddrPort()) == *ap);
    sockaddr_storage ss;
    socklen_t len = 0;
    Check(ToSockaddr(*ap, &ss, &len));
    Check(FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len) == *ap);
  }
  return 0;
}
