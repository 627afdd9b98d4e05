/*
 * Exercises endpoint discovery against a STUN server double on loopback, first as a single request
 * and then as a repeating watch. Both tests inject their server list through the seams, so no
 * outside server is named, and check the returned or reported address against the captured log
 * records.
 */
#include "tunnel/endpoint_discovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doubles/stun_server.h"
#include "tunnel/helpers.h"

namespace corvane::tunnel {
namespace {

using testing::ScopedCaptureLog;

EndpointDiscovery::Seams ServersSeams(std::vector<std::string> servers) {
  EndpointDiscovery::Seams seams;
  // Holds its own copy of the list, since the seam is called after this function has returned.
  seams.stun_servers = [servers] { return servers; };
  seams.sink = [] { return std::shared_ptr<wireguard::wire::SinkBind>(); };
  return seams;
}

TEST(EndpointDiscovery, FirstDiscoveryAndItsLogLine) {
  ScopedCaptureLog logs(base::LogLevel::kInfo);
  corvane::testing::StunServer stun;
  EndpointDiscovery discovery(ServersSeams({stun.Addr()}), std::chrono::seconds(60));
  const EndpointDiscovery::Result found = discovery.DiscoverPublic(base::Context::Background(), 0);
  // The result has two layers: an empty optional means no discovery was made, an inner error means
  // one failed.
  ASSERT_TRUE(found && *found) << (found ? found->error().Message() : "none");
  EXPECT_EQ((*found)->Addr().String(), "127.0.0.1");
  EndpointDiscovery::LogResult(found);
  auto discovered = logs->Records("tunnel.endpoint.discovered");
  ASSERT_EQ(discovered.size(), 1u);
  EXPECT_EQ(discovered[0].Attr("public_endpoint"), (*found)->String());

  // With no servers the optional is still filled, but with an error.
  EndpointDiscovery none(ServersSeams({}), std::chrono::seconds(60));
  const EndpointDiscovery::Result failed = none.DiscoverPublic(base::Context::Background(), 0);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(*failed);
  EndpointDiscovery::LogResult(failed);
  EndpointDiscovery::LogResult(std::nullopt);  // no discovery made: no line
  auto warned = logs->Records("tunnel.stun.discover_failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].Attr("err"), failed->error().Message());
  EXPECT_EQ(logs->Records("tunnel.endpoint.discovered").size(), 1u);
}

// A seeded watch reports the first address that differs from the seed, to the hook in force.
TEST(EndpointDiscovery, WatchReportsAChangeFromTheSeed) {
  ScopedCaptureLog logs(base::LogLevel::kInfo);
  corvane::testing::StunServer stun;
  EndpointDiscovery discovery(ServersSeams({stun.Addr()}), std::chrono::milliseconds(1));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<std::string> seen;
  discovery.SetChangeCallback([&](base::AddrPort) { seen.push_back("replaced"); });
  // Takes the place of the hook above, so "replaced" must never appear in seen. Cancelling from
  // inside the hook is what lets Watch return after one report.
  discovery.SetChangeCallback([&, stop = cancel](base::AddrPort now) {
    seen.push_back(now.String());
    stop();
  });
  // The seed can't equal a loopback answer, so the first discovery already counts as a change.
  discovery.Watch(ctx, base::Result<base::AddrPort>(base::MustParseAddrPort("192.0.2.7:41641")));
  cancel();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rfind("127.0.0.1:", 0), 0u) << seen[0];
  auto changed = logs->Records("tunnel.endpoint.changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].Attr("new_endpoint"), seen[0]);
}

}  // namespace
}  // namespace corvane::tunnel
