// The batch built from the upload queue (the device filter, the stamped
// bundles), the uptime the suspension is measured in, and the engine's upload
// names the tests call. The uploader's schedule and pass are in uploader.cpp.
#include "analytics/upload/upload.h"

#include "analytics/upload/uploader.h"

#include <algorithm>
#include <utility>

#include "analytics/engine/measurement.h"
#include "analytics/identity/identity.h"
#include "analytics/model/measurement_fields.h"
#include "platform/dispatch/clock.h"
#include "wire/runtime/encoded_fields.h"
#include "wire/runtime/nano_runtime.h"

namespace analytics {

namespace fd = platform::foundation;

namespace {

namespace mf = measurement_fields;

// A missing field reads as an empty string, which the filters treat as "no identifier".
std::string uploadBundleText(const wire::RIDUZMeasurementBundle& bundle, std::int32_t index) {
  return wire::NANOGetString(&bundle, index).value_or("");
}

}  // namespace

// Any negative reading is reported as -1.
double APMUploadUptime() {
  const double uptime = platform::dispatch::uptime();
  return uptime < 0 ? -1 : uptime;
}

namespace {

// The device filter's kept run over rows of any form; `text` reads a string
// field of a row by index (empty when absent), `valid` tells a usable row.
template <class Row, class Text, class Valid>
std::vector<const Row*> uploadFilteredRun(const std::string& compatibleAppID,
                                          const std::optional<std::string>& resettableDeviceID,
                                          const std::optional<std::string>& vendorDeviceID,
                                          const std::vector<Row>& rows, Text text, Valid valid) {
  // The two identifier kinds are exclusive. Giving both yields an empty run, logged silently as
  // 23042.
  if (resettableDeviceID && vendorDeviceID) {
    APMMeasurement::monitor().logWithLevel(kAPMLogErrorSilent, 23042,
                                           "Bundle filter must not specify both resettableDeviceID and vendorDeviceID");
    return {};
  }
  std::vector<const Row*> kept;
  // The run ends at the first row that is unusable, made for another app, or carries a different
  // non-empty identifier of the filtered kind. Later rows are not looked at: for rows from apps x,
  // y, x with x compatible, only the first row is kept.
  for (const auto& row : rows) {
    if (!valid(row)) break;
    if (text(row, mf::kBundleAppID) != compatibleAppID) break;
    // An empty identifier passes either filter; with no filter only the app ID is compared.
    if (resettableDeviceID) {
      const auto id = text(row, mf::kBundleResettableDeviceID);
      if (!id.empty() && id != *resettableDeviceID) break;
    } else if (vendorDeviceID) {
      const auto id = text(row, mf::kBundleVendorID);
      if (!id.empty() && id != *vendorDeviceID) break;
    }
    kept.push_back(&row);
  }
  return kept;
}

// The whole batch filter: the first row's app ID and the first device ID found.
template <class Row, class Text, class Valid>
std::vector<const Row*> uploadBatchRows(const std::vector<Row>& rows, Text text, Valid valid) {
  // The first row fixes the app ID. The device filter is the first non-empty identifier found
  // among usable rows, preferring the resettable one within a row, so at most one kind is ever set
  // and 23042 cannot arise from here.
  if (rows.empty() || !valid(rows.front())) return {};
  const std::string compatibleAppID = text(rows.front(), mf::kBundleAppID);
  std::optional<std::string> resettable, vendor;
  for (const auto& row : rows) {
    if (!valid(row)) continue;
    const auto adID = text(row, mf::kBundleResettableDeviceID);
    if (!adID.empty()) {
      resettable = adID;
      break;
    }
    const auto vendorID = text(row, mf::kBundleVendorID);
    if (!vendorID.empty()) {
      vendor = vendorID;
      break;
    }
  }
  return uploadFilteredRun(compatibleAppID, resettable, vendor, rows, text, valid);
}

// A queued bundle's top-level fields, scanned once.
struct UploadScannedRow {
  // Points into the caller's row vector, which must outlive this record.
  const APMEncodedBundle* row = nullptr;
  // Holds nullopt when the bytes do not scan, and such a row counts as unusable.
  std::optional<std::vector<wire::NANOEncodedField>> fields;
};

// Maps the bundle message's field index to its wire tag and reads that field straight from the
// scanned bytes, so no bundle is decoded.
std::string uploadScannedText(const UploadScannedRow& scanned, std::int32_t index) {
  const auto tag = wire::RIDUZMeasurementBundle::type().fields[index].tag;
  const auto text = wire::NANOFindLengthDelimited(scanned.row->bytes, *scanned.fields, tag);
  return text ? std::string(*text) : std::string();
}

}  // namespace

// Adapts APMBundlePair rows to the shared run, where a pair with a null bundle ends the run, and
// copies the kept pairs out.
std::vector<APMBundlePair> APMFilteredBundlesWithCompatibleAppID(const std::string& compatibleAppID,
                                                                 const std::optional<std::string>& resettableDeviceID,
                                                                 const std::optional<std::string>& vendorDeviceID,
                                                                 const std::vector<APMBundlePair>& bundles) {
  const auto kept = uploadFilteredRun(
      compatibleAppID, resettableDeviceID, vendorDeviceID, bundles,
      [](const APMBundlePair& pair, std::int32_t index) { return uploadBundleText(*pair.first, index); },
      [](const APMBundlePair& pair) { return pair.first != nullptr; });
  std::vector<APMBundlePair> result;
  for (const auto* pair : kept) result.push_back(*pair);
  return result;
}

namespace {

// The batch over scanned rows; a row without fields is unusable.
APMUploadBatch uploadBuildBatch(const std::vector<UploadScannedRow>& scanned, double uploadTime) {
  APMUploadBatch result;
  // Seconds are converted to truncated milliseconds, for example 1.5 s becomes 1500. The value is
  // set even when the batch ends without a body.
  result.uploadTimeMillis = static_cast<std::int64_t>(uploadTime * 1000);
  // An unscannable first row gives a batch with no rows and no body, which the caller does not
  // post.
  if (scanned.empty() || !scanned.front().fields) return result;
  const auto kept = uploadBatchRows(scanned, uploadScannedText,
                                    [](const UploadScannedRow& row) { return row.fields.has_value(); });

  // Each bundle with the library version and the upload time set in place.
  const auto& bundleFields = wire::RIDUZMeasurementBundle::type().fields;
  const std::uint32_t versionTag = bundleFields[mf::kBundleLibraryVersionAtUpload].tag;
  const std::uint32_t timeTag = bundleFields[mf::kBundleUploadTime].tag;
  fd::Bytes versionField, timeField;
  wire::NANOAppendVarintField(versionField, versionTag,
                              static_cast<std::uint64_t>(APMIdentity::durArudirovizoLibraryVersion()));
  wire::NANOAppendVarintField(timeField, timeTag, static_cast<std::uint64_t>(result.uploadTimeMillis));
  std::vector<wire::NANOFieldReplacement> replacements{{timeTag, timeField}, {versionTag, versionField}};
  std::sort(replacements.begin(), replacements.end(), [](const auto& a, const auto& b) { return a.tag < b.tag; });
  // Field 0 of the batch message is used as the tag under which each bundle is appended.
  const std::uint32_t bundlesTag = wire::RIDUZMeasurementBatch::type().fields[0].tag;

  std::size_t total = 0;
  // Reserve estimate per bundle: its bytes, both stamped fields, and 16 spare bytes for the tag
  // and length headers.
  for (const auto* row : kept) total += row->row->bytes.size() + versionField.size() + timeField.size() + 16;
  fd::Bytes body;
  body.reserve(total);
  fd::Bytes bundle;
  for (const auto* row : kept) {
    bundle.clear();
    // If any bundle cannot be rewritten, the batch returns with no body, so nothing is posted. The
    // row IDs gathered so far remain, but they are unused.
    if (!wire::NANOReplaceFields(row->row->bytes, *row->fields, replacements, bundle)) return result;
    wire::NANOAppendLengthDelimitedField(body, bundlesTag, bundle);
    // Row IDs follow the order in which the bundles appear in the body.
    result.rowIDs.push_back(row->row->rowID);
  }
  result.body = std::move(body);
  return result;
}

}  // namespace

APMUploadBatch APMBuildUploadBatch(const std::vector<APMEncodedBundle>& rows, double uploadTime) {
  std::vector<UploadScannedRow> scanned;
  scanned.reserve(rows.size());
  // Each row is scanned once here. The scanned records point into `rows`, so they are valid only
  // during this call.
  for (const auto& row : rows) scanned.push_back({&row, wire::NANOScanFields(row.bytes)});
  return uploadBuildBatch(scanned, uploadTime);
}

// ---- the engine's names -------------------------------------------------------------

double APMNextUploadingTime(APMMeasurement& engine) {
  auto* uploader = APMUploaderOf(engine);
  // Without an uploader the answer is 0, the same as "no next upload".
  return uploader ? uploader->nextUploadingTime() : 0;
}

bool APMHasDataToUpload(APMMeasurement& engine) {
  auto* uploader = APMUploaderOf(engine);
  return uploader && uploader->hasDataToUpload();
}

void APMUploadData(APMMeasurement& engine) {
  if (auto* uploader = APMUploaderOf(engine)) uploader->uploadData();
}

}  // namespace analytics
