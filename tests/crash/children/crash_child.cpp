// Child process of the crash table: boots the simulated device on a temporary
// device folder, sets up crash reporting in the report folder given, starts
// named threads and then faults as its scenario says.
//
//   crash_child <report-folder> <scenario> [--debugger] [--init-twice]
//               [--hold-malloc] [--hold-loader] [--hold-stderr] [--bench-page=<fd>]
//               [--crashed-before] [--callback-allocates]
//   crash_child symbolicate <report-folder>
//   crash_child controller <device-folder> <bundle-folder> <disabled|callback|quiet>
//
// The symbolicate mode processes a report folder that an earlier crash_child
// left, as a later launch would: the same executable is loaded, so the
// crashed run's images match by UUID. It exits 0 once processed, 11 when the
// folder is no report.
//
// The controller mode boots the given device and bundle and starts the crash
// reporting controller with a delegate of its own: "disabled" turns reporting
// off in its settings, "callback" asks for the crash callback (which writes
// "detectedCrash"), "quiet" does not. It writes "root <crash data root>" and
// "started <0|1> <current report folder>", then stores through a null pointer
// on the main thread.
//
// Before the fault it writes one line to standard output:
//   ready main=<tid> crash=<tid> sleepers=<tid>,<tid>,<tid> blocker=<tid>
//         queue=<tid> fn=<hex> size=<n> callers=<hex>,<hex>,<hex>
// (crash is 0 when a pool thread faults), then "crasher <tid>" from the
// thread about to fault. The sleepers are named "sleeper-one", `q"x` and a
// 40-byte name; "blocker" blocks the suspension signal; the queue thread
// sleeps inside a block of "com.test.crash-child.sleeping". The crash callback
// writes "callback".
//
// Scenarios: null (worker "w-crash"), namespaced (main, in the C++ function
// crash_child_symbols::crash_child_fault_in_namespace(bool)), overflow-pool, overflow-main, bus,
// divide, trap, abort, raise, int3, module, sort, foreign (a SIGSEGV handler
// set before set-up writes "marker" and exits with 42), callback (the crash
// callback faults again), direct (the main thread calls the handler itself
// with SIGSEGV and neither signal information nor context), check (a foreign
// SIGSEGV handler, then the handler check; exits 0), bench (the crash
// benchmark's: four threads sleeping 20 calls deep, a null store on main,
// stamps on the page of the inherited memfd <fd>, no ready line), allocator
// (main stores through null inside the allocator: holding the allocator's
// lock, as a fault in malloc does).
//
// --callback-allocates: the crash callback allocates after writing
// "callback" (plain builds: malloc, behind the allocator's lock; sanitizer
// builds, whose allocator is the sanitizer's: it takes that lock itself)
// and writes "callback returned" if that ever returns.
//
// The hold flags have helper threads take, after the ready line and before
// the fault, the allocator's lock (plain builds: malloc, calloc, realloc and
// free go to glibc's __libc_* behind crash_child_allocator_lock), the dynamic
// loader's lock (blocked inside a dl_iterate_phdr callback) and stderr's
// stream lock, and keep them.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "crash/capture/context.h"
#include "crash/capture/setup.h"
#include "crash/capture/signals.h"
#include "crash/reports/crash_reporting_controller.h"
#include "crash/reports/file_manager.h"
#include "crash/reports/internal_report.h"
#include "crash/reports/process_report.h"
#include "crash/reports/settings.h"
#include "crash/reports/symbol_resolver.h"
#include "kits/host/divivi.h"
#include "platform/dispatch/queue.h"
#include "platform/kernel/loader.h"
#include "platform/kernel/threads.h"
#include "platform/sim/sim.h"
#include "platform/testing/temp_device.h"
#include "tests/crash/children/crash_bench_page.h"
#include "tests/crash/children/crash_bench_scenario.h"
#include "tests/crash/children/crash_child_faults.h"

// ---- the allocator behind a lock (plain builds) -------------------------------
extern "C" {

__attribute__((visibility("default"))) pthread_mutex_t crash_child_allocator_lock = PTHREAD_MUTEX_INITIALIZER;

}  // extern "C"

#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void __libc_free(void* pointer);

void* malloc(std::size_t size) {
  pthread_mutex_lock(&crash_child_allocator_lock);
  void* result = __libc_malloc(size);
  pthread_mutex_unlock(&crash_child_allocator_lock);
  return result;
}
void* calloc(std::size_t count, std::size_t size) {
  pthread_mutex_lock(&crash_child_allocator_lock);
  void* result = __libc_calloc(count, size);
  pthread_mutex_unlock(&crash_child_allocator_lock);
  return result;
}
void* realloc(void* pointer, std::size_t size) {
  pthread_mutex_lock(&crash_child_allocator_lock);
  void* result = __libc_realloc(pointer, size);
  pthread_mutex_unlock(&crash_child_allocator_lock);
  return result;
}
void free(void* pointer) {
  pthread_mutex_lock(&crash_child_allocator_lock);
  __libc_free(pointer);
  pthread_mutex_unlock(&crash_child_allocator_lock);
}
}  // extern "C"
#endif

extern "C" {

void* crash_child_return_addresses[3];
volatile char* crash_child_bus_target = nullptr;

namespace {
volatile int* volatile crash_child_null = nullptr;
volatile int crash_child_zero = 0;
volatile int crash_child_one = 1;
volatile int crash_child_sink = 0;
volatile bool crash_child_recurse_stop = false;
}  // namespace

__attribute__((noinline)) void crash_child_inner(CrashChildFault fault, bool dry) {
  crash_child_return_addresses[1] = __builtin_return_address(0);
  fault(dry);
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) void crash_child_outer(CrashChildFault fault, bool dry) {
  crash_child_return_addresses[2] = __builtin_return_address(0);
  crash_child_inner(fault, dry);
  asm volatile("" ::: "memory");
}

// The one call site of the chain, so the dry run announces the very return
// addresses the fault's stack holds (the outer caller's included).
__attribute__((noinline)) static void crash_child_run_chain(CrashChildFault fault, bool dry) {
  crash_child_outer(fault, dry);
  asm volatile("" ::: "memory");
}

#define CRASH_CHILD_FAULT __attribute__((noinline, no_sanitize("undefined")))

CRASH_CHILD_FAULT void crash_child_fault_null(bool dry) {
  crash_child_return_addresses[0] = __builtin_return_address(0);
  if (dry) return;
  *crash_child_null = 1;
  asm volatile("" ::: "memory");
}

CRASH_CHILD_FAULT void crash_child_fault_divide(bool dry) {
  crash_child_return_addresses[0] = __builtin_return_address(0);
  if (dry) return;
  crash_child_sink = crash_child_one / crash_child_zero;
  asm volatile("" ::: "memory");
}

// Kept in one piece: the optimiser would move the trap, a noreturn path, into
// a separate ".cold" part outside the function's announced range.
CRASH_CHILD_FAULT __attribute__((optimize("no-reorder-blocks-and-partition"))) void crash_child_fault_trap(bool dry) {
  crash_child_return_addresses[0] = __builtin_return_address(0);
  if (dry) return;
  __builtin_trap();
}

CRASH_CHILD_FAULT void crash_child_fault_int3(bool dry) {
  crash_child_return_addresses[0] = __builtin_return_address(0);
  if (dry) return;
  asm volatile("int3" ::: "memory");
  asm volatile("" ::: "memory");
}

CRASH_CHILD_FAULT void crash_child_fault_bus(bool dry) {
  crash_child_return_addresses[0] = __builtin_return_address(0);
  if (dry) return;
  crash_child_bus_target[0] = 1;
  asm volatile("" ::: "memory");
}

CRASH_CHILD_FAULT void crash_child_fault_abort(bool dry) {
  crash_child_return_addresses[0] = __builtin_return_address(0);
  if (dry) return;
  std::abort();
}

CRASH_CHILD_FAULT void crash_child_fault_raise(bool dry) {
  crash_child_return_addresses[0] = __builtin_return_address(0);
  if (dry) return;
  ::raise(SIGSEGV);
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) int crash_child_recurse(int depth) {
  volatile char pad[256];
  pad[0] = static_cast<char>(depth);
  if (crash_child_recurse_stop) return pad[0];
  const int below = crash_child_recurse(depth + 1);
  return below + pad[0];
}

// A handler of the application's own, set before crash reporting.
__attribute__((visibility("default"))) void crash_child_foreign_handler(int, siginfo_t*, void*) {
  static const char marker[] = "marker\n";
  (void)!::write(1, marker, sizeof marker - 1);
  ::_exit(42);
}

static void (*crash_child_module_function)(bool) = nullptr;

CRASH_CHILD_FAULT void crash_child_fault_direct(bool dry) {
  crash_child_return_addresses[0] = __builtin_return_address(0);
  if (dry) return;
  crash::CLSSignalHandler(SIGSEGV, nullptr, nullptr);
  asm volatile("" ::: "memory");
}

// A fault inside the allocator, which holds its lock meanwhile.
CRASH_CHILD_FAULT void crash_child_fault_in_allocator(bool dry) {
  crash_child_return_addresses[0] = __builtin_return_address(0);
  if (dry) return;
  pthread_mutex_lock(&crash_child_allocator_lock);
  *crash_child_null = 3;
  asm volatile("" ::: "memory");
}

CRASH_CHILD_FAULT void crash_child_fault_module(bool dry) {
  crash_child_return_addresses[0] = __builtin_return_address(0);
  crash_child_module_function(dry);
  asm volatile("" ::: "memory");
}

}  // extern "C"

// A C++ function in a namespace, exported: symbolication names it demangled.
namespace crash_child_symbols {

CRASH_CHILD_FAULT void crash_child_fault_in_namespace(bool dry) {
  crash_child_return_addresses[0] = __builtin_return_address(0);
  if (dry) return;
  *crash_child_null = 2;
  asm volatile("" ::: "memory");
}

}  // namespace crash_child_symbols

namespace {

[[noreturn]] void crash_child_sleep_forever() {
  for (;;) ::pause();
}

void crash_child_write(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(1, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Without allocating: the allocator's lock may be held by now.
void crash_child_announce_crasher() {
  char line[32] = "crasher ";
  char digits[16];
  int n = 0;
  for (unsigned long tid = static_cast<unsigned long>(platform::kernel::current_thread_id()); n == 0 || tid;
       tid /= 10) {
    digits[n++] = static_cast<char>('0' + tid % 10);
  }
  std::size_t at = 8;
  while (n > 0) line[at++] = digits[--n];
  line[at++] = '\n';
  (void)!::write(1, line, at);
}

// Helper threads that take a lock on request and keep it. A new thread's
// start allocates (its thread-local state), so each holder counts itself
// started before any lock is taken.
std::atomic<int> crash_child_hold_request{0};
std::atomic<int> crash_child_holding{0};

void crash_child_wait_for_hold_request(std::latch& started) {
  started.count_down();
  while (crash_child_hold_request.load() == 0) ::sched_yield();
}

int crash_child_hold_loader(struct dl_phdr_info*, std::size_t, void*) {
  crash_child_holding.fetch_add(1);
  crash_child_sleep_forever();
  return 0;
}

// Start and size of the exported symbol holding `address`.
bool crash_child_symbol(const void* address, std::uintptr_t* start, std::size_t* size) {
  Dl_info info{};
  void* entry = nullptr;
  if (::dladdr1(address, &info, &entry, RTLD_DL_SYMENT) == 0 || !entry) return false;
  const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
  *start = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
  *size = symbol->st_size;
  return true;
}

std::string crash_child_hex(std::uintptr_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(value));
  return text;
}

// The crash benchmark's shared page ("bench" scenario only).
crash_bench::Page* crash_child_bench_page = nullptr;

// An allocation as the crash callback makes one.
__attribute__((noinline)) void crash_child_allocate() {
#if defined(__SANITIZE_ADDRESS__)
  pthread_mutex_lock(&crash_child_allocator_lock);
#endif
  void* volatile block = std::malloc(64);
#if defined(__SANITIZE_ADDRESS__)
  pthread_mutex_unlock(&crash_child_allocator_lock);
#endif
  std::free(block);
}

class CrashChildCallback : public crash::CLSCrashCallbackTarget {
 public:
  CrashChildCallback(bool fault, bool allocate) : fault_(fault), allocate_(allocate) {}
  void deliverCrashDelegateCallback() override {
    if (crash_child_bench_page) crash_bench::stamp_callback(crash_child_bench_page);
    crash_child_write("callback\n");
    if (fault_) crash_child_fault_null(false);
    if (allocate_) {
      crash_child_allocate();
      crash_child_write("callback returned\n");
    }
  }

 private:
  bool fault_;
  bool allocate_;
};


// The crash benchmark's scene: four threads sleeping 20 calls deep, then a
// null store on main, stamped on the benchmark's page just before.
int crash_child_bench(const std::string& reports, int pageFd) {
  crash_child_bench_page = crash_bench::map_page(pageFd);
  if (!crash_child_bench_page) return 9;
  crash_bench::start_deep_sleepers(4, 20);
  const std::string log = reports + "/sdk.log";
  crash_bench::stamp_fault(crash_child_bench_page, log.c_str());
  crash_child_fault_null(false);
  return 10;
}

struct CrashChildScenario {
  const char* name;
  CrashChildFault fault;
  const void* reported;  // the function whose range holds the crashed pc
  enum Where { main, worker, pool } where;
};

}  // namespace

// Processes the report folder as the next launch would.
int crash_child_symbolicate(const std::string& folder) {
  const auto report = crash::CLSInternalReport::reportWithPath(folder);
  if (!report) return 11;
  auto operation =
      std::make_shared<crash::CLSProcessReportOperation>(report, std::make_shared<crash::CLSSymbolResolver>());
  operation->start();
  return 0;
}

namespace {

class CrashChildControllerDelegate : public crash::CLSCrashReportingControllerDelegate {
 public:
  explicit CrashChildControllerDelegate(std::string scenario) : scenario_(std::move(scenario)) {}
  std::optional<std::string> APIKeyForCrashReportingController(crash::CLSCrashReportingController&) override {
    return std::string("crash-child-api-key");
  }
  std::optional<std::string> installIDForCrashReportingController(crash::CLSCrashReportingController&) override {
    return std::string("crash-child-install");
  }
  bool isFirstInstallForCrashReportingController(crash::CLSCrashReportingController&) override { return false; }
  std::shared_ptr<const crash::CLSSettings> settingsForCrashReportingController(
      crash::CLSCrashReportingController&) override {
    if (scenario_ != "disabled") return std::make_shared<const crash::CLSSettings>(std::nullopt);
    return std::make_shared<const crash::CLSSettings>(
        platform::foundation::Dict{{"features", platform::foundation::Dict{{"collect_reports", false}}}});
  }
  bool reportingControllerCanUseBackgroundSessions(crash::CLSCrashReportingController&) override { return false; }
  bool reportingControllerMustInformDelegateOfReports(crash::CLSCrashReportingController&) override { return true; }
  void reportingControllerDidDetectReportForLastExecution(crash::CLSCrashReportingController&,
                                                          const std::shared_ptr<crash::CLSInternalReport>&,
                                                          std::function<void(bool)>) override {}
  void reportingControllerInternalDidDetectReportForLastExecution(
      crash::CLSCrashReportingController&, const std::shared_ptr<crash::CLSInternalReport>&) override {}
  bool reportingControllerEnsureDeliveryOfUnixSignal(crash::CLSCrashReportingController&, int) override {
    return false;
  }
  bool shouldInstallCrashCallback() override { return scenario_ == "callback"; }
  void detectedCrash() override {
    static const char line[] = "detectedCrash\n";
    (void)!::write(1, line, sizeof line - 1);
  }

 private:
  std::string scenario_;
};

int crash_child_controller(const std::string& device, const std::string& bundle, const std::string& scenario) {
  if (!platform::sim::boot(device, bundle, platform::os::BootOptions{})) return 3;
  static auto delegate = std::make_shared<CrashChildControllerDelegate>(scenario);
  static auto fileManager = std::make_shared<crash::CLSFileManager>();
  static auto controller = crash::CLSCrashReportingController::initWithFileManager(fileManager, delegate);
  const std::uint64_t mark = crash::CLSProfilingMark();
  const bool started = controller->startWithProfilingMark(mark, std::nullopt);
  const auto folder =
      fileManager->activePath() + "/" + kits::Divivi::sharedSDK()->executionIdentifier();
  crash_child_write("root " + fileManager->rootPath() + "\n");
  crash_child_write(std::string("started ") + (started ? "1 " : "0 ") + folder + "\n");
  crash_child_fault_null(false);
  return 12;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "symbolicate") == 0) return crash_child_symbolicate(argv[2]);
  if (argc == 5 && std::strcmp(argv[1], "controller") == 0) return crash_child_controller(argv[2], argv[3], argv[4]);
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <report-folder> <scenario> [--debugger] [--init-twice]\n", argv[0]);
    return 2;
  }
  const std::string reports = argv[1];
  const std::string scenario = argv[2];
  bool debugger = false;
  bool init_twice = false;
  bool hold_malloc = false, hold_loader = false, hold_stderr = false;
  int bench_page = -1;
  bool crashed_before = false;
  bool callback_allocates = false;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--callback-allocates") == 0) callback_allocates = true;
    if (std::strcmp(argv[i], "--debugger") == 0) debugger = true;
    if (std::strcmp(argv[i], "--init-twice") == 0) init_twice = true;
    if (std::strcmp(argv[i], "--hold-malloc") == 0) hold_malloc = true;
    if (std::strcmp(argv[i], "--hold-loader") == 0) hold_loader = true;
    if (std::strcmp(argv[i], "--hold-stderr") == 0) hold_stderr = true;
    if (std::strncmp(argv[i], "--bench-page=", 13) == 0) bench_page = std::atoi(argv[i] + 13);
    if (std::strcmp(argv[i], "--crashed-before") == 0) crashed_before = true;
  }

  platform::testing::TempDevice device("crash-child");
  platform::os::BootOptions options;
  platform::os::DeviceProfile profile;
  profile.debugger_attached = debugger;
  options.profile = profile;
  if (!platform::sim::boot(device.device(), device.bundle(), options)) return 3;

  if (scenario == "foreign") {
    struct sigaction action{};
    action.sa_sigaction = &crash_child_foreign_handler;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &action, nullptr);
  }

  static CrashChildCallback callback(scenario == "callback", callback_allocates);
  crash::CLSContextInitConfig config;
  config.rootPath = reports.c_str();
  config.sessionId = "crash-child-session";
  config.delegate = &callback;
  for (int round = 0; round < (init_twice ? 2 : 1); ++round) {
    if (!crash::CLSContextInitialize(&config)) return 4;
    while (!crash::CLSContextIsInitialized()) ::usleep(1000);
  }

  if (scenario == "bench") return crash_child_bench(reports, bench_page);
  // As an earlier recorded crash would have (the exception path's).
  if (crashed_before) crash::CLSContextMarkAndCheckIfCrashed();

  if (scenario == "check") {
    struct sigaction action{};
    action.sa_sigaction = &crash_child_foreign_handler;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &action, nullptr);
    crash::CLSSignalCheckHandlers();
    std::fflush(stderr);
    return 0;
  }

  const CrashChildScenario scenarios[] = {
      {"null", crash_child_fault_null, reinterpret_cast<const void*>(&crash_child_fault_null),
       CrashChildScenario::worker},
      {"namespaced", crash_child_symbols::crash_child_fault_in_namespace,
       reinterpret_cast<const void*>(&crash_child_symbols::crash_child_fault_in_namespace), CrashChildScenario::main},
      {"overflow-pool", nullptr, reinterpret_cast<const void*>(&crash_child_recurse), CrashChildScenario::pool},
      {"overflow-main", nullptr, reinterpret_cast<const void*>(&crash_child_recurse), CrashChildScenario::main},
      {"bus", crash_child_fault_bus, reinterpret_cast<const void*>(&crash_child_fault_bus), CrashChildScenario::main},
      {"divide", crash_child_fault_divide, reinterpret_cast<const void*>(&crash_child_fault_divide),
       CrashChildScenario::main},
      {"trap", crash_child_fault_trap, reinterpret_cast<const void*>(&crash_child_fault_trap),
       CrashChildScenario::main},
      {"abort", crash_child_fault_abort, reinterpret_cast<const void*>(&crash_child_fault_abort),
       CrashChildScenario::main},
      {"raise", crash_child_fault_raise, reinterpret_cast<const void*>(&crash_child_fault_raise),
       CrashChildScenario::main},
      {"int3", crash_child_fault_int3, reinterpret_cast<const void*>(&crash_child_fault_int3),
       CrashChildScenario::main},
      {"module", crash_child_fault_module, nullptr, CrashChildScenario::main},
      {"sort", crash_child_sort_fault, reinterpret_cast<const void*>(&crash_child_sort_compare),
       CrashChildScenario::main},
      {"foreign", crash_child_fault_null, reinterpret_cast<const void*>(&crash_child_fault_null),
       CrashChildScenario::main},
      {"direct", crash_child_fault_direct, reinterpret_cast<const void*>(&crash_child_fault_direct),
       CrashChildScenario::main},
      {"callback", crash_child_fault_null, reinterpret_cast<const void*>(&crash_child_fault_null),
       CrashChildScenario::main},
      {"allocator", crash_child_fault_in_allocator, reinterpret_cast<const void*>(&crash_child_fault_in_allocator),
       CrashChildScenario::main},
  };
  const CrashChildScenario* chosen = nullptr;
  for (const auto& s : scenarios) {
    if (scenario == s.name) chosen = &s;
  }
  if (!chosen) return 5;
  const void* reported = chosen->reported;

  if (scenario == "module") {
    void* handle = platform::kernel::dlopen(CRASH_CHILD_MODULE, RTLD_NOW);
    if (!handle) return 6;
    crash_child_module_function = reinterpret_cast<void (*)(bool)>(::dlsym(handle, "crash_child_module_fault"));
    if (!crash_child_module_function) return 6;
    reported = reinterpret_cast<const void*>(crash_child_module_function);
    // The module's "load" line is written on the image queue; the crash
    // comes after it, as a crash long after a load would.
    if (auto images = crash::CLSContextBinaryImageQueue()) images->sync([] {});
  }
  if (scenario == "bus") {
    const std::string path = reports + "/bus.bin";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (fd < 0 || ::ftruncate(fd, 2 * page) != 0) return 7;
    void* map = ::mmap(nullptr, static_cast<std::size_t>(2 * page), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED || ::ftruncate(fd, 0) != 0) return 7;
    crash_child_bus_target = static_cast<volatile char*>(map) + page;
  }

  // The callers' return addresses of this very chain, from a dry run.
  if (chosen->fault) crash_child_run_chain(chosen->fault, true);
  std::uintptr_t fn = 0;
  std::size_t size = 0;
  if (!crash_child_symbol(reported, &fn, &size)) return 8;

  // The threads around the crash.
  constexpr int kSleepers = 3;
  const char* const sleeper_names[kSleepers] = {"sleeper-one", "q\"x", "sleeper-with-a-name-forty-bytes-long-ok!"};
  std::atomic<pid_t> sleeper_tids[kSleepers] = {};
  std::atomic<pid_t> blocker_tid{0}, queue_tid{0}, worker_tid{0};
  const int holders = int{hold_malloc} + int{hold_loader} + int{hold_stderr};
  std::latch started(kSleepers + 2 + (chosen->where == CrashChildScenario::worker ? 1 : 0) + holders);
  std::latch go(1);
  // The blocker comes first, so the threads listed after it show that a
  // thread without state costs only its own entry.
  std::thread([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, platform::kernel::suspend_signal());
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    platform::kernel::set_current_thread_name("blocker");
    blocker_tid = platform::kernel::current_thread_id();
    started.count_down();
    crash_child_sleep_forever();
  }).detach();
  for (int i = 0; i < kSleepers; ++i) {
    std::thread([&, i] {
      platform::kernel::set_current_thread_name(sleeper_names[i]);
      sleeper_tids[i] = platform::kernel::current_thread_id();
      started.count_down();
      crash_child_sleep_forever();
    }).detach();
  }
  static auto sleeping_queue = platform::dispatch::Queue::serial("com.test.crash-child.sleeping");
  sleeping_queue.async([&] {
    queue_tid = platform::kernel::current_thread_id();
    started.count_down();
    crash_child_sleep_forever();
  });
  std::thread worker;
  if (chosen->where == CrashChildScenario::worker) {
    worker = std::thread([&] {
      platform::kernel::ensure_alt_stack();
      platform::kernel::set_current_thread_name("w-crash");
      worker_tid = platform::kernel::current_thread_id();
      started.count_down();
      go.wait();
      crash_child_announce_crasher();
      crash_child_run_chain(chosen->fault, false);
    });
  }
  static std::atomic<bool> pool_go{false};
  if (chosen->where == CrashChildScenario::pool) {
    platform::dispatch::Queue::global().async([] {
      while (!pool_go.load()) ::sched_yield();
      crash_child_announce_crasher();
      crash_child_recurse(0);
    });
  }
  if (hold_malloc) {
    std::thread([&started] {
      crash_child_wait_for_hold_request(started);
      pthread_mutex_lock(&crash_child_allocator_lock);
      crash_child_holding.fetch_add(1);
      crash_child_sleep_forever();
    }).detach();
  }
  if (hold_loader) {
    std::thread([&started] {
      crash_child_wait_for_hold_request(started);
      ::dl_iterate_phdr(crash_child_hold_loader, nullptr);
    }).detach();
  }
  if (hold_stderr) {
    std::thread([&started] {
      crash_child_wait_for_hold_request(started);
      ::flockfile(stderr);
      crash_child_holding.fetch_add(1);
      crash_child_sleep_forever();
    }).detach();
  }
  started.wait();

  std::string ready = "ready main=" + std::to_string(platform::kernel::current_thread_id()) +
                      " crash=" + std::to_string(worker_tid.load()) + " sleepers=";
  for (int i = 0; i < kSleepers; ++i) ready += (i ? "," : "") + std::to_string(sleeper_tids[i].load());
  ready += " blocker=" + std::to_string(blocker_tid.load()) + " queue=" + std::to_string(queue_tid.load()) +
           " fn=" + crash_child_hex(fn) + " size=" + std::to_string(size) + " callers=";
  for (int i = 0; i < 3; ++i) {
    ready += (i ? "," : "") + crash_child_hex(reinterpret_cast<std::uintptr_t>(crash_child_return_addresses[i]));
  }
  crash_child_write(ready + "\n");
  ready = std::string();  // nothing below allocates: the locks may be held
  crash_child_hold_request.store(1);
  while (crash_child_holding.load() < holders) ::sched_yield();

  switch (chosen->where) {
    case CrashChildScenario::worker:
      go.count_down();
      worker.join();
      break;
    case CrashChildScenario::pool:
      pool_go.store(true);
      crash_child_sleep_forever();
    case CrashChildScenario::main:
      crash_child_announce_crasher();
      if (chosen->fault) {
        crash_child_run_chain(chosen->fault, false);
      } else {
        crash_child_recurse(0);
      }
      break;
  }
  crash_child_write("survived\n");
  ::_exit(0);  // the sleepers never end
}
