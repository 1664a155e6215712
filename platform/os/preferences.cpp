// Preference domains: loaded on first use, changes written over the file as
// other processes left it, under the domain's file lock, five seconds after
// the last one or on synchronize; suites and app groups; user defaults over
// them and the typed preference readers.
#include "platform/os/preferences.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "platform/base/thread_safety.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/error.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/text.h"
#include "platform/os/detail.h"
#include "platform/os/file_lock.h"
#include "platform/os/file_manager.h"
#include "platform/os/preference_times.h"
#include "platform/os/syslog.h"
#include "platform/os/system.h"

namespace platform::os {

namespace fs = std::filesystem;
using detail::identical;
using detail::serialize_times;
using detail::wall_now;
using foundation::Dict;
using foundation::Value;

bool is_property_list(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::null:
    case Value::Kind::object: return false;
    case Value::Kind::array:
      for (const Value& v : *value.array()) {
        if (!is_property_list(v)) return false;
      }
      return true;
    case Value::Kind::dict:
      for (const auto& [k, v] : *value.dict()) {
        if (!is_property_list(v)) return false;
      }
      return true;
    default: return true;
  }
}

// ---- Preferences -------------------------------------------------------------

// What a read of a domain file found.
struct detail::DomainFile {
  enum class State { absent, read, unreadable } state = State::absent;
  foundation::Bytes bytes;
  std::string error;  // unreadable: why
};

namespace {

using detail::DomainFile;

DomainFile read_domain_file(const fs::path& file) {
  DomainFile out;
  FileManager& fm = FileManager::shared();
  if (file.empty() || !fm.exists(file)) return out;
  auto bytes = fm.read(file);
  if (bytes) {
    out.state = DomainFile::State::read;
    out.bytes = std::move(*bytes);
  } else if (bytes.error().code != foundation::cocoa_error::file_read_no_such_file) {  // else removed meanwhile
    out.state = DomainFile::State::unreadable;
    out.error = bytes.error().description();
  }
  return out;
}

// The dictionary a domain file holds; nullopt when it is no property-list dictionary.
std::optional<Dict> parse_domain(const foundation::Bytes& bytes) {
  auto parsed = foundation::plist::parse(bytes);
  if (!parsed || !parsed->dict()) return std::nullopt;
  return std::move(*parsed->dict());
}

// The times a times file holds.
detail::PreferenceTimes parse_times(const DomainFile& file) {
  return detail::parse_times(file.state == DomainFile::State::read ? &file.bytes : nullptr);
}

// A time later than `time`.
std::int64_t after(std::int64_t time) { return time < std::numeric_limits<std::int64_t>::max() ? time + 1 : time; }

// The regular file at `path` as it is now; nullopt for none or anything else.
std::optional<detail::FileStamp> stamp_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return detail::FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                           static_cast<std::int64_t>(st.st_size),
                           st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                           st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
}

// Makes way for a file at `path`: a folder there goes with what it holds (a
// rename replaces anything else, a link without following it).
void clear_name(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::error_code ignored;  // the write that follows fails and says why
  fs::remove_all(path, ignored);
}

bool same_bytes(const std::optional<foundation::Bytes>& known, const DomainFile& file) {
  if (file.state == DomainFile::State::absent) return !known.has_value();
  return known.has_value() && *known == file.bytes;
}

// Applies `changes` (a null value removes) to `values`; true when that changed them.
bool apply_changes(Dict& values, const Dict& changes) {
  bool changed = false;
  for (const auto& [key, value] : changes) {
    if (value.is_null()) {
      changed = values.erase(key) || changed;
    } else if (const Value* current = values.find(key); !current || !identical(*current, value)) {
      values.set(key, value);
      changed = true;
    }
  }
  return changed;
}

}  // namespace

Preferences& Preferences::shared() {
  static Preferences* p = new Preferences;  // never destroyed: delayed flushes may still run at exit
  return *p;
}

std::string Preferences::resolve(std::string_view domain) const {
  if (domain.empty() || domain == current_application) {
    const std::string& id = detail::state().bundle_id;
    return id.empty() ? std::string(current_application) : id;
  }
  return std::string(domain);
}

fs::path Preferences::times_file_for(const fs::path& file) {
  return file.parent_path() / ("." + file.filename().string() + ".times");
}

fs::path Preferences::file_for_domain(std::string_view domain) const {
  std::string name = resolve(domain);
  if (!booted() || name == current_application || name == "." || name == ".." ||
      name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    return {};
  }
  if (name.rfind("group.", 0) == 0) {
    fs::path group = app_group_container(name);
    return group.empty() ? fs::path{} : group / "Library" / "Preferences" / (name + ".plist");
  }
  return detail::state().container_dir / "Library" / "Preferences" / (name + ".plist");
}

Preferences::Domain& Preferences::domain_locked(const std::string& name) const {
  auto it = domains_.find(name);
  if (it != domains_.end()) return it->second;
  Domain& d = domains_[name];
  const fs::path file = file_for_domain(name);
  const DomainFile read = read_domain_file(file);
  switch (read.state) {
    case DomainFile::State::absent: d.disk_known = true; break;
    case DomainFile::State::unreadable:  // starts empty; the write reads the file again
      syslog::log(syslog::error,
                  "Preferences: cannot read " + file.string() + " of domain " + name + ": " + read.error);
      break;
    case DomainFile::State::read:
      d.disk_known = true;
      d.disk_bytes = read.bytes;
      if (auto parsed = parse_domain(read.bytes)) {
        d.disk = std::move(*parsed);
        d.values = d.disk;
        const fs::path times_file = times_file_for(file);
        d.times_seen = stamp_of(times_file);  // before the read: a later write is read again
        const DomainFile times = read_domain_file(times_file);
        d.disk_times = parse_times(times);
        d.latest = d.disk_times.latest();
        if (times.state == DomainFile::State::read) d.times_bytes = times.bytes;
      } else {
        d.disk_damaged = true;
        syslog::log(syslog::error, "Preferences: " + file.string() + " is not a property-list dictionary, domain " +
                                       name + " starts empty");
      }
      break;
  }
  return d;
}

void Preferences::look_at_times(const std::string& name) {
  const fs::path file = file_for_domain(name);
  if (file.empty()) return;
  const fs::path times_file = times_file_for(file);
  const std::optional<detail::FileStamp> stamp = stamp_of(times_file);  // before the read: a later write is read again
  if (!stamp) return;
  {
    platform::MutexLock lock(mutex_);
    if (domain_locked(name).times_seen == stamp) return;
  }
  const DomainFile read = read_domain_file(times_file);
  if (read.state != DomainFile::State::read) return;
  const std::int64_t latest = parse_times(read).latest();
  platform::MutexLock lock(mutex_);
  Domain& d = domain_locked(name);
  d.latest = std::max(d.latest, latest);
  d.times_seen = stamp;
}

void Preferences::record_change(Domain& d, const std::string& key, Value value) {
  if (value.is_null()) {
    d.values.erase(key);
  } else {
    d.values.set(key, value);
  }
  d.changes.set(key, std::move(value));
  // Later than every time this process has seen in the domain, whatever the clock says.
  d.latest = std::max(wall_now(), after(d.latest));
  d.change_times[key] = d.latest;
}

void Preferences::changed_locked(const std::string& name, Domain& d) {
  d.dirty = true;
  std::uint64_t generation = ++d.generation, epoch = epoch_;
  dispatch::Queue::global(dispatch::Qos::utility)
      .after(dispatch::Duration(flush_delay_seconds), [this, name, generation, epoch] {
        {
          platform::MutexLock lock(mutex_);
          auto it = domains_.find(name);
          if (epoch != epoch_ || it == domains_.end() || !it->second.dirty || it->second.generation != generation) return;
        }
        write(name);
      });
}

void Preferences::install_locked(Domain& d, Dict file_values, std::optional<foundation::Bytes> bytes, Times times,
                                 std::optional<foundation::Bytes> times_bytes) {
  // Changes the file holds something later for lose now, as they would at the write.
  if (d.cleared && d.cleared_at < times.floor) d.cleared = false;
  Dict pending;
  for (const auto& [key, value] : d.changes) {
    auto it = d.change_times.find(key);
    if (it != d.change_times.end() && it->second < times.of(key)) {
      d.change_times.erase(it);
    } else {
      pending.set(key, value);
    }
  }
  d.changes = std::move(pending);
  Dict view;
  view.reserve(file_values.size());
  for (const auto& [key, value] : file_values) {
    if (!d.cleared || times.of(key) > d.cleared_at) view.append(key, value);  // the file's keys are distinct
  }
  apply_changes(view, d.changes);
  d.values = std::move(view);
  d.disk = std::move(file_values);
  d.disk_bytes = std::move(bytes);
  d.latest = std::max(d.latest, times.latest());
  d.disk_times = std::move(times);
  d.times_bytes = std::move(times_bytes);
  d.disk_known = true;
  d.disk_damaged = false;
  ++d.disk_version;
}

std::optional<Value> Preferences::copy_app_value(std::string_view key, std::string_view domain) const {
  std::string name = resolve(domain);
  platform::MutexLock lock(mutex_);
  const Value* v = domain_locked(name).values.find(key);
  if (!v) return std::nullopt;
  return *v;
}

bool Preferences::set_app_value(std::string_view key, std::optional<Value> value, std::string_view domain) {
  std::string name = resolve(domain);
  if (value && !is_property_list(*value)) {
    syslog::log(syslog::error, "Preferences: refused a value that is not a property list for key \"" +
                                   std::string(key) + "\" in domain " + name + ": " + foundation::describe(*value));
    return false;
  }
  look_at_times(name);
  platform::MutexLock lock(mutex_);
  Domain& d = domain_locked(name);
  // Kept even when this process's view agrees: another process may have
  // changed the key since, and this change is the later one.
  record_change(d, std::string(key), value ? std::move(*value) : Value());
  changed_locked(name, d);
  return true;
}

Preferences::WriteInput Preferences::take_changes_locked(Domain& d, const DomainFile& read,
                                                         const DomainFile& read_times) {
  WriteInput input;
  input.changes.values = std::move(d.changes);
  d.changes.clear();
  input.changes.times = std::move(d.change_times);
  d.change_times.clear();
  if (d.cleared) input.changes.cleared_at = d.cleared_at;
  d.cleared = false;
  d.dirty = false;
  ++d.writing;
  bool known = false;  // the file as this process last saw it: no need to parse it again
  if (read.state == DomainFile::State::read) {
    input.found = detail::PreferenceFile::read;
    if (d.disk_known && !d.disk_damaged && same_bytes(d.disk_bytes, read)) {
      input.values = d.disk;
      known = true;
    } else if (auto parsed = parse_domain(read.bytes)) {
      input.values = std::move(*parsed);
    } else {
      input.found = detail::PreferenceFile::damaged;
    }
  } else {
    known = d.disk_known && !d.disk_bytes;
  }
  if (input.found == detail::PreferenceFile::damaged) {
    input.values = d.values;  // this process's whole view, its changes included
  } else {
    input.times = known && same_bytes(d.times_bytes, read_times) ? d.disk_times : parse_times(read_times);
  }
  return input;
}

void Preferences::put_back_locked(Domain& d, detail::PreferenceChanges changes) {
  --d.writing;
  if (!d.cleared) {  // a later remove_domain supersedes these changes
    Dict pending = std::move(changes.values);
    for (const auto& [key, value] : d.changes) pending.set(key, value);
    d.changes = std::move(pending);
    for (const auto& [key, time] : d.change_times) changes.times[key] = time;
    d.change_times = std::move(changes.times);
    d.cleared = changes.cleared_at.has_value();
    if (d.cleared) d.cleared_at = *changes.cleared_at;
  }
  d.dirty = true;
}

bool Preferences::write(const std::string& name) {
  platform::ReaderLock gate(gate_);
  platform::Mutex* writer = nullptr;  // lives while the gate is held: only the reset drops domains
  {
    platform::MutexLock lock(mutex_);
    auto it = domains_.find(name);
    if (it == domains_.end()) return true;
    writer = it->second.writer.get();
  }
  // After a write of another thread under way: nothing left to write means it
  // wrote every change made before this call.
  platform::MutexLock one_writer(*writer);
  {
    platform::MutexLock lock(mutex_);
    auto it = domains_.find(name);
    if (it == domains_.end() || !it->second.dirty) return true;
  }
  const fs::path file = file_for_domain(name);
  if (file.empty()) return false;
  // Tries again later, as for a lock held too long: the change lands by itself once the cause is gone.
  auto try_again = [&] {
    platform::MutexLock lock(mutex_);
    if (auto it = domains_.find(name); it != domains_.end() && it->second.dirty) changed_locked(name, it->second);
  };
  auto give_up = [&](const std::string& why) {
    syslog::log(syslog::error, "Preferences: cannot write domain " + name + ": " + why);
    try_again();
    return false;
  };
  FileManager& fm = FileManager::shared();
  if (auto made = fm.create_directory(file.parent_path(), true, FileAccess::owner_only); !made) {
    return give_up(made.error().description());
  }
  FileLock file_lock(file, lock_wait);
  if (!file_lock.held()) {
    if (file_lock.error() == ETIMEDOUT) return give_up("another process holds its lock; the changes stay pending");
    return give_up("cannot lock " + FileLock::lock_file_for(file).string() + ": " + std::strerror(file_lock.error()));
  }

  // The file as other processes left it, and the times of its values.
  const DomainFile read = read_domain_file(file);
  if (read.state == DomainFile::State::unreadable) {
    syslog::log(syslog::error, "Preferences: cannot read " + file.string() + " of domain " + name + ": " + read.error);
    return give_up("the file cannot be read");
  }
  const fs::path times_file = times_file_for(file);
  const DomainFile read_times = read_domain_file(times_file);
  if (read_times.state == DomainFile::State::unreadable && stamp_of(times_file)) {
    return give_up("cannot read " + times_file.string() + ": " + read_times.error);
  }

  // This process's changes, taken under the file lock so that writes land in
  // the order their changes were taken, and the values they apply to.
  WriteInput input;
  {
    platform::MutexLock lock(mutex_);
    auto it = domains_.find(name);
    if (it == domains_.end() || !it->second.dirty) return true;
    input = take_changes_locked(it->second, read, read_times);
  }
  if (input.found == detail::PreferenceFile::damaged) {
    syslog::log(syslog::error, "Preferences: " + file.string() + " is not a property-list dictionary, domain " + name +
                                   " is written with this process's values");
  }
  auto fail = [&](const std::string& why) {
    {
      platform::MutexLock lock(mutex_);
      if (auto it = domains_.find(name); it != domains_.end()) put_back_locked(it->second, std::move(input.changes));
    }
    return give_up(why);
  };

  detail::PreferenceMerge merged =
      detail::merge_changes(input.found, std::move(input.values), std::move(input.times), input.changes, wall_now());
  std::optional<foundation::Bytes> bytes;
  if (read.state == DomainFile::State::read) bytes = read.bytes;
  if (merged.rewrite) {
    auto serialized = foundation::plist::serialize(Value(merged.values), foundation::plist::Format::binary);
    if (!serialized) return fail(serialized.error().description());
    if (auto written = fm.write_atomically(file, *serialized, FileAccess::owner_only); !written) {
      return fail(written.error().description());
    }
    bytes = std::move(*serialized);
  }
  // The times after the file they describe: a reader between the two (or
  // after a kill between them) finds the changed keys' earlier times, which
  // are never later than their values.
  std::optional<foundation::Bytes> times_bytes;
  if (read_times.state == DomainFile::State::read) times_bytes = read_times.bytes;
  auto serialized_times = serialize_times(merged.times);
  if (!serialized_times) return fail(serialized_times.error().description());
  if (!times_bytes || *times_bytes != *serialized_times) {
    clear_name(times_file);
    if (auto written = fm.write_atomically(times_file, *serialized_times, FileAccess::owner_only); !written) {
      return fail(written.error().description());
    }
    times_bytes = std::move(*serialized_times);
  }
  const std::optional<detail::FileStamp> stamp = stamp_of(times_file);  // under the lock: the file just written
  platform::MutexLock lock(mutex_);
  if (auto it = domains_.find(name); it != domains_.end()) {
    --it->second.writing;
    install_locked(it->second, std::move(merged.values), std::move(bytes), std::move(merged.times),
                   std::move(times_bytes));
    it->second.times_seen = stamp;
  }
  return true;
}

bool Preferences::refresh(const std::string& name) {
  platform::ReaderLock gate(gate_);
  const fs::path file = file_for_domain(name);
  if (file.empty()) return false;
  std::uint64_t version = 0;
  {
    platform::MutexLock lock(mutex_);
    version = domain_locked(name).disk_version;
  }
  // Atomic writes make any read a whole file; no lock is needed. A times file
  // read before the domain file's change holds the changed keys' earlier times.
  const DomainFile read = read_domain_file(file);
  if (read.state == DomainFile::State::unreadable) {
    syslog::log(syslog::error, "Preferences: cannot read " + file.string() + " of domain " + name + ": " + read.error);
    return false;
  }
  const DomainFile read_times = read_domain_file(times_file_for(file));
  std::optional<foundation::Bytes> times_bytes;
  if (read_times.state == DomainFile::State::read) times_bytes = read_times.bytes;
  platform::MutexLock lock(mutex_);
  auto it = domains_.find(name);
  if (it == domains_.end()) return true;
  Domain& d = it->second;
  // A write of this process is on its way, or has installed a newer view.
  if (d.writing > 0 || d.disk_version != version) return true;
  if (d.disk_known && same_bytes(d.disk_bytes, read) && same_bytes(d.times_bytes, read_times)) return true;
  if (read.state == DomainFile::State::absent) {
    install_locked(d, Dict(), std::nullopt, parse_times(read_times), std::move(times_bytes));
  } else if (auto parsed = parse_domain(read.bytes)) {
    Times times = parse_times(read_times);
    install_locked(d, std::move(*parsed), read.bytes, std::move(times), std::move(times_bytes));
  } else {
    // Damaged: this process's view stays, and its next write replaces the file.
    d.disk_known = true;
    d.disk_bytes = read.bytes;
    d.disk_damaged = true;
  }
  return true;
}

bool Preferences::app_synchronize(std::string_view domain) {
  if (!booted()) return false;
  const std::string name = resolve(domain);
  bool pending = false;
  {
    platform::MutexLock lock(mutex_);
    const Domain& d = domain_locked(name);
    // A write under way on another thread may carry this process's changes:
    // write() waits for it and answers by its outcome.
    pending = d.dirty || d.writing > 0;
  }
  return pending ? write(name) : refresh(name);
}

std::vector<std::string> Preferences::copy_key_list(std::string_view domain) const {
  std::string name = resolve(domain);
  platform::MutexLock lock(mutex_);
  return domain_locked(name).values.keys();
}

Dict Preferences::copy_domain(std::string_view domain) const {
  std::string name = resolve(domain);
  platform::MutexLock lock(mutex_);
  return domain_locked(name).values;
}

void Preferences::remove_domain(std::string_view domain) {
  std::string name = resolve(domain);
  look_at_times(name);
  platform::MutexLock lock(mutex_);
  Domain& d = domain_locked(name);
  // Later than everything this process has seen of the domain.
  const std::int64_t at = std::max(wall_now(), after(d.latest));
  d.latest = at;
  d.values.clear();
  d.changes.clear();
  d.change_times.clear();
  d.cleared = true;
  d.cleared_at = at;
  changed_locked(name, d);
}

void Preferences::flush_all() {
  std::vector<std::string> dirty;
  {
    platform::MutexLock lock(mutex_);
    for (const auto& [name, d] : domains_) {
      if (d.dirty || d.writing > 0) dirty.push_back(name);  // write() waits for one under way
    }
  }
  for (const std::string& name : dirty) write(name);
}

void Preferences::reset_for_testing() {
  platform::WriterLock gate(gate_);
  platform::MutexLock lock(mutex_);
  domains_.clear();
  detail::move_wall_clock_for_testing(std::chrono::nanoseconds(0));
  ++epoch_;
}

// ---- UserDefaults ------------------------------------------------------------

UserDefaults& UserDefaults::standard() {
  static UserDefaults defaults{std::string(Preferences::current_application)};
  return defaults;
}

std::shared_ptr<UserDefaults> UserDefaults::suite(std::string_view name) {
  if (name.empty()) return std::make_shared<UserDefaults>(std::string(Preferences::current_application));
  const std::string& own = detail::state().bundle_id;
  if (!own.empty() && name == own) return nullptr;
  return std::make_shared<UserDefaults>(std::string(name));
}

std::string UserDefaults::domain() const { return Preferences::shared().resolve(domain_); }

std::optional<Value> UserDefaults::object(std::string_view key) const {
  return Preferences::shared().copy_app_value(key, domain_);
}

void UserDefaults::set(std::string_view key, std::optional<Value> value) {
  Preferences::shared().set_app_value(key, std::move(value), domain_);
}

void UserDefaults::remove(std::string_view key) { set(key, std::nullopt); }

bool preference_bool(const std::optional<Value>& value) {
  if (!value) return false;
  if (auto b = value->as_bool()) return *b;
  if (const std::string* s = value->string()) return foundation::text::bool_value(*s);
  return false;
}

std::int64_t preference_integer(const std::optional<Value>& value) {
  if (!value) return 0;
  if (auto i = value->as_int()) return *i;
  if (const std::string* s = value->string()) return foundation::text::integer_value(*s);
  return 0;
}

double preference_real(const std::optional<Value>& value) {
  if (!value) return 0;
  if (auto d = value->as_double()) return *d;
  if (const std::string* s = value->string()) return foundation::text::double_value(*s);
  return 0;
}

bool UserDefaults::boolean(std::string_view key) const { return preference_bool(object(key)); }
std::int64_t UserDefaults::integer(std::string_view key) const { return preference_integer(object(key)); }
double UserDefaults::real(std::string_view key) const { return preference_real(object(key)); }

std::optional<std::string> UserDefaults::string(std::string_view key) const {
  auto v = object(key);
  if (!v) return std::nullopt;
  if (const std::string* s = v->string()) return *s;
  if (v->is_bool()) return *v->as_bool() ? "1" : "0";
  if (v->is_integer()) return std::to_string(*v->as_int());
  if (v->is_real()) return foundation::format_real(*v->as_double());
  return std::nullopt;
}

Dict UserDefaults::dictionary_representation() const { return Preferences::shared().copy_domain(domain_); }

bool UserDefaults::synchronize() { return Preferences::shared().app_synchronize(domain_); }

void UserDefaults::remove_persistent_domain(std::string_view name) { Preferences::shared().remove_domain(name); }

namespace detail {
void reset_preferences() { Preferences::shared().reset_for_testing(); }
}  // namespace detail

}  // namespace platform::os
