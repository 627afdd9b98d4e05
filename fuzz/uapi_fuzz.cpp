// The WireGuard device's configuration text. Whatever a set operation does with its input, a
// failure carries one of the protocol's codes, the get text stays well formed, and that text,
// applied to a second device, configures it the same way.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "doubles/fake_bind.h"
#include "doubles/fake_tun.h"
#include "wireguard/device/device.h"
#include "wireguard/device/uapi.h"

using namespace corvane;
using namespace corvane::wireguard;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::unique_ptr<device::Device> MakeDevice() {
  return device::Device::NewDevice(
      std::make_shared<corvane::testing::FakeTun>(),
      std::make_shared<corvane::testing::FakeBind>(std::make_shared<corvane::testing::FakeNet>()),
      device::Logger{}, device::Device::Options{.workers = 1});
}

// Back to a device without key, port, mark or peers.
void Reset(device::Device& d) {
  Check(!d.IpcSetOperation("private_key=" + std::string(64, '0') +
                           "\nlisten_port=0\nfwmark=0\nreplace_peers=true\n"));
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    Check(nl != text.npos);  // every line ends with a line feed
    out.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The get text with the peers (and each peer's allowed IPs) in a fixed order.
std::vector<std::vector<std::string>> Normalized(std::string_view text) {
  std::vector<std::vector<std::string>> blocks(1);
  for (std::string_view line : Lines(text)) {
    if (line.rfind("public_key=", 0) == 0) blocks.emplace_back();
    blocks.back().emplace_back(line);
  }
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    auto first = std::find_if(blocks[i].begin(), blocks[i].end(),
                              [](const std::string& l) { return l.rfind("allowed_ip=", 0) == 0; });
    std::sort(first, blocks[i].end());
  }
  std::sort(blocks.begin() + 1, blocks.end());
  return blocks;
}

bool Settable(std::string_view key) {
  static const std::string_view kKeys[] = {
      "private_key",   "listen_port",      "fwmark",   "public_key",
      "preshared_key", "protocol_version", "endpoint", "persistent_keepalive_interval",
      "allowed_ip"};
  return std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto kFirst = MakeDevice();
  static const auto kSecond = MakeDevice();
  Reset(*kFirst);
  Reset(*kSecond);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (base::Error err = kFirst->IpcSetOperation(text)) {
    const device::IPCError* e = device::AsIPCError(err);
    Check(e != nullptr);
    Check(e->code == -EIO || e->code == -EINVAL || e->code == -EADDRINUSE || e->code == -EPROTO);
    Check(err.Message().rfind("IPC error " + std::to_string(e->code) + ": ", 0) == 0);
  }
  const std::string got = kFirst->IpcGet().value();
  std::string again;
  for (std::string_view line : Lines(got)) {
    const std::size_t eq = line.find('=');
    Check(eq != line.npos && eq > 0);
    if (Settable(line.substr(0, eq))) again.append(line).push_back('\n');
  }
  Check(!kSecond->IpcSetOperation(again));
  Check(Normalized(kSecond->IpcGet().value()) == Normalized(got));
  return 0;
}

// Seeds for the replay program: a device section and peer blocks with every key, and some of
// the mistakes the protocol names.
std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  const std::string k1(64, 'a'),
      k2 = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
  const std::string seeds[] = {
      "private_key=" + std::string(63, '1') +
          "2\nlisten_port=51820\nfwmark=7\n"
          "public_key=" +
          k1 + "\npreshared_key=" + k2 +
          "\nendpoint=10.0.0.1:51820\n"
          "persistent_keepalive_interval=25\nallowed_ip=10.1.0.0/16\nallowed_ip=fd00::/64\n"
          "protocol_version=1\n",
      "public_key=" + k1 +
          "\nendpoint=[fd00::1]:9\nallowed_ip=10.0.0.0/8\nallowed_ip=-10.0.0.0/8\n"
          "replace_allowed_ips=true\nallowed_ip=0.0.0.0/0\n\nignored\n",
      "public_key=" + k2 + "\nupdate_only=true\nallowed_ip=10.2.0.0/16\npublic_key=" + k1 +
          "\nremove=true\nallowed_ip=10.3.0.0/16\n",
      "replace_peers=true\r\npublic_key=" + k1 + "\r\nallowed_ip=-\n",
      "listen_port=65536\n",
      "no equals sign\n",
      "public_key=" + k1 + "\nlisten_port=1\n",
  };
  std::vector<std::vector<std::uint8_t>> out;
  for (const std::string& s : seeds) out.emplace_back(s.begin(), s.end());
  return out;
}
