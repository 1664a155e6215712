// Device facts: the network type by reachability, and the release mode read
// from development, enterprise, missing and unreadable profiles.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "platform/net/reachability.h"
#include "platform/os/profile.h"
#include "platform/os/system.h"
#include "platform/testing/capture.h"
#include "platform/testing/reset.h"
#include "platform/testing/temp_device.h"
#include "push/client/device_facts.h"

namespace {

using namespace push;
namespace flags = platform::net::reach_flags;

// A signed container: binary bytes around the property list.
const std::string kDevelopment =
    std::string("\x30\x82\x01\xff binary signature \xe9\xff") +
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\"><dict><key>Name</key><string>Dev</string>"
    "<key>Entitlements</key><dict><key>aps-environment</key><string>development</string></dict></dict></plist>" +
    std::string(1, '\0') + "\x01 trailing signature \xa0";

// Each test boots a new temporary device. boot writes the profile into the bundle before the
// device starts, so the provision reader finds it on first use.
class DeviceFactsTest : public ::testing::Test {
 protected:
  // Boots a device whose bundle holds `profile` as embedded.mobileprovision (none when nullopt).
  void boot(std::optional<std::string> profile, platform::os::NetworkState network = {}) {
    // emplace builds a new device named "push-facts". The loops below reset the previous one
    // before they call boot again.
    device_.emplace("push-facts");
    if (profile) std::ofstream(device_->bundle() / "embedded.mobileprovision", std::ios::binary) << *profile;
    platform::os::DeviceProfile p;
    p.network = network;
    auto booted = device_->boot({.profile = p});
    ASSERT_TRUE(booted) << booted.error().description();
  }
  void TearDown() override {
    // The provision reader caches what it parsed. Clearing the cache here keeps one test's profile
    // from leaking into the next.
    RerAvirorMobileProvision::clearCache();
    platform::testing::reset();
    device_.reset();
  }
  platform::testing::CaptureSinks capture_;
  std::optional<platform::testing::TempDevice> device_;
};

// Reachable alone means Wi-Fi, and with is_wwan it means WWAN. connection_required makes it
// unreachable unless on_demand or on_traffic is also set, and intervention_required makes it
// unreachable again. is_wwan without reachable is unreachable.
TEST(ReachabilityFlags, StatusTable) {
  struct {
    std::uint32_t flags;
    NetworkStatus status;
  } cases[] = {
      {0, NotReachable},
      {flags::reachable, ReachableViaWiFi},
      {flags::reachable | flags::is_wwan, ReachableViaWWAN},
      {flags::reachable | flags::connection_required, NotReachable},
      {flags::reachable | flags::connection_required | flags::connection_on_demand, ReachableViaWiFi},
      {flags::reachable | flags::connection_required | flags::connection_on_traffic, ReachableViaWiFi},
      {flags::reachable | flags::connection_required | flags::connection_on_demand | flags::intervention_required,
       NotReachable},
      {flags::is_wwan, NotReachable},
  };
  for (const auto& c : cases) EXPECT_EQ(RerAvirorReachability::networkStatusForFlags(c.flags), c.status) << c.flags;
  // Local Wi-Fi also needs is_direct; reachable alone gives NotReachable.
  EXPECT_EQ(RerAvirorReachability::localWiFiStatusForFlags(flags::reachable | flags::is_direct), ReachableViaWiFi);
  EXPECT_EQ(RerAvirorReachability::localWiFiStatusForFlags(flags::reachable), NotReachable);
}

// netType is 0 only on Wi-Fi; both WWAN and no network give 1.
TEST_F(DeviceFactsTest, NetTypeFollowsTheNetwork) {
  struct {
    platform::os::NetworkState network;
    NetworkStatus status;
    std::int64_t netType;
  } cases[] = {
      {{.reachable = true}, ReachableViaWiFi, 0},
      {{.reachable = true, .wwan = true}, ReachableViaWWAN, 1},
      {{.reachable = false}, NotReachable, 1},
  };
  for (const auto& c : cases) {
    boot(std::nullopt, c.network);
    auto reachability = RerAvirorReachability::reachabilityForInternetConnection();
    ASSERT_NE(reachability, nullptr);
    EXPECT_EQ(reachability->currentReachabilityStatus(), c.status);
    EXPECT_EQ(getNetType(), c.netType);
    // Each case boots its own device, so global state and the device are torn down before the next
    // boot.
    platform::testing::reset();
    device_.reset();
  }
}

// With no file the provision is an empty Dict, not nullopt, and the mode is the store build.
TEST_F(DeviceFactsTest, NoProfileIsAStoreBuild) {
  boot(std::nullopt);
  EXPECT_EQ(RerAvirorMobileProvision::getMobileProvision(), foundation::Dict{});
  EXPECT_EQ(RerAvirorMobileProvision::releaseMode(), UIApplicationReleaseAppStore);
}

// The property list is found between the container's signature bytes, and the mode comes from its
// entitlements.
TEST_F(DeviceFactsTest, DevelopmentProfileIsParsedOnceFromItsContainer) {
  boot(kDevelopment);
  EXPECT_EQ(RerAvirorMobileProvision::releaseMode(), UIApplicationReleaseDev);
  ASSERT_TRUE(RerAvirorMobileProvision::getMobileProvision());
  EXPECT_EQ(RerAvirorMobileProvision::getMobileProvision()->get("Name"), foundation::Value("Dev"));
  // Cached: a changed file is not read again.
  std::ofstream(device_->bundle() / "embedded.mobileprovision", std::ios::binary) << "garbage";
  EXPECT_EQ(RerAvirorMobileProvision::releaseMode(), UIApplicationReleaseDev);
}

// A profile with ProvisionsAllDevices set to true reads as enterprise.
TEST_F(DeviceFactsTest, EnterpriseProfile) {
  boot("<plist version=\"1.0\"><dict><key>ProvisionsAllDevices</key><true/></dict></plist>");
  EXPECT_EQ(RerAvirorMobileProvision::releaseMode(), UIApplicationReleaseEnterprise);
}

// Each unreadable shape, whether no start, no end or a bad body, gives nullopt and an unknown
// mode. The first log line starts with the matching error.
TEST_F(DeviceFactsTest, UnreadableProfilesAreUndetermined) {
  struct {
    std::string text, line;
  } cases[] = {
      {"no property list here", "ERROR: unable to find beginning of plist"},
      {"<plist version=\"1.0\"><dict>", "ERROR: unable to find end of plist"},
      {"<plist version=\"1.0\"><dict><key>a</key></plist>", "ERROR: error parsing extracted plist - "},
  };
  for (const auto& c : cases) {
    boot(c.text);
    platform::testing::CaptureSinks capture;
    EXPECT_EQ(RerAvirorMobileProvision::getMobileProvision(), std::nullopt);
    EXPECT_EQ(RerAvirorMobileProvision::releaseMode(), UIApplicationReleaseUnknown);
    ASSERT_FALSE(capture.log_lines().empty());
    EXPECT_EQ(capture.log_lines()[0].rfind(c.line, 0), 0u) << capture.log_lines()[0];
    // Cleared inside the loop, because the cache would otherwise keep the first case's result for
    // the rest.
    RerAvirorMobileProvision::clearCache();
    platform::testing::reset();
    device_.reset();
  }
}

}  // namespace
