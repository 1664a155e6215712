// Process info from the device: arguments, environment, name, OS version and
// its comparison, unique strings, activities under a lock, low power mode and
// the time zone offset.
#include "platform/os/process_info.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <random>
#include <thread>

#include "platform/base/thread_safety.h"
#include "platform/dispatch/clock.h"
#include "platform/os/bundle.h"
#include "platform/os/detail.h"

namespace platform::os {

namespace detail {
// The flag is a function-local static, so boot (which stores the profile's value) and
// set_low_power_mode (which exchanges it) share one flag whatever the order of static
// initialization. It reads false until boot stores into it.
std::atomic<bool>& low_power_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}
}  // namespace detail

namespace {

// One row of the table below: an OS release as major and minor, and the number that
// foundation_version_number reports from that release on.
struct FoundationVersion {
  int major, minor;
  double number;
};

// NSFoundationVersionNumber by OS release (the first release of each line that changed it).
constexpr std::array<FoundationVersion, 21> kFoundationVersions{{
    {5, 0, 881.00},   {6, 0, 993.00},    {7, 0, 1047.20},   {7, 1, 1047.25},   {8, 0, 1140.11},
    {8, 1, 1141.10},  {8, 2, 1142.14},   {8, 3, 1144.17},   {9, 0, 1240.10},   {9, 1, 1241.14},
    {9, 2, 1242.12},  {9, 4, 1280.25},   {10, 0, 1348.00},  {10, 3, 1349.55},  {11, 0, 1443.14},
    {12, 0, 1556.00}, {13, 0, 1673.126}, {14, 0, 1751.108}, {15, 0, 1854.00},  {16, 0, 1953.00},
    {17, 0, 2048.00},
}};

// Reads the decimal digits at `at`, moves past them and past one following dot, and returns their
// value; no digits give 0. The value is clamped at 1000000 so a long run of digits cannot overflow
// int. Any other character stops parsing and is not skipped, so every part after the first in
// "13-5" reads 0.
int parse_part(const std::string& text, std::size_t& at) {
  int value = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    value = std::min(value * 10 + (text[at] - '0'), 1000000);
    ++at;
  }
  if (at < text.size() && text[at] == '.') ++at;
  return value;
}

}  // namespace

// Built on the first call; with the private constructor and deleted copies, this is the only
// instance.
ProcessInfo& ProcessInfo::shared() {
  static ProcessInfo info;
  return info;
}

const std::vector<std::string>& ProcessInfo::arguments() const { return profile().launch_arguments; }

const std::map<std::string, std::string>& ProcessInfo::environment() const { return profile().environment; }

// Tries three sources in order: the Info.plist's CFBundleExecutable when it is not empty, then the
// main bundle folder's name without its extension, then the C library's short invocation name of
// the host process.
std::string ProcessInfo::process_name() const {
  const Bundle& main = Bundle::main();
  if (const std::string* exe = main.object_for_info_key("CFBundleExecutable").string(); exe && !exe->empty()) return *exe;
  if (!main.path().empty()) return main.path().stem().string();
  return program_invocation_short_name;
}

int ProcessInfo::pid() const { return static_cast<int>(::getpid()); }

// Takes 16 bytes from getrandom. When that fails or returns fewer bytes, a per-thread Mersenne
// Twister, seeded once from random_device, fills them instead.
std::string ProcessInfo::globally_unique_string() const {
  std::array<std::uint8_t, 16> b{};
  if (::getrandom(b.data(), b.size(), 0) != static_cast<ssize_t>(b.size())) {
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    for (auto& x : b) x = static_cast<std::uint8_t>(gen());
  }
  // Sets the version nibble to 4 in byte 6 and the two variant bits to 10 in byte 8, so the text
  // always reads as a random UUID.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  // 32 hex digits, 4 dashes and the terminating NUL.
  char out[37];
  std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1], b[2],
                b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

// Example: "13.5" gives 13, then 5, then a patch of 0 because the text ends there; "14.0.1" gives
// 14, 0 and 1.
ProcessInfo::OsVersion ProcessInfo::operating_system_version() const {
  const std::string& text = profile().system_version;
  std::size_t at = 0;
  OsVersion v;
  v.major = parse_part(text, at);
  v.minor = parse_part(text, at);
  v.patch = parse_part(text, at);
  return v;
}

// Compares part by part, and the first part that differs decides. With the OS at 13.5.0, {13, 4,
// 9} is met because 5 > 4, while {13, 5, 1} is not.
bool ProcessInfo::at_least(OsVersion version) const {
  OsVersion v = operating_system_version();
  if (v.major != version.major) return v.major > version.major;
  if (v.minor != version.minor) return v.minor > version.minor;
  return v.patch >= version.patch;
}

// Tokens start at 1 and only grow, so the map's key order is the order begun and no token is
// handed out twice until a reset.
ActivityToken ProcessInfo::begin_activity(std::uint64_t options, std::string reason) {
  platform::MutexLock lock(mutex_);
  ActivityToken token = next_token_++;
  activities_.emplace(token, Activity{options, std::move(reason)});
  return token;
}

void ProcessInfo::end_activity(ActivityToken token) {
  platform::MutexLock lock(mutex_);
  activities_.erase(token);
}

std::vector<std::string> ProcessInfo::active_activities() const {
  platform::MutexLock lock(mutex_);
  std::vector<std::string> reasons;
  for (const auto& [token, a] : activities_) reasons.push_back(a.reason);
  return reasons;
}

bool ProcessInfo::low_power_mode_enabled() const { return detail::low_power_flag().load(); }

double ProcessInfo::system_uptime() const { return dispatch::uptime(); }

// hardware_concurrency may report 0 when the count is unknown, so at least 1 is returned.
unsigned ProcessInfo::processor_count() const { return std::max(1u, std::thread::hardware_concurrency()); }

// Keeps the number of the last row whose release is not after the profile's version. The rows
// ascend, so this is the newest release reached. With "13.5", rows up to {13, 0} match and {14, 0}
// does not. A version older than every row gets the first row's number.
double ProcessInfo::foundation_version_number() const {
  OsVersion v = operating_system_version();
  double number = kFoundationVersions.front().number;
  for (const FoundationVersion& f : kFoundationVersions) {
    if (v.major > f.major || (v.major == f.major && v.minor >= f.minor)) number = f.number;
  }
  return number;
}

// The time comes from the platform clock, not the host's. localtime_r applies the TZ that boot set
// from the profile, so the offset follows the simulated zone at the simulated date, daylight
// saving included.
int ProcessInfo::seconds_from_gmt() const {
  std::time_t now = static_cast<std::time_t>(dispatch::Clock::current().now_since_1970());
  std::tm local{};
  ::localtime_r(&now, &local);
  return static_cast<int>(local.tm_gmtoff);
}

namespace detail {
// Holds the instance's lock so the reset cannot interleave with a thread beginning or ending an
// activity. Tokens restart at 1 and low power mode returns to off.
void reset_process_info() {
  ProcessInfo& info = ProcessInfo::shared();
  platform::MutexLock lock(info.mutex_);
  info.activities_.clear();
  info.next_token_ = 1;
  low_power_flag().store(false);
}
}  // namespace detail

}  // namespace platform::os
