#pragma once
// Report processing: the thread stacks of a report's crash files are named
// with the symbol resolver, C++ names are demangled, and the result goes
// beside each crash file as "<crash file>.symbolicated". The process
// operation runs on the crash reporter's work queue; its three per-file
// operations run inline, on the same thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crash/reports/internal_report.h"
#include "crash/capture/stack_frame.h"
#include "crash/reports/symbol_resolver.h"
#include "platform/dispatch/operation.h"

namespace crash {

using CLSThreadFrames = std::vector<CLSStackFrame>;
using CLSThreadArray = std::vector<CLSThreadFrames>;

// An operation over a shared thread array.
class CLSThreadArrayOperation : public platform::dispatch::Operation {
 public:
  explicit CLSThreadArrayOperation(std::shared_ptr<CLSThreadArray> threadArray);
  const std::shared_ptr<CLSThreadArray>& threadArray() const { return threadArray_; }

  // Threads in order, frames in order; once the operation is cancelled, the
  // rest of each thread's frames are skipped after its first.
  void enumerateFramesWithBlock(const std::function<void(CLSStackFrame& frame)>& block);

 private:
  std::shared_ptr<CLSThreadArray> threadArray_;
};

class CLSSymbolicationOperation : public CLSThreadArrayOperation {
 public:
  CLSSymbolicationOperation(std::shared_ptr<CLSThreadArray> threadArray, std::shared_ptr<CLSSymbolResolver> resolver);
  const std::shared_ptr<CLSSymbolResolver>& symbolResolver() const { return symbolResolver_; }
  void main() override;

 private:
  std::shared_ptr<CLSSymbolResolver> symbolResolver_;
};

class CLSDemangleOperation : public CLSThreadArrayOperation {
 public:
  using CLSThreadArrayOperation::CLSThreadArrayOperation;
  void main() override;

  // "_Z..." through the C++ demangler; "__Z..." as a block invocation of a
  // C++ function; nullopt for anything else or a name that does not demangle.
  static std::optional<std::string> demangleSymbol(const std::optional<std::string>& symbol);
  static std::optional<std::string> demangleCppSymbol(std::string_view symbol);
  // The name before the last "_block_invoke" (found at 5 or later), without
  // its first underscore, demangled, then the suffix from "_block_invoke" on.
  static std::optional<std::string> demangleBlockInvokeCppSymbol(std::string_view symbol);
};

class CLSSerializeSymbolicatedFramesOperation : public CLSThreadArrayOperation {
 public:
  CLSSerializeSymbolicatedFramesOperation(std::shared_ptr<CLSThreadArray> threadArray, std::string outputPath);
  const std::string& outputPath() const { return outputPath_; }
  // One "threads" line: per frame "symbol", "raw_symbol" (only when it
  // differs), "offset" and "library". The file is written afresh.
  void main() override;

 private:
  std::string outputPath_;
};

class CLSProcessReportOperation : public platform::dispatch::Operation {
 public:
  CLSProcessReportOperation(std::shared_ptr<CLSInternalReport> report, std::shared_ptr<CLSSymbolResolver> resolver);
  const std::shared_ptr<CLSSymbolResolver>& symbolResolver() const { return symbolResolver_; }
  const std::shared_ptr<CLSInternalReport>& report() const { return report_; }

  void main() override;
  std::string binaryImagePath() const;
  // The threads of the file's first "threads" section, each "stacktrace"
  // address a frame; nullopt without one.
  static std::optional<CLSThreadArray> threadArrayFromFile(const std::string& path);
  // NO without threads; else symbolication, demangling and serialisation to
  // "<path>.symbolicated", run in turn on this thread.
  bool symbolicateFile(const std::string& path, const std::shared_ptr<CLSSymbolResolver>& resolver);

 private:
  std::shared_ptr<CLSSymbolResolver> symbolResolver_;
  std::shared_ptr<CLSInternalReport> report_;
};

}  // namespace crash
