#pragma once
// The batched log uploader's stored files: the event stamps, one writer per
// open log file (records of a varint length, lowest 7-bit group first, and the
// encoded event) and one account's folder with the open writer of each log
// source.
//
// Threads: the stamps may be read on any thread. FIRVivododeWriter and
// FIRVivododeAccountData belong to the uploader's serial queue "vivodode".
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>

#include "wire/diagnostics/diagnostics.h"

namespace core {

// Milliseconds since 1970 on the process clock, truncated.
std::int64_t FIRVivododeCurrentTimeMillis();
// Milliseconds since the kernel's boot time; 0 when there is none.
std::int64_t FIRVivododeUptimeMillis();

// One open log file: records of a varint length (lowest 7-bit group first)
// and the encoded event.
class FIRVivododeWriter {
 public:
  // Creates the file's folder (I-COR000015 on failure, then goes on) and the
  // file itself, exclusively with mode 0600 (I-COR000016 on failure: closed).
  explicit FIRVivododeWriter(const std::filesystem::path& path);
  ~FIRVivododeWriter();
  FIRVivododeWriter(const FIRVivododeWriter&) = delete;
  FIRVivododeWriter& operator=(const FIRVivododeWriter&) = delete;

  // False when closed or when a write fails; a failed record is cut off
  // again, so the file keeps only whole records.
  bool writeLogEvent(const wire::CLRPBLogEvent& event);
  void close();

  int fd() const { return fd_; }
  std::uint64_t numBytes() const { return numBytes_; }

 private:
  int fd_ = -1;
  std::uint64_t numBytes_ = 0;
};

// One account's folder and the open writer of each log source.
class FIRVivododeAccountData {
 public:
  explicit FIRVivododeAccountData(std::filesystem::path accountLogDirectory);

  // The open writer, or a new file at <account>/<log source>/<ms>.
  std::shared_ptr<FIRVivododeWriter> writerForLogSource(std::int32_t logSource);
  void removeWriterForLogSource(std::int32_t logSource);
  // Closes and forgets every writer.
  void flushWriters();
  // <directory>/<current ms>; the next free millisecond when that name is taken.
  static std::filesystem::path filenameWithCurrentTimeInDirectory(const std::filesystem::path& directory);

  const std::filesystem::path& accountLogDirectory() const { return accountLogDirectory_; }

 private:
  const std::filesystem::path accountLogDirectory_;
  std::map<std::int32_t, std::shared_ptr<FIRVivododeWriter>> logSourceToWriter_;
};

}  // namespace core
