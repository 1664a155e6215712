// The public-name tables and the debug descriptions built on them.
#include "analytics/model/name_tables.h"

#include <algorithm>
#include <vector>

#include "analytics/model/event_parameters.h"
#include "analytics/model/value.h"
#include "analytics/monitor/monitor.h"
#include "platform/foundation/text.h"
#include "platform/runtime/runtime.h"

namespace analytics {

namespace fnd = platform::foundation;

// Holds three static tables that map public names (keys) to short underscore codes (values), one
// each for events, event parameters and user properties, and builds debug text from them. The
// validator refuses event and user property keys as public names. The description functions search
// the values in reverse, turning a code such as "_vs" into "screen_view (_vs)". That reverse
// lookup is a linear scan and runs only when the monitor is in debug mode and the runtime finds
// its named entry; otherwise names print as given. APMParametersDescription adds error-code names
// and prints a sorted parameter dictionary.
const fnd::Dict& APMEventNameTable() {
  // Function-local static: C++ builds it once, with thread-safe initialization, on the first call,
  // and every later call shares it, so the returned reference stays valid for the program's life.
  static const fnd::Dict table{
      {"adunit_exposure", "_xu"},   {"ad_activeview", "_aa"},        {"ad_click", "_ac"},
      {"ad_exposure", "_xa"},       {"ad_impression", "_ai"},        {"ad_query", "_aq"},
      {"ad_reward", "_ar"},         {"app_clear_data", "_cd"},       {"app_exception", "_ae"},
      {"app_remove", "_ui"},        {"app_update", "_au"},           {"error", "_err"},
      {"davidize_campaign", "_cmp"}, {"first_open", "_f"},           {"ga_extra_parameter", "_ep"},
      {"in_app_purchase", "_iap"},  {"notification_dismiss", "_nd"}, {"notification_foreground", "_nf"},
      {"notification_open", "_no"}, {"notification_receive", "_nr"}, {"os_update", "_ou"},
      {"screen_view", "_vs"},       {"session_start", "_s"},         {"user_engagement", "_e"},
  };
  return table;
}

const fnd::Dict& APMParameterNameTable() {
  // The parameter-name check tests only reserved prefixes and never looks up these keys; this
  // table feeds the reverse lookup in descriptions.
  static const fnd::Dict table{
      {"ad_event_id", "_aeid"},
      {"ad_unit_id", "_ai"},
      {"deferred_analytics_collection", "_dac"},
      {"engagement_time_msec", "_et"},
      {"exposure_time", "_xt"},
      {"davidize_conversion", "_c"},
      {"davidize_debug", "_dbg"},
      {"davidize_error", "_err"},
      {"davidize_error_length", "_el"},
      {"davidize_error_value", "_ev"},
      {"davidize_event_origin", "_o"},
      {"davidize_previous_class", "_pc"},
      {"davidize_previous_id", "_pi"},
      {"davidize_previous_screen", "_pn"},
      {"davidize_realtime", "_r"},
      {"davidize_screen", "_sn"},
      {"davidize_screen_class", "_sc"},
      {"davidize_screen_id", "_si"},
      {"ga_event_id", "_eid"},
      {"ga_event_name", "_en"},
      {"ga_extra_params_ct", "_epc"},
      {"ga_group_name", "_gn"},
      {"ga_index", "_i"},
      {"ga_list_length", "_ll"},
      {"message_id", "_nmid"},
      {"message_name", "_nmn"},
      {"message_time", "_nmt"},
      {"message_device_time", "_ndt"},
      {"previous_app_version", "_pv"},
      {"previous_first_open_count", "_pfo"},
      {"previous_ruv_app_id", "_pgmp"},
      {"previous_os_version", "_po"},
      {"session_id", "_sid"},
      {"session_number", "_sno"},
      {"topic", "_nt"},
      {"update_with_analytics", "_uwa"},
  };
  return table;
}

const fnd::Dict& APMUserPropertyNameTable() {
  // Keys here are refused as public user property names; "user_id" maps to "_id", the one name the
  // validator lets hold values of up to 256 code points.
  static const fnd::Dict table{
      {"davidize_last_notification", "_ln"}, {"first_open_after_install", "_fi"}, {"first_open_time", "_fot"},
      {"last_deep_link_referrer", "_ldl"},   {"lifetime_user_engagement", "_lte"}, {"user_id", "_id"},
  };
  return table;
}

namespace {

// Both conditions are tested on every call, so switching debug mode takes effect on the next
// description; && short-circuits, so the runtime lookup runs only in debug mode.
bool debugFormsShown() {
  return APMMonitor::shared().isDebugModeEnabled() &&
         platform::rt::Runtime::shared().find("DAVIdovivove") != nullptr;
}

// Formats "public (code)", e.g. ("session_id", "_sid") gives "session_id (_sid)".
std::string pairText(std::string_view publicName, std::string_view name) {
  return std::string(publicName) + " (" + std::string(name) + ")";
}

}  // namespace

// Exits in order: a non-string gets the generic description; empty text, an empty table or a name
// APMIsPublicName accepts comes back unchanged; then, only in debug form, the first entry whose
// value equals the text supplies the public name. An unmatched code such as "_zz" comes back
// unchanged.
std::string APMPublicNameDescription(const fnd::Value& name, const fnd::Dict& table) {
  if (!name.is_string()) return fnd::describe(name);
  const std::string& text = *name.string();
  if (text.empty() || table.empty() || APMIsPublicName(name)) return text;
  if (!debugFormsShown()) return text;
  for (const auto& [publicName, code] : table) {
    if (code.is_string() && *code.string() == text) return pairText(publicName, text);
  }
  return text;
}

std::string APMPublicEventNameDescription(const fnd::Value& name) {
  return APMPublicNameDescription(name, APMEventNameTable());
}

std::string APMPublicParameterNameDescription(const fnd::Value& name) {
  return APMPublicNameDescription(name, APMParameterNameTable());
}

std::string APMPublicUserPropertyNameDescription(const fnd::Value& name) {
  // Experiment properties are matched by prefix before any table lookup and regardless of debug
  // mode: "_exp_42" becomes "experiment_id (_exp_42)".
  if (name.is_string() && name.string()->starts_with("_exp_")) return pairText("experiment_id", *name.string());
  return APMPublicNameDescription(name, APMUserPropertyNameTable());
}

std::string APMParametersDescription(const fnd::Value& parameters) {
  // Outside debug mode, or for anything but a dictionary, falls back to the generic description
  // with no renaming or sorting.
  if (!APMMonitor::shared().isDebugModeEnabled() || !parameters.is_dict()) return fnd::describe(parameters);
  std::vector<std::string> lines;
  for (const auto& [key, value] : *parameters.dict()) {
    std::string shown = fnd::describe(value);
    const APMValueRef apmValue = APMValueFrom(value);
    // An "_err" entry holding an int64 APMValue shows its error-code name when one is known, as
    // "name (3)", and otherwise the bare number; all other values keep the generic description.
    if (key == "_err" && apmValue && apmValue->isInt64()) {
      const std::int64_t code = apmValue->int64Value();
      const auto& names = APMErrorCodeNames();
      const auto found = names.find(code);
      shown = found != names.end() ? pairText(found->second, std::to_string(code)) : std::to_string(code);
    }
    // Each line carries its own indentation and terminator, so sorting whole lines orders them by
    // the displayed key.
    lines.push_back("    " + APMPublicParameterNameDescription(fnd::Value(key)) + " = " + shown + ";\n");
  }
  // Case-insensitive order over whole lines; the sort is stable, so lines that compare equal keep
  // dictionary iteration order.
  std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
    return fnd::text::compare_case_insensitive(a, b) < 0;
  });
  std::string result = "{\n";
  for (const auto& line : lines) result += line;
  return result + "}";
}

}  // namespace analytics
