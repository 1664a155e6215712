// The crash-time context: guarded allocator, the queues, the first-crash
// flag, the diagnostic log and the write road it shares with the record writer.
#include "crash/capture/context.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/os/facts.h"

namespace crash {

// Every pointer stays null until set-up fills it, and each crash-time reader in this file checks
// for null before use.
CLSContext _clsContext = {nullptr, nullptr, nullptr};

namespace {

// Taken at crash time by the uncaught-exception recorder (it asks for the
// exception queue under it), so it stays a plain lock.
struct ContextQueues {
  std::mutex mutex;
  CLSContextQueues queues;
};
// The queues are allocated once and never deleted, so their destructor never runs at process exit.
ContextQueues& context_queues() {
  static ContextQueues* queues = new ContextQueues;
  return *queues;
}

// Starts at ::write; CLSFileSetWriteFunction swaps it, and each counted write loads it again.
std::atomic<CLSFileWriteFunction> g_contextWriteFunction{&::write};
std::atomic<std::uint64_t> g_contextWriteCalls{0};

// A zero request is raised to one byte, and calloc returns zeroed memory just like a fresh region.
void* context_heap(std::size_t size) { return std::calloc(1, size ? size : 1); }

// Bumps `next` with compare-and-swap. A failed exchange reloads `next`, so the room check runs
// again against the latest value. Example: a 4096-byte region with 4000 bytes used fails a
// 100-byte request, which then goes to the heap.
void* context_region_allocate(CLSAllocatorRegion& region, std::size_t size) {
  std::uint8_t* next = region.next.load(std::memory_order_seq_cst);
  while (static_cast<std::size_t>(next - region.start) + size <= region.size) {
    if (region.next.compare_exchange_weak(next, next + size, std::memory_order_seq_cst)) return next;
  }
  CLSSDKLogWarn("Unable to allocate sufficient memory, falling back to malloc\n");
  return context_heap(size);
}

// Set in a forked child (by the fork handler below), cleared by a set-up of its
// own: the diagnostic log is the parent's file. A vfork child runs no fork
// handlers; the crash roads ask CLSContextInOwnerProcess before they log.
bool context_forked_child = false;

// Runs in the child after fork, so the child stops writing to the parent's sdk.log.
void context_note_forked_child() { __atomic_store_n(&context_forked_child, true, __ATOMIC_RELAXED); }

// The descriptor of sdk.log, opened on first use; negative when it cannot be.
int context_log_descriptor(CLSWritableContext* writable, const char* path) {
  // A descriptor that is already open is reused, so a line normally costs no open call.
  int fd = __atomic_load_n(&writable->sdkLogFd, __ATOMIC_ACQUIRE);
  if (fd >= 0) return fd;
  const int opened = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (opened < 0) return -1;
  int expected = fd;
  // Two threads can open the file at once; only one descriptor is stored, and the loser closes its
  // own and returns the winner's.
  if (__atomic_compare_exchange_n(&writable->sdkLogFd, &expected, opened, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    return opened;
  }
  ::close(opened);
  return expected;
}

}  // namespace

// ---- allocator -----------------------------------------------------------------

CLSAllocatorLayout CLSAllocatorComputeLayout(std::size_t writableRequest, std::size_t readOnlyRequest,
                                             std::size_t page) {
  CLSAllocatorLayout layout{};
  layout.page = page;
  // Rounds up to whole pages and always adds at least one page. Example: with a 4096-byte page, a
  // request of 5000 gives 8192, and a request of 8192 gives 12288.
  layout.writableSize = writableRequest == 0 ? 0 : page * (writableRequest / page + 1);
  // The allocator struct itself lives at the start of the read-only region, so its 64 bytes are
  // added to the request. Example: 100 + 64 gives 4096.
  layout.readOnlySize = page * ((readOnlyRequest + sizeof(CLSAllocator)) / page + 1);
  // The layout is guard, writable, guard, read-only, guard. Example: 3*4096 + 8192 + 4096 = 24576.
  layout.totalSize = 3 * page + layout.writableSize + layout.readOnlySize;
  return layout;
}

CLSAllocator* CLSAllocatorCreateWithPageSize(std::size_t writableRequest, std::size_t readOnlyRequest,
                                             std::size_t page) {
  const CLSAllocatorLayout layout = CLSAllocatorComputeLayout(writableRequest, readOnlyRequest, page);
  void* mapping = ::mmap(nullptr, layout.totalSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) {
    CLSSDKLogError("Mapping failed %s\n", ::strerrordesc_np(errno));
    return nullptr;
  }
  auto* base = static_cast<std::uint8_t*>(mapping);
  std::uint8_t* writableStart = base + page;
  std::uint8_t* middleGuard = writableStart + layout.writableSize;
  std::uint8_t* readOnlyStart = middleGuard + page;
  std::uint8_t* lastGuard = readOnlyStart + layout.readOnlySize;
  CLSSDKLogInfo("Mapping: %p %p %p, total: %zu K\n", mapping, static_cast<void*>(writableStart),
                static_cast<void*>(readOnlyStart), layout.totalSize / 1024);
  // Each guard page is made inaccessible, so running past either region faults instead of
  // overwriting the other region.
  if (::mprotect(base, page, PROT_NONE) != 0) {
    CLSSDKLogError("First guard protection failed %s\n", ::strerrordesc_np(errno));
    return nullptr;
  }
  if (::mprotect(middleGuard, page, PROT_NONE) != 0) {
    CLSSDKLogError("Middle guard protection failed %s\n", ::strerrordesc_np(errno));
    return nullptr;
  }
  if (::mprotect(lastGuard, page, PROT_NONE) != 0) {
    CLSSDKLogError("Last guard protection failed %s\n", ::strerrordesc_np(errno));
    return nullptr;
  }
  // The allocator is placed in the memory it manages, so protecting the read-only region also
  // freezes its bookkeeping.
  auto* allocator = new (readOnlyStart) CLSAllocator{};
  allocator->mapping = mapping;
  allocator->isProtected = false;
  allocator->readOnly.size = layout.readOnlySize;
  allocator->readOnly.start = readOnlyStart;
  // The first allocation starts after the allocator struct, which already occupies the front of
  // the region.
  allocator->readOnly.next.store(readOnlyStart + sizeof(CLSAllocator));
  allocator->writable.size = layout.writableSize;
  allocator->writable.start = writableStart;
  allocator->writable.next.store(writableStart);
  CLSSDKLogDebug("Allocator successfully created %p", static_cast<void*>(allocator));
  return allocator;
}

CLSAllocator* CLSAllocatorCreate(std::size_t writableRequest, std::size_t readOnlyRequest) {
  return CLSAllocatorCreateWithPageSize(writableRequest, readOnlyRequest, CLSHostGetPageSize());
}

void* CLSAllocatorSafeAllocate(CLSAllocator* allocator, std::size_t size, int kind) {
  if (!allocator) {
    CLSSDKLogWarn("Allocator invalid, falling back to malloc\n");
    return context_heap(size);
  }
  // Once the region is read-only, a bump allocation there would fault, so later requests fall back
  // to the heap.
  if (__atomic_load_n(&allocator->isProtected, __ATOMIC_ACQUIRE)) {
    CLSSDKLogWarn("Allocator already protected, falling back to malloc\n");
    return context_heap(size);
  }
  switch (kind) {
    case CLSAllocationTypeReadOnly: return context_region_allocate(allocator->readOnly, size);
    case CLSAllocationTypeWritable: return context_region_allocate(allocator->writable, size);
    // An unknown kind returns nullptr rather than heap memory.
    default: return nullptr;
  }
}

bool CLSAllocatorProtect(CLSAllocator* allocator) {
  if (!allocator) {
    CLSSDKLogError("Invalid allocator");
    return false;
  }
  if (__atomic_load_n(&allocator->isProtected, __ATOMIC_ACQUIRE)) {
    CLSSDKLogWarn("Write protection already enabled");
    return true;
  }
  // The flag is set before mprotect, so allocations that arrive later take the heap path.
  __atomic_store_n(&allocator->isProtected, true, __ATOMIC_SEQ_CST);
  return ::mprotect(allocator->readOnly.start, allocator->readOnly.size, PROT_READ) == 0;
}

// ---- host facts ------------------------------------------------------------------

std::size_t CLSHostGetPageSize() {
  const auto value = platform::os::sysctl_int("hw.pagesize");
  if (!value) {
    CLSSDKLogWarn("sysctlbyname failed while trying to get hw.pagesize\n");
    return 16384;
  }
  // Clamps to the range 4096 to 16384. Example: 8192 stays, 2048 becomes 4096, and 65536 becomes
  // 16384. A failed query also gives 16384.
  if (*value <= 4096) return 4096;
  if (*value > 16384) return 16384;
  return static_cast<std::size_t>(*value);
}

bool CLSProcessDebuggerAttached() { return platform::os::debugger_attached(); }

// ---- write road ----------------------------------------------------------------------

void CLSFileSetWriteFunction(CLSFileWriteFunction function) {
  // Null restores ::write, so a test reset needs no saved pointer.
  g_contextWriteFunction.store(function ? function : &::write, std::memory_order_release);
}

std::uint64_t CLSFileWriteCallCount() { return g_contextWriteCalls.load(std::memory_order_relaxed); }

ssize_t CLSFileCountedWrite(int fd, const void* bytes, std::size_t length) {
  // Counted before the call, so writes that fail are counted too.
  g_contextWriteCalls.fetch_add(1, std::memory_order_relaxed);
  return g_contextWriteFunction.load(std::memory_order_acquire)(fd, bytes, length);
}

// Keeps writing the rest after a short write. Example: 100 bytes written as 60 then 40 succeeds on
// the second call. A zero or negative result, or a count larger than asked, fails at once, and so
// does running out of kCLSFileMaxWriteCalls calls.
bool CLSFileWriteWithRetry(int fd, const void* bytes, std::size_t length) {
  const auto* p = static_cast<const char*>(bytes);
  std::size_t remaining = length;
  for (int call = 0; call < kCLSFileMaxWriteCalls; ++call) {
    const ssize_t n = CLSFileCountedWrite(fd, p, remaining);
    if (n <= 0 || static_cast<std::size_t>(n) > remaining) return false;
    if (static_cast<std::size_t>(n) == remaining) return true;
    p += n;
    remaining -= static_cast<std::size_t>(n);
  }
  return false;
}

// ---- diagnostic log ------------------------------------------------------------------

namespace {

// One diagnostic line under construction, on the caller's stack.
struct ContextLogLine {
  int fd = -1;
  std::size_t used = 0;
  char bytes[kCLSSDKLogLineMax];

  // Writes whatever is buffered in one retrying write and empties the buffer, even when the write
  // fails.
  void flush() {
    if (used) CLSFileWriteWithRetry(fd, bytes, used);
    used = 0;
  }
  // Copies in chunks and flushes whenever the buffer is full, so a long line reaches the file in
  // kCLSSDKLogLineMax-byte pieces.
  void put(const char* text, std::size_t length) {
    while (length > 0) {
      if (used == sizeof bytes) flush();
      const std::size_t room = sizeof bytes - used;
      const std::size_t n = length < room ? length : room;
      std::memcpy(bytes + used, text, n);
      used += n;
      text += n;
      length -= n;
    }
  }
  // Digits come out least significant first and are then reversed. Example: 120 gives '0','2','1',
  // written as "120". 24 characters hold the 20 decimal digits of the largest 64-bit value.
  void put_unsigned(std::uint64_t value, bool hex) {
    char digits[24];
    std::size_t n = 0;
    do {
      const unsigned digit = static_cast<unsigned>(value % (hex ? 16 : 10));
      digits[n++] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
      value /= hex ? 16 : 10;
    } while (value != 0);
    char ordered[24];
    for (std::size_t i = 0; i < n; ++i) ordered[i] = digits[n - 1 - i];
    put(ordered, n);
  }
};

// Whether one more line may be written: unbounded before a crash, at most
// kCLSSDKLogCrashLineLimit after it (the first line past them says so).
bool context_log_line_allowed(CLSWritableContext* writable, int fd) {
  // Before any crash is claimed, lines are not counted at all.
  if (__atomic_load_n(&writable->crashed, __ATOMIC_ACQUIRE) == 0) return true;
  const std::int32_t count = __atomic_add_fetch(&writable->crashLogLines, 1, __ATOMIC_RELAXED);
  if (count <= kCLSSDKLogCrashLineLimit) return true;
  // Only the one caller whose count is exactly one past the limit writes the notice, so it appears
  // once per crash.
  if (count == kCLSSDKLogCrashLineLimit + 1) {
    static const char kLimit[] = "WARN  Crash log line limit reached - suppressing further lines\n";
    CLSFileWriteWithRetry(fd, kLimit, sizeof kLimit - 1);
  }
  return false;
}

}  // namespace

void CLSSDKLog(int level, const char* format, ...) {
  CLSReadOnlyContext* readonly = _clsContext.readonly;
  CLSWritableContext* writable = _clsContext.writable;
  // Logging does nothing until set-up has provided both contexts and a log path.
  if (!readonly || !writable || !readonly->logPath || !format) return;
  // Set by the fork handler in a child and cleared by CLSContextOwnTheLog.
  if (__atomic_load_n(&context_forked_child, __ATOMIC_RELAXED)) return;
  // Levels below the threshold are dropped before the file is opened or a crash line is counted.
  if (level < __atomic_load_n(&writable->sdkLogThreshold, __ATOMIC_RELAXED)) return;
  const int fd = context_log_descriptor(writable, readonly->logPath);
  if (fd < 0) return;
  if (!context_log_line_allowed(writable, fd)) return;
  ContextLogLine line;
  line.fd = fd;
  va_list args;
  va_start(args, format);
  for (const char* p = format; *p; ++p) {
    // A '%' that ends the format is written as a plain character.
    if (*p != '%' || p[1] == '\0') {
      line.put(p, 1);
      continue;
    }
    const char conversion = *++p;
    switch (conversion) {
      case 'd': {
        const int value = va_arg(args, int);
        if (value < 0) line.put("-", 1);
        // The value is negated in 64 bits, so INT_MIN prints as "-2147483648" without signed
        // overflow.
        line.put_unsigned(value < 0 ? 0 - static_cast<std::uint64_t>(static_cast<std::int64_t>(value))
                                    : static_cast<std::uint64_t>(value),
                          false);
        break;
      }
      case 'u':
        line.put_unsigned(va_arg(args, unsigned), false);
        break;
      case 'x':
        line.put_unsigned(va_arg(args, unsigned), true);
        break;
      case 'p':
        line.put("0x", 2);
        line.put_unsigned(reinterpret_cast<std::uintptr_t>(va_arg(args, void*)), true);
        break;
      case 's': {
        const char* text = va_arg(args, const char*);
        if (!text) text = "(null)";
        line.put(text, std::strlen(text));
        break;
      }
      default:
        // An unknown conversion writes the '%' and its letter and takes no argument, so later
        // conversions still match their arguments.
        line.put(p - 1, 2);
        break;
    }
  }
  va_end(args);
  // The remainder of the line goes out in one write, and nothing is held between calls.
  line.flush();
}

// ---- context -------------------------------------------------------------------------

std::size_t CLSContextWritableRequest() { return sizeof(CLSWritableContext) + 2 * kCLSStackBufferSize; }
std::size_t CLSContextReadOnlyRequest() { return sizeof(CLSReadOnlyContext) + kCLSPathRoom; }

const char* CLSContextCopyPath(const std::string& path) {
  if (!_clsContext.allocator) return nullptr;
  auto* copy =
      static_cast<char*>(CLSAllocatorSafeAllocate(_clsContext.allocator, path.size() + 1, CLSAllocationTypeReadOnly));
  if (!copy) return nullptr;
  // Copies the terminating zero as well, so the copy is a complete C string inside the read-only
  // region.
  std::memcpy(copy, path.c_str(), path.size() + 1);
  return copy;
}

void CLSContextChangeQueues(const std::function<void(CLSContextQueues&)>& change) {
  // The change runs under the same lock the queue getters take, so a getter never sees a
  // half-updated set.
  std::lock_guard lock(context_queues().mutex);
  change(context_queues().queues);
}

void CLSContextOwnTheLog() {
  // The function-local static installs the fork handler only on the first call.
  static const bool forkHandlerInstalled = ::pthread_atfork(nullptr, nullptr, &context_note_forked_child) == 0;
  (void)forkHandlerInstalled;
  // Clearing the flag lets a forked child that runs its own set-up write to the log again.
  __atomic_store_n(&context_forked_child, false, __ATOMIC_RELAXED);
}

std::optional<platform::dispatch::Queue> CLSContextLoggingQueue() {
  std::lock_guard lock(context_queues().mutex);
  // Returns a copy taken under the lock, so the caller keeps a queue even if a later set-up
  // replaces it.
  return context_queues().queues.logging;
}
std::optional<platform::dispatch::Queue> CLSContextBinaryImageQueue() {
  std::lock_guard lock(context_queues().mutex);
  return context_queues().queues.binaryImages;
}
std::optional<platform::dispatch::Queue> CLSContextExceptionQueue() {
  std::lock_guard lock(context_queues().mutex);
  return context_queues().queues.exception;
}

bool CLSContextIsInitialized() {
  CLSReadOnlyContext* readonly = _clsContext.readonly;
  // Read sequentially consistent to pair with the set-up's final store of the flag.
  return readonly && __atomic_load_n(&readonly->initialized, __ATOMIC_SEQ_CST) != 0;
}

bool CLSContextMarkAndCheckIfCrashed() {
  // The writable state is in place (zeroed) before any handler is installed,
  // so the claim holds during set-up too: only "initialised" comes later.
  CLSWritableContext* writable = _clsContext.writable;
  if (!writable) return false;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  // The exchange makes exactly one thread see 0. Every later caller, even during set-up, sees 1
  // and gets true.
  const std::uint8_t previous = __atomic_exchange_n(&writable->crashed, std::uint8_t{1}, __ATOMIC_SEQ_CST);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  // Only the claiming thread stores the time and thread id, which is why a thread can find its own
  // id only after claiming.
  if (previous == 0) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Nanoseconds are computed as seconds * 1e9 + nsec in 64 bits.
    __atomic_store_n(&writable->crashClaimedAtNs, static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec,
                     __ATOMIC_SEQ_CST);
    __atomic_store_n(&writable->crashedThread, static_cast<std::int32_t>(::syscall(SYS_gettid)), __ATOMIC_SEQ_CST);
  }
  return previous != 0;
}

std::int64_t CLSContextCrashClaimedAtNs() {
  CLSWritableContext* writable = _clsContext.writable;
  // Without a writable state this gives 0, the same value as before a claim.
  return writable ? __atomic_load_n(&writable->crashClaimedAtNs, __ATOMIC_SEQ_CST) : 0;
}

pid_t CLSContextCrashedThread() {
  CLSWritableContext* writable = _clsContext.writable;
  return writable ? static_cast<pid_t>(__atomic_load_n(&writable->crashedThread, __ATOMIC_SEQ_CST)) : 0;
}

void CLSContextMarkCrashHandedBack() {
  if (CLSWritableContext* writable = _clsContext.writable) {
    // Set once and never cleared in this file, so a later signal sees the recording as finished.
    __atomic_store_n(&writable->crashHandedBack, std::uint8_t{1}, __ATOMIC_SEQ_CST);
  }
}

bool CLSContextCrashHandedBack() {
  CLSWritableContext* writable = _clsContext.writable;
  return writable && __atomic_load_n(&writable->crashHandedBack, __ATOMIC_SEQ_CST) != 0;
}

bool CLSContextInOwnerProcess() {
  const CLSReadOnlyContext* readonly = _clsContext.readonly;
  // Without a context there is nothing to protect, so every process counts as the owner.
  if (!readonly) return true;
  // errno is saved and restored around the system call, so a signal handler calling this leaves
  // the interrupted code's errno unchanged.
  const int saved = errno;
  const auto pid = static_cast<std::int32_t>(::syscall(SYS_getpid));
  errno = saved;
  // A child of fork or vfork has a different pid from the one stored at set-up, so it gets false.
  return pid == readonly->ownerProcess;
}

}  // namespace crash
