// Child process of the key-value kill test: boots a device, sets up the
// crash-time context in the given report folder, then sets keys key0, key1,
// ... to value0, value1, ... (each followed by "-" and 100 x's) and prints "set N" once the set of keyN has
// returned. After 5000 keys it waits to be killed. Every record write takes
// an extra 100 µs, so a compaction spends long enough writing for a kill to
// land inside it.
//   crash_kv_helper <report-folder>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "crash/capture/context.h"
#include "crash/capture/record_file.h"
#include "crash/capture/setup.h"
#include "crash/capture/user_logging.h"
#include "platform/testing/temp_device.h"

namespace {
ssize_t kv_helper_slow_write(int fd, const void* bytes, std::size_t length) {
  ::usleep(100);
  return ::write(fd, bytes, length);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  crash::CLSFileSetWriteFunction(kv_helper_slow_write);
  platform::testing::TempDevice device("crash-kv-helper");
  if (!device.boot()) return 3;
  crash::CLSContextInitConfig config;
  config.rootPath = argv[1];
  config.maxKeyValues = 100000;
  if (!crash::CLSContextInitialize(&config)) return 4;
  while (!crash::CLSContextIsInitialized()) ::usleep(1000);
  for (int i = 0; i < 5000; ++i) {
    const platform::foundation::Value key("key" + std::to_string(i));
    const platform::foundation::Value value("value" + std::to_string(i) + "-" + std::string(100, 'x'));
    crash::CLSUserLoggingRecordUserKeyValue(&key, &value);
    std::printf("set %d\n", i);
    std::fflush(stdout);
  }
  while (true) ::pause();
}
