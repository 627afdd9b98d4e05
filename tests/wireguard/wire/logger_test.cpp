/*
 * Checks how printf-style device log calls become structured records: a leading peer turns into
 * peer_key, a closing error into err, and the text between them into detail. A table of calls runs
 * errorf against a CaptureLog installed as the process default and compares the newest record each
 * time. The handler's threshold at the moment of creation decides whether verbosef exists, so both
 * tests install the capture before they call NewDeviceLogger.
 */
#include "wireguard/wire/logger.h"

#include <gtest/gtest.h>

#include "doubles/fake_bind.h"
#include "doubles/fake_tun.h"
#include "wireguard/wire/helpers.h"

namespace corvane::wireguard::wire {
namespace {

using testing::CaptureLog;
using testing::ScopedCaptureLog;

using Attrs = std::vector<std::pair<std::string, std::string>>;

// The device's log calls as records: the peer, the detail and the error pulled apart.
TEST(DeviceLogger, AttributesFromFormatAndArguments) {
  auto net = std::make_shared<corvane::testing::FakeNet>();
  auto dev = device::Device::NewDevice(std::make_shared<corvane::testing::FakeTun>(),
                                       std::make_shared<corvane::testing::FakeBind>(net),
                                       device::Logger{}, device::Device::Options{.workers = 1});
  // Key bytes 00 01 02 encode to AAEC in base64 and the end of the key to dHh8 once the padding is
  // dropped, hence the shortened key expected below.
  std::shared_ptr<device::Peer> peer = dev->NewPeer(testing::SequentialKey()).value();
  const device::Peer& p = *peer;
  const base::Error err = base::Errorf("sendmsg: %w", base::Error::FromErrno(EPERM));
  // Holds no error, so the case that uses it expects <nil> inside detail and no err attribute.
  const base::Error none;

  ScopedCaptureLog log(base::LogLevel::kDebug);
  const device::Logger logger = NewDeviceLogger();
  // want is the complete attribute list in order: whole vectors are compared, so an extra, empty
  // or misplaced attribute fails the case.
  struct Case {
    const char* name;
    std::function<void()> call;
    Attrs want;
  } cases[] = {
      {"peer, text and error",
       [&] {
         // The separators go too: neither the " - " after the peer nor the ": " before the error
         // may stay in detail.
         logger.errorf("%v - Failed to create response message: %v",
                       std::array<base::FormatArg, 2>{p, err});
       },
       {{"peer_key", "AAEC\u2026dHh8"},
        {"detail", "Failed to create response message"},
        {"err", err.Message()}}},
      {"%s peer and arguments",
       [&] {
         logger.errorf("%s - UAPI: %s allowedip", std::array<base::FormatArg, 2>{p, "Adding"});
       },
       {{"peer_key", "AAEC\u2026dHh8"}, {"detail", "UAPI: Adding allowedip"}}},
      {"no arguments: the format as it stands",
       [&] { logger.errorf("UAPI: 100%v done", std::span<const base::FormatArg>{}); },
       {{"detail", "UAPI: 100%v done"}}},
      {"error after other arguments",
       [&] {
         logger.errorf("Failed to receive %s packet: %v",
                       std::array<base::FormatArg, 2>{"v4", err});
       },
       {{"detail", "Failed to receive v4 packet"}, {"err", err.Message()}}},
      {"error alone",
       [&] { logger.errorf("%v", std::array<base::FormatArg, 1>{err}); },
       {{"err", err.Message()}}},
      {"peer alone",
       [&] { logger.errorf("%v - ", std::array<base::FormatArg, 1>{p}); },
       {{"peer_key", "AAEC\u2026dHh8"}}},
      {"no error present",
       [&] { logger.errorf("Bind close failed: %v", std::array<base::FormatArg, 1>{none}); },
       {{"detail", "Bind close failed: <nil>"}}},
      {"error not at a final %v",
       [&] { logger.errorf("failed (%v)", std::array<base::FormatArg, 1>{err}); },
       {{"detail", "failed (" + err.Message() + ")"}}},
      {"a string first is not a peer",
       [&] {
         // This text looks just like a formatted peer, but the argument is a string, so it stays
         // in detail: the argument's type decides, not its text.
         logger.errorf("%v - Receiving", std::array<base::FormatArg, 1>{"peer(AAAA\u2026BBBB)"});
       },
       {{"detail", "peer(AAAA\u2026BBBB) - Receiving"}}},
      {"a peer not at the start",
       [&] { logger.errorf("Routine: %v - started", std::array<base::FormatArg, 1>{p}); },
       {{"detail", "Routine: peer(AAEC\u2026dHh8) - started"}}},
  };
  for (const auto& c : cases) {
    c.call();
    // The log is not cleared between cases, so the record of the call just made is the last one.
    auto recs = log->Records();
    ASSERT_FALSE(recs.empty()) << c.name;
    EXPECT_EQ(recs.back().message, "wireguard.device.error") << c.name;
    EXPECT_EQ(recs.back().level, base::LogLevel::kError) << c.name;
    EXPECT_EQ(recs.back().attrs, c.want) << c.name;
  }
  ASSERT_TRUE(logger.verbosef);
  logger.verbosef("%v - Sending keepalive packet", std::array<base::FormatArg, 1>{p});
  auto recs = log->Records("wireguard.device.verbose");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, base::LogLevel::kDebug);
  EXPECT_EQ(recs[0].attrs,
            (Attrs{{"peer_key", "AAEC\u2026dHh8"}, {"detail", "Sending keepalive packet"}}));
}

TEST(DeviceLogger, VerboseOnlyWhenDebugIsOnAtCreation) {
  ScopedCaptureLog log(base::LogLevel::kInfo);
  // The threshold is kInfo here, so debug records are disabled and verbosef stays empty, while
  // errorf is still set.
  const device::Logger logger = NewDeviceLogger();
  EXPECT_FALSE(logger.verbosef);  // the device then drops verbose calls without formatting
  ASSERT_TRUE(logger.errorf);
  logger.errorf("x", {});
  EXPECT_EQ(log->Records("wireguard.device.error").size(), 1u);
}

}  // namespace
}  // namespace corvane::wireguard::wire
