// Location tracking: the first start, authorisation from the Info.plist, the
// send timer in front and behind, and the fix in the registration record.
#include <string>

#include "platform/location/manager.h"
#include "platform/sim/device.h"
#include "push/extras/location.h"
#include "tests/push/feature_fixture.h"

namespace push_test {
namespace {

using push::RerAviror;
using push::RerAvirorLocation;
namespace location = platform::location;

// Profile patch that lists CoreLocation among the device frameworks. The last test boots without
// it and shows that no location update reaches the tracker then.
const json kWithLocation = {{"frameworks", {"UserNotifications", "WebKit", "StoreKit", "CoreLocation"}}};
// Info.plist keys for background location. Only with the background mode and the always text
// together does the authorisation table expect authorized_always; dropping either one falls back.
const foundation::Dict kAlwaysInfo{{"UIBackgroundModes", foundation::Array{"location"}},
                                   {"NSLocationAlwaysUsageDescription", "always"},
                                   {"NSLocationWhenInUseUsageDescription", "in use"}};
// Only the when-in-use text: the status becomes authorized_when_in_use and no missing-description
// line is logged.
const foundation::Dict kWhenInUseInfo{{"NSLocationWhenInUseUsageDescription", "in use"}};

class LocationTest : public FeatureTest {
 protected:
  // Sets the simulated system position, then drains the main run loop so the update reaches the
  // tracker before the caller checks it. Accuracies left as nullopt are passed on as such.
  void fix(double latitude, double longitude, std::optional<double> horizontal = std::nullopt,
           std::optional<double> vertical = std::nullopt) {
    location::system::set_location(latitude, longitude, horizontal, vertical);
    runMain();
  }
  // Location started with a prompt, past the first-start delay.
  void started() {
    // Passing true asks for the prompt. Advancing by kFirstStartDelaySeconds passes the
    // first-start delay: the first test shows 1.9 s is too short and 2.0 s is enough.
    RerAviror::getLocation(true);
    advance(RerAvirorLocation::kFirstStartDelaySeconds);
  }
  // Counts location PUTs to player p1, so it only sees sends after setPlayer("p1").
  std::size_t sends() { return count("PUT", "players/p1"); }
};

TEST_F(LocationTest, FirstStartWaitsTwoSeconds) {
  start({.info = kWhenInUseInfo, .profile = kWithLocation});
  RerAviror::getLocation(true);
  // Still 0.1 s short of the first-start delay, so the position delivered next must be ignored.
  advance(1.9);
  fix(1, 2);
  EXPECT_FALSE(RerAvirorLocation::lastLocation());
  // The clock now stands at exactly 2.0 s, so the same position is kept.
  advance(0.1);
  fix(1, 2);
  ASSERT_TRUE(RerAvirorLocation::lastLocation());
  EXPECT_EQ(RerAvirorLocation::lastLocation()->latitude, 1);
  EXPECT_EQ(RerAvirorLocation::lastLocation()->longitude, 2);
}

TEST_F(LocationTest, WithoutPromptAnUndeterminedStatusStartsNothing) {
  start({.info = kWhenInUseInfo, .profile = kWithLocation});
  // Without a prompt and with the status still not determined, nothing starts, even after waiting
  // out the full delay.
  RerAviror::getLocation(false);
  advance(2);
  fix(1, 2);
  EXPECT_FALSE(RerAvirorLocation::lastLocation());
  // A later call after the delay starts at once.
  RerAviror::promptLocation();
  // No advance is needed here: the update is taken immediately.
  fix(3, 4);
  ASSERT_TRUE(RerAvirorLocation::lastLocation());
  EXPECT_EQ(RerAvirorLocation::lastLocation()->latitude, 3);
}

TEST_F(LocationTest, AuthorisationFollowsTheInfoPlist) {
  struct Case {
    const char* name;
    foundation::Dict info;
    location::AuthorizationStatus status;
    bool logsMissingDescription;
  };
  // Each case boots its own device and checks the resulting status and the hint log. An always
  // text without the background mode behaves like no text at all: not_determined, and the hint is
  // logged.
  const Case cases[] = {
      {"always with background mode", kAlwaysInfo, location::AuthorizationStatus::authorized_always, false},
      {"background mode without always text",
       foundation::Dict{{"UIBackgroundModes", foundation::Array{"location"}},
                        {"NSLocationWhenInUseUsageDescription", "in use"}},
       location::AuthorizationStatus::authorized_when_in_use, false},
      {"always text without background mode", foundation::Dict{{"NSLocationAlwaysUsageDescription", "always"}},
       location::AuthorizationStatus::not_determined, true},
      {"when in use", kWhenInUseInfo, location::AuthorizationStatus::authorized_when_in_use, false},
      {"no description", foundation::Dict{}, location::AuthorizationStatus::not_determined, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The app is not launched for these cases. Since start runs again on every pass, the TearDown
    // at the end of the loop body must come before the next start.
    start({.info = c.info, .profile = kWithLocation, .launch = false});
    started();
    EXPECT_EQ(location::Manager::authorization_status(), c.status);
    EXPECT_EQ(logged("Include a privacy NSLocationAlwaysUsageDescription or NSLocationWhenInUseUsageDescription in "
                     "your info.plist to request location permissions."),
              c.logsMissingDescription);
    fix(5, 6);  // updates run in every case
    EXPECT_TRUE(RerAvirorLocation::lastLocation());
    // Resets statics and the simulator so the next case begins clean. gtest calls TearDown once
    // more after the test, so it must tolerate a second call.
    TearDown();
  }
}

TEST_F(LocationTest, FirstFixIsSentAtOnceAndThenOnTheTimer) {
  start({.info = kWhenInUseInfo, .profile = kWithLocation});
  setPlayer("p1");
  started();
  // The third argument, horizontal 12.5, is expected as loc_acc. The fourth, vertical 30.0, is
  // expected as loc_acc_vert.
  fix(52.5, 13.4, 12.5, 30.0);
  // The first position is sent at once, without waiting for the timer.
  ASSERT_TRUE(runUntil([&] { return sends() == 1; }));
  const json sent = body("PUT", "players/p1");
  // net_type is copied from the body itself, so its value goes unchecked. loc_bg is false because
  // the app is in the foreground.
  EXPECT_EQ(sent, (json{{"app_id", kAppId},
                        {"lat", 52.5},
                        {"long", 13.4},
                        {"loc_acc_vert", 30.0},
                        {"loc_acc", 12.5},
                        {"net_type", sent["net_type"]},
                        {"loc_bg", false}}));
  // After a send, the timer is re-armed to the full 300 s.
  EXPECT_EQ(RerAvirorLocation::sendTimerRemaining(), 300.0);
  fix(1, 1);  // one fix per process
  // Latitude stays 52.5 because the second position was dropped.
  EXPECT_EQ(RerAvirorLocation::lastLocation()->latitude, 52.5);

  // At 299 s nothing may fire. settle lets any request still in flight arrive, which shows there
  // was no second send.
  advance(299);
  settle();
  EXPECT_EQ(sends(), 1u);
  // At exactly 300 s the timer resends the kept position and re-arms for another 300 s.
  advance(1);
  ASSERT_TRUE(runUntil([&] { return sends() == 2; }));
  EXPECT_EQ(RerAvirorLocation::sendTimerRemaining(), 300.0);
}

TEST_F(LocationTest, FocusChangesReArmForTheRemainingTime) {
  start({.info = kAlwaysInfo, .profile = kWithLocation});
  setPlayer("p1");
  started();
  fix(52.5, 13.4);
  ASSERT_TRUE(runUntil([&] { return sends() == 1; }));
  advance(200);
  // The simulated device is already in the background here; onfocus only tells the tracker about
  // it.
  ASSERT_TRUE(platform::sim::device().background());
  // With always authorisation, losing focus re-arms the timer for the remaining time (300 − 200 =
  // 100 s) and holds a background task open for the send.
  RerAviror::onfocus("0");
  EXPECT_EQ(RerAvirorLocation::sendTimerRemaining(), 100.0);
  EXPECT_GE(app_->active_background_tasks(), 1u);
  advance(100);
  ASSERT_TRUE(runUntil([&] { return sends() == 2; }));
  // Index 1 is the second PUT, made in the background, so loc_bg is true.
  EXPECT_EQ(body("PUT", "players/p1", 1)["loc_bg"], true);
  // After a background send, the timer stands at 585 s rather than 300.
  EXPECT_EQ(RerAvirorLocation::sendTimerRemaining(), 585.0);

  advance(85);
  ASSERT_TRUE(platform::sim::device().foreground());
  RerAviror::onfocus("1");
  // Back in the foreground the remaining time is kept rather than restarted: 585 − 85 = 500.
  EXPECT_EQ(RerAvirorLocation::sendTimerRemaining(), 500.0);
  advance(500);
  ASSERT_TRUE(runUntil([&] { return sends() == 3; }));
  EXPECT_EQ(body("PUT", "players/p1", 2)["loc_bg"], false);
  // The foreground send re-arms the timer to 300 s again.
  EXPECT_EQ(RerAvirorLocation::sendTimerRemaining(), 300.0);
}

TEST_F(LocationTest, InTheBackgroundWithoutAlwaysTheTimerIsOnlyForgotten) {
  start({.info = kWhenInUseInfo, .profile = kWithLocation});
  setPlayer("p1");
  started();
  fix(52.5, 13.4);
  ASSERT_TRUE(runUntil([&] { return sends() == 1; }));
  advance(200);
  ASSERT_TRUE(platform::sim::device().background());
  const auto tasks = app_->active_background_tasks();
  RerAviror::onfocus("0");
  // With only when-in-use authorisation, losing focus just forgets the tracked timer, so no
  // remaining time is reported.
  EXPECT_FALSE(RerAvirorLocation::sendTimerRemaining());
  // No background task is opened, so the count stays at its earlier value.
  EXPECT_EQ(app_->active_background_tasks(), tasks);
  advance(100);  // the old timer still fires
  ASSERT_TRUE(runUntil([&] { return sends() == 2; }));
}

TEST_F(LocationTest, RegistrationTakesTheFixAndLeavesOneSendChain) {
  start({.info = kWhenInUseInfo, .profile = kWithLocation});
  started();
  fix(52.5, 13.4);  // no player yet: kept, not sent
  settle();
  // No request of any kind is made without a player.
  EXPECT_EQ(fake().count(), 0u);
  ASSERT_TRUE(RerAvirorLocation::lastLocation());

  // With sharing off, nothing is handed out. The stored position survives, because the take after
  // sharing is re-enabled still returns it.
  RerAviror::setLocationShared(false);
  EXPECT_FALSE(RerAviror::takeLastLocation());
  RerAviror::setLocationShared(true);

  setPlayer("p1");
  RerAviror::sendLocation();  // the first send, as registration makes it
  ASSERT_TRUE(runUntil([&] { return sends() == 1; }));
  advance(100);
  RerAviror::sendLocation();  // a second registration: the timer it replaces goes
  ASSERT_TRUE(runUntil([&] { return sends() == 2; }));
  advance(200);  // the replaced timer would fire here
  settle();
  EXPECT_EQ(sends(), 2u);
  // At t = 400, 300 s after the second send, the surviving timer makes the third send.
  advance(100);
  ASSERT_TRUE(runUntil([&] { return sends() == 3; }));

  // Taking the position hands it over and clears it, so lastLocation is empty afterwards.
  const auto taken = RerAviror::takeLastLocation();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->latitude, 52.5);
  EXPECT_FALSE(RerAvirorLocation::lastLocation());
  advance(300);  // a tick without a fix sends nothing and stops
  settle();
  EXPECT_EQ(sends(), 3u);
}

TEST_F(LocationTest, TheRegistrationRecordCarriesTheFix) {
  start({.info = kWhenInUseInfo, .profile = kWithLocation});
  auto adapter = std::make_shared<ScriptedAdapter>();
  // Notification settings come from this scripted adapter instead of the simulated system.
  adapter->prompted = adapter->answered = adapter->accepted = true;
  adapter->types = 7;
  RerAviror::setOsNotificationSettings(adapter);
  started();
  fix(52.5, 13.4, 12.5, 30.0);
  RerAviror::registerUser();
  // A sync with an empty block returns only after the work already queued on the register queue
  // has run. It is skipped when there is no queue.
  if (auto queue = RerAviror::getRegisterQueue()) queue->sync([] {});
  // Waits for both the POST and the end of registration, so the body read below is final.
  ASSERT_TRUE(runUntil([&] { return count("POST", "players") == 1 && !RerAviror::registrationInProgress(); }));
  const json record = body("POST", "players");
  EXPECT_EQ(record["lat"], 52.5);
  EXPECT_EQ(record["long"], 13.4);
  EXPECT_EQ(record["loc_acc"], 12.5);
  EXPECT_EQ(record["loc_acc_vert"], 30.0);
  // The record consumed the stored position, so the tick at 300 s finds nothing to PUT.
  EXPECT_FALSE(RerAvirorLocation::lastLocation());
  advance(300);
  settle();
  EXPECT_EQ(count("PUT", "players/" + fake().player_id()), 0u);  // nothing left to send
}

TEST_F(LocationTest, AFixWithoutAccuraciesCarriesTheDeviceProfiles) {
  json profile = kWithLocation;
  // Device-profile accuracies. A position delivered without accuracies is expected to carry 8.0
  // horizontal and 4.5 vertical.
  profile["location"] = {{"horizontal_accuracy", 8.0}, {"vertical_accuracy", 4.5}};
  start({.info = kWhenInUseInfo, .profile = profile});
  setPlayer("p1");
  started();
  // The result says whether the simulator delivered the update. Without CoreLocation it returns
  // false, as the last test checks.
  ASSERT_TRUE(platform::sim::device().location(52.5, 13.4));  // the simulator's fix, accuracies left out
  runMain();
  ASSERT_TRUE(RerAvirorLocation::lastLocation());
  EXPECT_EQ(RerAvirorLocation::lastLocation()->horizontalAccuracy, 8.0);
  EXPECT_EQ(RerAvirorLocation::lastLocation()->verticalAccuracy, 4.5);
  ASSERT_TRUE(runUntil([&] { return sends() == 1; }));
  EXPECT_EQ(body("PUT", "players/p1")["loc_acc"], 8.0);
  EXPECT_EQ(body("PUT", "players/p1")["loc_acc_vert"], 4.5);
}

TEST_F(LocationTest, WithoutTheLocationFrameworkNothingStarts) {
  start({.info = kAlwaysInfo});
  setPlayer("p1");
  started();
  // Losing focus must not arm a timer either.
  RerAviror::onfocus("0");
  EXPECT_FALSE(platform::sim::device().location(1, 2));
  runMain();
  EXPECT_FALSE(RerAvirorLocation::lastLocation());
  EXPECT_FALSE(RerAvirorLocation::sendTimerRemaining());
  // Neither the permission hint nor any line mentioning CLLocationManager may be logged.
  EXPECT_FALSE(logged("Include a privacy"));
  EXPECT_FALSE(logged("CLLocationManager"));
  settle();
  // No request at all reaches the fake.
  EXPECT_EQ(fake().count(), 0u);
}

}  // namespace
}  // namespace push_test
