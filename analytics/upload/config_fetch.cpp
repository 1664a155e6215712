// The configuration fetch, its completion and the apply transaction.
#include "analytics/upload/config_fetch.h"

#include "analytics/upload/uploader.h"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "analytics/audiences/audience.h"
#include "analytics/config/persisted_config.h"
#include "analytics/config/remote_config.h"
#include "analytics/config/scheduler.h"
#include "analytics/engine/measurement.h"
#include "analytics/identity/identity.h"
#include "analytics/model/measurement_fields.h"
#include "analytics/store/database.h"
#include "analytics/support/errors.h"
#include "analytics/upload/upload.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/error.h"
#include "platform/net/http.h"
#include "wire/runtime/nano_runtime.h"

namespace analytics {

namespace fd = platform::foundation;

namespace {

namespace mf = measurement_fields;

constexpr std::string_view kFetchPlatform = "ios";

double fetchNow() { return platform::dispatch::Clock::current().now_since_1970(); }

fd::Value fetchErrorContext(const std::optional<fd::Error>& error) {
  return error ? APMErrorContext(*error) : fd::Value();
}

}  // namespace

void APMUploader::fetchRenewFreshness(std::int64_t failureCode) {
  bool written = false;
  if (const auto database = parts_.database()) {
    written = database->performTransaction([&] {
      std::optional<fd::Error> error;
      if (database->updateRemoteConfigSuccessfulTimestamp(fetchNow(), &error)) return true;
      APMMeasurement::monitor().logWithLevel(
          kAPMLogErrorMonitored, failureCode, "Unable to update the configuration last set timestamp in database. Error",
          fetchErrorContext(error));
      return false;
    });
  }
  worker_.get().suspendedUploadTimestamp = written ? 0 : APMUploadUptime();
}

void APMUploader::fetchRemoteConfig() {
  auto& monitor = APMMeasurement::monitor();
  const auto config = parts_.remoteConfig();
  APMIdentity* const identity = parts_.identity();
  std::optional<fd::Url> url;
  if (config && identity) {
    url = config->remoteConfigURLWithAppInstanceID(identity->appInstanceID(), kFetchPlatform,
                                                   APMIdentity::durArudirovizoLibraryVersion());
  }
  const auto& network = parts_.network;
  if (!url || !network) {
    monitor.logWithLevel(kAPMLogErrorMonitored, 23125, "Unable to get configuration. Invalid server URL.");
    return;
  }
  monitor.logWithLevel(kAPMLogDebug, 23126, "Fetching configuration from the server");
  platform::net::Headers headers;
  if (APMPersistedConfig* persisted = parts_.persistedConfig) {
    const auto mark = persisted->configServerLastModifiedString();
    if (mark && !mark->empty()) headers.set("If-Modified-Since", *mark);
  }
  worker_.get().isNetworkRequestPending = true;
  network->setTimeoutInterval(config->networkTimeout());
  std::weak_ptr<APMUploader> weak = weak_from_this();
  network->getURL(*url, headers, parts_.scheduler->workerQueue(), config->isNetworkBackgroundSessionEnabled(),
                  [weak](std::shared_ptr<const platform::net::Response> response, std::optional<fd::Bytes> data,
                         std::optional<fd::Error> error) {
                    auto self = weak.lock();
                    if (!self) return;
                    self->worker_.get().isNetworkRequestPending = false;
                    self->networkRemoteConfigFetchCompletion(response, data, error);
                  });
}

void APMUploader::networkRemoteConfigFetchCompletion(const std::shared_ptr<const platform::net::Response>& response,
                                                     const std::optional<fd::Bytes>& data,
                                                     const std::optional<fd::Error>& error) {
  auto& monitor = APMMeasurement::monitor();
  const int status = response && response->status ? *response->status : 0;
  monitor.logWithLevel(kAPMLogDebug, 23127, "Fetched configuration. Status code", fd::Value(status));
  APMPersistedConfig* persisted = parts_.persistedConfig;

  if (status != 200 && status != 204 && status != 304 && status != 404) {
    monitor.logWithLevel(kAPMLogDebug, 23128, "Unable to get the configuration from server. Network request failed. Code, Error",
                         fd::Value(status), fetchErrorContext(error));
    if (persisted) {
      const double now = fetchNow();
      persisted->setLastFailedUploadTimestamp(now);
      if (status == 503 || status == 429) persisted->setLastBackoffTimestamp(now);
    }
    monitor.logWithLevel(kAPMLogDebug, 23129, "Network fetch failed. Will retry later. Code, error", fd::Value(status),
                         fetchErrorContext(error));
    updateSchedule();
    return;
  }

  if (persisted) {
    // Header names ignore case; a success without the header clears the mark.
    persisted->setConfigServerLastModifiedString(response->header_fields.get("Last-Modified"));
    persisted->setLastFailedUploadTimestamp(0);
    persisted->setLastBackoffTimestamp(0);
  }
  if (status == 404 || status == 304) {
    if (status == 404) {
      monitor.logWithLevel(kAPMLogWarning, 23130, "Configuration not found. Using default configuration");
    } else {
      monitor.logWithLevel(kAPMLogDebug, 23131, "Configuration has not been modified. Using the same configuration. Code",
                           fd::Value(status));
    }
    fetchRenewFreshness(23132);
  } else {
    monitor.logWithLevel(kAPMLogDebug, 23133, "Successful fetched configuration from the server. Got network response. Code, size",
                         fd::Value(status), fd::Value(response->expected_content_length));
    fetchRenewFreshness(23134);
    const auto config = parts_.remoteConfig();
    const auto database = parts_.database();
    APMIdentity* const identity = parts_.identity();
    if (data && !data->empty() && database && config && identity) {
      APMApplyMeasurementConfig(*database, parts_.audience().get(), *config, identity->appIDFromRUV(), *data);
    }
  }
  uploadDataOrRegisterAlarm();
}

void APMFetchRemoteConfig(APMMeasurement& engine) {
  if (auto* uploader = APMUploaderOf(engine)) uploader->fetchRemoteConfig();
}

void APMNetworkRemoteConfigFetchCompletion(APMMeasurement& engine,
                                           const std::shared_ptr<const platform::net::Response>& response,
                                           const std::optional<fd::Bytes>& data,
                                           const std::optional<fd::Error>& error) {
  if (auto* uploader = APMUploaderOf(engine)) uploader->networkRemoteConfigFetchCompletion(response, data, error);
}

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
    if (!appID || !appIDFromRUV || *appID != *appIDFromRUV) {
      monitor.logWithLevel(kAPMLogErrorMonitored, 23136, "Configuration does not have valid Dozada App ID.");
      return false;
    }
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
    wire::NANOClearField(config.get(), mf::kConfigAudiences);
    if (!remoteConfig.updateMeasurementConfig(config)) {
      monitor.logWithLevel(kAPMLogErrorMonitored, 23138, "Failed to update configuration with new server configuration");
      return false;
    }
    return true;
  });
}

}  // namespace analytics
