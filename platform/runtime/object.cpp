// Objects: kind tests along the isa chain and associated values under the
// object's own lock.
#include "platform/runtime/object.h"

#include <utility>

#include "platform/base/thread_safety.h"

namespace platform::rt {

Object::~Object() = default;

bool Object::responds_to(SelId sel) const { return isa().resolve(sel).has_value(); }

bool Object::is_kind_of(std::string_view class_name) const {
  for (const Class* cls = &isa(); cls; cls = cls->superclass()) {
    if (cls->name() == class_name) return true;
  }
  return false;
}

void Object::set_associated(const void* key, std::any value) {
  std::any previous;  // released after the lock: its destructor may reach this object
  platform::MutexLock lock(associations_mutex_);
  if (!value.has_value()) {
    if (auto it = associations_.find(key); it != associations_.end()) {
      previous = std::move(it->second);
      associations_.erase(it);
    }
    return;
  }
  std::any& slot = associations_[key];
  previous = std::exchange(slot, std::move(value));
}

std::any Object::associated(const void* key) const {
  platform::MutexLock lock(associations_mutex_);
  auto it = associations_.find(key);
  return it == associations_.end() ? std::any{} : it->second;
}

}  // namespace platform::rt
