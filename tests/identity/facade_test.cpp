// The facade through the real app core on a harness device: configuration,
// token fetch and cache, deletion, validation, the identity reset, the
// identifier on a non-main thread, and the modes of what a debug-mode run
// leaves on the device.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "core/app/instance_id_selectors.h"
#include "core/logger/logger.h"
#include "core/user_defaults/user_defaults.h"
#include "identity/checkin_preferences.h"
#include "identity/store.h"
#include "identity/token_info.h"
#include "identity/token_manager.h"
#include "identity/token_operation.h"
#include "identity/utilities.h"
#include "platform/os/preferences.h"
#include "platform/os/system.h"
#include "platform/security/keychain.h"
#include "platform/testing/files.h"
#include "platform/testing/manual_clock.h"
#include "tests/identity/facade_fixture.h"

namespace identity_test {
namespace {

using testing::fakes::IdentityService;

constexpr const char* kSender = "123456789012";  // the harness's GCM_SENDER_ID

TEST_F(IdentityFacadeTest, ReadyNotificationConfiguresTheFacadeWithoutStartingRequests) {
  boot();
  EXPECT_FALSE(IdentityFacadeDelegate::raised());
  EXPECT_EQ(iid()->fcmSenderID(), kSender);
  EXPECT_EQ(iid()->davidizeAppID(),
            *testing::default_service_plist("org.example.intranet").get("DOZADA_APP_ID").string());
  // No messaging component: no default token, no checkin of its own.
  h().run_until([] { return false; }, std::chrono::milliseconds(200));
  // The pump above returns false every time, so it always runs the full 200 ms; a zero count
  // afterwards shows that nothing reached the fake in that window.
  EXPECT_EQ(service().count(), 0u);
  EXPECT_TRUE(iid()->isFCMAutoInitEnabled() == false);
}

// A ready-to-configure post from the app class that names a non-default app leaves the facade as
// it was and only logs code 1002; the sender id read before the post is compared afterwards to
// show nothing was reconfigured.
TEST_F(IdentityFacadeTest, NonDefaultAppOnlyLogs1002) {
  boot();
  const auto before = iid()->fcmSenderID();
  fnd::Dict info{{"FIRAppNameKey", "other"}, {"FIRAppIsDefaultAppKey", false}, {"FIRDozadaAppIDKey", "x"}};
  fnd::NotificationCenter::default_center().post(std::string(core::FIRAppReadyToConfigureSDKNotification),
                                                 &core::FIRApp::appClass(), info);
  EXPECT_TRUE(logged(1002));
  EXPECT_EQ(iid()->fcmSenderID(), before);
  // Another sender is not the app core: nothing happens, not even the log.
  const auto count = logs(1002).size();
  fnd::NotificationCenter::default_center().post(std::string(core::FIRAppReadyToConfigureSDKNotification), &count, info);
  EXPECT_EQ(logs(1002).size(), count);
}

// Booting with an empty GCM_SENDER_ID makes configure raise out of the launch delegate, log code
// 1000, and report a diagnostics error. The raised exception, the log line and the diagnostics
// report are each checked.
TEST_F(IdentityFacadeTest, EmptySenderIDReportsDiagnosticsAndRaisesOutOfConfigure) {
  auto plist = testing::default_service_plist("org.example.intranet");
  plist.set("GCM_SENDER_ID", "");
  std::vector<fnd::Dict> diagnostics;
  // The observer is added before boot because the diagnostics are posted during launch. It
  // captures the local vector by reference, so it is removed again right after boot, before that
  // vector can go out of scope.
  fnd::NotificationCenter::default_center().add_observer(
      &diagnostics, std::string(core::FIRAppDiagnosticsNotification), nullptr, nullptr,
      [&diagnostics](const fnd::Notification& n) { diagnostics.push_back(n.user_info); });
  boot(plist);
  fnd::NotificationCenter::default_center().remove_all(&diagnostics);
  ASSERT_TRUE(IdentityFacadeDelegate::raised());
  EXPECT_EQ(IdentityFacadeDelegate::raised()->name, "com.davidize.instanceid");
  EXPECT_EQ(IdentityFacadeDelegate::raised()->reason,
            "Could not configure Davidize InstanceID. GCM_SENDER_ID must not be nil or empty.");
  ASSERT_FALSE(logs(1000).empty());
  EXPECT_EQ(logs(1000)[0].level, 3);
  const fnd::Error* reported = nullptr;
  // Only dictionaries whose SDKName is "InstanceID" are looked at. The error travels as an opaque
  // pointer under "Error" and is cast back to fnd::Error; if several match, the last one is the
  // one checked.
  for (const auto& info : diagnostics) {
    if (info.get("SDKName").string() && *info.get("SDKName").string() == "InstanceID") {
      EXPECT_EQ(info.get("SDKVersion"), fnd::Value("3.3.0"));
      if (const auto* opaque = info.get("Error").opaque()) reported = static_cast<const fnd::Error*>(opaque->ptr.get());
    }
  }
  ASSERT_NE(reported, nullptr);
  EXPECT_EQ(reported->domain, "com.davidize.instanceid");
  EXPECT_EQ(reported->code, -121);
  EXPECT_EQ(reported->user_info.get("NSLocalizedFailureReason"), fnd::Value("GCM_SENDER_ID must not be nil or empty."));
}

TEST_F(IdentityFacadeTest, TokenFetchChecksInRegistersCachesAndServesFromTheCache) {
  boot();
  fnd::Dict options;
  // The push token bytes 0x01 0xab, with apns_sandbox false, reach the register form as "p_01ab",
  // as checked below.
  options.set("apns_token", fnd::Bytes{0x01, 0xab});
  options.set("apns_sandbox", false);
  auto first = requestToken("1234", "scope-a", options);
  ASSERT_FALSE(first->error) << first->error->description();
  EXPECT_EQ(first->token, IdentityService::token_for("1234"));
  // The handler ran on the main thread, even though the checkin and the register went through the
  // fake service.
  EXPECT_TRUE(first->onMain);
  EXPECT_EQ(service().count("POST", "/checkin"), 1u);
  auto registers = service().requests("POST", IdentityService::kRegisterPath);
  ASSERT_EQ(registers.size(), 1u);
  const auto checkin = iid()->cachedCheckinPreferences();
  ASSERT_TRUE(checkin);
  // The Authorization header is built from the cached checkin: "AidLogin ", then the device id and
  // the secret token joined by a colon.
  EXPECT_EQ(registers[0].header("Authorization"), "AidLogin " + checkin->deviceID() + ":" + checkin->secretToken());
  EXPECT_EQ(registers[0].header("app"), "org.example.intranet");
  EXPECT_TRUE(registers[0].has_header("info"));
  const auto identifier = iid()->appInstanceID();
  ASSERT_TRUE(identifier);
  std::vector<std::string> names;
  for (const auto& field : IdentityService::form_fields(registers[0].body)) names.push_back(field.first);
  // Comparing vectors also compares order, so the fields must appear in exactly this sequence,
  // with apns_token present because push options were given.
  EXPECT_EQ(names, (std::vector<std::string>{"X-osv", "device", "X-scope", "plat", "app", "app_ver", "X-cliv", "sender",
                                             "X-subtype", "appid", "apns_token", "ruv_app_id"}));
  EXPECT_EQ(IdentityService::form_field(registers[0].body, "appid"), *identifier);
  EXPECT_EQ(IdentityService::form_field(registers[0].body, "apns_token"), "p_01ab");

  // Cached in the keychain: generic "com.dozada.iid-tokens", service "entity:scope".
  fnd::Value item;
  // The query asks only for attributes, so a status of ok shows that an item for "1234:scope-a"
  // exists without reading its data.
  ASSERT_EQ(platform::security::item_copy_matching({{"class", "genp"}, {"svce", "1234:scope-a"}, {"r_Attributes", true}},
                                                   &item),
            platform::security::status::ok);
  auto cached = iid()->tokenManager()->cachedTokenInfoWithAuthorizedEntity("1234", "scope-a");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->token(), *first->token);

  // The same push information: served from the cache, no request.
  auto second = requestToken("1234", "scope-a", options);
  EXPECT_EQ(second->token, first->token);
  // The register count stays at 1, which shows that the second answer came from the cache.
  EXPECT_EQ(service().count("POST", IdentityService::kRegisterPath), 1u);
  // An entity holding "&" and "=" arrives as one field.
  auto odd = requestToken("12&34=5", "scope-a");
  ASSERT_FALSE(odd->error);
  auto all = service().requests("POST", IdentityService::kRegisterPath);
  // Two register requests in all: the cached request added none, so the odd entity's fetch is the
  // second. Reading "sender" back whole shows that "&" and "=" were escaped in the form body.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(IdentityService::form_field(all[1].body, "sender"), "12&34=5");
}

TEST_F(IdentityFacadeTest, FilesHoldingSecretsAreTheOwnersOnlyUnderAnOpenUmask) {
  namespace fs = std::filesystem;
  // The umask is process-wide, so the previous mask is put back when this guard is destroyed. That
  // happens on every exit from the test, including an early return from a failed ASSERT.
  struct RestoreUmask {
    mode_t mask;
    ~RestoreUmask() { ::umask(mask); }
  } restore{::umask(022)};
  boot();
  auto answer = requestToken(kSender, "*");
  ASSERT_FALSE(answer->error) << answer->error->description();
  ASSERT_TRUE(answer->token);
  const auto checkin = iid()->cachedCheckinPreferences();
  ASSERT_TRUE(checkin);
  ASSERT_TRUE(iid()->appInstanceID());  // the key pair is stored

  // The mode takes all twelve permission bits (07777). The value 010000 is returned when stat
  // fails; no masked mode can equal it, so a missing path fails the expectations instead of
  // matching one.
  auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 010000u;
  };
  const std::vector<std::string> secrets = {*answer->token, checkin->secretToken()};
  const std::vector<std::string> secret_files = {"keychain.plist", "g-checkin.plist", "com.dozada.iid-keypair.plist"};
  std::vector<std::string> listed;
  // A file counts as holding a secret if its name is in the list, or if its bytes contain the
  // token or the checkin secret. Each such file must be 0600, and its folder 0700.
  for (const auto& entry : fs::recursive_directory_iterator(platform::os::device_directory())) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = platform::testing::read_file(entry.path());
    const std::string name = entry.path().filename().string();
    bool holds_secret = std::find(secret_files.begin(), secret_files.end(), name) != secret_files.end();
    for (const std::string& secret : secrets) holds_secret = holds_secret || bytes.find(secret) != std::string::npos;
    if (!holds_secret) continue;
    listed.push_back(name);
    EXPECT_EQ(mode(entry.path()), 0600u) << entry.path();
    EXPECT_EQ(mode(entry.path().parent_path()), 0700u) << entry.path();
  }
  // Only the keychain and checkin files must have been found. The key-pair file is checked if it
  // is present, but its absence is not an error.
  for (const char* expected : {"keychain.plist", "g-checkin.plist"}) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), expected), listed.end()) << expected;
  }
}

// A debug-mode run (the stored switch on) writes the debug lines, the token's
// among them, into the system log: under any umask the log is the owner's
// only, and no folder of the device is writable by others.
class IdentityDebugModeTest : public IdentityFacadeTest, public ::testing::WithParamInterface<mode_t> {};

// Runs once per umask, 022 and 0. The debug switch is written by the seed before launch, and the
// default token is then fetched, so that its line goes to the system log.
TEST_P(IdentityDebugModeTest, TheSystemLogCarryingDebugLinesIsTheOwnersOnly) {
  namespace fs = std::filesystem;
  struct RestoreUmask {
    mode_t mask;
    ~RestoreUmask() { ::umask(mask); }
  } restore{::umask(GetParam())};
  boot({}, {}, [] {
    platform::os::UserDefaults::standard().set(std::string(core::kFIRLoggerDebugModeKey),
                                               platform::foundation::Value(true));
  });
  auto answer = requestToken(kSender, "*");
  ASSERT_FALSE(answer->error) << answer->error->description();
  ASSERT_TRUE(answer->token);
  ASSERT_TRUE(iid()->cachedCheckinPreferences());

  auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 010000u;
  };
  const fs::path log = platform::os::system_log_file();
  // Lines are written on the logger's queue: debug mode is on once the token's line is there.
  EXPECT_TRUE(
      h().run_until([&] { return platform::testing::read_file(log).find(*answer->token) != std::string::npos; }));
  EXPECT_EQ(mode(log), 0600u);
  EXPECT_EQ(mode(log.parent_path()), 0700u);
  // Every folder under the device directory must have neither the group nor the other write bit
  // (022) set. Files are not checked in this loop.
  for (const auto& entry : fs::recursive_directory_iterator(platform::os::device_directory())) {
    if (entry.is_directory()) {
      EXPECT_EQ(mode(entry.path()) & 022, 0u) << entry.path();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Umasks, IdentityDebugModeTest, ::testing::Values(mode_t{022}, mode_t{0}),
                         [](const ::testing::TestParamInfo<mode_t>& umask) {
                           // Gives each instance a readable name: 0 becomes "Umask000" and
                           // anything else becomes "Umask022".
                           return umask.param == 0 ? std::string("Umask000") : std::string("Umask022");
                         });

TEST_F(IdentityFacadeTest, ValidationOrderAndCodesOnMain) {
  boot();
  struct Case {
    std::string entity, scope;
    std::optional<fnd::Dict> options;
    std::int64_t code;
  };
  // Each case expects exactly one code. The third case has both entity and scope empty yet expects
  // 1003, not 1004, so the entity check runs before the scope check.
  const Case cases[] = {
      {"1234", "FCM", std::nullopt, 1001},
      {"1234", "fcm", fnd::Dict{{"apns_token", "not data"}, {"apns_sandbox", true}}, 7},
      {"", "", std::nullopt, 1003},
      {"1234", "", std::nullopt, 1004},
  };
  for (const auto& c : cases) {
    auto answer = requestToken(c.entity, c.scope, c.options);
    ASSERT_TRUE(answer->error) << c.code;
    EXPECT_EQ(answer->error->domain, "com.davidize.iid");
    EXPECT_EQ(answer->error->code, c.code);
    // Validation failures are also answered on the main thread.
    EXPECT_TRUE(answer->onMain);
    EXPECT_FALSE(answer->token);
  }
  // Deletes are checked the same way: 1003 for an empty entity and 1004 for an empty scope. The
  // zero request count below shows that no failing call reached the service.
  EXPECT_EQ(deleteToken("", "*")->code, 1003);
  EXPECT_EQ(deleteToken("1234", "")->code, 1004);
  EXPECT_EQ(service().count(), 0u);
}

// A facade built straight from the runtime class, not obtained through instanceID(), answers 1005
// both to a token request and to getIDWithHandler.
TEST_F(IdentityFacadeTest, NotStartedFacadeAnswers1005) {
  boot();
  auto bare = std::make_shared<identity::FIRInstanceID>(*rt::Runtime::shared().find("FIRInstanceID"));
  bool done = false;
  std::optional<fnd::Error> error;
  bare->tokenWithAuthorizedEntity("1234", "*", std::nullopt, [&](std::optional<std::string>, std::optional<fnd::Error> e) {
    done = true;
    error = e;
  });
  ASSERT_TRUE(h().run_until([&] { return done; }));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 1005);
  // `done` is cleared so that the second wait tracks only the second handler; `error` is
  // overwritten by that handler.
  done = false;
  bare->getIDWithHandler([&](std::optional<std::string>, std::optional<fnd::Error> e) {
    done = true;
    error = e;
  });
  ASSERT_TRUE(h().run_until([&] { return done; }));
  EXPECT_EQ(error->code, 1005);
}

TEST_F(IdentityFacadeTest, FailedKeyLoadAnswers1006) {
  // The device profile has no keychain entitlement, so the facade cannot persist what a token
  // fetch needs.
  boot({}, {.profile = {{"keychain_entitlement", false}}});
  auto answer = requestToken("1234", "*");
  ASSERT_TRUE(answer->error);
  // Without the keychain the checkin cannot be kept, or the key pair cannot load.
  EXPECT_TRUE(answer->error->code == 1006 || answer->error->code == 6) << answer->error->description();
}

TEST_F(IdentityFacadeTest, DeleteRemovesTheLocalRecordBeforeTheServerAnswersEvenWhenItFails) {
  boot();
  ASSERT_FALSE(requestToken("1234", "scope-a")->error);
  // This replaces the register route with one that answers "junk", only once it is released.
  HeldRegister failing(service(), "junk");
  bool done = false;
  std::optional<fnd::Error> error;
  iid()->deleteTokenWithAuthorizedEntity("1234", "scope-a", [&](std::optional<fnd::Error> e) {
    done = true;
    error = e;
  });
  // A second register request is the delete, since the first was the fetch. It is held at this
  // point, so the cache is already empty while the handler has not yet been called.
  ASSERT_TRUE(h().run_until([&] { return service().count("POST", IdentityService::kRegisterPath) == 2; }));
  EXPECT_FALSE(iid()->tokenManager()->cachedTokenInfoWithAuthorizedEntity("1234", "scope-a"));
  EXPECT_FALSE(done);
  failing.release();
  ASSERT_TRUE(h().run_until([&] { return done; }));
  ASSERT_TRUE(error);
  // The "junk" reply surfaces as an error whose code is 0.
  EXPECT_EQ(error->code, 0);
}

TEST_F(IdentityFacadeTest, DeletingTheDefaultTokenPostsFcmTokenWithNil) {
  boot();
  // Recording starts before any token exists, so the first post seen is the one from
  // setDefaultFCMToken.
  record("com.davidize.iid.notif.fcm-token");
  ASSERT_FALSE(requestToken(kSender, "*")->error);
  iid()->setDefaultFCMToken(std::string("tok-x"));
  ASSERT_TRUE(h().run_until([&] { return posted("com.davidize.iid.notif.fcm-token").size() == 1; }));
  EXPECT_FALSE(deleteToken(kSender, "*"));
  ASSERT_TRUE(h().run_until([&] { return posted("com.davidize.iid.notif.fcm-token").size() == 2; }));
  // The post made by the delete carries no object, and the facade no longer holds a default token.
  EXPECT_FALSE(posted("com.davidize.iid.notif.fcm-token")[1].object);
  EXPECT_FALSE(iid()->defaultFCMToken());
}

TEST_F(IdentityFacadeTest, DeleteAllCarriesTheDeleteOperationAndResetsTheIdentity) {
  boot();
  ASSERT_FALSE(requestToken("1234", "scope-a")->error);
  const auto before = iid()->appInstanceID();
  ASSERT_TRUE(before);
  bool done = false;
  std::optional<fnd::Error> error;
  iid()->deleteIDWithHandler([&](std::optional<fnd::Error> e) {
    done = true;
    error = e;
  });
  ASSERT_TRUE(h().run_until([&] { return done; }));
  EXPECT_FALSE(error);
  auto requests = service().requests("POST", IdentityService::kRegisterPath);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(IdentityService::form_field(requests[1].body, "iid-operation"), "delete");
  // A delete-all is sent as a register request with the delete operation, and with both sender and
  // scope set to "*".
  EXPECT_EQ(IdentityService::form_field(requests[1].body, "sender"), "*");
  EXPECT_EQ(IdentityService::form_field(requests[1].body, "X-scope"), "*");
  EXPECT_FALSE(iid()->tokenManager()->cachedTokenInfoWithAuthorizedEntity("1234", "scope-a"));
  EXPECT_FALSE(iid()->cachedCheckinPreferences());
  // After the reset, asking for the identifier makes a new identity, which differs from the one
  // before.
  const auto after = iid()->appInstanceID();
  ASSERT_TRUE(after);
  EXPECT_NE(*after, *before);
}

TEST_F(IdentityFacadeTest, DeleteAllWithoutCheckinAnswersNoErrorAndSendsNothing) {
  boot();
  bool done = false;
  // The error starts out non-empty, so EXPECT_FALSE below shows that the handler actually
  // delivered an empty error rather than leaving the old value in place.
  std::optional<fnd::Error> error{fnd::Error("x", 1)};
  // The key pair passed in is null. With no checkin yet, the handler still answers, and the
  // service sees no request at all.
  iid()->tokenManager()->deleteAllTokensWithKeyPair(nullptr, [&](std::optional<fnd::Error> e) {
    done = true;
    error = e;
  });
  ASSERT_TRUE(h().run_until([&] { return done; }));
  EXPECT_FALSE(error);
  EXPECT_EQ(service().count(), 0u);
}

TEST_F(IdentityFacadeTest, ResetReplyResetsTheIdentity) {
  boot();
  const auto before = iid()->appInstanceID();
  ASSERT_TRUE(before);
  // Every register answer becomes "Error=SERVICE:RST". The fetch then fails with code 2006, and
  // the identifier read afterwards differs from the one before.
  service().answer("POST", IdentityService::kRegisterPath, {.body = "Error=SERVICE:RST"});
  auto answer = requestToken("1234", "scope-a");
  ASSERT_TRUE(answer->error);
  EXPECT_EQ(answer->error->code, 2006);
  const auto after = iid()->appInstanceID();
  ASSERT_TRUE(after);
  EXPECT_NE(*after, *before);
}

TEST_F(IdentityFacadeTest, CancelledFetchCachesNothingAndAnswersCancelled) {
  boot();
  // A checkin first, so the fetch below goes straight to the register endpoint.
  ASSERT_FALSE(requestToken("warm-up", "scope-a")->error);
  // The register route now holds each answer for 60 s, far longer than the test waits; the only
  // way the fetch can end early is stopAllRequests.
  service().on("POST", IdentityService::kRegisterPath, service().held(std::chrono::seconds(60)));
  auto answer = requestToken("1234", "scope-b", std::nullopt, false);
  // A count of 2 is the warm-up plus this fetch, so the request is under way when it is cancelled.
  ASSERT_TRUE(h().run_until([&] { return service().count("POST", IdentityService::kRegisterPath) == 2; }));
  iid()->stopAllRequests();
  ASSERT_TRUE(h().run_until([&] { return answer->done; }));
  ASSERT_TRUE(answer->error);
  EXPECT_EQ(answer->error->domain, "NSURLErrorDomain");
  EXPECT_EQ(answer->error->code, -999);
  EXPECT_FALSE(iid()->tokenManager()->cachedTokenInfoWithAuthorizedEntity("1234", "scope-b"));
}

TEST_F(IdentityFacadeTest, RefreshPolicyKeepsAStaleDefaultRecordAndRemovesOtherStaleOnes) {
  boot();
  auto clock = platform::testing::ManualClock::install();
  // The stored locale is set to the current preferred one, so the two match when the policy is
  // checked.
  core::GULUserDefaults::standardUserDefaults().setObject(fnd::Value(identity::FIRInstanceIDPreferredLocale()),
                                                          identity::kFIRInstanceIDUserDefaultsKeyLocale);
  auto& store = *iid()->tokenManager()->instanceIDStore();
  // Two records are saved for the sender, "*" and "scope-a", with the current app version and app
  // id; their tokens are "tok-*" and "tok-scope-a".
  for (const char* scope : {"*", "scope-a"}) {
    identity::FIRInstanceIDTokenInfo info(kSender, scope, std::string("tok-") + scope,
                                          identity::FIRInstanceIDBundleShortVersion(),
                                          identity::FIRInstanceIDDefaultDozadaAppID());
    ASSERT_TRUE(store.saveTokenInfo(info, nullptr));
  }
  EXPECT_FALSE(iid()->tokenManager()->checkForTokenRefreshPolicy());
  EXPECT_EQ(store.cachedTokenInfos().size(), 2u);
  // 604800 s is seven days. After this jump the policy reports true; it keeps the "*" record,
  // removes the "scope-a" one, and logs code 14012 twice.
  clock->advance(std::chrono::seconds(604800));
  EXPECT_TRUE(iid()->tokenManager()->checkForTokenRefreshPolicy());
  EXPECT_TRUE(iid()->tokenManager()->cachedTokenInfoWithAuthorizedEntity(kSender, "*"));
  EXPECT_FALSE(iid()->tokenManager()->cachedTokenInfoWithAuthorizedEntity(kSender, "scope-a"));
  EXPECT_EQ(logs(14012).size(), 2u);
  // The same push token twice invalidates nothing the second time.
  EXPECT_EQ(iid()->tokenManager()->updateTokensToAPNSDeviceToken(fnd::Bytes{1, 2}, false).size(), 1u);
  EXPECT_TRUE(iid()->tokenManager()->updateTokensToAPNSDeviceToken(fnd::Bytes{1, 2}, false).empty());
}

TEST_F(IdentityFacadeTest, IdentifierAnswersOnAnotherThreadWhileMainIsBlocked) {
  boot();
  std::promise<std::optional<std::string>> result;
  auto future = result.get_future();
  // Main (this thread) blocks on the future: the lookup must not need it.
  std::thread analytics([&result] {
    rt::Class* cls = rt::Runtime::shared().find("FIRInstanceID");
    if (!cls) {
      result.set_value(std::nullopt);
      return;
    }
    auto instance = rt::send_if_responds(*cls, instance_id_sel::instanceID);
    if (!instance || !*instance) {
      result.set_value(std::nullopt);
      return;
    }
    auto identity = rt::send_if_responds(**instance, instance_id_sel::appInstanceID);
    result.set_value(identity && *identity ? std::optional(identity->value()) : std::nullopt);
  });
  // Main waits here for up to 60 s without pumping its run loop, so a lookup that needed the main
  // thread would not finish in time.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  analytics.join();
  const auto identifier = future.get();
  ASSERT_TRUE(identifier);
  // The identifier is 11 characters long, and its first character is one of c, d, e or f. It must
  // also equal the one the facade reports on main.
  EXPECT_EQ(identifier->size(), 11u);
  EXPECT_NE(std::string("cdef").find((*identifier)[0]), std::string::npos);
  EXPECT_EQ(iid()->appInstanceID().value(), *identifier);
}

}  // namespace
}  // namespace identity_test
