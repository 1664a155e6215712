#pragma once
// The change times of the preference domains: when the values of a domain
// file were made, as kept in the times file beside it (see preferences.h),
// the digest that ties a time to its value, and the exact comparison of
// property-list values the writes share.
//
// Pure functions over values; any thread.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/expected.h"
#include "platform/foundation/value.h"

namespace platform::os::detail {

// When the values of a domain file were made.
struct PreferenceKeyTime {
  std::int64_t time = 0;
  std::optional<std::uint64_t> digest;  // of the value; none: removed
};
struct PreferenceTimes {
  std::int64_t floor = 0;  // the latest removal of the whole domain
  std::map<std::string, PreferenceKeyTime, std::less<>> keys;
  // The time of the key's value; the floor for a key without its own.
  std::int64_t of(std::string_view key) const;
};
// When each of this process's changes was made, by key.
using PreferenceChangeTimes = std::map<std::string, std::int64_t, std::less<>>;

// Now on the wall clock, shared by every process of the machine (the process
// clock of a test is its own), in nanoseconds since 1970.
std::int64_t wall_now();

// The same property-list value in every detail a written file shows: kinds,
// order and bits (1 and true, or 0.0 and -0.0, are different values here).
bool identical(const foundation::Value& a, const foundation::Value& b);

// Tells values apart in every detail `identical` does (FNV-1a over kinds,
// bits, lengths and bytes, keys in order).
std::uint64_t digest(const foundation::Value& v);

// The times a times file holds (nullptr: none) that match `values`: a key's
// time counts only while the key holds the value it was written with (or
// stays removed).
PreferenceTimes parse_times(const foundation::Bytes* file, const foundation::Dict& values);
foundation::Expected<foundation::Bytes> serialize_times(const PreferenceTimes& times);

// The latest time this process knows of in the domain.
std::int64_t latest_time(const PreferenceTimes& times, const PreferenceChangeTimes& changes, std::int64_t cleared_at);

}  // namespace platform::os::detail
