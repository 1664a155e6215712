// Child process of the crash tests: boots a device, sets up the crash-time
// context in the given report folder and then does what its mode says.
//   crash_test_child protected-write <report-folder>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "crash/capture/context.h"
#include "platform/os/system.h"
#include "platform/testing/temp_device.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  platform::testing::TempDevice device("crash-child");
  if (!device.boot()) return 3;
  crash::CLSContextInitConfig config;
  config.rootPath = argv[2];
  if (!crash::CLSContextInitialize(&config)) return 4;
  while (!crash::CLSContextIsInitialized()) ::usleep(1000);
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
