#pragma once
// The typed selectors of the analytics classes that other parts reach by
// class name ("DAVIdovivove", "DAVIdovivoveConnector",
// "APMAppDelegateInterceptor"), of the attribution client "ADClient", and the
// block types they carry. Header only:
// callers need not link the analytics library.
// Constants: any thread. A message runs on the thread that sends it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/runtime/runtime.h"

namespace analytics {

class APMEvent;
class APMLogEventListenerToken;
class APMUserAttribute;
class APMConditionalUserProperty;

// A log-event listener: told of each event that reaches the engine through
// the listener road (name, parameters, origin through the event).
using APMLogEventListener = std::function<void(const std::shared_ptr<APMEvent>& event)>;
using APMLogEventListenerTokenRef = std::shared_ptr<APMLogEventListenerToken>;

namespace sel {

namespace rt = platform::rt;

// +[DAVIdovivove logEventWithName:parameters:] (push's analytics bridge): event name, string parameters.
inline const rt::ClassSel<void(std::string, platform::foundation::Dict)> logEventWithNameParameters{
    "logEventWithName:parameters:"};
// +[DAVIdovivove logInternalEventWithOrigin:name:parameters:] (the crash reporter, the kit host).
inline const rt::ClassSel<void(std::string, std::string, platform::foundation::Dict)> logInternalEventWithOriginNameParameters{
    "logInternalEventWithOrigin:name:parameters:"};
// +[DAVIdovivove addLogEventListener:]: the listener's token (nullptr for no listener).
inline const rt::ClassSel<APMLogEventListenerTokenRef(APMLogEventListener)> addLogEventListener{"addLogEventListener:"};
// +[DAVIdovivove removeLogEventListener:].
inline const rt::ClassSel<void(APMLogEventListenerTokenRef)> removeLogEventListener{"removeLogEventListener:"};
// +[APMAppDelegateInterceptor sharedInstance]: the interceptor the entry registers with the delegate proxy.
inline const rt::ClassSel<rt::Id()> interceptorSharedInstance{"sharedInstance"};

// The public engine classes ("FIRAMeasurement" and the others of
// analytics/facade/public_classes.h). +sharedInstance: an object standing for
// the engine class's shared instance (nil when there is none).
inline const rt::ClassSel<rt::Id()> publicSharedInstance{"sharedInstance"};
// -[FIRAMeasurement userAttributeWithName:callback:]: the stored user attribute or nullptr, on the worker queue.
inline const rt::Sel<void(std::string, std::function<void(std::shared_ptr<APMUserAttribute>)>)>
    measurementUserAttributeWithName{"userAttributeWithName:callback:"};
// -[FIRAAdExposureReporter beginAdUnitExposure:] and -endAdUnitExposure:.
inline const rt::Sel<void(std::string)> adExposureBeginAdUnitExposure{"beginAdUnitExposure:"};
inline const rt::Sel<void(std::string)> adExposureEndAdUnitExposure{"endAdUnitExposure:"};
// -[FIRAScreenViewReporter isAppActive].
inline const rt::Sel<bool()> screenViewIsAppActive{"isAppActive"};
// -[FIRASessionReporter isReportingEnabled], -isSessionExpired, -minimumSessionInterval, -timeoutSessionInterval.
inline const rt::Sel<bool()> sessionIsReportingEnabled{"isReportingEnabled"};
inline const rt::Sel<bool()> sessionIsSessionExpired{"isSessionExpired"};
inline const rt::Sel<double()> sessionMinimumSessionInterval{"minimumSessionInterval"};
inline const rt::Sel<double()> sessionTimeoutSessionInterval{"timeoutSessionInterval"};
// -[FIRAConditionalUserProperty name] and -setName: (the record's other fields through its object's target()).
inline const rt::Sel<std::string()> conditionalPropertyName{"name"};
inline const rt::Sel<void(std::string)> conditionalPropertySetName{"setName:"};
// FIRAConditionalUserPropertyController: set (a nil value clears), clear, query.
inline const rt::Sel<void(std::shared_ptr<APMConditionalUserProperty>, std::string)> conditionalSetProperty{
    "setConditionalUserProperty:forName:"};
inline const rt::Sel<void(std::shared_ptr<APMEvent>, std::string)> conditionalClearProperty{
    "clearConditionalUserPropertyWithClearEvent:forName:"};
inline const rt::Sel<std::optional<std::vector<std::shared_ptr<APMConditionalUserProperty>>>(
    platform::foundation::Value, platform::foundation::Value)>
    conditionalPropertiesWithNamePrefix{"conditionalUserPropertiesWithNamePrefix:filterByOrigin:"};

// The platform's advertising attribution client "ADClient", found by name.
// +[ADClient sharedClient]: the shared client.
inline const rt::ClassSel<rt::Id()> adClientSharedClient{"sharedClient"};
// Attribution details (a dictionary whose first value is the details
// dictionary) or an error.
using APMAttributionDetailsHandler = std::function<void(std::optional<platform::foundation::Dict> details,
                                                        std::optional<platform::foundation::Error> error)>;
inline const rt::Sel<void(APMAttributionDetailsHandler)> adClientRequestAttributionDetails{
    "requestAttributionDetailsWithBlock:"};
// Purchase date and impression date, each absent when unknown.
using APMAdConversionDetailsHandler = std::function<void(std::optional<platform::foundation::Date> purchaseDate,
                                                         std::optional<platform::foundation::Date> impressionDate)>;
inline const rt::Sel<void(APMAdConversionDetailsHandler)> adClientLookupAdConversionDetails{
    "lookupAdConversionDetails:"};
// Whether the installation is attributed to an ad.
using APMInstallationAttributionHandler = std::function<void(bool attributed)>;
inline const rt::Sel<void(APMInstallationAttributionHandler)> adClientDetermineAppInstallationAttribution{
    "determineAppInstallationAttributionWithCompletionHandler:"};

// The interop protocol "DAVIdovivoveInterop" of the connector's instances.
inline constexpr std::string_view kInteropProtocol = "DAVIdovivoveInterop";
inline const rt::Sel<void(std::string, std::string, platform::foundation::Dict)> interopLogEvent{
    "logEventWithOrigin:name:parameters:"};
inline const rt::Sel<void(std::string, std::string, platform::foundation::Value)> interopSetUserProperty{
    "setUserPropertyWithOrigin:name:value:"};
inline const rt::Sel<std::int64_t(std::string)> interopMaxUserProperties{"maxUserProperties:"};

}  // namespace sel
}  // namespace analytics
