#pragma once
// The public faces of engine classes, reachable by class name: the runtime
// classes "APMMeasurement", "APMScreenViewReporter", "APMAdExposureReporter",
// "APMSessionReporter", "APMConditionalUserProperty" and
// "APMConditionalUserPropertyController", whose instances stand for the
// engine objects, and their public subclasses "FIRAMeasurement",
// "FIRAScreenViewReporter", "FIRAAdExposureReporter", "FIRASessionReporter",
// "FIRAConditionalUserProperty" and "FIRAConditionalUserPropertyController",
// which add nothing. The typed selectors are in analytics/selectors.h.
//
// Threads: the registration runs at launch on the main thread; each message
// runs on the caller's thread with the threading of the engine method it
// forwards to.
#include <memory>
#include <string_view>

#include "platform/runtime/runtime.h"

namespace analytics {

class APMMeasurement;
class APMScreenViewReporter;
class APMAdExposureReporter;
class APMSessionReporter;
class APMConditionalUserProperty;
class APMConditionalUserPropertyController;

inline constexpr std::string_view kFIRAMeasurementClassName = "FIRAMeasurement";
inline constexpr std::string_view kFIRAScreenViewReporterClassName = "FIRAScreenViewReporter";
inline constexpr std::string_view kFIRAAdExposureReporterClassName = "FIRAAdExposureReporter";
inline constexpr std::string_view kFIRASessionReporterClassName = "FIRASessionReporter";
inline constexpr std::string_view kFIRAConditionalUserPropertyClassName = "FIRAConditionalUserProperty";
inline constexpr std::string_view kFIRAConditionalUserPropertyControllerClassName =
    "FIRAConditionalUserPropertyController";

// A runtime object standing for one engine object. Without one (made by name
// with no engine behind it) every message does nothing and answers zero.
template <class T>
class APMPublicObject : public platform::rt::Object {
 public:
  APMPublicObject(platform::rt::Class& cls, std::shared_ptr<T> target) noexcept
      : Object(cls), target_(std::move(target)) {}
  explicit APMPublicObject(platform::rt::Class& cls) noexcept : Object(cls) {}
  const std::shared_ptr<T>& target() const { return target_; }

 private:
  std::shared_ptr<T> target_;
};

using APMMeasurementObject = APMPublicObject<APMMeasurement>;
using APMScreenViewReporterObject = APMPublicObject<APMScreenViewReporter>;
using APMAdExposureReporterObject = APMPublicObject<APMAdExposureReporter>;
using APMSessionReporterObject = APMPublicObject<APMSessionReporter>;
using APMConditionalUserPropertyObject = APMPublicObject<APMConditionalUserProperty>;
using APMConditionalUserPropertyControllerObject = APMPublicObject<APMConditionalUserPropertyController>;

// A runtime object of `cls` (one of the classes above or a subclass) standing
// for `session`; the session reporter has no shared instance to answer.
platform::rt::Id APMMakeSessionReporterObject(platform::rt::Class& cls, std::shared_ptr<APMSessionReporter> session);

// Registers the twelve classes (each only when its name is free).
void APMRegisterPublicClasses(platform::rt::Runtime& runtime);

}  // namespace analytics
