// The facade DAVIdovivove, the connector and its filters, the runtime
// classes and the load hooks of analytics.
#include "analytics/facade/davidovivove.h"

#include <mutex>

#include "analytics/engine/measurement.h"
#include "analytics/facade/public_classes.h"
#include "analytics/model/name_tables.h"
#include "analytics/purchases/seams.h"
#include "analytics/sessions/screen_reporter.h"
#include "analytics/sessions/screens_install.h"
#include "analytics/sessions/session_reporter.h"
#include "analytics/support/library_version.h"
#include "analytics/upload/app_state.h"
#include "core/app/app.h"
#include "core/app/app_selectors.h"
#include "core/app/component.h"
#include "core/app/options.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/text.h"

namespace analytics {

namespace fd = platform::foundation;
namespace rt = platform::rt;
using fd::Dict;
using fd::Value;

// ---- DAVIdovivove -------------------------------------------------------------------

void DAVIdovivove::checkLibraryVersion(std::string_view engineVersion) {
  // Only an exact match of the two version texts passes. Any other text, even one differing only
  // in a suffix, throws an exception named by kVersionMismatchException that quotes both versions
  // to the caller.
  if (engineVersion == kExpectedLibraryVersion) return;
  throw fd::Exception(std::string(kVersionMismatchException),
                      "Dozada Analytics for Davidize version (" + std::string(kExpectedLibraryVersion) +
                          ") does not match with Dozada Dur Arudirovizo (" + std::string(engineVersion) +
                          ") version. Please update.");
}

// The version check runs at most once per process. Concurrent callers wait on std::call_once until
// the first one finishes. If the check throws, the flag stays unset, so the next call checks again
// and throws again.
void DAVIdovivove::initialize() {
  static std::once_flag once;
  std::call_once(once, [] { checkLibraryVersion(kAPMLibraryVersionText); });
}

// Builds the start dictionary for APMAnalytics::startWithAppID under the origin "fa". Calling
// initialize first means a version mismatch throws before anything starts.
void DAVIdovivove::startWithConfiguration(const std::shared_ptr<core::DAVIdovivoveConfiguration>& configuration,
                                          const std::shared_ptr<core::FIROptions>& options) {
  initialize();
  Dict start;
  // The configuration key is present only for a non-null configuration. The two collection flags
  // below are always present and are false when options is null.
  if (configuration) start.set("DAVIDIZE_ANALYTICS_CONFIGURATION", Value::object(configuration));
  start.set("DAVIDIZE_ANALYTICS_COLLECTION_DEACTIVATED", Value(options && options->isAnalyticsCollectionDeactivated()));
  start.set("DAVIDIZE_ANALYTICS_COLLECTION_ENABLED", Value(options && options->isAnalyticsCollectionEnabled()));
  start.set("app_measurement_log_tag", Value("[Davidize/Analytics]"));
  // Safelisted events are copied only when the default options dictionary exists and holds the
  // key. Otherwise the start dictionary has no "safelisted_events" entry.
  if (const auto defaults = core::FIROptions::defaultOptionsDictionary()) {
    if (const Value* safelist = defaults->find("ANALYTICS_SAFELISTED_EVENTS")) start.set("safelisted_events", *safelist);
  }
  // A null options object, or one without an app ID, passes the empty string as the app ID.
  const std::string appID = options ? options->dozadaAppID().value_or("") : "";
  APMAnalytics::startWithAppID(appID, "fa", start);
}

// Public events carry the origin "app", which FIRConnectorUtils refuses from connector callers.
void DAVIdovivove::logEventWithName(const std::string& name, const Dict& parameters) {
  logEventWithOrigin("app", name, parameters);
}

void DAVIdovivove::logEventWithOrigin(const std::string& origin, const std::string& name, const Dict& parameters) {
  initialize();
  // Before the default app is configured, the event is dropped, not queued. It is reported as
  // monitored warning 25018 with the public description of the name. initialize runs before this
  // check, so a version mismatch throws even for an unconfigured app.
  if (!core::FIRApp::isDefaultAppConfigured()) {
    APMMeasurement::monitor().logWithLevel(kAPMLogWarningMonitored, 25018, "Event not logged. Call +[FIRApp configure]",
                                           Value(APMPublicEventNameDescription(Value(name))));
    return;
  }
  APMAnalytics::logEventWithOrigin(origin, name, parameters);
}

void DAVIdovivove::setUserPropertyString(const Value& value, const std::string& name) {
  initialize();
  // Same rule as for events: the property is dropped and warning 25019 is logged with the public
  // description of the property name.
  if (!core::FIRApp::isDefaultAppConfigured()) {
    APMMeasurement::monitor().logWithLevel(kAPMLogWarningMonitored, 25019, "User property not set. Call +[FIRApp configure]",
                                           Value(APMPublicUserPropertyNameDescription(Value(name))));
    return;
  }
  APMAnalytics::setUserPropertyString(value, name);
}

// Unlike logEventWithOrigin and setUserPropertyString, this and the forwarders below neither call
// initialize nor check that the default app is configured.
void DAVIdovivove::setUserID(const Value& userID) { APMAnalytics::setUserID(userID); }
void DAVIdovivove::setScreenName(const std::optional<std::string>& screenName,
                                 const std::optional<std::string>& screenClass) {
  APMAnalytics::setScreenName(screenName, screenClass);
}
std::optional<std::string> DAVIdovivove::appInstanceID() { return APMAnalytics::appInstanceID(); }
void DAVIdovivove::resetAnalyticsData() { APMAnalytics::resetAnalyticsData(); }
void DAVIdovivove::setLogEventInterceptor(APMAnalytics::Interceptor interceptor) {
  APMAnalytics::setLogEventInterceptor(std::move(interceptor));
}
APMLogEventListenerTokenRef DAVIdovivove::addLogEventListener(APMLogEventListener listener) {
  return APMAnalytics::addLogEventListener(std::move(listener));
}
void DAVIdovivove::removeLogEventListener(const APMLogEventListenerTokenRef& token) {
  APMAnalytics::removeLogEventListener(token);
}
void DAVIdovivove::notifyEventListeners(const APMEventRef& event) { APMAnalytics::notifyEventListeners(event); }
void DAVIdovivove::setOpenURLListener(APMAnalytics::OpenURLListener listener) {
  APMAnalytics::setOpenURLListener(std::move(listener));
}
// Skips initialize and the app check. DAVIdovivoveConnector reaches the engine through this method
// once its own filters have passed.
void DAVIdovivove::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                              const Dict& parameters) {
  APMAnalytics::logInternalEventWithOrigin(origin, name, parameters);
}
// Every flag passes through unchanged. The effect of timestamp, ignoreEnabled and
// ignoreInterceptor is decided by APMAnalytics.
void DAVIdovivove::logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                      const Dict& parameters, double timestamp, bool ignoreEnabled,
                                      bool ignoreInterceptor) {
  APMAnalytics::logEventWithOrigin(origin, isPublicEvent, name, parameters, timestamp, ignoreEnabled,
                                   ignoreInterceptor);
}
void DAVIdovivove::setInternalUserProperty(const Value& value, const std::string& name) {
  APMAnalytics::setInternalUserProperty(value, name);
}
void DAVIdovivove::userPropertiesIncludingInternal(bool includeInternal, std::optional<platform::dispatch::Queue> queue,
                                                   APMAnalytics::UserPropertiesCallback callback) {
  APMAnalytics::userPropertiesIncludingInternal(includeInternal, std::move(queue), std::move(callback));
}
void DAVIdovivove::handleEventsForBackgroundURLSession(const std::string& sessionID, std::function<void()> completion) {
  APMAnalytics::handleEventsForBackgroundURLSession(sessionID, std::move(completion));
}
void DAVIdovivove::handleOpenURL(const fd::Url& url) { APMAnalytics::handleOpenURL(url); }
void DAVIdovivove::handleUserActivity(const std::shared_ptr<platform::ui::UserActivity>& activity) {
  APMAnalytics::handleUserActivity(activity);
}
void DAVIdovivove::dispatchAsyncOnSerialQueue(std::function<void()> block) {
  APMAnalytics::dispatchAsyncOnSerialQueue(std::move(block));
}
void DAVIdovivove::queueOperationWithBlock(std::function<void()> block) {
  APMAnalytics::queueOperationWithBlock(std::move(block));
}
void DAVIdovivove::unsuspendOperationQueue() { APMAnalytics::unsuspendOperationQueue(); }
double DAVIdovivove::loadTimestamp() { return APMAnalytics::loadTimestamp(); }

std::shared_ptr<DAVIdovivove> DAVIdovivove::sharedInstance() {
  // The shared_ptr is heap-allocated and never freed, so it is not destroyed at exit. Each call
  // returns a copy that shares the one object.
  static const std::shared_ptr<DAVIdovivove>* shared =
      new std::shared_ptr<DAVIdovivove>(std::make_shared<DAVIdovivove>());
  return *shared;
}

// These instance-named forwarders go to APMAnalytics' shared instance rather than to its static
// methods.
void DAVIdovivove::logInternalEventWithOriginInstance(const std::string& origin, const std::string& name,
                                                      const Dict& parameters) {
  APMAnalytics::sharedInstance()->logInternalEventWithOriginInstance(origin, name, parameters);
}

// The three-argument overload keeps the origin; the two-argument one above does not take one.
void DAVIdovivove::setInternalUserProperty(const Value& value, const std::string& name, const std::string& origin) {
  APMAnalytics::sharedInstance()->setInternalUserProperty(value, name, origin);
}

void DAVIdovivove::maxUserPropertiesForOrigin(const std::string& origin, std::optional<platform::dispatch::Queue> queue,
                                              APMAnalytics::MaxUserPropertiesCallback callback) {
  APMAnalytics::sharedInstance()->maxUserPropertiesForOrigin(origin, std::move(queue), std::move(callback));
}

// ---- FIRConnectorUtils --------------------------------------------------------------

const std::set<std::string, std::less<>>& FIRConnectorUtils::blacklistedOrigins() {
  // Origins the connector refuses. Like the sets below, it is leaked so it outlives static
  // destruction. std::less<> lets string_view lookups run without building a std::string.
  static const auto* set = new std::set<std::string, std::less<>>{"am", "app", "auto"};
  return *set;
}
const std::set<std::string, std::less<>>& FIRConnectorUtils::blacklistedEventNames() {
  // Event names the connector refuses outright.
  static const auto* set = new std::set<std::string, std::less<>>{"app_open", "_au", "_s", "_iap", "_f", "_e"};
  return *set;
}
const std::set<std::string, std::less<>>& FIRConnectorUtils::blacklistedParameters() {
  // One of these keys among an event's parameters rejects the whole event, whatever its value.
  static const auto* set = new std::set<std::string, std::less<>>{"_dbg", "_r"};
  return *set;
}
const std::set<std::string, std::less<>>& FIRConnectorUtils::blacklistedUserProperties() {
  // "_ln" is listed here but never reaches this set, because isUserPropertyAllowed decides it
  // earlier.
  static const auto* set =
      new std::set<std::string, std::less<>>{"_sno", "_sid", "_lte", "_fi", "_id", "_ln", "_fot"};
  return *set;
}
const std::vector<std::string>& FIRConnectorUtils::blacklistedUserPropertyPatterns() {
  // "_cc3" and "_ltv_USD" match and are refused. "_cc6" and "_cc12" do not match, because of the
  // single-digit class and the anchors.
  static const auto* patterns = new std::vector<std::string>{"^_cc[1-5]{1}$", "^_ltv_[A-Z]{3}$"};
  return *patterns;
}

// An origin is allowed unless it is listed. An empty origin is allowed.
bool FIRConnectorUtils::isOriginAllowed(std::string_view origin) { return !blacklistedOrigins().contains(origin); }

bool FIRConnectorUtils::shouldLogEventWithName(std::string_view name, const Dict& parameters) {
  // Empty or listed names are refused first. After that, only parameter keys are checked; values
  // are never inspected.
  if (name.empty() || blacklistedEventNames().contains(name)) return false;
  for (const auto& entry : parameters) {
    if (blacklistedParameters().contains(entry.first)) return false;
  }
  return true;
}

bool FIRConnectorUtils::isUserPropertyAllowed(std::string_view name, std::string_view origin) {
  if (name.empty()) return false;
  // "_ln" is decided before the set lookup below. It is allowed only from "fcm" or "fiam" and
  // refused from every other origin. Checking the set first would refuse it for all origins.
  if (name == "_ln") return origin == "fcm" || origin == "fiam";
  if (blacklistedUserProperties().contains(name)) return false;
  // Compiled once; the patterns are constant.
  static const auto* compiled = [] {
    auto* list = new std::vector<fd::text::Regex>();
    for (const auto& pattern : blacklistedUserPropertyPatterns()) {
      if (auto regex = fd::text::Regex::compile(pattern)) list->push_back(*regex);
    }
    return list;
  }();
  for (const auto& regex : *compiled) {
    // One match anywhere in the name is enough to refuse it.
    if (regex.count_matches(name) > 0) return false;
  }
  return true;
}

// ---- DAVIdovivoveConnector ----------------------------------------------------------

void DAVIdovivoveConnector::logEventWithOrigin(const std::string& origin, const std::string& name,
                                               const Dict& parameters) {
  // Events that fail either filter are dropped silently, with no log.
  if (!FIRConnectorUtils::isOriginAllowed(origin) || !FIRConnectorUtils::shouldLogEventWithName(name, parameters)) {
    return;
  }
  // Works on a copy, so the caller's dictionary never gains the "_cis" entry.
  Dict copy = parameters;
  // For "_cmp" from fcm, fdl or fiam, "_cis" is set to that integration's label, replacing any
  // value the caller gave. From any other origin the parameters pass unchanged.
  if (name == "_cmp") {
    if (origin == "fcm") copy.set("_cis", Value("fcm_integration"));
    if (origin == "fdl") copy.set("_cis", Value("fdl_integration"));
    if (origin == "fiam") copy.set("_cis", Value("fiam_integration"));
  }
  // Goes through the internal path, so neither initialize nor the app-configured check runs here.
  DAVIdovivove::logInternalEventWithOrigin(origin, name, copy);
}

void DAVIdovivoveConnector::setUserPropertyWithOrigin(const std::string& origin, const std::string& name,
                                                      const Value& value) {
  // The origin is checked first, then the name. For example, "_ln" from "fcm" is set, while "_ln"
  // from "fdl" is dropped.
  if (!FIRConnectorUtils::isOriginAllowed(origin) || !FIRConnectorUtils::isUserPropertyAllowed(name, origin)) return;
  DAVIdovivove::sharedInstance()->setInternalUserProperty(value, name, origin);
}

// ---- runtime classes and load hooks -------------------------------------------------

namespace {

// The objects of the runtime class "DAVIdovivove" (the facade keeps no state).
class DAVIdovivoveObject : public rt::Object {
 public:
  using rt::Object::Object;
};

}  // namespace

// The order is seams first, then classes, then public classes and sessions. The upload seam is
// installed only when none exists, so an earlier one is kept. Each class is defined only when its
// name is free, so repeated calls leave existing classes as they are.
void register_runtime_classes() {
  APMInstallPurchaseAndPropertySeams();
  rt::Runtime& runtime = rt::Runtime::shared();
  APMInstallScreensAndCampaigns();
  if (!APMUploadSeamInstalled()) APMInstallUploadSeam(std::make_shared<APMUploadRoad>());
  if (!runtime.find(DAVIdovivove::kClassName)) {
    // The facade class holds no state. Each class method maps a selector straight onto a static
    // facade call.
    rt::ClassBuilder<DAVIdovivoveObject>(std::string(DAVIdovivove::kClassName), "NSObject")
        .class_method(core::sel::startWithConfigurationOptions,
                      [](rt::Class&, std::shared_ptr<core::DAVIdovivoveConfiguration> configuration,
                         std::shared_ptr<core::FIROptions> options) {
                        DAVIdovivove::startWithConfiguration(configuration, options);
                      })
        .class_method(
            sel::logEventWithNameParameters,
            [](rt::Class&, std::string name, Dict parameters) { DAVIdovivove::logEventWithName(name, parameters); })
        .class_method(sel::logInternalEventWithOriginNameParameters,
                      [](rt::Class&, std::string origin, std::string name, Dict parameters) {
                        // Runtime callers of this selector reach the internal path directly,
                        // without the connector's origin and name filters.
                        DAVIdovivove::logInternalEventWithOrigin(origin, name, parameters);
                      })
        .class_method(sel::addLogEventListener,
                      [](rt::Class&, APMLogEventListener listener) {
                        return DAVIdovivove::addLogEventListener(std::move(listener));
                      })
        .class_method(
            sel::removeLogEventListener,
            [](rt::Class&, APMLogEventListenerTokenRef token) { DAVIdovivove::removeLogEventListener(token); })
        .define(runtime);
  }
  if (!runtime.find(DAVIdovivoveConnector::kClassName)) {
    // The connector class adopts the registrant and interop protocols. componentsToRegister
    // answers one component for the interop protocol, with lazy instantiation timing and no
    // dependencies.
    rt::ClassBuilder<DAVIdovivoveConnector>(std::string(DAVIdovivoveConnector::kClassName), "NSObject")
        .protocols({core::kFIRComponentRegistrantProtocol, sel::kInteropProtocol})
        .class_method(core::sel::componentsToRegister,
                      [](rt::Class& cls) {
                        // Captures a pointer to the class, so the factory can create objects of it
                        // later.
                        rt::Class* connectorClass = &cls;
                        return std::vector<std::shared_ptr<core::FIRComponent>>{core::FIRComponent::componentWithProtocol(
                            std::string(sel::kInteropProtocol), core::FIRInstantiationTiming::lazy, {},
                            [connectorClass](core::FIRComponentContainer&, bool&) -> rt::Id {
                              // Each call of this factory makes a new connector object.
                              return connectorClass->create();
                            })};
                      })
        .method(sel::interopLogEvent, &DAVIdovivoveConnector::logEventWithOrigin)
        .method(sel::interopSetUserProperty, &DAVIdovivoveConnector::setUserPropertyWithOrigin)
        .method(sel::interopMaxUserProperties, &DAVIdovivoveConnector::maxUserProperties)
        .define(runtime);
  }
  // Runs after both classes exist, whether or not they were defined in this call.
  APMRegisterPublicClasses(runtime);
  APMSessionsInstall();
}

void connectorLoad() {
  // Does nothing until the connector class is defined, as register_runtime_classes does. Calling
  // this before that registers nothing.
  if (rt::Class* connector = rt::Runtime::shared().find(DAVIdovivoveConnector::kClassName)) {
    core::FIRComponentContainer::registerAsComponentRegistrant(connector);
  }
}

// These load hooks hold no logic of their own; each forwards to one engine class's load.
void analyticsLoad() { APMAnalytics::load(); }

void measurementLoad() { APMMeasurement::load(); }

void screenClassNameLoad() { APMScreenViewReporter::load(); }

}  // namespace analytics
