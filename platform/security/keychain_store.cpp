// The keychain file: items read and cached by the file's stamp, matching,
// duplicates, result shapes, and add, copy, update and delete. A change takes
// the file's lock shared with other processes (bounded wait), reads the file
// again and rewrites it atomically; look-ups read without the lock.
#include "platform/security/keychain_store.h"
#include "platform/security/keychain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "platform/base/thread_safety.h"
#include "platform/foundation/atomic_file.h"
#include "platform/foundation/fd_io.h"
#include "platform/foundation/plist.h"
#include "platform/os/file_lock.h"
#include "platform/security/key.h"
#include "platform/security/openssl_util.h"
#include "platform/security/security_internal.h"

namespace platform::security::detail {

namespace {

namespace fs = std::filesystem;
using foundation::Array;
using foundation::Bytes;

// How long a change waits for the file's lock once the process holding it is
// seen stopped (30 s for a busy one); past it the change fails with
// status::allocate and the file is left as it is.
constexpr std::chrono::milliseconds kLockWait{1000};

// Identity of one version of the file: every atomic rewrite gives a new inode.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  bool operator==(const FileStamp& o) const {
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec;
  }
};

FileStamp stamp_from(const struct stat& st) { return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }

std::optional<FileStamp> stamp_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return stamp_from(st);
}

struct Items {
  std::vector<Dict> items;
  bool corrupt = false;   // the file exists but is no keychain
};

// The file as last read or written by this process, reused while unchanged.
// Not a single guarded slot: two locks, the second taken under the other
// process's file lock, and helpers that REQUIRE it.
struct State {
  // One change at a time in this process, so that only one of its threads
  // waits for another process's lock (guards no state of its own).
  platform::Mutex writer;
  platform::Mutex mutex;
  fs::path file GUARDED_BY(mutex);
  std::optional<FileStamp> stamp GUARDED_BY(mutex);
  std::optional<Bytes> bytes GUARDED_BY(mutex);  // nullopt: no file, or not read
  Items cached GUARDED_BY(mutex);
};

State& state() {
  static State* s = new State;
  return *s;
}

Items parse_items(const Bytes& bytes) {
  Items out;
  auto parsed = foundation::plist::parse(bytes);
  if (!parsed || !parsed->array()) {
    out.corrupt = true;
    return out;
  }
  for (const Value& v : *parsed->array())
    if (const Dict* d = v.dict()) out.items.push_back(*d);
  return out;
}

// What one read of the file found: its bytes and the stamp of the very file
// read, or the errno (ENOENT: no file).
struct FileRead {
  int error = 0;
  Bytes bytes;
  FileStamp stamp;
};

FileRead read_file(const fs::path& file) {
  FileRead out;
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    out.error = errno;
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    out.error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  } else {
    out.stamp = stamp_from(st);
    out.error = foundation::fd_io::read_all(fd, out.bytes);
  }
  ::close(fd);
  return out;
}

void remember(const fs::path& file, std::optional<FileStamp> stamp, std::optional<Bytes> bytes, Items items)
    REQUIRES(state().mutex) {
  state().file = file;
  state().stamp = stamp;
  state().bytes = std::move(bytes);
  state().cached = std::move(items);
}

// The items of the file as it is now, for a look-up; parsed again only when
// its stamp changed. A file that cannot be read reads as no keychain.
const Items& load(const fs::path& file) REQUIRES(state().mutex) {
  const auto stamp = stamp_of(file);
  if (!stamp) {
    remember(file, std::nullopt, std::nullopt, {});
  } else if (!(state().stamp && state().file == file && *state().stamp == *stamp)) {
    FileRead read = read_file(file);
    if (read.error == ENOENT) {
      remember(file, std::nullopt, std::nullopt, {});
    } else if (read.error != 0) {
      remember(file, std::nullopt, std::nullopt, Items{{}, true});
    } else {
      Items items = parse_items(read.bytes);
      remember(file, read.stamp, std::move(read.bytes), std::move(items));
    }
  }
  return state().cached;
}

// The items of the file as it is now, for a change under the file's lock:
// read whole every time (a stamp can repeat when a freed inode is reused
// within the file system's time granularity), parsed again only when the
// bytes differ from the last ones seen. A file that cannot be read fails the
// change with status::allocate and is left alone.
Status load_for_change(const fs::path& file, const Items** out) REQUIRES(state().mutex) {
  FileRead read = read_file(file);
  if (read.error == ENOENT) {
    remember(file, std::nullopt, std::nullopt, {});
  } else if (read.error != 0) {
    return status::allocate;
  } else if (!(state().file == file && state().bytes && *state().bytes == read.bytes)) {
    Items items = parse_items(read.bytes);
    remember(file, read.stamp, std::move(read.bytes), std::move(items));
  } else {
    state().stamp = read.stamp;
  }
  *out = &state().cached;
  return status::ok;
}

Status save(const fs::path& file, const std::vector<Dict>& items) REQUIRES(state().mutex) {
  Array array;
  array.reserve(items.size());
  for (const Dict& d : items) array.emplace_back(d);
  auto bytes = foundation::plist::serialize(Value(std::move(array)), foundation::plist::Format::binary);
  // Keys, secrets and tokens: 0600 in a 0700 folder whatever the umask.
  if (!bytes || foundation::atomic_file::write(file, *bytes, foundation::FileAccess::owner_only) != 0) {
    state().stamp.reset();
    state().bytes.reset();
    return status::allocate;
  }
  remember(file, stamp_of(file), std::move(*bytes), Items{items, false});
  return status::ok;
}

// Runs `change` on the file's items under the file's lock and the keychain's
// mutex; the change saves what it changed.
template <class Change>
Status change_file(const fs::path& file, Change&& change) {
  // The lock file lives beside the keychain file, in its private folder.
  if (foundation::atomic_file::make_folder(file.parent_path(), true, foundation::FileAccess::owner_only) != 0) {
    return status::allocate;
  }
  platform::MutexLock one_writer(state().writer);
  os::FileLock lock(file, kLockWait);
  if (!lock.held()) return status::allocate;
  platform::MutexLock guard(state().mutex);
  const Items* current = nullptr;
  if (const Status s = load_for_change(file, &current); s != status::ok) return s;
  return change(*current);
}

bool is_control_key(std::string_view name) { return name.starts_with("r_") || name.starts_with("m_"); }

const std::string* string_at(const Dict& d, std::string_view name) {
  const Value* v = d.find(name);
  return v ? v->string() : nullptr;
}

// "genp" or "keys"; nullopt for a missing or unknown class.
std::optional<std::string_view> class_of(const Dict& d) {
  const std::string* c = string_at(d, kc::class_);
  if (!c) return std::nullopt;
  if (*c == kc::class_generic_password) return kc::class_generic_password;
  if (*c == kc::class_key) return kc::class_key;
  return std::nullopt;
}

std::optional<KeyClass> key_class_of(const Dict& d) {
  const std::string* c = string_at(d, kc::key_class);
  if (!c) return std::nullopt;
  if (*c == "0") return KeyClass::public_;
  if (*c == "1") return KeyClass::private_;
  return std::nullopt;
}

std::shared_ptr<Key> key_of(const Dict& item) {
  const auto key_class = key_class_of(item);
  const Value* data = item.find(kc::value_data);
  if (!key_class || !data || !data->data()) return nullptr;
  return Key::from_external(*key_class, *data->data());
}

struct Flags {
  bool data = false, ref = false, attributes = false;
  bool all = false;
};

std::optional<Flags> flags_of(const Dict& query) {
  Flags f;
  for (auto [name, slot] : {std::pair{kc::return_data, &f.data}, std::pair{kc::return_ref, &f.ref},
                            std::pair{kc::return_attributes, &f.attributes}}) {
    if (const Value* v = query.find(name)) {
      if (!v->is_number()) return std::nullopt;
      *slot = v->as_bool().value_or(false);
    }
  }
  if (const Value* limit = query.find(kc::match_limit)) {
    const std::string* text = limit->string();
    if (!text || (*text != kc::match_limit_one && *text != kc::match_limit_all)) return std::nullopt;
    f.all = *text == kc::match_limit_all;
  }
  return f;
}

bool matches(const Dict& item, const Dict& query) {
  for (const auto& [name, wanted] : query) {
    if (is_control_key(name)) continue;
    if (name == kc::value_ref) {
      const auto want = wanted.object<Key>();
      const auto have = key_of(item);
      if (!want || !have || have->key_class() != want->key_class() || !(*have == *want)) return false;
      continue;
    }
    const Value* have = item.find(name);
    if (!have || !(*have == wanted)) return false;
  }
  return true;
}

bool same_attribute(const Dict& a, const Dict& b, std::string_view name) {
  const Value* x = a.find(name);
  const Value* y = b.find(name);
  if (!x || !y) return !x && !y;
  return *x == *y;
}

bool duplicates(const Dict& a, const Dict& b) {
  const auto ca = class_of(a);
  if (!ca || ca != class_of(b)) return false;
  if (*ca == kc::class_generic_password)
    return same_attribute(a, b, kc::service) && same_attribute(a, b, kc::account) &&
           same_attribute(a, b, kc::access_group);
  return same_attribute(a, b, kc::key_class) && same_attribute(a, b, kc::application_tag) &&
         same_attribute(a, b, kc::access_group) && same_attribute(a, b, kc::value_data);
}

void stamp_modified(Dict& item) { item.set(std::string(kc::modification_date), Value(foundation::Date::now())); }

// The item as stored, from the attributes of an add; a status on refusal.
Status prepare_item(const Dict& attributes, Dict* out) {
  const auto item_class = class_of(attributes);
  if (!item_class) return status::param;
  Dict item;
  for (const auto& [name, value] : attributes) {
    if (is_control_key(name) || name == kc::value_ref) continue;
    if (value.is_object() || value.is_null()) return status::param;
    item.set(name, value);
  }
  const Value* data = attributes.find(kc::value_data);
  if (data && !data->data()) return status::param;
  if (*item_class == kc::class_generic_password) {
    if (attributes.contains(kc::value_ref)) return status::param;
  } else {
    std::shared_ptr<Key> key;
    if (const Value* ref = attributes.find(kc::value_ref)) {
      key = ref->object<Key>();
      if (!key || data) return status::param;
    } else {
      if (!data || !key_class_of(attributes)) return status::param;
      key = Key::from_external(*key_class_of(attributes), *data->data());
      if (!key) return status::decode;
    }
    item.set(std::string(kc::key_class), std::string(key->key_class() == KeyClass::public_ ? "0" : "1"));
    item.set(std::string(kc::value_data), key->external_representation());
    if (KeyAccess::is_rsa(*key)) item.set(std::string(kc::key_type), std::string(kc::key_type_rsa));
    item.set(std::string(kc::key_size), key->bits());
  }
  stamp_modified(item);
  *out = std::move(item);
  return status::ok;
}

// One result in the shape the flags ask for.
Status result_of(const Dict& item, const Flags& flags, Value* out) {
  std::shared_ptr<Key> key;
  if (flags.ref) {
    if (class_of(item) != kc::class_key) return status::param;
    key = key_of(item);
    if (!key) return status::decode;
  }
  const int asked = int(flags.data) + int(flags.ref) + int(flags.attributes);
  const Value* data = item.find(kc::value_data);
  if (!flags.attributes && asked == 1) {
    if (flags.data) *out = data ? *data : Value(Bytes{});
    else *out = Value::object(key);
    return status::ok;
  }
  if (asked == 0) {
    *out = Value();
    return status::ok;
  }
  Dict result;
  if (flags.attributes)
    for (const auto& [name, value] : item)
      if (name != kc::value_data) result.set(name, value);
  if (flags.data) result.set(std::string(kc::value_data), data ? *data : Value(Bytes{}));
  if (flags.ref) result.set(std::string(kc::value_ref), Value::object(key));
  *out = Value(std::move(result));
  return status::ok;
}

Status results_of(const std::vector<const Dict*>& found, const Flags& flags, Value* out) {
  if (!flags.all) return result_of(*found.front(), flags, out);
  Array all;
  for (const Dict* item : found) {
    Value one;
    if (const Status s = result_of(*item, flags, &one); s != status::ok) return s;
    all.push_back(std::move(one));
  }
  *out = Value(std::move(all));
  return status::ok;
}

Status add_locked(const fs::path& file, const Items& current, const std::vector<Dict>& attribute_sets,
                  std::vector<Dict>* added) REQUIRES(state().mutex) {
  std::vector<Dict> items = current.items;
  const std::size_t first_new = items.size();
  for (const Dict& attributes : attribute_sets) {
    Dict item;
    if (const Status s = prepare_item(attributes, &item); s != status::ok) return s;
    for (const Dict& existing : items)
      if (duplicates(existing, item)) return status::duplicate_item;
    items.push_back(std::move(item));
  }
  if (const Status s = save(file, items); s != status::ok) return s;
  if (added) added->assign(items.begin() + static_cast<std::ptrdiff_t>(first_new), items.end());
  return status::ok;
}

}  // namespace

void reset_keychain_cache() {
  State& s = state();
  platform::MutexLock lock(s.mutex);
  s.file.clear();
  s.stamp.reset();
  s.bytes.reset();
  s.cached = {};
}

Status keychain_add(const fs::path& file, const Dict& attributes, Value* result) {
  const auto flags = flags_of(attributes);
  if (!flags) return status::param;
  std::vector<Dict> added;
  const Status s = change_file(file, [&](const Items& current) REQUIRES(state().mutex) {
    return add_locked(file, current, {attributes}, &added);
  });
  if (s != status::ok) return s;
  if (result) return result_of(added.front(), *flags, result);
  return status::ok;
}

Status keychain_add_all(const fs::path& file, const std::vector<Dict>& items) {
  return change_file(
      file, [&](const Items& current) REQUIRES(state().mutex) { return add_locked(file, current, items, nullptr); });
}

Status keychain_copy_matching(const fs::path& file, const Dict& query, Value* result) {
  const auto flags = flags_of(query);
  if (!flags || !class_of(query)) return status::param;
  platform::MutexLock lock(state().mutex);
  const Items& current = load(file);
  std::vector<const Dict*> found;
  for (const Dict& item : current.items)
    if (matches(item, query)) found.push_back(&item);
  if (found.empty()) return current.corrupt ? status::decode : status::item_not_found;
  if (!result) return status::ok;
  return results_of(found, *flags, result);
}

Status keychain_update(const fs::path& file, const Dict& query, const Dict& changes) {
  if (!flags_of(query) || !class_of(query) || changes.empty()) return status::param;
  for (const auto& [name, value] : changes) {
    if (name == kc::class_ || name == kc::value_ref || is_control_key(name)) return status::param;
    if (value.is_object() || value.is_null()) return status::param;
    if (name == kc::value_data && !value.data()) return status::param;
  }
  const bool key_items = class_of(query) == kc::class_key;
  if (key_items)
    for (std::string_view fixed : {kc::value_data, kc::key_class, kc::key_type, kc::key_size})
      if (changes.contains(fixed)) return status::param;

  return change_file(file, [&](const Items& current) REQUIRES(state().mutex) {
    std::vector<Dict> items = current.items;
    bool any = false;
    std::vector<bool> changed(items.size(), false);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!matches(items[i], query)) continue;
      for (const auto& [name, value] : changes) items[i].set(name, value);
      stamp_modified(items[i]);
      changed[i] = any = true;
    }
    if (!any) return current.corrupt ? status::decode : status::item_not_found;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!changed[i]) continue;
      for (std::size_t j = 0; j < items.size(); ++j)
        if (j != i && duplicates(items[i], items[j])) return status::duplicate_item;
    }
    return save(file, items);
  });
}

Status keychain_delete(const fs::path& file, const Dict& query) {
  if (!flags_of(query) || !class_of(query)) return status::param;
  return change_file(file, [&](const Items& current) REQUIRES(state().mutex) {
    std::vector<Dict> kept;
    for (const Dict& item : current.items)
      if (!matches(item, query)) kept.push_back(item);
    if (kept.size() == current.items.size()) return current.corrupt ? status::decode : status::item_not_found;
    return save(file, kept);
  });
}

}  // namespace platform::security::detail

namespace platform::security {

void reset_for_testing() {
  detail::reset_keychain_cache();
  detail::reset_trust_caches();
}

}  // namespace platform::security
