// Raising a named exception with the raising thread's return addresses, and
// the uncaught-exception handler slot (an atomic).
#include "platform/foundation/exception.h"

#include <execinfo.h>

#include <array>
#include <atomic>

namespace platform::foundation {
namespace {

// A plain function pointer fits std::atomic without a lock; the release store pairs with the
// acquire load, so a reader sees a fully set handler.
std::atomic<UncaughtExceptionHandler> g_uncaught_handler{nullptr};

std::vector<std::uintptr_t> capture_call_stack() {
  // At most 128 return addresses are kept; on a deeper stack, backtrace drops the outermost
  // frames.
  std::array<void*, 128> frames{};
  int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  std::vector<std::uintptr_t> out;
  // The clamp keeps a non-positive count from becoming a huge size_t in the reserve.
  out.reserve(static_cast<std::size_t>(n > 0 ? n : 0));
  for (int i = 0; i < n; ++i) out.push_back(reinterpret_cast<std::uintptr_t>(frames[static_cast<std::size_t>(i)]));
  return out;
}

}  // namespace

void Exception::raise(std::string name, std::string reason, Dict user_info) {
  Exception e(std::move(name), std::move(reason), std::move(user_info));
  // The stack is captured before the throw, so it shows where raise was called rather than where
  // the exception is caught; the thrown copy carries it.
  e.call_stack_return_addresses = capture_call_stack();
  throw e;
}

void set_uncaught_exception_handler(UncaughtExceptionHandler handler) {
  g_uncaught_handler.store(handler, std::memory_order_release);
}

UncaughtExceptionHandler uncaught_exception_handler() {
  return g_uncaught_handler.load(std::memory_order_acquire);
}

}  // namespace platform::foundation
