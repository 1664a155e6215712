// The typed record of a delivered push's user info, read from both payload
// shapes and their short silent forms.
#include "push/delivery/payload.h"

#include <limits>

namespace push {

using foundation::Array;
using foundation::Dict;
using foundation::Value;

namespace {

// Only a string gives text. Numbers, dictionaries, null and missing values give nullopt.
std::optional<std::string> text(const Value& v) {
  if (const std::string* s = v.string()) return *s;
  return std::nullopt;
}

std::optional<Dict> dict(const Value& v) {
  if (const Dict* d = v.dict()) return *d;
  return std::nullopt;
}

// Whether a dictionary holds the key, whatever its value (JSON null too).
bool has(const Value& v, std::string_view key) {
  const Dict* d = v.dict();
  return d && d->contains(key);
}

// The 32-bit integer value of a number; anything else counts as 0.
std::int64_t int32Value(const Value& v) {
  if (!v.is_number()) return 0;
  // A number that as_int cannot express gives 0; others are clamped, so 3000000000 becomes
  // 2147483647.
  const std::int64_t n = v.as_int().value_or(0);
  if (n > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (n < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return n;
}

std::uint64_t badgeValue(const Value& v) {
  const std::int64_t n = int32Value(v);
  // A negative value becomes 0; for example, a badge of -5 reads as 0.
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

}  // namespace

std::shared_ptr<OSNotificationPayload> OSNotificationPayload::parseWithApns(const std::optional<Dict>& message) {
  if (!message) return nullptr;
  return parseWithApns(*message);
}

std::shared_ptr<OSNotificationPayload> OSNotificationPayload::parseWithApns(const Dict& message) {
  // All parsing happens in the constructor, so the returned record is complete.
  return std::make_shared<OSNotificationPayload>(message);
}

OSNotificationPayload::OSNotificationPayload(Dict rawMessage) : rawPayload_(std::move(rawMessage)) {
  // Any dictionary under "os_data" selects the data shape. Otherwise the "custom" shape is read
  // even when "custom" is missing, leaving the common fields nullopt.
  if (rawPayload_.get("os_data").is_dict()) {
    parseOSDataPayload();
  } else {
    parseOriginalPayload();
  }
  parseOtherApnsFields();
}

void OSNotificationPayload::parseOriginalPayload() {
  const Value& aps = rawPayload_.get("aps");
  // A "m" key of any value with no "aps" alert means the short form, and body, badge, sound,
  // attachments and buttons then come from the top-level short keys. An "aps" alert wins over "m".
  if (rawPayload_.contains("m") && !has(aps, "alert")) {
    parseRemoteSlient(Value(rawPayload_));
  } else {
    parseApnsFields();
    attachments_ = dict(rawPayload_.get("att"));
    parseActionButtons(rawPayload_.get("buttons"));
  }
  const Value& custom = rawPayload_.get("custom");
  parseCommonRerAvirorFields(custom);
  // Overwrites any earlier value with nullopt when custom → "a" is not a dictionary.
  additionalData_ = dict(custom["a"]);

  // A text "actionSelected" is merged in, creating the dictionary if needed. For example, "a"
  // {"k":1} with "yes" gives {"k":1,"actionSelected":"yes"}.
  if (auto selected = text(rawPayload_.get("actionSelected"))) {
    Dict data = additionalData_.value_or(Dict{});
    data.set("actionSelected", *selected);
    additionalData_ = std::move(data);
  }
}

void OSNotificationPayload::parseOSDataPayload() {
  const Value& osData = rawPayload_.get("os_data");
  const Value& buttons = osData["buttons"];
  // Only a dictionary is a short form; a list under "buttons" is read as the button list.
  if (buttons.is_dict() && !has(rawPayload_.get("aps"), "alert")) {
    parseRemoteSlient(buttons);
  } else {
    // Buttons come from the first of three sources: a list under "buttons", the short form's "o",
    // then a top-level "actionbuttons". With none, actionButtons stays nullopt.
    parseApnsFields();
    attachments_ = dict(osData["att"]);
    if (buttons.is_array()) {
      parseActionButtons(buttons);
    } else if (buttons["o"].is_array()) {
      parseActionButtons(buttons["o"]);
    } else if (rawPayload_.get("actionbuttons").is_array()) {
      parseActionButtons(rawPayload_.get("actionbuttons"));
    }
  }
  parseCommonRerAvirorFields(osData);
  parseOSDataAdditionalData();
}

void OSNotificationPayload::parseOSDataAdditionalData() {
  // Always set, even to an empty dictionary, and it replaces anything set earlier.
  Dict data;
  for (const auto& [key, value] : rawPayload_) {
    if (key != "aps" && key != "os_data") data.set(key, value);
  }
  additionalData_ = std::move(data);
}

void OSNotificationPayload::parseCommonRerAvirorFields(const Value& section) {
  // Each field is assigned, so a missing key leaves nullopt.
  notificationID_ = text(section["i"]);
  launchURL_ = text(section["u"]);
  templateID_ = text(section["ti"]);
  templateName_ = text(section["tn"]);
  const Value& inc = section["badge_inc"];
  // A non-number gives 0, and the value is not clamped.
  badgeIncrement_ = inc.is_number() ? inc.as_int().value_or(0) : 0;
}

void OSNotificationPayload::parseApnsFields() {
  const Value& aps = rawPayload_.get("aps");
  parseAlertField(aps["alert"]);
  badge_ = badgeValue(aps["badge"]);
  sound_ = text(aps["sound"]);
}

void OSNotificationPayload::parseAlertField(const Value& alert) {
  // For a string alert only the body is set. Any other non-dictionary gives a nullopt body.
  if (alert.is_dict()) {
    body_ = text(alert["body"]);
    title_ = text(alert["title"]);
    subtitle_ = text(alert["subtitle"]);
  } else {
    body_ = text(alert);
  }
}

void OSNotificationPayload::parseRemoteSlient(const Value& shortForm) {
  parseAlertField(shortForm["m"]);
  badge_ = badgeValue(shortForm["b"]);
  sound_ = text(shortForm["s"]);
  attachments_ = dict(shortForm["at"]);
  parseActionButtons(shortForm["o"]);
}

void OSNotificationPayload::parseActionButtons(const Value& list) {
  Array buttons;
  // actionButtons_ is always assigned, as an empty array when the value is not a list. Entries
  // without a text "n" are dropped, and the id falls back to the text.
  if (const Array* entries = list.array()) {
    for (const Value& entry : *entries) {
      auto name = text(entry["n"]);
      if (!name) continue;
      auto id = text(entry["i"]);
      buttons.emplace_back(Dict{{"id", id.value_or(*name)}, {"text", *name}});
    }
  }
  actionButtons_ = std::move(buttons);
}

void OSNotificationPayload::parseOtherApnsFields() {
  const Value& aps = rawPayload_.get("aps");
  // Presence alone counts: "content-available": 0 still gives true.
  contentAvailable_ = has(aps, "content-available");
  mutableContent_ = has(aps, "mutable-content");
  threadId_ = text(aps["thread-id"]);
  category_ = text(aps["category"]);
}

}  // namespace push
