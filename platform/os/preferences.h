#pragma once
// One preferences store with a property list per domain, shared by the
// CFPreferences-style calls (Preferences) and UserDefaults.
//
// A domain lives in memory once read and is written to
//   <container>/Library/Preferences/<domain>.plist
// ("group.*" domains: <device>/Containers/Shared/AppGroup/<id>/Library/Preferences/<id>.plist).
// The current-application domain is the main bundle's identifier.
//
// Writing: synchronize / app_synchronize write at once; otherwise a changed
// domain writes itself 5 s (on the process clock) after its last
// unsynchronised change, and flush_all() writes every changed domain (at
// terminate). A caller that requests a synchronisation on a run loop that
// never runs therefore loses nothing.
//
// Values must be property-list values (string, number, data, date, and
// arrays and dicts of those): anything else is refused with a system-log line
// and changes nothing, so the file is never corrupted. A domain file that does
// not parse reads as an empty domain, with a system-log line.
//
// Several processes share a domain (an app and its extensions share the
// "group." suites), and the later change wins, whenever each is written.
// Every set and removal is kept as a change of this process with the time
// it was made, even one that agrees with what this process last saw, since
// another process may have changed the key meanwhile. A write takes the
// domain's file lock (os::FileLock, its own per domain), reads the file
// again, applies over it those of this process's changes that are later
// than what the file holds for their keys, and writes it; an unchanged
// result is not rewritten. The domain then reads as the file written, under
// any later change made meanwhile.
//
// Change times: wall-clock nanoseconds since 1970, and always later than
// every time this process has seen in the domain. A change looks at the
// times file first (a stat, and a read when another process rewrote it), so
// a change made after another process's write is later than it whatever the
// clocks say. They are kept beside the domain file in ".<file name>.times"
// (a binary property list, 0600, written after the domain file; a folder at
// its name is removed): for each key written or removed, its time and a
// digest of the value it left, and the time of the latest removal of the
// whole domain. The domain file stays the plain dictionary it always was:
// files without times load, and a key whose value does not match its digest
// (left by a write killed between the two files, or written by a version
// that keeps no times) counts as no older than its time.
//
// The wait for the lock is bounded: lock_wait once the holder is seen
// stopped (a peer stopped inside its write), 30 s for a busy one. A write
// that fails, for that or any other reason (a link at the lock's name, a
// failed rename, a full disk), keeps its changes pending and the domain
// tries again flush_delay_seconds later. Other domains never wait for it.
// synchronize waits for a write of the domain that another thread has
// under way and answers by its outcome (writing again when it failed);
// without changes to write it takes in other processes' changes.
//
// A domain or times file that cannot be read then (I/O error) is left alone
// and the changes stay pending; a domain file that does not parse is
// replaced by this process's whole view. Domain files are 0600 in 0700
// folders (they hold tokens and identifiers).
//
// Thread-safe.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/thread_safety.h"
#include "platform/foundation/value.h"
#include "platform/os/preference_times.h"

namespace platform::os {

// True for values a property list can hold.
bool is_property_list(const foundation::Value& value);

// The typed view of a stored value: numbers by their value, strings by the
// text views ("2" -> 2, "YES" -> true); 0 or false when absent or of another
// kind. Every preferences store's typed getters read through these.
bool preference_bool(const std::optional<foundation::Value>& value);
std::int64_t preference_integer(const std::optional<foundation::Value>& value);
double preference_real(const std::optional<foundation::Value>& value);

namespace detail {
struct DomainFile;  // what a read of a domain file or its times found (preferences.cpp)
// Tells a file apart from the one at its name before: a write renames a new
// file over it.
struct FileStamp {
  std::uint64_t device = 0, inode = 0;
  std::int64_t size = 0, modified = 0, changed = 0;  // times in nanoseconds
  bool operator==(const FileStamp&) const = default;
};
}  // namespace detail

class Preferences {
 public:
  static Preferences& shared();
  static constexpr std::string_view current_application = "kCFPreferencesCurrentApplication";

  std::optional<foundation::Value> copy_app_value(std::string_view key, std::string_view domain) const;
  // nullopt removes the key. Returns false (and logs) when the value is refused.
  bool set_app_value(std::string_view key, std::optional<foundation::Value> value, std::string_view domain);
  // Writes the domain's unwritten changes, or without any reads the file
  // again for other processes' changes. False when the file cannot be read
  // or written or its lock stays held (the changes stay pending), or before
  // boot.
  bool app_synchronize(std::string_view domain);
  std::vector<std::string> copy_key_list(std::string_view domain) const;
  foundation::Dict copy_domain(std::string_view domain) const;
  // Removes every key of the domain, those another process wrote too
  // (written like any other change).
  void remove_domain(std::string_view domain);
  void flush_all();

  // The file a domain is written to; empty before boot.
  std::filesystem::path file_for_domain(std::string_view domain) const;
  // Where the change times of a domain file are kept: ".<file name>.times" beside it.
  static std::filesystem::path times_file_for(const std::filesystem::path& file);
  // The domain name `domain` stands for (current_application -> the bundle id).
  std::string resolve(std::string_view domain) const;

  static constexpr double flush_delay_seconds = 5.0;
  // How long a write waits (real time) for the lock of its domain once the
  // process holding it is seen stopped.
  static constexpr std::chrono::milliseconds lock_wait{1000};

  Preferences(const Preferences&) = delete;
  Preferences& operator=(const Preferences&) = delete;
  void reset_for_testing();

 private:
  Preferences() = default;
  using KeyTime = detail::PreferenceKeyTime;
  using Times = detail::PreferenceTimes;
  struct Domain {
    foundation::Dict values;  // this process's view
    // This process's unwritten changes in the order made; a null value is a removal.
    foundation::Dict changes;
    detail::PreferenceChangeTimes change_times;  // when each change was made
    bool cleared = false;  // remove_domain since the last write: the file's older keys go before `changes`
    std::int64_t cleared_at = 0;
    // The file as this process last read or wrote it: its bytes tell whether
    // another process has rewritten it since.
    foundation::Dict disk;
    std::optional<foundation::Bytes> disk_bytes;   // nullopt: no file
    Times disk_times;                              // the times of `disk`
    std::optional<foundation::Bytes> times_bytes;  // the times file as read or written; nullopt: none
    bool disk_known = false;                       // false until read (or after a failed read)
    bool disk_damaged = false;                     // the file does not parse
    int writing = 0;                               // writes between their snapshot and their end
    std::uint64_t disk_version = 0;                // bumped by each view installed from the file
    bool dirty = false;
    std::uint64_t generation = 0;  // bumped by each change
    // The latest time this process has seen in the domain or given a change:
    // the next change is later.
    std::int64_t latest = 0;
    std::optional<detail::FileStamp> times_seen;  // the times file as last looked at or written
    // One write of the domain at a time in this process, so that only one of
    // its threads waits for another process's lock (guards no state).
    std::unique_ptr<platform::Mutex> writer = std::make_unique<platform::Mutex>();
  };
  Domain& domain_locked(const std::string& name) const REQUIRES(mutex_);
  // Takes in the times another process wrote since this one last looked, so
  // that a change made now is later than each of them whatever the clocks say.
  void look_at_times(const std::string& name) EXCLUDES(mutex_);
  // Records a set (or, with a null value, a removal) of `key`.
  static void record_change(Domain& d, const std::string& key, foundation::Value value);
  // Schedules the delayed write.
  void changed_locked(const std::string& name, Domain& d) REQUIRES(mutex_);
  // The view after reading or writing `file_values` with their `times`:
  // those values under the changes not yet written that are later.
  static void install_locked(Domain& d, foundation::Dict file_values, std::optional<foundation::Bytes> bytes,
                             Times times, std::optional<foundation::Bytes> times_bytes);
  // A write's changes, taken from the domain, and what they apply to: the
  // file's values and times (parsed again only when its bytes changed), or
  // this process's whole view in place of a damaged file.
  struct WriteInput {
    detail::PreferenceChanges changes;
    detail::PreferenceFile found = detail::PreferenceFile::absent;
    foundation::Dict values;
    Times times;
  };
  static WriteInput take_changes_locked(Domain& d, const detail::DomainFile& read,
                                        const detail::DomainFile& read_times);
  // Puts the changes of a failed write back under any made meanwhile; they go out with the next write.
  static void put_back_locked(Domain& d, detail::PreferenceChanges changes);
  bool write(const std::string& name) EXCLUDES(gate_, mutex_);
  // Takes in the file as another process may have left it.
  bool refresh(const std::string& name) EXCLUDES(gate_, mutex_);

  mutable platform::Mutex mutex_;
  // Held shared by each write and refresh, exclusively by the test reset.
  platform::SharedMutex gate_;
  mutable std::map<std::string, Domain, std::less<>> domains_ GUARDED_BY(mutex_);
  std::uint64_t epoch_ GUARDED_BY(mutex_) = 0;  // bumped by reset: stale delayed flushes do nothing
};

class UserDefaults {
 public:
  static UserDefaults& standard();
  // A suite's defaults; nullptr for the app's own bundle identifier. An empty
  // name gives the current application's domain.
  static std::shared_ptr<UserDefaults> suite(std::string_view name);

  // The preferences domain this object reads and writes.
  std::string domain() const;

  std::optional<foundation::Value> object(std::string_view key) const;
  void set(std::string_view key, std::optional<foundation::Value> value);  // nullopt removes
  void remove(std::string_view key);

  // Numbers by their value; strings by the text views ("2" -> 2, "YES" -> true); else 0/false.
  bool boolean(std::string_view key) const;
  std::int64_t integer(std::string_view key) const;
  double real(std::string_view key) const;
  // Strings as they are, numbers as their text ("2", "1.5", booleans "1"/"0"); else nullopt.
  std::optional<std::string> string(std::string_view key) const;
  foundation::Dict dictionary_representation() const;

  bool synchronize();
  // Removes every key of the domain `name` (the bundle id names the app's own).
  void remove_persistent_domain(std::string_view name);

  explicit UserDefaults(std::string domain) : domain_(std::move(domain)) {}

 private:
  std::string domain_;
};

}  // namespace platform::os
