// The answers event classes: names, payloads and the predefined builders.
#include "kits/answers/events.h"

#include <array>
#include <utility>

#include "kits/host/app_info.h"

namespace kits {

namespace fd = platform::foundation;
using fd::Dict;
using fd::Value;

// Each event gets a fresh UUID string and its construction time. Every payload built below reports
// that identifier under `"eventId"`.
ANSEvent::ANSEvent() : identifier_(FABNewUUIDString()), timestamp_(fd::Date::now()) {}

ANSPredefinedEvent::ANSPredefinedEvent(std::string name, const Dict& custom)
    : predefinedEventName_(std::move(name)), customAttributes_(custom) {}

// Builds four keys: id, `predefined_type` (for example `"sign_up"`), and the custom and predefined
// attribute sets, each flattened through its own `dictionaryRepresentation`.
Dict ANSPredefinedEvent::dictionaryRepresentation() const {
  Dict payload;
  // Sized for exactly the four keys set below.
  payload.reserve(4);
  payload.set("eventId", identifier());
  payload.set("predefined_type", predefinedEventName_);
  payload.set("custom_attributes", customAttributes_.dictionaryRepresentation());
  payload.set("predefined_attributes", predefinedAttributes_.dictionaryRepresentation());
  return payload;
}

// Multi-line form, e.g. `"<ANSPredefinedEvent: login\n"` + predefined attributes + `"\n"` + custom
// attributes + `">"`; predefined attributes come before custom ones.
std::string ANSPredefinedEvent::description() const {
  return "<ANSPredefinedEvent: " + predefinedEventName_ + "\n" + predefinedAttributes_.description() + "\n" +
         customAttributes_.description() + ">";
}

// Each builder fixes the predefined type string and adds its arguments under snake_case keys.
// Custom attributes are taken as given at construction. `success` always goes through
// `addBooleanAttribute`, the rest through `addAttribute` unless it is a price.
std::shared_ptr<ANSPredefinedEvent> ANSPredefinedEvent::signUpEvent(const Value& method, const Value& success,
                                                                    const Dict& custom) {
  std::shared_ptr<ANSPredefinedEvent> e(new ANSPredefinedEvent("sign_up", custom));
  e->predefinedAttributes_.addAttribute(method, "method");
  e->predefinedAttributes_.addBooleanAttribute(success, "success");
  return e;
}

std::shared_ptr<ANSPredefinedEvent> ANSPredefinedEvent::loginEvent(const Value& method, const Value& success,
                                                                   const Dict& custom) {
  // Same attribute shape as `sign_up`; only the type string differs.
  std::shared_ptr<ANSPredefinedEvent> e(new ANSPredefinedEvent("login", custom));
  e->predefinedAttributes_.addAttribute(method, "method");
  e->predefinedAttributes_.addBooleanAttribute(success, "success");
  return e;
}

std::shared_ptr<ANSPredefinedEvent> ANSPredefinedEvent::shareEvent(const Value& method, const Value& contentName,
                                                                   const Value& contentType, const Value& contentId,
                                                                   const Dict& custom) {
  // `rating` below uses the same three content keys; `share` adds `method` in front.
  std::shared_ptr<ANSPredefinedEvent> e(new ANSPredefinedEvent("share", custom));
  e->predefinedAttributes_.addAttribute(method, "method");
  e->predefinedAttributes_.addAttribute(contentName, "content_name");
  e->predefinedAttributes_.addAttribute(contentType, "content_type");
  e->predefinedAttributes_.addAttribute(contentId, "content_id");
  return e;
}

std::shared_ptr<ANSPredefinedEvent> ANSPredefinedEvent::inviteEvent(const Value& method, const Dict& custom) {
  std::shared_ptr<ANSPredefinedEvent> e(new ANSPredefinedEvent("invite", custom));
  e->predefinedAttributes_.addAttribute(method, "method");
  return e;
}

std::shared_ptr<ANSPredefinedEvent> ANSPredefinedEvent::purchaseEvent(const Value& price, const Value& currency,
                                                                      const Value& success, const Value& itemName,
                                                                      const Value& itemType, const Value& itemId,
                                                                      const Dict& custom) {
  std::shared_ptr<ANSPredefinedEvent> e(new ANSPredefinedEvent("purchase", custom));
  // Prices take `addPriceAttribute`, not `addAttribute`. `purchase` and `add_to_cart` store theirs
  // as `item_price`, while `start_checkout` uses `total_price`.
  e->predefinedAttributes_.addPriceAttribute(price, "item_price");
  e->predefinedAttributes_.addAttribute(currency, "currency");
  e->predefinedAttributes_.addBooleanAttribute(success, "success");
  e->predefinedAttributes_.addAttribute(itemName, "item_name");
  e->predefinedAttributes_.addAttribute(itemType, "item_type");
  e->predefinedAttributes_.addAttribute(itemId, "item_id");
  return e;
}

std::shared_ptr<ANSPredefinedEvent> ANSPredefinedEvent::levelStartEvent(const Value& levelName, const Dict& custom) {
  std::shared_ptr<ANSPredefinedEvent> e(new ANSPredefinedEvent("level_start", custom));
  e->predefinedAttributes_.addAttribute(levelName, "level_name");
  return e;
}

std::shared_ptr<ANSPredefinedEvent> ANSPredefinedEvent::levelEndEvent(const Value& levelName, const Value& score,
                                                                      const Value& success, const Dict& custom) {
  std::shared_ptr<ANSPredefinedEvent> e(new ANSPredefinedEvent("level_end", custom));
  e->predefinedAttributes_.addAttribute(levelName, "level_name");
  e->predefinedAttributes_.addAttribute(score, "score");
  e->predefinedAttributes_.addBooleanAttribute(success, "success");
  return e;
}

std::shared_ptr<ANSPredefinedEvent> ANSPredefinedEvent::addToCartEvent(const Value& price, const Value& currency,
                                                                       const Value& itemName, const Value& itemType,
                                                                       const Value& itemId, const Dict& custom) {
  std::shared_ptr<ANSPredefinedEvent> e(new ANSPredefinedEvent("add_to_cart", custom));
  e->predefinedAttributes_.addPriceAttribute(price, "item_price");
  e->predefinedAttributes_.addAttribute(currency, "currency");
  e->predefinedAttributes_.addAttribute(itemName, "item_name");
  e->predefinedAttributes_.addAttribute(itemType, "item_type");
  e->predefinedAttributes_.addAttribute(itemId, "item_id");
  return e;
}

std::shared_ptr<ANSPredefinedEvent> ANSPredefinedEvent::startCheckoutEvent(const Value& totalPrice,
                                                                           const Value& currency,
                                                                           const Value& itemCount,
                                                                           const Dict& custom) {
  std::shared_ptr<ANSPredefinedEvent> e(new ANSPredefinedEvent("start_checkout", custom));
  e->predefinedAttributes_.addPriceAttribute(totalPrice, "total_price");
  e->predefinedAttributes_.addAttribute(currency, "currency");
  // `item_count` is a plain attribute, not a price or boolean.
  e->predefinedAttributes_.addAttribute(itemCount, "item_count");
  return e;
}

std::shared_ptr<ANSPredefinedEvent> ANSPredefinedEvent::ratingEvent(const Value& rating, const Value& contentName,
                                                                    const Value& contentType, const Value& contentId,
                                                                    const Dict& custom) {
  std::shared_ptr<ANSPredefinedEvent> e(new ANSPredefinedEvent("rating", custom));
  e->predefinedAttributes_.addAttribute(rating, "rating");
  e->predefinedAttributes_.addAttribute(contentName, "content_name");
  e->predefinedAttributes_.addAttribute(contentType, "content_type");
  e->predefinedAttributes_.addAttribute(contentId, "content_id");
  return e;
}

std::shared_ptr<ANSPredefinedEvent> ANSPredefinedEvent::contentViewEvent(const Value& contentName,
                                                                         const Value& contentType,
                                                                         const Value& contentId, const Dict& custom) {
  std::shared_ptr<ANSPredefinedEvent> e(new ANSPredefinedEvent("content_view", custom));
  e->predefinedAttributes_.addAttribute(contentName, "content_name");
  e->predefinedAttributes_.addAttribute(contentType, "content_type");
  e->predefinedAttributes_.addAttribute(contentId, "content_id");
  return e;
}

std::shared_ptr<ANSPredefinedEvent> ANSPredefinedEvent::searchEvent(const Value& query, const Dict& custom) {
  std::shared_ptr<ANSPredefinedEvent> e(new ANSPredefinedEvent("search", custom));
  e->predefinedAttributes_.addAttribute(query, "query");
  return e;
}

// The name is optional; an unnamed custom event is still valid and carries only attributes.
ANSCustomEvent::ANSCustomEvent(std::optional<std::string> customEventName, Dict customAttributes)
    : customEventName_(std::move(customEventName)), customAttributes_(std::move(customAttributes)) {}

Dict ANSCustomEvent::dictionaryRepresentation() const {
  Dict payload;
  payload.reserve(3);
  payload.set("eventId", identifier());
  // Without a name, `custom_type` is left out and the payload has two keys. The reserve of 3
  // covers the named case.
  if (customEventName_) payload.set("custom_type", *customEventName_);
  payload.set("custom_attributes", attributesDictionary().dictionaryRepresentation());
  return payload;
}

std::string ANSCustomEvent::description() const {
  // An unnamed event prints as `"<ANSCustomEvent: (null)\n...>"` instead of failing on the empty
  // optional.
  return "<ANSCustomEvent: " + customEventName_.value_or("(null)") + "\n" + attributesDictionary().description() + ">";
}

namespace {

// Maps six application lifecycle notification names to the event names reported in payload-facing
// logs. Order only matters for search time, as each notification name appears once.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kAnswersLifecycleNames = {{
    {"UIApplicationWillTerminateNotification", "app_terminated"},
    {"UIApplicationDidReceiveMemoryWarningNotification", "app_memory_warning"},
    {"UIApplicationWillEnterForegroundNotification", "app_entered_foreground"},
    {"UIApplicationDidEnterBackgroundNotification", "app_entered_background"},
    {"UIApplicationWillResignActiveNotification", "app_became_inactive"},
    {"UIApplicationDidBecomeActiveNotification", "app_became_active"},
}};

}  // namespace

// Linear scan with exact, case-sensitive string comparison against the six entries.
std::string ANSLifecycleEvent::nameFromNotification(std::string_view notificationName) {
  for (const auto& [notification, name] : kAnswersLifecycleNames) {
    if (notification == notificationName) return std::string(name);
  }
  // Any notification outside the table, including an empty name, still yields an event, named
  // `"unknown-notification"`.
  return "unknown-notification";
}

std::shared_ptr<ANSLifecycleEvent> ANSLifecycleEvent::eventWithNotification(std::string_view notificationName) {
  // The name is resolved once here and stored. `triggersFlush` later tests that stored name.
  return std::make_shared<ANSLifecycleEvent>(nameFromNotification(notificationName));
}

std::shared_ptr<ANSLifecycleEvent> ANSLifecycleEvent::installEvent() {
  return std::make_shared<ANSLifecycleEvent>("app_installed");
}

std::shared_ptr<ANSLifecycleEvent> ANSLifecycleEvent::appLaunchedEvent() {
  return std::make_shared<ANSLifecycleEvent>("app_launched");
}

// The lifecycle payload carries only the id; the event's name is not part of this dictionary.
Dict ANSLifecycleEvent::dictionaryRepresentation() const { return Dict{{"eventId", identifier()}}; }

// Only these three names ask for a flush. Entering background or foreground, termination, memory
// warnings, launches and unknown notifications do not.
bool ANSLifecycleEvent::triggersFlush() const {
  return name_ == "app_became_inactive" || name_ == "app_became_active" || name_ == "app_installed";
}

// Exactly two state constants have labels. Every other value falls to `"unknown"`.
std::string ANSCrashEvent::payloadStringForCrashState(std::uint64_t state) {
  if (state == kANSCrashStateForeground) return "foreground";
  if (state == kANSCrashStateBackground) return "background";
  return "unknown";
}

// Two keys: the id and the crash state label from `payloadStringForCrashState`.
Dict ANSCrashEvent::dictionaryRepresentation() const {
  return Dict{{"eventId", identifier()}, {"crash_state", payloadStringForCrashState(crashState_)}};
}

}  // namespace kits
