#pragma once
// Host facts of the kit network layer: OS version, build and hardware model,
// from the device profile. Any thread.
#include <optional>
#include <string>
#include <string_view>

namespace kits {

struct FABOperatingSystemVersion {
  long major = 0, minor = 0, patch = 0;
  friend bool operator==(const FABOperatingSystemVersion&, const FABOperatingSystemVersion&) = default;
};

// The process info's version triple.
FABOperatingSystemVersion FABHostOSVersion();
// major * 10000 for majors 4 to 10, else 0.
long FABHostOSMajorVersionCode();
long FABHostOSMajorVersionCode(const FABOperatingSystemVersion& version);
// A named system-control string read into a 128-byte buffer: nullopt when
// the name is unknown or the value does not fit.
std::optional<std::string> FABSysctlString(std::string_view name);
// "kern.osversion".
std::optional<std::string> FABHostOSBuild();
// "%ld.%ld.%ld".
std::string FABHostOSDisplayVersion();
// "hw.machine".
std::optional<std::string> FABHostModel();

}  // namespace kits
