#pragma once
// The apply of a fetched measurement configuration (audiences and settings
// together in one transaction), and the engine's name for its uploader's
// fetch (APMUploader, uploader.h, makes the conditional GET of
// "/config/app/" on the collection host and handles its answer).
//
// Threads: the engine's worker queue "com.dozada.fira.worker".
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/value.h"

namespace analytics {

class APMAudience;
class APMDatabase;
class APMMeasurement;
class APMRemoteConfig;

// The uploader's configuration fetch; nothing without the upload road.
void APMFetchRemoteConfig(APMMeasurement& engine);

// Decodes `body` and, when it was made for `appIDFromRUV`, hands its
// audiences to `audience` (skipped when null) and the rest to `remoteConfig`,
// all in one transaction of `database`. False (23135 to 23138) leaves the
// configuration in force as it was.
bool APMApplyMeasurementConfig(APMDatabase& database, APMAudience* audience, APMRemoteConfig& remoteConfig,
                               const std::optional<std::string>& appIDFromRUV, const platform::foundation::Bytes& body);

}  // namespace analytics
