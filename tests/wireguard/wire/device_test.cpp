/*
 * Drives the wrapper Device from outside and judges it by the WireGuard device's own state text,
 * the peer statistics, the error messages and the captured log. The WireDevice fixture gives most
 * tests a device on a fake TUN and network with a clock that stands still, so byte counts are
 * exact. Tests of refused input take the state text first, make the calls and compare it
 * afterwards. The remaining tests build their own devices, for a real socket, two devices talking
 * to each other, binds that fail to open, and sends that are refused.
 */
#include "wireguard/wire/device.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "base/timer.h"
#include "doubles/fake_bind.h"
#include "doubles/fake_tun.h"
#include "wireguard/conn/std_bind.h"
#include "wireguard/device/uapi.h"
#include "wireguard/wire/helpers.h"
#include "wireguard/wire/logger.h"

namespace corvane::wireguard::wire {
namespace {

using namespace std::chrono_literals;
using corvane::testing::FakeBind;
using corvane::testing::FakeNet;
using corvane::testing::FakeTun;
using testing::ScopedCaptureLog;
using testing::SequentialKey;

const std::string kSeqHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Finds the device's error inside the wrapper's; 0 means there is none, so a wrapper's own refusal
// cannot pass for a device code.
std::int64_t Code(const base::Error& err) {
  const device::IPCError* e = device::AsIPCError(err);
  return e ? e->code : 0;
}

// One wrapper device on a fake TUN and a fake network; peer timers on a clock that only
// moves when told, so nothing is sent behind the test's back.
class WireDevice : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests can use dev_ without a
  // check.
  void SetUp() override {
    DeviceOptions opts;
    opts.device = {.timers = &timers_, .workers = 1};
    auto made = Device::NewDevice(tun_, 0, std::make_shared<FakeBind>(net_),
                                  keys::GenerateKey().value(), opts);
    ASSERT_TRUE(made.ok()) << made.error().Message();
    dev_ = std::move(*made);
  }
  std::string State() { return dev_->WireGuard().IpcGet().value(); }

  // The order matters: timers_ refers to clock_, and dev_ comes last so that it is destroyed
  // first, while the timers, network and TUN it works with still exist.
  base::ManualClock clock_;
  base::TimerQueue timers_{clock_};
  std::shared_ptr<FakeNet> net_ = std::make_shared<FakeNet>();
  std::shared_ptr<FakeTun> tun_ = std::make_shared<FakeTun>();
  std::unique_ptr<Device> dev_;
};

TEST_F(WireDevice, NewDeviceIsUpWithItsKeyAndPort) {
  EXPECT_TRUE(dev_->WireGuard().IsUp());
  // The fixture asked for port 0; 40000 is what the fake network handed out.
  EXPECT_EQ(dev_->ListenPort().value(), 40000);
  EXPECT_TRUE(State().starts_with("private_key=")) << State();
  EXPECT_TRUE(dev_->PeerStats().value().empty());
}

// The device lists allowed IPs in its table's order, so they are compared as sets.
struct PeerView {
  std::string block;  // the peer's lines without its allowed IPs
  std::set<std::string> allowed_ips;
  friend bool operator==(const PeerView&, const PeerView&) = default;
};
// Drops the device's own lines before the first public_key, so the key and port do not matter. It
// suits a state with one peer, because the lines of several would run together in block.
PeerView ViewOf(std::string_view state) {
  PeerView v;
  const auto at = state.find("public_key=");
  // With no peer left the view is empty, which is how the test below sees a removal.
  if (at == std::string_view::npos) return v;
  state.remove_prefix(at);
  while (!state.empty()) {
    const auto nl = state.find('\n');
    const std::string_view line = state.substr(0, nl + 1);
    state.remove_prefix(line.size());
    if (line.starts_with("allowed_ip="))
      v.allowed_ips.emplace(line.substr(11, line.size() - 12));
    else
      v.block += line;
  }
  return v;
}

TEST_F(WireDevice, PeerOperationsAsTheDeviceShowsThem) {
  const PublicKey key = SequentialKey();
  const std::string head = "public_key=" + kSeqHex + "\npreshared_key=" + std::string(64, '0') +
                           "\nprotocol_version=1\n";
  // The add's keepalive sent the first handshake initiation (148 bytes); the clock stands still.
  const std::string tail =
      "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=148\nrx_bytes=0\n"
      "persistent_keepalive_interval=25\n";
  auto view = [&] { return ViewOf(State()); };

  // An error converts to true when it is set, so ASSERT_FALSE means that the call succeeded.
  ASSERT_FALSE(dev_->AddPeer(key, "192.0.2.1:51820",
                             std::vector<std::string>{"100.64.0.2/32", "fd00::2/128"}));
  EXPECT_EQ(view(), (PeerView{head + "endpoint=192.0.2.1:51820\n" + tail,
                              {"100.64.0.2/32", "fd00::2/128"}}));
  // Adding again adds prefixes (none is removed) and keeps the endpoint when none is given.
  ASSERT_FALSE(dev_->AddPeer(key, "", std::vector<std::string>{"10.5.0.0/16"}));
  EXPECT_EQ(view(), (PeerView{head + "endpoint=192.0.2.1:51820\n" + tail,
                              {"10.5.0.0/16", "100.64.0.2/32", "fd00::2/128"}}));
  // Replacing sets exactly the given prefixes and keeps the endpoint and the keepalive.
  ASSERT_FALSE(dev_->ReplacePeer(key, "", std::vector<std::string>{"10.6.0.0/16", "10.8.0.0/16"}));
  EXPECT_EQ(view(),
            (PeerView{head + "endpoint=192.0.2.1:51820\n" + tail, {"10.6.0.0/16", "10.8.0.0/16"}}));
  // tail is still the same, with tx_bytes at 148: moving the endpoint sends nothing by itself
  // while the clock stands still.
  ASSERT_FALSE(dev_->ReplacePeer(key, "[2001:db8::9]:7", std::vector<std::string>{"10.7.0.0/16"}));
  EXPECT_EQ(view(), (PeerView{head + "endpoint=[2001:db8::9]:7\n" + tail, {"10.7.0.0/16"}}));
  ASSERT_FALSE(dev_->UpdateEndpoint(key, "192.0.2.3:3"));
  EXPECT_EQ(view(), (PeerView{head + "endpoint=192.0.2.3:3\n" + tail, {"10.7.0.0/16"}}));
  ASSERT_FALSE(dev_->RemovePeer(key));
  EXPECT_EQ(view(), PeerView{});
  EXPECT_FALSE(dev_->RemovePeer(key));  // unknown: no error
}

TEST_F(WireDevice, UnknownKeysAreNoErrorAndChangeNothing) {
  ASSERT_FALSE(dev_->AddPeer(testing::RandomPublicKey(), "192.0.2.1:1",
                             std::vector<std::string>{"10.0.0.1/32"}));
  // Taken with a peer present, so a call that changed the wrong peer would show up too.
  const std::string before = State();
  const PublicKey unknown = testing::RandomPublicKey();
  // Unlike an add, a replace must not create the peer; the count at the end confirms it.
  EXPECT_FALSE(dev_->ReplacePeer(unknown, "192.0.2.2:2", std::vector<std::string>{"10.0.0.2/32"}));
  EXPECT_FALSE(dev_->UpdateEndpoint(unknown, "192.0.2.2:2"));
  EXPECT_FALSE(dev_->RemovePeer(unknown));
  EXPECT_EQ(State(), before);
  EXPECT_EQ(dev_->WireGuard().PeerCount(), 1u);
}

// Errors carry the device's code and text inside the wrapper's; these inputs fail before the
// device changes anything, and so leave its state text as it was.
TEST_F(WireDevice, MalformedInputGetsTheDevicesCodesAndChangesNothing) {
  const PublicKey known = SequentialKey();
  ASSERT_FALSE(dev_->AddPeer(known, "192.0.2.1:51820", std::vector<std::string>{"10.0.0.1/32"}));
  const PublicKey unknown = testing::RandomPublicKey();
  const std::string before = State();
  // The calls run while the table is filled, one after the other and before the loop, so the
  // single comparison of the state at the end covers all of them.
  struct Case {
    const char* name;
    base::Error err;
    std::string prefix;
  } cases[] = {
      {"empty endpoint", dev_->UpdateEndpoint(known, ""),
       "update endpoint: IPC error -22: failed to set endpoint : "},
      {"bad endpoint", dev_->UpdateEndpoint(known, "192.0.2.1"),
       "update endpoint: IPC error -22: failed to set endpoint 192.0.2.1: "},
      {"bad prefix, known peer",
       dev_->AddPeer(known, "", std::vector<std::string>{"10.0.0.300/32"}),
       "add peer 00010203: IPC error -22: failed to set allowed ip: "},
      {"bad prefix, unknown peer",
       dev_->ReplacePeer(unknown, "", std::vector<std::string>{"nonsense"}),
       "replace peer " + unknown.Short() + ": IPC error -22: failed to set allowed ip: "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.err) << c.name;
    // -EINVAL is the -22 in the messages. Only the start of each message is compared, which leaves
    // the reason at its end open.
    EXPECT_EQ(Code(c.err), -EINVAL) << c.name;
    EXPECT_TRUE(c.err.Message().starts_with(c.prefix)) << c.name << ": " << c.err.Message();
  }
  EXPECT_EQ(State(), before);
}

// The network map's texts never reach the device with a line break in them.
TEST_F(WireDevice, LineBreaksInValuesAreRejectedBeforeAnythingIsSent) {
  const PublicKey known = SequentialKey();
  const PublicKey other = testing::RandomPublicKey();
  ASSERT_FALSE(dev_->AddPeer(known, "192.0.2.1:51820", std::vector<std::string>{"10.0.0.1/32"}));
  const std::string before = State();
  // Passed on as it stands, this one value would read as a second peer that receives all IPv4
  // traffic; the lookup of other at the end makes sure that no such peer came to be.
  const std::string smuggled = "10.0.0.2/32\npublic_key=" + other.Hex() + "\nallowed_ip=0.0.0.0/0";
  struct Case {
    base::Error err;
    std::string want;
  } cases[] = {
      {dev_->AddPeer(known, "", std::vector<std::string>{smuggled}),
       "add peer 00010203: invalid allowed IP " + base::Quote(smuggled)},
      {dev_->ReplacePeer(known, "", std::vector<std::string>{"10.0.0.2/32\r\n"}),
       "replace peer 00010203: invalid allowed IP \"10.0.0.2/32\\r\\n\""},
      {dev_->AddPeer(known, "", std::vector<std::string>{"-10.0.0.1/32"}),
       "add peer 00010203: invalid allowed IP \"-10.0.0.1/32\""},
      {dev_->UpdateEndpoint(known, "192.0.2.1:51820\nremove=true"),
       "update endpoint: invalid endpoint \"192.0.2.1:51820\\nremove=true\""},
      {dev_->AddPeer(known, "192.0.2.1:51820\n\nprivate_key=00",
                     std::vector<std::string>{"10.0.0.3/32"}),
       "add peer 00010203: invalid endpoint \"192.0.2.1:51820\\n\\nprivate_key=00\""},
  };
  for (const auto& c : cases) {
    // The whole message is compared here, since the wrapper writes all of it. The quoted value
    // shows its line breaks as escapes, so the message itself stays on one line.
    EXPECT_EQ(c.err.Message(), c.want);
    EXPECT_TRUE(c.err.Is(ErrUnsafeConfigValue));
    EXPECT_EQ(device::AsIPCError(c.err), nullptr);  // the device never saw it
  }
  EXPECT_EQ(State(), before);
  EXPECT_EQ(dev_->WireGuard().LookupPeer(other), nullptr);
}

// For a replace this matters most: its text tells the device to replace the allowed IPs, and with
// none following the peer would be left without any.
TEST_F(WireDevice, EmptyAllowedIPsFailBeforeAnythingIsSent) {
  const std::string before = State();
  EXPECT_EQ(dev_->AddPeer(SequentialKey(), "192.0.2.1:1", {}).Message(),
            "add peer: allowedIPs must not be empty");
  EXPECT_EQ(dev_->ReplacePeer(SequentialKey(), "", {}).Message(),
            "replace peer: allowedIPs must not be empty");
  EXPECT_EQ(State(), before);
}

TEST_F(WireDevice, ProbeSendsOneInitiationWithoutMovingTheEndpoint) {
  // Probing needs a peer that exists, so an unknown key is an error here, while updating or
  // replacing one is not.
  const PublicKey key = testing::RandomPublicKey();
  EXPECT_EQ(dev_->ProbeEndpoint(key, "192.0.2.1:1").Message(),
            "probe endpoint: peer " + key.Short() + " not found");
  EXPECT_EQ(key.Short().size(), 8u);
  ASSERT_FALSE(dev_->AddPeer(key, "127.0.0.1:45000", std::vector<std::string>{"10.0.0.1/32"}));
  const std::size_t sent = net_->Log().size();  // the keepalive's initiation to 45000
  ASSERT_FALSE(dev_->ProbeEndpoint(key, "127.0.0.1:45001"));
  auto log = net_->Log();
  // Counted from the state before the probe, so exactly one packet may have been added and the
  // add's own does not matter.
  ASSERT_EQ(log.size(), sent + 1);
  EXPECT_EQ(log.back().to, 45001);
  EXPECT_EQ(log.back().data.size(), 148u);  // a handshake initiation
  EXPECT_EQ(log.back().data[0], 1);
  // The probe went to 45001, yet the peer must still be reached at 45000.
  EXPECT_EQ(dev_->PeerStats().value().at(key.Hex()).endpoint, "127.0.0.1:45000");
  base::Error bad = dev_->ProbeEndpoint(key, "no port");
  EXPECT_TRUE(bad.Message().starts_with("probe endpoint: ")) << bad.Message();
}

TEST_F(WireDevice, RebindKeepsThePort) {
  ASSERT_FALSE(dev_->Rebind());
  EXPECT_EQ(dev_->ListenPort().value(), 40000);
}

// A child forked just before the rebind still holds the old socket (until it would exec):
// the port is busy for that moment, and the device waits for it rather than taking another.
TEST(WireDeviceRealSocket, RebindKeepsThePortWhileAForkedChildHoldsTheOldSocket) {
  // Uses a real UDP socket, because only a descriptor of the system can be inherited by a child
  // and keep the port busy.
  DeviceOptions opts;
  opts.device.workers = 1;
  auto dev = Device::NewDevice(std::make_shared<FakeTun>(), 0, std::make_shared<conn::StdNetBind>(),
                               keys::GenerateKey().value(), opts)
                 .value();
  const int port = dev->ListenPort().value();
  ASSERT_NE(port, 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child only sleeps and exits. fork copies just the calling thread, so a lock held by
  // another one would never be released here, and _exit skips the destructors and exit handlers
  // that belong to the parent.
  if (child == 0) {
    ::usleep(60 * 1000);
    ::_exit(0);
  }
  // Called while the child may still sleep, so the device has to keep trying for about 60 ms.
  base::Error err = dev->Rebind();
  // The child is collected before the assertion, so a failed rebind does not leave it behind.
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(dev->ListenPort().value(), port);
}

TEST_F(WireDevice, StatsOfPeersThatNeverHandshook) {
  const PublicKey a = testing::RandomPublicKey(), b = testing::RandomPublicKey();
  ASSERT_FALSE(dev_->AddPeer(a, "[2001:db8::1]:51820", std::vector<std::string>{"10.0.0.1/32"}));
  // Without an endpoint there is nowhere to send an initiation, so b's statistics stay all zero.
  ASSERT_FALSE(dev_->AddPeer(b, "", std::vector<std::string>{"10.0.0.2/32"}));
  PeerStatsMap stats = dev_->PeerStats().value();
  ASSERT_EQ(stats.size(), 2u);
  // a's first initiation went out (tx counts it); nothing came back.
  EXPECT_EQ(stats.at(a.Hex()), (PeerStats{{}, 148, 0, "[2001:db8::1]:51820", 0}));
  EXPECT_EQ(stats.at(b.Hex()), PeerStats{});
}

TEST(WireDevicePair, StatsAfterAHandshakeAndTraffic) {
  // Both binds share this network, which is what lets the two devices reach each other.
  auto net = std::make_shared<FakeNet>();
  auto tun_a = std::make_shared<FakeTun>(), tun_b = std::make_shared<FakeTun>();
  const auto key_a = keys::GenerateKey().value(), key_b = keys::GenerateKey().value();
  DeviceOptions opts;
  opts.device.workers = 1;
  auto a = Device::NewDevice(tun_a, 0, std::make_shared<FakeBind>(net), key_a, opts).value();
  auto b = Device::NewDevice(tun_b, 0, std::make_shared<FakeBind>(net), key_b, opts).value();
  const std::string ep_a = "127.0.0.1:" + std::to_string(a->ListenPort().value());
  const std::string ep_b = "127.0.0.1:" + std::to_string(b->ListenPort().value());
  // b learns a's endpoint from the handshake: initiations crossing would cost a 5 s retry.
  ASSERT_FALSE(b->AddPeer(key_a.Public().value(), "", std::vector<std::string>{"10.0.0.1/32"}));
  ASSERT_FALSE(a->AddPeer(key_b.Public().value(), ep_b, std::vector<std::string>{"10.0.0.2/32"}));
  // The add's keepalive may have completed the handshake before this moment; the second of slack
  // in the check below allows for that.
  const auto start = std::chrono::system_clock::now();
  const auto ping = corvane::testing::Ipv4Udp("10.0.0.1", "10.0.0.2", "ping");
  tun_a->Inject(ping);
  EXPECT_EQ(tun_b->Next(), ping);
  // b was given no endpoint, so this one can only come from a's packets. Waiting for the ping
  // first makes sure that they have arrived.
  EXPECT_EQ(b->PeerStats().value().at(key_a.Public()->Hex()).endpoint, ep_a);
  PeerStats st = a->PeerStats().value().at(key_b.Public()->Hex());
  EXPECT_EQ(st.endpoint, ep_b);
  // More than the ping, because the handshake and the encryption add bytes of their own.
  EXPECT_GT(st.tx_bytes, ping.size());
  EXPECT_GT(st.rx_bytes, 0u);  // the handshake response
  // The device keeps seconds and nanoseconds: the time lands within a second of now.
  EXPECT_GT(st.last_handshake, start - 1s);
  EXPECT_LT(st.last_handshake, std::chrono::system_clock::now() + 1s);
  EXPECT_EQ(st.send_failures, 0u);
}

TEST(WireDeviceNew, BothAttemptsFailingReturnsBothErrorsAndClosesEverything) {
  ScopedCaptureLog log(base::LogLevel::kInfo);
  auto inner = std::make_shared<FakeBind>();
  // The fake gives this same error for each open, so the text of the second attempt names port
  // 41641 too, although the log has the fallback as "kernel_assigned".
  inner->FailOpen(base::Errorf("listen udp4 :41641: %w", base::Error::FromErrno(EADDRINUSE)));
  auto tun = std::make_shared<FakeTun>();
  DeviceOptions opts;
  opts.device.workers = 1;
  auto made = Device::NewDevice(tun, 41641, inner, keys::GenerateKey().value(), opts);
  ASSERT_FALSE(made.ok());
  // The two errors are joined with a line feed, and IsErrno still finds the code inside them.
  EXPECT_EQ(made.error().Message(),
            "wg device up: listen udp4 :41641: Address already in use\n"
            "wg device up: listen udp4 :41641: Address already in use");
  EXPECT_TRUE(made.error().IsErrno(EADDRINUSE));
  // The caller gets no device to close, so the failed call has to close the TUN itself.
  EXPECT_TRUE(tun->Events().Closed());
  auto warned = log->Records("wireguard.listen_port.unavailable");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, base::LogLevel::kWarn);
  EXPECT_EQ(warned[0].Attr("port"), "41641");
  EXPECT_EQ(warned[0].Attr("reason"), "address_in_use");
  EXPECT_EQ(warned[0].Attr("fallback"), "kernel_assigned");
}

TEST(WireDeviceNew, OtherBindErrorsAreNotRetried) {
  ScopedCaptureLog log(base::LogLevel::kInfo);
  auto inner = std::make_shared<FakeBind>();
  inner->FailOpen(base::Errorf("listen udp4 :80: %w", base::Error::FromErrno(EACCES)));
  auto made = Device::NewDevice(std::make_shared<FakeTun>(), 80, inner, keys::GenerateKey().value(),
                                DeviceOptions{.device = {.workers = 1}});
  ASSERT_FALSE(made.ok());
  // One line instead of two shows that there was a single attempt: only an address in use leads to
  // the fallback port.
  EXPECT_EQ(made.error().Message(), "wg device up: listen udp4 :80: Permission denied");
  EXPECT_TRUE(log->Records("wireguard.listen_port.unavailable").empty());
}

// Sends that the system refuses show up as SendFailures of the peer whose endpoint they went
// to; the device's error log names the peer by its short form and carries the error apart.
TEST(WireDeviceSink, RefusedSendsInPeerStatsAndTheDeviceLog) {
  ScopedCaptureLog log(base::LogLevel::kInfo);
  base::ManualClock clock;
  base::TimerQueue timers(clock);
  auto inner = std::make_shared<FakeBind>();
  inner->Refuse(base::MustParseAddrPort("192.0.2.7:51820"), EPERM);
  // The sink wraps inner and does the counting. The test keeps inner so that it can refuse one
  // more address later.
  auto sink = NewSinkBind(inner);
  DeviceOptions opts;
  // With a clock that stands still no handshake is retried, so the failure counts below are exact.
  opts.device = {.timers = &timers, .workers = 1};
  auto dev =
      Device::NewDevice(std::make_shared<FakeTun>(), 0, sink, keys::GenerateKey().value(), opts)
          .value();
  const PublicKey blocked = SequentialKey(), open = testing::RandomPublicKey();
  // Each add sends the first handshake initiation at once (the keepalive has data to wait).
  ASSERT_FALSE(dev->AddPeer(blocked, "192.0.2.7:51820", std::vector<std::string>{"10.0.0.1/32"}));
  ASSERT_FALSE(dev->AddPeer(open, "192.0.2.8:51820", std::vector<std::string>{"10.0.0.2/32"}));
  // A probe hands the send error back to its caller, whereas the add above succeeded even though
  // its initiation was refused.
  EXPECT_TRUE(dev->ProbeEndpoint(blocked, "192.0.2.7:51820").IsErrno(EPERM));
  EXPECT_FALSE(
      dev->ProbeEndpoint(blocked, "[::ffff:192.0.2.7]:51820"));  // not refused: not counted
  PeerStatsMap stats = dev->PeerStats().value();
  // One for the initiation of the add and one for the first probe.
  EXPECT_EQ(stats.at(blocked.Hex()).send_failures, 2u);
  // The mapped form of the same address and port counts in the same record.
  inner->Refuse(base::MustParseAddrPort("[::ffff:192.0.2.7]:51820"), EPERM);
  // The fake now refuses the mapped form as well, so this probe fails and takes the count from 2
  // to 3.
  EXPECT_TRUE(dev->ProbeEndpoint(blocked, "[::ffff:192.0.2.7]:51820").IsErrno(EPERM));
  stats = dev->PeerStats().value();
  EXPECT_EQ(stats.at(blocked.Hex()).send_failures, 3u);
  EXPECT_EQ(stats.at(open.Hex()).send_failures, 0u);

  auto errors = log->Records("wireguard.device.error");
  // Stops the test before errors[0] is read from an empty list.
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0].level, base::LogLevel::kError);
  EXPECT_EQ(errors[0].attrs.size(), 3u);
  // The log shortens the key in another way than the error messages, which give the same key as
  // 00010203.
  EXPECT_EQ(errors[0].Attr("peer_key"), "AAEC\u2026dHh8");
  EXPECT_EQ(errors[0].Attr("detail"), "Failed to send handshake initiation");
  EXPECT_EQ(errors[0].Attr("err"), "sendmsg: Operation not permitted");
}

}  // namespace
}  // namespace corvane::wireguard::wire
