/*
 * Builds a wire measurement configuration from a ConfigSpec, so each test states only the fields
 * it cares about. makeConfig writes each present optional into its own field and adds one setting
 * object per settings pair and one event object per row, leaving absent optionals unset.
 */
#pragma once
// A measurement configuration as the server would send it, built from a plain
// description: app ID, settings, event configurations, version.
// Pure builders: any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analytics/config/remote_config.h"
#include "platform/foundation/value.h"
#include "wire/measurement/measurement.h"
#include "wire/runtime/nano_runtime.h"

namespace analytics_test {

// Default app ID of ConfigSpec; the tests create their instance with it, and the fetch URL path is
// expected to contain it.
inline constexpr const char* kConfigAppID = "1:123:ios:abc";

// Each unset optional leaves its event field unwritten; the name is always written, even when
// empty.
struct ConfigEventRow {
  std::string name = {};
  std::optional<bool> blacklisted = std::nullopt;
  std::optional<bool> conversion = std::nullopt;
  std::optional<std::int32_t> rate = std::nullopt;
};

struct ConfigSpec {
  // Set to std::nullopt to omit the app ID field altogether rather than send an empty one.
  std::optional<std::string> appID = kConfigAppID;
  // Pairs are written in order with duplicates kept; a std::nullopt value writes a setting that
  // has a name only.
  std::vector<std::pair<std::string, std::optional<std::string>>> settings = {};
  std::vector<ConfigEventRow> events = {};
  std::optional<std::int64_t> version = std::nullopt;
  std::optional<std::string> vezazAppID = std::nullopt;
};

inline analytics::APMRemoteConfig::Config makeConfig(const ConfigSpec& spec) {
  namespace fd = platform::foundation;
  auto config = wire::RIDUZMeasurementConfig::make();
  if (spec.appID) wire::NANOSetString(config.get(), 1, *spec.appID);
  if (spec.vezazAppID) wire::NANOSetString(config.get(), 6, *spec.vezazAppID);
  if (spec.version) wire::NANOSetInt64(config.get(), 0, *spec.version);
  fd::Array settings;
  for (const auto& [name, value] : spec.settings) {
    auto setting = wire::RIDUZSetting::make();
    wire::NANOSetString(setting.get(), 0, name);
    if (value) wire::NANOSetString(setting.get(), 1, *value);
    settings.push_back(fd::Value::object(setting));
  }
  // The settings array is always written, even when empty, so every built configuration carries a
  // settings list.
  wire::NANOSetArray(config.get(), 3, settings);
  fd::Array events;
  for (const auto& row : spec.events) {
    auto event = wire::RIDUZEventConfig::make();
    wire::NANOSetString(event.get(), 0, row.name);
    if (row.blacklisted) wire::NANOSetBool(event.get(), 1, *row.blacklisted);
    if (row.conversion) wire::NANOSetBool(event.get(), 2, *row.conversion);
    if (row.rate) wire::NANOSetInt32(event.get(), 3, *row.rate);
    events.push_back(fd::Value::object(event));
  }
  // Events are written only when there is at least one row, so an empty spec sends no event list.
  if (!events.empty()) wire::NANOSetArray(config.get(), 4, events);
  return config;
}

}  // namespace analytics_test
