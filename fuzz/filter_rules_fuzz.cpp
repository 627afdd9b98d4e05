// The packet filter's rule text, as the network map gives it. The input is lines: "r" starts
// a rule, "s <text>" adds a source, "d <resource>|<net>|<ports>|<proto>" a destination.
// Whatever parses must print back to rules that parse the same, and the compiled filter must
// admit exactly the packets that the rules, read one by one, admit.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "filter/filter.h"
#include "filter/packets.h"

using namespace corvane;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::vector<filter::RuleSpec> Specs(std::string_view text) {
  std::vector<filter::RuleSpec> specs;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == text.npos ? text.size() : nl + 1);
    if (line.empty()) continue;
    const char kind = line[0];
    line.remove_prefix(line.size() > 1 && line[1] == ' ' ? 2 : 1);
    if (kind == 'r' || specs.empty()) specs.emplace_back();
    if (kind == 's') specs.back().src_ips.emplace_back(line);
    if (kind != 'd') continue;
    std::string_view f[4];
    for (int i = 0; i < 3; ++i) {
      const std::size_t bar = line.find('|');
      f[i] = line.substr(0, bar);
      line.remove_prefix(bar == line.npos ? line.size() : bar + 1);
    }
    f[3] = line;
    specs.back().dst_ports.push_back(
        {std::string(f[0]), std::string(f[1]), std::string(f[2]), std::string(f[3])});
  }
  return specs;
}

// A compiled rule written back as text.
filter::RuleSpec Text(const filter::Rule& r) {
  static const char* const kProto[] = {"", "tcp", "udp", "icmp"};
  filter::RuleSpec s;
  for (const auto& p : r.src_ips) s.src_ips.push_back(p.String());
  for (const auto& d : r.dsts) {
    std::string ports;
    for (const auto& pr : d.ports) {
      if (!ports.empty()) ports += ",";
      ports += pr.first == pr.last ? base::Sprintf("%d", pr.first)
                                   : base::Sprintf("%d-%d", pr.first, pr.last);
    }
    s.dst_ports.push_back(
        {d.resource_id, d.net.String(), ports, kProto[static_cast<int>(d.proto)]});
  }
  return s;
}

// The rules read one by one: does any admit this packet? A rule's sources and destinations
// count only where they are of the source's family.
bool Admits(const std::vector<filter::Rule>& rules, filter::Proto p, base::Addr src, base::Addr dst,
            std::uint16_t port) {
  for (const auto& r : rules) {
    bool from = false;
    for (const auto& s : r.src_ips) from |= s.Addr().Is4() == src.Is4() && s.Contains(src);
    if (!from) continue;
    for (const auto& d : r.dsts) {
      if (d.net.Addr().Is4() != src.Is4() || !d.net.Contains(dst)) continue;
      bool in_ports = false, all = false;
      for (const auto& pr : d.ports) {
        in_ports |= pr.first <= port && port <= pr.last;
        all |= pr.first == 0 && pr.last == 65535;
      }
      switch (p) {
        case filter::Proto::kTcp:
        case filter::Proto::kUdp:
          if ((d.proto == filter::Proto::kAny || d.proto == p) && in_ports) return true;
          break;
        case filter::Proto::kIcmp:
          if (d.proto == filter::Proto::kAny || d.proto == filter::Proto::kIcmp) return true;
          break;
        case filter::Proto::kAny:
          if (d.proto == filter::Proto::kAny && all) return true;
          break;
      }
    }
  }
  return false;
}

// Addresses worth trying against the rules: each prefix's first address and one just past it.
std::vector<base::Addr> Addresses(const std::vector<filter::Rule>& rules) {
  std::vector<base::Addr> out;
  auto add = [&](const base::Prefix& p) {
    out.push_back(p.Addr());
    auto b = p.Addr().Is4() ? std::vector<std::uint8_t>(4) : std::vector<std::uint8_t>(16);
    if (p.Addr().Is4()) {
      auto a = p.Addr().As4();
      b.assign(a.begin(), a.end());
    } else {
      auto a = p.Addr().As16();
      b.assign(a.begin(), a.end());
    }
    // Flip the first bit past the prefix: the address is then just outside it.
    const int bit = p.Bits();
    if (bit < static_cast<int>(b.size()) * 8) {
      b[static_cast<std::size_t>(bit / 8)] ^= static_cast<std::uint8_t>(0x80 >> (bit % 8));
      if (b.size() == 4) {
        out.push_back(base::Addr::From4({b[0], b[1], b[2], b[3]}));
      } else {
        std::array<std::uint8_t, 16> a16;
        std::copy(b.begin(), b.end(), a16.begin());
        out.push_back(base::Addr::From16(a16));
      }
    }
  };
  for (const auto& r : rules) {
    for (const auto& s : r.src_ips) add(s);
    for (const auto& d : r.dsts) add(d.net);
  }
  if (out.size() > 12) out.resize(12);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<filter::RuleSpec> specs = Specs(text);
  auto [rules, errs] = filter::ParseRules(specs);
  Check(rules.size() + errs.size() == specs.size());
  for (const auto& e : errs) Check(e.Message().rfind("rule[", 0) == 0);
  for (const auto& r : rules) {
    Check(!r.src_ips.empty() && !r.dsts.empty());
    for (const auto& p : r.src_ips) Check(p.IsValid() && p == p.Masked());
    for (const auto& d : r.dsts) {
      Check(d.net.IsValid() && d.net == d.net.Masked() && !d.ports.empty());
      for (const auto& pr : d.ports) Check(pr.first <= pr.last);
    }
    // Printed and parsed again, a rule is the same rule.
    const filter::RuleSpec again[] = {Text(r)};
    auto [back, backErrs] = filter::ParseRules(again);
    Check(backErrs.empty() && back.size() == 1 && back[0] == r);
  }

  const auto f = filter::New(rules);
  const std::vector<base::Addr> addrs = Addresses(rules);
  std::vector<std::uint16_t> ports = {0, 1, 65535};
  for (const auto& r : rules)
    for (const auto& d : r.dsts)
      for (const auto& pr : d.ports)
        if (ports.size() < 12)
          ports.insert(ports.end(), {pr.first, pr.last, static_cast<std::uint16_t>(pr.last + 1)});
  namespace pkt = testpkt;
  for (const base::Addr& src : addrs) {
    for (const base::Addr& dst : addrs) {
      if (src.Is4() != dst.Is4()) continue;
      const std::string s = src.String(), d = dst.String();
      for (std::uint16_t port : ports) {
        Check(f->CheckIn(pkt::TCP(s, 1000, d, port, pkt::kSyn)) ==
              Admits(rules, filter::Proto::kTcp, src, dst, port));
        Check(f->CheckIn(pkt::UDP(s, 1000, d, port)) ==
              Admits(rules, filter::Proto::kUdp, src, dst, port));
      }
      Check(f->CheckIn(pkt::Echo(s, d, true, 7)) ==
            Admits(rules, filter::Proto::kIcmp, src, dst, 0));
      Check(f->CheckIn(pkt::IP(s, d, 47, pkt::Bytes(8, 0))) ==
            Admits(rules, filter::Proto::kAny, src, dst, 0));
      for (const auto& r : rules)
        for (const auto& m : r.dsts) {
          (void)f->GrantFor(src, dst, m.resource_id);
          (void)f->ResourceFor(src, dst, 6, ports[0], {});
        }
    }
  }
  return 0;
}

// Seeds for the replay program: rules of each shape, and the mistakes the parser names.
std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  const std::string_view seeds[] = {
      "r\ns 10.0.0.0/8\ns fd00::/8\nd web|10.1.2.3/16|80,443,8000-8100|tcp\nd |::/0|*|\n",
      "r\ns 100.64.0.1\nd db|192.168.1.7|5432|tcp\nd dns|192.168.1.53|53|udp\nd "
      "|0.0.0.0/0|*|icmp\n",
      "r\ns fe80::1%eth0\nd |fe80::/64| 22 , 2222 |\nr\ns 0.0.0.0/0\nd x|10.9.0.0/24|1-1|udp\n",
      "r\ns 10.0.0.1\nd |10.0.0.2|90-80|tcp\nr\ns 10.0.0.1\nd |10.0.0.2|,|tcp\n",
      "r\ns 10.0.0.1\nd |10.0.0.2|*,80|tcp\nr\ns bad\nd |10.0.0.2|80|\nr\ns 10.0.0.1\nd "
      "|10.0.0.2|80|TCP\n",
      "r\ns 10.0.0.1\nr\nd |10.0.0.2|65536|\nr\ns 10.0.0.0/33\nd |::1|+80|\n",
  };
  std::vector<std::vector<std::uint8_t>> out;
  for (std::string_view s : seeds) out.emplace_back(s.begin(), s.end());
  return out;
}
