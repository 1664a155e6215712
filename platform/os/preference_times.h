#pragma once
// The change times of the preference domains: when the values of a domain
// file were made, as kept in the times file beside it (see preferences.h),
// the digest that ties a time to its value, the exact comparison of
// property-list values the writes share, and the rule a write merges this
// process's changes over the file by.
//
// Functions of values and the wall clock, no other state; any thread.
#include <chrono>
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
  // The latest time held: the floor or a key's.
  std::int64_t latest() const;
};
// When each of this process's changes was made, by key.
using PreferenceChangeTimes = std::map<std::string, std::int64_t, std::less<>>;

// Now on the wall clock, shared by every process of the machine (the process
// clock of a test is its own), in nanoseconds since 1970.
std::int64_t wall_now();
// Tests: moves this process's wall_now by `offset` (a child whose clock is
// set back or ahead); zero puts it back.
void move_wall_clock_for_testing(std::chrono::nanoseconds offset);

// The same property-list value in every detail a written file shows: kinds,
// order and bits (1 and true, or 0.0 and -0.0, are different values here).
bool identical(const foundation::Value& a, const foundation::Value& b);

// Tells values apart in every detail `identical` does (FNV-1a over kinds,
// bits, lengths and bytes, keys in order).
std::uint64_t digest(const foundation::Value& v);

// The times a times file holds (nullptr: none), those later than its floor.
// A key's time counts whatever value the key holds: a write puts the times
// file after the domain file, so a value that does not match its digest was
// written after that time (by a write killed between the two, or by a version
// that keeps no times) and is no older than it.
PreferenceTimes parse_times(const foundation::Bytes* file);
foundation::Expected<foundation::Bytes> serialize_times(const PreferenceTimes& times);

// This process's unwritten changes of a domain.
struct PreferenceChanges {
  foundation::Dict values;  // in the order made; a null value is a removal
  PreferenceChangeTimes times;
  std::optional<std::int64_t> cleared_at;  // the domain was removed whole at this time
};

// What a write finds in place of the domain file.
enum class PreferenceFile {
  absent,
  read,     // the values are the file's, the times those of its times file
  damaged,  // not a property list: the values are this process's whole view, without times
};

// What a write leaves: the values and times to write, and whether the domain
// file must be written (a file the changes leave as it is is not written
// again, and none is made empty).
struct PreferenceMerge {
  foundation::Dict values;
  PreferenceTimes times;
  bool rewrite = false;
};

// The later change wins: a removal of the whole domain takes the keys that
// are not later than it, and each change replaces a value that is not later
// than it. `now` stands for the time of a change recorded without one.
PreferenceMerge merge_changes(PreferenceFile file, foundation::Dict values, PreferenceTimes times,
                              const PreferenceChanges& changes, std::int64_t now);

}  // namespace platform::os::detail
