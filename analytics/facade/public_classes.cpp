// The runtime classes of the engine's public faces: each engine class under
// its own name, and its public subclass that adds nothing.
#include "analytics/facade/public_classes.h"

#include <string>

#include "analytics/engine/conditional_properties.h"
#include "analytics/engine/measurement.h"
#include "analytics/model/records.h"
#include "analytics/selectors.h"
#include "analytics/sessions/ad_exposure_reporter.h"
#include "analytics/sessions/screen_reporter.h"
#include "analytics/sessions/session_reporter.h"
#include "analytics/store/conditional_user_property.h"

namespace analytics {

namespace rt = platform::rt;
using platform::foundation::Value;

namespace {

// Answers an object of `cls` standing for `target`; nil without a target.
template <class T>
rt::Id publicClassesObject(rt::Class& cls, std::shared_ptr<T> target) {
  // With no target the answer is nil. So a sharedInstance class method answers nil when the engine
  // has no shared instance.
  if (!target) return nullptr;
  // Each call makes a new wrapper. Two calls for the same target give distinct objects that share
  // that target.
  return std::make_shared<APMPublicObject<T>>(cls, std::move(target));
}

// Defines `name` (engine class, its methods from `configure`) and
// `publicName` (its subclass) when free. `factory`, when given, makes the
// new objects of both.
template <class T, class Configure>
void publicClassesDefinePair(rt::Runtime& runtime, std::string_view name, std::string_view publicName,
                             Configure configure, rt::Id (*factory)(rt::Class&) = nullptr) {
  // When the engine name is already taken, that class is kept with its own methods and configure
  // is never called.
  if (!runtime.find(name)) {
    rt::ClassBuilder<APMPublicObject<T>> builder{std::string(name), "NSObject"};
    if (factory) builder.factory(factory);
    configure(builder);
    builder.define(runtime);
  }
  // The public subclass is checked on its own, so it is defined even when the engine name was
  // taken earlier. It has no methods of its own and answers through the ones it inherits.
  if (!runtime.find(publicName)) {
    rt::ClassBuilder<APMPublicObject<T>> builder{std::string(publicName), std::string(name)};
    // The subclass gets the same factory, so its new objects are built like those of its parent.
    if (factory) builder.factory(factory);
    builder.define(runtime);
  }
}

// A new conditional property object holds a new, empty record.
rt::Id publicClassesNewProperty(rt::Class& cls) {
  // Only the conditional user property pair gets this factory. Objects of that pair made through
  // the runtime start with an empty record rather than no target.
  return std::make_shared<APMConditionalUserPropertyObject>(cls, std::make_shared<APMConditionalUserProperty>());
}

}  // namespace

rt::Id APMMakeSessionReporterObject(rt::Class& cls, std::shared_ptr<APMSessionReporter> session) {
  // The session reporter has no sharedInstance class method, so its objects come only from this
  // function.
  return publicClassesObject(cls, std::move(session));
}

void APMRegisterPublicClasses(rt::Runtime& runtime) {
  publicClassesDefinePair<APMMeasurement>(runtime, "APMMeasurement", kFIRAMeasurementClassName, [](auto& builder) {
    builder
        .class_method(sel::publicSharedInstance,
                      [](rt::Class& cls) { return publicClassesObject(cls, APMMeasurement::sharedInstance()); })
        .method(sel::measurementUserAttributeWithName,
                [](APMMeasurementObject& self, std::string name, std::function<void(APMUserAttributeRef)> callback) {
                  // Without a target the callback is dropped and never called.
                  if (self.target()) self.target()->userAttributeWithName(name, std::move(callback));
                });
  });
  publicClassesDefinePair<APMScreenViewReporter>(
      runtime, "APMScreenViewReporter", kFIRAScreenViewReporterClassName, [](auto& builder) {
        builder
            .class_method(sel::publicSharedInstance,
                          [](rt::Class& cls) { return publicClassesObject(cls, APMScreenViewReporter::sharedInstance()); })
            .method(sel::screenViewIsAppActive,
                    [](APMScreenViewReporterObject& self) { return self.target() && self.target()->isAppActive(); });
      });
  publicClassesDefinePair<APMAdExposureReporter>(
      runtime, "APMAdExposureReporter", kFIRAAdExposureReporterClassName, [](auto& builder) {
        builder
            .class_method(sel::publicSharedInstance,
                          [](rt::Class& cls) { return publicClassesObject(cls, APMAdExposureReporter::sharedInstance()); })
            .method(sel::adExposureBeginAdUnitExposure,
                    [](APMAdExposureReporterObject& self, std::string adUnitID) {
                      // Beginning and ending exposure do nothing without a target, so an unmatched
                      // begin or end has no effect here.
                      if (self.target()) self.target()->beginAdUnitExposure(adUnitID);
                    })
            .method(sel::adExposureEndAdUnitExposure, [](APMAdExposureReporterObject& self, std::string adUnitID) {
              if (self.target()) self.target()->endAdUnitExposure(adUnitID);
            });
      });
  publicClassesDefinePair<APMSessionReporter>(
      runtime, "APMSessionReporter", kFIRASessionReporterClassName, [](auto& builder) {
        // Without a target, both flags answer false and both intervals answer 0.0.
        builder
            .method(sel::sessionIsReportingEnabled,
                    [](APMSessionReporterObject& self) { return self.target() && self.target()->isReportingEnabled(); })
            .method(sel::sessionIsSessionExpired,
                    [](APMSessionReporterObject& self) { return self.target() && self.target()->isSessionExpired(); })
            .method(sel::sessionMinimumSessionInterval,
                    [](APMSessionReporterObject& self) {
                      return self.target() ? self.target()->minimumSessionInterval() : 0.0;
                    })
            .method(sel::sessionTimeoutSessionInterval, [](APMSessionReporterObject& self) {
              return self.target() ? self.target()->timeoutSessionInterval() : 0.0;
            });
      });
  publicClassesDefinePair<APMConditionalUserProperty>(
      runtime, "APMConditionalUserProperty", kFIRAConditionalUserPropertyClassName,
      [](auto& builder) {
        builder
            .method(sel::conditionalPropertyName,
                    [](APMConditionalUserPropertyObject& self) {
                      // Without a target the name answers the empty string, and setName below is
                      // ignored.
                      return self.target() ? self.target()->name() : std::string();
                    })
            .method(sel::conditionalPropertySetName, [](APMConditionalUserPropertyObject& self, std::string name) {
              if (self.target()) self.target()->setName(std::move(name));
            });
      },
      &publicClassesNewProperty);
  publicClassesDefinePair<APMConditionalUserPropertyController>(
      runtime, "APMConditionalUserPropertyController", kFIRAConditionalUserPropertyControllerClassName,
      [](auto& builder) {
        builder
            .class_method(sel::publicSharedInstance,
                          [](rt::Class& cls) {
                            return publicClassesObject(cls, APMConditionalUserPropertyController::sharedInstance());
                          })
            .method(sel::conditionalSetProperty,
                    [](APMConditionalUserPropertyControllerObject& self, APMConditionalUserPropertyRef property,
                       std::string name) {
                      // Without a target the property is not set and nothing reports that.
                      if (self.target()) self.target()->setConditionalUserProperty(property, name);
                    })
            .method(sel::conditionalClearProperty,
                    [](APMConditionalUserPropertyControllerObject& self, APMEventRef clearEvent, std::string name) {
                      if (self.target()) self.target()->clearConditionalUserPropertyWithClearEvent(clearEvent, name);
                    })
            .method(sel::conditionalPropertiesWithNamePrefix,
                    [](APMConditionalUserPropertyControllerObject& self, Value prefix, Value origin)
                        -> std::optional<std::vector<APMConditionalUserPropertyRef>> {
                      // No target answers nullopt, which callers can tell apart from an empty list
                      // returned by the engine. The prefix and origin pass through unchanged as
                      // Values.
                      if (!self.target()) return std::nullopt;
                      return self.target()->conditionalUserPropertiesWithNamePrefix(prefix, origin);
                    });
      });
}

}  // namespace analytics
