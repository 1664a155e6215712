// CLSBetaUpdate: the beta endpoint's answer and the install alert's texts.
#include "crash/reports/beta_update.h"

#include "kits/host/app_info.h"
#include "platform/foundation/json.h"
#include "platform/os/bundle.h"

namespace crash {

namespace fnd = platform::foundation;

namespace {

// Every alert text is looked up by key in the main bundle's kCLSBetaStringsTable table, and the
// English fallback is passed along for a key the table does not resolve.
std::string beta_update_text(const char* key, const char* fallback) {
  return platform::os::Bundle::main().localized_string(key, fallback, kCLSBetaStringsTable);
}

}  // namespace

// Each check returns nullptr on failure: the value must be a dictionary, its "url" must be text,
// and that text must parse as a URL. "version_string" is copied whatever it holds, so a missing
// version never blocks an update. For example, {"url": 5} stops at the text check.
std::shared_ptr<CLSBetaUpdate> CLSBetaUpdate::initWithDictionary(const fnd::Value& dictionary) {
  const fnd::Dict* dict = dictionary.dict();
  if (!dict) return nullptr;
  const std::string* text = dict->get("url").string();
  if (!text) return nullptr;
  auto url = fnd::Url::parse(*text);
  if (!url) return nullptr;
  return std::make_shared<CLSBetaUpdate>(std::move(*url), dict->get("version_string"));
}

std::shared_ptr<CLSBetaUpdate> CLSBetaUpdate::betaUpdateWithDictionary(const fnd::Value& dictionary,
                                                                       std::optional<fnd::Error>* error) {
  auto update = initWithDictionary(dictionary);
  // The error is written only when the caller passed a slot and no update was made; a successful
  // parse leaves *error as it was.
  if (!update && error) *error = fnd::Error(std::string(fnd::url_error::domain), fnd::url_error::cannot_parse_response);
  return update;
}

std::string CLSBetaUpdate::promptTitle() const {
  return beta_update_text(kCLSBetaPromptTitleKey, "New Build Available");
}

std::string CLSBetaUpdate::promptMessage() const {
  // Only the first "%@" is replaced, and a format with no placeholder is returned unchanged. With
  // no display name, "(null)" is inserted, giving "A new version of (null) is available for
  // testing."
  std::string format = beta_update_text(kCLSBetaPromptMessageKey, "A new version of %@ is available for testing.");
  const auto name = kits::FABAppInfoDisplayName();
  if (const auto at = format.find("%@"); at != std::string::npos) format.replace(at, 2, name ? *name : "(null)");
  return format;
}

std::string CLSBetaUpdate::cancelLabel() const { return beta_update_text(kCLSBetaPromptCancelKey, "Cancel"); }

std::string CLSBetaUpdate::installLabel() const { return beta_update_text(kCLSBetaPromptInstallKey, "Install"); }

CLSBetaUpdateParse CLSBetaUpdateFromData(std::span<const std::uint8_t> data) {
  CLSBetaUpdateParse out;
  auto value = fnd::json::parse(data);
  // The two stages log different lines: a JSON failure carries the parser's own error as "Unable
  // to deserialize", while valid JSON that is not an update carries the cannot-parse error as
  // "Unable to read". On success, error and line stay empty.
  if (!value) {
    out.error = value.error();
    out.line = "[Divavozovid:Beta] Unable to deserialize beta update data: " + value.error().description();
    return out;
  }
  out.update = CLSBetaUpdate::betaUpdateWithDictionary(*value, &out.error);
  // out.error is always set here, because betaUpdateWithDictionary was handed &out.error and fills
  // it whenever it returns no update.
  if (!out.update) out.line = "[Divavozovid:Beta] Unable to read beta update data: " + out.error->description();
  return out;
}

std::string CLSBetaDescribe(const fnd::Value& value) { return value.is_null() ? "(null)" : fnd::describe(value); }

}  // namespace crash
