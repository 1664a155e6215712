// The device profile: defaults, and device.json read field by field with
// format errors naming the file.
#include "platform/os/profile.h"

#include <cstdint>

#include "platform/foundation/json.h"
#include "platform/os/detail.h"
#include "platform/os/file_manager.h"

namespace platform::os {

namespace {

using foundation::Dict;
using foundation::Error;
using foundation::Value;
namespace cocoa = foundation::cocoa_error;

// Every format problem in a profile is reported as a corrupt property list read in the Cocoa
// domain. The error's user info carries the file's path and the reason.
Error format_error(const std::filesystem::path& file, std::string why) {
  return Error(std::string(cocoa::domain), cocoa::property_list_read_corrupt,
               foundation::Dict{{std::string(foundation::key_file_path), file.string()},
                                {std::string(foundation::key_debug_description), std::move(why)}});
}

// Reads the known keys of one JSON object into fields, remembering the first
// key of the wrong type.
class Reader {
 public:
  // `prefix` goes before each key in the messages, so a nested reader made with "network." reports
  // "\"network.wwan\" must be a boolean".
  Reader(const Dict& object, std::string prefix) : object_(object), prefix_(std::move(prefix)) {}

  // Empty while every key read had the right type; otherwise the message for the first wrong one.
  const std::optional<std::string>& failure() const { return failure_; }

  // An absent key leaves `out` at its default. A key of the wrong type also leaves `out` unchanged
  // and records the failure. The readers below follow the same rule.
  void string(const char* key, std::string& out) {
    if (const Value* v = find(key)) {
      if (v->is_string()) out = *v->string();
      else fail(key, "a string");
    }
  }
  void boolean(const char* key, bool& out) {
    if (const Value* v = find(key)) {
      if (v->is_bool()) out = *v->as_bool();
      else fail(key, "a boolean");
    }
  }
  // Integers and reals are both accepted and stored as double, so "token_delay_s": 1 is read as
  // 1.0.
  void number(const char* key, double& out) {
    if (const Value* v = find(key)) {
      if (v->is_integer() || v->is_real()) out = *v->as_double();
      else fail(key, "a number");
    }
  }
  // null empties the field, an integer sets it, and a real is refused.
  void optional_integer(const char* key, std::optional<std::int64_t>& out) {
    if (const Value* v = find(key)) {
      // The reader turns an integer above INT64_MAX into a real.
      if (v->is_null()) out.reset();
      else if (v->is_integer()) out = *v->as_int();
      else fail(key, "an integer or null");
    }
  }
  // Serves both vectors and sets: inserting at the end appends to a vector, and a set keeps a
  // repeated name once. Items are gathered in a local first, so a bad item leaves `out` with its
  // default rather than a partial list.
  template <class Out>
  void strings(const char* key, Out& out) {
    const Value* v = find(key);
    if (!v) return;
    if (!v->is_array()) return fail(key, "an array of strings");
    Out result;
    for (const Value& item : *v->array()) {
      if (!item.is_string()) return fail(key, "an array of strings");
      result.insert(result.end(), *item.string());
    }
    out = std::move(result);
  }
  // Built aside as in strings(), so a single non-string value leaves the whole map at its default.
  void string_map(const char* key, std::map<std::string, std::string>& out) {
    const Value* v = find(key);
    if (!v) return;
    if (!v->is_dict()) return fail(key, "an object of strings");
    std::map<std::string, std::string> result;
    for (const auto& [name, item] : *v->dict()) {
      if (!item.is_string()) return fail(key, "an object of strings");
      result[name] = *item.string();
    }
    out = std::move(result);
  }
  // The nested object under `key`, or nullptr (absent, or of the wrong type).
  const Dict* object(const char* key) {
    // A value of the wrong type records a failure and also returns nullptr, so the caller skips
    // the nested fields.
    const Value* v = find(key);
    if (v && !v->is_dict()) {
      fail(key, "an object");
      return nullptr;
    }
    return v ? v->dict() : nullptr;
  }
  // Takes a nested reader's failure unless this reader already has one, so there is one first
  // failure across levels.
  void adopt(const Reader& nested) {
    if (!failure_ && nested.failure_) failure_ = nested.failure_;
  }

 private:
  const Value* find(const char* key) const { return object_.find(key); }
  // Only the first failure is kept. It names the earliest wrong key in the order load reads the
  // keys, which need not be the file's order.
  void fail(const char* key, const char* what) {
    if (!failure_) failure_ = "\"" + prefix_ + key + "\" must be " + what;
  }

  const Dict& object_;
  std::string prefix_;
  std::optional<std::string> failure_;
};

}  // namespace

// A read error from the file manager is returned as it is.
foundation::Expected<DeviceProfile> DeviceProfile::load(const std::filesystem::path& file) {
  auto bytes = FileManager::shared().read(file);
  if (!bytes) return bytes.error();
  // Because fragments are allowed, a file holding only a scalar still parses and is then refused
  // by the object check below.
  auto root = foundation::json::parse(std::span<const std::uint8_t>(*bytes), {.allow_fragments = true});
  if (!root) return format_error(file, "device profile is not valid JSON");
  if (!root->is_dict()) return format_error(file, "device profile must be a JSON object");

  // Starts from the defaults, so any key the file leaves out keeps its default value.
  DeviceProfile p;
  Reader r(*root->dict(), "");
  r.string("system_version", p.system_version);
  r.string("os_build", p.os_build);
  r.string("machine", p.machine);
  r.string("hw_model", p.hw_model);
  r.string("model", p.model);
  r.string("device_name", p.device_name);
  r.string("vendor_identifier", p.vendor_identifier);
  r.string("locale", p.locale);
  r.string("time_zone", p.time_zone);
  r.strings("preferred_languages", p.preferred_languages);
  r.strings("frameworks", p.frameworks);
  r.string("distribution", p.distribution);
  if (const Dict* n = r.object("network")) {
    Reader nr(*n, "network.");
    nr.boolean("reachable", p.network.reachable);
    nr.boolean("wwan", p.network.wwan);
    nr.boolean("connection_required", p.network.connection_required);
    nr.boolean("on_demand", p.network.on_demand);
    nr.boolean("intervention_required", p.network.intervention_required);
    r.adopt(nr);
  }
  if (const Dict* n = r.object("push")) {
    Reader pr(*n, "push.");
    pr.string("prompt_answer", p.push.prompt_answer);
    pr.string("device_token", p.push.device_token);
    pr.optional_integer("token_error_code", p.push.token_error_code);
    pr.number("token_delay_s", p.push.token_delay_s);
    r.adopt(pr);
  }
  if (const Dict* n = r.object("location")) {
    Reader lr(*n, "location.");
    lr.number("horizontal_accuracy", p.location.horizontal_accuracy);
    lr.number("vertical_accuracy", p.location.vertical_accuracy);
    r.adopt(lr);
  }
  r.strings("can_open_schemes", p.can_open_schemes);
  r.string_map("hosts", p.hosts);
  // The anchors are read as plain strings and become paths only after the whole file has passed,
  // in the loop below.
  std::vector<std::string> anchors;
  r.strings("trust_anchors", anchors);
  r.boolean("debugger_attached", p.debugger_attached);
  r.boolean("low_power_mode", p.low_power_mode);
  r.boolean("multitasking", p.multitasking);
  r.boolean("keychain_entitlement", p.keychain_entitlement);
  r.number("background_time_allowed", p.background_time_allowed);
  r.number("request_timeout_limit_s", p.request_timeout_limit_s);
  r.strings("launch_arguments", p.launch_arguments);
  r.string_map("environment", p.environment);
  r.number("screen_width", p.screen_width);
  r.number("screen_height", p.screen_height);
  // Reading continues past a failure. The partly filled profile is dropped here and only the first
  // message is returned.
  if (r.failure()) return format_error(file, *r.failure());

  for (const std::string& a : anchors) {
    std::filesystem::path anchor(a);
    // A relative anchor is resolved against the profile's folder, so "certs/ca.pem" in
    // /d/device.json becomes /d/certs/ca.pem. An absolute anchor is kept as it is.
    p.trust_anchors.push_back(anchor.is_absolute() ? anchor : file.parent_path() / anchor);
  }
  return p;
}

// Returns the profile held in the shared state that boot fills. reset_for_testing replaces that
// state, so the defaults come back.
const DeviceProfile& profile() { return detail::state().profile; }

}  // namespace platform::os
