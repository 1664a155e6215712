#pragma once

// Shared between the runtime's own sources; not part of its interface.
// Any thread.

#include <mutex>

#include "platform/base/thread_safety.h"
#include "platform/runtime/method_cache.h"

namespace platform::rt::detail {

// Guards every method table and the registry (declared in class.h).
platform::SharedMutex& table_mutex();

// Called with table_mutex() held exclusively after a method table changed:
// every cached dispatch entry is stale from here on.
inline void tables_changed() { method_generation.fetch_add(1, std::memory_order_release); }

}  // namespace platform::rt::detail
