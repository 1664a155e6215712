// The store receipt reader: byte patterns, the original application version
// and the in-app purchase records.
#include "analytics/identity/receipt.h"

#include <array>
#include <mutex>

#include "analytics/identity/environment.h"
#include "analytics/monitor/monitor.h"
#include "platform/os/bundle.h"
#include "platform/os/file_manager.h"

namespace analytics {

namespace fd = platform::foundation;
namespace os = platform::os;

namespace {

// Every W position accepts any byte; the last W in a pattern decides how many value bytes come
// back.
constexpr std::uint8_t W = kAPMReceiptWildcard;

APMMonitor& receiptMonitor() { return APMMonitor::shared(); }

// SEQUENCE { INTEGER 19, INTEGER version, OCTET STRING value }.
constexpr std::array<std::uint8_t, 10> kVersionPattern = {0x30, W, 0x02, 0x01, 0x13, 0x02, 0x01, W, 0x04, W};
// INTEGER 17, INTEGER version, the OCTET STRING tag.
constexpr std::array<std::uint8_t, 7> kInAppPurchasePattern = {0x02, 0x01, 0x11, 0x02, 0x01, W, 0x04};

// INTEGER 0x06XY (two bytes), INTEGER version, OCTET STRING holding one
// element of tag `tag`, whose short-form length the last wildcard captures.
constexpr std::array<std::uint8_t, 11> fieldPattern(std::uint8_t type, std::uint8_t tag) {
  // The three wildcards are the attribute version, the OCTET STRING length and the inner element
  // length, and only the last one is kept as the count. For fieldPattern(0xA6, 0x0C) over 02 02 06
  // A6 02 01 01 04 05 0C 03 'a' 'b' 'c', the match returns "abc".
  return {0x02, 0x02, 0x06, type, 0x02, 0x01, W, 0x04, W, tag, W};
}

// These values index both kFieldPatterns and the fields array in APMInAppPurchaseItemFromReceipt,
// so the enumerators must stay in the order of the pattern list.
enum Field { kProductID, kTransactionID, kOriginalTransactionID, kExpirationDate, kFreeTrial, kIntroductoryOffer,
             kPurchaseType, kFieldCount };

// In the order they are tried.
constexpr std::array<std::array<std::uint8_t, 11>, kFieldCount> kFieldPatterns = {
    fieldPattern(0xA6, 0x0C),   // 1702 product identifier
    fieldPattern(0xA7, 0x0C),   // 1703 transaction identifier
    fieldPattern(0xA9, 0x0C),   // 1705 original transaction identifier
    fieldPattern(0xAC, 0x16),   // 1708 subscription expiration date
    fieldPattern(0xB1, 0x02),   // 1713 free trial
    fieldPattern(0xB7, 0x02),   // 1719 introductory offer
    fieldPattern(0xAB, 0x02),   // 1707 purchase type
};

std::string receiptText(APMReceiptBytes bytes) { return std::string(bytes.begin(), bytes.end()); }

// A one-byte flag: 1 is YES, 0 is NO, anything else NO after its message.
bool flag(APMReceiptBytes value, std::int64_t valueCode, std::string_view valueMessage, std::int64_t lengthCode,
          std::string_view lengthMessage) {
  // A length other than one is logged with lengthCode and gives NO without reading the byte. A
  // byte above 1 is logged with valueCode and still gives NO, because only 1 compares equal.
  if (value.size() != 1) {
    receiptMonitor().logWithLevel(kAPMLogWarningSilent, lengthCode, lengthMessage, fd::Value(static_cast<std::int64_t>(value.size())));
    return false;
  }
  if (value[0] > 1) receiptMonitor().logWithLevel(kAPMLogWarningSilent, valueCode, valueMessage, fd::Value(static_cast<std::int64_t>(value[0])));
  return value[0] == 1;
}

}  // namespace

// A wildcard accepts the byte and overwrites the captured value, so only the last wildcard's byte
// sets the length of the view, which starts right after the pattern.
std::optional<APMReceiptBytes> APMReceiptMatchPattern(APMReceiptBytes pattern, APMReceiptBytes data,
                                                      std::int64_t offset) {
  if (offset < 0 || data.empty() || pattern.empty()) return std::nullopt;
  const auto start = static_cast<std::uint64_t>(offset);
  // At least one byte must follow the pattern, so a pattern that ends exactly at the end of data
  // does not match.
  if (start >= data.size() || pattern.size() >= data.size() - start) return std::nullopt;
  std::optional<std::uint8_t> captured;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const std::uint8_t byte = data[start + i];
    if (pattern[i] == kAPMReceiptWildcard) {
      captured = byte;
    } else if (pattern[i] != byte) {
      return std::nullopt;
    }
  }
  if (!captured || *captured == 0) return std::nullopt;
  const std::size_t length = *captured;
  // A byte of 128 or more is logged but still used as a plain byte count.
  if (length >= 128) receiptMonitor().logWithLevel(kAPMLogWarningSilent, 39027, "Data is longer than 127");
  const std::size_t valueStart = start + pattern.size();
  if (data.size() - valueStart < length) return std::nullopt;
  return data.subspan(valueStart, length);
}

// The only wildcard is the version byte, so a match returns that many bytes after the 0x04 tag.
// Callers in this file only test whether a match exists.
std::optional<APMReceiptBytes> APMReceiptInAppPurchaseStartsAt(APMReceiptBytes data, std::int64_t offset) {
  return APMReceiptMatchPattern(kInAppPurchasePattern, data, offset);
}

std::shared_ptr<APMInAppPurchaseItem> APMInAppPurchaseItemFromReceipt(APMReceiptBytes data,
                                                                      std::string_view productID) {
  constexpr std::string_view kNoProductID = "Subdata does not contain PI";
  if (data.empty()) {
    receiptMonitor().logWithLevel(kAPMLogWarningSilent, 39024, kNoProductID);
    return nullptr;
  }
  // Data that does not begin exactly with a record header gives nullptr without a log.
  if (!APMReceiptInAppPurchaseStartsAt(data, 0)) return nullptr;
  std::array<std::optional<APMReceiptBytes>, kFieldCount> fields;
  // Each field not found yet is tried at every offset, so the first match of a field wins and
  // later duplicates in the record are ignored.
  for (std::size_t offset = 0; offset < data.size(); ++offset) {
    const auto at = static_cast<std::int64_t>(offset);
    // Offset 0 is this record's own header, so only a header found later ends the walk, keeping
    // the next purchase's fields out.
    if (offset >= 1 && APMReceiptInAppPurchaseStartsAt(data, at)) break;   // the next record
    for (std::size_t field = 0; field < kFieldCount; ++field) {
      if (fields[field]) continue;
      fields[field] = APMReceiptMatchPattern(kFieldPatterns[field], data, at);
      // A product identifier that differs from productID rejects the record at once.
      if (field == kProductID && fields[field] && receiptText(*fields[field]) != productID) return nullptr;
    }
  }
  if (!fields[kProductID]) {
    receiptMonitor().logWithLevel(kAPMLogWarningSilent, 39024, kNoProductID);
    return nullptr;
  }
  auto item = std::make_shared<APMInAppPurchaseItem>();
  item->productID_ = std::string(productID);
  if (fields[kExpirationDate]) item->subscriptionExpirationDateIA5String_ = receiptText(*fields[kExpirationDate]);
  if (fields[kOriginalTransactionID]) item->originalTransactionID_ = receiptText(*fields[kOriginalTransactionID]);
  if (fields[kTransactionID]) item->transactionID_ = receiptText(*fields[kTransactionID]);
  // The purchase type is kept only as one raw byte; any other length is logged and the field stays
  // unset.
  if (const auto& type = fields[kPurchaseType]) {
    if (type->size() == 1) {
      item->purchaseType_ = (*type)[0];
    } else {
      receiptMonitor().logWithLevel(kAPMLogWarningSilent, 39030, "Subdata PT unexpected length", fd::Value(static_cast<std::int64_t>(type->size())));
    }
  }
  if (fields[kFreeTrial]) {
    item->freeTrial_ = flag(*fields[kFreeTrial], 39025, "Subdata FT unexpected value", 39026,
                            "Subdata FT unexpected length");
  }
  if (fields[kIntroductoryOffer]) {
    item->introductoryOffer_ = flag(*fields[kIntroductoryOffer], 39028, "Subdata IO unexpected value", 39029,
                                    "Subdata IO unexpected length");
  }
  return item;
}

std::shared_ptr<APMInAppPurchaseItem> APMInAppPurchaseItemAtOffset(APMReceiptBytes receipt, std::int64_t offset,
                                                                   std::string_view productID) {
  // An offset equal to the size yields an empty view, which the callee logs and rejects.
  if (offset < 0 || static_cast<std::uint64_t>(offset) > receipt.size()) return nullptr;
  auto item = APMInAppPurchaseItemFromReceipt(receipt.subspan(static_cast<std::size_t>(offset)), productID);
  // The callee copies productID into the item, so this mainly refuses an empty productID.
  if (!item || item->productID().empty() || item->productID() != productID) return nullptr;
  return item;
}

bool APMReceiptVersionMatchesVersion(APMReceiptBytes receipt, std::string_view bundleVersion) {
  std::optional<APMReceiptBytes> value;
  // The loop stops at the first matching offset.
  for (std::size_t offset = 0; offset < receipt.size() && !value; ++offset) {
    value = APMReceiptMatchPattern(kVersionPattern, receipt, static_cast<std::int64_t>(offset));
  }
  const auto length = static_cast<std::int64_t>(value ? value->size() : 0);
  // Two bytes go to the UTF8String tag and length, so two or fewer, including no match at all
  // (length 0), leave no text.
  if (length <= 2) {
    receiptMonitor().logWithLevel(kAPMLogWarningSilent, 39006, "V data is too short. Length", fd::Value(length));
    return false;
  }
  // UTF8String tag and its short-form length.
  if ((*value)[0] != 12) {
    receiptMonitor().logWithLevel(kAPMLogWarningSilent, 39007, "V data byte 0 is wrong. Value", fd::Value(static_cast<std::int64_t>((*value)[0])));
  }
  // Mismatches are only logged, and the text after the first two bytes is still compared. For 0C
  // 03 '1' '.' '2', the length is 5, byte 1 equals 5 - 2, and "1.2" is compared.
  if ((*value)[1] != length - 2) {
    receiptMonitor().logWithLevel(kAPMLogWarningSilent, 39008, "V data byte 1 is wrong. Value, expected",
                           fd::Value(static_cast<std::int64_t>((*value)[1])), fd::Value(length - 2));
  }
  return receiptText(value->subspan(2)) == bundleVersion;
}

bool APMComputeReceiptVersionMatchesBundle() {
  // When either APMAEU check holds, the receipt is not read and the answer is true.
  if (APMAEU::isNOD() || APMAEU::isASRS()) return true;
  const auto url = APMAEU::appStoreRURL();
  // Without a URL, an error with code 260 is built so this case logs like a missing file.
  auto bytes = url ? os::FileManager::shared().read(url->file_path())
                   : fd::Expected<fd::Bytes>(fd::Error(std::string(fd::cocoa_error::domain), 260, {}));
  if (!bytes) {
    // A missing file has no data; anything else there (a folder) is not data.
    if (bytes.error().code == 260) {
      receiptMonitor().logWithLevel(kAPMLogWarningSilent, 39002, "Version data is nil");
    } else {
      receiptMonitor().logWithLevel(kAPMLogWarningSilent, 39003, "Version data is not data");
    }
    return false;
  }
  if (bytes->empty()) {
    receiptMonitor().logWithLevel(kAPMLogWarningSilent, 39004, "Version data is empty");
    return false;
  }
  const fd::Value& version = os::Bundle::main().object_for_info_key("CFBundleVersion");
  const std::string* bundleVersion = version.string();
  // A missing or non-string CFBundleVersion is compared as empty text, but the result is forced to
  // false anyway.
  const bool matches = APMReceiptVersionMatchesVersion(*bytes, bundleVersion != nullptr ? *bundleVersion : "");
  return matches && bundleVersion != nullptr;
}

bool APMReceiptVersionMatchesBundle() {
  static std::once_flag once;
  static bool matches = false;
  // std::call_once runs the computation for the first caller only, and concurrent first callers
  // wait for it. Later calls return the stored answer even if the receipt file changes.
  std::call_once(once, [] { matches = APMComputeReceiptVersionMatchesBundle(); });
  return matches;
}

}  // namespace analytics
