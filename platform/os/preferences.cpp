// Preference domains: loaded on first use, changes written five seconds after
// the last one or on synchronize, suites and app groups, all under the store's
// lock; user defaults over them and the typed preference readers.
#include "platform/os/preferences.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/base/thread_safety.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/text.h"
#include "platform/os/detail.h"
#include "platform/os/file_manager.h"
#include "platform/os/syslog.h"
#include "platform/os/system.h"

namespace platform::os {

namespace fs = std::filesystem;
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

namespace {

// The same property-list value in every detail a written file shows: kinds,
// order and bits (1 and true, or 0.0 and -0.0, are different values here).
bool identical(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::real: {
      const double x = *a.as_double(), y = *b.as_double();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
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
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !identical(i->second, j->second)) return false;
      }
      return true;
    }
    case Value::Kind::object: return false;
    default: return a == b;  // null, booleans, integers, strings and data compare exactly
  }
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

bool Preferences::load_locked(const std::string& name, Domain& d) const {
  fs::path file = file_for_domain(name);
  if (file.empty() || !FileManager::shared().exists(file)) return true;
  auto bytes = FileManager::shared().read(file);
  if (!bytes) {
    syslog::log(syslog::error, "Preferences: cannot read " + file.string() + " of domain " + name + ": " +
                                   bytes.error().description());
    return false;
  }
  auto parsed = foundation::plist::parse(*bytes);
  if (!parsed || !parsed->dict()) {
    syslog::log(syslog::error, "Preferences: " + file.string() + " is not a property-list dictionary, domain " +
                                   name + " starts empty");
    return true;
  }
  d.disk = *parsed->dict();
  Dict merged = std::move(*parsed->dict());
  for (const auto& [k, v] : d.values) merged.set(k, v);  // changes made meanwhile win
  d.values = std::move(merged);
  return true;
}

Preferences::Domain& Preferences::domain_locked(const std::string& name) const {
  auto it = domains_.find(name);
  if (it != domains_.end()) return it->second;
  Domain& d = domains_[name];
  (void)load_locked(name, d);  // unreadable: starts empty, the write reads the file again
  return d;
}

void Preferences::record_change(Domain& d, const std::string& key, Value value) {
  if (value.is_null()) {
    d.values.erase(key);
  } else {
    d.values.set(key, value);
  }
  d.changes.set(key, std::move(value));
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
  platform::MutexLock lock(mutex_);
  Domain& d = domain_locked(name);
  if (value) {
    const Value* current = d.values.find(key);
    if (current && identical(*current, *value)) return true;  // nothing changes
    record_change(d, std::string(key), std::move(*value));
  } else if (d.values.contains(key)) {
    record_change(d, std::string(key), Value());
  } else {
    return true;  // nothing to remove
  }
  changed_locked(name, d);
  return true;
}

namespace {

// An exclusive lock on a folder, shared with every process that writes there;
// released when destroyed.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& folder) {
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

void apply_changes(Dict& values, const Dict& changes) {
  for (const auto& [key, value] : changes) {
    if (value.is_null()) {
      values.erase(key);
    } else {
      values.set(key, value);
    }
  }
}

}  // namespace

bool Preferences::write(const std::string& name) {
  platform::MutexLock write_lock(write_mutex_);
  Dict changes;
  {
    platform::MutexLock lock(mutex_);
    auto it = domains_.find(name);
    if (it == domains_.end() || !it->second.dirty) return true;
    changes = std::move(it->second.changes);
    it->second.changes.clear();
    it->second.dirty = false;
  }
  // Puts the changes back under any made meanwhile; they go out with the next write.
  auto fail = [&](const std::string& why) {
    {
      platform::MutexLock lock(mutex_);
      if (auto it = domains_.find(name); it != domains_.end()) {
        Dict pending = changes;
        for (const auto& [key, value] : it->second.changes) pending.set(key, value);
        it->second.changes = std::move(pending);
        it->second.dirty = true;
      }
    }
    if (!why.empty()) syslog::log(syslog::error, "Preferences: cannot write domain " + name + ": " + why);
    return false;
  };
  fs::path file = file_for_domain(name);
  if (file.empty()) return fail({});
  FileManager& fm = FileManager::shared();
  if (auto made = fm.create_directory(file.parent_path(), true, FileAccess::owner_only); !made) {
    return fail(made.error().description());
  }
  FolderLock folder_lock(file.parent_path());
  if (folder_lock.error() != 0) return fail("cannot lock " + file.parent_path().string() + ": " +
                                            std::strerror(folder_lock.error()));

  // The file as other processes left it, under this process's changes.
  Dict merged;
  if (fm.exists(file)) {
    auto bytes = fm.read(file);
    if (!bytes) {
      syslog::log(syslog::error, "Preferences: cannot read " + file.string() + " of domain " + name + ": " +
                                     bytes.error().description());
      return fail("the file cannot be read");
    }
    auto parsed = foundation::plist::parse(*bytes);
    if (parsed && parsed->dict()) merged = std::move(*parsed->dict());  // else replaced by this process's keys
  }
  apply_changes(merged, changes);
  auto bytes = foundation::plist::serialize(Value(merged), foundation::plist::Format::binary);
  if (!bytes) return fail(bytes.error().description());
  if (auto written = fm.write_atomically(file, *bytes, FileAccess::owner_only); !written) {
    return fail(written.error().description());
  }
  // The file as read back, to tell later which keys another process changed.
  Dict written_back;
  if (auto parsed = foundation::plist::parse(*bytes); parsed && parsed->dict()) written_back = std::move(*parsed->dict());
  {
    platform::MutexLock lock(mutex_);
    if (auto it = domains_.find(name); it != domains_.end()) {
      // Keys another process changed since this one last saw the file come in;
      // this process's own values stay as set (a file round trip can round a
      // date), and so do changes made meanwhile.
      Domain& d = it->second;
      for (const auto& [key, value] : merged) {
        if (changes.contains(key) || d.changes.contains(key)) continue;
        const Value* seen = d.disk.find(key);
        if (!seen || !identical(*seen, value)) d.values.set(key, value);
      }
      for (const auto& [key, value] : d.disk) {
        if (!merged.contains(key) && !changes.contains(key) && !d.changes.contains(key)) d.values.erase(key);
      }
      d.disk = std::move(written_back);
    }
  }
  return true;
}

bool Preferences::app_synchronize(std::string_view domain) {
  if (!booted()) return false;
  return write(resolve(domain));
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
  platform::MutexLock lock(mutex_);
  Domain& d = domain_locked(name);
  if (d.values.empty()) return;
  for (const std::string& key : d.values.keys()) record_change(d, key, Value());
  changed_locked(name, d);
}

void Preferences::flush_all() {
  std::vector<std::string> dirty;
  {
    platform::MutexLock lock(mutex_);
    for (const auto& [name, d] : domains_) {
      if (d.dirty) dirty.push_back(name);
    }
  }
  for (const std::string& name : dirty) write(name);
}

void Preferences::reset_for_testing() {
  platform::MutexLock write_lock(write_mutex_);
  platform::MutexLock lock(mutex_);
  domains_.clear();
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
