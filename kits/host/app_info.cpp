// Application facts from the main bundle and the shared hex, digest and UUID encoders.
#include "kits/host/app_info.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "kits/network/host_facts.h"
#include "platform/foundation/uuid.h"
#include "platform/os/bundle.h"
#include "platform/security/digest.h"

namespace kits {

namespace {

namespace fnd = platform::foundation;

// Returns a copy of the main bundle's Info.plist value for `key` only when that value is a string;
// a missing key or a value of any other type gives nullopt.
std::optional<std::string> facts_info_string(std::string_view key) {
  if (const std::string* s = platform::os::Bundle::main().object_for_info_key(key).string()) return *s;
  return std::nullopt;
}

// A boolean value as the platform reads one from a number or a string.
bool facts_bool_value(const fnd::Value& value) {
  // A number takes its own boolean conversion; any value that is neither a number nor a string
  // reads as false.
  if (value.is_number()) return value.as_bool().value_or(false);
  const std::string* s = value.string();
  if (!s) return false;
  // Skips leading spaces, one sign and any leading zeros, then decides on the first remaining
  // character. For example, " +007" reaches '7' and gives true, "0" or "" runs off the end and
  // gives false, and "no" stops at 'n' and gives false.
  std::size_t i = 0;
  while (i < s->size() && std::isspace(static_cast<unsigned char>((*s)[i]))) ++i;
  if (i < s->size() && ((*s)[i] == '+' || (*s)[i] == '-')) ++i;
  while (i < s->size() && (*s)[i] == '0') ++i;
  if (i >= s->size()) return false;
  const char c = (*s)[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

template <std::size_t N>
std::string facts_hex(const std::array<std::uint8_t, N>& digest) {
  return FABHexStringFromData(fnd::Bytes(digest.begin(), digest.end()));
}

// A null pointer gives an empty span whatever `length` says, so the digest functions then hash
// zero bytes.
std::span<const std::uint8_t> facts_span(const void* bytes, std::size_t length) {
  return bytes ? std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(bytes), length)
               : std::span<const std::uint8_t>();
}

}  // namespace

std::optional<std::string> FABAppInfoBundleIdentifier() {
  std::optional<std::string> id = platform::os::Bundle::main().identifier();
  if (!id) return std::nullopt;
  return FABAppInfoEscapedBundleIdentifier(std::move(*id));
}

std::string FABAppInfoEscapedBundleIdentifier(std::string identifier) {
  std::replace(identifier.begin(), identifier.end(), '/', '_');
  return identifier;
}

std::optional<std::string> FABAppInfoBundleVersion() { return facts_info_string("CFBundleVersion"); }

std::optional<std::string> FABAppInfoShortVersion() { return facts_info_string("CFBundleShortVersionString"); }

std::optional<std::string> FABAppInfoDisplayName() {
  if (auto name = facts_info_string("CFBundleDisplayName")) return name;
  if (auto name = facts_info_string("CFBundleName")) return name;
  return FABAppInfoBundleVersion();
}

bool FABAppInfoSignedForDistribution() {
  return facts_bool_value(platform::os::Bundle::main().object_for_info_key("DivavozovidSignedForDistribution"));
}

bool FABAppInfoHasStoreReceipt() {
  // The receipt is not looked up at all below this version code.
  if (FABHostOSMajorVersionCode() < 70000) return false;
  const std::optional<fnd::Url> receipt = platform::os::Bundle::main().app_store_receipt_url();
  if (!receipt) return false;
  // The error_code overload of exists reports a failed lookup through `ec` rather than by
  // throwing, and that case counts as no receipt.
  std::error_code ec;
  return std::filesystem::exists(receipt->file_path(), ec);
}

int FABAppInfoInstallSource() {
  // The order decides ties: a bundle with a store receipt reports the store code even when it is
  // also signed for distribution.
  if (FABAppInfoHasStoreReceipt()) return kFABAppInstallSourceStore;
  if (FABAppInfoSignedForDistribution()) return kFABAppInstallSourceDistribution;
  return kFABAppInstallSourceOther;
}

void FABHexEncodeBytes(const void* bytes, std::size_t length, char* out) {
  static const char digits[] = "0123456789abcdef";
  if (!out) return;
  // Zeroing comes before the null check, so a null `bytes` still leaves a terminated string of
  // zeros. With length 0 only the single terminating byte is written.
  std::memset(out, 0, 2 * length + 1);
  if (!bytes) return;
  const auto* b = static_cast<const std::uint8_t*>(bytes);
  for (std::size_t i = 0; i < length; ++i) {
    // The high nibble comes first. For example, byte 0xA5 becomes "a5".
    out[2 * i] = digits[b[i] >> 4];
    out[2 * i + 1] = digits[b[i] & 0xF];
  }
}

std::string FABHexStringFromData(const fnd::Bytes& data) {
  // One extra byte holds the terminator that FABHexEncodeBytes writes, and resize then drops it.
  // Three bytes give a 7-byte buffer and a 6-character result.
  std::string out(2 * data.size() + 1, '\0');
  FABHexEncodeBytes(data.data(), data.size(), out.data());
  out.resize(2 * data.size());
  return out;
}

std::string FABSHA1HexOfBytes(const void* bytes, std::size_t length) {
  return facts_hex(platform::security::sha1(facts_span(bytes, length)));
}

std::string FABSHA1HexOfData(const fnd::Bytes& data) { return FABSHA1HexOfBytes(data.data(), data.size()); }

std::string FABSHA256HexOfBytes(const void* bytes, std::size_t length) {
  return facts_hex(platform::security::sha256(facts_span(bytes, length)));
}

std::string FABSHA256HexOfData(const fnd::Bytes& data) { return FABSHA256HexOfBytes(data.data(), data.size()); }

void FABEnumerateDataBytes(const fnd::Bytes& data,
                           const std::function<void(const std::uint8_t*, std::size_t, std::size_t, bool*)>& block) {
  if (!block) return;
  bool stop = false;
  // A stop flag set by the block is never read, because the block is called only once.
  block(data.data(), 0, data.size(), &stop);
}

std::string FABNewUUIDString() { return fnd::Uuid::random().string(); }

std::string FABHexStringFromUUIDBytes(const std::uint8_t* bytes) {
  if (!bytes) return {};
  // Reads exactly 16 bytes from `bytes`, so the caller must supply at least that many.
  return FABHexStringFromData(fnd::Bytes(bytes, bytes + 16));
}

}  // namespace kits
