// Instance identity utilities.
#include "identity/utilities.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/app/options.h"
#include "core/user_defaults/user_defaults.h"
#include "identity/deployment.h"
#include "identity/logger.h"
#include "platform/base/guarded_slot.h"
#include "platform/foundation/url.h"
#include "platform/os/bundle.h"
#include "platform/os/facts.h"
#include "platform/os/profile.h"
#include "platform/runtime/runtime.h"

namespace identity {

namespace fd = platform::foundation;
namespace rt = platform::rt;

namespace {

// Parsed once by FIRInstanceIDLibraryVersionNumbers into major, minor and patch numbers, with an
// optional "-beta" suffix on the patch part.
constexpr std::string_view kLibraryVersion = "3.3.0";

// Class selectors of the optional messaging component, found by name.
const rt::ClassSel<std::optional<std::string>()> kMessagingCurrentLocale{"FIRMessagingSDKCurrentLocale"};
const rt::ClassSel<std::optional<std::string>()> kMessagingSDKVersion{"FIRMessagingSDKVersion"};

// Yields nullopt when the messaging class is not loaded and when it does not answer the selector;
// otherwise it returns the class's own answer, which may itself be nullopt.
std::optional<std::string> askMessaging(const rt::ClassSel<std::optional<std::string>()>& sel) {
  rt::Class* messaging = rt::Runtime::shared().find("FIRMessaging");
  if (!messaging) return std::nullopt;
  auto answer = rt::send_if_responds(*messaging, sel);
  if (!answer) return std::nullopt;
  return *answer;
}

// Keeps empty pieces: split("3.3.0", ".") gives "3", "3", "0"; text without the separator comes
// back alone; a trailing separator adds an empty last piece.
std::vector<std::string> split(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

// Reads leading decimal digits only, so "12a" gives 12 and "a1" gives 0. Stopping once past
// 1000000 keeps the value under about ten million, far from int overflow.
int leadingNumber(const std::string& text) {
  int value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    value = value * 10 + (c - '0');
    if (value > 1000000) break;
  }
  return value;
}

}  // namespace

std::int64_t FIRInstanceIDNowSeconds() { return static_cast<std::int64_t>(fd::Date::now().since_1970); }

// Built from whole seconds, so the result is always a multiple of 1000.
std::int64_t FIRInstanceIDNowMillis() { return FIRInstanceIDNowSeconds() * 1000; }

std::string FIRInstanceIDBundleShortVersion() {
  const fd::Value& version = platform::os::Bundle::main().object_for_info_key("CFBundleShortVersionString");
  if (const std::string* text = version.string(); text && !text->empty()) return *text;
  return "";
}

std::string FIRInstanceIDAppIdentifier() {
  const auto identifier = platform::os::Bundle::main().identifier();
  if (identifier && !identifier->empty()) return *identifier;
  // Absent and empty identifiers both end here and return "".
  IID_LOG_ERROR(18000,
                "The mainBundle's bundleIdentifier returned '%s'. Bundle identifier expected to be non-empty.",
                identifier ? identifier->c_str() : "(null)");
  return "";
}

std::optional<std::string> FIRInstanceIDDefaultDozadaAppID() {
  const auto options = core::FIROptions::defaultOptions();
  if (!options) return std::nullopt;
  return options->dozadaAppID();
}

namespace {

// The machine model, read once per device; a platform test reset forgets it.
platform::GuardedSlot<std::optional<std::optional<std::string>>>& utilities_machine_model_cache() {
  // The outer optional says whether uname was read and the inner one holds the model or nullopt,
  // so an empty machine field is cached too and not read again.
  static platform::GuardedSlot<std::optional<std::optional<std::string>>> cache;
  return cache;
}

}  // namespace

void FIRInstanceIDResetMachineModelForTesting() { utilities_machine_model_cache().set(std::nullopt); }

std::optional<std::string> FIRInstanceIDMachineModel() {
  return utilities_machine_model_cache().update([](std::optional<std::optional<std::string>>& model) {
    if (!model) {
      std::string machine = platform::os::uname().machine;
      model = machine.empty() ? std::nullopt : std::optional<std::string>(std::move(machine));
    }
    return *model;
  });
}

std::string FIRInstanceIDSystemVersion() { return platform::os::profile().system_version; }

std::string FIRInstanceIDPreferredLocale() {
  if (auto locale = askMessaging(kMessagingCurrentLocale)) return *locale;
  const auto& profile = platform::os::profile();
  if (!profile.preferred_languages.empty()) return profile.preferred_languages.front();
  const std::string& locale = profile.locale;
  // Cuts at the first "_" or "-": "en_US" gives "en", "pt-BR" gives "pt", and a locale with
  // neither comes back whole.
  return locale.substr(0, locale.find_first_of("_-"));
}

bool FIRInstanceIDLocaleDidChange() {
  const auto stored = core::GULUserDefaults::standardUserDefaults().stringForKey(kFIRInstanceIDUserDefaultsKeyLocale);
  // A missing stored value, or one that is not a string, counts as a change.
  if (!stored || !stored->string()) return true;
  return *stored->string() != FIRInstanceIDPreferredLocale();
}

bool FIRInstanceIDIsFCMScope(std::string_view scope) {
  // Compares case-insensitively against "fcm", so "FCM" and "Fcm" match and "fcms" fails the
  // length test first. Lowering each scope character and comparing it with the lowercase literal
  // is enough.
  return scope.size() == 3 && std::equal(scope.begin(), scope.end(), "fcm", [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

std::string FIRInstanceIDHexStringFromData(std::span<const std::uint8_t> data) { return fd::hex_lower(data); }

std::optional<std::string> FIRInstanceIDAPNSTupleFromToken(const std::optional<fd::Bytes>& token, bool sandbox) {
  if (!token) return std::nullopt;
  // With sandbox true the result is "s_" followed by the hex of the token bytes; present but empty
  // bytes give the bare prefix.
  return std::string(sandbox ? "s_" : "p_") + FIRInstanceIDHexStringFromData(*token);
}

std::optional<std::string> FIRInstanceIDMessagingSDKVersion() { return askMessaging(kMessagingSDKVersion); }

const FIRInstanceIDLibraryVersion& FIRInstanceIDLibraryVersionNumbers() {
  // Static initialisation runs the parse once per process. With three dot parts, "1.2.3-beta4"
  // would give 1, 2, 3 and beta 4, while "3.3.0" gives 3, 3, 0 and beta 0. Any other number of
  // parts leaves all four at zero.
  static const FIRInstanceIDLibraryVersion numbers = [] {
    FIRInstanceIDLibraryVersion v;
    const auto parts = split(kLibraryVersion, ".");
    if (parts.size() == 3) {
      v.major = leadingNumber(parts[0]);
      v.minor = leadingNumber(parts[1]);
      const auto patch = split(parts[2], "-beta");
      v.patch = leadingNumber(patch[0]);
      if (patch.size() == 2) v.beta = leadingNumber(patch[1]);
    }
    return v;
  }();
  return numbers;
}

std::string FIRInstanceIDLibraryVersionString() {
  // Touches the parsed numbers so their one-time parse has run, then returns the text as it is.
  FIRInstanceIDLibraryVersionNumbers();
  return std::string(kLibraryVersion);
}

std::string FIRInstanceIDRegisterURLString() { return std::string(kFIRInstanceIDRegisterURL); }

std::string FIRInstanceIDFormEncodedQuery(const std::vector<FIRInstanceIDURLQueryItem>& items) {
  std::vector<fd::UrlComponents::QueryItem> query;
  query.reserve(items.size());
  for (const auto& item : items) query.push_back({item.name, item.value});
  fd::UrlComponents components;
  components.set_query_items(query);
  // Items are encoded in their given order; an absent encoded query yields "".
  return components.percent_encoded_query().value_or("");
}

}  // namespace identity
