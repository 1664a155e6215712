#pragma once
// CLSBetaUpdate: the beta endpoint's answer (the install address and the
// version text) and the texts of the install alert, read from the main
// bundle's "Divavozovid" strings table. Immutable once made; any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/url.h"
#include "platform/foundation/value.h"

namespace crash {

inline constexpr const char* kCLSBetaStringsTable = "Divavozovid";
inline constexpr const char* kCLSBetaPromptTitleKey = "DivavozovidDistributionPromptTitle";
inline constexpr const char* kCLSBetaPromptMessageKey = "DivavozovidDistributionPromptMessage";
inline constexpr const char* kCLSBetaPromptCancelKey = "DivavozovidDistributionPromptCancelTitle";
inline constexpr const char* kCLSBetaPromptInstallKey = "DivavozovidDistributionPromptInstallTitle";

class CLSBetaUpdate {
 public:
  // An update from the answer's JSON value: a dictionary whose "url" is text
  // that makes a valid URL; `version` copies "version_string" (any value, null
  // when absent). nullptr otherwise.
  static std::shared_ptr<CLSBetaUpdate> initWithDictionary(const platform::foundation::Value& dictionary);
  // The same; without an update, *error (when given) is NSURLErrorDomain -1017.
  static std::shared_ptr<CLSBetaUpdate> betaUpdateWithDictionary(const platform::foundation::Value& dictionary,
                                                                 std::optional<platform::foundation::Error>* error);

  // "New Build Available".
  std::string promptTitle() const;
  // "A new version of %@ is available for testing." with the application's
  // display name (CFBundleDisplayName, else CFBundleName, else the bundle version).
  std::string promptMessage() const;
  std::string cancelLabel() const;   // "Cancel"
  std::string installLabel() const;  // "Install"

  const platform::foundation::Url& url() const { return url_; }
  const platform::foundation::Value& version() const { return version_; }

  CLSBetaUpdate(platform::foundation::Url url, platform::foundation::Value version)
      : url_(std::move(url)), version_(std::move(version)) {}

 private:
  platform::foundation::Url url_;
  platform::foundation::Value version_;
};

// The endpoint's reply bytes read as JSON, then as an update. Without an
// update, `error` is the JSON error or NSURLErrorDomain -1017 and `line` the
// debug line that says which.
struct CLSBetaUpdateParse {
  std::shared_ptr<CLSBetaUpdate> update;
  std::optional<platform::foundation::Error> error;
  std::string line;
};
CLSBetaUpdateParse CLSBetaUpdateFromData(std::span<const std::uint8_t> data);

// The "%@" text of a value as the alert shows it: "(null)" for an absent one.
std::string CLSBetaDescribe(const platform::foundation::Value& value);

}  // namespace crash
