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
//
// Before the fault it writes "ready" and, for the modes whose frames the test
// checks, "fn <hex start> <size>" of the function expected among the frames
// (the caller of the module's function, the caller of the null call;
// ENABLE_EXPORTS: dladdr1 finds its symbol).
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "crash/capture/context.h"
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

namespace {

void capture_child_earlier_abort(int) {
  static const char kLine[] = "earlier abort\n";
  (void)!::write(STDOUT_FILENO, kLine, sizeof kLine - 1);
  ::signal(SIGABRT, SIG_DFL);
  ::raise(SIGABRT);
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
  return 5;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  if (mode == "uncaught") ::signal(SIGABRT, capture_child_earlier_abort);
  platform::testing::TempDevice device("capture-child");
  if (!device.boot()) return 3;
  crash::CLSContextInitConfig config;
  config.rootPath = argv[2];
  if (!crash::CLSContextInitialize(&config)) return 4;
  while (!crash::CLSContextIsInitialized()) ::usleep(1000);
  return capture_child_run(mode);
}
