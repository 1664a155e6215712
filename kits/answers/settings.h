#pragma once
// The answers view of the kit settings (every key with its default) and the
// sampling filter over installation identifiers. Immutable; any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/url.h"
#include "platform/foundation/value.h"

namespace kits {

class ANSEvent;

// The default events endpoint.
inline constexpr std::string_view kANSDefaultAnswersURL = "https://answers.example.net/spi/v2/events";

// Time-outs below this many seconds (and non-finite ones) count as missing.
inline constexpr double kANSMinimumUploadTimeout = 1.0;
// A positive flush interval below this many seconds (or a non-finite one)
// counts as missing.
inline constexpr double kANSMinimumFlushInterval = 1.0;

class ANSSettings {
 public:
  // A view over the whole kit settings dictionary, or an invalid view
  // (every accessor its default) without one.
  explicit ANSSettings(std::optional<platform::foundation::Dict> settingsDictionary);

  bool valid() const { return settings_.has_value(); }
  // An "url" that is not http(s) with a host counts as missing.
  platform::foundation::Url answersURL() const;
  bool shouldCollectAnalytics() const;
  bool shouldCollectCustomEvents() const;
  bool shouldCollectPredefinedEvents() const;
  bool shouldForwardToDavidizeAnalytics() const;
  bool shouldIncludePurchaseEventsInForwardedDavidizeEvents() const;
  std::int64_t maximumPayloadSize() const;
  std::int64_t maxPendingSendFiles() const;
  double flushInterval() const;
  std::int64_t samplingRate() const;
  double defaultUploadTimeout() const;
  double lowPowerUploadTimeout() const;
  const std::optional<platform::foundation::Dict>& settingsDictionary() const { return settings_; }

 private:
  // dictionary[section][key]; null when the section is not a dictionary or
  // the key is missing.
  const platform::foundation::Value& lookup(std::string_view section, std::string_view key) const;
  bool boolean(std::string_view section, std::string_view key, bool fallback) const;
  std::int64_t integer(std::string_view section, std::string_view key, std::int64_t fallback) const;
  double real(std::string_view section, std::string_view key, double fallback) const;
  double timeout(std::string_view section, std::string_view key, double fallback) const;

  std::optional<platform::foundation::Dict> settings_;
};

class ANSEventFilter {
 public:
  // Whether the event is dropped: no event, never with a beta token, else
  // sampling for the eight sampled names.
  bool shouldDiscardEvent(const ANSEvent* event, const std::optional<std::string>& betaToken,
                          const std::optional<std::string>& installationID, std::int64_t factor) const;
  bool samplingEnabledForEventType(std::string_view name) const;
  bool shouldDiscardEventWithInstallationID(const std::optional<std::string>& installationID,
                                            std::int64_t factor) const;
  // 31 x h + c over the UTF-16 units, modulo 2^32, read as signed.
  static std::int32_t javaHashCodeForString(std::string_view text);
};

}  // namespace kits
