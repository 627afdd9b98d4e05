#include "tunnel/engine_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doubles/fake_bind.h"
#include "tunnel/helpers.h"
#include "wireguard/wire/sink_bind.h"

namespace corvane::tunnel {
namespace {

using testing::ScopedCaptureLog;

constexpr std::uint16_t kRequested = 51820;

// A device whose port read gives what the test last set.
class PortDevice final : public ListenPortReader {
 public:
  base::Result<std::uint16_t> ListenPort() override { return next; }
  base::Result<std::uint16_t> next = std::uint16_t{0};
};

class StatsDevice final : public PeerStatsReader {
 public:
  base::Result<PeerStatsMap> PeerStats() override { return PeerStatsMap{}; }
};

TEST(EngineRun, ClaimedOnce) {
  EngineRun run(kRequested);
  EXPECT_TRUE(run.Claim());
  EXPECT_FALSE(run.Claim());
  EXPECT_FALSE(run.Claim());
}

// Device and statistics reader go together on a clear; the sink is published and cleared on its
// own.
TEST(EngineRun, PublishAndClearDeviceReaderAndSink) {
  EngineRun run(kRequested);
  EXPECT_FALSE(run.Device());
  EXPECT_FALSE(run.StatsReader());
  EXPECT_FALSE(run.Sink());

  auto dev = std::make_shared<testing::RecordingDevice>();
  auto reader = std::make_shared<StatsDevice>();
  auto sink = wireguard::wire::NewSinkBind(std::make_shared<corvane::testing::FakeBind>());
  run.PublishDevice(dev);
  run.PublishPeerStatsReader(reader);
  run.PublishSink(sink);
  EXPECT_EQ(run.Device(), dev);
  EXPECT_EQ(run.StatsReader(), reader);
  EXPECT_EQ(run.Sink(), sink);

  run.ClearDevice();
  EXPECT_FALSE(run.Device());
  EXPECT_FALSE(run.StatsReader());
  EXPECT_EQ(run.Sink(), sink);

  run.PublishDevice(dev);
  run.ClearSink();
  EXPECT_FALSE(run.Sink());
  EXPECT_EQ(run.Device(), dev);
  EXPECT_FALSE(run.StatsReader());
}

// Each step publishes a port (0: a clear) and names the reports it makes: one per real change,
// none for a repeat.
TEST(EngineRun, ListenPortReportedOncePerChange) {
  struct Step {
    std::uint16_t publish;  // 0: ClearListenPort
    std::vector<std::uint16_t> reported;
  };
  const std::vector<Step> steps = {
      {0, {}},  // nothing published yet: clearing reports nothing
      {40000, {40000}}, {40000, {}}, {40001, {40001}}, {0, {0}}, {0, {}}, {40001, {40001}},
  };
  EngineRun run(kRequested);
  std::vector<std::uint16_t> reported;
  run.SetListenPortChangeCallback([&](std::uint16_t port) { reported.push_back(port); });
  PortDevice dev;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    reported.clear();
    if (steps[i].publish == 0) {
      run.ClearListenPort();
    } else {
      dev.next = steps[i].publish;
      run.PublishListenPort(dev);
    }
    EXPECT_EQ(reported, steps[i].reported);
    EXPECT_EQ(run.ListenPort(), steps[i].publish);
    EXPECT_EQ(run.BoundListenPort(), steps[i].publish != 0 ? steps[i].publish : kRequested);
  }
}

// The hook runs with the lock released and sees the port it is told about; a device that cannot
// tell its port publishes the requested one.
TEST(EngineRun, HookReadsTheRunAndUnreadablePortFallsBack) {
  ScopedCaptureLog logs(base::LogLevel::kWarn);
  EngineRun run(kRequested);
  std::vector<std::string> seen;
  run.SetListenPortChangeCallback([&](std::uint16_t port) {
    seen.push_back(std::to_string(port) + "/" + std::to_string(run.ListenPort()) + "/" +
                   (run.Device() ? "dev" : "none"));
  });
  PortDevice dev;
  dev.next = base::Error::New("no socket");
  run.PublishListenPort(dev);
  run.ClearListenPort();
  EXPECT_EQ(seen, (std::vector<std::string>{"51820/51820/none", "0/0/none"}));
  auto warned = logs->Records("tunnel.dataplane.listen_port.read_failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].Attr("port"), "51820");
  EXPECT_EQ(warned[0].Attr("err"), "no socket");

  // Without a hook the port is still published, and a later hook hears only later changes.
  run.SetListenPortChangeCallback(nullptr);
  dev.next = std::uint16_t{40000};
  run.PublishListenPort(dev);
  EXPECT_EQ(run.ListenPort(), 40000);
  std::vector<std::uint16_t> later;
  run.SetListenPortChangeCallback([&](std::uint16_t port) { later.push_back(port); });
  run.PublishListenPort(dev);
  run.ClearListenPort();
  EXPECT_EQ(later, std::vector<std::uint16_t>{0});
}

// The last prefix that parses is kept, and reading it does not use it up.
// A rebind publishes its device's new port only while that device is the run's: once the run
// has ended (device cleared, port cleared), a rebind that raced it leaves the port at 0.
TEST(EngineRun, RebindPublishesOnlyForThePublishedDevice) {
  EngineRun run(kRequested);
  std::vector<std::uint16_t> reported;
  run.SetListenPortChangeCallback([&](std::uint16_t port) { reported.push_back(port); });
  auto dev = std::make_shared<testing::RecordingDevice>();
  auto other = std::make_shared<testing::RecordingDevice>();
  PortDevice ports;
  ports.next = std::uint16_t{40000};
  run.PublishListenPort(ports);
  run.PublishDevice(dev);

  EXPECT_FALSE(run.RepublishListenPort(dev, ports));  // same port: no change
  ports.next = std::uint16_t{40001};
  EXPECT_FALSE(run.RepublishListenPort(other, ports));  // not the run's device
  EXPECT_FALSE(run.RepublishListenPort(nullptr, ports));
  EXPECT_EQ(run.ListenPort(), 40000);
  EXPECT_TRUE(run.RepublishListenPort(dev, ports));
  EXPECT_EQ(run.ListenPort(), 40001);

  run.ClearDevice();
  run.ClearListenPort();
  ports.next = std::uint16_t{40002};
  EXPECT_FALSE(run.RepublishListenPort(dev, ports));
  EXPECT_EQ(run.ListenPort(), 0);
  EXPECT_EQ(reported, (std::vector<std::uint16_t>{40000, 40001, 0}));
}

TEST(EngineRun, LocalIPv6KeepsTheLastParsablePrefix) {
  EngineRun run(kRequested);
  EXPECT_FALSE(run.LocalIPv6());
  for (const char* text : {"", "nonsense", "fd7a::9/129"}) run.SetLocalIPv6(text);
  EXPECT_FALSE(run.LocalIPv6());
  run.SetLocalIPv6("fd7a::9/48");
  run.SetLocalIPv6("not a prefix");
  ASSERT_TRUE(run.LocalIPv6());
  EXPECT_EQ(run.LocalIPv6()->String(), "fd7a::9/48");
  EXPECT_EQ(run.LocalIPv6()->String(), "fd7a::9/48");
  run.SetLocalIPv6("fd00::1/64");
  EXPECT_EQ(run.LocalIPv6()->String(), "fd00::1/64");
}

}  // namespace
}  // namespace corvane::tunnel
