// The public engine classes found by name: each is a subclass of its engine
// class and answers as the engine object it stands for.
#include <future>
#include <string>
#include <vector>

#include "analytics/engine/conditional_properties.h"
#include "analytics/facade/public_classes.h"
#include "analytics/model/records.h"
#include "analytics/model/value.h"
#include "analytics/selectors.h"
#include "analytics/sessions/ad_exposure_reporter.h"
#include "analytics/sessions/screen_reporter.h"
#include "analytics/sessions/session_reporter.h"
#include "analytics/store/conditional_user_property.h"
#include "platform/runtime/runtime.h"
#include "tests/analytics/engine/engine_intake_support.h"

namespace {

namespace fd = platform::foundation;
namespace rt = platform::rt;
namespace asel = analytics::sel;

// Fixture over a started-engine base that adds lookups of runtime classes by name and of the
// shared instances those classes hand out.
class AnalyticsPublicClassesTest : public analytics_test::StartedEngineTest {
 protected:
  rt::Class& classNamed(std::string_view name) {
    rt::Class* cls = rt::Runtime::shared().find(name);
    // A missing class is recorded as a failure that carries the looked-up name, so a broken
    // registration shows which class was absent.
    EXPECT_NE(cls, nullptr) << name;
    return *cls;
  }
  template <class T>
  std::shared_ptr<analytics::APMPublicObject<T>> sharedOf(std::string_view name) {
    // The class answers publicSharedInstance with a runtime object. The downcast gives null when
    // nothing came back or when the object wraps some other engine type, and the caller's ASSERT
    // then stops the test.
    auto object = std::dynamic_pointer_cast<analytics::APMPublicObject<T>>(
        rt::send(classNamed(name), asel::publicSharedInstance));
    EXPECT_TRUE(object) << name;
    return object;
  }
};

TEST_F(AnalyticsPublicClassesTest, EachResolvesByNameAsASubclassOfItsEngineClass) {
  entryStarts_ = false;  // no engine starts here
  rt::Runtime::Scope scope;
  analytics::APMRegisterPublicClasses(rt::Runtime::shared());
  // Each public class name is paired with the name its superclass must carry: six pairs, one per
  // public class under test.
  const std::vector<std::pair<std::string_view, std::string_view>> pairs{
      {"FIRAMeasurement", "APMMeasurement"},
      {"FIRAScreenViewReporter", "APMScreenViewReporter"},
      {"FIRAAdExposureReporter", "APMAdExposureReporter"},
      {"FIRASessionReporter", "APMSessionReporter"},
      {"FIRAConditionalUserProperty", "APMConditionalUserProperty"},
      {"FIRAConditionalUserPropertyController", "APMConditionalUserPropertyController"},
  };
  for (const auto& [publicName, engineName] : pairs) {
    rt::Class* cls = rt::Runtime::shared().find(publicName);
    // ASSERT rather than EXPECT, because the next lines dereference the class and its superclass;
    // the loop stops at the first missing one.
    ASSERT_NE(cls, nullptr) << publicName;
    ASSERT_NE(cls->superclass(), nullptr) << publicName;
    EXPECT_EQ(cls->superclass()->name(), engineName);
  }
  // Registering again changes nothing.
  const auto count = rt::Runtime::shared().classes().size();
  // Compared with the count taken just before, any class added a second time would raise the
  // total.
  analytics::APMRegisterPublicClasses(rt::Runtime::shared());
  EXPECT_EQ(rt::Runtime::shared().classes().size(), count);
}

TEST_F(AnalyticsPublicClassesTest, SharedInstancesAndMethodsAnswerAsTheEngineObjects) {
  startEngine();
  rt::Runtime::Scope scope;
  analytics::APMRegisterPublicClasses(rt::Runtime::shared());

  // FIRAMeasurement: the engine's shared instance and its user attribute read.
  auto measurement = sharedOf<analytics::APMMeasurement>("FIRAMeasurement");
  ASSERT_TRUE(measurement);
  // The public measurement object wraps the same engine object the fixture started.
  EXPECT_EQ(measurement->target(), engine_);
  auto attribute = analytics::APMUserAttribute::initWithOrigin(
      "app", "color", analytics::APMValue::initWithString(fd::Value("blue")), clock_->now_since_1970());
  ASSERT_TRUE(attribute);
  engine_->setUserAttribute(attribute);
  // The attribute is written on the engine directly, and settle() lets that write land before the
  // public class reads it back.
  settle();
  // The promise sits in a shared_ptr because std::function needs a copyable callable and a promise
  // is move-only. The lambda copies the pointer and fulfils the promise when the engine answers.
  auto answer = std::make_shared<std::promise<analytics::APMUserAttributeRef>>();
  auto future = answer->get_future();
  rt::send(*measurement, asel::measurementUserAttributeWithName, std::string("color"),
           std::function<void(analytics::APMUserAttributeRef)>(
               [answer](analytics::APMUserAttributeRef found) { answer->set_value(std::move(found)); }));
  // A bounded wait turns an answer that never comes into a failure instead of a blocked get().
  ASSERT_EQ(future.wait_for(analytics_test::kEngineHang), std::future_status::ready);
  const auto found = future.get();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name(), "color");
  EXPECT_EQ(found->value()->stringValue(), "blue");

  // The screen and ad exposure reporters: their shared instances.
  auto screens = sharedOf<analytics::APMScreenViewReporter>("FIRAScreenViewReporter");
  ASSERT_TRUE(screens);
  EXPECT_EQ(screens->target(), analytics::APMScreenViewReporter::sharedInstance());
  // The selector answers whatever the wrapped reporter's own isAppActive gives, whichever value
  // that is.
  EXPECT_EQ(rt::send(*screens, asel::screenViewIsAppActive), screens->target()->isAppActive());
  auto ads = sharedOf<analytics::APMAdExposureReporter>("FIRAAdExposureReporter");
  ASSERT_TRUE(ads);
  EXPECT_EQ(ads->target(), analytics::APMAdExposureReporter::sharedInstance());

  // The session reporter has no shared instance: an object made for one answers as it.
  auto reporter = analytics::APMSessionReporter::initWithPersistedConfig(analytics::APMPersistedConfig::sharedInstance());
  ASSERT_TRUE(reporter);
  // These settings are not round numbers, and 12.5 keeps its fraction, so each read through the
  // public class below can be matched to the value set here.
  reporter->setMinimumSessionInterval(12.5);
  reporter->setTimeoutSessionInterval(600);
  reporter->setReportingEnabled(true);
  // The reporter is wrapped in an object whose class is the public session class, so messages sent
  // to that object reach this reporter.
  auto session = analytics::APMMakeSessionReporterObject(classNamed("FIRASessionReporter"), reporter);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->isa().name(), "FIRASessionReporter");
  EXPECT_TRUE(rt::send(*session, asel::sessionIsReportingEnabled));
  EXPECT_EQ(rt::send(*session, asel::sessionMinimumSessionInterval), 12.5);
  EXPECT_EQ(rt::send(*session, asel::sessionTimeoutSessionInterval), 600);
  EXPECT_EQ(rt::send(*session, asel::sessionIsSessionExpired), reporter->isSessionExpired());
  // One made by name with no reporter behind it answers zero.
  auto empty = classNamed("FIRASessionReporter").create();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(rt::send(*empty, asel::sessionIsReportingEnabled));
  EXPECT_EQ(rt::send(*empty, asel::sessionTimeoutSessionInterval), 0);

  // A conditional property made by name holds its own record.
  auto property = std::dynamic_pointer_cast<analytics::APMConditionalUserPropertyObject>(
      classNamed("FIRAConditionalUserProperty").create());
  // Creation by name alone gives an object that already has a record behind it, so the setter
  // below has somewhere to write.
  ASSERT_TRUE(property);
  ASSERT_TRUE(property->target());
  // The name set by message lands in the record itself, and it reads back the same way through the
  // getter.
  rt::send(*property, asel::conditionalPropertySetName, std::string("level"));
  EXPECT_EQ(property->target()->name(), "level");
  EXPECT_EQ(rt::send(*property, asel::conditionalPropertyName), "level");

  // The controller: its shared instance sets and queries as the engine's.
  auto controller = sharedOf<analytics::APMConditionalUserPropertyController>("FIRAConditionalUserPropertyController");
  ASSERT_TRUE(controller);
  EXPECT_EQ(controller->target(), analytics::APMConditionalUserPropertyController::sharedInstance());
  // The record filled in here is the one the property object holds, and that same record is what
  // the controller receives.
  auto& record = *property->target();
  record.setOrigin("app");
  record.setValue(analytics::APMValue::initWithString(fd::Value("gold")));
  record.setTriggerTimeout(60);
  record.setTimeToLive(3600);
  // The controller stores the record under the name level, and settle() lets the store finish
  // before the queries run.
  rt::send(*controller, asel::conditionalSetProperty, property->target(), std::string("level"));
  settle();
  // Querying by the prefix lev with an empty second argument must find the same single record,
  // whether through the message or directly.
  const auto viaName = rt::send(*controller, asel::conditionalPropertiesWithNamePrefix, fd::Value("lev"), fd::Value());
  const auto direct = controller->target()->conditionalUserPropertiesWithNamePrefix(fd::Value("lev"), fd::Value());
  ASSERT_TRUE(viaName);
  ASSERT_TRUE(direct);
  ASSERT_EQ(viaName->size(), 1u);
  EXPECT_EQ(direct->size(), 1u);
  EXPECT_EQ((*viaName)[0]->name(), "level");
  EXPECT_TRUE((*viaName)[0]->isActive()) << "no trigger event: active at once";
}

}  // namespace
