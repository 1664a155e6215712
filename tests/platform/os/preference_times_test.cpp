// The merge a preferences write applies: this process's changes over the
// domain file's values and the times its times file holds, case by case.
#include "platform/os/preference_times.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace platform::os::detail {
namespace {

using foundation::Dict;
using foundation::Value;

// A set stores its time with a digest of the value, so a merge can tell whether the file's value
// is the one that time belongs to. A removal stores no digest.
PreferenceKeyTime set_at(std::int64_t time, const Value& value) { return {time, digest(value)}; }
PreferenceKeyTime removed_at(std::int64_t time) { return {time, std::nullopt}; }

struct Row {
  const char* what;
  PreferenceFile file;
  Dict values;            // the file's (a damaged file: this process's view)
  PreferenceTimes times;  // as the times file holds them
  PreferenceChanges changes;
  Dict written;
  std::map<std::string, std::int64_t> times_after;  // the time each key reads as afterwards
  // The floor is the time a key with no entry of its own reads as.
  std::int64_t floor_after = 0;
  // Whether the domain file must be written. It is false when the merged values equal the file's,
  // as when the same value is set again.
  bool rewrite = false;
};

// The times a write finds: those of the times file, read back as a write
// reads them (none in place of a damaged file).
PreferenceTimes as_found(const Row& row) {
  // A damaged file's times are dropped, which is why b's time of 99 in that row is lost and b
  // reads 20.
  if (row.file == PreferenceFile::damaged) return {};
  // The times are serialized and parsed again, so the merge sees exactly what a reader of the
  // times file would.
  auto bytes = serialize_times(row.times);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? parse_times(&*bytes) : PreferenceTimes{};
}

TEST(PreferenceMergeTest, TheLaterChangeWins) {
  constexpr std::int64_t now = 1000;  // stands for a change recorded without its time
  // A change wins when its time is not earlier than the key's, ties included: mine at 20 beats the
  // file's 20. With floor 15 and no entries, k changed at 10 loses and j at 20 wins. A file value
  // not matching its digest counts as no older than its time, so k at 20 loses to 30 while j at 40
  // wins. A whole-domain removal at 20 drops keys timed at or before it, including untimed ones,
  // and gives them time 20.
  const std::vector<Row> rows = {
      {"a later change replaces the file's value",
       PreferenceFile::read,
       {{"k", "old"}, {"j", "kept"}},
       {0, {{"k", set_at(10, Value("old"))}}},
       {{{"k", "new"}}, {{"k", 20}}, std::nullopt},
       {{"k", "new"}, {"j", "kept"}},
       {{"k", 20}, {"j", 0}},
       0,
       true},
      {"an earlier change loses to the file's later value",
       PreferenceFile::read,
       {{"k", "peer"}},
       {0, {{"k", set_at(30, Value("peer"))}}},
       {{{"k", "mine"}}, {{"k", 20}}, std::nullopt},
       {{"k", "peer"}},
       {{"k", 30}},
       0,
       false},
      {"a change made at the file's time wins",
       PreferenceFile::read,
       {{"k", "peer"}},
       {0, {{"k", set_at(20, Value("peer"))}}},
       {{{"k", "mine"}}, {{"k", 20}}, std::nullopt},
       {{"k", "mine"}},
       {{"k", 20}},
       0,
       true},
      {"a later removal takes the key",
       PreferenceFile::read,
       {{"k", "old"}, {"j", "kept"}},
       {0, {{"k", set_at(10, Value("old"))}}},
       {{{"k", Value()}}, {{"k", 20}}, std::nullopt},
       {{"j", "kept"}},
       {{"k", 20}},
       0,
       true},
      {"an earlier removal leaves the file's later value",
       PreferenceFile::read,
       {{"k", "peer"}},
       {0, {{"k", set_at(30, Value("peer"))}}},
       {{{"k", Value()}}, {{"k", 20}}, std::nullopt},
       {{"k", "peer"}},
       {{"k", 30}},
       0,
       false},
      {"a later set brings a removed key back",
       PreferenceFile::read,
       {{"j", "kept"}},
       {0, {{"k", removed_at(10)}}},
       {{{"k", "back"}}, {{"k", 20}}, std::nullopt},
       {{"j", "kept"}, {"k", "back"}},
       {{"k", 20}},
       0,
       true},
      {"an earlier set leaves a later removal",
       PreferenceFile::read,
       {{"j", "kept"}},
       {0, {{"k", removed_at(30)}}},
       {{{"k", "mine"}}, {{"k", 20}}, std::nullopt},
       {{"j", "kept"}},
       {{"k", 30}},
       0,
       false},
      {"a key without times is as old as the floor",
       PreferenceFile::read,
       {{"k", "old"}, {"j", "old"}},
       {15, {}},
       {{{"k", "before-floor"}, {"j", "after-floor"}}, {{"k", 10}, {"j", 20}}, std::nullopt},
       {{"k", "old"}, {"j", "after-floor"}},
       {{"k", 15}, {"j", 20}},
       15,
       true},
      // A write puts the domain file first and its times second; killed
      // between the two, the changed keys keep their earlier times.
      {"a value that does not match its time is no older than that time",
       PreferenceFile::read,
       {{"k", "unconfirmed"}, {"j", "unconfirmed"}},
       {5, {{"k", set_at(30, Value("confirmed"))}, {"j", set_at(30, Value("confirmed"))}}},
       {{{"k", "earlier"}, {"j", "later"}}, {{"k", 20}, {"j", 40}}, std::nullopt},
       {{"k", "unconfirmed"}, {"j", "later"}},
       {{"k", 30}, {"j", 40}},
       5,
       true},
      {"a removal written over a confirmed set keeps an earlier set out",
       PreferenceFile::read,
       {{"j", "kept"}},
       {0, {{"k", set_at(30, Value("confirmed"))}}},
       {{{"k", "earlier"}}, {{"k", 20}}, std::nullopt},
       {{"j", "kept"}},
       {{"k", 30}},
       0,
       false},
      {"a set written over a confirmed removal keeps an earlier set out",
       PreferenceFile::read,
       {{"k", "unconfirmed"}},
       {0, {{"k", removed_at(30)}}},
       {{{"k", "earlier"}}, {{"k", 20}}, std::nullopt},
       {{"k", "unconfirmed"}},
       {{"k", 30}},
       0,
       false},
      {"a set written over a confirmed removal gives way to a later removal",
       PreferenceFile::read,
       {{"k", "unconfirmed"}},
       {0, {{"k", removed_at(30)}}},
       {{{"k", Value()}}, {{"k", 40}}, std::nullopt},
       {},
       {{"k", 40}},
       0,
       true},
      {"a removal of the whole domain keeps a value later than it whose time does not match",
       PreferenceFile::read,
       {{"k", "unconfirmed"}, {"old", 1}},
       {0, {{"k", set_at(30, Value("confirmed"))}, {"old", set_at(10, Value(1))}}},
       {{}, {}, 20},
       {{"k", "unconfirmed"}},
       {{"k", 30}, {"old", 20}},
       20,
       true},
      {"a change recorded without its time counts as made now",
       PreferenceFile::read,
       {{"k", "peer"}},
       {0, {{"k", set_at(30, Value("peer"))}}},
       {{{"k", "mine"}}, {}, std::nullopt},
       {{"k", "mine"}},
       {{"k", now}},
       0,
       true},
      {"a removal of the whole domain takes the keys not later than it",
       PreferenceFile::read,
       {{"old", 1}, {"late", 2}, {"untimed", 3}},
       {0, {{"old", set_at(10, Value(1))}, {"late", set_at(30, Value(2))}}},
       {{}, {}, 20},
       {{"late", 2}},
       {{"old", 20}, {"late", 30}, {"untimed", 20}},
       20,
       true},
      {"a change after a removal of the whole domain stays",
       PreferenceFile::read,
       {{"old", 1}},
       {0, {{"old", set_at(10, Value(1))}}},
       {{{"new", "n"}}, {{"new", 25}}, 20},
       {{"new", "n"}},
       {{"old", 20}, {"new", 25}},
       20,
       true},
      {"a removal of the whole domain that takes nothing leaves the file",
       PreferenceFile::read,
       {{"late", 2}},
       {0, {{"late", set_at(30, Value(2))}}},
       {{}, {}, 20},
       {{"late", 2}},
       {{"late", 30}},
       20,
       false},
      {"without a file, removals make none",
       PreferenceFile::absent,
       {},
       {},
       {{{"k", Value()}}, {{"k", 10}}, std::nullopt},
       {},
       {{"k", 10}},
       0,
       false},
      {"without a file, a set makes it",
       PreferenceFile::absent,
       {},
       {},
       {{{"k", "v"}}, {{"k", 10}}, std::nullopt},
       {{"k", "v"}},
       {{"k", 10}},
       0,
       true},
      {"the same value set again moves only its time",
       PreferenceFile::read,
       {{"k", "same"}},
       {0, {{"k", set_at(10, Value("same"))}}},
       {{{"k", "same"}}, {{"k", 20}}, std::nullopt},
       {{"k", "same"}},
       {{"k", 20}},
       0,
       false},
      {"a damaged file is replaced by this process's view",
       PreferenceFile::damaged,
       {{"a", 1}, {"b", "two"}},
       {0, {{"b", set_at(99, Value("other"))}}},
       {{{"b", "two"}}, {{"b", 20}}, std::nullopt},
       {{"a", 1}, {"b", "two"}},
       {{"a", 0}, {"b", 20}},
       0,
       true},
      {"a damaged file after a removal of the whole domain: the floor is that removal",
       PreferenceFile::damaged,
       {{"k", "after"}},
       {},
       {{{"k", "after"}}, {{"k", 25}}, 20},
       {{"k", "after"}},
       {{"k", 25}},
       20,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // now is used for changes recorded without a time.
    const PreferenceMerge merged = merge_changes(row.file, row.values, as_found(row), row.changes, now);
    // written is the whole merged dictionary, not only the changed keys.
    EXPECT_EQ(Value(merged.values), Value(row.written));
    EXPECT_EQ(merged.rewrite, row.rewrite);
    EXPECT_EQ(merged.times.floor, row.floor_after);
    // The times written match the values written: a reader finds the same.
    auto bytes = serialize_times(merged.times);
    ASSERT_TRUE(bytes.has_value());
    const PreferenceTimes read_back = parse_times(&*bytes);
    for (const auto& [key, time] : row.times_after) {
      SCOPED_TRACE(key);
      EXPECT_EQ(merged.times.of(key), time);
      EXPECT_EQ(read_back.of(key), time);
    }
  }
}

}  // namespace
}  // namespace platform::os::detail
