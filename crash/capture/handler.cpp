// The crash handler: process snapshot, suspension, and the six crash sections.
#include "crash/capture/handler.h"

#include <signal.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "crash/capture/binary_images.h"
#include "crash/capture/context.h"
#include "crash/capture/unwind.h"
#include "crash/capture/utilities.h"
#include "platform/dispatch/queue.h"
#include "platform/kernel/queue_labels.h"
#include "platform/kernel/safe_read.h"

namespace crash {

namespace {

constexpr std::size_t kHandlerCrashInfoMessageMax = 256;

// The thread inside CLSHandler (0 outside it).
std::atomic<CLSThread> g_handler_recording_thread{0};

// The crash information an image may carry: version, message, five further pointers.
struct HandlerCrashInfo {
  std::uint64_t version;
  std::uint64_t message;
  std::uint64_t signature;
  std::uint64_t backtrace;
  std::uint64_t message2;
  std::uint64_t reserved;
  std::uint64_t reserved2;
};
static_assert(sizeof(HandlerCrashInfo) == 56);

int handler_log_threshold() {
  CLSWritableContext* writable = _clsContext.writable;
  return writable ? __atomic_load_n(&writable->sdkLogThreshold, __ATOMIC_RELAXED) : CLSSDKLogLevelDebug;
}

void handler_set_log_threshold(int level) {
  CLSWritableContext* writable = _clsContext.writable;
  if (writable) __atomic_store_n(&writable->sdkLogThreshold, level, __ATOMIC_RELAXED);
}

// The repeated-frame rule over the frames of one thread. A cycle of
// kCLSHandlerMaxCyclePeriod frames or fewer (one pc, or functions calling each
// other) is summarised once it has run ten times: the frame that starts its
// eleventh round and every later frame that keeps the cycle going are left
// out. For one pc, a later frame with that pc is left out too.
struct HandlerRepeats {
  std::uintptr_t history[kCLSHandlerMaxCyclePeriod] = {};  // the last pcs, newest at (seen - 1) % size
  std::uint64_t seen = 0;
  std::uint64_t matches[kCLSHandlerMaxCyclePeriod + 1] = {};  // [p]: frames in a row equal to the one p back
  bool repeated = false;
  std::uintptr_t repeatedPC = 0;
  std::size_t period = 0;
  std::uint64_t runFrames = 0;  // frames of the summarised cycle so far, the written rounds included
  bool inRun = false;
};

std::uintptr_t handler_repeats_back(const HandlerRepeats& r, std::size_t back) {
  return r.history[(r.seen - back) % kCLSHandlerMaxCyclePeriod];
}

// Takes the next frame's pc; false when the frame is left out.
bool handler_repeats_take(HandlerRepeats* r, std::uintptr_t pc) {
  bool keep = true;
  if (r->repeated) {
    const bool continues = r->period == 1 ? pc == r->repeatedPC
                                          : r->inRun && r->seen >= r->period && pc == handler_repeats_back(*r, r->period);
    if (continues) {
      ++r->runFrames;
      keep = false;
    } else {
      r->inRun = false;
    }
  } else {
    for (std::size_t p = 1; p <= kCLSHandlerMaxCyclePeriod; ++p) {
      r->matches[p] = r->seen >= p && pc == handler_repeats_back(*r, p) ? r->matches[p] + 1 : 0;
    }
    for (std::size_t p = 1; p <= kCLSHandlerMaxCyclePeriod; ++p) {
      // Ten whole rounds lie behind this frame: 9p + 1 frames repeat the one p back.
      if (r->matches[p] < 9 * p + 1) continue;
      r->repeated = true;
      r->repeatedPC = pc;
      r->period = p;
      r->runFrames = r->matches[p] + p;
      r->inRun = true;
      keep = false;
      break;
    }
  }
  r->history[r->seen % kCLSHandlerMaxCyclePeriod] = pc;
  ++r->seen;
  return keep;
}

// The thread still exists (a signal 0 reaches it).
bool handler_thread_alive(pid_t task, CLSThread thread) {
  const int saved = errno;
  const bool alive = syscall(SYS_tgkill, task, thread, 0) == 0;
  errno = saved;
  return alive;
}

// The other threads' steps beyond their floor.
struct HandlerStepBudget {
  std::uint64_t left = kCLSHandlerOtherThreadsStepBudget;
  std::size_t threadsLeft = 0;  // other threads not yet walked
};

// The FDEs the walks of one recording parsed, handed from one thread's walk to
// the next (threads share most of their functions).
CLSUnwindFDECache g_handler_fde_cache;

// One "threads" entry: registers and stack when the state and the unwind
// start are there. `budget` is nullptr for the crashed thread (walked whole).
void handler_record_thread(CLSProcess* process, CLSFile* file, std::size_t position, HandlerStepBudget* budget) {
  const CLSThread thread = process->threads[position];
  const int threshold = handler_log_threshold();
  CLSSDKLogInfo("recording thread %d data\n", static_cast<int>(position));
  CLSRecordBeginObject(file);

  CLSThreadState state{};
  bool faked = false;
  CLSUnwindContext unwind;
  bool haveState = CLSProcessGetThreadState(process, thread, &state, &faked);
  if (!haveState) {
    CLSSDKLogError("unable to get thread state");
  } else if (!CLSUnwindInit(&unwind, &state)) {
    CLSSDKLogWarn("unable to init unwind context\n");
    haveState = false;
  }

  HandlerRepeats repeats;
  bool truncated = false;
  std::uint64_t steps = 0;
  std::uint64_t singleCount = 0;  // one repeated pc: the unwinder's count at its last frame
  if (haveState) {
    // A faked state's pc is a return address, looked up as one.
    if (faked) unwind.pcIsExact = false;
    unwind.fdeCache = g_handler_fde_cache;
    CLSRecordWriteKey(file, "registers");
    CLSRecordBeginObject(file);
    const auto names = CLSThreadState::register_names();
    for (std::size_t i = 0; i < names.size(); ++i) {
      CLSRecordPutUnsigned(file, names[i].data(), state.value_at(i));
    }
    CLSRecordEndObject(file);

    CLSRecordWriteKey(file, "stacktrace");
    CLSRecordBeginArray(file);
    std::size_t written = 0;
    // Frame 0 is the state itself; every later frame is one unwinding step.
    const std::uint64_t share = budget && budget->threadsLeft > 0
                                    ? kCLSHandlerThreadStepFloor + budget->left / budget->threadsLeft
                                    : kCLSUnwindMaxFrames;
    while (true) {
      if (unwind.frameCount > 0 && steps == share) {
        CLSSDKLogWarn("Thread walk budget spent - cutting the stack trace\n");
        truncated = true;
        break;
      }
      if (!CLSUnwindNextFrame(&unwind)) break;
      if (unwind.frameCount > 1) ++steps;
      const std::uintptr_t pc = CLSUnwindGetPC(&unwind);
      const bool wasRepeated = repeats.repeated;
      if (!handler_repeats_take(&repeats, pc)) {
        if (repeats.period == 1) singleCount = CLSUnwindGetRepeatCount(&unwind);
        if (!wasRepeated) {
          CLSSDKLogWarn("Possible infinite recursion - suppressing logging\n");
          // Above WARN: each step's own lines (the DWARF opcode traces among
          // them) are WARN, and a stack overflow repeats them 100,000 times.
          handler_set_log_threshold(CLSSDKLogLevelError);
        }
        continue;
      }
      if (repeats.repeated) handler_set_log_threshold(threshold);
      if (written == kCLSHandlerMaxFrames) {
        CLSSDKLogWarn("Frame limit reached - ending the stack trace\n");
        break;
      }
      CLSRecordAppendUnsigned(file, pc);
      ++written;
    }
    CLSRecordEndArray(file);
    g_handler_fde_cache = unwind.fdeCache;
  }
  if (budget) {
    const std::uint64_t beyond = steps > kCLSHandlerThreadStepFloor ? steps - kCLSHandlerThreadStepFloor : 0;
    budget->left -= beyond < budget->left ? beyond : budget->left;
    if (budget->threadsLeft > 0) --budget->threadsLeft;
  }

  if (thread == process->crashedThread) CLSRecordPutBool(file, "crashed", true);
  if (truncated) CLSRecordPutBool(file, "truncated", true);
  if (repeats.repeated) {
    CLSRecordPutUnsigned(file, "repeated_pc", repeats.repeatedPC);
    CLSRecordPutUnsigned(file, "repeat_count",
                         repeats.period == 1 ? singleCount : repeats.runFrames / repeats.period - 1);
    if (repeats.period > 1) CLSRecordPutUnsigned(file, "repeat_period", repeats.period);
  }
  handler_set_log_threshold(threshold);
  CLSRecordEndObject(file);
}

// The message of one image's crash information, appended as a hex string.
void handler_record_crash_info(CLSFile* file, std::uint64_t address) {
  HandlerCrashInfo info;
  if (!platform::kernel::safe_read(reinterpret_cast<const void*>(address), &info, sizeof info)) return;
  CLSSDKLogDebug("Found crash info with version %d\n", static_cast<int>(info.version));
  if (info.version > 5 || info.message == 0) return;
  CLSSDKLogDebug("attempting to read crash info string\n");
  // Copied byte by byte so that only readable bytes, at most 256, are written.
  char message[kHandlerCrashInfoMessageMax + 1];
  std::size_t length = 0;
  const auto* source = reinterpret_cast<const char*>(info.message);
  for (; length < kHandlerCrashInfoMessageMax; ++length) {
    char c = 0;
    if (!platform::kernel::safe_read(source + length, &c, 1)) {
      CLSSDKLogError("Failed to copy crash info string\n");
      return;
    }
    if (c == '\0') break;
    message[length] = c;
  }
  message[length] = '\0';
  CLSRecordAppendHexString(file, message);
}

void handler_deliver_callback(void* target) {
  static_cast<CLSCrashCallbackTarget*>(target)->deliverCrashDelegateCallback();
}

}  // namespace

bool CLSProcessInit(CLSProcess* process, CLSThread crashedThread, const ucontext_t* userContext) {
  if (!CLSIsValidPointer(process)) return false;
  process->task = static_cast<pid_t>(syscall(SYS_getpid));
  process->callingThread = platform::kernel::current_thread_id();
  process->crashedThread = crashedThread;
  process->userContext = userContext;
  // Beyond the cap, the crashed and the recording thread go first.
  const CLSThread first[2] = {crashedThread, process->callingThread};
  std::size_t total = 0;
  process->threadCount = platform::kernel::list_threads(process->threads, kCLSProcessMaxThreads, first, 2, &total);
  process->threadsLeftOut = total > process->threadCount ? total - process->threadCount : 0;
  if (process->threadsLeftOut > 0) {
    CLSSDKLogWarn("Too many threads - %d left out of the record\n", static_cast<int>(process->threadsLeftOut));
  }
  if (process->threadCount == 0) {
    CLSSDKLogWarn("Error: unable to get task threads\n");
    return false;
  }
  return true;
}

bool CLSProcessSuspendAllOtherThreads(CLSProcess* process) {
  if (!CLSIsValidPointer(process)) return false;
  return platform::kernel::suspend_threads(process->callingThread, process->threads, process->threadCount);
}

bool CLSProcessResumeAllOtherThreads(CLSProcess* process) {
  if (!CLSIsValidPointer(process)) return false;
  platform::kernel::resume_all_other_threads();
  return true;
}

__attribute__((noinline)) bool CLSProcessGetThreadState(const CLSProcess* process, CLSThread thread,
                                                        CLSThreadState* state, bool* faked) {
  if (faked) *faked = false;
  if (!CLSIsValidPointer(state)) {
    CLSSDKLogError("invalid context supplied");
    return false;
  }
  if (!CLSIsValidPointer(process)) return false;
  if (thread == process->crashedThread && process->userContext != nullptr) {
    *state = CLSThreadState::from(*process->userContext);
    return true;
  }
  if (thread != process->callingThread) {
    if (!platform::kernel::thread_state(thread, state)) {
      CLSSDKLogError("failed to get thread state\n");
      return false;
    }
    return true;
  }
  CLSSDKLogWarn("Faking current thread\n");
  std::memset(state, 0, sizeof *state);
  // This function keeps a frame pointer: [frame] is the caller's rbp, frame + 16
  // the caller's sp once this call has returned.
  const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  state->rip = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  state->gpr[CLSThreadState::kRsp] = frame + 16;
  state->gpr[CLSThreadState::kRbp] = *reinterpret_cast<const std::uint64_t*>(frame);
  if (faked) *faked = true;
  return true;
}

bool CLSProcessRecordAllThreads(CLSProcess* process, CLSFile* file) {
  if (!CLSIsValidPointer(process)) return false;
  bool ok = CLSRecordBeginSection(file, "threads");
  ok = CLSRecordBeginArray(file) && ok;
  HandlerStepBudget budget;
  for (std::size_t i = 0; i < process->threadCount; ++i) budget.threadsLeft += process->threads[i] != process->crashedThread;
  for (std::size_t i = 0; i < process->threadCount; ++i) {
    const bool crashed = process->threads[i] == process->crashedThread;
    handler_record_thread(process, file, i, crashed ? nullptr : &budget);
  }
  ok = CLSRecordEndArray(file) && ok;
  ok = CLSRecordEndSection(file) && ok;
  CLSSDKLogInfo("completed recording all thread data\n");
  return ok;
}

bool CLSProcessRecordRuntimeInfo(CLSProcess* process, CLSFile* file) {
  if (!CLSIsValidPointer(process)) return false;
  CLSThreadState state{};
  if (!CLSProcessGetThreadState(process, process->crashedThread, &state)) {
    CLSSDKLogError("unable to get crashed thread state");
  }
  bool ok = CLSRecordBeginSection(file, "runtime");
  ok = CLSRecordBeginObject(file) && ok;
  // No message-dispatch function exists here, so no crash lies inside one.
  ok = CLSRecordPutString(file, "objc_selector", "") && ok;
  ok = CLSRecordWriteKey(file, "crash_info_entries") && ok;
  ok = CLSRecordBeginArray(file) && ok;
  if (_clsContext.writable) {
    for (const CLSBinaryImageRuntimeNode& node : _clsContext.writable->binaryImageNodes) {
      const std::uint64_t address = __atomic_load_n(&node.crashInfo, __ATOMIC_RELAXED);
      if (address != 0) handler_record_crash_info(file, address);
    }
  }
  ok = CLSRecordEndArray(file) && ok;
  if (process->threadsLeftOut > 0) ok = CLSRecordPutUnsigned(file, "threads_left_out", process->threadsLeftOut) && ok;
  ok = CLSRecordEndObject(file) && ok;
  return CLSRecordEndSection(file) && ok;
}

bool CLSProcessRecordDispatchQueueNames(CLSProcess* process, CLSFile* file) {
  if (!CLSIsValidPointer(process)) return false;
  bool ok = CLSRecordBeginSection(file, "dispatch_queue_names");
  ok = CLSRecordBeginArray(file) && ok;
  for (std::size_t i = 0; i < process->threadCount; ++i) {
    const CLSThread thread = process->threads[i];
    if (!handler_thread_alive(process->task, thread)) {
      CLSSDKLogWarn("unable to get thread info\n");
      ok = CLSRecordAppendString(file, nullptr) && ok;
      continue;
    }
    char label[kCLSQueueLabelBufferSize];
    if (!platform::kernel::queue_label_for_thread(thread, label, sizeof label)) label[0] = '\0';
    ok = CLSRecordAppendString(file, label) && ok;
  }
  ok = CLSRecordEndArray(file) && ok;
  return CLSRecordEndSection(file) && ok;
}

bool CLSProcessRecordThreadNames(CLSProcess* process, CLSFile* file) {
  if (!CLSIsValidPointer(process)) return false;
  bool ok = CLSRecordBeginSection(file, "thread_names");
  ok = CLSRecordBeginArray(file) && ok;
  for (std::size_t i = 0; i < process->threadCount; ++i) {
    char name[kCLSThreadNameBufferSize];
    if (!platform::kernel::thread_name(process->threads[i], name, sizeof name)) name[0] = '\0';
    ok = CLSRecordAppendString(file, name) && ok;
  }
  ok = CLSRecordEndArray(file) && ok;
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

bool CLSProcessRecordStats(CLSProcess* process, CLSFile* file) {
  if (!CLSIsValidPointer(process)) return false;
  platform::kernel::VmStats vm;
  if (!platform::kernel::vm_stats(&vm)) {
    CLSSDKLogWarn("Failed to get vm statistics\n");
    CLSSDKLogWarn("Unable to get process memory usage\n");
    return false;
  }
  platform::kernel::ProcessStats task;
  if (!platform::kernel::process_stats(&task)) {
    CLSSDKLogWarn("Failed to get task info\n");
    CLSSDKLogWarn("Unable to get process stats\n");
    return false;
  }
  bool ok = CLSRecordBeginSection(file, "process_stats");
  ok = CLSRecordBeginObject(file) && ok;
  ok = CLSRecordPutUnsigned(file, "active", vm.active_bytes) && ok;
  ok = CLSRecordPutUnsigned(file, "inactive", vm.inactive_bytes) && ok;
  ok = CLSRecordPutUnsigned(file, "wired", vm.wired_bytes) && ok;
  ok = CLSRecordPutUnsigned(file, "freeMem", vm.free_bytes) && ok;
  ok = CLSRecordPutUnsigned(file, "free_mem", vm.free_bytes) && ok;
  ok = CLSRecordPutUnsigned(file, "virtual", task.virtual_bytes) && ok;
  ok = CLSRecordPutUnsigned(file, "resident", task.resident_bytes) && ok;
  ok = CLSRecordPutUnsigned(file, "user_time", task.user_time_us) && ok;
  ok = CLSRecordPutUnsigned(file, "sys_time", task.system_time_us) && ok;
  ok = CLSRecordEndObject(file) && ok;
  return CLSRecordEndSection(file) && ok;
}

CLSThread CLSHandlerRecordingThread() { return g_handler_recording_thread.load(std::memory_order_acquire); }

void CLSHandler(CLSFile* file, CLSThread crashedThread, const ucontext_t* userContext, bool keepOthersSuspended) {
  g_handler_recording_thread.store(platform::kernel::current_thread_id(), std::memory_order_release);
  // A process snapshot for the one crash of the process: kept off the
  // (alternate) stack the handler runs on.
  static CLSProcess process;
  std::memset(&process, 0, sizeof process);
  CLSProcessInit(&process, crashedThread, userContext);
  CLSProcessSuspendAllOtherThreads(&process);
  // The image pass finishes a line the image queue may be writing, so every
  // thread must stand still first: thread_state waits for each one's stop.
  for (std::size_t i = 0; i < process.threadCount; ++i) {
    static platform::kernel::MachineContext stopped;
    platform::kernel::thread_state(process.threads[i], &stopped);
  }
  // Images mapped behind the loader wrappers' back (a plain dlopen) get
  // their nodes before any stack is walked.
  CLSBinaryImageSafeRecordLoaderImages();
  // The walks read through a page cache while every other thread stands still.
  std::memset(&g_handler_fde_cache, 0, sizeof g_handler_fde_cache);
  CLSReadMemoryCacheBegin();
  CLSProcessRecordAllThreads(&process, file);
  CLSReadMemoryCacheEnd();
  CLSProcessRecordRuntimeInfo(&process, file);
  CLSProcessRecordDispatchQueueNames(&process, file);
  CLSProcessRecordThreadNames(&process, file);
  CLSProcessRecordStats(&process, file);
  CLSHostRecordStorage(file);
  if (!keepOthersSuspended) CLSProcessResumeAllOtherThreads(&process);

  CLSCrashCallbackTarget* target = _clsContext.readonly ? _clsContext.readonly->delegate : nullptr;
  if (target != nullptr) {
    CLSSDKLogWarn("Performing syncrhonous crash callback - hold onto your butts\n");
    if (!platform::kernel::call_bounded(&handler_deliver_callback, target, kCLSHandlerCallbackBoundNs)) {
      CLSSDKLogWarn("Crash callback still running after %d ms - cut short\n",
                    static_cast<int>(kCLSHandlerCallbackBoundNs / 1000000));
    }
  }
  g_handler_recording_thread.store(0, std::memory_order_release);
}

}  // namespace crash
