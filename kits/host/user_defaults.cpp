// The file-backed defaults store.
#include "kits/host/user_defaults.h"

#include <algorithm>
#include <mutex>

#include "kits/host/host_log.h"
#include "platform/base/guarded_slot.h"
#include "platform/foundation/plist.h"
#include "platform/os/bundle.h"
#include "platform/os/file_manager.h"
#include "platform/os/preferences.h"

namespace kits {

namespace {

namespace fnd = platform::foundation;
namespace os = platform::os;

// The standard store, made on first use. Never destroyed.
platform::GuardedSlot<std::unique_ptr<CLSUserDefaults>>& defaults_shared() {
  static platform::GuardedSlot<std::unique_ptr<CLSUserDefaults>> slot;
  return slot;
}

}  // namespace

CLSUserDefaults& CLSUserDefaults::standardUserDefaults() {
  // Creates the store only when the slot is empty, so every call until resetForTesting returns the
  // same instance.
  return defaults_shared().update([](std::unique_ptr<CLSUserDefaults>& instance) -> CLSUserDefaults& {
    if (!instance) instance.reset(new CLSUserDefaults());
    return *instance;
  });
}

void CLSUserDefaults::resetForTesting() { defaults_shared().set(nullptr); }

CLSUserDefaults::CLSUserDefaults()
    : serialDictionaryQueue_(platform::dispatch::Queue::serial("com.divavozovid.CLSUserDefaults.access")),
      synchronizationQueue_(platform::dispatch::Queue::serial("com.divavozovid.CLSUserDefaults.io")) {
  // Runs on the access queue because the paths and both dictionaries belong to it; loadDefaults
  // moves on to the I/O queue from inside this block.
  serialDictionaryQueue_.sync([this] {
    directoryURL_ = generateDirectoryURL();
    fileURL_ = directoryURL_ / "CLSUserDefaults.plist";
    // A missing, unreadable or non-dictionary file starts the store empty; both dictionaries start
    // equal, so synchronize writes nothing until a value changes.
    persistedDataDictionary_ = loadDefaults().value_or(fnd::Dict{});
    dataDictionary_ = persistedDataDictionary_;
  });
}

std::optional<std::string> CLSUserDefaults::getEscapedAppBundleIdentifier() {
  std::optional<std::string> id = os::Bundle::main().identifier();
  if (id) std::replace(id->begin(), id->end(), '/', '_');
  return id;
}

std::filesystem::path CLSUserDefaults::generateDirectoryURL() {
  // The bundle identifier is not part of the path.
  return os::FileManager::shared().url_for(os::Directory::application_support) / "com.divavozovid";
}

std::optional<fnd::Dict> CLSUserDefaults::loadDefaults() {
  std::optional<fnd::Dict> loaded;
  synchronizationQueue_.sync([this, &loaded] {
    os::FileManager& files = os::FileManager::shared();
    bool is_directory = false;
    // No file yet: loaded stays nullopt.
    if (!files.exists(fileURL_, &is_directory)) return;
    // A directory at the file's path is removed so a later synchronize can write the file there;
    // the store still starts empty.
    if (is_directory) {
      FABHostLog("[Divivi:UserDefaults] found directory where file expected. Removing conflicting directory");
      if (auto removed = files.remove_item(fileURL_); !removed) {
        FABHostLog("[Divivi:UserDefaults] error removing conflicting directory: {error = " +
                   removed.error().description() + "}");
      }
      return;
    }
    auto bytes = files.read(fileURL_);
    // A read failure is carried as the parse result's error, so one check below covers both a
    // failed read and a failed parse.
    auto parsed = bytes ? fnd::plist::parse(*bytes) : fnd::Expected<fnd::Value>(bytes.error());
    if (!parsed || !parsed->is_dict()) {
      FABHostLog("[Divivi:UserDefaults] failed to read existing UserDefaults file");
      return;
    }
    loaded = *parsed->dict();
  });
  return loaded;
}

std::optional<fnd::Value> CLSUserDefaults::objectForKey(std::string_view key) const {
  std::optional<fnd::Value> out;
  // Returns a copy, so the caller keeps nothing that points into the dictionary.
  serialDictionaryQueue_.sync([&] {
    if (const fnd::Value* v = dataDictionary_.find(key)) out = *v;
  });
  return out;
}

std::optional<std::string> CLSUserDefaults::stringForKey(std::string_view key) const {
  std::optional<fnd::Value> v = objectForKey(key);
  if (v && v->string()) return *v->string();
  return std::nullopt;
}

bool CLSUserDefaults::boolForKey(std::string_view key) const {
  std::optional<fnd::Value> v = objectForKey(key);
  // Only a number is converted; a missing key or a value of any other type reads as false.
  return v && v->is_number() && v->as_bool().value_or(false);
}

void CLSUserDefaults::setObject(std::optional<fnd::Value> object, std::string_view key) {
  serialDictionaryQueue_.sync([&] {
    // A null Value removes the key just as nullopt does, so the dictionary never holds a null.
    if (object && !object->is_null()) {
      dataDictionary_.set(std::string(key), std::move(*object));
    } else {
      dataDictionary_.erase(key);
    }
  });
}

void CLSUserDefaults::setString(std::optional<std::string> value, std::string_view key) {
  // A nullopt string turns into a nullopt object, which removes the key.
  setObject(value ? std::optional<fnd::Value>(fnd::Value(std::move(*value))) : std::nullopt, key);
}

void CLSUserDefaults::setBool(bool value, std::string_view key) { setObject(fnd::Value(value), key); }

void CLSUserDefaults::removeObjectForKey(std::string_view key) {
  serialDictionaryQueue_.sync([&] { dataDictionary_.erase(key); });
}

void CLSUserDefaults::removeAllObjects() {
  serialDictionaryQueue_.sync([&] { dataDictionary_.clear(); });
}

fnd::Dict CLSUserDefaults::dictionaryRepresentation() const {
  fnd::Dict out;
  serialDictionaryQueue_.sync([&] { out = dataDictionary_; });
  return out;
}

fnd::Dict CLSUserDefaults::persistedDataDictionary() const {
  fnd::Dict out;
  serialDictionaryQueue_.sync([&] { out = persistedDataDictionary_; });
  return out;
}

bool CLSUserDefaults::synchronizeWroteToDisk() const {
  bool out = false;
  serialDictionaryQueue_.sync([&] { out = synchronizeWroteToDisk_; });
  return out;
}

bool CLSUserDefaults::synchronize() {
  bool changed = false;
  fnd::Dict snapshot;
  serialDictionaryQueue_.sync([&] {
    // Compares the whole dictionaries; equal contents return true without touching the disk.
    changed = !(persistedDataDictionary_ == dataDictionary_);
    // Set on every call, so synchronizeWroteToDisk describes only the most recent synchronize.
    synchronizeWroteToDisk_ = changed;
    // The snapshot is what gets written and later marked persisted, so a change made while the
    // file is being written stays pending for the next synchronize.
    if (changed) snapshot = dataDictionary_;
  });
  if (!changed) return true;

  bool written = false;
  synchronizationQueue_.sync([&] {
    os::FileManager& files = os::FileManager::shared();
    if (!files.exists(directoryURL_)) {
      // A failed directory creation is only logged; the write below then fails and synchronize
      // returns false.
      if (auto made = files.create_directory(directoryURL_, true); !made) {
        FABHostLog("[Divivi:UserDefaults] failed to create directory with error:" + made.error().description());
      }
    }
    auto bytes = fnd::plist::serialize(fnd::Value(snapshot), fnd::plist::Format::xml);
    // A serialization failure is handled the same way as a failed write.
    auto saved = bytes ? files.write_atomically(fileURL_, *bytes)
                       : fnd::Expected<void>(bytes.error());
    if (!saved) {
      FABHostLog("[Divivi:UserDefaults] Unable to open file for writing at path " + fileURL_.string());
      return;
    }
    // Counted as written before the protection attribute is set: a failure there is only logged
    // and the contents still count as persisted.
    written = true;
    auto attributes = files.attributes(fileURL_);
    fnd::Expected<void> protected_ = attributes ? fnd::Expected<void>() : fnd::Expected<void>(attributes.error());
    if (attributes) {
      attributes->protection = std::string(os::kProtectionNone);
      protected_ = files.set_attributes(fileURL_, *attributes);
    }
    if (!protected_) {
      FABHostLog("[Divivi:UserDefaults] Error setting NSFileProtection " + protected_.error().description());
    }
  });
  // Only what reached the file counts as persisted: a failed write leaves
  // the change pending for the next synchronize.
  if (written) serialDictionaryQueue_.sync([&] { persistedDataDictionary_ = std::move(snapshot); });
  return written;
}

std::optional<fnd::Value> CLSUserDefaults::objectForKeyByMigratingFromNSUserDefaults(
    std::optional<std::string_view> key) {
  if (!key) return std::nullopt;
  // A value already in this store wins, and the platform defaults are left untouched.
  if (std::optional<fnd::Value> here = objectForKey(*key)) return here;
  os::UserDefaults& platform_defaults = os::UserDefaults::standard();
  std::optional<fnd::Value> value = platform_defaults.object(*key);
  if (!value) return std::nullopt;
  setObject(*value, *key);
  // The key leaves the platform defaults only after a successful synchronize; a failed write keeps
  // it there for another attempt.
  if (synchronize()) {
    platform_defaults.remove(*key);
    platform_defaults.synchronize();
  }
  return value;
}

void CLSUserDefaults::migrateFromNSUserDefaults(const std::vector<std::string>& keys) {
  os::UserDefaults& platform_defaults = os::UserDefaults::standard();
  bool copied = false;
  for (const std::string& key : keys) {
    if (std::optional<fnd::Value> value = platform_defaults.object(key)) {
      setObject(std::move(*value), key);
      copied = true;
    }
  }
  // When none of the keys exist in the platform defaults, nothing is written or removed.
  if (!copied) return;
  if (!synchronize()) return;
  // Every listed key is removed, including those the platform defaults did not hold.
  for (const std::string& key : keys) platform_defaults.remove(key);
  platform_defaults.synchronize();
}

}  // namespace kits
