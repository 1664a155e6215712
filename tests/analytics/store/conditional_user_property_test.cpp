// APMConditionalUserProperty: a copy carries every field and owns its value
// and events.
#include <gtest/gtest.h>

#include "analytics/store/conditional_user_property.h"
#include "tests/analytics/support.h"

namespace analytics_test {
namespace {

using analytics::APMConditionalUserProperty;

class AnalyticsConditionalUserPropertyTest : public AnalyticsUnbootedTest {};

// Every field is set to a value that differs from its default, so any field the copy skips shows
// up as a mismatch below.
TEST_F(AnalyticsConditionalUserPropertyTest, CopyCarriesEveryFieldWithOwnValueAndEvents) {
  APMConditionalUserProperty property;
  property.setActive(true);
  property.setName("level");
  property.setOrigin("app");
  property.setValue(analytics::APMValue::initWithInt64(3));
  property.setTriggerEventName("start");
  property.setTriggerTimeout(60);
  property.setTimeToLive(600);
  const auto event = analytics::APMEvent::initWithOrigin("app", false, "_e", 10, 0, {});
  ASSERT_TRUE(event);
  property.setTriggeredEvent(event);
  property.setTimedOutEvent(event);
  property.setExpiredEvent(event);
  property.setCreationTimestamp(100);
  property.setTriggeredTimestamp(150);
  EXPECT_NE(property.triggeredEvent(), event);  // copied on assignment

  const auto copy = property.copy();
  EXPECT_TRUE(copy->isActive());
  EXPECT_EQ(copy->name(), "level");
  EXPECT_EQ(copy->origin(), "app");
  ASSERT_TRUE(copy->value());
  EXPECT_TRUE(copy->value()->isEqual(property.value().get()));
  // Equal content but a different pointer shows the copy holds a value object of its own.
  EXPECT_NE(copy->value(), property.value());
  EXPECT_EQ(copy->triggerEventName(), "start");
  EXPECT_EQ(copy->triggerTimeout(), 60);
  EXPECT_EQ(copy->timeToLive(), 600);
  // Each of the three event slots must be filled in the copy and keep the event's name.
  for (const auto* e : {&copy->triggeredEvent(), &copy->timedOutEvent(), &copy->expiredEvent()}) {
    ASSERT_TRUE(*e);
    EXPECT_EQ((*e)->name(), "_e");
  }
  // Compared with the property's stored event, which is already a different object from `event`,
  // so the copy holds a third one.
  EXPECT_NE(copy->triggeredEvent(), property.triggeredEvent());
  EXPECT_EQ(copy->creationTimestamp(), 100);
  EXPECT_EQ(copy->triggeredTimestamp(), 150);

  // Clearing the original's value after the copy leaves the copy's value in place, so the two do
  // not share it.
  property.setValue(nullptr);
  EXPECT_FALSE(property.value());
  EXPECT_TRUE(copy->value());
}

}  // namespace
}  // namespace analytics_test
