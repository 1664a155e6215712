#pragma once
// The engine's application life cycle: the background task of an upload on
// resign, its end on return, the configuration refresh on activation, the
// launch link, and the bridge from the network client's log to the monitor.
// APMUploadRoad fills the engine's upload seam with these and the upload road.
//
// Threads: the notification handlers run on the main thread and only touch
// the persisted configuration, the task identifier (atomic) and the
// scheduler; the seam's worker calls run on "com.dozada.fira.worker".
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/engine_seams.h"

namespace analytics {

inline constexpr std::string_view kAPMBackgroundTaskName = "APMAnalyticsMeasurementBackgroundTask";
// A configuration older than this is refreshed when the app becomes active.
inline constexpr double kAPMRemoteConfigStaleInterval = 604800;

// The did-finish-launching notification's launch options.
void APMHandleAppDidFinishLaunching(const platform::foundation::Dict& launchOptions);
// The monitor level of a network client level.
std::int64_t APMMonitorLevelForNetworkLevel(std::int64_t networkLevel);

// The upload seam: makes each engine's APMUploader (uploader.h).
class APMUploadRoad final : public APMUploadSeam {
 public:
  std::shared_ptr<APMUploading> makeUploading(APMUploadParts parts) override;
  void handleAppDidFinishLaunching(const platform::foundation::Dict& userInfo) override;
  void logNetworkMessage(std::int64_t level, std::int64_t code, const std::optional<std::string>& message,
                         const std::vector<platform::foundation::Value>& contexts) override;
};

}  // namespace analytics
