/*
 * Runs LinuxSettingsApplier against the real kernel and compares what the ip tool then reports,
 * which is why these cases need root. Each does its work on a thread that first moves into a
 * network namespace of its own and creates a TUN device there, leaving the host's routes and
 * addresses alone. The thread only collects text into strings; the checks run after the join. The
 * cases cover applying twice, applying a difference, refusing a bad record, clearing, and
 * restoring resolv.conf.
 */
#include "extension/linux_settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace corvane::extension {
namespace {

// The child inherits the namespace of the calling thread, so this must be called on the thread
// that did the unshare to see its device. The exit status is ignored, and a command that fails
// looks like one that printed nothing.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  return out;
}

// The device appears in the calling thread's network namespace and disappears when the returned
// descriptor is closed, so the caller has to keep it open while the settings are examined.
int OpenTun(const char* name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  // IFF_NO_PI leaves out the extra header in front of each packet, so reads and writes carry the
  // bare IP packet.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(MaskLength, ContiguousMasksOnly) {
  // 255 gives 8 bits and 192 gives 2 more, so 10. A mask with a gap or with too few parts gives
  // -1, which keeps it apart from the valid length 0.
  EXPECT_EQ(MaskLength("255.192.0.0"), 10);
  EXPECT_EQ(MaskLength("255.255.255.255"), 32);
  EXPECT_EQ(MaskLength("0.0.0.0"), 0);
  EXPECT_EQ(MaskLength("255.0.255.0"), -1);
  EXPECT_EQ(MaskLength("255.255.0"), -1);
}

// In a network namespace of its own: the applier's addresses, routes, throw routes and rules
// as the kernel shows them, then nothing of ours after Clear.
TEST(LinuxSettingsApplier, AppliesAndClearsInANamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string failure, addr, routes, routes6, rules, after;
  // unshare moves only the calling thread, so the namespace ends with this thread and its device,
  // while the rest of the process stays where it was. A problem is noted in failure, because a
  // fatal assertion in here would return from the lambda and not from the test.
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = "unshare";
      return;
    }
    int fd = OpenTun("cvtun0");
    if (fd < 0) {
      failure = "tun";
      return;
    }
    NetworkSettings ns;
    ns.ipv4.addresses = {"100.64.3.4", "100.100.100.100"};
    ns.ipv4.subnet_masks = {"255.192.0.0", "255.255.255.255"};
    ns.ipv4.included_routes = {
        {"100.64.0.0", "255.192.0.0"}, {"10.1.0.0", "255.255.0.0"}, {"0.0.0.0", "0.0.0.0"}};
    ns.ipv4.excluded_routes = {{"192.0.2.0", "255.255.255.0"}};
    ns.ipv6 = IPv6Settings{{"fd48:e067:47b4::5"}, {48}, {{"fd48:e067:47b4::", 48}}, {}};
    LinuxSettingsApplier::Options o;
    // Keeps the host's resolver service out of the test; it lives outside this network namespace.
    o.use_resolved = false;
    LinuxSettingsApplier applier("cvtun0", o);
    // Applying twice replaces, it does not collide with itself.
    for (int i = 0; i < 2; ++i) {
      if (base::Error err = applier.Apply(ns)) {
        failure = err.Message();
        break;
      }
    }
    addr = Shell("ip addr show dev cvtun0");
    routes = Shell("ip -4 route show table 25463");
    routes6 = Shell("ip -6 route show table 25463");
    rules = Shell("ip -4 rule show");
    applier.Clear();
    // Everything is filtered down to what the applier could have left behind, so an empty result
    // means a full cleanup. The fe80: addresses are dropped because the kernel adds those by
    // itself.
    after = Shell(
        "ip -4 route show table 25463; ip -6 route show table 25463; ip rule show | grep 25463;"
        " ip addr show dev cvtun0 | grep inet | grep -v fe80:");
    ::close(fd);
  });
  t.join();
  ASSERT_EQ(failure, "");
  // The test sets no MTU, so this is the default that NetworkSettings carries.
  EXPECT_NE(addr.find("mtu 1420"), std::string::npos) << addr;
  EXPECT_NE(addr.find("inet 100.64.3.4/10"), std::string::npos) << addr;
  // The service address is routed into the tunnel, not made local.
  EXPECT_EQ(addr.find("100.100.100.100"), std::string::npos) << addr;
  EXPECT_NE(routes.find("100.100.100.100 dev cvtun0"), std::string::npos) << routes;
  EXPECT_NE(addr.find("fd48:e067:47b4::5/48"), std::string::npos) << addr;
  EXPECT_NE(routes.find("default dev cvtun0"), std::string::npos) << routes;
  EXPECT_NE(routes.find("10.1.0.0/16 dev cvtun0"), std::string::npos) << routes;
  EXPECT_NE(routes.find("100.64.0.0/10 dev cvtun0"), std::string::npos) << routes;
  EXPECT_NE(routes.find("throw 192.0.2.0/24"), std::string::npos) << routes;
  EXPECT_NE(routes6.find("fd48:e067:47b4::/48 dev cvtun0"), std::string::npos) << routes6;
  // The rule is negated: packets whose upper 16 mark bits are 0x6376 skip the tunnel table, and
  // the rest look it up. Marked traffic can thus leave by the ordinary routes instead of looping
  // into the tunnel.
  EXPECT_NE(rules.find("5263:\tnot from all fwmark 0x63760000/0xffff0000 lookup 25463"),
            std::string::npos)
      << rules;
  EXPECT_EQ(after, "");
}

// A second apply changes only what differs, and a record that fails its checks changes
// nothing at all (the tunnel keeps the last good settings).
TEST(LinuxSettingsApplier, ReapplyChangesOnlyTheDifferenceAndRefusalsChangeNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string failure, refused_error, routes, routes6, rules6, addr;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = "unshare";
      return;
    }
    int fd = OpenTun("cvtun2");
    NetworkSettings first;
    first.ipv4.addresses = {"100.64.3.4"};
    first.ipv4.subnet_masks = {"255.192.0.0"};
    first.ipv4.included_routes = {{"100.64.0.0", "255.192.0.0"}, {"10.1.0.0", "255.255.0.0"}};
    first.ipv4.excluded_routes = {{"192.0.2.0", "255.255.255.0"}};
    first.ipv6 = IPv6Settings{{"fd48:e067:47b4::5"}, {48}, {{"fd48:e067:47b4::", 48}}, {}};
    NetworkSettings second = first;
    second.ipv4.included_routes = {{"100.64.0.0", "255.192.0.0"}, {"10.2.0.0", "255.255.0.0"}};
    second.ipv4.excluded_routes = {};
    second.ipv6.reset();
    NetworkSettings bad = first;
    bad.ipv4.included_routes.push_back({"10.9.0.0", "255.0.255.0"});
    LinuxSettingsApplier::Options o;
    o.use_resolved = false;
    LinuxSettingsApplier applier("cvtun2", o);
    if (base::Error err = applier.Apply(first)) failure = err.Message();
    if (base::Error err = applier.Apply(second)) failure = err.Message();
    if (base::Error err = applier.Apply(bad)) refused_error = err.Message();
    routes = Shell("ip -4 route show table 25463");
    routes6 = Shell("ip -6 route show table 25463");
    rules6 = Shell("ip -6 rule show | grep 25463");
    addr = Shell("ip addr show dev cvtun2 | grep inet | grep -v fe80:");
    applier.Clear();
    ::close(fd);
  });
  t.join();
  ASSERT_EQ(failure, "");
  EXPECT_NE(refused_error.find("mask"), std::string::npos) << refused_error;
  EXPECT_EQ(routes,
            "10.2.0.0/16 dev cvtun2 proto static scope link src 100.64.3.4 \n"
            "100.64.0.0/10 dev cvtun2 proto static scope link src 100.64.3.4 \n")
      << routes;
  EXPECT_EQ(routes6, "");
  EXPECT_EQ(rules6, "");
  EXPECT_NE(addr.find("inet 100.64.3.4/10"), std::string::npos) << addr;
  EXPECT_EQ(addr.find("fd48:"), std::string::npos) << addr;
}

// A file that cannot be opened reads as an empty string. Binary mode and the unformatted iterator
// keep white space as it is, which an exact comparison needs.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Without systemd-resolved the servers go into resolv.conf, which comes back byte for byte at
// Clear, and also after a run that was killed (a new applier recovers it).
TEST(LinuxSettingsApplier, ResolvConfRestoredExactly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  char tmpl[] = "/tmp/ext-dns-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, conf = dir + "/resolv.conf", state = dir + "/dns-state.json";
  // The comment, the tab and the trailing space would be lost if the file were parsed and written
  // out again, so they show whether the original bytes were kept.
  const std::string original = "# ours\nnameserver 192.0.2.53\nsearch lan\n\toptions edns0 \n";
  std::ofstream(conf, std::ios::binary) << original;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir + "/no-bus").c_str(), 1);
  std::string failure, during, after_clear, after_recover;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = "unshare";
      return;
    }
    int fd = OpenTun("cvtun1");
    NetworkSettings ns;
    ns.ipv4.addresses = {"100.64.3.4"};
    ns.ipv4.subnet_masks = {"255.192.0.0"};
    ns.dns = DNSSettings{{"100.100.100.100"}, {"corp.example"}, {}};
    LinuxSettingsApplier::Options o{
        .use_resolved = false, .dns_state_path = state, .resolv_conf_path = conf};
    {
      LinuxSettingsApplier applier("cvtun1", o);
      if (base::Error err = applier.Apply(ns)) failure = err.Message();
      during = ReadFile(conf);
      applier.Clear();
      after_clear = ReadFile(conf);
      // Applied again and then dropped without Clear, as a killed process leaves it.
      if (base::Error err = applier.Apply(ns)) failure = err.Message();
    }
    // Shares nothing with the first applier except the device name and the paths in its options,
    // so the original text has to come from what was left on disk.
    LinuxSettingsApplier next("cvtun1", o);
    if (base::Error err = next.RecoverDNS()) failure = err.Message();
    after_recover = ReadFile(conf);
    ::close(fd);
  });
  t.join();
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  // Removed before the checks, so a failing assertion does not leave the folder behind.
  std::filesystem::remove_all(dir);
  ASSERT_EQ(failure, "");
  EXPECT_NE(during.find("nameserver 100.100.100.100"), std::string::npos) << during;
  EXPECT_EQ(after_clear, original);
  EXPECT_EQ(after_recover, original);
}

}  // namespace
}  // namespace corvane::extension
