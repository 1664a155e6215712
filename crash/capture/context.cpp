// The crash-time context: guarded allocator, start-up, the first-crash flag,
// the diagnostic log and the metadata record.
#include "crash/capture/context.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "crash/capture/binary_images.h"
#include "crash/capture/signals.h"

#include "crash/capture/exception.h"
#include "crash/capture/user_logging.h"
#include "crash/capture/utilities.h"
#include "kits/host/app_info.h"
#include "kits/network/host_facts.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/sync.h"
#include "platform/foundation/console.h"
#include "platform/os/facts.h"
#include "platform/os/file_manager.h"
#include "platform/os/profile.h"

namespace crash {

CLSContext _clsContext = {nullptr, nullptr, nullptr};

namespace {

constexpr const char* kContextLoggingQueueLabel = "com.vidudur.divavozovid.ios.logging";
constexpr const char* kContextBinaryImageQueueLabel = "com.vidudur.divavozovid.ios.binary-images";
constexpr const char* kContextExceptionQueueLabel = "com.vidudur.divavozovid.ios.exception";
constexpr const char* kContextGenerator = "Divavozovid iOS SDK/3.11.0";
constexpr const char* kContextBuildVersion = "133";
constexpr const char* kContextDisplayVersion = "3.11.0";

struct ContextQueues {
  std::mutex mutex;
  std::optional<platform::dispatch::Queue> logging, binaryImages, exception;
  std::optional<platform::dispatch::Group> setup;
  std::function<void()> setupHook;
};
ContextQueues& context_queues() {
  static ContextQueues* queues = new ContextQueues;
  return *queues;
}

// The configuration's texts, kept for set-up blocks that outlive the call.
struct ContextConfigCopy {
  std::string apiKey, customBundleId, rootPath;
  std::optional<std::string> sessionId, installId, betaToken;
  static std::optional<std::string> text(const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; }
  explicit ContextConfigCopy(const CLSContextInitConfig& c)
      : apiKey(c.apiKey ? c.apiKey : ""), customBundleId(c.customBundleId ? c.customBundleId : ""),
        rootPath(c.rootPath ? c.rootPath : ""), sessionId(text(c.sessionId)), installId(text(c.installId)),
        betaToken(text(c.betaToken)) {}
  CLSContextInitConfig view(const CLSContextInitConfig& base) const {
    CLSContextInitConfig c = base;
    c.apiKey = apiKey.empty() ? nullptr : apiKey.c_str();
    c.customBundleId = customBundleId.c_str();
    c.rootPath = rootPath.c_str();
    c.sessionId = sessionId ? sessionId->c_str() : nullptr;
    c.installId = installId ? installId->c_str() : nullptr;
    c.betaToken = betaToken ? betaToken->c_str() : nullptr;
    return c;
  }
};

std::string context_join(const std::string& folder, const char* name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

void* context_heap(std::size_t size) { return std::calloc(1, size ? size : 1); }

void* context_region_allocate(CLSAllocatorRegion& region, std::size_t size) {
  std::uint8_t* next = region.next.load(std::memory_order_seq_cst);
  while (static_cast<std::size_t>(next - region.start) + size <= region.size) {
    if (region.next.compare_exchange_weak(next, next + size, std::memory_order_seq_cst)) return next;
  }
  CLSSDKLogWarn("Unable to allocate sufficient memory, falling back to malloc\n");
  return context_heap(size);
}

void context_log_write(int fd, const char* bytes, std::size_t length) { CLSFileWriteWithRetry(fd, bytes, length); }

// Set in a forked child (by the fork handler below), cleared by a set-up of its
// own: the diagnostic log is the parent's file. A vfork child runs no fork
// handlers; the crash roads ask CLSContextInOwnerProcess before they log.
bool context_forked_child = false;

void context_note_forked_child() { __atomic_store_n(&context_forked_child, true, __ATOMIC_RELAXED); }

// The descriptor of sdk.log, opened on first use; negative when it cannot be.
int context_log_descriptor(CLSWritableContext* writable, const char* path) {
  int fd = __atomic_load_n(&writable->sdkLogFd, __ATOMIC_ACQUIRE);
  if (fd >= 0) return fd;
  const int opened = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (opened < 0) return -1;
  int expected = fd;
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
  layout.writableSize = writableRequest == 0 ? 0 : page * (writableRequest / page + 1);
  layout.readOnlySize = page * ((readOnlyRequest + sizeof(CLSAllocator)) / page + 1);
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
  auto* allocator = new (readOnlyStart) CLSAllocator{};
  allocator->mapping = mapping;
  allocator->isProtected = false;
  allocator->readOnly.size = layout.readOnlySize;
  allocator->readOnly.start = readOnlyStart;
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
  if (__atomic_load_n(&allocator->isProtected, __ATOMIC_ACQUIRE)) {
    CLSSDKLogWarn("Allocator already protected, falling back to malloc\n");
    return context_heap(size);
  }
  switch (kind) {
    case CLSAllocationTypeReadOnly: return context_region_allocate(allocator->readOnly, size);
    case CLSAllocationTypeWritable: return context_region_allocate(allocator->writable, size);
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
  if (*value <= 4096) return 4096;
  if (*value > 16384) return 16384;
  return static_cast<std::size_t>(*value);
}

bool CLSHostRecordInfo(CLSFile* file) {
  const auto model = kits::FABHostModel();
  const auto machine = kits::FABSysctlString("hw.model");
  const auto build = kits::FABHostOSBuild();
  const std::string display = kits::FABHostOSDisplayVersion();
  const std::string locale = platform::os::profile().locale;
  bool ok = CLSRecordBeginSection(file, "host");
  ok = CLSRecordBeginObject(file) && ok;
  ok = CLSRecordPutString(file, "model", model ? model->c_str() : nullptr) && ok;
  ok = CLSRecordPutString(file, "machine", machine ? machine->c_str() : "(failed)") && ok;
  ok = CLSRecordPutString(file, "os_build_version", build ? build->c_str() : nullptr) && ok;
  ok = CLSRecordPutString(file, "os_display_version", display.c_str()) && ok;
  ok = CLSRecordPutString(file, "platform", "ios") && ok;
  ok = CLSRecordPutString(file, "locale", locale.c_str()) && ok;
  ok = CLSRecordEndObject(file) && ok;
  return CLSRecordEndSection(file) && ok;
}

bool CLSHostRecordStorage(CLSFile* file) {
  bool ok = CLSRecordBeginSection(file, "storage");
  ok = CLSRecordBeginObject(file) && ok;
  const char* path = _clsContext.readonly ? _clsContext.readonly->host.documentDirectoryPath : nullptr;
  struct statfs stats;
  if (path && ::statfs(path, &stats) == 0) {
    const auto blockSize = static_cast<std::uint64_t>(stats.f_bsize);
    ok = CLSRecordPutUnsigned(file, "free", static_cast<std::uint64_t>(stats.f_bavail) * blockSize) && ok;
    ok = CLSRecordPutUnsigned(file, "total", static_cast<std::uint64_t>(stats.f_blocks) * blockSize) && ok;
  }
  ok = CLSRecordEndObject(file) && ok;
  return CLSRecordEndSection(file) && ok;
}

bool CLSProcessDebuggerAttached() { return platform::os::debugger_attached(); }

// ---- diagnostic log ------------------------------------------------------------------

namespace {

// One diagnostic line under construction, on the caller's stack.
struct ContextLogLine {
  int fd = -1;
  std::size_t used = 0;
  char bytes[kCLSSDKLogLineMax];

  void flush() {
    if (used) context_log_write(fd, bytes, used);
    used = 0;
  }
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
  if (__atomic_load_n(&writable->crashed, __ATOMIC_ACQUIRE) == 0) return true;
  const std::int32_t count = __atomic_add_fetch(&writable->crashLogLines, 1, __ATOMIC_RELAXED);
  if (count <= kCLSSDKLogCrashLineLimit) return true;
  if (count == kCLSSDKLogCrashLineLimit + 1) {
    static const char kLimit[] = "WARN  Crash log line limit reached - suppressing further lines\n";
    context_log_write(fd, kLimit, sizeof kLimit - 1);
  }
  return false;
}

}  // namespace

void CLSSDKLog(int level, const char* format, ...) {
  CLSReadOnlyContext* readonly = _clsContext.readonly;
  CLSWritableContext* writable = _clsContext.writable;
  if (!readonly || !writable || !readonly->logPath || !format) return;
  if (__atomic_load_n(&context_forked_child, __ATOMIC_RELAXED)) return;
  if (level < __atomic_load_n(&writable->sdkLogThreshold, __ATOMIC_RELAXED)) return;
  const int fd = context_log_descriptor(writable, readonly->logPath);
  if (fd < 0) return;
  if (!context_log_line_allowed(writable, fd)) return;
  ContextLogLine line;
  line.fd = fd;
  va_list args;
  va_start(args, format);
  for (const char* p = format; *p; ++p) {
    if (*p != '%' || p[1] == '\0') {
      line.put(p, 1);
      continue;
    }
    const char conversion = *++p;
    switch (conversion) {
      case 'd': {
        const int value = va_arg(args, int);
        if (value < 0) line.put("-", 1);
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
        line.put(p - 1, 2);
        break;
    }
  }
  va_end(args);
  line.flush();
}

// ---- context -------------------------------------------------------------------------

std::size_t CLSContextWritableRequest() { return sizeof(CLSWritableContext) + 2 * kCLSStackBufferSize; }
std::size_t CLSContextReadOnlyRequest() { return sizeof(CLSReadOnlyContext) + kCLSPathRoom; }

const char* CLSContextCopyPath(const std::string& path) {
  if (!_clsContext.allocator) return nullptr;
  return CLSDuplicateString(path.c_str());
}

std::optional<platform::dispatch::Queue> CLSContextLoggingQueue() {
  std::lock_guard lock(context_queues().mutex);
  return context_queues().logging;
}
std::optional<platform::dispatch::Queue> CLSContextBinaryImageQueue() {
  std::lock_guard lock(context_queues().mutex);
  return context_queues().binaryImages;
}
std::optional<platform::dispatch::Queue> CLSContextExceptionQueue() {
  std::lock_guard lock(context_queues().mutex);
  return context_queues().exception;
}

bool CLSContextIsInitialized() {
  CLSReadOnlyContext* readonly = _clsContext.readonly;
  return readonly && __atomic_load_n(&readonly->initialized, __ATOMIC_SEQ_CST) != 0;
}

bool CLSContextMarkAndCheckIfCrashed() {
  // The writable state is in place (zeroed) before any handler is installed,
  // so the claim holds during set-up too: only "initialised" comes later.
  CLSWritableContext* writable = _clsContext.writable;
  if (!writable) return false;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  const std::uint8_t previous = __atomic_exchange_n(&writable->crashed, std::uint8_t{1}, __ATOMIC_SEQ_CST);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  if (previous == 0) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    __atomic_store_n(&writable->crashClaimedAtNs, static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec,
                     __ATOMIC_SEQ_CST);
    __atomic_store_n(&writable->crashedThread, static_cast<std::int32_t>(::syscall(SYS_gettid)), __ATOMIC_SEQ_CST);
  }
  return previous != 0;
}

std::int64_t CLSContextCrashClaimedAtNs() {
  CLSWritableContext* writable = _clsContext.writable;
  return writable ? __atomic_load_n(&writable->crashClaimedAtNs, __ATOMIC_SEQ_CST) : 0;
}

pid_t CLSContextCrashedThread() {
  CLSWritableContext* writable = _clsContext.writable;
  return writable ? static_cast<pid_t>(__atomic_load_n(&writable->crashedThread, __ATOMIC_SEQ_CST)) : 0;
}

void CLSContextMarkCrashHandedBack() {
  if (CLSWritableContext* writable = _clsContext.writable) {
    __atomic_store_n(&writable->crashHandedBack, std::uint8_t{1}, __ATOMIC_SEQ_CST);
  }
}

bool CLSContextCrashHandedBack() {
  CLSWritableContext* writable = _clsContext.writable;
  return writable && __atomic_load_n(&writable->crashHandedBack, __ATOMIC_SEQ_CST) != 0;
}

bool CLSContextInOwnerProcess() {
  const CLSReadOnlyContext* readonly = _clsContext.readonly;
  if (!readonly) return true;
  const int saved = errno;
  const auto pid = static_cast<std::int32_t>(::syscall(SYS_getpid));
  errno = saved;
  return pid == readonly->ownerProcess;
}

bool CLSContextInitialize(const CLSContextInitConfig* config) {
  if (!config) return false;
  ContextQueues& queues = context_queues();
  std::function<void()> hook;
  {
    std::lock_guard lock(queues.mutex);
    queues.logging = platform::dispatch::Queue::serial(kContextLoggingQueueLabel);
    queues.binaryImages = platform::dispatch::Queue::serial(kContextBinaryImageQueueLabel);
    queues.exception = platform::dispatch::Queue::serial(kContextExceptionQueueLabel);
    hook = queues.setupHook;
  }

  CLSAllocator* allocator = CLSAllocatorCreate(CLSContextWritableRequest(), CLSContextReadOnlyRequest());
  auto* readonly = static_cast<CLSReadOnlyContext*>(
      CLSAllocatorSafeAllocate(allocator, sizeof(CLSReadOnlyContext), CLSAllocationTypeReadOnly));
  std::memset(static_cast<void*>(readonly), 0, sizeof(CLSReadOnlyContext));
  // The stacks are left as they come, zero (a fresh mapping, or calloc):
  // clearing them again would touch every page of them at launch.
  readonly->signalStack = CLSAllocatorSafeAllocate(allocator, kCLSStackBufferSize, CLSAllocationTypeWritable);
  readonly->machStack = CLSAllocatorSafeAllocate(allocator, kCLSStackBufferSize, CLSAllocationTypeWritable);
  auto* writable = static_cast<CLSWritableContext*>(
      CLSAllocatorSafeAllocate(allocator, sizeof(CLSWritableContext), CLSAllocationTypeWritable));
  std::memset(static_cast<void*>(writable), 0, sizeof(CLSWritableContext));
  writable->sdkLogFd = -1;
  writable->sdkLogThreshold = CLSSDKLogLevelDebug;
  writable->crashed = 0;
  writable->binaryImageFile.fd = -1;
  readonly->initialized = 0;
  readonly->ownerProcess = static_cast<std::int32_t>(::getpid());
  static const bool forkHandlerInstalled = ::pthread_atfork(nullptr, nullptr, &context_note_forked_child) == 0;
  (void)forkHandlerInstalled;
  __atomic_store_n(&context_forked_child, false, __ATOMIC_RELAXED);
  // sdk.log starts afresh, removed before the new context is installed: a
  // line logged once it is (an earlier set-up's image list may still be
  // writing) opens a new file, never one about to be unlinked.
  const bool rootValid = CLSIsValidPointer(config->rootPath);
  const bool logRemoved = !rootValid || CLSFileRemove(context_join(config->rootPath, "sdk.log").c_str());
  const int logRemoveError = errno;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  if (CLSWritableContext* previous = _clsContext.writable; previous && previous->sdkLogFd >= 0) {
    ::close(previous->sdkLogFd);
    previous->sdkLogFd = -1;
  }
  _clsContext.readonly = readonly;
  _clsContext.writable = writable;
  _clsContext.allocator = allocator;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);

  if (!rootValid) return false;

  const auto copy = std::make_shared<ContextConfigCopy>(*config);
  readonly->logPath = CLSContextCopyPath(context_join(copy->rootPath, "sdk.log"));
  if (!logRemoved) {
    platform::foundation::console::log_line(std::string("[Divavozovid:Crash] Unable to write initialize SDK write paths ") +
                                            ::strerrordesc_np(logRemoveError));
  }

  readonly->debuggerAttached = CLSProcessDebuggerAttached();
  readonly->delegate = config->delegate;
  readonly->firstInstall = config->firstInstall;

  const CLSContextInitConfig base = *config;
  platform::dispatch::Group group;
  const platform::dispatch::Queue global = platform::dispatch::Queue::global();
  group.async(global, [readonly] {
    readonly->host.pageSize = static_cast<std::int64_t>(CLSHostGetPageSize());
    const std::string documents =
        platform::os::FileManager::shared().url_for(platform::os::Directory::documents).string();
    readonly->host.documentDirectoryPath = CLSContextCopyPath(documents);
  });
  group.async(global, [copy, base] {
    const CLSContextInitConfig view = copy->view(base);
    CLSUserLoggingStorageInitialize(&view);
  });
  group.async(global, [copy] {
    CLSBinaryImageInit(CLSContextCopyPath(context_join(copy->rootPath, "binary_images.clsrecord")));
  });
  group.async(global, [readonly, writable, copy, base] {
    if (readonly->debuggerAttached) {
      CLSSDKLogWarn("Debugger present - not installing handlers\n");
      return;
    }
    readonly->signal.path = CLSContextCopyPath(context_join(copy->rootPath, "signal.clsrecord"));
    CLSSignalInitialize(&readonly->signal);
    readonly->machException.path = CLSContextCopyPath(context_join(copy->rootPath, "mach_exception.clsrecord"));
    CLSMachExceptionInit(&readonly->machException, base.machExceptionMask);
    readonly->exception.path = CLSContextCopyPath(context_join(copy->rootPath, "exception.clsrecord"));
    CLSExceptionInitialize(&readonly->exception, &writable->logging.customExceptionCount);
  });
  group.async(global, [copy, base] {
    const CLSContextInitConfig view = copy->view(base);
    CLSContextRecordMetadata(view.rootPath, &view);
  });
  if (hook) group.async(global, hook);
  // Waited for with the set-up blocks: once this returns in time, the
  // context counts as initialised and key-value writes are taken.
  const platform::dispatch::Semaphore marked;
  group.notify(global, [readonly, allocator, marked] {
    __atomic_store_n(&readonly->initialized, std::uint8_t{1}, __ATOMIC_SEQ_CST);
    if (!CLSAllocatorProtect(allocator)) CLSSDKLogWarn("Error: Memory protection failed\n");
    marked.signal();
  });
  {
    std::lock_guard lock(queues.mutex);
    queues.setup = group;
  }
  if (!marked.wait(platform::dispatch::Duration(5))) CLSSDKLogWarn("Error: Delayed initialization\n");
  return true;
}

// ---- metadata -----------------------------------------------------------------------

bool CLSContextRecordMetadata(const char* rootPath, const CLSContextInitConfig* config) {
  if (!rootPath || !config) return false;
  const std::string path = context_join(rootPath, "metadata.clsrecord");
  if (!CLSFileRemove(path.c_str())) CLSSDKLogWarn("Unable to unlink existing metadata file %s\n", path.c_str());
  CLSFile file;
  if (!CLSFileInitWithPathMode(&file, path.c_str(), true, false)) {
    CLSSDKLogWarn("Unable to open metadata file %s\n", path.c_str());
    CLSSDKLogWarn("Unable to record context metadata\n");
    return false;
  }
  bool ok = CLSRecordBeginSection(&file, "identity");
  ok = CLSRecordBeginObject(&file) && ok;
  ok = CLSRecordPutString(&file, "generator", kContextGenerator) && ok;
  ok = CLSRecordPutString(&file, "build_version", kContextBuildVersion) && ok;
  ok = CLSRecordPutString(&file, "display_version", kContextDisplayVersion) && ok;
  ok = CLSRecordPutString(&file, "api_key", config->apiKey) && ok;
  const double now = platform::dispatch::Clock::current().now_since_1970();
  ok = CLSRecordPutUnsigned(&file, "started_at", now > 0 ? static_cast<std::uint64_t>(now) : 0) && ok;
  ok = CLSRecordPutString(&file, "session_id", config->sessionId) && ok;
  ok = CLSRecordPutString(&file, "install_id", config->installId) && ok;
  ok = CLSRecordPutString(&file, "beta_token", config->betaToken) && ok;
  ok = CLSRecordPutBool(&file, "absolute_log_timestamps", true) && ok;
  ok = CLSRecordEndObject(&file) && ok;
  ok = CLSRecordEndSection(&file) && ok;

  if (!CLSHostRecordInfo(&file)) CLSSDKLogWarn("Unable to write out host metadata\n");

  const auto bundleId = kits::FABAppInfoBundleIdentifier();
  const auto buildVersion = kits::FABAppInfoBundleVersion();
  const auto displayVersion = kits::FABAppInfoShortVersion();
  const auto extensionId = CLSApplicationExtensionPointIdentifier();
  ok = CLSRecordBeginSection(&file, "application") && ok;
  ok = CLSRecordBeginObject(&file) && ok;
  ok = CLSRecordPutString(&file, "bundle_id", bundleId ? bundleId->c_str() : nullptr) && ok;
  ok = CLSRecordPutString(&file, "custom_bundle_id", config->customBundleId) && ok;
  ok = CLSRecordPutString(&file, "build_version", buildVersion ? buildVersion->c_str() : nullptr) && ok;
  ok = CLSRecordPutString(&file, "display_version", displayVersion ? displayVersion->c_str() : nullptr) && ok;
  ok = CLSRecordPutString(&file, "extension_id", extensionId ? extensionId->c_str() : nullptr) && ok;
  ok = CLSRecordEndObject(&file) && ok;
  ok = CLSRecordEndSection(&file) && ok;

  if (!CLSBinaryImageRecordMainExecutable(&file)) CLSSDKLogWarn("Unable to write out executable metadata\n");
  return CLSFileClose(&file) && ok;
}

// ---- tests ---------------------------------------------------------------------------

void CLSContextSetSetupHookForTesting(std::function<void()> hook) {
  std::lock_guard lock(context_queues().mutex);
  context_queues().setupHook = std::move(hook);
}

void CLSContextResetForTesting() {
  ContextQueues& queues = context_queues();
  std::optional<platform::dispatch::Group> setup;
  std::optional<platform::dispatch::Queue> binaryImages, logging;
  {
    std::lock_guard lock(queues.mutex);
    setup = queues.setup;
    binaryImages = queues.binaryImages;
    logging = queues.logging;
  }
  if (setup) setup->wait();
  if (binaryImages) binaryImages->sync([] {});
  if (CLSReadOnlyContext* readonly = _clsContext.readonly; readonly && readonly->signal.path) {
    CLSSignalSafeInstallPreexistingHandlers(&readonly->signal);
  }

  // Twice: a write's swap check or compaction is queued from its own block.
  if (logging) {
    logging->sync([] {});
    logging->sync([] {});
  }
  CLSUserLoggingResetForTesting();
  CLSExceptionResetForTesting();
  // The server thread ends when its port goes (before sdk.log closes: it
  // logs its end); the earlier ports come back.
  if (CLSReadOnlyContext* readonly = _clsContext.readonly) CLSMachExceptionStopForTesting(&readonly->machException);
  if (CLSWritableContext* writable = _clsContext.writable; writable && writable->sdkLogFd >= 0) {
    ::close(writable->sdkLogFd);
    writable->sdkLogFd = -1;
  }
  _clsContext = {nullptr, nullptr, nullptr};
  std::lock_guard lock(queues.mutex);
  queues.logging.reset();
  queues.binaryImages.reset();
  queues.exception.reset();
  queues.setup.reset();
  queues.setupHook = nullptr;
}

}  // namespace crash
