// Change times of the preference domains: the wall clock they are read on,
// the digest of a value, the times file's form, and the exact comparison of
// values.
#include "platform/os/preference_times.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "platform/foundation/plist.h"

namespace platform::os::detail {

using foundation::Dict;
using foundation::Value;
using Times = PreferenceTimes;

namespace {

// The starting value and multiplier of the 64-bit FNV-1a mix below.
constexpr std::uint64_t kDigestBasis = 14695981039346656037ull;
constexpr std::uint64_t kDigestPrime = 1099511628211ull;

// Each byte is xored in and the state is then multiplied by the prime modulo 2^64; multi-byte
// values are mixed in memory order, so their digest follows the machine's byte order.
void mix(std::uint64_t& h, const void* bytes, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (std::size_t i = 0; i < size; ++i) {
    h ^= p[i];
    h *= kDigestPrime;
  }
}

// Lengths are always mixed as 8 bytes and prefix their contents, so the array ["ab", "c"] and the
// array ["a", "bc"] give different digests.
void mix_size(std::uint64_t& h, std::size_t size) {
  const std::uint64_t n = size;
  mix(h, &n, sizeof n);
}

// The kind byte comes first, so values of different kinds, such as integer 1 and boolean true,
// still differ.
void mix_value(std::uint64_t& h, const Value& v) {
  const auto kind = static_cast<unsigned char>(v.kind());
  mix(h, &kind, 1);
  switch (v.kind()) {
    case Value::Kind::boolean: {
      const unsigned char b = *v.as_bool() ? 1 : 0;
      mix(h, &b, 1);
      break;
    }
    case Value::Kind::integer: {
      const std::int64_t i = *v.as_int();
      mix(h, &i, sizeof i);
      break;
    }
    // Reals and dates are mixed by their bits, so 0.0 and -0.0 digest differently, just as
    // identical tells them apart.
    case Value::Kind::real: {
      const double x = *v.as_double();
      mix(h, &x, sizeof x);
      break;
    }
    case Value::Kind::string:
      mix_size(h, v.string()->size());
      mix(h, v.string()->data(), v.string()->size());
      break;
    case Value::Kind::data:
      mix_size(h, v.data()->size());
      mix(h, v.data()->data(), v.data()->size());
      break;
    case Value::Kind::date: {
      const double x = v.date()->since_1970;
      mix(h, &x, sizeof x);
      break;
    }
    case Value::Kind::array:
      mix_size(h, v.array()->size());
      for (const Value& item : *v.array()) mix_value(h, item);
      break;
    case Value::Kind::dict:
      mix_size(h, v.dict()->size());
      // Entries are mixed in the dictionary's order, so the same entries in another order give
      // another digest.
      for (const auto& [key, item] : *v.dict()) {
        mix_size(h, key.size());
        mix(h, key.data(), key.size());
        mix_value(h, item);
      }
      break;
    default: break;  // null and objects are never stored
  }
}

// Keys of a times file.
constexpr std::string_view kTimesFloor = "floor";
constexpr std::string_view kTimesKeys = "keys";

std::atomic<std::int64_t> wall_offset{0};  // nanoseconds; tests only

}  // namespace

// Nanoseconds since 1970 from the system clock plus whatever offset a test has set.
std::int64_t wall_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() +
         wall_offset.load(std::memory_order_relaxed);
}

// Stores rather than adds: calls with 5 s and then 3 s leave the clock 3 s off, not 8 s.
void move_wall_clock_for_testing(std::chrono::nanoseconds offset) {
  wall_offset.store(offset.count(), std::memory_order_relaxed);
}

// Kinds must match first: integer 1 and real 1.0 are different values here.
bool identical(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::real: {
      const double x = *a.as_double(), y = *b.as_double();
      // Compared by bits: 0.0 and -0.0 differ, and a NaN equals a NaN with the same bits.
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    // The whole Date object is compared byte by byte.
    case Value::Kind::date: return std::memcmp(a.date(), b.date(), sizeof(foundation::Date)) == 0;
    case Value::Kind::array: {
      const auto& x = *a.array();
      const auto& y = *b.array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!identical(x[i], y[i])) return false;
      }
      return true;
    }
    case Value::Kind::dict: {
      const Dict& x = *a.dict();
      const Dict& y = *b.dict();
      if (x.size() != y.size()) return false;
      // After the sizes match, entries are paired by position, so the same keys in another order
      // are not identical.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !identical(i->second, j->second)) return false;
      }
      return true;
    }
    // Objects are never identical, not even to themselves.
    case Value::Kind::object: return false;
    default: return a == b;  // null, booleans, integers, strings and data compare exactly
  }
}

// For example, an empty array's digest mixes its kind byte and an 8-byte zero length into the
// basis.
std::uint64_t digest(const Value& v) {
  std::uint64_t h = kDigestBasis;
  mix_value(h, v);
  return h;
}

// A key without its own entry reports the floor: after a domain removal at time 100, each such key
// counts as made at 100.
std::int64_t PreferenceTimes::of(std::string_view key) const {
  auto it = keys.find(key);
  return it == keys.end() ? floor : it->second.time;
}

// With floor 100 and keys at 150 and 90 the answer is 150; with no keys it is the floor.
std::int64_t PreferenceTimes::latest() const {
  std::int64_t out = floor;
  for (const auto& [key, time] : keys) out = std::max(out, time.time);
  return out;
}

// No file, a file that does not parse, or a top level that is no dictionary yields floor 0 and no
// keys; a floor that is no integer stays 0.
Times parse_times(const foundation::Bytes* file) {
  Times times;
  if (!file) return times;
  auto parsed = foundation::plist::parse(*file);
  const Dict* top = parsed ? parsed->dict() : nullptr;
  if (!top) return times;
  if (const Value* floor = top->find(kTimesFloor); floor && floor->is_integer()) times.floor = *floor->as_int();
  const Value* keys = top->find(kTimesKeys);
  if (!keys || !keys->dict()) return times;
  for (const auto& [key, entry] : *keys->dict()) {
    const foundation::Array* fields = entry.array();
    // Each entry must be an array of one or two integers, [time] or [time, digest]; any other
    // entry is skipped on its own.
    if (!fields || fields->empty() || fields->size() > 2 || !(*fields)[0].is_integer()) continue;
    PreferenceKeyTime time{*(*fields)[0].as_int(), std::nullopt};
    if (fields->size() == 2) {
      if (!(*fields)[1].is_integer()) continue;
      // The file holds the digest as a signed integer; this cast back, with the opposite one in
      // serialize_times, keeps all 64 bits.
      time.digest = static_cast<std::uint64_t>(*(*fields)[1].as_int());
    }
    // Times at or below the floor are dropped: with floor 100, a key at 100 keeps no entry and
    // reports the floor through of().
    if (time.time > times.floor) times.keys.emplace(key, time);
  }
  return times;
}

// Produces the form parse_times reads: a binary property list {floor, keys}, each key [time] after
// a removal or [time, digest] otherwise.
foundation::Expected<foundation::Bytes> serialize_times(const Times& times) {
  Dict keys;
  keys.reserve(times.keys.size());
  for (const auto& [key, time] : times.keys) {
    Value fields = time.digest
                       ? Value(foundation::Array{Value(time.time), Value(static_cast<std::int64_t>(*time.digest))})
                       : Value(foundation::Array{Value(time.time)});
    keys.append(key, std::move(fields));
  }
  return foundation::plist::serialize(
      Value(Dict{{std::string(kTimesFloor), Value(times.floor)}, {std::string(kTimesKeys), Value(std::move(keys))}}),
      foundation::plist::Format::binary);
}

// `values` and `times` are the file's as read, or for a damaged file this process's whole view
// without times; the changes are then applied over them in the order made.
PreferenceMerge merge_changes(PreferenceFile file, Dict values, Times times, const PreferenceChanges& changes,
                              std::int64_t now) {
  const bool damaged = file == PreferenceFile::damaged;
  PreferenceMerge out;
  Dict& merged = out.values;
  merged = std::move(values);
  std::optional<Dict> on_file;  // as read, when a removal of the whole domain may leave it as it is
  bool changed = false;
  // For a damaged file the values already reflect the clearing, so only the floor moves to the
  // clearing time.
  if (changes.cleared_at && damaged) {
    times.floor = *changes.cleared_at;  // the view written holds only what came after it
  } else if (const auto cleared_at = changes.cleared_at) {
    // Kept so that clearing a domain and setting the same values back can be seen to leave the
    // file as it was.
    on_file = merged;
    Dict kept;
    for (const auto& [key, value] : merged) {
      // Only keys made after the clearing survive: with cleared_at 120, a key at 150 stays, while
      // a key at 110, or one with no time of its own under floor 100, goes.
      if (times.of(key) > *cleared_at) kept.append(key, value);
    }
    changed = kept.size() != merged.size();
    merged = std::move(kept);
    times.floor = std::max(times.floor, *cleared_at);
    // Key times at or below the new floor are dropped, as parse_times would drop them.
    std::erase_if(times.keys, [&](const auto& entry) { return entry.second.time <= times.floor; });
  }
  for (const auto& [key, value] : changes.values) {
    auto at = changes.times.find(key);
    // A change recorded without a time counts as made at `now`.
    const std::int64_t time = at == changes.times.end() ? now : at->second;
    // Ties go to this change: a change at 150 over a key time of 150 is applied.
    if (time < times.of(key)) continue;  // another process changed the key later
    if (value.is_null()) {
      // Removing a key the values lack changes nothing here, but its time is still recorded below.
      changed = merged.erase(key) || changed;
    } else if (const Value* current = merged.find(key); !current || !identical(*current, value)) {
      merged.set(key, value);
      changed = true;
    }
    // Recorded even when the value already matched, so that an older change written later by
    // another process loses; a removal keeps no digest.
    times.keys[key] = PreferenceKeyTime{time, value.is_null() ? std::nullopt : std::optional(digest(value))};
  }

  out.rewrite = changed;
  // A damaged file is always replaced, an absent one is made only when values remain, and after a
  // clearing the result is compared with the file as read; in every other case `changed` decides.
  if (damaged) {
    out.rewrite = true;
  } else if (file == PreferenceFile::absent) {
    out.rewrite = !merged.empty();
  } else if (on_file) {
    // This comparison overrides `changed`: clearing a domain and setting the same keys back to the
    // same values writes no domain file.
    out.rewrite = !identical(Value(merged), Value(*on_file));
  }
  out.times = std::move(times);
  return out;
}

}  // namespace platform::os::detail
