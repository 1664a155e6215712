// The core's preferences store over os::Preferences.
#include "core/user_defaults/user_defaults.h"

#include <chrono>

#include "core/logger/message_code.h"
#include "core/logger/utilities_logger.h"
#include "platform/dispatch/run_loop.h"
#include "platform/os/preferences.h"

namespace core {

namespace {

namespace foundation = platform::foundation;
using platform::os::Preferences;

constexpr std::string_view kUserDefaultsService = "[DozadaUtilities/UserDefaults]";
constexpr std::string_view kSynchronizeRequest = "synchronize";

// Null and object kinds are refused outright; every other kind still has to pass is_property_list,
// so the kind alone does not make a value acceptable.
bool isValidValue(const foundation::Value& value) {
  using Kind = foundation::Value::Kind;
  switch (value.kind()) {
    case Kind::boolean:
    case Kind::integer:
    case Kind::real:
    case Kind::string:
    case Kind::data:
    case Kind::date:
    case Kind::array:
    case Kind::dict: return platform::os::is_property_list(value);
    case Kind::null:
    case Kind::object: break;
  }
  // Reached for null, object, and any kind value outside the listed enumerators.
  return false;
}

// Takes the domain by name rather than a store, so a delayed call needs nothing but this string; a
// failure is only logged and never reported to the caller.
void synchronizeDomain(const std::string& domain) {
  if (!Preferences::shared().app_synchronize(domain)) {
    GULLogErrorMessage(kUserDefaultsService, false, GULMessageCode("I-GUL", 4), "Cannot synchronize user defaults to disk");
  }
}

}  // namespace

GULUserDefaults& GULUserDefaults::standardUserDefaults() {
  // Allocated once and never deleted, so the shared store is never destroyed, even during static
  // destruction at exit; C++ runs this initialiser only once, even when the first calls race.
  static GULUserDefaults* shared = new GULUserDefaults();
  return *shared;
}

// An empty suite name falls back the same way as nullopt, so both name the current application's
// domain.
GULUserDefaults::GULUserDefaults(std::optional<std::string_view> suiteName)
    : appNameRef_(suiteName && !suiteName->empty() ? std::string(*suiteName)
                                                   : std::string(Preferences::current_application)) {}

GULUserDefaults::~GULUserDefaults() {
  platform::dispatch::RunLoop::current().cancel_perform_requests(this, kSynchronizeRequest);
}

std::optional<foundation::Value> GULUserDefaults::objectForKey(std::string_view key) const {
  if (key.empty()) {
    GULLogWarningMessage("<DozadaUtilities>", false, GULMessageCode("I-GUL", 1),
                         "Cannot get object for invalid user default key.");
    return std::nullopt;
  }
  // Reads from the platform on every call; this class caches nothing.
  return Preferences::shared().copy_app_value(key, appNameRef_);
}

void GULUserDefaults::setObject(std::optional<foundation::Value> value, std::string_view key) {
  if (key.empty()) {
    GULLogWarningMessage(kUserDefaultsService, false, GULMessageCode("I-GUL", 2),
                         "Cannot set object for invalid user default key.");
    return;
  }
  // A nullopt value skips validation and is passed on to set_app_value, which removes the key.
  if (value && !isValidValue(*value)) {
    GULLogWarningMessage(kUserDefaultsService, false, GULMessageCode("I-GUL", 3),
                         "Cannot set invalid object to user defaults. Must be a string, number, array, dictionary, "
                         "date, or data. Value: " +
                             foundation::describe(*value));
    return;
  }
  Preferences::shared().set_app_value(key, std::move(value), appNameRef_);
  // Every accepted write restarts the one-second delay, so a burst of writes ends in one
  // synchronize a second after the last of them.
  scheduleSynchronize();
}

// Writes at once but leaves any scheduled request in place, so that request still runs later.
void GULUserDefaults::synchronize() { synchronizeDomain(appNameRef_); }

void GULUserDefaults::clearAllData() {
  auto& preferences = Preferences::shared();
  // The key list is copied before any removal, so the loop never walks a list that it is changing.
  const auto keys = preferences.copy_key_list(appNameRef_);
  // An empty domain returns early without scheduling a synchronize.
  if (keys.empty()) return;
  for (const auto& key : keys) preferences.set_app_value(key, std::nullopt, appNameRef_);
  scheduleSynchronize();
}

void GULUserDefaults::scheduleSynchronize() {
  auto& loop = platform::dispatch::RunLoop::current();
  // Cancelling first keeps at most one pending request for this store on this loop.
  loop.cancel_perform_requests(this, kSynchronizeRequest);
  // The request carries the domain, not the store, so a store gone by then
  // on another thread is never touched.
  loop.perform_after(this, kSynchronizeRequest, std::chrono::seconds(1),
                     [domain = appNameRef_] { synchronizeDomain(domain); });
}

}  // namespace core
