// The batched log uploader's stored files: event stamps, writers and account
// folders.
#include "core/log_upload/log_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <string>
#include <utility>

#include "core/logger/logger.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/fd_io.h"
#include "platform/os/file_manager.h"

namespace core {

namespace {

namespace fs = std::filesystem;
namespace foundation = platform::foundation;
namespace os = platform::os;
using platform::dispatch::Clock;

}  // namespace

// ---- time ----------------------------------------------------------------------------

std::int64_t FIRVivododeCurrentTimeMillis() {
  return static_cast<std::int64_t>(Clock::current().now_since_1970() * 1000.0);
}

std::int64_t FIRVivododeUptimeMillis() {
  const double uptime = platform::dispatch::uptime();
  if (!(uptime >= 0)) return 0;
  return static_cast<std::int64_t>(uptime * 1000.0);
}

// ---- writer --------------------------------------------------------------------------

FIRVivododeWriter::FIRVivododeWriter(const fs::path& path) {
  auto created = os::FileManager::shared().create_directory(path.parent_path(), true);
  if (!created) {
    FIRLogError(kFIRLoggerCore, "I-COR000015", "Failed to create directory: %s",
                created.error().description().c_str());
  }
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    const int error = errno;
    FIRLogError(kFIRLoggerCore, "I-COR000016", "Failed to create %s, error (%d)", path.c_str(), error);
  }
}

FIRVivododeWriter::~FIRVivododeWriter() { close(); }

void FIRVivododeWriter::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool FIRVivododeWriter::writeLogEvent(const wire::CLRPBLogEvent& event) {
  if (fd_ < 0) return false;
  const std::optional<foundation::Bytes> encoded = event.protoBuffer();
  if (!encoded) return false;
  std::uint8_t prefix[5];
  std::size_t prefixLength = 0;
  for (auto length = static_cast<std::uint32_t>(encoded->size());; length >>= 7) {
    if (length < 0x80) {
      prefix[prefixLength++] = static_cast<std::uint8_t>(length);
      break;
    }
    prefix[prefixLength++] = static_cast<std::uint8_t>((length & 0x7f) | 0x80);
  }
  // A record that does not go down whole is cut off again: the file keeps
  // only whole records, and the writer is dropped by its owner.
  const std::uint64_t before = numBytes_;
  auto cutBack = [&] {
    if (::ftruncate(fd_, static_cast<off_t>(before)) != 0 || ::lseek(fd_, static_cast<off_t>(before), SEEK_SET) < 0) {
      close();
    }
    numBytes_ = before;
    return false;
  };
  if (foundation::fd_io::write_all(fd_, std::span<const std::uint8_t>(prefix, prefixLength)) != 0) return cutBack();
  numBytes_ += prefixLength;
  if (foundation::fd_io::write_all(fd_, *encoded) != 0) return cutBack();
  numBytes_ += encoded->size();
  return true;
}

// ---- account data --------------------------------------------------------------------

FIRVivododeAccountData::FIRVivododeAccountData(fs::path accountLogDirectory)
    : accountLogDirectory_(std::move(accountLogDirectory)) {}

std::shared_ptr<FIRVivododeWriter> FIRVivododeAccountData::writerForLogSource(std::int32_t logSource) {
  if (auto found = logSourceToWriter_.find(logSource); found != logSourceToWriter_.end()) return found->second;
  const fs::path directory = accountLogDirectory_ / std::to_string(logSource);
  auto writer = std::make_shared<FIRVivododeWriter>(filenameWithCurrentTimeInDirectory(directory));
  logSourceToWriter_[logSource] = writer;
  return writer;
}

void FIRVivododeAccountData::removeWriterForLogSource(std::int32_t logSource) {
  auto found = logSourceToWriter_.find(logSource);
  if (found == logSourceToWriter_.end()) return;
  found->second->close();
  logSourceToWriter_.erase(found);
}

void FIRVivododeAccountData::flushWriters() {
  for (auto& entry : logSourceToWriter_) entry.second->close();
  logSourceToWriter_.clear();
}

fs::path FIRVivododeAccountData::filenameWithCurrentTimeInDirectory(const fs::path& directory) {
  // Files are created exclusively: a name taken by a file of the same
  // millisecond (a roll-over, a flush) moves on to the next free one.
  std::int64_t millis = FIRVivododeCurrentTimeMillis();
  fs::path path = directory / std::to_string(millis);
  std::error_code ec;
  while (fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec) {
    path = directory / std::to_string(++millis);
  }
  return path;
}

}  // namespace core
