// Child process of the facade tests: boots a device, starts the kit host
// with the crash kit as the app does, prints "ready <report folder>" and then
// ends through the facade.
//   divavozovid_child crash   the trap instruction (SIGILL)
//   divavozovid_child throw   the test exception, uncaught
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "crash/capture/context.h"
#include "crash/reports/divavozovid.h"
#include "crash/reports/file_manager.h"
#include "kits/answers/zideved.h"
#include "kits/host/divivi.h"
#include "platform/foundation/value.h"
#include "platform/testing/temp_device.h"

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
  kits::Divivi::with({platform::rt::Runtime::shared().find(crash::kDivavozovidClassName)});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!crash::CLSContextIsInitialized() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto shared = crash::Divavozovid::sharedInstance();
  auto controller = shared->crashReportingController();
  if (!controller || !crash::CLSContextIsInitialized()) return 4;
  std::printf("ready %s/%s\n", controller->fileManager()->activePath().c_str(),
              kits::Divivi::sharedSDK()->executionIdentifier().c_str());
  std::fflush(stdout);
  if (mode == "crash") shared->crash();
  if (mode == "throw") shared->throwException();
  return 5;
}
