#pragma once
// What the kit host's creation reads besides itself: the store of its install
// identifiers, the application identity and the digests it derives keys
// from. Callable from any thread.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/value.h"

namespace kits {

class FABApplicationIdentiferModel;

// The store of the install identifiers.
class HostIdentifierStore {
 public:
  static HostIdentifierStore& shared();
  // The string under `key`, moving a value left in the platform defaults
  // into the store first.
  std::optional<std::string> string_migrating(std::string_view key);
  std::optional<std::string> string(std::string_view key);
  void set_string(std::string_view key, std::string value);
  void synchronize();
};

// The application identity of the running executable; nullptr when it cannot
// be read.
std::shared_ptr<FABApplicationIdentiferModel> make_application_identifier_model(const std::string& installID);
std::optional<std::string> instance_identifier_of(const FABApplicationIdentiferModel* model);

// nullopt without an application identity (or its install identifier).
std::optional<std::string> install_identifier_of(const FABApplicationIdentiferModel* model);
// The bundle identifier as the kit service knows it ("/" → "_").
std::string settings_bundle_identifier();
// The settings URL's query parameters in order ("build_version",
// "display_version", "instance", "source"); a null value leaves one out.
std::vector<std::pair<std::string, platform::foundation::Value>> settings_query_parameters(
    const FABApplicationIdentiferModel* model);

// Lower-case hexadecimal SHA-256 of the UTF-8 bytes.
std::string sha256_hex(std::string_view text);
// The kit versions as a console line shows them.
std::string describe_versions(const platform::foundation::Dict& versions);

void resetHostIdentifiersForTesting();

}  // namespace kits
