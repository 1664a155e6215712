// Child process of the facade tests: boots a device, starts the kit host
// with the crash kit as the app does, prints "ready <report folder>" and then
// ends through the facade.
//   divavozovid_child crash   the trap instruction (SIGILL)
//   divavozovid_child throw   the test exception, uncaught
//   divavozovid_child busy <what> <module>
//                             the trap, with a delegate whose crash method
//                             writes "delegate called", once another thread
//                             keeps busy ("crashing" comes first): it opens
//                             and closes <module> in a loop (two threads:
//                             plainly and through the loader) for "dlopen",
//                             logs to the system log in a loop for "log",
//                             prints to standard output (on /dev/null; the
//                             lines go to the standard output it had) for
//                             "printf", reads the facade's delegate and
//                             controller in a loop for "facade", or holds the
//                             runtime's table lock for writing for "runtime"
#include <dlfcn.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "crash/capture/context.h"
#include "crash/reports/divavozovid.h"
#include "crash/reports/divavozovid_delegate.h"
#include "crash/reports/file_manager.h"
#include "kits/answers/zideved.h"
#include "kits/host/divivi.h"
#include "platform/foundation/value.h"
#include "platform/kernel/loader.h"
#include "platform/os/syslog.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/temp_device.h"

namespace {

namespace rt = platform::rt;

// Where the child's lines go: standard output as the test sees it.
int g_lines = STDOUT_FILENO;

// One line in one call, without stdio (its lock may be held by a stopped thread).
void child_say(const char* text) {
  char end[] = "\n";
  iovec parts[2] = {{const_cast<char*>(text), std::strlen(text)}, {end, 1}};
  (void)!::writev(g_lines, parts, 2);
}

class ChildDelegate : public rt::Object {
 public:
  using rt::Object::Object;
};

std::atomic<long> g_busy_rounds{0};

// Keeps one of the process's locks busy from a thread of its own.
void child_start_busy(const std::string& what, const std::string& module) {
  if (what == "dlopen") {
    std::thread([module] {
      for (;;) {
        if (void* handle = ::dlopen(module.c_str(), RTLD_NOW)) ::dlclose(handle);
        g_busy_rounds.fetch_add(1);
      }
    }).detach();
    std::thread([module] {
      for (;;) {
        if (void* handle = platform::kernel::dlopen(module.c_str(), RTLD_NOW)) platform::kernel::dlclose(handle);
        g_busy_rounds.fetch_add(1);
      }
    }).detach();
  } else if (what == "log") {
    std::thread([] {
      for (;;) {
        platform::os::syslog::log(platform::os::syslog::info, "busy logging");
        g_busy_rounds.fetch_add(1);
      }
    }).detach();
  } else if (what == "runtime") {
    std::thread([] {
      platform::WriterLock hold(rt::detail::table_mutex());
      g_busy_rounds.store(1000);
      for (;;) ::pause();
    }).detach();
  } else if (what == "facade") {
    std::thread([] {
      auto shared = crash::Divavozovid::sharedInstance();
      for (;;) {
        if (shared->delegate() && shared->crashReportingController()) g_busy_rounds.fetch_add(1);
      }
    }).detach();
  } else if (what == "printf") {
    std::thread([] {
      for (long i = 0;; ++i) {
        std::printf("busy printing %ld %s\n", i, "and some more text to format");
        g_busy_rounds.fetch_add(1);
      }
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  namespace fd = platform::foundation;
  platform::testing::TempDevice device("divavozovid-child",
                                       {{"Divivi", fd::Dict{{"APIKey", "child-key"}, {"Kits", fd::Array{}}}}});
  if (!device.boot()) return 3;
  kits::register_runtime_classes();
  kits::register_answers_runtime_class();
  crash::register_runtime_classes();
  auto shared = crash::Divavozovid::sharedInstance();
  if (mode == "busy") {
    if (argc < 4) return 2;
    g_lines = ::dup(STDOUT_FILENO);
    std::fflush(stdout);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 6;
    rt::ClassBuilder<ChildDelegate> builder("ChildCrashDelegate", "NSObject");
    builder.method(crash::delegate_sel::didDetectCrash, [](ChildDelegate&, rt::Id) { child_say("delegate called"); });
    shared->setDelegate(builder.define().create());
  }
  kits::Divivi::with({platform::rt::Runtime::shared().find(crash::kDivavozovidClassName)});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!crash::CLSContextIsInitialized() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto controller = shared->crashReportingController();
  if (!controller || !crash::CLSContextIsInitialized()) return 4;
  const std::string ready =
      "ready " + controller->fileManager()->activePath() + "/" + kits::Divivi::sharedSDK()->executionIdentifier();
  child_say(ready.c_str());
  if (mode == "crash") shared->crash();
  if (mode == "throw") shared->throwException();
  if (mode == "busy") {
    child_start_busy(argv[2], argv[3]);
    while (g_busy_rounds.load() < 50) std::this_thread::yield();
    child_say("crashing");
    shared->crash();
  }
  return 5;
}
