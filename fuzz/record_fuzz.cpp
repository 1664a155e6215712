// Record files read on the next launch: CLSFileReadSections over arbitrary
// bytes (every line must decode alone), CLSHexStringToString over the text,
// the merged key-value read over two files cut from the input (the first
// byte places the cut: compacted file before it, incremental file after),
// and report processing's readers over the same file: the crash file's
// thread array and the crashed run's image list, whose images then hold the
// threads' addresses.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crash/capture/record_file.h"
#include "crash/capture/user_logging.h"
#include "crash/reports/process_report.h"
#include "crash/reports/symbol_resolver.h"
#include "platform/foundation/console.h"

namespace {

// A memory file holding the bytes; its /proc path.
std::string record_fuzz_file(int fd, const std::uint8_t* data, std::size_t size) {
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  return "/proc/self/fd/" + std::to_string(fd);
}

void record_fuzz_kv(const std::uint8_t* data, std::size_t size) {
  static const int compactedFd = ::memfd_create("record-fuzz-compacted", MFD_CLOEXEC);
  static const int incrementalFd = ::memfd_create("record-fuzz-incremental", MFD_CLOEXEC);
  if (compactedFd < 0 || incrementalFd < 0) std::abort();
  if (size == 0) return;
  const std::size_t cut = 1 + (static_cast<std::size_t>(data[0]) * (size - 1)) / 256;
  const std::string compacted = record_fuzz_file(compactedFd, data + 1, cut - 1);
  const std::string incremental = record_fuzz_file(incrementalFd, data + cut, size - cut);
  const crash::CLSUserLoggingKVStorage storage{incremental.c_str(), compacted.c_str(), 64, 64};
  const auto raw = crash::CLSUserLoggingGetCompactedKVEntries(&storage, false);
  const auto decoded = crash::CLSUserLoggingGetCompactedKVEntries(&storage, true);
  if (!raw || !decoded) std::abort();  // a valid storage always gives a dictionary
  if (decoded->size() > raw->size()) std::abort();
  for (const auto& [key, value] : *raw) {
    if (!value.is_null() && !value.string()) std::abort();  // text or a null, nothing else
  }
}

void record_fuzz_processing(const std::string& path) {
  const auto threads = crash::CLSProcessReportOperation::threadArrayFromFile(path);
  crash::CLSSymbolResolver resolver;
  if (!resolver.loadBinaryImagesFromFile(path)) return;
  const auto& images = resolver.binaryImages();
  for (std::size_t i = 1; i < images.size(); ++i) {
    if (images[i - 1].base > images[i].base) std::abort();  // sorted by base
  }
  if (!threads) return;
  for (const auto& thread : *threads) {
    for (const auto& frame : thread) {
      const crash::CLSBinaryImage* image = resolver.loadedBinaryImageForPC(frame.address);
      if (image && (frame.address < image->base || frame.address - image->base >= image->size)) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The readers' console lines (an image list without sections) are not the point here.
  static const bool quiet = (platform::foundation::console::set_log_sink([](std::string_view) {}), true);
  (void)quiet;
  static const int fd = ::memfd_create("record-fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  const std::string path = record_fuzz_file(fd, data, size);
  auto lines = crash::CLSFileReadSections(path.c_str(), false);
  if (!lines) std::abort();  // a readable file always gives an array
  for (const auto& line : *lines) {
    if (!line.dict() && !line.array()) std::abort();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto decoded = crash::CLSHexStringToString(text)) {
    if (decoded->size() > size / 2) std::abort();
  }
  record_fuzz_processing(path);
  record_fuzz_kv(data, size);
  return 0;
}
