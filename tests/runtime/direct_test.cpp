#include "runtime/direct.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "runtime/deregister.h"

namespace corvane::runtime {
namespace {

TEST(ParseAdvertiseRoutes, MasksSortsByBytesAndDeduplicates) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"  \t ", {}},
      {" , ,", {}},
      {" 10.0.0.1/8 , ,10.0.0.0/8,192.168.1.0/24", {"10.0.0.0/8", "192.168.1.0/24"}},
      // Byte order, not numeric order.
      {"9.0.0.0/8,10.0.0.0/8", {"10.0.0.0/8", "9.0.0.0/8"}},
      {"10.1.2.3/16", {"10.1.0.0/16"}},
      {"fd00::1/64, 10.50.0.9/24", {"10.50.0.0/24", "fd00::/64"}},
      {"10.50.0.0/24,10.50.0.0/24", {"10.50.0.0/24"}},
  };
  for (const Case& c : cases) {
    auto got = ParseAdvertiseRoutes(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseAdvertiseRoutes, NamesTheFirstBadEntry) {
  for (const std::string text :
       {"10.0.0.0", "10.0.0.0/8, 10.0.0.0 ,x", "10.0.0.0/33", "192.168.1.0/24,example.com/24"}) {
    AdvertiseRoutesError bad;
    auto got = ParseAdvertiseRoutes(text, &bad);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_FALSE(bad.entry.empty()) << text;
    EXPECT_EQ(text.find(bad.entry) != std::string::npos, true) << bad.entry;
    EXPECT_EQ(bad.entry, base::TrimSpace(bad.entry)) << "trimmed";
    EXPECT_TRUE(bad.err) << text;
  }
  AdvertiseRoutesError bad;
  ASSERT_FALSE(ParseAdvertiseRoutes("10.0.0.0/8, 10.0.0.0 ,x", &bad).ok());
  EXPECT_EQ(bad.entry, "10.0.0.0");
}

TEST(DeregisterAccountLabel, OneAccountIsYourNetwork) {
  agent::State s;
  s.device_id = "dev-1";
  s.tenant_name = "Acme";
  s.email = "ann@acme.test";
  EXPECT_EQ(DeregisterAccountLabel(s, false), "your network");

  struct Case {
    std::string name, slug, email, want;
  };
  const Case cases[] = {
      {"Acme", "acme", "ann@acme.test", "Acme (ann@acme.test)"},
      {"Acme", "acme", "", "Acme"},
      {"", "acme", "", "acme"},
      {"", "acme", "ann@acme.test", "acme (ann@acme.test)"},
      {"", "", "ann@acme.test", "ann@acme.test"},
      {"", "", "", "device dev-1"},
  };
  for (const Case& c : cases) {
    s.tenant_name = c.name;
    s.tenant_slug = c.slug;
    s.email = c.email;
    EXPECT_EQ(DeregisterAccountLabel(s, true), c.want);
  }
}

TEST(InUseCleanup, ExplainsEachBlockerInOrder) {
  EXPECT_EQ(InUseCleanup({}),
            "it's still in use. Delete it under Devices in the Admin Console. A Gateway isn't "
            "listed there: delete it on the Gateways page with Delete Gateway first, then delete "
            "the device under Devices.");
  EXPECT_EQ(InUseCleanup({"gateway", "exit_node"}),
            "it's a Gateway and an Exit Node. In the Admin Console, delete it on the Gateways "
            "page with Delete Gateway, remove its node from the Exit Network, then delete the "
            "device under Devices with Delete Device.");
  EXPECT_EQ(InUseCleanup({"subnet_router"}),
            "it's a subnet router. In the Admin Console, remove it as a subnet router, then "
            "delete the device under Devices with Delete Device.");
  // Kept as given: order and repeats.
  EXPECT_EQ(InUseCleanup({"exit_node", "gateway", "exit_node"}),
            "it's an Exit Node and a Gateway and an Exit Node. In the Admin Console, remove its "
            "node from the Exit Network, delete it on the Gateways page with Delete Gateway, "
            "remove its node from the Exit Network, then delete the device under Devices with "
            "Delete Device.");
}

}  // namespace
}  // namespace corvane::runtime
