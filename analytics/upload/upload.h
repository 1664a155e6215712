#pragma once
// The upload road's free parts: the batch built from the upload queue, the
// uptime uploads are suspended in, and the engine's names for its uploader's
// schedule and pass (APMUploader, uploader.h, posts the batch to "/a" of the
// collection host and handles its answer).
//
// Threads: the engine's names run on the engine's worker queue
// "com.dozada.fira.worker"; the batch and the uptime on any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/store/database.h"
#include "platform/foundation/value.h"

namespace analytics {

class APMMeasurement;

// Seconds since 1970 of the next upload; 0 for none.
double APMNextUploadingTime(APMMeasurement& engine);
// The queue or, when it is empty, the raw events hold something. False on a query error.
bool APMHasDataToUpload(APMMeasurement& engine);
// The upload pass: bundles, queries the queue, posts one batch.
void APMUploadData(APMMeasurement& engine);

// The longest leading run of `bundles` made for `compatibleAppID` whose device
// identifier of the filter's kind is empty or the filter; empty (23042) when
// both identifiers are given.
std::vector<APMBundlePair> APMFilteredBundlesWithCompatibleAppID(const std::string& compatibleAppID,
                                                                 const std::optional<std::string>& resettableDeviceID,
                                                                 const std::optional<std::string>& vendorDeviceID,
                                                                 const std::vector<APMBundlePair>& bundles);

// One batch ready to post.
struct APMUploadBatch {
  std::vector<std::int64_t> rowIDs;      // the queue rows it carries, in order
  std::int64_t uploadTimeMillis = 0;
  std::optional<platform::foundation::Bytes> body;  // serialised batch; nullopt when it does not encode
};
// The device filter over the queue rows, then the kept bundles stamped with
// the library version and `uploadTime` (seconds since 1970), then the batch.
// Works on the rows' bytes: the bundles are not decoded.
APMUploadBatch APMBuildUploadBatch(const std::vector<APMEncodedBundle>& rows, double uploadTime);

// Seconds since device boot, or -1 when the boot time cannot be read.
double APMUploadUptime();

}  // namespace analytics
