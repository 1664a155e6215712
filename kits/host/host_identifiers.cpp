// The kit host's identifier store, application identity and digests, over
// the file-backed defaults store, the application identity model and the
// application facts.
#include "kits/host/host_identifiers.h"

#include "kits/host/app_identifier.h"
#include "kits/host/app_info.h"
#include "kits/host/user_defaults.h"
#include "platform/foundation/json.h"

namespace kits {

namespace fnd = platform::foundation;

// A function-local static, so it is built on the first call and C++ makes that first construction
// thread-safe; the store keeps no state itself, and each method forwards to the standard defaults
// store.
HostIdentifierStore& HostIdentifierStore::shared() {
  static HostIdentifierStore store;
  return store;
}

// Uses the defaults store's migrating lookup, so a value still in the platform defaults is moved
// before it is read; a stored value that is not a string gives nullopt rather than being
// converted.
std::optional<std::string> HostIdentifierStore::string_migrating(std::string_view key) {
  auto value = CLSUserDefaults::standardUserDefaults().objectForKeyByMigratingFromNSUserDefaults(key);
  if (!value) return std::nullopt;
  if (const std::string* text = value->string()) return *text;
  return std::nullopt;
}

// A plain read with no migration step.
std::optional<std::string> HostIdentifierStore::string(std::string_view key) {
  return CLSUserDefaults::standardUserDefaults().stringForKey(key);
}

void HostIdentifierStore::set_string(std::string_view key, std::string value) {
  CLSUserDefaults::standardUserDefaults().setString(std::move(value), key);
}

void HostIdentifierStore::synchronize() { CLSUserDefaults::standardUserDefaults().synchronize(); }

std::shared_ptr<FABApplicationIdentiferModel> make_application_identifier_model(const std::string& installID) {
  return FABApplicationIdentiferModel::initWithInstallID(installID);
}

// A null model gives nullopt instead of a call through a null pointer.
std::optional<std::string> instance_identifier_of(const FABApplicationIdentiferModel* model) {
  if (!model) return std::nullopt;
  return model->instanceIdentifier();
}

// An empty install identifier counts as missing, so callers get either a non-empty string or
// nullopt.
std::optional<std::string> install_identifier_of(const FABApplicationIdentiferModel* model) {
  if (!model) return std::nullopt;
  auto identifier = model->installID();
  if (identifier && identifier->empty()) return std::nullopt;
  return identifier;
}

// A missing bundle identifier becomes the empty string, not nullopt.
std::string settings_bundle_identifier() { return FABAppInfoBundleIdentifier().value_or(""); }

std::vector<std::pair<std::string, fnd::Value>> settings_query_parameters(const FABApplicationIdentiferModel* model) {
  // An absent value becomes a default-constructed Value here rather than being skipped, so the
  // list always has four entries in this order.
  auto text = [](const std::optional<std::string>& value) { return value ? fnd::Value(*value) : fnd::Value(); };
  std::vector<std::pair<std::string, fnd::Value>> parameters;
  parameters.emplace_back("build_version", text(FABAppInfoBundleVersion()));
  parameters.emplace_back("display_version", text(FABAppInfoShortVersion()));
  parameters.emplace_back("instance", text(instance_identifier_of(model)));
  parameters.emplace_back("source", fnd::Value(FABAppInfoInstallSource()));
  return parameters;
}

std::string sha256_hex(std::string_view text) { return FABSHA256HexOfBytes(text.data(), text.size()); }

// If serialization fails, "{}" is returned, so the console line still shows an object.
std::string describe_versions(const fnd::Dict& versions) {
  auto text = fnd::json::serialize(fnd::Value(versions));
  if (!text) return "{}";
  return std::string(text->begin(), text->end());
}

void resetHostIdentifiersForTesting() { CLSUserDefaults::resetForTesting(); }

}  // namespace kits
