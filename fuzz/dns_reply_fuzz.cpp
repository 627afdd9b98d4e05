// DNS replies to the process resolver's address lookups: decoding never fails loudly, never
// takes long, and finds no more addresses than there are answers.
//
// Input: one byte choosing the type asked (bit 0: AAAA) and the name (bit 1), then the reply.
// The reply's own id is taken as the query's, so that what follows it is looked at.

#include <cstdint>
#include <string>
#include <vector>

#include "dnsos/message.h"

namespace {

using namespace corvane;
using Bytes = std::vector<std::uint8_t>;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void Name(Bytes& out, const std::string& dotted) {
  std::size_t start = 0;
  while (start < dotted.size()) {
    const std::size_t dot = dotted.find('.', start);
    out.push_back(static_cast<std::uint8_t>(dot - start));
    out.insert(out.end(), dotted.begin() + static_cast<std::ptrdiff_t>(start),
               dotted.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  out.push_back(0);
}

void U16(Bytes& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// A reply for "start.test." A with a CNAME chain of `links` listed last link first, an
// address at its end; owners written out or as pointers to the question's name.
Bytes Chain(int links, bool pointers) {
  Bytes out;
  U16(out, 0x1234);
  U16(out, 0x8180);
  U16(out, 1);
  U16(out, links + 1);
  U16(out, 0);
  U16(out, 0);
  Name(out, "start.test.");
  U16(out, dnsos::kTypeA);
  U16(out, 1);
  auto rr = [&](const std::string& owner, unsigned type, const Bytes& data) {
    if (pointers && owner == "start.test.") {
      out.insert(out.end(), {0xc0, 0x0c});
    } else {
      Name(out, owner);
    }
    U16(out, type);
    U16(out, 1);
    out.insert(out.end(), {0, 0, 0, 60});
    U16(out, data.size());
    out.insert(out.end(), data.begin(), data.end());
  };
  rr("c" + std::to_string(links) + ".test.", dnsos::kTypeA, {192, 0, 2, 1});
  for (int i = links; i >= 1; --i) {
    Bytes target;
    Name(target, "c" + std::to_string(i) + ".test.");
    rr(i == 1 ? "start.test." : "c" + std::to_string(i - 1) + ".test.", 5, target);
  }
  return out;
}

Bytes WithMode(std::uint8_t mode, Bytes wire) {
  wire.insert(wire.begin(), mode);
  return wire;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint16_t type = (data[0] & 1) ? dnsos::kTypeAAAA : dnsos::kTypeA;
  const char* name = (data[0] & 2) ? "c1.test." : "start.test.";
  const std::span<const std::uint8_t> wire(data + 1, size - 1);
  const std::uint16_t id = static_cast<std::uint16_t>(wire[0] << 8 | wire[1]);
  auto reply = dnsos::ParseReply(wire, id, name, type);
  if (!reply) return 0;
  const std::size_t answers = wire.size() >= 8 ? (std::size_t{wire[6]} << 8 | wire[7]) : 0;
  Check(reply->addrs.size() <= answers);
  for (const base::Addr& a : reply->addrs) Check(type == dnsos::kTypeA ? a.Is4() : a.Is6());
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  auto aaaa = Chain(2, true);
  return {WithMode(0, Chain(1, false)), WithMode(0, Chain(3, true)), WithMode(2, Chain(20, false)),
          WithMode(1, aaaa), WithMode(0, *dnsos::BuildQuery("start.test.", dnsos::kTypeA, 0x1234))};
}
