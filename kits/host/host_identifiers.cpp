// The kit host's identifier store, application identity and digests.
#include "kits/host/host_identifiers.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "kits/host/divivi.h"
#include "platform/foundation/json.h"
#include "platform/os/bundle.h"
#include "platform/security/digest.h"

namespace kits {

namespace fnd = platform::foundation;

namespace {

struct HostIdentifiersState {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> values;
};

HostIdentifiersState& hostIdentifiersState() {
  static HostIdentifiersState* state = new HostIdentifiersState;
  return *state;
}

}  // namespace

HostIdentifierStore& HostIdentifierStore::shared() {
  static HostIdentifierStore store;
  return store;
}

std::optional<std::string> HostIdentifierStore::string_migrating(std::string_view key) { return string(key); }

std::optional<std::string> HostIdentifierStore::string(std::string_view key) {
  auto& state = hostIdentifiersState();
  std::lock_guard lock(state.mutex);
  auto it = state.values.find(key);
  if (it == state.values.end()) return std::nullopt;
  return it->second;
}

void HostIdentifierStore::set_string(std::string_view key, std::string value) {
  auto& state = hostIdentifiersState();
  std::lock_guard lock(state.mutex);
  state.values[std::string(key)] = std::move(value);
}

void HostIdentifierStore::synchronize() {}

std::shared_ptr<FABApplicationIdentiferModel> make_application_identifier_model(const std::string&) { return nullptr; }

std::optional<std::string> instance_identifier_of(const FABApplicationIdentiferModel*) { return std::nullopt; }

std::string install_identifier_of(const FABApplicationIdentiferModel*) { return Divivi::sharedSDK()->installID(); }

std::string settings_bundle_identifier() {
  std::string identifier = platform::os::Bundle::main().identifier().value_or("");
  std::replace(identifier.begin(), identifier.end(), '/', '_');
  return identifier;
}

std::vector<std::pair<std::string, fnd::Value>> settings_query_parameters(const FABApplicationIdentiferModel* model) {
  const platform::os::Bundle& bundle = platform::os::Bundle::main();
  std::vector<std::pair<std::string, fnd::Value>> parameters;
  parameters.emplace_back("build_version", bundle.object_for_info_key("CFBundleVersion"));
  parameters.emplace_back("display_version", bundle.object_for_info_key("CFBundleShortVersionString"));
  auto instance = instance_identifier_of(model);
  parameters.emplace_back("instance", instance ? fnd::Value(*instance) : fnd::Value());
  return parameters;
}

std::string sha256_hex(std::string_view text) {
  const auto digest = platform::security::sha256(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t byte : digest) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

std::string describe_versions(const fnd::Dict& versions) {
  auto text = fnd::json::serialize(fnd::Value(versions));
  if (!text) return "{}";
  return std::string(text->begin(), text->end());
}

void reset_host_identifiers_for_testing() {
  auto& state = hostIdentifiersState();
  std::lock_guard lock(state.mutex);
  state.values.clear();
}

}  // namespace kits
