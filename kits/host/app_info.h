#pragma once
// Application facts read from the main bundle, and the small encoders the kit
// host, the answers kit and the crash reporter share. No state; any thread.
// Every string function returns a new string, or nullopt for nil.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/value.h"

namespace kits {

// Install source codes.
inline constexpr int kFABAppInstallSourceOther = 1;
inline constexpr int kFABAppInstallSourceDistribution = 3;
inline constexpr int kFABAppInstallSourceStore = 4;

// The bundle identifier with every "/" replaced by "_".
std::optional<std::string> FABAppInfoBundleIdentifier();
// That replacement on any identifier.
std::string FABAppInfoEscapedBundleIdentifier(std::string identifier);
std::optional<std::string> FABAppInfoBundleVersion();  // "CFBundleVersion"
std::optional<std::string> FABAppInfoShortVersion();   // "CFBundleShortVersionString"
// "CFBundleDisplayName", else "CFBundleName", else the bundle version.
std::optional<std::string> FABAppInfoDisplayName();
// Info.plist "DivavozovidSignedForDistribution" as a boolean; false when absent.
bool FABAppInfoSignedForDistribution();
// Whether the bundle's store receipt file exists; false without looking on
// an OS whose major version code is below 70000.
bool FABAppInfoHasStoreReceipt();
// 4 with a store receipt, else 3 when signed for distribution, else 1.
int FABAppInfoInstallSource();

// Two lower-case digits per byte into `out` (2 * length + 1 bytes): nothing
// without a buffer; the buffer is zeroed first and ends with 0.
void FABHexEncodeBytes(const void* bytes, std::size_t length, char* out);
std::string FABHexStringFromData(const platform::foundation::Bytes& data);
std::string FABSHA1HexOfBytes(const void* bytes, std::size_t length);
std::string FABSHA1HexOfData(const platform::foundation::Bytes& data);
std::string FABSHA256HexOfBytes(const void* bytes, std::size_t length);
std::string FABSHA256HexOfData(const platform::foundation::Bytes& data);
// The data is one contiguous region: one call with all bytes, the range
// (0, length) and a stop flag that starts false.
void FABEnumerateDataBytes(const platform::foundation::Bytes& data,
                           const std::function<void(const std::uint8_t* bytes, std::size_t location,
                                                    std::size_t length, bool* stop)>& block);
// A new random UUID: 36 characters, upper-case, 8-4-4-4-12.
std::string FABNewUUIDString();
// 32 hex digits of 16 bytes.
std::string FABHexStringFromUUIDBytes(const std::uint8_t* bytes);

}  // namespace kits
