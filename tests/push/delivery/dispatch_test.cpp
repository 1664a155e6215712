// Notification dispatch: service and silent payloads, the tapped-push
// normaliser and the once-per-id guards of the two blocks.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/notify/types.h"
#include "push/delivery/notification_dispatch.h"

namespace {

using namespace push;
using platform::foundation::Array;
using platform::foundation::Dict;

// Each test of this fixture starts by installing both blocks, so every delivered notification and
// opened result is appended in arrival order and tests can index them. TearDown calls
// resetDispatchForTesting, and the tests below rely on their first message reaching its block.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first block takes received notifications, the second opened results; both capture this,
    // so they must not be called once the fixture is gone.
    notificationBlocks([this](const std::shared_ptr<OSNotification>& n) { received_.push_back(n); },
                       [this](const std::shared_ptr<OSNotificationOpenedResult>& r) { opened_.push_back(r); });
  }
  void TearDown() override { resetDispatchForTesting(); }

  // Filled by the received block in delivery order; tests check the count and index entries by
  // position.
  std::vector<std::shared_ptr<OSNotification>> received_;
  std::vector<std::shared_ptr<OSNotificationOpenedResult>> opened_;
};

// A service payload needs a dictionary under "custom" or "os_data" holding a string "i"; a plain
// aps, a numeric id, a string custom and an absent payload each fail.
TEST(DispatchTests, ServicePayloadAndSilence) {
  EXPECT_TRUE(isRerAvirorPayload(Dict{{"custom", Dict{{"i", "x"}}}}));
  EXPECT_TRUE(isRerAvirorPayload(Dict{{"os_data", Dict{{"i", "x"}}}}));
  EXPECT_FALSE(isRerAvirorPayload(Dict{{"aps", Dict{{"alert", "x"}}}}));
  EXPECT_FALSE(isRerAvirorPayload(Dict{{"custom", Dict{{"i", 5}}}}));  // an id must be text
  EXPECT_FALSE(isRerAvirorPayload(Dict{{"custom", "i"}}));
  EXPECT_FALSE(isRerAvirorPayload(std::optional<Dict>()));

  struct Case {
    const char* name;
    Dict payload;
    bool silent;
  };
  // Silence is decided by which keys are present, not by their values: an aps badge of 0 or an
  // empty button array still makes a push visible, while an empty title, a non-string title,
  // content-available alone or an empty dictionary counts as silent.
  const Case cases[] = {
      {"content-available only", Dict{{"aps", Dict{{"content-available", 1}}}}, true},
      {"empty title only", Dict{{"title", ""}}, true},
      {"title of the wrong type", Dict{{"title", 7}}, true},
      {"nothing", Dict{}, true},
      {"top-level badge", Dict{{"badge", 1}}, false},
      {"aps badge", Dict{{"aps", Dict{{"badge", 0}}}}, false},
      {"short message", Dict{{"m", "x"}}, false},
      {"short buttons", Dict{{"o", Array{}}}, false},
      {"short sound", Dict{{"s", "x"}}, false},
      {"title", Dict{{"title", "T"}}, false},
      {"top-level sound", Dict{{"sound", "x"}}, false},
      {"aps sound", Dict{{"aps", Dict{{"sound", "x"}}}}, false},
      {"aps alert", Dict{{"aps", Dict{{"alert", "x"}}}}, false},
      {"os_data buttons", Dict{{"os_data", Dict{{"buttons", Array{}}}}}, false},
  };
  // The case name is streamed into the failure message so a failing row can be told apart.
  for (const auto& c : cases) EXPECT_EQ(isRemoteSilentNotification(c.payload), c.silent) << c.name;
}

TEST(DispatchTests, Normaliser) {
  // kDefault is the platform default action identifier; in these cases it selects no button, so no
  // actionSelected is written for it.
  const std::string kDefault(platform::notify::default_action);
  // Short-key buttons: n is the text and i the id. As standard shows, {n:Yes,i:y} becomes
  // {text:Yes,id:y}, {n:No} falls back to its text and gets id No, and the entry with no n is
  // dropped.
  const Array oldButtons{Dict{{"n", "Yes"}, {"i", "y"}}, Dict{{"n", "No"}}, Dict{{"i", "dropped"}}};
  const Array standard{Dict{{"text", "Yes"}, {"id", "y"}}, Dict{{"text", "No"}, {"id", "No"}}};
  struct Case {
    const char* name;
    Dict in;
    std::optional<std::string> identifier;
    std::optional<Dict> out;
  };
  // The custom shape puts actionButtons and actionSelected inside custom.a, the data shape puts
  // them at the top level. An aps alert built from the message m appears only where the input had
  // no aps; inputs that bring an aps keep it as it was. With neither a custom dictionary nor
  // os_data the result is nullopt, and a missing or empty identifier leaves a custom payload
  // unchanged.
  const Case cases[] = {
      {"custom shape tapped on its body, nothing to add",
       Dict{{"aps", Dict{{"alert", "x"}}}, {"custom", Dict{{"i", "n"}}}}, kDefault,
       Dict{{"aps", Dict{{"alert", "x"}}}, {"custom", Dict{{"i", "n"}}}}},
      {"custom shape tapped on a button",
       Dict{{"custom", Dict{{"i", "n"}, {"a", Dict{{"k", "v"}}}}}, {"o", oldButtons}, {"m", "Msg"}}, "y",
       Dict{{"custom", Dict{{"i", "n"}, {"a", Dict{{"k", "v"}, {"actionButtons", standard}, {"actionSelected", "y"}}}}},
            {"o", oldButtons}, {"m", "Msg"}, {"aps", Dict{{"alert", "Msg"}}}}},
      {"custom shape, no identifier", Dict{{"custom", Dict{{"i", "n"}}}}, std::nullopt, Dict{{"custom", Dict{{"i", "n"}}}}},
      {"custom shape, empty identifier", Dict{{"custom", Dict{{"i", "n"}}}}, "", Dict{{"custom", Dict{{"i", "n"}}}}},
      {"custom shape without custom", Dict{{"aps", Dict{{"alert", "x"}}}}, "y", std::nullopt},
      {"custom of the wrong type", Dict{{"custom", "x"}}, "y", std::nullopt},
      {"data shape, buttons dictionary",
       Dict{{"os_data", Dict{{"i", "d"}, {"buttons", Dict{{"m", "Msg"}, {"o", oldButtons}}}}}}, kDefault,
       Dict{{"os_data", Dict{{"i", "d"}, {"buttons", Dict{{"m", "Msg"}, {"o", oldButtons}}}}},
            {"actionButtons", standard}, {"aps", Dict{{"alert", "Msg"}}}}},
      {"data shape, button list keeps its aps",
       Dict{{"aps", Dict{{"alert", "A"}}}, {"os_data", Dict{{"i", "d"}, {"buttons", oldButtons}}}}, "y",
       Dict{{"aps", Dict{{"alert", "A"}}}, {"os_data", Dict{{"i", "d"}, {"buttons", oldButtons}}},
            {"actionButtons", standard}, {"actionSelected", "y"}}},
      {"data shape, message-less buttons dictionary keeps its aps",
       Dict{{"aps", Dict{{"badge", 2}}}, {"os_data", Dict{{"i", "d"}, {"buttons", Dict{{"o", oldButtons}}}}}}, kDefault,
       Dict{{"aps", Dict{{"badge", 2}}}, {"os_data", Dict{{"i", "d"}, {"buttons", Dict{{"o", oldButtons}}}}},
            {"actionButtons", standard}}},
      {"data shape, plain tap", Dict{{"os_data", Dict{{"i", "d"}}}, {"k", 1}}, kDefault,
       Dict{{"os_data", Dict{{"i", "d"}}}, {"k", 1}}},
  };
  // The whole optional Dict is compared, so a stray extra key fails a row as much as a missing
  // one.
  for (const auto& c : cases) EXPECT_EQ(formatApsPayloadIntoStandard(c.in, c.identifier), c.out) << c.name;
}

// The sequence A, A, B, A yields three deliveries: only the last delivered id is remembered, so a
// repeat is dropped only when it directly follows itself.
TEST_F(DispatchTest, ReceivedBlockOncePerId) {
  const Dict a{{"aps", Dict{{"alert", "a"}}}, {"custom", Dict{{"i", "A"}}}};
  const Dict b{{"aps", Dict{{"alert", "b"}}}, {"custom", Dict{{"i", "B"}}}};
  const Dict noId{{"aps", Dict{{"alert", "c"}}}, {"custom", Dict{{"u", "https://example.org"}}}};
  // Each handle call reads the message stored by lastMessageReceived, so the store must come
  // first.
  for (const Dict& m : {a, a, b, a}) {
    lastMessageReceived(m);
    handleNotificationReceived(OSNotificationDisplayTypeNotification);
  }
  ASSERT_EQ(received_.size(), 3u);  // A, B, A again after B
  EXPECT_EQ(received_[0]->payload()->notificationID(), "A");
  EXPECT_EQ(received_[0]->displayType(), OSNotificationDisplayTypeNotification);
  EXPECT_EQ(received_[1]->payload()->notificationID(), "B");

  // A foreign push reaches no block.
  lastMessageReceived(noId);
  // The custom section here has no "i", the case isRerAvirorPayload rejects above, and no block is
  // called for it.
  handleNotificationReceived(0);
  EXPECT_EQ(received_.size(), 3u);
}

TEST_F(DispatchTest, OpenedBlockOncePerIdAndPushesWithoutIdsAreNeverRepeats) {
  const Dict a{{"aps", Dict{{"alert", "a"}}}, {"custom", Dict{{"i", "A"}}}};
  lastMessageReceived(a);
  // The button tap and the later plain open share message A; only the first reaches the opened
  // block, carrying its action type and the button id.
  handleNotificationAction(OSNotificationActionTypeActionTaken, "btn", OSNotificationDisplayTypeNotification);
  handleNotificationAction(OSNotificationActionTypeOpened, std::nullopt, OSNotificationDisplayTypeNotification);
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0]->action()->type(), OSNotificationActionTypeActionTaken);
  EXPECT_EQ(opened_[0]->action()->actionID(), "btn");
  EXPECT_EQ(opened_[0]->notification()->payload()->notificationID(), "A");

  // resetLocals forgets the last opened id (and the message).
  resetLocals();
  // After resetLocals no message is stored, so the open below has nothing to deliver and the count
  // stays 1.
  EXPECT_EQ(lastMessageReceived(), std::nullopt);
  handleNotificationAction(OSNotificationActionTypeOpened, std::nullopt, 0);
  EXPECT_EQ(opened_.size(), 1u);
  lastMessageReceived(a);
  // With A stored again it is delivered a second time, since the last opened id was forgotten as
  // well.
  handleNotificationAction(OSNotificationActionTypeOpened, std::nullopt, 0);
  EXPECT_EQ(opened_.size(), 2u);

  // A service push whose parsed id is missing (the data shape wins, its section has no
  // "i") is never taken for a repeat.
  const Dict idless{{"aps", Dict{{"alert", "d"}}}, {"os_data", Dict{{"u", "https://example.org"}}},
                    {"custom", Dict{{"i", "C"}}}};
  lastMessageReceived(idless);
  handleNotificationReceived(0);
  handleNotificationReceived(0);
  // No received calls came earlier in this test, so both deliveries count: 0 to 2.
  EXPECT_EQ(received_.size(), 2u);
  handleNotificationAction(OSNotificationActionTypeOpened, std::nullopt, 0);
  handleNotificationAction(OSNotificationActionTypeOpened, std::nullopt, 0);
  // Likewise both opens are delivered, taking the opened results from 2 to 4.
  EXPECT_EQ(opened_.size(), 4u);
}

}  // namespace
