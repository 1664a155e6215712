#pragma once
// CLSUserDefaults: a key-value store with the user-defaults interface, kept
// in its own property-list file, Application Support/com.divavozovid/
// CLSUserDefaults.plist, instead of the platform's defaults. The whole
// dictionary lives in memory; the file is read once, at creation, and
// written (atomically) only by a synchronize that finds a change.
//
// Any thread may call it: the dictionaries are read and written on the
// serial queue "com.divavozovid.CLSUserDefaults.access", the file on
// "com.divavozovid.CLSUserDefaults.io", both synchronously. synchronize()
// takes them one after the other, so it must not be called from a block
// running on either queue.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/foundation/value.h"

namespace kits {

class CLSUserDefaults {
 public:
  // The shared store, created on first use (after boot: the paths come
  // from the app's container).
  static CLSUserDefaults& standardUserDefaults();
  // Drops the shared store, so that the next use creates it again.
  static void resetForTesting();

  std::optional<platform::foundation::Value> objectForKey(std::string_view key) const;
  std::optional<std::string> stringForKey(std::string_view key) const;  // strings only
  bool boolForKey(std::string_view key) const;                           // numbers only, else false
  // nullopt removes the key.
  void setObject(std::optional<platform::foundation::Value> object, std::string_view key);
  void setString(std::optional<std::string> value, std::string_view key);
  void setBool(bool value, std::string_view key);
  void removeObjectForKey(std::string_view key);
  void removeAllObjects();
  platform::foundation::Dict dictionaryRepresentation() const;

  // Writes the contents when they differ from the file's last known
  // contents; returns when the write has finished. True when the file now
  // holds the contents (nothing to write counts); only then do the
  // contents count as persisted.
  bool synchronize();
  // Whether the last synchronize found a change (and so tried to write).
  bool synchronizeWroteToDisk() const;

  // Moves the keys the platform defaults hold into this store; they leave
  // the platform defaults only once the store's file holds them.
  void migrateFromNSUserDefaults(const std::vector<std::string>& keys);
  // The store's value, else the platform defaults' one moved in as above.
  std::optional<platform::foundation::Value> objectForKeyByMigratingFromNSUserDefaults(
      std::optional<std::string_view> key);

  const std::filesystem::path& directoryURL() const { return directoryURL_; }
  const std::filesystem::path& fileURL() const { return fileURL_; }
  platform::foundation::Dict persistedDataDictionary() const;

  CLSUserDefaults(const CLSUserDefaults&) = delete;
  CLSUserDefaults& operator=(const CLSUserDefaults&) = delete;

 private:
  CLSUserDefaults();
  std::optional<platform::foundation::Dict> loadDefaults();
  // The main bundle's identifier with "/" replaced by "_".
  static std::optional<std::string> getEscapedAppBundleIdentifier();
  static std::filesystem::path generateDirectoryURL();

  platform::dispatch::Queue serialDictionaryQueue_;
  platform::dispatch::Queue synchronizationQueue_;
  std::filesystem::path directoryURL_, fileURL_;
  platform::foundation::Dict persistedDataDictionary_;  // access queue
  platform::foundation::Dict dataDictionary_;           // access queue
  bool synchronizeWroteToDisk_ = false;                 // access queue
};

}  // namespace kits
