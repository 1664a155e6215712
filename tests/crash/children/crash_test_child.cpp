// Child process of the crash tests: boots a device, sets up the crash-time
// context in the given report folder and then does what its mode says.
//   crash_test_child protected-write <report-folder>
//   crash_test_child throw-<kind> <report-folder>   an uncaught exception:
//     runtime_error, int, cstring, string, bad_alloc, foundation (30 return
//     addresses, escaping application_main), test-exception, callback (a
//     runtime_error whose crash callback faults)
//   crash_test_child mach-twice <report-folder>   an injected EXC_BAD_ACCESS
//     ("first <return code>"), then a second one sent to the server's port
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "crash/capture/context.h"
#include "crash/capture/exception.h"
#include "crash/capture/setup.h"
#include "platform/foundation/exception.h"
#include "platform/kernel/exception_ports.h"
#include "platform/kernel/threads.h"
#include "platform/os/system.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/temp_device.h"
#include "platform/ui/application.h"

namespace {

// A load hook of application_main: the exception escapes it.
void crash_test_child_raise_foundation() {
  platform::foundation::Exception exception("ChildException", "thirty frames");
  for (std::uintptr_t i = 0; i < 30; ++i) exception.call_stack_return_addresses.push_back(0x1000 + 16 * i);
  throw exception;
}

void crash_test_child_uncaught(const platform::foundation::Exception& exception) {
  std::printf("uncaught %s\n", exception.name.c_str());
  std::fflush(stdout);
}

// The crash callback: says so, then faults.
class CrashTestChildFaultingCallback : public crash::CLSCrashCallbackTarget {
 public:
  // A plain null store: the sanitizer's own check would end the child first.
  __attribute__((no_sanitize("undefined"))) void deliverCrashDelegateCallback() override {
    std::printf("callback\n");
    std::fflush(stdout);
    *static_cast<volatile int*>(nullptr) = 1;
  }
};

[[noreturn]] void crash_test_child_throw(const std::string& kind, int argc, char** argv) {
  platform::kernel::set_current_thread_name("thrower");
  std::printf("ready\n");
  std::fflush(stdout);
  if (kind == "runtime_error" || kind == "callback") throw std::runtime_error("it ran out");
  if (kind == "int") throw 42;
  if (kind == "cstring") throw "a C string";
  if (kind == "string") throw std::string("a standard string");
  if (kind == "bad_alloc") throw std::bad_alloc();
  if (kind == "test-exception") crash::CLSExceptionRaiseTestException();
  if (kind == "foundation") {
    platform::foundation::set_uncaught_exception_handler(crash_test_child_uncaught);
    const platform::rt::LoadHook hooks[] = {{0, "raise", crash_test_child_raise_foundation}};
    platform::ui::MainOptions options;
    options.load_hooks = hooks;
    platform::ui::application_main(argc, argv, options);
  }
  std::exit(6);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  platform::testing::TempDevice device("crash-child");
  if (!device.boot()) return 3;
  crash::CLSContextInitConfig config;
  config.rootPath = argv[2];
  static CrashTestChildFaultingCallback faulting;
  if (mode == "throw-callback") config.delegate = &faulting;
  if (!crash::CLSContextInitialize(&config)) return 4;
  while (!crash::CLSContextIsInitialized()) ::usleep(1000);
  if (mode == "mach-twice") {
    const std::int64_t codes[] = {1, 0xdead};
    const int first =
        platform::kernel::raise_exception_for_testing(platform::kernel::current_thread_id(), 1, codes);
    std::printf("first %d\n", first);
    std::fflush(stdout);
    const int second = platform::kernel::raise_exception_for_testing(
        platform::kernel::current_thread_id(), 1, codes, platform::kernel::task_self(),
        crash::_clsContext.readonly->machException.port);
    std::printf("second %d\n", second);
    return 0;
  }
  if (mode.rfind("throw-", 0) == 0) crash_test_child_throw(mode.substr(6), argc, argv);
  if (mode == "protected-write") {
    std::printf("ready\n");
    std::fflush(stdout);
    // The read-only context is write-protected now: this store faults.
    *const_cast<volatile std::uint8_t*>(&crash::_clsContext.readonly->debuggerAttached) = 7;
    std::printf("survived\n");
    return 0;
  }
  return 5;
}
