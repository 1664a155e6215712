// The permission, subscription and e-mail states: notifications on change,
// comparisons, texts, persistence and the observers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/plist.h"
#include "platform/os/file_manager.h"
#include "platform/os/preferences.h"
#include "push/reraviror.h"
#include "push/subscription/notification_settings.h"
#include "push/subscription/states.h"
#include "testing/harness/harness.h"
#include "tests/push/support.h"

namespace {

using namespace push;
using platform::foundation::Dict;
using platform::foundation::Value;

// Every test reads and writes the standard user defaults through this accessor, both to seed
// stored values before a state is built and to check which keys a setter or persist call wrote.
platform::os::UserDefaults& defaults() { return platform::os::UserDefaults::standard(); }

// Counts the notifications of a state's own table.
template <class Observer, class State>
struct Counter : Observer {
  // The state argument is ignored: tests read count before and after a setter, so an unchanged
  // count means the setter sent no notification.
  void onChanged(const std::shared_ptr<State>&) override { ++count; }
  int count = 0;
};
using PermissionCounter = Counter<OSPermissionStateObserver, OSPermissionState>;
using SubscriptionCounter = Counter<OSSubscriptionStateObserver, OSSubscriptionState>;

// Application observers: record each change object and the thread it came on.
struct AppObserver : OSPermissionObserver, OSSubscriptionObserver, OSEmailSubscriptionObserver {
  // Each callback stores the change object and whether it ran on the main thread; the three kinds
  // share onMain, so its length is the total number of deliveries, in arrival order.
  void onOSPermissionChanged(const std::shared_ptr<OSPermissionStateChanges>& c) override {
    permission.push_back(c);
    onMain.push_back(platform::dispatch::is_main_thread());
  }
  void onOSSubscriptionChanged(const std::shared_ptr<OSSubscriptionStateChanges>& c) override {
    subscription.push_back(c);
    onMain.push_back(platform::dispatch::is_main_thread());
  }
  void onOSEmailSubscriptionChanged(const std::shared_ptr<OSEmailSubscriptionStateChanges>& c) override {
    email.push_back(c);
    onMain.push_back(platform::dispatch::is_main_thread());
  }
  std::vector<std::shared_ptr<OSPermissionStateChanges>> permission;
  std::vector<std::shared_ptr<OSSubscriptionStateChanges>> subscription;
  std::vector<std::shared_ptr<OSEmailSubscriptionStateChanges>> email;
  std::vector<bool> onMain;
};

// Gives each test a fresh harness and clears the facade's statics afterwards; runMain is how tests
// let queued application-observer calls run.
class StatesTest : public ::testing::Test {
 protected:
  StatesTest() : harness_(std::make_unique<testing::Harness>()) {}
  // clearStatics runs after the test body and before harness_ is destroyed, because members are
  // destroyed after the destructor body.
  ~StatesTest() override { RerAviror::clearStatics(); }
  // Application observers are called through the main queue, so nothing reaches them until this
  // runs the pending work, as the empty check before the first runMain in the previous-state test
  // shows.
  void runMain() { platform::dispatch::RunLoop::main().run_pending(); }

  std::unique_ptr<testing::Harness> harness_;
};

// ---- permission state ----

TEST_F(StatesTest, PermissionSettersNotifyOnlyWhenTheDerivedValueMoves) {
  auto state = std::make_shared<OSPermissionState>();
  auto counter = std::make_shared<PermissionCounter>();
  state->observable()->addObserver(counter);

  // Accepting moves the derived status from 0 (NotDetermined) to 2 (Authorized), and the derived
  // answeredPrompt and hasPrompted follow it, so one notification covers all three.
  state->setAccepted(true);
  EXPECT_EQ(counter->count, 1);
  EXPECT_TRUE(state->answeredPrompt());
  EXPECT_TRUE(state->hasPrompted());
  EXPECT_EQ(state->status(), 2);

  // Only the stored answered flag drops; accepted still makes the derived value true, so nothing
  // is sent.
  state->setAnsweredPrompt(false);  // accepted still answers the derived value
  EXPECT_EQ(counter->count, 1);

  // The key is written even though the derived hasPrompted was already true and no notification
  // goes out.
  state->setHasPrompted(true);  // writes the key, derived value unchanged
  EXPECT_EQ(counter->count, 1);
  EXPECT_EQ(defaults().object("OS_HAS_PROMPTED_FOR_NOTIFICATIONS"), Value(true));

  // Provisional counts as a change (count 1 to 2) although status stays 2, because accepted
  // outranks provisional.
  state->setProvisional(true);
  EXPECT_EQ(counter->count, 2);
  EXPECT_EQ(defaults().object("RERAVIROR_PROVISIONAL_AUTHORIZATION"), Value(true));
  // With the key removed, an equal value must leave it absent, which shows the setter returns
  // before writing when nothing moves.
  defaults().remove("RERAVIROR_PROVISIONAL_AUTHORIZATION");
  state->setProvisional(true);  // same value: nothing written, nothing sent
  EXPECT_EQ(counter->count, 2);
  EXPECT_FALSE(defaults().object("RERAVIROR_PROVISIONAL_AUTHORIZATION"));

  state->setAccepted(true);
  EXPECT_EQ(counter->count, 2);
}

// The prompt's key: a new value is on disk when the setter returns; a value
// stored already (every launch after the first prompt) is synchronised aside,
// and that write still lands, moving the key's change time.
TEST_F(StatesTest, HasPromptedKeyReachesTheFileWhetherNewOrStoredAlready) {
  // The preferences file of the current application's domain and its companion file of per-key
  // change times, both read straight from disk.
  const auto file = platform::os::Preferences::shared().file_for_domain(platform::os::Preferences::current_application);
  const auto times = platform::os::Preferences::times_file_for(file);
  // Reads the plist file rather than the in-memory defaults, so a value shows only once it has
  // really been written.
  auto onDisk = [&]() -> std::optional<Value> {
    auto read = platform::foundation::plist::read_file(file);
    const Dict* values = read ? read->dict() : nullptr;
    const Value* value = values ? values->find("OS_HAS_PROMPTED_FOR_NOTIFICATIONS") : nullptr;
    return value ? std::optional<Value>(*value) : std::nullopt;
  };
  // A missing times file yields empty bytes, so the non-empty check below proves the first setter
  // wrote it.
  auto timesBytes = [&] {
    return platform::os::FileManager::shared().read(times).value_or(platform::foundation::Bytes{});
  };
  ASSERT_FALSE(onDisk());

  // A new value is written synchronously, so the file is checked at once without waiting.
  std::make_shared<OSPermissionState>()->setHasPrompted(true);
  EXPECT_EQ(onDisk(), Value(true));  // no wait: written before the setter returned

  const auto before = timesBytes();
  ASSERT_FALSE(before.empty());
  // A fresh state setting the value that is already stored; that synchronisation runs aside, so
  // the check waits for idle, then sees the changed times bytes.
  std::make_shared<OSPermissionState>()->setHasPrompted(true);  // a later launch's state
  platform::dispatch::wait_until_idle();
  EXPECT_EQ(onDisk(), Value(true));
  const auto after = timesBytes();
  EXPECT_NE(after, before);
  EXPECT_TRUE(defaults().synchronize());  // nothing left pending: no write
  EXPECT_EQ(timesBytes(), after);
}

// Traced cases: accepted wins over provisional (row two gives 2), answered without accepted gives
// 1 (Denied) even with provisional set, and provisional alone gives 3.
TEST_F(StatesTest, PermissionStatusCompareAndTexts) {
  struct {
    bool accepted, answered, provisional;
    std::int64_t status;
    std::string text;
  } cases[] = {
      {false, false, false, 0, "NotDetermined"}, {true, false, true, 2, "Authorized"},
      {false, true, true, 1, "Denied"},          {false, false, true, 3, "Provisional"},
  };
  for (const auto& c : cases) {
    auto state = std::make_shared<OSPermissionState>();
    // Each case uses a fresh state and applies the three setters in the same order.
    state->setAccepted(c.accepted);
    state->setAnsweredPrompt(c.answered);
    state->setProvisional(c.provisional);
    EXPECT_EQ(state->status(), c.status);
    EXPECT_EQ(state->statusAsString(), c.text);
  }

  // compare returns true when the states differ; here provisional and notification types 7 leave
  // it false, and only the differing hasPrompted makes it true.
  auto a = std::make_shared<OSPermissionState>();
  auto b = std::make_shared<OSPermissionState>();
  b->setProvisional(true);
  b->setNotificationTypes(7);
  EXPECT_FALSE(a->compare(*b));
  b->setHasPrompted(true);
  EXPECT_TRUE(a->compare(*b));

  // The text and dictionary show the derived hasPrompted, the status as text or number, and
  // provisional, not the notification types.
  EXPECT_EQ(b->description(), "<OSPermissionState: hasPrompted: 1, status: Provisional, provisional: 1>");
  EXPECT_EQ(b->toDictionary(), (Dict{{"hasPrompted", true}, {"status", 3}, {"provisional", true}}));
}

// A copy keeps accepted and providesAppNotificationSettings, but its notification types read 0
// although the source was set to 7.
TEST_F(StatesTest, PermissionCopyAndPersistUseStoredFlags) {
  auto state = std::make_shared<OSPermissionState>();
  state->setAccepted(true);
  state->setNotificationTypes(7);
  state->setProvidesAppNotificationSettings(true);
  auto copy = state->copy();
  EXPECT_TRUE(copy->accepted());
  EXPECT_TRUE(copy->providesAppNotificationSettings());
  EXPECT_EQ(copy->notificationTypes(), 0);

  // persistAsFrom writes the stored flags under the _LAST keys, not the derived values.
  copy->persistAsFrom();
  // The stored answered and prompted flags are NO, though the derived ones are YES.
  EXPECT_EQ(defaults().object("OS_NOTIFICATION_PROMPT_ANSWERED_LAST"), Value(false));
  EXPECT_EQ(defaults().object("OS_HAS_PROMPTED_FOR_NOTIFICATIONS_LAST"), Value(false));
  EXPECT_EQ(defaults().object("RERAVIROR_ACCEPTED_NOTIFICATION_LAST"), Value(true));
  // initAsFrom reads those keys back; compare false means the read state matches the original, and
  // providesAppNotificationSettings survives the round trip.
  auto from = OSPermissionState::initAsFrom();
  EXPECT_FALSE(from->compare(*state));
  EXPECT_TRUE(from->providesAppNotificationSettings());
}

// ---- subscription state ----

TEST_F(StatesTest, SubscribedNeedsIdTokenSwitchAndPermission) {
  // The subscription state takes its id and token from these stored keys when it is built.
  defaults().set("GT_PLAYER_ID", Value("p1"));
  defaults().set("GT_DEVICE_TOKEN", Value("ab12"));
  // Built not accepted, so subscribed is false although id, token and the default-on switch are
  // present.
  auto state = OSSubscriptionState::initAsToWithPermision(false);
  auto counter = std::make_shared<SubscriptionCounter>();
  state->observable()->addObserver(counter);
  EXPECT_FALSE(state->subscribed());

  // With id, token, switch and acceptance all present, subscribed becomes true and one
  // notification goes out.
  state->setAccepted(true);
  EXPECT_TRUE(state->subscribed());
  EXPECT_EQ(counter->count, 1);

  // Turning the switch off notifies and unsubscribes but leaves the accepted flag true.
  state->setUserSubscriptionSetting(false);
  EXPECT_EQ(counter->count, 2);
  EXPECT_FALSE(state->subscribed());
  EXPECT_TRUE(state->accpeted());

  // Tokens are compared by text, so an equal one is ignored; a new one notifies and is written to
  // GT_DEVICE_TOKEN.
  state->setPushToken("ab12");  // same text: nothing
  EXPECT_EQ(counter->count, 2);
  state->setPushToken("cd34");
  EXPECT_EQ(counter->count, 3);
  EXPECT_EQ(defaults().string("GT_DEVICE_TOKEN"), "cd34");

  // User ids follow the same rule: an equal id is ignored, a new one notifies.
  state->setUserId("p1");
  EXPECT_EQ(counter->count, 3);
  state->setUserId("p2");
  EXPECT_EQ(counter->count, 4);
}

// No id or token is stored, so acceptance is kept but subscribed stays false and nothing is sent.
TEST_F(StatesTest, AcceptedWithoutTokenStoresSilentlyAndDelayedUpdateHoldsBack) {
  auto state = OSSubscriptionState::initAsToWithPermision(false);
  auto counter = std::make_shared<SubscriptionCounter>();
  state->observable()->addObserver(counter);
  state->setAccepted(true);
  EXPECT_TRUE(state->accpeted());
  EXPECT_EQ(counter->count, 0);

  // While the facade's delay flag is set, setAccepted(false) leaves accepted true and sets
  // delayedObserverUpdate instead.
  RerAviror::setShouldDelaySubscriptionSettingsUpdate(true);
  state->setAccepted(false);
  EXPECT_TRUE(state->accpeted());
  EXPECT_TRUE(state->delayedObserverUpdate());
  // The flag is reset before the test ends so later code in the test body sees normal updates.
  RerAviror::setShouldDelaySubscriptionSettingsUpdate(false);
}

TEST_F(StatesTest, SubscriptionCompareCopyPersistAndTexts) {
  auto a = std::make_shared<OSSubscriptionState>();
  auto b = std::make_shared<OSSubscriptionState>();
  b->setUserId("");
  // compare true means the states differ; an absent id and an empty id count as equal.
  EXPECT_FALSE(a->compare(*b));  // absent and empty ids are equal
  b->setPushToken("t");
  EXPECT_TRUE(a->compare(*b));

  // Absent values print as "(null)" and map to null in the dictionary; the switch defaults to on.
  EXPECT_EQ(a->description(), "<OSSubscriptionState: userId: (null), pushToken: (null), userSubscriptionSetting: 1, subscribed: 0>");
  EXPECT_EQ(a->toDictionary(), (Dict{{"userId", nullptr}, {"pushToken", nullptr}, {"userSubscriptionSetting", true},
                                     {"subscribed", false}}));

  b->setUserId("p1");
  b->setAccepted(true);
  b->setDelayedObserverUpdate(true);
  b->setUserSubscriptionSetting(false);
  // The copy matches b on every compared field but does not carry delayedObserverUpdate.
  auto copy = b->copy();
  EXPECT_FALSE(copy->compare(*b));
  EXPECT_FALSE(copy->delayedObserverUpdate());
  copy->persistAsFrom();
  // A switched-off setting is stored as the string "no", not as a boolean.
  EXPECT_EQ(defaults().object("RERAVIROR_SUBSCRIPTION_LAST"), Value("no"));
  EXPECT_EQ(defaults().object("GT_PLAYER_ID_LAST"), Value("p1"));
  EXPECT_EQ(defaults().object("RERAVIROR_PERMISSION_ACCEPTED_LAST"), Value(true));
  EXPECT_FALSE(OSSubscriptionState::initAsFrom()->compare(*b));

  // A state with no id and the switch on leaves neither _LAST key in the defaults.
  auto cleared = std::make_shared<OSSubscriptionState>();
  cleared->persistAsFrom();
  EXPECT_FALSE(defaults().object("GT_PLAYER_ID_LAST"));
  EXPECT_FALSE(defaults().object("RERAVIROR_SUBSCRIPTION_LAST"));
}

// ---- e-mail state ----

TEST_F(StatesTest, EmailStateNotifiesOnEveryPresentIdAndPersists) {
  // setEmailUserId notifies on every call with a present id, even an equal one, so two calls give
  // a count of 2.
  auto state = OSEmailSubscriptionState::init();
  auto counter = std::make_shared<Counter<OSEmailSubscriptionStateObserver, OSEmailSubscriptionState>>();
  state->observable()->addObserver(counter);
  state->setEmailUserId("e1");
  state->setEmailUserId("e1");
  EXPECT_EQ(counter->count, 2);
  // Address, auth code and the auth flag change nothing the counter sees.
  state->setEmailAddress("a@b.c");
  state->setEmailAuthCode("h");
  state->setRequiresEmailAuth(true);
  EXPECT_EQ(counter->count, 2);
  EXPECT_TRUE(state->subscribed());
  // Neither the auth code nor the auth flag appears in the text or dictionary.
  EXPECT_EQ(state->description(), "<OSEmailSubscriptionState: emailAddress: a@b.c, emailUserId: e1>");
  EXPECT_EQ(state->toDictionary(), (Dict{{"emailUserId", "e1"}, {"emailAddress", "a@b.c"}}));

  // persist stores the auth fields too: a freshly built state reads them back, and a copy carries
  // the code.
  state->persist();
  auto read = OSEmailSubscriptionState::init();
  EXPECT_FALSE(read->compare(*state));
  EXPECT_TRUE(read->requiresEmailAuth());
  EXPECT_EQ(read->emailAuthCode(), "h");
  EXPECT_EQ(state->copy()->emailAuthCode(), "h");
}

// ---- the facade's tables ----

TEST_F(StatesTest, PreviousStateMovesOnlyWhenAnAppObserverHeard) {
  // With no application observer, a change leaves the previous state and its _LAST keys untouched.
  auto permission = RerAviror::currentPermissionState();
  permission->setAccepted(true);
  EXPECT_FALSE(defaults().object("RERAVIROR_ACCEPTED_NOTIFICATION_LAST"));
  EXPECT_FALSE(RerAviror::lastPermissionState()->accepted());

  // A new observer hears at once about the change since the previous state.
  auto observer = std::make_shared<AppObserver>();
  // Adding an observer compares the current state with the previous one and queues a change when
  // they differ; delivery also stores the current state as the previous one.
  RerAviror::addPermissionObserver(observer);
  EXPECT_TRUE(observer->permission.empty());  // queued on the main queue
  runMain();
  ASSERT_EQ(observer->permission.size(), 1u);
  EXPECT_EQ(observer->onMain, std::vector<bool>{true});
  EXPECT_FALSE(observer->permission[0]->from()->accepted());
  EXPECT_TRUE(observer->permission[0]->to()->accepted());
  EXPECT_EQ(defaults().object("RERAVIROR_ACCEPTED_NOTIFICATION_LAST"), Value(true));
  EXPECT_TRUE(RerAviror::lastPermissionState()->accepted());

  // Same state as the previous one: a second observer hears nothing.
  auto second = std::make_shared<AppObserver>();
  // The previous state now equals the current one, so adding another observer queues nothing.
  RerAviror::addPermissionObserver(second);
  runMain();
  EXPECT_TRUE(second->permission.empty());

  // The change text nests both state texts, with "to:" padded so from and to line up.
  EXPECT_EQ(observer->permission[0]->description(),
            "<OSPermissionStateChanges:\nfrom: <OSPermissionState: hasPrompted: 0, status: NotDetermined, provisional: 0>,\n"
            "to:   <OSPermissionState: hasPrompted: 1, status: Authorized, provisional: 0>\n>");
  EXPECT_EQ(observer->permission[0]->toDictionary(),
            (Dict{{"from", Dict{{"hasPrompted", false}, {"status", 0}, {"provisional", false}}},
                  {"to", Dict{{"hasPrompted", true}, {"status", 2}, {"provisional", false}}}}));
}

TEST_F(StatesTest, VanishedObserversAreSkippedAndRemovalIsOnce) {
  // Once the test drops its only pointer to the observer, the change reaches no one, so the
  // previous state is not moved.
  auto subscription = RerAviror::currentSubscriptionState();
  auto gone = std::make_shared<AppObserver>();
  RerAviror::addSubscriptionObserver(gone);
  gone.reset();
  subscription->setUserId("p1");
  runMain();
  EXPECT_FALSE(defaults().object("GT_PLAYER_ID_LAST"));  // nobody heard it

  auto twice = std::make_shared<AppObserver>();
  RerAviror::addSubscriptionObserver(twice);  // fires at once: p1 differs from the previous state
  // After two adds and one removal, the later p2 change no longer reaches this observer.
  RerAviror::addSubscriptionObserver(twice);
  RerAviror::removeSubscriptionObserver(twice.get());
  runMain();
  // The call queued by the first add had been queued before the removal and is still delivered.
  EXPECT_EQ(twice->subscription.size(), 1u);  // queued before the removal, still delivered
  subscription->setUserId("p2");
  runMain();
  EXPECT_EQ(twice->subscription.size(), 1u);
  // Nobody heard p2, so the previous state stays at p1.
  EXPECT_EQ(defaults().object("GT_PLAYER_ID_LAST"), Value("p1"));
}

TEST_F(StatesTest, TwoChangesQueueTwoIndependentCallsInOrder) {
  // Each setter queues its own change with from and to fixed at that moment, so two quick changes
  // arrive as two ordered calls, not one merged change.
  auto subscription = RerAviror::currentSubscriptionState();
  auto observer = std::make_shared<AppObserver>();
  RerAviror::addSubscriptionObserver(observer);
  subscription->setUserId("p1");
  subscription->setUserId("p2");
  runMain();
  ASSERT_EQ(observer->subscription.size(), 2u);
  EXPECT_EQ(observer->subscription[0]->from()->userId(), std::nullopt);
  EXPECT_EQ(observer->subscription[0]->to()->userId(), "p1");
  EXPECT_EQ(observer->subscription[1]->from()->userId(), "p1");
  EXPECT_EQ(observer->subscription[1]->to()->userId(), "p2");
  EXPECT_EQ(defaults().object("GT_PLAYER_ID_LAST"), Value("p2"));
}

TEST_F(StatesTest, AdapterFillsTheCurrentStateBeforeObserversAttachAndSubscriptionFollows) {
  // The scripted adapter supplies the permission values; prompted is left unset while answered and
  // accepted are true and types are 7.
  auto adapter = std::make_shared<push_test::ScriptedAdapter>();
  adapter->prompted = std::nullopt;
  adapter->answered = adapter->accepted = true;
  adapter->promptAnswers = false;
  adapter->types = 7;
  RerAviror::setOsNotificationSettings(adapter);
  defaults().set("GT_PLAYER_ID", Value("p1"));
  defaults().set("GT_DEVICE_TOKEN", Value("ab12"));

  auto observer = std::make_shared<AppObserver>();
  // The observer is added before the current states are read, yet they already hold the adapter's
  // values.
  RerAviror::addSubscriptionObserver(observer);
  auto permission = RerAviror::currentPermissionState();
  auto subscription = RerAviror::currentSubscriptionState();
  EXPECT_TRUE(permission->accepted());
  EXPECT_EQ(RerAviror::lastNotificationTypes(), 7);
  EXPECT_TRUE(subscription->subscribed());
  runMain();
  // The stored previous state held no id or token, so the first comparison differs and one change
  // is delivered.
  ASSERT_EQ(observer->subscription.size(), 1u);  // the stored previous state had nothing

  // Permission acceptance is passed to the subscription state, which unsubscribes and queues a
  // second change.
  permission->setAccepted(false);
  EXPECT_FALSE(subscription->accpeted());
  runMain();
  ASSERT_EQ(observer->subscription.size(), 2u);
  EXPECT_FALSE(observer->subscription[1]->to()->subscribed());
}

TEST_F(StatesTest, SnapshotHoldsTheLiveStates) {
  // The snapshot holds the live states, not copies, so a later id change shows through it, and the
  // permission status is the same object.
  auto snapshot = RerAviror::getPermissionSubscriptionState();
  EXPECT_EQ(snapshot->subscriptionStatus()->userId(), std::nullopt);
  RerAviror::currentSubscriptionState()->setUserId("p9");
  EXPECT_EQ(snapshot->subscriptionStatus()->userId(), "p9");
  EXPECT_EQ(snapshot->permissionStatus(), RerAviror::currentPermissionState());
  EXPECT_EQ(snapshot->description(),
            "<OSPermissionSubscriptionState:\npermissionStatus: <OSPermissionState: hasPrompted: 0, status: "
            "NotDetermined, provisional: 0>,\nsubscriptionStatus: <OSSubscriptionState: userId: p9, pushToken: (null), "
            "userSubscriptionSetting: 1, subscribed: 0>\n>");
  // The dictionary keys keep this order; the e-mail state appears even with nothing set.
  EXPECT_EQ(snapshot->toDictionary().keys(),
            (std::vector<std::string>{"permissionStatus", "subscriptionStatus", "emailSubscriptionStatus"}));
  EXPECT_EQ(snapshot->toDictionary().get("emailSubscriptionStatus"),
            Value(Dict{{"emailUserId", nullptr}, {"emailAddress", nullptr}}));
}

TEST_F(StatesTest, EmailObserverHearsEverySetOfAnId) {
  auto email = RerAviror::currentEmailSubscriptionState();
  auto observer = std::make_shared<AppObserver>();
  // Every set of a present id is delivered, even a repeat, and the id is stored under
  // GT_EMAIL_PLAYER_ID.
  RerAviror::addEmailSubscriptionObserver(observer);
  email->setEmailUserId("e1");
  email->setEmailUserId("e1");
  runMain();
  ASSERT_EQ(observer->email.size(), 2u);
  EXPECT_EQ(observer->email[1]->to()->emailUserId(), "e1");
  EXPECT_EQ(defaults().object("GT_EMAIL_PLAYER_ID"), Value("e1"));
  EXPECT_EQ(observer->email[0]->description(),
            "<OSEmailSubscriptionStateChanges:\nfrom: <OSEmailSubscriptionState: emailAddress: (null), emailUserId: (null)>,\n"
            "to:   <OSEmailSubscriptionState: emailAddress: (null), emailUserId: e1>\n>");
}

}  // namespace
