// The SOCKS5 proxy's reading of what a client sends before its connection is relayed. The
// first byte picks whether credentials are configured; the rest is the client's byte stream,
// read in the pieces the negotiation asks for. Every answer must be one the protocol allows,
// and a destination is only ever taken with a port and a host of the requested kind, and,
// with credentials, only after the right ones.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "base/netip.h"
#include "userspace/socks5_negotiation.h"

using namespace corvane;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

const userspace::ProxyAuth kAuth{"alice", "s3cret"};

bool IsFailureReply(std::span<const std::uint8_t> a, std::uint8_t rep) {
  const std::vector<std::uint8_t> want{5, rep, 0, 1, 0, 0, 0, 0, 0, 0};
  return std::vector<std::uint8_t>(a.begin(), a.end()) == want;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool with_auth = data[0] & 1;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  userspace::socks5::Negotiation n(with_auth ? &kAuth : nullptr);
  std::size_t pos = 0;
  bool authenticated = false;
  bool request_next = false;                           // the next piece is the request's header
  std::vector<std::span<const std::uint8_t>> request;  // its header and the pieces after
  while (!n.Finished()) {
    const std::size_t need = n.Need();
    Check(need > 0 && need <= 255);
    if (in.size() - pos < need) return 0;  // the client stopped short
    const std::span<const std::uint8_t> piece = in.subspan(pos, need);
    pos += need;
    if (request_next || !request.empty()) request.push_back(piece);
    request_next = false;
    const std::span<const std::uint8_t> answer = n.Feed(piece);
    if (answer.empty()) continue;
    if (answer.size() == 2 && answer[0] == 5) {
      // The method choice: the one method offered, or none acceptable.
      if (answer[1] == 0xFF) {
        Check(n.Finished() && n.Err());
      } else {
        Check(answer[1] == (with_auth ? 2 : 0) && !n.Finished());
        request_next = !with_auth;
      }
    } else if (answer.size() == 2 && answer[0] == 1) {
      Check(with_auth);
      Check(answer[1] == 0 ? !n.Finished() : answer[1] == 1 && n.Finished() && n.Err());
      authenticated = answer[1] == 0;
      request_next = authenticated;
    } else {
      // Refusals of a request always name 0.0.0.0:0.
      Check(n.Finished() && n.Err() && request.size() >= 1);
      Check(IsFailureReply(answer, 7) || IsFailureReply(answer, 8));
    }
  }
  Check(n.Need() == 0);
  if (n.Err()) return 0;
  // Accepted: a CONNECT request read to its end, after the right credentials if any.
  Check(!with_auth || authenticated);
  Check(request.size() >= 3 && request[0].size() == 4 && request[0][0] == 5 && request[0][1] == 1);
  const userspace::socks5::Destination& d = n.Dst();
  const auto port = request.back();
  Check(d.port != 0 && d.port == (port[0] << 8 | port[1]));
  const auto addr = request[request.size() - 2];
  switch (request[0][3]) {
    case 1: {
      auto a = base::ParseAddr(d.host);
      Check(a && a->Is4() && std::equal(addr.begin(), addr.end(), a->As4().begin()));
      break;
    }
    case 4: {
      auto a = base::ParseAddr(d.host);
      Check(a && a->Is6() && std::equal(addr.begin(), addr.end(), a->As16().begin()));
      break;
    }
    case 3:
      Check(!d.host.empty() && d.host == std::string(addr.begin(), addr.end()));
      break;
    default:
      Check(false);
  }
  return 0;
}

// Seeds for the replay program: each path of the negotiation once.
std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  auto cat = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<std::uint8_t> no_auth{0}, auth{1};
  const std::vector<std::uint8_t> greet{5, 1, 0}, greet_auth{5, 2, 0, 2};
  const std::vector<std::uint8_t> creds{1, 5,   'a', 'l', 'i', 'c', 'e',
                                        6, 's', '3', 'c', 'r', 'e', 't'};
  const std::vector<std::uint8_t> wrong{1, 5, 'a', 'l', 'i', 'c', 'e', 0};
  const std::vector<std::uint8_t> v4{5, 1, 0, 1, 10, 0, 0, 1, 0, 80};
  const std::vector<std::uint8_t> v6{5, 1, 0, 4, 0xfd, 0, 0, 0, 0, 0, 0,
                                     0, 0, 0, 0, 0,    0, 0, 0, 1, 1, 187};
  const std::vector<std::uint8_t> name{5,   1,   0,   3,   7,   'e',  'x',
                                       'a', 'm', 'p', 'l', 'e', 0x1f, 0x90};
  return {
      cat({no_auth, greet, v4}),
      cat({no_auth, greet, v6}),
      cat({no_auth, greet, name}),
      cat({auth, greet_auth, creds, name}),
      cat({auth, greet_auth, wrong}),
      cat({auth, greet}),
      cat({no_auth, {5, 0}}),
      cat({no_auth, {4, 1, 0}}),
      cat({no_auth, greet, {5, 2, 0, 1, 1, 2, 3, 4, 0, 1}}),
      cat({no_auth, greet, {5, 1, 0, 9}}),
      cat({no_auth, greet, {5, 1, 0, 3, 0, 0, 80}}),
      cat({no_auth, greet, {5, 1, 0, 1, 1, 2, 3, 4, 0, 0}}),
  };
}
