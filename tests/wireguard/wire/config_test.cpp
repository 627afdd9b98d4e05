/*
 * Pins the exact key=value text that the config functions write for the device, and what
 * ParseListenPort and ParsePeerStats read out of such text. The writers' results are compared as
 * whole strings, so the order of the lines is part of what is tested. Values that could break a
 * line must come back as errors before any text is made, while the parsers are given damaged text
 * and must skip it, read it as zero or name the bad value.
 */
#include "wireguard/wire/config.h"

#include <gtest/gtest.h>

#include "wireguard/wire/helpers.h"

namespace corvane::wireguard::wire {
namespace {

using namespace std::chrono_literals;
using testing::SequentialKey;

// The bytes 00 to 1f in hex. It has to match what SequentialKey returns, as the expected texts are
// built from it.
const std::string kSeqHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(ConfigText, EachOperationsLines) {
  const PublicKey key = SequentialKey();
  PrivateKey priv;
  // Shares the public key's bytes so that kSeqHex serves for both kinds of key.
  priv.bytes = key.bytes;
  const std::vector<std::string> two = {"100.64.0.2/32", "fd00::2/128"};
  const std::vector<std::string> one = {"10.1.0.0/16"};
  // An empty endpoint leaves the line out of an add or a replace, but an update still writes
  // "endpoint=". Only the add sets the keepalive, and both the update and the replace carry
  // update_only=true, which keeps them from creating a peer.
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"new device", NewDeviceConfig(priv, 41641),
       "private_key=" + kSeqHex + "\nlisten_port=41641\n"},
      {"new device, any port", NewDeviceConfig(priv, 0),
       "private_key=" + kSeqHex + "\nlisten_port=0\n"},
      {"add peer", AddPeerConfig(key, "192.0.2.1:51820", two).value(),
       "public_key=" + kSeqHex +
           "\nallowed_ip=100.64.0.2/32\nallowed_ip=fd00::2/128\nendpoint=192.0.2.1:51820\n"
           "persistent_keepalive_interval=25\n"},
      {"add peer, no endpoint", AddPeerConfig(key, "", one).value(),
       "public_key=" + kSeqHex + "\nallowed_ip=10.1.0.0/16\npersistent_keepalive_interval=25\n"},
      {"update endpoint", UpdateEndpointConfig(key, "[2001:db8::1]:4").value(),
       "public_key=" + kSeqHex + "\nupdate_only=true\nendpoint=[2001:db8::1]:4\n"},
      {"update endpoint, empty", UpdateEndpointConfig(key, "").value(),
       "public_key=" + kSeqHex + "\nupdate_only=true\nendpoint=\n"},
      {"remove peer", RemovePeerConfig(key), "public_key=" + kSeqHex + "\nremove=true\n"},
      {"replace peer", ReplacePeerConfig(key, "192.0.2.1:51820", two).value(),
       "public_key=" + kSeqHex +
           "\nupdate_only=true\nreplace_allowed_ips=true\nallowed_ip=100.64.0.2/32\n"
           "allowed_ip=fd00::2/128\nendpoint=192.0.2.1:51820\n"},
      {"replace peer, no endpoint", ReplacePeerConfig(key, "", one).value(),
       "public_key=" + kSeqHex +
           "\nupdate_only=true\nreplace_allowed_ips=true\nallowed_ip=10.1.0.0/16\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Allowed IPs and endpoints come from the network map: a line break in one would add lines
// of its own to the text (another peer, "remove=true", a blank line ending the text early).
TEST(ConfigText, ValuesThatWouldChangeTheTextAreRejected) {
  const PublicKey key = SequentialKey();
  const std::string other = "public_key=" + std::string(64, 'a');
  // The entry with a zero byte gives its length, 11 characters and the zero, because a plain
  // literal would end before it. The last entry has no control character: a leading minus is
  // refused too.
  const std::vector<std::string> bad_ips = {
      "100.64.0.2/32\nremove=true",
      "100.64.0.2/32\r\n" + other,
      "10.0.0.1/32\n",
      "\n",
      "10.0.0.1/32\t",
      std::string("10.0.0.1/32\0", 12),
      "10.0.0.1/32\x7f",
      "-100.64.0.2/32",
  };
  for (const std::string& ip : bad_ips) {
    // The good prefix comes first, so a check of the first element alone would not pass.
    const std::vector<std::string> ips = {"10.9.0.1/32", ip};
    auto add = AddPeerConfig(key, "", ips);
    ASSERT_FALSE(add.ok()) << base::Quote(ip);
    EXPECT_EQ(add.error().Message(), "invalid allowed IP " + base::Quote(ip));
    // Lets a caller tell this refusal from other errors without comparing text.
    EXPECT_TRUE(add.error().Is(ErrUnsafeConfigValue));
    EXPECT_FALSE(ReplacePeerConfig(key, "", ips).ok()) << base::Quote(ip);
  }
  const std::vector<std::string> ok = {"10.9.0.1/32"};
  for (std::string ep : {"192.0.2.1:51820\nremove=true", "192.0.2.1:51820\r", "\n\npublic_key=x"}) {
    auto add = AddPeerConfig(key, ep, ok);
    ASSERT_FALSE(add.ok()) << base::Quote(ep);
    EXPECT_EQ(add.error().Message(), "invalid endpoint " + base::Quote(ep));
    EXPECT_FALSE(UpdateEndpointConfig(key, ep).ok());
    EXPECT_FALSE(ReplacePeerConfig(key, ep, ok).ok());
  }
  // What the device validates itself still goes through unchanged.
  EXPECT_TRUE(AddPeerConfig(key, "not an endpoint", std::vector<std::string>{"not a prefix"}).ok());
}

// The first public_key line ends the device section, so a port after it counts as absent. 65536
// has the right form but is out of range, whereas the minus in -1 is already a syntax error.
TEST(ParseListenPort, DeviceSectionOnly) {
  struct Case {
    const char* name;
    std::string text;
    int want;  // -1: the error below
    std::string error;
  } cases[] = {
      {"port", "private_key=" + kSeqHex + "\nlisten_port=41641\nfwmark=3\n", 41641, ""},
      {"last line without line feed", "listen_port=7", 7, ""},
      {"junk line skipped, a CR is part of the value", "garbage\nlisten_port=9\r\n", -1,
       "parse listen_port \"9\\r\": invalid syntax"},
      {"absent", "private_key=" + kSeqHex + "\n", -1, "listen_port absent from wg ipc output"},
      {"empty text", "", -1, "listen_port absent from wg ipc output"},
      {"after the first peer", "private_key=x\npublic_key=" + kSeqHex + "\nlisten_port=5\n", -1,
       "listen_port absent from wg ipc output"},
      {"out of range", "listen_port=65536\n", -1,
       "parse listen_port \"65536\": value out of range"},
      {"not a number", "listen_port=-1\n", -1, "parse listen_port \"-1\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto port = ParseListenPort(c.text);
    if (c.want >= 0) {
      ASSERT_TRUE(port.ok()) << c.name << ": " << port.error().Message();
      EXPECT_EQ(*port, c.want) << c.name;
    } else {
      ASSERT_FALSE(port.ok()) << c.name;
      EXPECT_EQ(port.error().Message(), c.error) << c.name;
    }
  }
}

TEST(ParsePeerStats, Blocks) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  // The first peer has the largest 64-bit count, and the second has one more than that, which must
  // read as 0 rather than wrap. The third gives its nanoseconds before its seconds and ends
  // without a line feed, so neither that order nor a final line feed may be required.
  const std::string text =
      "private_key=" + kSeqHex +
      "\nlisten_port=4\ntx_bytes=99\n"  // device section: ignored
      "public_key=" +
      a + "\npreshared_key=" + std::string(64, '0') +
      "\nprotocol_version=1\nendpoint=[2001:db8::1]:51820\nlast_handshake_time_sec=1700000000\n"
      "last_handshake_time_nsec=123456789\ntx_bytes=18446744073709551615\nrx_bytes=7\n"
      "persistent_keepalive_interval=25\nallowed_ip=10.0.0.0/8\nno equals sign\nfuture_key=1\n"
      "public_key=" +
      b +
      "\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=5\ntx_bytes=x\n"
      "rx_bytes=18446744073709551616\n"
      "public_key=" +
      c + "\nlast_handshake_time_nsec=5\nlast_handshake_time_sec=-3\nendpoint=1.2.3.4:5";
  PeerStatsMap stats = ParsePeerStats(text);
  // Has to stop the test on a wrong count: stats[b] below would insert an empty entry for a
  // missing peer, and that would equal PeerStats{}.
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats[a], (PeerStats{base::SystemTime(1700000000s + 123456789ns), UINT64_MAX, 7,
                                 "[2001:db8::1]:51820", 0}));
  // Never handshaken: the zero time, even with nanoseconds; bad numbers read as 0.
  EXPECT_EQ(stats[b], PeerStats{});
  EXPECT_EQ(stats[c], (PeerStats{{}, 0, 0, "1.2.3.4:5", 0}));
  EXPECT_TRUE(ParsePeerStats("").empty());
  EXPECT_TRUE(ParsePeerStats("private_key=" + kSeqHex + "\nlisten_port=4\n").empty());
}

}  // namespace
}  // namespace corvane::wireguard::wire
