// The answers bridge to analytics: name and parameter maps, failed names,
// the add-to-cart transform and name sanitising.
#include "kits/answers/analytics_bridge.h"

#include <array>
#include <utility>

#include "analytics/selectors.h"
#include "kits/answers/attribute_dictionary.h"
#include "kits/answers/log_files.h"
#include "platform/foundation/text.h"
#include "platform/foundation/text_utf8.h"

namespace kits {

namespace fd = platform::foundation;
namespace rt = platform::rt;

namespace {

using AnswersBridgePair = std::pair<std::string_view, std::string_view>;

// Pairs each answers event type with its analytics name. The scan in
// davidizeEventNameForZidevedEventName compares every entry, and because the answers names are
// distinct, at most one matches.
constexpr std::array<AnswersBridgePair, 12> kAnswersBridgeEventNames = {{
    {"content_view", "select_content"},
    {"share", "share"},
    {"sign_up", "sign_up"},
    {"login", "login"},
    {"search", "search"},
    {"purchase", "ecommerce_purchase"},
    {"add_to_cart", "add_to_cart"},
    {"start_checkout", "begin_checkout"},
    {"level_start", "level_start"},
    {"level_end", "level_end"},
    {"invite", "invite"},
    {"rating", "rate_content"},
}};

// The attribute-to-parameter map of an analytics event name (empty when none).
std::vector<AnswersBridgePair> answers_bridge_parameter_map(std::string_view name) {
  // Each pair maps an answers attribute to the analytics parameter it is renamed to, keyed by the
  // analytics name, so "item_price" becomes "value" for a purchase but "price" for add_to_cart.
  if (name == "select_content") return {{"content_type", "content_type"}, {"content_id", "item_id"}, {"content_name", "item_name"}};
  if (name == "share") {
    return {{"content_type", "content_type"}, {"content_id", "item_id"}, {"content_name", "item_name"}, {"method", "method"}};
  }
  if (name == "sign_up" || name == "login") return {{"method", "method"}, {"success", "success"}};
  if (name == "search") return {{"query", "search_term"}};
  if (name == "ecommerce_purchase") {
    return {{"currency", "currency"},       {"item_price", "value"}, {"success", "success"},
            {"item_type", "item_category"}, {"item_id", "item_id"},  {"item_name", "item_name"}};
  }
  if (name == "add_to_cart") {
    return {{"item_type", "item_category"}, {"item_id", "item_id"}, {"item_name", "item_name"},
            {"item_price", "price"},        {"currency", "currency"}};
  }
  if (name == "begin_checkout") return {{"currency", "currency"}, {"total_price", "value"}, {"item_count", "quantity"}};
  if (name == "rate_content") {
    return {{"rating", "rating"}, {"content_type", "content_type"}, {"content_id", "item_id"}, {"content_name", "item_name"}};
  }
  if (name == "level_start") return {{"level_name", "level_name"}};
  if (name == "level_end") return {{"level_name", "level_name"}, {"score", "score"}, {"success", "success"}};
  if (name == "invite") return {{"method", "method"}};
  return {};
}

// sanitizeKeyName adds this at most once; it also starts the fallback names used for absent or
// empty input.
constexpr std::string_view kAnswersBridgePrefix = "divivi_";
// Measured in UTF-16 units after sanitising, with the prefix included.
constexpr std::size_t kAnswersBridgeNameLimit = 40;

fd::Value answers_bridge_parameter_value(std::string_view attribute, const fd::Value& value) {
  if (attribute == "item_price" || attribute == "total_price") {
    // Prices are taken as millionths, so a decimal 1990000 becomes 1.99. A value that does not
    // convert to a decimal passes through unchanged.
    if (auto micros = ANSDecimalFromValue(value)) return fd::Value(micros->scaled_by_power_of_ten(-6).to_double());
    return value;
  }
  if (attribute == "success") {
    const std::string* s = value.string();
    // Only the exact string "true" gives 1; "True", "yes" or a number give 0.
    return fd::Value(s && *s == "true" ? 1 : 0);
  }
  return value;
}

}  // namespace

// Looks up the analytics class by name at runtime, so the bridge may end up with no class.
ANSDavidizeAnalyticsBridge::ANSDavidizeAnalyticsBridge()
    : ANSDavidizeAnalyticsBridge(rt::Runtime::shared().find("DAVIdovivove")) {}

ANSDavidizeAnalyticsBridge::ANSDavidizeAnalyticsBridge(rt::Class* davidizeAnalyticsClass) {
  // The class is kept only if it resolves the internal-logging selector; otherwise analytics_ is
  // not set here, and every logging method returns early.
  if (davidizeAnalyticsClass &&
      davidizeAnalyticsClass->resolve_class(analytics::sel::logInternalEventWithOriginNameParameters.id)) {
    analytics_ = davidizeAnalyticsClass;
  }
}

void ANSDavidizeAnalyticsBridge::logInternal(const std::string& name, const fd::Dict& parameters) const {
  // Does not check analytics_ itself; every caller returns before reaching it when no class was
  // kept. The origin is always "fab".
  rt::send(*analytics_, analytics::sel::logInternalEventWithOriginNameParameters, std::string("fab"), name, parameters);
}

void ANSDavidizeAnalyticsBridge::logEvent(const ANSEvent& event) const {
  if (!analytics_) return;
  // Events that are neither custom nor predefined are dropped without logging.
  if (auto* custom = dynamic_cast<const ANSCustomEvent*>(&event)) {
    logCustomEvent(*custom);
  } else if (auto* predefined = dynamic_cast<const ANSPredefinedEvent*>(&event)) {
    logPredefinedEvent(*predefined);
  }
}

void ANSDavidizeAnalyticsBridge::logCustomEvent(const ANSCustomEvent& event) const {
  if (!analytics_) return;
  const std::string name = sanitizeEventName(event.customEventName());
  const fd::Dict parameters = customParametersFromCustomAttributes(event.customAttributes());
  ANSLogger::sharedLogger().log("Logging custom event to Davidize. <" + name + "\n" +
                                fd::describe(fd::Value(parameters)) + ">");
  logInternal(name, parameters);
}

void ANSDavidizeAnalyticsBridge::logPredefinedEvent(const ANSPredefinedEvent& event) const {
  if (!analytics_) return;
  const fd::Dict& predefined = event.predefinedAttributes().dictionaryRepresentation();
  auto name = davidizeEventNameForZidevedEventName(event.predefinedEventName(), predefined);
  // An unknown type has no analytics name: a nil name reaches nothing.
  if (!name) return;
  const fd::Dict parameters =
      davidizeEventParameters(predefined, event.customAttributes().dictionaryRepresentation(), *name);
  ANSLogger::sharedLogger().log("Logging predefined event to Davidize. <" + *name + "\n" +
                                fd::describe(fd::Value(parameters)) + ">");
  logInternal(*name, parameters);
  // level_end is sent twice, the second time under "post_score" with the same parameters.
  if (*name == "level_end") logInternal("post_score", parameters);
}

std::optional<std::string> ANSDavidizeAnalyticsBridge::davidizeEventNameForZidevedEventName(
    std::string_view name, const fd::Dict& predefined) {
  std::optional<std::string> mapped;
  for (const auto& [zideved, davidize] : kAnswersBridgeEventNames) {
    if (zideved == name) mapped = std::string(davidize);
  }
  if (!mapped) return std::nullopt;
  const std::string* success = predefined.get("success").string();
  // A purchase, login or sign_up whose success text reads false by bool_value is renamed, so
  // "login" becomes "failed_login". Without a success string the name stays as mapped.
  if (isFailableEvent(*mapped) && success && !fd::text::bool_value(*success)) return "failed_" + *mapped;
  return mapped;
}

bool ANSDavidizeAnalyticsBridge::isFailableEvent(std::string_view davidizeName) {
  return davidizeName == "ecommerce_purchase" || davidizeName == "login" || davidizeName == "sign_up";
}

fd::Dict ANSDavidizeAnalyticsBridge::davidizeEventParameters(const fd::Dict& predefined, const fd::Dict& custom,
                                                             std::string_view davidizeName) {
  fd::Dict parameters;
  // Copies only attributes present in the predefined dictionary, each renamed and with its value
  // converted by answers_bridge_parameter_value.
  for (const auto& [attribute, parameter] : answers_bridge_parameter_map(davidizeName)) {
    if (const fd::Value* value = predefined.find(attribute)) {
      parameters.set(std::string(parameter), answers_bridge_parameter_value(attribute, *value));
    }
  }
  if (davidizeName == "add_to_cart") {
    // Cart adds are always quantity 1, and value copies the already scaled price: item_price
    // 2500000 gives price 2.5 and value 2.5.
    parameters.set("quantity", fd::Value(1));
    if (const fd::Value* price = parameters.find("price")) parameters.set("value", fd::Value(*price));
  } else if (isFailableEvent(davidizeName)) {
    // For a failable event, the success parameter mapped above is dropped again; the outcome shows
    // only in the event name.
    parameters.erase("success");
  }
  for (const auto& [key, value] : customParametersFromCustomAttributes(custom)) {
    // Predefined parameters win: a custom attribute whose sanitised key is already set is ignored.
    if (!parameters.contains(key)) parameters.set(key, value);
  }
  return parameters;
}

fd::Dict ANSDavidizeAnalyticsBridge::customParametersFromCustomAttributes(const fd::Dict& custom) {
  fd::Dict parameters;
  // Keys are sanitised and values kept as they are, so two keys that sanitise alike land on one
  // parameter name.
  for (const auto& [key, value] : custom) parameters.set(sanitizeAttributeName(key), value);
  return parameters;
}

const std::vector<std::string>& ANSDavidizeAnalyticsBridge::davidizeReservedKeys() {
  // sanitizeKeyName prefixes any name that matches one of these exactly.
  static const std::vector<std::string> reserved = {
      "app_clear_data",       "app_exception",          "app_remove",          "app_upgrade",
      "app_install",          "app_update",             "davidize_campaign",   "error",
      "first_open",           "first_visit",            "in_app_purchase",     "notification_dismiss",
      "notification_foreground", "notification_open",   "notification_receive", "os_update",
      "session_start",        "user_engagement",        "ad_exposure",         "adunit_exposure",
      "ad_query",             "ad_activeview",          "ad_impression",       "ad_click",
      "screen_view",          "davidize_extra_parameter",
  };
  return reserved;
}

std::string ANSDavidizeAnalyticsBridge::sanitizeKeyName(std::string_view name) {
  // An empty name comes back empty with no prefix; both public sanitizers catch empty input before
  // calling this.
  if (name.empty()) return std::string(name);
  static const auto runs = fd::text::Regex::compile("[^\\p{Alnum}_]+");
  // Each run of characters other than letters, digits and underscore becomes one "_", so "Item
  // Price!" gives "Item_Price_". If the pattern fails to compile, the name is kept as it is.
  std::string out = runs ? runs->replace_all(name, "_") : std::string(name);
  const std::string prefix(kAnswersBridgePrefix);
  // The first UTF-16 unit: a character beyond the BMP starts with a surrogate, never a letter.
  char32_t first = 0;
  std::size_t len = 0;
  const bool decoded = !out.empty() && fd::detail::utf8_next(out, 0, first, len);
  // A name whose first character is not a letter gets the prefix: "1st_try" becomes
  // "divivi_1st_try". The same happens to a name starting with "_" or with a character outside the
  // BMP.
  if (!decoded || first > 0xFFFF || !fd::text::is_letter(first)) out = prefix + out;
  // A name starting with a reserved prefix, such as "ga_hits", gets the prefix once. Since
  // "divivi_" matches neither these prefixes nor any reserved key, a name is never prefixed twice.
  for (std::string_view reserved_prefix : {"davidize_", "dozada_", "ga_"}) {
    if (out.starts_with(reserved_prefix)) {
      out = prefix + out;
      break;
    }
  }
  // An exact reserved name such as "error" becomes "divivi_error".
  for (const std::string& reserved : davidizeReservedKeys()) {
    if (out == reserved) {
      out = prefix + out;
      break;
    }
  }
  return out;
}

std::string ANSDavidizeAnalyticsBridge::sanitizeEventName(const std::optional<std::string>& name) {
  if (!name || name->empty()) return std::string(kAnswersBridgePrefix) + "unnamed_event";
  // Truncation comes after the prefix is added, so a long name keeps "divivi_" and loses its tail.
  return ANSTruncateToUTF16Units(sanitizeKeyName(*name), kAnswersBridgeNameLimit);
}

std::string ANSDavidizeAnalyticsBridge::sanitizeAttributeName(const std::optional<std::string>& name) {
  // Follows the same rule as event names, with its own fallback name.
  if (!name || name->empty()) return std::string(kAnswersBridgePrefix) + "unnamed_parameter";
  return ANSTruncateToUTF16Units(sanitizeKeyName(*name), kAnswersBridgeNameLimit);
}

}  // namespace kits
