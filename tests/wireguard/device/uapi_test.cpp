/*
 * Drives a device through its text configuration interface and checks what the text changed. Tests
 * pass key=value lines to IpcSetOperation, then judge the result by the IpcGet dump, the peer
 * count, the listen port or the returned error. Settings above the first public_key line belong to
 * the device, and those below it to the peer last named. The fixture gives each test a new device
 * on a fake tunnel and an in-memory network, which the port test shares with a second device.
 */
#include "wireguard/device/uapi.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "doubles/fake_bind.h"
#include "doubles/fake_tun.h"
#include "wireguard/device/device.h"

namespace corvane::wireguard::device {
namespace {

using corvane::testing::FakeBind;
using corvane::testing::FakeNet;
using corvane::testing::FakeTun;

std::string Hex(const keys::KeyBytes& k) {
  return base::HexEncode(k);
}

class Uapi : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_ = Device::NewDevice(std::make_shared<FakeTun>(), std::make_shared<FakeBind>(net_),
                             Logger{}, Device::Options{.workers = 1});
  }
  // Gives 0 both for no error and for an error that carries no IPC code, so a test expecting a
  // negative errno fails in either case.
  std::int64_t Code(const base::Error& err) {
    const IPCError* e = AsIPCError(err);
    return e ? e->code : 0;
  }
  // Kept as a member so that a test can attach another device to the same network and make their
  // ports collide.
  std::shared_ptr<FakeNet> net_ = std::make_shared<FakeNet>();
  std::unique_ptr<Device> dev_;
};

TEST_F(Uapi, DeviceSectionOnDownDevice) {
  auto priv = keys::GenerateKey().value();
  // An Error converts to true on failure, so ASSERT_FALSE here means the operation succeeded.
  ASSERT_FALSE(dev_->IpcSetOperation("private_key=" + Hex(priv.bytes) + "\nlisten_port=0\n"));
  EXPECT_EQ(dev_->IpcGet().value(), "private_key=" + Hex(priv.bytes) + "\n");
  EXPECT_EQ(dev_->PublicKey(), priv.Public().value());
  // An all-zero key is taken as it is and not listed.
  ASSERT_FALSE(dev_->IpcSetOperation("private_key=" + std::string(64, '0') + "\n"));
  EXPECT_EQ(dev_->IpcGet().value(), "");
}

TEST_F(Uapi, ErrorsCarryCodesAndApplyNothingAfter) {
  auto pk = keys::GenerateKey()->Public().value();
  struct Case {
    std::string text;
    std::int64_t code;
    // Left empty where only the code is checked.
    std::string message;
  } cases[] = {
      {"garbage\nlisten_port=5\n", -EPROTO, "IPC error -71: failed to parse line \"garbage\""},
      {"listen_port=65536\n", -EINVAL, ""},
      {"fwmark=-1\n", -EINVAL, ""},
      {"nonsense=1\n", -EINVAL, "IPC error -22: invalid UAPI device key: nonsense"},
      {"public_key=" + Hex(pk.bytes) + "\nlisten_port=1\n", -EINVAL,
       "IPC error -22: invalid UAPI peer key: listen_port"},
      {"public_key=" + Hex(pk.bytes) + "\nallowed_ip=-\n", -EINVAL, ""},
      {"private_key=abcd\n", -EINVAL,
       "IPC error -22: failed to set private_key: hex string does not fit the slice"},
      {"replace_peers=yes\n", -EINVAL,
       "IPC error -22: failed to set replace_peers, invalid value: yes"},
      {std::string(70000, 'x') + "=1\n", -EIO, ""},
  };
  // All cases run on one device without a reset, so a setting that leaked from one would still
  // show in the port check at the end.
  for (const auto& c : cases) {
    base::Error err = dev_->IpcSetOperation(c.text);
    ASSERT_TRUE(err) << c.text.substr(0, 40);
    EXPECT_EQ(Code(err), c.code) << c.text.substr(0, 40);
    if (!c.message.empty()) {
      EXPECT_EQ(err.Message(), c.message);
    }
  }
  // The first and fifth cases put listen_port=5 and listen_port=1 on or after the failing line; a
  // port still at 0 shows neither took effect.
  EXPECT_EQ(dev_->ListenPort(), 0);
}

TEST_F(Uapi, PeerBlocks) {
  auto priv = keys::GenerateKey().value();
  auto own = priv.Public().value();
  auto p1 = keys::GenerateKey()->Public().value();
  auto p2 = keys::GenerateKey()->Public().value();
  ASSERT_FALSE(dev_->IpcSetOperation("private_key=" + Hex(priv.bytes) + "\n"));
  ASSERT_FALSE(dev_->IpcSetOperation(
      "public_key=" + Hex(p1.bytes) +
      "\nendpoint=[2001:DB8::1]:51820\nallowed_ip=10.0.0.0/24\nallowed_ip=10.1.0.1/32\n"
      "persistent_keepalive_interval=25\n"
      // the device's own key: a placeholder, nothing happens
      "public_key=" +
      Hex(own.bytes) +
      "\nallowed_ip=10.9.0.0/16\n"
      // update_only on a new key creates nothing
      "public_key=" +
      Hex(p2.bytes) +
      "\nupdate_only=true\nallowed_ip=10.2.0.0/16\n"
      "\npublic_key=" +
      Hex(p2.bytes) + "\n"));  // after the blank line: ignored
  // Only p1 counts: p2 is named twice, first with update_only and then past the blank line that
  // ends the operation.
  EXPECT_EQ(dev_->PeerCount(), 1u);
  EXPECT_EQ(
      dev_->IpcGet().value(),
      "private_key=" + Hex(priv.bytes) + "\npublic_key=" + Hex(p1.bytes) +
          "\npreshared_key=" + std::string(64, '0') +
          "\nprotocol_version=1\nendpoint=[2001:db8::1]:51820\nlast_handshake_time_sec=0\n"
          "last_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=25\n"
          "allowed_ip=10.0.0.0/24\nallowed_ip=10.1.0.1/32\n");
  // Removing one prefix, then the peer itself; lines after remove act on nothing.
  ASSERT_FALSE(
      dev_->IpcSetOperation("public_key=" + Hex(p1.bytes) + "\nallowed_ip=-10.0.0.0/24\n"));
  // The minus sign before the prefix turns the line into a removal.
  EXPECT_EQ(dev_->IpcGet()->find("allowed_ip=10.0.0.0/24"), std::string::npos);
  ASSERT_FALSE(dev_->IpcSetOperation("public_key=" + Hex(p1.bytes) +
                                     "\nremove=true\nallowed_ip=10.3.0.0/16\n"));
  EXPECT_EQ(dev_->PeerCount(), 0u);
  EXPECT_EQ(dev_->Allowedips().Lookup(base::MustParseAddr("10.3.0.1")), nullptr);
  EXPECT_FALSE(dev_->IpcSetOperation(""));
}

TEST_F(Uapi, ListenPortInUseKeepsTheBindError) {
  ASSERT_FALSE(dev_->Up());
  const std::uint16_t taken = dev_->ListenPort();
  auto other = Device::NewDevice(std::make_shared<FakeTun>(), std::make_shared<FakeBind>(net_),
                                 Logger{}, Device::Options{.workers = 1});
  // Both devices must be up on the shared network, so that asking for the first one's port meets a
  // real conflict.
  ASSERT_FALSE(other->Up());
  base::Error err = other->IpcSetOperation("listen_port=" + std::to_string(taken) + "\n");
  EXPECT_EQ(Code(err), -EADDRINUSE);
  EXPECT_TRUE(err.IsErrno(EADDRINUSE));  // the bind's own cause is still there
}

}  // namespace
}  // namespace corvane::wireguard::device
