#pragma once
// Small functions the crash reporter's parts share: application facts,
// opening a URL, process activities, hex text, memory reads that cannot fault,
// string copies into the crash-time allocator, file removal and delayed
// dispatch.
//
// The pointer, hex and memory functions are async-signal-safe (crash time, any
// thread): no allocation beyond the crash-time allocator, no locks. The rest
// run on any thread outside a crash.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/operation.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/url.h"
#include "platform/os/process_info.h"
#include "platform/runtime/class.h"

namespace crash {

// Any address below 4096 is invalid.
inline bool CLSIsValidPointer(const void* p) { return reinterpret_cast<std::uintptr_t>(p) >= 4096; }

// Seconds since 1970 by the system's wall clock (clock_gettime), the one
// "time" of every crash record (signal, exception, Mach exception).
// Async-signal-safe.
std::uint64_t CLSCrashTimeNow();

// ---- application facts -------------------------------------------------------
// The main bundle's NSExtension / NSExtensionPointIdentifier; nullopt (with a
// logged warning when an entry has the wrong type) for an application.
std::optional<std::string> CLSApplicationExtensionPointIdentifier();
bool CLSApplicationIsExtension();
// nullptr inside an extension or without "UIApplication" answering sharedApplication.
platform::rt::Id CLSApplicationSharedInstance();

// The extension's context, when the process is an extension.
class CLSExtensionContext {
 public:
  virtual ~CLSExtensionContext() = default;
  virtual void openURL(const platform::foundation::Url& url, std::function<void(bool)> completion) = 0;
};
// Through the context when given, else the shared application's openURL: (false without one).
void CLSApplicationOpenURL(CLSExtensionContext* extensionContext, const platform::foundation::Url& url,
                           std::function<void(bool)> completion);

using CLSActivityToken = platform::os::ActivityToken;  // 0: none
CLSActivityToken CLSApplicationBeginActivity(std::uint64_t options, const std::string& reason);
void CLSApplicationEndActivity(CLSActivityToken token);
void CLSApplicationActivity(std::uint64_t options, const std::string& reason,
                            const std::function<void(CLSActivityToken)>& block);

// ---- hex -----------------------------------------------------------------------
// Two lower-case digits into out[0..1]; nothing for a null buffer.
void CLSSafeHexFromByte(std::uint8_t byte, char* out);
// out must hold 2 * length + 1 characters: zeroed, then two digits per byte.
void CLSSafeHexFromBytes(const void* bytes, std::size_t length, char* out);
// 0-15 for a hex digit (either case), 255 for anything else.
std::uint8_t CLSHexCharToValue(char c);

// ---- safe memory (crash time) ------------------------------------------------------
bool CLSReadMemory(const void* source, void* destination, std::size_t length);
// While the crash handler walks the stacks (every other thread suspended), the
// reads of the thread that began the cache go through it: whole pages (the
// last kCLSReadMemoryCachePages, readable or not) read once each, so a walk
// of many steps makes few system calls. Other threads, and every read outside
// Begin/End, read afresh.
inline constexpr std::size_t kCLSReadMemoryCachePages = 32;
void CLSReadMemoryCacheBegin();
void CLSReadMemoryCacheEnd();
// YES when every byte up to a zero (or maxLength bytes) reads; the address then goes to *out.
bool CLSReadString(const void* address, const char** out, std::size_t maxLength);
// length + 1 bytes from the crash-time allocator (read-only region); nullptr in, nullptr out.
const char* CLSDuplicateString(const char* text);

// The image path and symbol name of an address (kernel::address_info), each
// "unknown" when missing or when the lookup fails. Not for crash time.
void CLSDladdr(std::uintptr_t address, const std::function<void(const char* fileName, const char* symbolName)>& block);

// ---- files and dispatch ---------------------------------------------------------------
// YES when the file is gone afterwards (a missing file included).
bool CLSFileRemove(const char* path);
void CLSDispatchAfter(const platform::dispatch::Queue& queue, std::function<void()> block, double seconds);
// After the delay, from the default global queue, adds the block to the operation queue.
void CLSAddOperationAfter(const std::shared_ptr<platform::dispatch::OperationQueue>& queue, std::function<void()> block,
                          double seconds);

}  // namespace crash
