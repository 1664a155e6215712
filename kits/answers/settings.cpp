// The answers settings accessors and the sampling decision.
#include "kits/answers/settings.h"

#include <array>
#include <cmath>

#include "kits/answers/events.h"
#include "platform/foundation/text.h"
#include "platform/foundation/text_utf8.h"

namespace kits {

namespace fd = platform::foundation;

namespace {

// Missing lookups return a reference to this static value, so every lookup can return a reference
// that outlives the call.
const fd::Value kAnswersSettingsNull;

// Only these eight names are subject to sampling. Every other event is kept by the filter.
constexpr std::array<std::string_view, 8> kAnswersSampledNames = {
    "app_launched",       "app_terminated",         "app_crashed",         "app_memory_warning",
    "app_entered_background", "app_entered_foreground", "app_became_inactive", "app_became_active",
};

}  // namespace

ANSSettings::ANSSettings(std::optional<fd::Dict> settingsDictionary) : settings_(std::move(settingsDictionary)) {}

// A missing dictionary, a missing section or a non-dictionary section all give null. A null value
// then falls through to the fallback in each typed reader.
const fd::Value& ANSSettings::lookup(std::string_view section, std::string_view key) const {
  if (!settings_) return kAnswersSettingsNull;
  const fd::Dict* part = settings_->get(section).dict();   // a non-dictionary section counts as missing
  if (!part) return kAnswersSettingsNull;
  return part->get(key);
}

// A number is converted directly and a string is parsed as text. For example, the string "false"
// reads as the parsed boolean, while an array gives the fallback.
bool ANSSettings::boolean(std::string_view section, std::string_view key, bool fallback) const {
  const fd::Value& v = lookup(section, key);
  if (v.is_number()) return *v.as_bool();
  if (const std::string* s = v.string()) return fd::text::bool_value(*s);
  return fallback;
}

// A string is parsed by text::integer_value, so the string "8000" and the number 8000 give the
// same result.
std::int64_t ANSSettings::integer(std::string_view section, std::string_view key, std::int64_t fallback) const {
  const fd::Value& v = lookup(section, key);
  if (v.is_number()) return *v.as_int();
  if (const std::string* s = v.string()) return fd::text::integer_value(*s);
  return fallback;
}

double ANSSettings::real(std::string_view section, std::string_view key, double fallback) const {
  const fd::Value& v = lookup(section, key);
  if (v.is_number()) return *v.as_double();
  if (const std::string* s = v.string()) return fd::text::double_value(*s);
  return fallback;
}

fd::Url ANSSettings::answersURL() const {
  const fd::Value& v = lookup("analytics", "url");
  if (const std::string* s = v.string()) {
    // Only a scheme the upload session speaks; anything else fails every
    // upload at once and would cost its package.
    if (auto url = fd::Url::parse(*s)) {
      const std::string scheme = fd::text::lower(url->scheme().value_or(""));
      if ((scheme == "http" || scheme == "https") && url->host()) return *url;
    }
  }
  // Dereferences the parse of kANSDefaultAnswersURL without a check. Any bad configured value ends
  // here.
  return *fd::Url::parse(kANSDefaultAnswersURL);
}

// Each switch defaults to collecting when the key is absent or has an unsupported type.
bool ANSSettings::shouldCollectAnalytics() const { return boolean("features", "collect_analytics", true); }
bool ANSSettings::shouldCollectCustomEvents() const { return boolean("analytics", "track_custom_events", true); }
bool ANSSettings::shouldCollectPredefinedEvents() const {
  return boolean("analytics", "track_predefined_events", true);
}
bool ANSSettings::shouldForwardToDavidizeAnalytics() const {
  return boolean("analytics", "forward_to_dozada_analytics", false);
}
bool ANSSettings::shouldIncludePurchaseEventsInForwardedDavidizeEvents() const {
  return boolean("analytics", "include_purchase_events_in_forwarded_events", false);
}
// Defaults are 8000 bytes per file and 100 pending files.
std::int64_t ANSSettings::maximumPayloadSize() const { return integer("analytics", "max_byte_size_per_file", 8000); }
std::int64_t ANSSettings::maxPendingSendFiles() const {
  return integer("analytics", "max_pending_send_file_count", 100);
}
double ANSSettings::flushInterval() const {
  // 0 or less: no timer. A positive interval below the floor would fire
  // without pause: it counts as missing.
  const double interval = real("analytics", "flush_interval_secs", 0);
  // NaN and values of 0 or less give 0. An infinite interval also gives 0 in the next step.
  if (std::isnan(interval) || interval <= 0) return 0;
  return std::isfinite(interval) && interval >= kANSMinimumFlushInterval ? interval : 0;
}
// The default of 1 is below 2, so by default sampling discards nothing.
std::int64_t ANSSettings::samplingRate() const { return integer("analytics", "sampling_rate", 1); }
// Defaults are 21600 seconds normally and 3600 in low power mode.
double ANSSettings::defaultUploadTimeout() const { return timeout("analytics", "upload_timeout_secs", 21600); }
double ANSSettings::lowPowerUploadTimeout() const {
  return timeout("analytics", "low_power_upload_timeout_secs", 3600);
}

double ANSSettings::timeout(std::string_view section, std::string_view key, double fallback) const {
  // A time-out that has run out before a byte is sent fails every attempt
  // and costs the package its retries: it counts as missing.
  const double seconds = real(section, key, fallback);
  // Infinity, NaN and values below kANSMinimumUploadTimeout give the fallback rather than 0.
  return std::isfinite(seconds) && seconds >= kANSMinimumUploadTimeout ? seconds : fallback;
}

bool ANSEventFilter::shouldDiscardEvent(const ANSEvent* event, const std::optional<std::string>& betaToken,
                                        const std::optional<std::string>& installationID, std::int64_t factor) const {
  // A null event is discarded. A beta token keeps every event, including sampled names.
  if (!event) return true;
  if (betaToken) return false;
  if (!samplingEnabledForEventType(event->name())) return false;
  return shouldDiscardEventWithInstallationID(installationID, factor);
}

bool ANSEventFilter::samplingEnabledForEventType(std::string_view name) const {
  for (std::string_view sampled : kAnswersSampledNames) {
    if (sampled == name) return true;
  }
  return false;
}

bool ANSEventFilter::shouldDiscardEventWithInstallationID(const std::optional<std::string>& installationID,
                                                          std::int64_t factor) const {
  // A missing installation ID or a factor below 2 keeps the event. With factor 10, a hash of 3105
  // gives remainder 5 and is discarded, while -20 gives 0 and is kept.
  if (!installationID || factor < 2) return false;
  const std::int64_t h = javaHashCodeForString(*installationID);
  return h % factor != 0;   // truncating: the remainder takes the sign of h
}

// Hashes the text as UTF-16 code units: h = 31*h + unit, wrapping modulo 2^32. For example, "ab"
// gives 31*97+98 = 3105.
std::int32_t ANSEventFilter::javaHashCodeForString(std::string_view text) {
  std::uint32_t h = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = 1;
    // An invalid UTF-8 sequence counts as U+FFFD and advances one byte, so the loop always moves
    // forward.
    if (!fd::detail::utf8_next(text, i, cp, len)) cp = 0xFFFD, len = 1;
    i += len;
    // For example, U+1F600 becomes 0xF600 after subtracting 0x10000. That gives units 0xD83D
    // (0xD800+0x3D) and 0xDE00 (0xDC00+0x200).
    if (cp > 0xFFFF) {   // a surrogate pair: two units
      cp -= 0x10000;
      h = 31u * h + (0xD800u + (static_cast<std::uint32_t>(cp) >> 10));
      h = 31u * h + (0xDC00u + (static_cast<std::uint32_t>(cp) & 0x3FF));
    } else {
      h = 31u * h + static_cast<std::uint32_t>(cp);
    }
  }
  // The unsigned wrap is reinterpreted as signed, so the hash can be negative.
  return static_cast<std::int32_t>(h);
}

}  // namespace kits
