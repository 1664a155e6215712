#pragma once
// GULTypedUserDefaults: the typed getters and setters every preferences store
// of the app shares (GULUserDefaults, analytics' APMUserDefaults), over the
// store's own objectForKey and setObject. Numbers read by their value, texts
// by their number view; 0 or false when absent or of another kind.
//
// Threads: those of the store.
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/foundation/value.h"
#include "platform/os/preferences.h"

namespace core {

// Store: a class deriving from GULTypedUserDefaults<Store> with
//   std::optional<Value> objectForKey(std::string_view) const;
//   void setObject(std::optional<Value>, std::string_view);
template <class Store>
class GULTypedUserDefaults {
 public:
  std::int64_t integerForKey(std::string_view key) const {
    return platform::os::preference_integer(store().objectForKey(key));
  }
  float floatForKey(std::string_view key) const { return static_cast<float>(doubleForKey(key)); }
  double doubleForKey(std::string_view key) const { return platform::os::preference_real(store().objectForKey(key)); }
  bool boolForKey(std::string_view key) const { return platform::os::preference_bool(store().objectForKey(key)); }
  // objectForKey, without a type check.
  std::optional<platform::foundation::Value> stringForKey(std::string_view key) const {
    return store().objectForKey(key);
  }
  std::optional<platform::foundation::Value> arrayForKey(std::string_view key) const {
    return store().objectForKey(key);
  }
  std::optional<platform::foundation::Value> dictionaryForKey(std::string_view key) const {
    return store().objectForKey(key);
  }

  void setInteger(std::int64_t value, std::string_view key) {
    store().setObject(platform::foundation::Value(static_cast<long long>(value)), key);
  }
  void setFloat(float value, std::string_view key) {
    store().setObject(platform::foundation::Value(static_cast<double>(value)), key);
  }
  void setDouble(double value, std::string_view key) { store().setObject(platform::foundation::Value(value), key); }
  void setBool(bool value, std::string_view key) { store().setObject(platform::foundation::Value(value), key); }

 protected:
  GULTypedUserDefaults() = default;
  ~GULTypedUserDefaults() = default;

 private:
  const Store& store() const { return static_cast<const Store&>(*this); }
  Store& store() { return static_cast<Store&>(*this); }
};

}  // namespace core
