// The crash reporter's shared utilities.
#include "crash/capture/utilities.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "crash/capture/context.h"
#include "platform/kernel/loader.h"
#include "platform/kernel/safe_read.h"
#include "platform/os/bundle.h"
#include "platform/runtime/message.h"
#include "platform/runtime/runtime.h"
#include "platform/ui/application.h"
#include "platform/ui/selectors.h"

namespace crash {

// Whole seconds since 1970; 0 when the clock fails or reads at or before 1970.
std::uint64_t CLSCrashTimeNow() {
  struct timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec <= 0) return 0;
  return static_cast<std::uint64_t>(now.tv_sec);
}

namespace {
constexpr char kUtilitiesHexDigits[] = "0123456789abcdef";
}  // namespace

std::optional<std::string> CLSApplicationExtensionPointIdentifier() {
  // No NSExtension entry means an ordinary app and returns nullopt without a warning; a malformed
  // entry warns and also returns nullopt.
  const auto& extension = platform::os::Bundle::main().object_for_info_key("NSExtension");
  if (extension.is_null()) return std::nullopt;
  const auto* dict = extension.dict();
  if (!dict) {
    CLSSDKLogWarn("Error: NSExtension Info.plist entry is mal-formed\n");
    return std::nullopt;
  }
  const auto* identifier = dict->get("NSExtensionPointIdentifier").string();
  if (!identifier) {
    CLSSDKLogWarn("Error: NSExtensionPointIdentifier Info.plist entry is mal-formed\n");
    return std::nullopt;
  }
  return *identifier;
}

// A malformed extension entry therefore counts as not being an extension.
bool CLSApplicationIsExtension() { return CLSApplicationExtensionPointIdentifier().has_value(); }

platform::rt::Id CLSApplicationSharedInstance() {
  // Extensions get nullptr; otherwise shared_application is sent only if the class responds to it.
  if (CLSApplicationIsExtension()) return nullptr;
  platform::rt::Class* applicationClass = platform::rt::Runtime::shared().find("UIApplication");
  if (!applicationClass) return nullptr;
  auto application = platform::rt::send_if_responds(*applicationClass, platform::ui::sel::shared_application);
  return application ? *application : nullptr;
}

void CLSApplicationOpenURL(CLSExtensionContext* extensionContext, const platform::foundation::Url& url,
                           std::function<void(bool)> completion) {
  // An extension context takes precedence over the shared application.
  if (extensionContext) {
    extensionContext->openURL(url, std::move(completion));
    return;
  }
  platform::rt::Id application = CLSApplicationSharedInstance();
  auto* app = dynamic_cast<platform::ui::Application*>(application.get());
  // Without an Application object the completion reports false.
  const bool opened = app ? app->open_url(url) : false;
  if (completion) completion(opened);
}

CLSActivityToken CLSApplicationBeginActivity(std::uint64_t options, const std::string& reason) {
  return platform::os::ProcessInfo::shared().begin_activity(options, reason);
}

void CLSApplicationEndActivity(CLSActivityToken token) {
  // Token 0 means no activity was begun, so there is nothing to end.
  if (token == 0) return;
  platform::os::ProcessInfo::shared().end_activity(token);
}

void CLSApplicationActivity(std::uint64_t options, const std::string& reason,
                            const std::function<void(CLSActivityToken)>& block) {
  // The activity covers only the block's synchronous run; it ends as soon as the block returns.
  const CLSActivityToken token = CLSApplicationBeginActivity(options, reason);
  if (block) block(token);
  CLSApplicationEndActivity(token);
}

void CLSSafeHexFromByte(std::uint8_t byte, char* out) {
  if (!out) return;
  // High nibble first: 0xA7 gives 'a' then '7'; no terminator is written.
  out[0] = kUtilitiesHexDigits[byte >> 4];
  out[1] = kUtilitiesHexDigits[byte & 0xF];
}

void CLSSafeHexFromBytes(const void* bytes, std::size_t length, char* out) {
  if (!out) return;
  // out must hold 2 * length + 1 bytes; zeroing first terminates the text, and null bytes leave it
  // all zeros. Example: {0x01, 0xFF} gives "01ff".
  std::memset(out, 0, 2 * length + 1);
  if (!bytes) return;
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  for (std::size_t i = 0; i < length; ++i) CLSSafeHexFromByte(p[i], out + 2 * i);
}

std::uint8_t CLSHexCharToValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  // 255 marks a non-hex character; callers must check for it before using the value.
  return 255;
}

namespace {

constexpr std::uintptr_t kReadMemoryPageSize = 4096;

struct ReadMemoryCachePage {
  alignas(16) unsigned char bytes[kReadMemoryPageSize];
  // A page whose read failed is cached as unreadable, so later reads of it fail without touching
  // memory again.
  bool readable;
};

// Used only by the thread that began it, while it is on. The page bytes are
// touched only when filled: the entries (base, and the Begin it belongs to)
// sit apart, so a Begin writes nothing of the pages.
ReadMemoryCachePage g_read_memory_cache[kCLSReadMemoryCachePages];
struct ReadMemoryCacheEntry {
  std::uintptr_t base;
  std::uint64_t round;
};
ReadMemoryCacheEntry g_read_memory_cache_entries[kCLSReadMemoryCachePages];
// Raised by each Begin; entries from an earlier round no longer match.
std::uint64_t g_read_memory_cache_round = 0;
std::size_t g_read_memory_cache_next = 0;
std::atomic<bool> g_read_memory_cache_on{false};
std::atomic<pthread_t> g_read_memory_cache_owner{};

// A linear search over the slots; a miss reads the whole aligned page into the next slot in
// round-robin order and stamps it with the current round.
const ReadMemoryCachePage& read_memory_cache_page(std::uintptr_t base) {
  for (std::size_t i = 0; i < kCLSReadMemoryCachePages; ++i) {
    const ReadMemoryCacheEntry& entry = g_read_memory_cache_entries[i];
    if (entry.round == g_read_memory_cache_round && entry.base == base) return g_read_memory_cache[i];
  }
  const std::size_t slot = g_read_memory_cache_next++ % kCLSReadMemoryCachePages;
  ReadMemoryCachePage& page = g_read_memory_cache[slot];
  page.readable = platform::kernel::safe_read(reinterpret_cast<const void*>(base), page.bytes, sizeof page.bytes);
  g_read_memory_cache_entries[slot] = {base, g_read_memory_cache_round};
  return page;
}

}  // namespace

void CLSReadMemoryCacheBegin() {
  // Invalidation is by round number alone, so the pages themselves are left untouched.
  ++g_read_memory_cache_round;  // every entry of an earlier round is stale
  g_read_memory_cache_next = 0;
  // The owner is stored before the release store of the flag, so a reader that sees the flag on
  // also sees this owner.
  g_read_memory_cache_owner.store(::pthread_self(), std::memory_order_relaxed);
  g_read_memory_cache_on.store(true, std::memory_order_release);
}

void CLSReadMemoryCacheEnd() { g_read_memory_cache_on.store(false, std::memory_order_release); }

// Other threads, or any thread while the cache is off, read straight through safe_read.
bool CLSReadMemory(const void* source, void* destination, std::size_t length) {
  if (!CLSIsValidPointer(source)) return false;
  if (!g_read_memory_cache_on.load(std::memory_order_acquire) ||
      !::pthread_equal(g_read_memory_cache_owner.load(std::memory_order_relaxed), ::pthread_self())) {
    return platform::kernel::safe_read(source, destination, length);
  }
  auto at = reinterpret_cast<std::uintptr_t>(source);
  // A range that wraps past the end of the address space fails.
  if (at + length < at) return false;
  auto* out = static_cast<unsigned char*>(destination);
  // Copies page by page: 8 bytes at 0x1FFC take 4 from the page at 0x1000 (offset 4092) and 4 from
  // the page at 0x2000. Any unreadable page fails the whole read.
  while (length > 0) {
    const std::uintptr_t base = at & ~(kReadMemoryPageSize - 1);
    const ReadMemoryCachePage& page = read_memory_cache_page(base);
    if (!page.readable) return false;
    const std::size_t offset = at - base;
    const std::size_t take = length < kReadMemoryPageSize - offset ? length : kReadMemoryPageSize - offset;
    std::memcpy(out, page.bytes + offset, take);
    out += take;
    at += take;
    length -= take;
  }
  return true;
}

// Checks each byte up to the NUL or maxLength; running out of maxLength without a NUL still
// succeeds. out gets the address itself, not a copy.
bool CLSReadString(const void* address, const char** out, std::size_t maxLength) {
  if (!out) return false;
  const auto* p = static_cast<const char*>(address);
  for (std::size_t i = 0; i < maxLength; ++i) {
    if (!CLSIsValidPointer(p + i)) return false;
    char c = 0;
    if (!platform::kernel::safe_read(p + i, &c, 1)) return false;
    if (c == '\0') break;
  }
  *out = p;
  return true;
}

const char* CLSDuplicateString(const char* text) {
  if (!text) return nullptr;
  const std::size_t length = std::strlen(text);
  // Copied into the context's allocator as a read-only allocation; nullptr on null input or when
  // allocation fails.
  auto* copy = static_cast<char*>(CLSAllocatorSafeAllocate(_clsContext.allocator, length + 1, CLSAllocationTypeReadOnly));
  if (!copy) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

void CLSDladdr(std::uintptr_t address, const std::function<void(const char* fileName, const char* symbolName)>& block) {
  const char* path = nullptr;
  const char* symbol = nullptr;
  // A failed lookup reports "unknown" for both names.
  if (!platform::kernel::address_info(address, &path, &symbol)) path = symbol = nullptr;
  if (block) block(path ? path : "unknown", symbol ? symbol : "unknown");
}

bool CLSFileRemove(const char* path) {
  if (!path) return false;
  if (::unlink(path) == 0) return true;
  // A file that is already absent counts as removed.
  return errno == ENOENT;
}

void CLSDispatchAfter(const platform::dispatch::Queue& queue, std::function<void()> block, double seconds) {
  queue.after(platform::dispatch::Duration(seconds), std::move(block));
}

void CLSAddOperationAfter(const std::shared_ptr<platform::dispatch::OperationQueue>& queue, std::function<void()> block,
                          double seconds) {
  // Waits on the global queue, then adds the block to the operation queue; the shared_ptr copy
  // keeps that queue alive until then.
  CLSDispatchAfter(platform::dispatch::Queue::global(), [queue, block = std::move(block)]() mutable {
    if (queue) queue->add(std::move(block));
  }, seconds);
}

}  // namespace crash
