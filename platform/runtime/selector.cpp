// Selector names interned once per process in a table under a shared lock.
#include "platform/runtime/selector.h"

#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "platform/base/thread_safety.h"

namespace platform::rt {
namespace {

// Interned names are never released: selectors live for the process.
class InternTable {
 public:
  const std::string* intern(std::string_view name) {
    if (name.empty()) return &empty_;
    {
      platform::ReaderLock lock(mutex_);
      if (auto it = index_.find(name); it != index_.end()) return it->second;
    }
    platform::WriterLock lock(mutex_);
    if (auto it = index_.find(name); it != index_.end()) return it->second;
    const std::string* stored = &names_.emplace_back(name);
    index_.emplace(*stored, stored);
    return stored;
  }

  const std::string* empty() const noexcept { return &empty_; }

 private:
  platform::SharedMutex mutex_;
  std::deque<std::string> names_ GUARDED_BY(mutex_);
  std::unordered_map<std::string_view, const std::string*> index_ GUARDED_BY(mutex_);
  const std::string empty_;
};

InternTable& interned() {
  static auto* table = new InternTable;
  return *table;
}

}  // namespace

SelId::SelId() : name_(interned().empty()) {}

SelId::SelId(std::string_view name) : name_(interned().intern(name)) {}

}  // namespace platform::rt
