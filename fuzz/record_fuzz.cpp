// Record files read on the next launch: CLSFileReadSections over arbitrary
// bytes (every line must decode alone) and CLSHexStringToString over the text.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crash/capture/record_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("record-fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto lines = crash::CLSFileReadSections(path.c_str(), false);
  if (!lines) std::abort();  // a readable file always gives an array
  for (const auto& line : *lines) {
    if (!line.dict() && !line.array()) std::abort();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto decoded = crash::CLSHexStringToString(text)) {
    if (decoded->size() > size / 2) std::abort();
  }
  return 0;
}
