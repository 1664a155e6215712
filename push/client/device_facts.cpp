// Device facts for the registration record: the network status and the
// build's release mode read from the embedded provisioning profile.
#include "push/client/device_facts.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "platform/base/guarded_slot.h"
#include "platform/foundation/plist.h"
#include "platform/net/reachability.h"
#include "platform/os/bundle.h"
#include "platform/os/file_manager.h"
#include "push/client/log.h"

namespace push {

namespace flags = platform::net::reach_flags;

// Returns nullptr both for a null address and when the platform has no reachability object for it;
// otherwise the new object owns that platform object, which every status query below reads.
std::shared_ptr<RerAvirorReachability> RerAvirorReachability::reachabilityWithAddress(const void* address) {
  if (!address) return nullptr;
  auto ref = platform::net::Reachability::for_address(*static_cast<const sockaddr*>(address));
  if (!ref) return nullptr;
  auto reachability = std::make_shared<RerAvirorReachability>();
  reachability->reachabilityRef_ = std::move(ref);
  return reachability;
}

// memset zeroes the port, the address and any padding, so only the family is set; nullptr comes
// back only when reachabilityWithAddress fails for this address.
std::shared_ptr<RerAvirorReachability> RerAvirorReachability::reachabilityForInternetConnection() {
  sockaddr_in zero;
  std::memset(&zero, 0, sizeof zero);
  zero.sin_family = AF_INET;
  return reachabilityWithAddress(&zero);
}

// Later checks overwrite earlier ones, so WWAN beats Wi-Fi. Example: reachable |
// connection_required | connection_on_traffic without intervention_required: the first check
// leaves NotReachable and the on-demand/on-traffic check gives ReachableViaWiFi; adding is_wwan
// makes it ReachableViaWWAN. Reachable with connection_required and intervention_required stays
// NotReachable.
NetworkStatus RerAvirorReachability::networkStatusForFlags(std::uint32_t f) {
  if (!(f & flags::reachable)) return NotReachable;
  NetworkStatus status = NotReachable;
  if (!(f & flags::connection_required)) status = ReachableViaWiFi;
  if ((f & (flags::connection_on_demand | flags::connection_on_traffic)) && !(f & flags::intervention_required))
    status = ReachableViaWiFi;
  if (f & flags::is_wwan) status = ReachableViaWWAN;
  return status;
}

// Wi-Fi only for a route that is both reachable and direct; a reachable route that is not direct
// is NotReachable.
NetworkStatus RerAvirorReachability::localWiFiStatusForFlags(std::uint32_t f) {
  return (f & flags::reachable) && (f & flags::is_direct) ? ReachableViaWiFi : NotReachable;
}

// No platform object and unreadable flags both count as NotReachable; alwaysReturnLocalWiFiStatus
// picks which reading of the flags applies.
NetworkStatus RerAvirorReachability::currentReachabilityStatus() const {
  if (!reachabilityRef_) return NotReachable;
  const auto f = reachabilityRef_->flags();
  if (!f) return NotReachable;
  return alwaysReturnLocalWiFiStatus ? localWiFiStatusForFlags(*f) : networkStatusForFlags(*f);
}

// Gives false, not true, when there is no platform object or the flags cannot be read.
bool RerAvirorReachability::connectionRequired() const {
  if (!reachabilityRef_) return false;
  const auto f = reachabilityRef_->flags();
  return f && (*f & flags::connection_required);
}

// Builds a fresh reachability object on every call. Only ReachableViaWiFi gives 0; WWAN,
// NotReachable and a failed object all give 1.
std::int64_t getNetType() {
  auto reachability = RerAvirorReachability::reachabilityForInternetConnection();
  return reachability && reachability->currentReachabilityStatus() == ReachableViaWiFi ? 0 : 1;
}

namespace {
// Never destroyed: registration may read the profile while the process exits.
platform::GuardedSlot<std::optional<foundation::Dict>>& profileSlot() {
  static platform::GuardedSlot<std::optional<foundation::Dict>> slot;
  return slot;
}
}  // namespace

void RerAvirorMobileProvision::logInvalidMobileProvisionError(std::string_view message) {
  writeLogLine(kLogError, message);
}

// The next getMobileProvision call reads and parses the profile file again.
void RerAvirorMobileProvision::clearCache() { profileSlot().set(std::nullopt); }

// Only a parsed dictionary is cached. The empty result for a bundle without the resource and every
// nullopt failure are not stored, so later calls look the path up again and retry.
std::optional<foundation::Dict> RerAvirorMobileProvision::getMobileProvision() {
  if (auto cached = profileSlot().get()) return cached;
  const auto path = platform::os::Bundle::main().path_for_resource("embedded", "mobileprovision");
  if (!path) return foundation::Dict{};
  const auto bytes = platform::os::FileManager::shared().read(*path);
  if (!bytes) return std::nullopt;
  // ISO Latin-1 maps each byte to one character, so the scan works on the bytes.
  const std::string text(bytes->begin(), bytes->end());
  // The plist text sits among other bytes in the file; it is cut out between the first "<plist"
  // and the first "</plist>" after it.
  const auto begin = text.find("<plist");
  if (begin == std::string::npos) {
    logInvalidMobileProvisionError("unable to find beginning of plist");
    return std::nullopt;
  }
  const auto end = text.find("</plist>", begin);
  if (end == std::string::npos) {
    logInvalidMobileProvisionError("unable to find end of plist");
    return std::nullopt;
  }
  // substr stops before the closing tag, so the tag is appended back. Example: begin 40 and end
  // 1000 give the 960 characters from 40, then the 8-character tag.
  const std::string plistText = text.substr(begin, end - begin) + "</plist>";
  auto parsed = foundation::plist::parse(foundation::to_bytes(plistText));
  if (!parsed) {
    logInvalidMobileProvisionError("error parsing extracted plist - " + parsed.error().description());
    return std::nullopt;
  }
  // A plist whose top-level value is not a dictionary parses without error but yields no dict, and
  // is rejected here.
  const auto* dict = parsed.value().dict();
  if (!dict) {
    logInvalidMobileProvisionError("error parsing extracted plist - (null)");
    return std::nullopt;
  }
  // Stored before returning, so later calls take the cached branch at the top.
  profileSlot().set(*dict);
  return *dict;
}

// The order of checks decides the mode: no readable profile is Unknown; an empty dictionary (no
// profile in the bundle) counts as the store build; a profile that provisions all devices is
// Enterprise even when its aps-environment is development; only then is development checked, and
// anything else is the store.
UIApplicationReleaseMode RerAvirorMobileProvision::releaseMode() {
  const auto profile = getMobileProvision();
  if (!profile) {
    writeLogLine(kLogDebug, "mobileProvision not found");
    return UIApplicationReleaseUnknown;
  }
  writeLogLine(kLogDebug, "mobileProvision: " + foundation::describe(foundation::Value(*profile)));
  if (profile->empty()) return UIApplicationReleaseAppStore;
  if (profile->get("ProvisionsAllDevices").as_bool().value_or(false)) return UIApplicationReleaseEnterprise;
  const auto& entitlements = profile->get("Entitlements");
  if (entitlements["aps-environment"] == foundation::Value("development")) return UIApplicationReleaseDev;
  return UIApplicationReleaseAppStore;
}

// The class is looked up by name at run time. A missing or null manager gives nullopt; a manager
// that does not answer the tracking question, or answers false, gives "OptedOut" before the
// identifier is asked for.
std::optional<std::string> advertisingIdentifierText() {
  namespace rt = platform::rt;
  rt::Class* cls = rt::Runtime::shared().find("ASIdentifierManager");
  if (!cls) return std::nullopt;
  auto manager = rt::send_if_responds(*cls, device_sel::sharedManager);
  if (!manager || !*manager) return std::nullopt;
  auto enabled = rt::send_if_responds(**manager, device_sel::advertisingTrackingEnabled);
  if (!enabled || !*enabled) return std::string("OptedOut");
  auto identifier = rt::send_if_responds(**manager, device_sel::advertisingIdentifier);
  if (!identifier) return std::nullopt;
  return identifier->string();
}

// A new info object is made on each call; a missing or null provider, or a missing or null name,
// gives nullopt.
std::optional<std::string> carrierNameText() {
  namespace rt = platform::rt;
  rt::Class* cls = rt::Runtime::shared().find("CTTelephonyNetworkInfo");
  if (!cls) return std::nullopt;
  rt::Id info = cls->create();
  if (!info) return std::nullopt;
  auto provider = rt::send_if_responds(*info, device_sel::subscriberCellularProvider);
  if (!provider || !*provider) return std::nullopt;
  auto name = rt::send_if_responds(**provider, device_sel::carrierName);
  if (!name || !*name) return std::nullopt;
  return **name;
}

}  // namespace push
