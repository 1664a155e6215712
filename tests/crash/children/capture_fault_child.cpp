// Child process of the capture tests: boots a device, sets up crash reporting
// in the given report folder and then faults as its mode says.
//
//   crash_capture_child <mode> <report-folder>
//
// Modes:
//   two-null          two std::threads store through null at the same moment
//   two-abort         two std::threads call abort() at the same moment
//   throw-and-fault   one std::thread throws uncaught while another stores
//                     through null at the same moment
//   uncaught          an uncaught std::runtime_error on main, with a SIGABRT
//                     handler installed before set-up (it writes
//                     "earlier abort", then dies by SIGABRT's default action)
//   ping-pong         two functions calling each other overflow a 1 MiB pthread
//   direct            one function calling itself overflows a 1 MiB pthread
//   thread-overflow   a std::thread overflows its own stack
//   dlopen            faults in a module opened by a plain ::dlopen
//   null-call         calls through a null function pointer
//   emfile            uses up every descriptor, then stores through null
//   recover-then-abort  an earlier SIGSEGV handler recovers from a guard-page
//                     fault after its record ("recovered"), then another
//                     thread calls abort()
//   stderr-held       a thread holding stderr's lock faults once the crash is
//                     claimed by an uncaught exception on main
//   stderr-held-foreign  the same with a terminate handler installed before
//                     set-up that writes its line on stderr and aborts
//   setup-two-null    two threads store through null while set-up is held
//                     (the handlers in, the context not yet initialised)
//   leaf / framed     a hand-written function without unwind information
//                     stores through null: a leaf that saved nothing, or one
//                     that pushed a frame
//   deep-threads      32 threads wait 50,000 calls deep; main stores through null
//   name-unreadable / name-cut  the linker's name of a plainly dlopen'ed
//                     module points at memory that does not read (or runs
//                     into it after "/damaged/name"); "module <hex base>",
//                     then a fault in it
//   timer-overflow    a timer_create(SIGEV_THREAD) callback overflows its stack
//   notify-alt        "timer alt <0|1>" and "mq alt <0|1>" (or "mq unavailable")
//                     from SIGEV_THREAD callbacks; exits 0
//   detached-burst / detached-burst-mapped  20,000 detached threads made in a
//                     loop (the second with no static start records), then
//                     "alt <with> of <made>"; exits 0
//   callback-direct / callback-indirect  a hand-written function without
//                     unwind information that pushed a frame and keeps a
//                     code address at [rsp] (right after a direct call to a
//                     function below it, or after an indirect call) stores
//                     through null
//   fork-crash / early-fork-crash / vfork-crash  a child of fork (once set-up
//                     has finished, or right after it returned) or of vfork
//                     stores through null; the parent writes "child <signal>"
//                     and then traps (SIGILL)
//   recover-later     an earlier SIGSEGV handler recovers from a recorded
//                     guard-page fault; then main raises SIGBUS and another
//                     thread traps, both with earlier handlers that recover
//                     ("earlier bus" / "earlier ill"); exits 0
//   many-threads      1,100 threads wait 60 calls deep; the last one made
//                     stores through null ("crashed <tid>")
//   image-held / image-cut  the image queue's next line is held in its write
//                     (or cut after part of it and then held) while main
//                     stores through null; "module <hex base>" of the module
//                     whose line it was
//   early             stores through null right after set-up returns
//   own-altstack      a thread installs its own 8 KiB alternate stack and
//                     overflows its stack
//   park-unreached    a thread blocking the suspension signal faults once the
//                     crash is claimed (and parks); the recording is held 4 s
//                     longer than the park's bound, then main's trap (SIGILL)
//                     ends the process
//   waiters           1,100 threads (more than a record holds) wait in
//                     nanosleep, poll, select, epoll_wait and pause, each
//                     writing "woke <call>" should its wait end; main sleeps
//                     60 s (then "main woke", and returns: an exit handler
//                     writes "exit handler"); a crash callback writes
//                     "callback"; another thread, named "crasher", stores
//                     through null
//   waiters-throw / waiters-raise / waiters-mach  the same with 300 (as all
//                     the modes below) waiters, but the crasher
//                     throws an uncaught std::runtime_error, raises an
//                     uncaught foundation::Exception, or sends an
//                     EXC_BAD_ACCESS request for itself to the Mach exception
//                     server and, once answered, stores through null (the
//                     fault going on)
//   waiters-recover / waiters-throw-foreign / waiters-mach-recover  the
//                     same with a handler installed before set-up that takes
//                     the crash on: an earlier SIGSEGV handler recovers from
//                     the crasher's store to a guard page ("recovered"), with
//                     or without a Mach exception request before it, or an
//                     earlier terminate handler takes the thrown exception
//                     ("foreign terminate"). Either then waits (up to 30 s)
//                     for a waiter to wake and exits 42 (43 when none woke);
//                     main, once woken, waits for good
//   waiters-ignored-segv / waiters-ignored-abort  the same with SIGSEGV (or
//                     SIGABRT) ignored before set-up; the crasher stores
//                     through null (or calls abort())
//   ignored-sent      SIGSEGV, SIGBUS and SIGTRAP ignored before set-up; main
//                     raises SIGSEGV, kills the process with SIGBUS and queues
//                     it SIGTRAP, writes "went on", then stores through null
//   notify-crash-<n>  binds distinct notification functions to unarmed
//                     timers until n - 1 are bound, writes "bound <n>", and
//                     the callback of the n-th one's timer stores through null
//
// Before the fault it writes "ready" and, for the modes whose frames the test
// checks, "fn <hex start> <size>" of the function expected among the frames
// (the caller of the module's function, the caller of the null call;
// ENABLE_EXPORTS: dladdr1 finds its symbol).
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <mqueue.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "crash/capture/context.h"
#include "crash/capture/record_file.h"
#include "crash/capture/setup.h"
#include "crash/capture/signals.h"
#include "platform/foundation/exception.h"
#include "platform/kernel/exception_ports.h"
#include "platform/kernel/loader.h"
#include "platform/kernel/threads.h"
#include "platform/testing/temp_device.h"

namespace {

volatile int* volatile capture_child_null = nullptr;
void (*volatile capture_child_null_function)() = nullptr;
std::atomic<int> capture_child_waiting{0};
volatile bool capture_child_recurse_stop = false;  // never set: the recursions overflow

void capture_child_say(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

// Prints "fn <start> <size>" for a function of this program.
void capture_child_say_function(const void* address) {
  Dl_info info{};
  void* extra = nullptr;
  const bool found = ::dladdr1(address, &info, &extra, RTLD_DL_SYMENT) != 0;
  const auto* symbol = static_cast<const ElfW(Sym)*>(extra);
  if (!found || symbol == nullptr) {
    std::printf("fn %lx 0\n", reinterpret_cast<unsigned long>(address));
  } else {
    std::printf("fn %lx %lu\n", reinterpret_cast<unsigned long>(info.dli_saddr),
                static_cast<unsigned long>(symbol->st_size));
  }
  std::fflush(stdout);
}

// Both threads leave together: each waits for the other, then spins briefly.
void capture_child_meet() {
  capture_child_waiting.fetch_add(1);
  while (capture_child_waiting.load() < 2) {
  }
}

__attribute__((noinline, no_sanitize("undefined"))) void capture_child_store_null() {
  *capture_child_null = 1;
  asm volatile("" ::: "memory");
}

// Frames that keep their calls: no tail calls, a frame of their own.
__attribute__((noinline)) int capture_child_pong(int depth);
__attribute__((noinline)) int capture_child_ping(int depth) {
  volatile char pad[32];
  pad[0] = static_cast<char>(depth);
  if (capture_child_recurse_stop) return depth;
  return capture_child_pong(depth + 1) + pad[0];
}
// Unlike ping (its pad and its sum), so the two are never folded into one.
__attribute__((noinline)) int capture_child_pong(int depth) {
  volatile char pad[48];
  pad[0] = static_cast<char>(depth + 1);
  if (capture_child_recurse_stop) return depth;
  return capture_child_ping(depth + 1) - pad[0];
}
__attribute__((noinline)) int capture_child_recurse(int depth) {
  volatile char pad[32];
  pad[0] = static_cast<char>(depth);
  if (capture_child_recurse_stop) return depth;
  return capture_child_recurse(depth + 1) + pad[0];
}

// Wide frames: a std::thread's 8 MiB stack overflows within a few thousand.
__attribute__((noinline)) int capture_child_recurse_wide(int depth) {
  volatile char pad[4096];
  pad[0] = static_cast<char>(depth);
  if (capture_child_recurse_stop) return depth;
  return capture_child_recurse_wide(depth + 1) + pad[0];
}

void* capture_child_overflow(void* which) {
  const bool pingPong = which != nullptr;
  capture_child_say("ready");
  std::printf("%d\n", pingPong ? capture_child_ping(0) : capture_child_recurse(0));
  return nullptr;
}

// The recursion on a thread with a 1 MiB stack (CAPTURE_CHILD_STACK_KIB
// another size, for measuring the handler by hand).
int capture_child_overflow_thread(bool pingPong) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  const char* kib = std::getenv("CAPTURE_CHILD_STACK_KIB");
  pthread_attr_setstacksize(&attributes, (kib ? std::strtoul(kib, nullptr, 10) : 1024) << 10);
  pthread_t thread;
  if (pthread_create(&thread, &attributes, capture_child_overflow, pingPong ? &thread : nullptr) != 0) return 7;
  pthread_join(thread, nullptr);
  return 8;
}

}  // namespace

// Outside the anonymous namespace: exported, so dladdr1 finds their sizes.
__attribute__((noinline)) void capture_child_call_null() {
  capture_child_say_function(reinterpret_cast<const void*>(&capture_child_call_null));
  capture_child_say("ready");
  capture_child_null_function();
  asm volatile("" ::: "memory");
}

// Opens the module behind the loader wrappers' back and faults in it.
__attribute__((noinline)) int capture_child_enter_module() {
  void* module = ::dlopen(CRASH_CHILD_MODULE, RTLD_NOW);
  if (!module) return 6;
  auto* fault = reinterpret_cast<void (*)(bool)>(::dlsym(module, "crash_child_module_fault"));
  if (!fault) return 6;
  capture_child_say_function(reinterpret_cast<const void*>(&capture_child_enter_module));
  capture_child_say("ready");
  fault(false);
  asm volatile("" ::: "memory");
  return 9;
}

// Hand-written functions without unwind information: an image with
// .eh_frame_hdr has no FDE for them.
asm(R"(
  .text
  .globl capture_child_asm_leaf
  .type capture_child_asm_leaf, @function
capture_child_asm_leaf:
  movl $1, (%rdi)
  ret
  .size capture_child_asm_leaf, .-capture_child_asm_leaf
  .globl capture_child_asm_framed
  .type capture_child_asm_framed, @function
capture_child_asm_framed:
  pushq %rbp
  movq %rsp, %rbp
  movl $1, (%rdi)
  popq %rbp
  ret
  .size capture_child_asm_framed, .-capture_child_asm_framed
)");
extern "C" void capture_child_asm_leaf(volatile int* target);
extern "C" void capture_child_asm_framed(volatile int* target);

// Functions that keep a code address at [rsp]: one that follows a direct call
// to a function placed below the holder, one that follows an indirect call.
asm(R"(
  .text
  .type capture_child_asm_below, @function
capture_child_asm_below:
  ret
  .size capture_child_asm_below, .-capture_child_asm_below
  .type capture_child_asm_after_direct, @function
capture_child_asm_after_direct_call:
  call capture_child_asm_below
capture_child_asm_after_direct:
  ret
  .size capture_child_asm_after_direct, .-capture_child_asm_after_direct
  .type capture_child_asm_after_indirect, @function
capture_child_asm_after_indirect_call:
  call *%rax
capture_child_asm_after_indirect:
  ret
  .size capture_child_asm_after_indirect, .-capture_child_asm_after_indirect
  .globl capture_child_asm_holder
  .type capture_child_asm_holder, @function
capture_child_asm_holder:
  pushq %rbp
  movq %rsp, %rbp
  subq $16, %rsp
  testl %esi, %esi
  jz 1f
  leaq capture_child_asm_after_indirect(%rip), %rax
  jmp 2f
1:
  leaq capture_child_asm_after_direct(%rip), %rax
2:
  movq %rax, (%rsp)
  movl $1, (%rdi)
  leave
  ret
  .size capture_child_asm_holder, .-capture_child_asm_holder
)");
extern "C" void capture_child_asm_holder(volatile int* target, int indirect);

// 0 leaf, 1 framed, 2 holding a code address after a direct call, 3 after an indirect one.
__attribute__((noinline)) void capture_child_call_without_info(int shape) {
  capture_child_say_function(reinterpret_cast<const void*>(&capture_child_call_without_info));
  capture_child_say("ready");
  if (shape == 1) {
    capture_child_asm_framed(capture_child_null);
  } else if (shape >= 2) {
    capture_child_asm_holder(capture_child_null, shape == 3 ? 1 : 0);
  } else {
    capture_child_asm_leaf(capture_child_null);
  }
  asm volatile("" ::: "memory");
}

// Opens the module, points the linker's name for it at memory that does not
// read (or runs into it) and faults in the module.
__attribute__((noinline)) int capture_child_damaged_name(bool cut) {
  void* module = ::dlopen(CRASH_CHILD_MODULE, RTLD_NOW);
  if (!module) return 6;
  auto* fault = reinterpret_cast<void (*)(bool)>(::dlsym(module, "crash_child_module_fault"));
  link_map* map = nullptr;
  if (!fault || ::dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map) return 6;
  const long page = ::sysconf(_SC_PAGESIZE);
  // The second page does not read. Kept mapped (no access) rather than
  // unmapped, so no later mapping (a sanitizer's, at crash time) fills it.
  auto* pages = static_cast<char*>(::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (pages == MAP_FAILED || ::mprotect(pages + page, page, PROT_NONE) != 0) return 6;
  static const char kPrefix[] = "/damaged/name";
  char* name = pages + page;
  if (cut) {
    name -= sizeof kPrefix - 1;
    std::memcpy(name, kPrefix, sizeof kPrefix - 1);  // no terminating zero before the hole
  }
  std::printf("module %lx\n", static_cast<unsigned long>(map->l_addr));
  capture_child_say("ready");
  map->l_name = name;
  fault(false);
  asm volatile("" ::: "memory");
  return 9;
}

namespace {

// An earlier SIGSEGV handler that recovers from a fault on its guard page
// (as a runtime or a mapped-file reader does): the page becomes writable and
// the store is made again.
void* capture_child_guard_page = nullptr;
void capture_child_recovering_segv(int, siginfo_t* info, void*) {
  const long page = ::sysconf(_SC_PAGESIZE);
  auto* guard = static_cast<char*>(capture_child_guard_page);
  auto* address = static_cast<char*>(info->si_addr);
  if (guard != nullptr && address >= guard && address < guard + page) {
    ::mprotect(guard, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE);
    return;
  }
  ::signal(SIGSEGV, SIG_DFL);
}

void capture_child_install_recovering_segv() {
  const long page = ::sysconf(_SC_PAGESIZE);
  capture_child_guard_page = ::mmap(nullptr, static_cast<std::size_t>(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  struct sigaction action{};
  action.sa_sigaction = capture_child_recovering_segv;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGSEGV, &action, nullptr);
}

bool capture_child_crash_claimed() {
  crash::CLSWritableContext* writable = crash::_clsContext.writable;
  return writable && __atomic_load_n(&writable->crashed, __ATOMIC_SEQ_CST) != 0;
}

// Deep threads: each waits `kCaptureChildDeepFrames` calls down.
constexpr int kCaptureChildDeepThreads = 32;
constexpr int kCaptureChildDeepFrames = 50000;
std::atomic<int> capture_child_deep_ready{0};
__attribute__((noinline)) int capture_child_deep(int depth) {
  volatile char pad[16];
  pad[0] = static_cast<char>(depth);
  if (depth == kCaptureChildDeepFrames) {
    capture_child_deep_ready.fetch_add(1);
    while (!capture_child_recurse_stop) ::pause();
    return depth;
  }
  return capture_child_deep(depth + 1) + pad[0];
}

void* capture_child_deep_thread(void*) {
  std::printf("%d\n", capture_child_deep(0));
  return nullptr;
}

std::atomic<int> capture_child_notified{0};
void capture_child_timer_reports(sigval) {
  std::printf("timer alt %d\n", platform::kernel::has_own_alt_stack() ? 1 : 0);
  std::fflush(stdout);
  capture_child_notified.fetch_add(1);
}
void capture_child_mq_reports(sigval) {
  std::printf("mq alt %d\n", platform::kernel::has_own_alt_stack() ? 1 : 0);
  std::fflush(stdout);
  capture_child_notified.fetch_add(1);
}
void capture_child_timer_overflows(sigval) {
  capture_child_say("ready");
  std::printf("%d\n", capture_child_recurse_wide(0));
}

// A timer that fires at once, its callback on a thread of the C library.
bool capture_child_start_timer(void (*callback)(sigval)) {
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD;
  event.sigev_notify_function = callback;
  timer_t timer{};
  if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) return false;
  itimerspec when{};
  when.it_value.tv_nsec = 1;
  return ::timer_settime(timer, 0, &when, nullptr) == 0;
}

void capture_child_wait_for(const std::atomic<int>& counter, int value) {
  while (counter.load() < value) std::this_thread::yield();
}

constexpr int kCaptureChildBurst = 20000;
std::atomic<int> capture_child_burst_done{0};
std::atomic<int> capture_child_burst_with{0};
void* capture_child_burst_thread(void*) {
  if (platform::kernel::has_own_alt_stack()) capture_child_burst_with.fetch_add(1);
  capture_child_burst_done.fetch_add(1);
  return nullptr;
}

// A terminate handler of the program's own that reports on stderr.
void capture_child_stderr_terminate() {
  std::fputs("terminate\n", stderr);
  std::abort();
}

void capture_child_earlier_abort(int) {
  static const char kLine[] = "earlier abort\n";
  (void)!::write(STDOUT_FILENO, kLine, sizeof kLine - 1);
  ::signal(SIGABRT, SIG_DFL);
  ::raise(SIGABRT);
}

// ---- this round's modes ----

// A child of fork (or vfork) faults; the parent reports how it ended, then traps.
int capture_child_fork_crash(bool useVfork) {
  capture_child_say("ready");
  const pid_t child = useVfork ? ::vfork() : ::fork();
  if (child < 0) return 7;
  if (child == 0) {
    capture_child_store_null();
    ::_exit(1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return 7;
  std::printf("child %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status));
  std::fflush(stdout);
  __builtin_trap();
}

// Earlier handlers that recover: SIGBUS returns (a raised signal goes on
// after raise), SIGILL steps over the two-byte trap.
void capture_child_earlier_bus(int, siginfo_t*, void*) {
  static const char kLine[] = "earlier bus\n";
  (void)!::write(STDOUT_FILENO, kLine, sizeof kLine - 1);
}
void capture_child_earlier_ill(int, siginfo_t*, void* raw) {
  static const char kLine[] = "earlier ill\n";
  (void)!::write(STDOUT_FILENO, kLine, sizeof kLine - 1);
  static_cast<ucontext_t*>(raw)->uc_mcontext.gregs[REG_RIP] += 2;
}
void capture_child_install_earlier(int signal, void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction action {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
}

// Deep waiters for many-threads.
constexpr int kCaptureChildManyThreads = 1100;
constexpr int kCaptureChildManyFrames = 60;
std::atomic<int> capture_child_many_ready{0};
__attribute__((noinline)) int capture_child_many_deep(int depth) {
  volatile char pad[16];
  pad[0] = static_cast<char>(depth);
  if (depth == kCaptureChildManyFrames) {
    capture_child_many_ready.fetch_add(1);
    while (!capture_child_recurse_stop) ::pause();
    return depth;
  }
  return capture_child_many_deep(depth + 1) + pad[0];
}
void* capture_child_many_thread(void*) {
  std::printf("%d\n", capture_child_many_deep(0));
  return nullptr;
}
void* capture_child_many_crasher(void*) {
  std::printf("crashed %d\n", static_cast<int>(platform::kernel::current_thread_id()));
  capture_child_say("ready");
  capture_child_store_null();
  return nullptr;
}

// The image queue held in its write: the hook holds the first write to the
// image list made after it is armed (image-cut: writes part of it first and
// holds the rest), on that thread only; every other write goes through.
std::atomic<ino_t> capture_child_image_inode{0};
std::atomic<bool> capture_child_image_cut{false};
std::atomic<pid_t> capture_child_image_holder{0};
std::atomic<int> capture_child_image_held{0};
ssize_t capture_child_image_write(int fd, const void* bytes, std::size_t length) {
  const ino_t inode = capture_child_image_inode.load();
  struct stat st {};
  if (inode != 0 && ::fstat(fd, &st) == 0 && st.st_ino == inode) {
    const pid_t self = platform::kernel::current_thread_id();
    pid_t expected = 0;
    if (capture_child_image_holder.compare_exchange_strong(expected, self) && capture_child_image_cut.load() &&
        length > 1) {
      return ::write(fd, bytes, length / 2);  // the retry of the rest is held below
    }
    if (capture_child_image_holder.load() == self) {
      capture_child_image_held.store(1);
      for (;;) ::pause();
    }
  }
  return ::write(fd, bytes, length);
}

int capture_child_image_held_crash(const char* folder, bool cut) {
  struct stat st {};
  const std::string images = std::string(folder) + "/binary_images.clsrecord";
  crash::CLSContextBinaryImageQueue()->sync([] {});
  if (::stat(images.c_str(), &st) != 0) return 6;
  capture_child_image_cut.store(cut);
  capture_child_image_inode.store(st.st_ino);
  crash::CLSFileSetWriteFunction(&capture_child_image_write);
  void* module = platform::kernel::dlopen(CRASH_CHILD_MODULE, RTLD_NOW);
  if (!module) return 6;
  link_map* map = nullptr;
  if (::dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map) return 6;
  while (capture_child_image_held.load() == 0) std::this_thread::yield();
  std::printf("module %lx\n", static_cast<unsigned long>(map->l_addr));
  capture_child_say("ready");
  capture_child_store_null();
  return 9;
}

// A thread of its own small alternate stack overflows.
void* capture_child_small_altstack_overflow(void*) {
  static char small[8192];
  stack_t stack{};
  stack.ss_sp = small;
  stack.ss_size = sizeof small;
  if (::sigaltstack(&stack, nullptr) != 0) return nullptr;
  capture_child_say("ready");
  std::printf("%d\n", capture_child_recurse(0));
  return nullptr;
}

// The recording (main's first write once it has claimed the crash) is held
// until the parked thread has faulted, and then 4 s past the park's bound.
std::atomic<pid_t> capture_child_recorder{0};
std::atomic<int> capture_child_parker_faulted{0};
std::atomic<int> capture_child_recording_held{0};
ssize_t capture_child_slow_write(int fd, const void* bytes, std::size_t length) {
  int expected = 0;
  if (platform::kernel::current_thread_id() == capture_child_recorder.load() && capture_child_crash_claimed() &&
      capture_child_recording_held.compare_exchange_strong(expected, 1)) {
    while (capture_child_parker_faulted.load() == 0) {
    }
    const timespec hold{platform::kernel::kParkBoundNs / 1000000000L + 4, 0};
    ::nanosleep(&hold, nullptr);
  }
  return ::write(fd, bytes, length);
}

// ---- threads waiting when another crashes ----

// Without stdio (its lock may be held by a frozen thread), in one write.
void capture_child_say_raw(const char* text) {
  char line[64];
  const std::size_t length = std::min(std::strlen(text), sizeof line - 1);
  std::memcpy(line, text, length);
  line[length] = '\n';
  (void)!::write(STDOUT_FILENO, line, length + 1);
}

class CaptureChildCallback : public crash::CLSCrashCallbackTarget {
 public:
  void deliverCrashDelegateCallback() override { capture_child_say_raw("callback"); }
};
CaptureChildCallback capture_child_callback;

// Past the record's 1,024 threads: the threads left out stay stopped too.
constexpr int kCaptureChildWaitersBeyondTheRecord = 1100;
// Enough for every kind of wait many times over, for the other roads.
constexpr int kCaptureChildWaiters = 300;
constexpr int kCaptureChildWaitSeconds = 60;
std::atomic<int> capture_child_waiters_ready{0};
int capture_child_quiet_pipe[2] = {-1, -1};  // never written
int capture_child_woke_pipe[2] = {-1, -1};   // a byte per waiter that woke
int capture_child_epoll = -1;

// Waits in one of five calls that a signal ends with EINTR (SA_RESTART or not).
void* capture_child_waiter(void* raw) {
  const auto kind = reinterpret_cast<std::uintptr_t>(raw) % 5;
  capture_child_waiters_ready.fetch_add(1);
  switch (kind) {
    case 0: {
      const timespec wait{kCaptureChildWaitSeconds, 0};
      ::nanosleep(&wait, nullptr);
      capture_child_say_raw("woke nanosleep");
      break;
    }
    case 1: {
      pollfd quiet{capture_child_quiet_pipe[0], POLLIN, 0};
      ::poll(&quiet, 1, kCaptureChildWaitSeconds * 1000);
      capture_child_say_raw("woke poll");
      break;
    }
    case 2: {
      fd_set read;
      FD_ZERO(&read);
      FD_SET(capture_child_quiet_pipe[0], &read);
      timeval wait{kCaptureChildWaitSeconds, 0};
      ::select(capture_child_quiet_pipe[0] + 1, &read, nullptr, nullptr, &wait);
      capture_child_say_raw("woke select");
      break;
    }
    case 3: {
      epoll_event event{};
      ::epoll_wait(capture_child_epoll, &event, 1, kCaptureChildWaitSeconds * 1000);
      capture_child_say_raw("woke epoll");
      break;
    }
    default:
      ::pause();
      capture_child_say_raw("woke pause");
      break;
  }
  (void)!::write(capture_child_woke_pipe[1], "w", 1);
  return nullptr;
}

void capture_child_exit_handler() { capture_child_say_raw("exit handler"); }

// How the crasher among the waiters crashes.
enum class CaptureChildWaitersCrash { fault, abort, cpp_exception, foundation_exception, mach_exception };
CaptureChildWaitersCrash capture_child_waiters_crash = CaptureChildWaitersCrash::fault;
// A handler installed before set-up takes the crash on (the process goes on).
bool capture_child_waiters_taken_on = false;

// Once the crash was taken on: waits for a waiter to wake and ends the
// process, 42 when one did.
[[noreturn]] void capture_child_exit_once_a_waiter_woke() {
  pollfd woke{capture_child_woke_pipe[0], POLLIN, 0};
  int ready = -1;
  for (int tries = 0; tries < 100 && ready < 0; ++tries) ready = ::poll(&woke, 1, 30 * 1000);  // EINTR: again
  ::_exit(ready > 0 ? 42 : 43);
}

void capture_child_foreign_terminate() {
  capture_child_say_raw("foreign terminate");
  capture_child_exit_once_a_waiter_woke();
}

void* capture_child_waiters_crasher(void*) {
  platform::kernel::set_current_thread_name("crasher");
  capture_child_say_raw("ready");
  // Time for main and the last waiters to be inside their calls.
  const timespec settle{0, 200 * 1000 * 1000};
  ::nanosleep(&settle, nullptr);
  switch (capture_child_waiters_crash) {
    case CaptureChildWaitersCrash::fault: break;
    case CaptureChildWaitersCrash::abort: std::abort();
    case CaptureChildWaitersCrash::cpp_exception: throw std::runtime_error("thrown among waiters");
    case CaptureChildWaitersCrash::foundation_exception:
      platform::foundation::Exception::raise("WaitersException", "raised among waiters");
    case CaptureChildWaitersCrash::mach_exception: {
      const std::int64_t codes[] = {1, 0};
      platform::kernel::raise_exception_for_testing(platform::kernel::current_thread_id(),
                                                    platform::kernel::kExcBadAccess, codes);
      break;
    }
  }
  if (!capture_child_waiters_taken_on) {
    capture_child_store_null();
    return nullptr;
  }
  *static_cast<volatile int*>(capture_child_guard_page) = 1;  // recorded, then recovered
  capture_child_say_raw("recovered");
  capture_child_exit_once_a_waiter_woke();
}

int capture_child_waiters(CaptureChildWaitersCrash crash, int waiters = kCaptureChildWaiters) {
  capture_child_waiters_crash = crash;
  if (::pipe(capture_child_quiet_pipe) != 0 || ::pipe(capture_child_woke_pipe) != 0) return 7;
  capture_child_epoll = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event watch{};
  watch.events = EPOLLIN;
  if (capture_child_epoll < 0 ||
      ::epoll_ctl(capture_child_epoll, EPOLL_CTL_ADD, capture_child_quiet_pipe[0], &watch) != 0) {
    return 7;
  }
  std::atexit(capture_child_exit_handler);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 256u << 10);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  for (int i = 0; i < waiters; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, &attributes, capture_child_waiter,
                       reinterpret_cast<void*>(static_cast<std::uintptr_t>(i))) != 0) {
      return 7;
    }
  }
  capture_child_wait_for(capture_child_waiters_ready, waiters);
  pthread_t crasher;
  if (pthread_create(&crasher, &attributes, capture_child_waiters_crasher, nullptr) != 0) return 7;
  ::sleep(kCaptureChildWaitSeconds);
  capture_child_say_raw("main woke");
  // The crash was taken on: its thread ends the process.
  while (capture_child_waiters_taken_on) ::pause();
  return 0;
}

// ---- notification callbacks of many distinct functions ----

volatile int capture_child_notify_sink = 0;

// Distinct functions (their bodies differ, so none are folded into one).
template <int Index>
void capture_child_notify_noop(sigval) {
  capture_child_notify_sink = Index;
}
template <int... Index>
constexpr std::array<void (*)(sigval), sizeof...(Index)> capture_child_notify_noops(
    std::integer_sequence<int, Index...>) {
  return {&capture_child_notify_noop<Index>...};
}
constexpr auto kCaptureChildNotifyNoops = capture_child_notify_noops(std::make_integer_sequence<int, 256>());

__attribute__((noinline)) void capture_child_notify_crash(sigval) {
  capture_child_say_raw("crashing");
  capture_child_store_null();
}

int capture_child_notify_crash_at(int n) {
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD;
  for (void (*noop)(sigval) : kCaptureChildNotifyNoops) {
    if (platform::kernel::notify_trampolines_bound() + 1 >= static_cast<std::size_t>(n)) break;
    event.sigev_notify_function = noop;
    timer_t timer{};
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0 || ::timer_delete(timer) != 0) return 7;
  }
  if (platform::kernel::notify_trampolines_bound() + 1 != static_cast<std::size_t>(n)) return 6;
  std::printf("bound %d\n", n);
  capture_child_say("ready");
  if (!capture_child_start_timer(capture_child_notify_crash)) return 7;
  for (;;) ::pause();
}

// Modes of this round; -1 for any other.
int capture_child_run_round(const std::string& mode) {
  if (mode == "fork-crash" || mode == "early-fork-crash") return capture_child_fork_crash(false);
  if (mode == "vfork-crash") return capture_child_fork_crash(true);
  if (mode == "recover-later") {
    capture_child_say("ready");
    *static_cast<volatile int*>(capture_child_guard_page) = 1;  // recorded, then recovered
    capture_child_say("recovered");
    ::raise(SIGBUS);
    std::thread other([] { asm volatile("ud2"); });
    other.join();
    capture_child_say("went on");
    return 0;
  }
  if (mode == "many-threads") {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256u << 10);
    for (int i = 0; i < kCaptureChildManyThreads; ++i) {
      pthread_t thread;
      if (pthread_create(&thread, &attributes, capture_child_many_thread, nullptr) != 0) return 7;
    }
    capture_child_wait_for(capture_child_many_ready, kCaptureChildManyThreads);
    pthread_t crasher;
    if (pthread_create(&crasher, &attributes, capture_child_many_crasher, nullptr) != 0) return 7;
    pthread_join(crasher, nullptr);
    return 9;
  }
  if (mode == "early") {
    capture_child_say("ready");
    capture_child_store_null();
    return 9;
  }
  if (mode == "own-altstack") {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 1u << 20);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, capture_child_small_altstack_overflow, nullptr) != 0) return 7;
    pthread_join(thread, nullptr);
    return 9;
  }
  if (mode == "waiters") {
    return capture_child_waiters(CaptureChildWaitersCrash::fault, kCaptureChildWaitersBeyondTheRecord);
  }
  if (mode == "waiters-throw") return capture_child_waiters(CaptureChildWaitersCrash::cpp_exception);
  if (mode == "waiters-raise") return capture_child_waiters(CaptureChildWaitersCrash::foundation_exception);
  if (mode == "waiters-mach") return capture_child_waiters(CaptureChildWaitersCrash::mach_exception);
  if (mode == "waiters-recover") return capture_child_waiters(CaptureChildWaitersCrash::fault);
  if (mode == "waiters-throw-foreign") return capture_child_waiters(CaptureChildWaitersCrash::cpp_exception);
  if (mode == "waiters-mach-recover") return capture_child_waiters(CaptureChildWaitersCrash::mach_exception);
  if (mode == "waiters-ignored-segv") return capture_child_waiters(CaptureChildWaitersCrash::fault);
  if (mode == "waiters-ignored-abort") return capture_child_waiters(CaptureChildWaitersCrash::abort);
  if (mode == "ignored-sent") {
    ::raise(SIGSEGV);
    ::kill(::getpid(), SIGBUS);
    ::sigqueue(::getpid(), SIGTRAP, sigval{});
    capture_child_say("went on");
    capture_child_store_null();
    return 9;
  }
  if (mode.rfind("notify-crash-", 0) == 0) return capture_child_notify_crash_at(std::atoi(mode.c_str() + 13));
  if (mode == "park-unreached") {
    capture_child_recorder.store(platform::kernel::current_thread_id());
    crash::CLSFileSetWriteFunction(&capture_child_slow_write);
    std::thread parker([] {
      sigset_t suspension;
      sigemptyset(&suspension);
      sigaddset(&suspension, platform::kernel::suspend_signal());
      pthread_sigmask(SIG_BLOCK, &suspension, nullptr);
      while (!capture_child_crash_claimed()) {
      }
      capture_child_parker_faulted.store(1);
      capture_child_store_null();
    });
    capture_child_say("ready");
    __builtin_trap();
  }
  return -1;
}

int capture_child_run(const std::string& mode) {
  if (mode == "two-null" || mode == "two-abort") {
    const bool abort = mode == "two-abort";
    capture_child_say("ready");
    auto body = [abort] {
      capture_child_meet();
      if (abort) std::abort();
      capture_child_store_null();
    };
    std::thread first(body);
    std::thread second(body);
    first.join();
    second.join();
    return 9;
  }
  if (mode == "throw-and-fault") {
    capture_child_say("ready");
    std::thread thrower([] {
      capture_child_meet();
      throw std::runtime_error("thrown beside a fault");
    });
    std::thread faulter([] {
      capture_child_meet();
      capture_child_store_null();
    });
    thrower.join();
    faulter.join();
    return 9;
  }
  if (mode == "uncaught") {
    capture_child_say("ready");
    throw std::runtime_error("nobody caught it");
  }
  if (mode == "ping-pong" || mode == "direct") {
    // CAPTURE_CHILD_ON_MAIN: on the main thread instead, for measuring by hand.
    if (std::getenv("CAPTURE_CHILD_ON_MAIN")) {
      capture_child_overflow(mode == "ping-pong" ? const_cast<std::string*>(&mode) : nullptr);
      return 8;
    }
    return capture_child_overflow_thread(mode == "ping-pong");
  }
  if (mode == "thread-overflow") {
    std::thread overflow([] {
      capture_child_say("ready");
      std::printf("%d\n", capture_child_recurse_wide(0));
    });
    overflow.join();
    return 9;
  }
  if (mode == "dlopen") return capture_child_enter_module();
  if (mode == "null-call") {
    capture_child_call_null();
    return 9;
  }
  if (mode == "emfile") {
    rlimit limit{256, 256};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    capture_child_say("ready");
    while (::open("/dev/null", O_RDONLY) >= 0) {
    }
    capture_child_store_null();
    return 9;
  }
  if (mode == "recover-then-abort") {
    capture_child_say("ready");
    *static_cast<volatile int*>(capture_child_guard_page) = 1;  // recorded, then recovered
    capture_child_say("recovered");
    std::thread aborter([] { std::abort(); });
    aborter.join();
    return 9;
  }
  if (mode == "stderr-held" || mode == "stderr-held-foreign") {
    std::atomic<int> locked{0};
    std::thread holder([&locked] {
      ::flockfile(stderr);
      locked.store(1);
      while (!capture_child_crash_claimed()) {
      }
      capture_child_store_null();
    });
    capture_child_wait_for(locked, 1);
    capture_child_say("ready");
    throw std::runtime_error("thrown while stderr is held");
  }
  if (mode == "leaf" || mode == "framed" || mode == "callback-direct" || mode == "callback-indirect") {
    capture_child_call_without_info(mode == "leaf" ? 0 : mode == "framed" ? 1 : mode == "callback-direct" ? 2 : 3);
    return 9;
  }
  if (const int result = capture_child_run_round(mode); result >= 0) return result;
  if (mode == "deep-threads") {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 16u << 20);
    for (int i = 0; i < kCaptureChildDeepThreads; ++i) {
      pthread_t thread;
      if (pthread_create(&thread, &attributes, capture_child_deep_thread, nullptr) != 0) return 7;
    }
    capture_child_wait_for(capture_child_deep_ready, kCaptureChildDeepThreads);
    capture_child_say("ready");
    capture_child_store_null();
    return 9;
  }
  if (mode == "name-unreadable" || mode == "name-cut") return capture_child_damaged_name(mode == "name-cut");
  if (mode == "timer-overflow") {
    if (!capture_child_start_timer(capture_child_timer_overflows)) return 7;
    for (;;) ::pause();
  }
  if (mode == "notify-alt") {
    if (!capture_child_start_timer(capture_child_timer_reports)) return 7;
    capture_child_wait_for(capture_child_notified, 1);
    const std::string name = "/capture-child-" + std::to_string(::getpid());
    mq_attr attributes{};
    attributes.mq_maxmsg = 1;
    attributes.mq_msgsize = 8;
    const mqd_t queue = ::mq_open(name.c_str(), O_CREAT | O_RDWR, 0600, &attributes);
    if (queue == static_cast<mqd_t>(-1)) {
      capture_child_say("mq unavailable");
      return 0;
    }
    ::mq_unlink(name.c_str());
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD;
    event.sigev_notify_function = capture_child_mq_reports;
    if (::mq_notify(queue, &event) != 0 || ::mq_send(queue, "x", 1, 0) != 0) return 7;
    capture_child_wait_for(capture_child_notified, 2);
    return 0;
  }
  if (mode == "detached-burst" || mode == "detached-burst-mapped") {
    if (mode == "detached-burst-mapped") platform::kernel::limit_start_slots_for_testing(0);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    int made = 0;
    while (made < kCaptureChildBurst) {
      pthread_t thread;
      const int result = pthread_create(&thread, &attributes, capture_child_burst_thread, nullptr);
      if (result == EAGAIN) {
        std::this_thread::yield();  // too many alive at once: let some end
        continue;
      }
      if (result != 0) return 7;
      ++made;
    }
    capture_child_wait_for(capture_child_burst_done, made);
    std::printf("alt %d of %d\n", capture_child_burst_with.load(), made);
    return 0;
  }
  return 5;
}

}  // namespace

namespace {

bool capture_child_handlers_in() {
  struct sigaction current{};
  return ::sigaction(SIGSEGV, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
         current.sa_sigaction == &crash::CLSSignalHandler;
}

// Set-up held in its hook: two threads fault once the handlers are in,
// before the context is initialised.
int capture_child_setup_two_null(const crash::CLSContextInitConfig& config) {
  static std::atomic<int> never{0};
  crash::CLSContextSetSetupHookForTesting([] { never.wait(0); });  // held for good
  std::thread([&config] { crash::CLSContextInitialize(&config); }).detach();
  while (!capture_child_handlers_in()) std::this_thread::yield();
  if (crash::CLSContextIsInitialized()) return 10;
  capture_child_say("ready");
  std::thread first([] {
    capture_child_meet();
    capture_child_store_null();
  });
  std::thread second([] {
    capture_child_meet();
    capture_child_store_null();
  });
  first.join();
  second.join();
  return 9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  if (mode == "uncaught") ::signal(SIGABRT, capture_child_earlier_abort);
  if (mode == "stderr-held-foreign") std::set_terminate(capture_child_stderr_terminate);
  if (mode == "recover-then-abort" || mode == "recover-later") capture_child_install_recovering_segv();
  if (mode == "waiters-recover" || mode == "waiters-mach-recover") {
    capture_child_install_recovering_segv();
    capture_child_waiters_taken_on = true;
  }
  if (mode == "waiters-throw-foreign") {
    std::set_terminate(capture_child_foreign_terminate);
    capture_child_waiters_taken_on = true;
  }
  if (mode == "waiters-ignored-segv") ::signal(SIGSEGV, SIG_IGN);
  if (mode == "waiters-ignored-abort") ::signal(SIGABRT, SIG_IGN);
  if (mode == "ignored-sent") {
    for (const int ignored : {SIGSEGV, SIGBUS, SIGTRAP}) ::signal(ignored, SIG_IGN);
  }
  if (mode == "recover-later") {
    capture_child_install_earlier(SIGBUS, capture_child_earlier_bus);
    capture_child_install_earlier(SIGILL, capture_child_earlier_ill);
  }
  platform::testing::TempDevice device("capture-child");
  if (!device.boot()) return 3;
  crash::CLSContextInitConfig config;
  config.rootPath = argv[2];
  if (mode.rfind("waiters", 0) == 0) config.delegate = &capture_child_callback;
  if (mode == "setup-two-null") return capture_child_setup_two_null(config);
  if (!crash::CLSContextInitialize(&config)) return 4;
  // Right after set-up: the image queue may still be writing its lines.
  if (mode == "early" || mode == "early-fork-crash") return capture_child_run(mode);
  while (!crash::CLSContextIsInitialized()) ::usleep(1000);
  if (mode == "image-held" || mode == "image-cut") return capture_child_image_held_crash(argv[2], mode == "image-cut");
  return capture_child_run(mode);
}
