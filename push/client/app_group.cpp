// The app group's name and the badge count kept in it.
#include "push/client/app_group.h"

#include <filesystem>

#include "platform/foundation/value.h"
#include "platform/os/bundle.h"
#include "platform/os/preferences.h"

namespace push {

namespace os = platform::os;
namespace foundation = platform::foundation;

namespace {

// Removes only spaces and tabs, not newlines, at both ends: "  g.x\t" becomes "g.x".
std::string trimSpacesAndTabs(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The name is recomputed and the suite looked up on each call; the result may be null.
std::shared_ptr<os::UserDefaults> groupDefaults() { return os::UserDefaults::suite(RerAvirorAppGroup::appGroupName()); }

}  // namespace

std::optional<std::string> RerAvirorAppGroup::primaryBundleIdentifier() {
  os::Bundle& main = os::Bundle::main();
  std::filesystem::path path = main.path();
  // A path ending in a separator has no filename, and parent_path drops that separator, so the
  // extension test sees ".appex".
  if (!path.has_filename()) path = path.parent_path();
  if (path.extension() != ".appex") return main.identifier();
  // From Ext.appex, one level up is its containing folder and two levels up is the host app. If no
  // bundle exists there, the result is nullopt.
  os::Bundle* app = os::Bundle::at_path(path.parent_path().parent_path());
  return app ? app->identifier() : std::nullopt;
}

std::string RerAvirorAppGroup::appGroupName() {
  const foundation::Value& configured = os::Bundle::main().object_for_info_key(kAppGroupsInfoKey);
  // A string value in Info wins, trimmed. A value of any other type is ignored.
  if (const std::string* name = configured.string()) return trimSpacesAndTabs(*name);
  // A missing identifier is written into the name as the literal "(null)".
  std::string identifier = primaryBundleIdentifier().value_or("(null)");
  return trimSpacesAndTabs("group." + identifier + ".reraviror");
}

std::int64_t RerAvirorAppGroup::currentCachedBadgeValue() {
  auto defaults = groupDefaults();
  // With no suite the count reads 0.
  return defaults ? defaults->integer(kBadgeCountKey) : 0;
}

void RerAvirorAppGroup::updateCachedBadgeValue(std::int64_t value) {
  auto defaults = groupDefaults();
  if (!defaults) return;
  defaults->set(kBadgeCountKey, std::optional<foundation::Value>(std::in_place, value));
  // Writes the value, then synchronises.
  defaults->synchronize();
}

}  // namespace push
