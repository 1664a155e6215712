#pragma once
// The bottom of crash capture: the crash-time context (a guarded mapping
// holding a read-only context, written only during start-up and then
// write-protected, and a writable state), the state types of the capture
// modules it holds, the three serial queues, the diagnostic log "sdk.log"
// with the write road it shares with the record writer, and the first-crash
// flag. Every capture module builds on it; the set-up that starts them all
// (CLSContextInitialize) is in setup.h.
//
// The context is filled once at start-up by the set-up (setup.h). Everything
// read at crash time (the context pointers, the paths, CLSSDKLog, the write
// road, the crashed flag) is plain memory: async-signal-safe, no allocation,
// no locks.
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/sync.h"
#include "platform/kernel/exception_ports.h"

namespace crash {

// Told at crash time when the delegate asked for a crash callback.
class CLSCrashCallbackTarget {
 public:
  virtual ~CLSCrashCallbackTarget() = default;
  virtual void deliverCrashDelegateCallback() = 0;
};

struct CLSContextInitConfig {
  const char* apiKey = nullptr;
  bool firstInstall = false;
  CLSCrashCallbackTarget* delegate = nullptr;
  const char* customBundleId = "";
  const char* rootPath = nullptr;      // the current report folder
  const char* sessionId = nullptr;
  const char* installId = nullptr;
  const char* betaToken = nullptr;
  std::uint32_t machExceptionMask = 0;
  bool errorsEnabled = false;
  bool customExceptionsEnabled = false;
  std::int32_t maxCustomExceptions = 0;
  std::int32_t maxErrorLogSize = 0;
  std::int32_t maxLogSize = 0;
  std::int32_t maxKeyValues = 0;
};

// ---- the capture modules' state types ---------------------------------------
// Held by value in the read-only and writable contexts; the modules that use
// them (signals, mach_exception, record_file) build on this header.

inline constexpr std::size_t kCLSSignalCount = 7;

// The signal state of the read-only context.
struct CLSSignalReadContext {
  const char* path;  // "signal.clsrecord" in the report folder
  // The previous action of each handled signal, in list order; a slot whose
  // handler is SIG_DFL is empty.
  struct sigaction originalActions[kCLSSignalCount];
  // The alternate stack that was there before, saved on `stackThread`.
  bool stackSaved;
  stack_t originalStack;
  pid_t stackThread;
};

// The Mach exception state of the read-only context.
struct CLSMachExceptionReadContext {
  platform::kernel::Port port;
  pthread_t thread;
  const char* path;    // "mach_exception.clsrecord" in the report folder
  std::uint32_t mask;  // installed
  platform::kernel::SavedPorts originalPorts;
};

// ---- record file handle and the write road ----------------------------------
inline constexpr std::size_t kCLSFileBufferSize = 1000;
inline constexpr int kCLSFileMaxWriteCalls = 50;

struct CLSFile {
  int fd = -1;
  int depth = 0;
  bool needs_comma = false;
  bool buffered = false;
  char* buffer = nullptr;
  std::size_t fill = 0;
  std::uint64_t offset = 0;
  // The buffer's size when a caller lends its own (0: kCLSFileBufferSize).
  std::size_t capacity = 0;
};

// ---- the write road, shared with the diagnostic log ------------------------
using CLSFileWriteFunction = ssize_t (*)(int fd, const void* bytes, std::size_t length);
// Every write(2) of the writer and of CLSSDKLog goes through this pointer;
// tests replace it (nullptr puts ::write back).
void CLSFileSetWriteFunction(CLSFileWriteFunction function);
// Process-wide, relaxed count of those write calls.
std::uint64_t CLSFileWriteCallCount();
// One counted call through the pointer.
ssize_t CLSFileCountedWrite(int fd, const void* bytes, std::size_t length);
// At most 50 calls for one request; 0, a negative or an over-long count fails at once.
bool CLSFileWriteWithRetry(int fd, const void* bytes, std::size_t length);
// ---- guarded allocator -----------------------------------------------------
struct CLSAllocatorRegion {
  std::size_t size;
  std::uint8_t* start;
  std::atomic<std::uint8_t*> next;
};
struct CLSAllocator {  // 64 bytes, the first allocation of the read-only region
  void* mapping;
  bool isProtected;
  CLSAllocatorRegion readOnly;
  CLSAllocatorRegion writable;
};
static_assert(sizeof(CLSAllocator) == 64);

enum CLSAllocationType : int { CLSAllocationTypeReadOnly = 0, CLSAllocationTypeWritable = 1 };

// Region sizes for a page; every piece is a whole number of pages.
struct CLSAllocatorLayout {
  std::size_t page;
  std::size_t writableSize;
  std::size_t readOnlySize;
  std::size_t totalSize;  // three guard pages included
};
CLSAllocatorLayout CLSAllocatorComputeLayout(std::size_t writableRequest, std::size_t readOnlyRequest,
                                             std::size_t page);
CLSAllocator* CLSAllocatorCreate(std::size_t writableRequest, std::size_t readOnlyRequest);
CLSAllocator* CLSAllocatorCreateWithPageSize(std::size_t writableRequest, std::size_t readOnlyRequest,
                                             std::size_t page);
// Lock-free bump allocation; heap memory (with a warning) when the region is
// full, the allocator missing or already protected, and nullptr for another kind.
void* CLSAllocatorSafeAllocate(CLSAllocator* allocator, std::size_t size, int kind);
bool CLSAllocatorProtect(CLSAllocator* allocator);

// ---- context ---------------------------------------------------------------
inline constexpr std::size_t kCLSStackBufferSize = 256 * 1024;
inline constexpr std::size_t kCLSPathRoom = 16 * 1024;
inline constexpr std::size_t kCLSBinaryImageMaxNodes = 512;

// One loaded image; base 0 marks a free node. The sixth field keeps the
// image's .eh_frame_hdr for the DWARF unwinder.
// The base is claimed and confirmed only by compare-and-swap.
struct CLSBinaryImageRuntimeNode {
  std::uintptr_t baseAddress;
  std::uint64_t size;
  std::uint64_t ehFrame;
  std::uint64_t unwindInfo;
  std::uint64_t crashInfo;
  std::uint64_t ehFrameHdr;
};
static_assert(sizeof(CLSBinaryImageRuntimeNode) == 48);

// A pair of files used in turn: the current one is written until it reaches
// the maximum size (restricted by size) or the maximum entries (else), then the
// other one is emptied and becomes current.
struct CLSUserLoggingABStorage {
  const char* aPath;
  const char* bPath;
  std::int32_t maxSize;
  std::int32_t maxEntries;
  bool restrictedBySize;
  std::int32_t* entryCount;  // in the writable state; nullptr when restricted by size
};

// A key-value store: changes appended to the incremental file, folded into the
// compacted file every `compactionThreshold` changes.
struct CLSUserLoggingKVStorage {
  const char* incrementalPath;
  const char* compactedPath;
  std::int32_t compactionThreshold;
  std::int32_t maxEntries;
};

struct CLSReadOnlyContext {
  std::uint8_t initialized;
  std::uint8_t debuggerAttached;
  // The process that set the context up: a child of fork or vfork (another
  // pid) records nothing into it.
  std::int32_t ownerProcess;
  const char* logPath;
  void* signalStack;
  void* machStack;
  CLSCrashCallbackTarget* delegate;
  bool firstInstall;
  struct {
    const char* path;
  } binaryimage;
  struct {
    const char* path;
    std::terminate_handler originalTerminateHandler;
  } exception;
  struct {
    const char* documentDirectoryPath;
    std::int64_t pageSize;
  } host;
  CLSSignalReadContext signal;
  CLSMachExceptionReadContext machException;
  struct {
    CLSUserLoggingABStorage logStorage;
    CLSUserLoggingABStorage errorStorage;
    CLSUserLoggingABStorage customExceptionStorage;
    CLSUserLoggingKVStorage userKVStorage;
    CLSUserLoggingKVStorage internalKVStorage;
  } logging;
};

struct CLSWritableContext {
  std::int32_t sdkLogFd;
  std::int32_t sdkLogThreshold;
  std::uint8_t crashed;
  // The thread that claimed the crash (0 before a claim); written right
  // after the claim, so only the claiming thread can find its own id here.
  std::int32_t crashedThread;
  // CLOCK_MONOTONIC nanoseconds of the claim (0 before it): parked threads
  // count their bound from here.
  std::int64_t crashClaimedAtNs;
  // Diagnostic log lines written since the claim (bounded per crash).
  std::int32_t crashLogLines;
  // Set once the crash's signal has been handed back to the action saved
  // before installation: the recording is over, and a later signal is handed
  // back the same way instead of waiting for it.
  std::uint8_t crashHandedBack;
  CLSFile binaryImageFile;
  CLSBinaryImageRuntimeNode binaryImageNodes[kCLSBinaryImageMaxNodes];
  struct {
    // The current file of each A/B storage: its A or its B path.
    const char* activeUserLogPath;
    const char* activeErrorLogPath;
    const char* activeCustomExceptionPath;
    std::int32_t userKVCount;
    std::int32_t internalKVCount;
    std::int32_t errorsCount;
    std::int32_t customExceptionCount;
  } logging;
};

struct CLSContext {
  CLSReadOnlyContext* readonly;
  CLSWritableContext* writable;
  CLSAllocator* allocator;
};
// The process's context; plain memory for the crash-time code.
extern CLSContext _clsContext;

// The two requests CLSContextInitialize hands the allocator.
std::size_t CLSContextWritableRequest();
std::size_t CLSContextReadOnlyRequest();

bool CLSContextIsInitialized();
// Claims the crash for the calling thread; true when it was claimed before.
// Works from the moment the writable state exists (the handlers are installed
// after that), not only once set-up has finished: two crashes during set-up
// have one recorder.
bool CLSContextMarkAndCheckIfCrashed();
// When the crash was claimed (CLOCK_MONOTONIC nanoseconds), 0 when it was not.
std::int64_t CLSContextCrashClaimedAtNs();
// The thread that claimed the crash, 0 when none did (or its id is not yet stored).
pid_t CLSContextCrashedThread();
// Marks the crash's signal handed back (the end of its recording); whether it was.
void CLSContextMarkCrashHandedBack();
bool CLSContextCrashHandedBack();
// False in a child of fork or vfork of the process that set the context up
// (true without a context). Async-signal-safe: one getpid system call, and
// nothing written, so a vfork child may call it.
bool CLSContextInOwnerProcess();

// The queues of the last CLSContextInitialize (nullopt before).
std::optional<platform::dispatch::Queue> CLSContextLoggingQueue();
std::optional<platform::dispatch::Queue> CLSContextBinaryImageQueue();
std::optional<platform::dispatch::Queue> CLSContextExceptionQueue();

// Copies a path into the read-only region (nullptr when there is no allocator).
const char* CLSContextCopyPath(const std::string& path);

// The queues and set-up group of the last set-up, changed only by the set-up
// and its test reset (setup.h), under the lock the getters above take.
struct CLSContextQueues {
  std::optional<platform::dispatch::Queue> logging, binaryImages, exception;
  std::optional<platform::dispatch::Group> setup;
  std::function<void()> setupHook;
};
void CLSContextChangeQueues(const std::function<void(CLSContextQueues&)>& change);

// Installs (once) the fork handler that keeps a forked child out of sdk.log,
// and marks the calling process as the log's own (a set-up of its own).
void CLSContextOwnTheLog();

// ---- host facts ------------------------------------------------------------
std::size_t CLSHostGetPageSize();
bool CLSProcessDebuggerAttached();

// ---- diagnostic log ---------------------------------------------------------
enum CLSSDKLogLevel : int { CLSSDKLogLevelDebug = 1, CLSSDKLogLevelInfo = 2, CLSSDKLogLevelWarn = 3, CLSSDKLogLevelError = 4 };
// %d %u %x %p %s; any other pair is written as it stands and takes no argument.
// Nothing is written in a forked child (the log is the parent's file).
// Each line is built on the stack and written in one write(2) (a longer one in
// pieces of kCLSSDKLogLineMax bytes). Once a crash is claimed at most
// kCLSSDKLogCrashLineLimit lines are written, then one line saying so.
inline constexpr std::size_t kCLSSDKLogLineMax = 512;
inline constexpr std::int32_t kCLSSDKLogCrashLineLimit = 20000;
void CLSSDKLog(int level, const char* format, ...);

#define CLSSDKLogDebug(fmt, ...) ::crash::CLSSDKLog(::crash::CLSSDKLogLevelDebug, "DEBUG [%s:%d] " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define CLSSDKLogInfo(fmt, ...) ::crash::CLSSDKLog(::crash::CLSSDKLogLevelInfo, "INFO  [%s:%d] " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define CLSSDKLogWarn(fmt, ...) ::crash::CLSSDKLog(::crash::CLSSDKLogLevelWarn, "WARN  [%s:%d] " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define CLSSDKLogError(fmt, ...) ::crash::CLSSDKLog(::crash::CLSSDKLogLevelError, "ERROR [%s:%d] " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

}  // namespace crash
