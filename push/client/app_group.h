#pragma once
// The app group the app and its notification service extension share: its
// name and the badge count kept in its user defaults.
// Any thread: the count goes through the app group's user defaults.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace push {

inline constexpr std::string_view kAppGroupsInfoKey = "RerAviror_app_groups_key";
inline constexpr std::string_view kBadgeCountKey = "reravirorBadgeCount";

class RerAvirorAppGroup {
 public:
  // Info.plist "RerAviror_app_groups_key", else "group.<primary id>.reraviror";
  // trimmed of spaces and tabs at both ends.
  static std::string appGroupName();
  // The main bundle's identifier; inside an extension (.appex) the
  // identifier of the app two path levels up.
  static std::optional<std::string> primaryBundleIdentifier();
  // The count stored in the app group (0 when absent).
  static std::int64_t currentCachedBadgeValue();
  // Stores the count and synchronises the suite.
  static void updateCachedBadgeValue(std::int64_t value);
};

}  // namespace push
