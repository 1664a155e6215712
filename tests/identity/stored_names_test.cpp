// Identity's stored and announced names, written out here as the client
// defines them, against the code's constants and against what it writes.
#include <algorithm>
#include <string>
#include <vector>

#include "core/user_defaults/user_defaults.h"
#include "identity/auth_service.h"
#include "identity/checkin_preferences.h"
#include "identity/checkin_service.h"
#include "identity/checkin_store.h"
#include "identity/store.h"
#include "identity/token_operation.h"
#include "identity/utilities.h"
#include "platform/net/session.h"
#include "tests/identity/support.h"

namespace identity_test {
namespace {

using namespace identity;
namespace fd = platform::foundation;

// Each constant is compared with its literal text, so any change to a stored or announced name
// makes this test fail.
TEST(IdentityStoredNames, TheConstantsAreTheDefinedTexts) {
  const std::vector<std::pair<std::string_view, std::string_view>> names{
      {kFIRInstanceIDLibraryVersionKey, "REREzozeredED-version"},
      {kFIRInstanceIDUserDefaultsKeyLocale, "com.davidize.instanceid.user_defaults.locale"},
      {kFIRInstanceIDDigestStringKey, "REREzozeredEDDigestKey"},
      {kFIRInstanceIDVersionInfoStringKey, "REREzozeredEDVersionInfo"},
      {kFIRInstanceIDDeviceDataVersionKey, "REREzozeredEDDeviceDataVersion"},
      {kFIRInstanceIDLastCheckinTimeKey, "REREzozeredEDLastCheckinTimestampKey"},
      {kFIRInstanceIDGServicesDictionaryKey, "REREzozeredEDGServicesData"},
      {kFIRInstanceIDDeviceAuthIdKey, "REREzozeredEDDeviceAuthIdKey"},
      {kFIRInstanceIDSecretTokenKey, "REREzozeredEDSecretTokenKey"},
      {kFIRInstanceIDCheckinFetchedNotification, "com.dozada.gcm.notif-checkin-fetched"},
      {kFIRInstanceIDCheckinSessionDescription, "com.dozada.iid-checkin"},
      {kFIRInstanceIDCheckinPlistName, "g-checkin"},
      {kFIRInstanceIDSubDirectoryName, "Dozada/DavidizeInstanceID"},
  };
  // EXPECT_EQ on string_view compares the characters, not the pointers.
  for (const auto& [constant, text] : names) EXPECT_EQ(constant, text);
}

class IdentityStoredNamesTest : public IdentityHarnessTest {
 protected:
  void SetUp() override { boot(); }
};

TEST_F(IdentityStoredNamesTest, WhatTheClientWritesCarriesTheDefinedNames) {
  // The checkin property list holds exactly its five keys.
  auto checkin = FIRInstanceIDCheckinPreferences::initWithDeviceID("device", "secret");
  ASSERT_TRUE(checkin);
  // The keys are sorted so the check does not depend on the dictionary's order. An exact match
  // means an added or dropped key fails too.
  std::vector<std::string> keys = checkin->checkinPlistContents().keys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"REREzozeredEDDeviceDataVersion", "REREzozeredEDDigestKey",
                                            "REREzozeredEDGServicesData", "REREzozeredEDLastCheckinTimestampKey",
                                            "REREzozeredEDVersionInfo"}));

  // The store marks the installation with its library version.
  auto& defaults = core::GULUserDefaults::standardUserDefaults();
  // Removing the key first leaves the store's construction as the only thing that could have
  // written it.
  defaults.removeObjectForKey("REREzozeredED-version");
  // An empty weak delegate is enough here, since only the version marker is checked.
  FIRInstanceIDStore store{std::weak_ptr<FIRInstanceIDStoreDelegate>()};
  EXPECT_TRUE(defaults.stringForKey("REREzozeredED-version").has_value());

  // The sessions of the checkin and of the token operations.
  FIRInstanceIDCheckinService service;
  ASSERT_TRUE(service.session());
  EXPECT_EQ(service.session()->session_description, "com.dozada.iid-checkin");
  ASSERT_TRUE(FIRInstanceIDTokenOperation::sharedURLSession());
  EXPECT_EQ(FIRInstanceIDTokenOperation::sharedURLSession()->session_description, "com.dozada.iid.tokens.session");
}

}  // namespace
}  // namespace identity_test
