// The apply transaction of a fetched configuration, and the engine's fetch
// name the tests call. The fetch and its completion are the uploader's
// (uploader.cpp).
#include "analytics/upload/config_fetch.h"

#include "analytics/upload/uploader.h"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "analytics/audiences/audience.h"
#include "analytics/config/remote_config.h"
#include "analytics/engine/measurement.h"
#include "analytics/model/measurement_fields.h"
#include "analytics/store/database.h"
#include "wire/runtime/nano_runtime.h"

namespace analytics {

namespace fd = platform::foundation;

namespace {
namespace mf = measurement_fields;
}  // namespace

// With no APMUploader behind the engine's uploading part, no fetch is started.
void APMFetchRemoteConfig(APMMeasurement& engine) {
  if (auto* uploader = APMUploaderOf(engine)) uploader->fetchRemoteConfig();
}

// The lambda's result is the transaction's result, and each step returns false before the next one
// runs. So an undecodable body, a wrong app ID, or a failed audience or settings update each end
// the apply with false.
bool APMApplyMeasurementConfig(APMDatabase& database, APMAudience* audience, APMRemoteConfig& remoteConfig,
                               const std::optional<std::string>& appIDFromRUV, const fd::Bytes& body) {
  auto& monitor = APMMeasurement::monitor();
  return database.performTransaction([&] {
    // Bytes that do not decode are caught here, before anything reads them.
    auto config = wire::RIDUZMeasurementConfig::initWithBuffer(std::span<const std::uint8_t>(body));
    if (!config || !config->protoBuffer()) {
      monitor.logWithLevel(kAPMLogErrorMonitored, 23135, "Configuration data is invalid.", fd::Value(body));
      return false;
    }
    const auto appID = wire::NANOGetString(config.get(), mf::kConfigAppID);
    // Both IDs must be present and equal. A missing RUV app ID rejects the configuration just as a
    // mismatch does.
    if (!appID || !appIDFromRUV || *appID != *appIDFromRUV) {
      monitor.logWithLevel(kAPMLogErrorMonitored, 23136, "Configuration does not have valid Dozada App ID.");
      return false;
    }
    // Audiences are collected only when an audience object is given. Array items that are not
    // audience messages are skipped, and a configuration without the field hands updateAudiences
    // an empty list.
    if (audience) {
      std::vector<std::shared_ptr<wire::RIDUZAudience>> audiences;
      if (const auto items = wire::NANOGetArray(config.get(), mf::kConfigAudiences, &wire::RIDUZAudience::type())) {
        for (const auto& item : *items)
          if (auto one = item.object<wire::RIDUZAudience>()) audiences.push_back(std::move(one));
      }
      if (!audience->updateAudiences(audiences)) {
        monitor.logWithLevel(kAPMLogErrorMonitored, 23137, "Failed to update audiences with new server configuration");
        return false;
      }
    }
    // The audiences field is cleared even when `audience` was null, so remoteConfig never receives
    // audiences as part of its settings.
    wire::NANOClearField(config.get(), mf::kConfigAudiences);
    if (!remoteConfig.updateMeasurementConfig(config)) {
      monitor.logWithLevel(kAPMLogErrorMonitored, 23138, "Failed to update configuration with new server configuration");
      return false;
    }
    return true;
  });
}

}  // namespace analytics
