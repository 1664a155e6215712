// The service extension's parts: the app-group name, the badge count kept in
// the group's file, and the request's badge, buttons and attachments.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include "platform/foundation/plist.h"
#include "platform/notify/center.h"
#include "platform/os/bundle.h"
#include "platform/os/preferences.h"
#include "platform/os/system.h"
#include "platform/testing/reset.h"
#include "platform/testing/temp_device.h"
#include "push/delivery/analytics_bridge.h"
#include "push/delivery/payload.h"
#include "push/presentation/extension_handlers.h"
#include "push/presentation/notification_builder.h"
#include "testing/harness/harness.h"

namespace {

namespace fs = std::filesystem;
namespace foundation = platform::foundation;
namespace os = platform::os;
using platform::testing::TempDevice;
using push::RerAvirorExtensionBadgeHandler;

// The group name expected when no usable key is configured. It wraps the primary bundle identifier
// org.example.intranet in a group prefix and a suffix, so the app and its extension, whose own
// identifier differs, must both arrive at this same string.
constexpr const char* kDefaultGroup = "group.org.example.intranet.reraviror";

// An extension bundle inside the temporary app: App.app/PlugIns/Service.appex.
fs::path makeExtension(const TempDevice& device) {
  // Placed under the app's PlugIns directory. The test below expects primaryBundleIdentifier to
  // report the containing app's identifier even when this bundle is the main one.
  fs::path appex = device.bundle() / "PlugIns" / "Service.appex";
  fs::create_directories(appex);
  // The extension identifier is the app's identifier plus ".service". The second boot in the
  // default-name test asserts exactly this value as the main bundle identifier.
  foundation::Dict info{{"CFBundleIdentifier", "org.example.intranet.service"}, {"CFBundleExecutable", "Service"}};
  // EXPECT rather than ASSERT because gtest's ASSERT macros return void and cannot be used in a
  // function that returns a path. A failed write is recorded and the path is still returned.
  EXPECT_TRUE(foundation::plist::write_file_atomically(foundation::Value(info), appex / "Info.plist"));
  return appex;
}

// Only leading and trailing spaces and tabs are stripped. The third case keeps its inner space, so
// trimming must not collapse or remove whitespace inside the name.
TEST(AppGroupTest, NameFromInfoPlistIsTrimmedOfSpacesAndTabs) {
  struct Case {
    const char* configured;
    const char* expected;
  };
  const Case cases[] = {
      {"group.custom ", "group.custom"},
      {"\t group.custom\t", "group.custom"},
      {"group. inner space", "group. inner space"},
  };
  for (const Case& c : cases) {
    // Each case boots its own temporary device whose Info.plist carries the configured value, so
    // one case's name cannot carry over into the next.
    TempDevice device("push-group", {{"RerAviror_app_groups_key", c.configured}});
    ASSERT_TRUE(device.boot());
    // Streaming the configured string labels a failure with the input that produced it, including
    // the invisible tabs.
    EXPECT_EQ(RerAvirorExtensionBadgeHandler::appGroupName(), c.expected) << c.configured;
  }
}

// The badge count written while the app is the main bundle must be readable after the same device
// boots with the extension as the main bundle.
TEST(AppGroupTest, DefaultNameIsTheSameInTheAppAndItsExtension) {
  TempDevice device("push-group");
  fs::path appex = makeExtension(device);
  ASSERT_TRUE(device.boot());
  EXPECT_EQ(RerAvirorExtensionBadgeHandler::primaryBundleIdentifier(), "org.example.intranet");
  EXPECT_EQ(RerAvirorExtensionBadgeHandler::appGroupName(), kDefaultGroup);
  // Stores 4 while the app is main; the last check reads it back as the extension.
  RerAvirorExtensionBadgeHandler::updateCachedBadgeValue(4);
  // Test state is reset between the two boots. The device itself is reused on the next boot, so
  // the later read of 4 depends on what the first boot stored for the device.
  platform::testing::reset();

  // Boots the same device with the extension bundle as main, which the next assertion confirms.
  ASSERT_TRUE(os::boot(device.device(), appex));
  ASSERT_EQ(os::Bundle::main().identifier(), "org.example.intranet.service");
  EXPECT_EQ(RerAvirorExtensionBadgeHandler::primaryBundleIdentifier(), "org.example.intranet");
  EXPECT_EQ(RerAvirorExtensionBadgeHandler::appGroupName(), kDefaultGroup);
  // The extension reads the count the app stored.
  EXPECT_EQ(RerAvirorExtensionBadgeHandler::currentCachedBadgeValue(), 4);
}

// A number under the key is handled like a missing key. The result is the default name, not a
// failure and not the number turned into text.
TEST(AppGroupTest, WrongTypedInfoKeyCountsAsAbsent) {
  TempDevice device("push-group", {{"RerAviror_app_groups_key", 7}});
  ASSERT_TRUE(device.boot());
  EXPECT_EQ(RerAvirorExtensionBadgeHandler::appGroupName(), kDefaultGroup);
}

TEST(BadgeCacheTest, CountIsKeptInTheAppGroupFile) {
  TempDevice device("push-badge");
  ASSERT_TRUE(device.boot());
  // With nothing stored on a fresh device, the count reads as 0.
  EXPECT_EQ(RerAvirorExtensionBadgeHandler::currentCachedBadgeValue(), 0);
  RerAvirorExtensionBadgeHandler::updateCachedBadgeValue(9);
  EXPECT_EQ(RerAvirorExtensionBadgeHandler::currentCachedBadgeValue(), 9);

  // Written at once to the group container, not to the app's own defaults.
  fs::path file = os::Preferences::shared().file_for_domain(kDefaultGroup);
  // Streaming the path shows where the group's preferences file was expected if it does not exist.
  ASSERT_TRUE(fs::exists(file)) << file;
  auto stored = foundation::plist::read_file(file);
  ASSERT_TRUE(stored);
  // Inside the group file the count sits under reravirorBadgeCount as a plain integer.
  EXPECT_EQ((*stored)["reravirorBadgeCount"].as_int(), 9);
  // The same key must not appear in the app's standard defaults, so only the group container holds
  // the count.
  EXPECT_FALSE(os::UserDefaults::standard().object("reravirorBadgeCount"));
}

namespace notify = platform::notify;
using foundation::Array;
using foundation::Dict;

// Builds a parsed payload with badge under aps and badge_inc under custom. Each one is left out
// when it is nullopt, so cases can have neither field, one of them, or both.
std::shared_ptr<push::OSNotificationPayload> badgePayload(std::optional<std::int64_t> badge,
                                                          std::optional<std::int64_t> increment) {
  Dict aps{{"alert", "hi"}};
  if (badge) aps.set("badge", *badge);
  Dict custom{{"i", "n-1"}};
  if (increment) custom.set("badge_inc", *increment);
  return push::OSNotificationPayload::parseWithApns(Dict{{"aps", aps}, {"custom", custom}});
}

TEST(BadgeCountTest, IncrementsBadgesAndTheStoredCount) {
  // Upper bound for the stored count. "clamped at the top" traces 2147483647 + 1 staying at
  // 2147483647, and "far below" traces -2147483647 + -2147483647 flooring at 0.
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  struct Case {
    const char* name;
    std::optional<std::int64_t> stored, badge, increment;
    std::optional<std::int64_t> delivered;  // the content's badge as it came
    std::int64_t expectStored;
    std::optional<std::int64_t> expectContent;
  };
  // Worked cases: a stored 3 with an increment of 2 gives 5 in both places. 1 - 4 floors at 0 and
  // overwrites the delivered 9. A missing stored value counts as 0. A badge alone sets the stored
  // count to 7 but leaves the delivered 9 on the content. With both fields present the increment
  // wins, so 3 + 2 = 5 replaces the badge of 7. A badge of 0 changes neither the stored 4 nor the
  // absent content badge.
  const Case cases[] = {
      {"3 + 2", 3, std::nullopt, 2, std::nullopt, 5, 5},
      {"1 - 4", 1, std::nullopt, -4, 9, 0, 0},
      {"nothing stored + 1", std::nullopt, std::nullopt, 1, std::nullopt, 1, 1},
      {"clamped at the top", kMax, std::nullopt, 1, std::nullopt, kMax, kMax},
      {"far below", -kMax, std::nullopt, -kMax, std::nullopt, 0, 0},
      {"badge only", 2, 7, std::nullopt, 9, 7, 9},
      {"both: increment wins", 3, 7, 2, 9, 5, 5},
      {"badge 0 keeps the count", 4, 0, std::nullopt, std::nullopt, 4, std::nullopt},
  };
  for (const Case& c : cases) {
    TempDevice device("push-badge");
    ASSERT_TRUE(device.boot());
    // Only cases with a stored value write one; the others start from the fresh device's 0.
    if (c.stored) RerAvirorExtensionBadgeHandler::updateCachedBadgeValue(*c.stored);
    notify::Content content;
    content.badge = c.delivered;
    // A default request is enough here: the badge fields come from the parsed payload, and the
    // content is changed in place.
    RerAvirorExtensionBadgeHandler::handleBadgeCountWithNotificationRequest(
        notify::Request{}, *badgePayload(c.badge, c.increment), content);
    EXPECT_EQ(RerAvirorExtensionBadgeHandler::currentCachedBadgeValue(), c.expectStored) << c.name;
    EXPECT_EQ(content.badge, c.expectContent) << c.name;
  }
}

// Each test gets a harness, a bundle file for the attachment, the notification center seeded with
// one unrelated category, and a stored badge of 3, which the request's badge_inc of 2 turns into
// 5.
class ServiceExtensionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<testing::Harness>();
    // Writes banner.png into the bundle so that the att entry naming it refers to an existing
    // file.
    std::ofstream(harness_->bundle_directory() / "banner.png") << "png";
    center_ = notify::Center::current();
    ASSERT_NE(center_, nullptr);
    center_->set_notification_categories({notify::Category{"app", {}, {}, 0}});
    // Baseline count of 3. Tests that expect 5 depend on it, and the expiry test checks that it
    // stays 3.
    RerAvirorExtensionBadgeHandler::updateCachedBadgeValue(3);
  }

  // A remote request with two buttons, a badge increment and a bundle attachment.
  notify::Request request(std::string category = "") {
    // user_info carries aps with mutable-content, custom with id n-ext and badge_inc 2, two
    // buttons a and b, and an att map from the identifier pic to a bundle file name.
    Dict raw{{"aps", Dict{{"alert", "hi"}, {"mutable-content", 1}}},
             {"custom", Dict{{"i", "n-ext"}, {"badge_inc", 2}}},
             {"buttons", Array{Dict{{"i", "a"}, {"n", "A"}}, Dict{{"i", "b"}, {"n", "B"}}}},
             {"att", Dict{{"pic", "banner.png"}}}};
    notify::Request r;
    r.identifier = "remote-1";
    r.content.body = "hi";
    r.content.user_info = raw;
    // An empty category lets the handler assign its dynamic category, while a given one such as
    // "sender" is kept as it is.
    r.content.category_identifier = std::move(category);
    return r;
  }
  std::optional<notify::Category> dynamicCategory() {
    // A missing category list is treated as empty, so the lookup simply finds nothing.
    std::vector<notify::Category> categories = push::RerAvirorHelper::existingCategories().value_or(
        std::vector<notify::Category>{});
    for (const notify::Category& category : categories) {
      if (category.identifier == "__dynamic__") return category;
    }
    return std::nullopt;
  }

  std::unique_ptr<testing::Harness> harness_;
  std::shared_ptr<notify::Center> center_;
};

TEST_F(ServiceExtensionTest, ReceivedRequestGetsBadgeButtonsAndAttachments) {
  notify::Content content =
      push::RerAvirorNotificationServiceExtensionHandler::didReceiveNotificationExtensionRequest(request(), std::nullopt);
  EXPECT_EQ(content.body, "hi");
  // Stored 3 plus badge_inc 2 gives 5, on the content and in the cache alike.
  EXPECT_EQ(content.badge, 5);
  EXPECT_EQ(RerAvirorExtensionBadgeHandler::currentCachedBadgeValue(), 5);
  EXPECT_EQ(content.category_identifier, "__dynamic__");
  auto dynamic = dynamicCategory();
  ASSERT_TRUE(dynamic);
  ASSERT_EQ(dynamic->actions.size(), 2u);
  // Actions come out in reverse payload order: button b, listed second, is first.
  EXPECT_EQ(dynamic->actions[0].identifier, "b");
  ASSERT_EQ(content.attachments.size(), 1u);
  EXPECT_EQ(content.attachments[0].identifier, "pic");
  // The attachment is keyed by pic and points at the bundle file named in att.
  EXPECT_EQ(content.attachments[0].url.last_path_component(), "banner.png");

  // A replacement content given by the extension is the one enriched.
  notify::Content replacement;
  replacement.title = "Replaced";
  // The stored count is now 5 after the first call, so this call yields 5 + 2 = 7.
  notify::Content enriched =
      push::RerAvirorNotificationServiceExtensionHandler::didReceiveNotificationExtensionRequest(request(), replacement);
  EXPECT_EQ(enriched.title, "Replaced");
  // The body is empty because the replacement's fields are used, not the request's "hi".
  EXPECT_EQ(enriched.body, "");
  EXPECT_EQ(enriched.badge, 7);
}

TEST_F(ServiceExtensionTest, OnlyTheReceivedRequestRecordsTheReceivedEvent) {
  using push::RerAvirorTrackDavidizeAnalytics;
  // Enables the analytics bridge through download params, so received events are written to the
  // bridge's app-group suite read below.
  RerAvirorTrackDavidizeAnalytics::updateFromDownloadParams(Dict{{"fba", true}});
  auto group = platform::os::UserDefaults::suite(RerAvirorTrackDavidizeAnalytics::appGroupKey());
  ASSERT_NE(group, nullptr);
  // The expiry path must not store a last received id.
  push::RerAvirorNotificationServiceExtensionHandler::serviceExtensionTimeWillExpireRequest(request(), std::nullopt);
  EXPECT_FALSE(group->object("OS_LAST_RECIEVED_NOTIFICATION_ID"));
  push::RerAvirorNotificationServiceExtensionHandler::didReceiveNotificationExtensionRequest(request(), std::nullopt);
  // The receive path stores the custom id n-ext and a received time.
  EXPECT_EQ(group->string("OS_LAST_RECIEVED_NOTIFICATION_ID"), "n-ext");
  EXPECT_TRUE(group->object("OS_LAST_RECIEVED_TIME"));
  // Restores analytics state so later tests start without it.
  RerAvirorTrackDavidizeAnalytics::reset();
}

TEST_F(ServiceExtensionTest, SenderCategoryStaysButAttachmentsAreAdded) {
  notify::Content content = push::RerAvirorNotificationServiceExtensionHandler::didReceiveNotificationExtensionRequest(
      request("sender"), std::nullopt);
  EXPECT_EQ(content.category_identifier, "sender");
  // When the sender gives a category, no dynamic category is registered.
  EXPECT_FALSE(dynamicCategory());
  EXPECT_EQ(content.attachments.size(), 1u);
  // The badge is still applied: 3 + 2 = 5.
  EXPECT_EQ(content.badge, 5);
}

TEST_F(ServiceExtensionTest, TimeRunningOutAddsOnlyTheButtons) {
  notify::Content content =
      push::RerAvirorNotificationServiceExtensionHandler::serviceExtensionTimeWillExpireRequest(request(), std::nullopt);
  EXPECT_EQ(content.category_identifier, "__dynamic__");
  EXPECT_TRUE(dynamicCategory());
  // The expiry path leaves the badge unset and adds no attachments, and the stored count keeps the
  // baseline 3.
  EXPECT_EQ(content.badge, std::nullopt);
  EXPECT_TRUE(content.attachments.empty());
  EXPECT_EQ(RerAvirorExtensionBadgeHandler::currentCachedBadgeValue(), 3);
}

}  // namespace
