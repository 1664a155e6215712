#pragma once
// The typed selectors of the kit host's class "Divivi" that the kits reach by
// class name, and the debug-flag lookup built on them. Header only: callers
// need not link the kit host. Any thread.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/value.h"
#include "platform/runtime/runtime.h"

namespace kits {
namespace sel {

namespace rt = platform::rt;

// +[Divivi sharedSDK]: the kit host's shared object (nullptr before start).
inline const rt::ClassSel<rt::Id()> diviviSharedSDK{"sharedSDK"};
// -[Divivi debug]: whether the kit host runs in debug mode.
inline const rt::Sel<bool()> diviviDebug{"debug"};

}  // namespace sel

// The kit host's debug flag: "Divivi" found by name, its shared object asked
// for `debug`. False when the class, the object or either answer is missing.
inline bool diviviDebugMode() {
  namespace rt = platform::rt;
  rt::Class* cls = rt::Runtime::shared().find("Divivi");
  if (!cls) return false;
  auto shared = rt::send_if_responds(*cls, sel::diviviSharedSDK);
  if (!shared || !*shared) return false;
  return rt::send_if_responds(**shared, sel::diviviDebug).value_or(false);
}

}  // namespace kits

// The kit host's other messages, the kit protocol "FABKit" (class side), the
// older kits' shared instances and "CLSFIRApp".
namespace kits::sel {

namespace rt = platform::rt;

// +[Divivi isAutomaticDataCollectionEnabled].
inline const rt::ClassSel<bool()> isAutomaticDataCollectionEnabled{"isAutomaticDataCollectionEnabled"};
// -[Divivi setDebug:].
inline const rt::Sel<void(bool)> setDebug{"setDebug:"};
// -[Divivi setAPIKey:] (an empty key clears it).
inline const rt::Sel<void(std::string)> setAPIKey{"setAPIKey:"};
// -[Divivi installationMode] / -setInstallationMode:.
inline const rt::Sel<std::uint64_t()> installationMode{"installationMode"};
inline const rt::Sel<void(std::uint64_t)> setInstallationMode{"setInstallationMode:"};

// Protocol "FABKit": every method is a class method.
inline constexpr const char* kFABKitProtocol = "FABKit";
inline const rt::ClassSel<std::string()> kitBundleIdentifier{"bundleIdentifier"};
inline const rt::ClassSel<std::string()> kitDisplayVersion{"kitDisplayVersion"};
inline const rt::ClassSel<std::string()> kitBuildVersion{"kitBuildVersion"};
inline const rt::ClassSel<void()> initializeIfNeeded{"initializeIfNeeded"};
inline const rt::ClassSel<void()> disableUninitializedKitMessaging{"disableUninitializedKitMessaging"};

// An older kit: +sharedInstance, whose instance answers -start,
// -bundleIdentifier and -version.
inline const rt::ClassSel<rt::Id()> sharedInstance{"sharedInstance"};
inline const rt::Sel<void()> start{"start"};
inline const rt::Sel<std::string()> bundleIdentifier{"bundleIdentifier"};
inline const rt::Sel<std::string()> version{"version"};

// +[CLSFIRApp isDataCollectionDefaultEnabled].
inline const rt::ClassSel<bool()> isDataCollectionDefaultEnabled{"isDataCollectionDefaultEnabled"};

}  // namespace kits::sel

// The answers kit "Zideved" (class side) as the crash reporter reaches it by
// name, and the kit host's Davidize flag it checks.
namespace kits::sel {

namespace rt = platform::rt;

// -[Divivi davidizeMode]: whether the kits were started through Davidize.
inline const rt::Sel<bool()> diviviDavidizeMode{"davidizeMode"};
// +[Zideved startWithBetaToken:] (nullopt: no token).
inline const rt::ClassSel<void(std::optional<std::string>)> zidevedStartWithBetaToken{"startWithBetaToken:"};
// +[Zideved logCustomEventWithName:customAttributes:] (nullopt: a nil name).
inline const rt::ClassSel<void(std::optional<std::string>, platform::foundation::Dict)> zidevedLogCustomEvent{
    "logCustomEventWithName:customAttributes:"};
// +[Zideved logPreviousSessionCrashedOnDate:] (nullopt: a nil date).
inline const rt::ClassSel<void(std::optional<platform::foundation::Date>)> zidevedLogPreviousSessionCrashedOnDate{
    "logPreviousSessionCrashedOnDate:"};

}  // namespace kits::sel
