// Report processing: the thread-array operations and CLSProcessReportOperation.
#include "crash/reports/process_report.h"

#include <utility>

#include "crash/capture/record_file.h"
#include "platform/foundation/console.h"
#include "platform/kernel/exception_runtime.h"

namespace crash {

namespace {

using platform::foundation::Value;

// kernel::demangle cuts a name that does not fit: a second, larger try then.
std::optional<std::string> process_report_demangle(const std::string& mangled) {
  for (const std::size_t room : {std::size_t{4096}, mangled.size() * 4 + 4096}) {
    std::string out(room, '\0');
    if (!platform::kernel::demangle(mangled.c_str(), out.data(), out.size())) return std::nullopt;
    // The buffer starts as all zeros, so the first zero marks where the output ended.
    const std::size_t length = out.find('\0');
    // A result reaching the last byte may have been cut, so it counts as not fitting. A
    // 4,095-character name in the 4,096-byte buffer goes to the second try, which for a
    // 100-character mangled name has 4,496 bytes.
    if (length + 1 < room) {
      out.resize(length);
      return out;
    }
  }
  // Both tries were filled, so nothing is returned rather than a cut name.
  return std::nullopt;
}

}  // namespace

// ---- thread arrays ---------------------------------------------------------------

CLSThreadArrayOperation::CLSThreadArrayOperation(std::shared_ptr<CLSThreadArray> threadArray)
    : threadArray_(std::move(threadArray)) {}

void CLSThreadArrayOperation::enumerateFramesWithBlock(const std::function<void(CLSStackFrame& frame)>& block) {
  if (!threadArray_) return;
  for (CLSThreadFrames& thread : *threadArray_) {
    for (CLSStackFrame& frame : thread) {
      block(frame);
      // The break leaves only the inner loop, so after cancellation each later thread still passes
      // its first frame to the block. The check follows the call, so the frame in hand is always
      // finished.
      if (is_cancelled()) break;
    }
  }
}

CLSSymbolicationOperation::CLSSymbolicationOperation(std::shared_ptr<CLSThreadArray> threadArray,
                                                     std::shared_ptr<CLSSymbolResolver> resolver)
    : CLSThreadArrayOperation(std::move(threadArray)), symbolResolver_(std::move(resolver)) {}

void CLSSymbolicationOperation::main() {
  if (!symbolResolver_) return;
  // Without a resolver the frames are left unchanged.
  enumerateFramesWithBlock([this](CLSStackFrame& frame) { symbolResolver_->updateStackFrame(frame); });
}

void CLSDemangleOperation::main() {
  enumerateFramesWithBlock([](CLSStackFrame& frame) {
    // Demangling reads rawSymbol and writes symbol. A failed demangle therefore leaves the symbol
    // as it was, and a second run starts from the same input.
    if (auto demangled = demangleSymbol(frame.rawSymbol)) frame.symbol = std::move(demangled);
  });
}

std::optional<std::string> CLSDemangleOperation::demangleSymbol(const std::optional<std::string>& symbol) {
  if (!symbol) return std::nullopt;
  // A "__Z" name never starts with "_Z", so the two tests pick separate names and their order does
  // not matter.
  if (symbol->starts_with("_Z")) return demangleCppSymbol(*symbol);
  if (symbol->starts_with("__Z")) return demangleBlockInvokeCppSymbol(*symbol);
  return std::nullopt;
}

std::optional<std::string> CLSDemangleOperation::demangleCppSymbol(std::string_view symbol) {
  return process_report_demangle(std::string(symbol));
}

std::optional<std::string> CLSDemangleOperation::demangleBlockInvokeCppSymbol(std::string_view symbol) {
  static constexpr std::string_view suffix = "_block_invoke";
  const std::size_t at = symbol.rfind(suffix);
  // Example: "__Z3foov_block_invoke_2" finds the suffix at 8, demangles "_Z3foov" to "foo()" and
  // returns "foo()_block_invoke_2".
  if (at == std::string_view::npos || at < 5) return std::nullopt;
  auto demangled = demangleCppSymbol(symbol.substr(1, at - 1));
  if (!demangled) return std::nullopt;
  demangled->append(symbol.substr(at));
  return demangled;
}

CLSSerializeSymbolicatedFramesOperation::CLSSerializeSymbolicatedFramesOperation(
    std::shared_ptr<CLSThreadArray> threadArray, std::string outputPath)
    : CLSThreadArrayOperation(std::move(threadArray)), outputPath_(std::move(outputPath)) {}

void CLSSerializeSymbolicatedFramesOperation::main() {
  CLSFile file;
  // Afresh: a report processed again (after a launch that ended before
  // packaging) must not carry the threads twice.
  if (!CLSFileInitWithPathMode(&file, outputPath_.c_str(), false, false)) {
    platform::foundation::console::log_line("[Divavozovid:Crash:Symbolication] Failed to create output file");
    return;
  }
  // Missing names are passed as null pointers rather than as empty strings.
  const auto text = [](const std::optional<std::string>& value) { return value ? value->c_str() : nullptr; };
  CLSRecordBeginSection(&file, "threads");
  CLSRecordBeginArray(&file);
  // With no array, the section still holds an empty threads array.
  if (const auto& threads = threadArray()) {
    for (const CLSThreadFrames& thread : *threads) {
      CLSRecordBeginArray(&file);
      for (const CLSStackFrame& frame : thread) {
        CLSRecordBeginObject(&file);
        CLSRecordPutString(&file, "symbol", text(frame.symbol));
        // Two absent names also compare equal, so raw_symbol is written only when symbol differs
        // from it.
        if (frame.rawSymbol != frame.symbol) CLSRecordPutString(&file, "raw_symbol", text(frame.rawSymbol));
        CLSRecordPutUnsigned(&file, "offset", frame.offset);
        CLSRecordPutString(&file, "library", text(frame.library));
        CLSRecordEndObject(&file);
      }
      CLSRecordEndArray(&file);
    }
  }
  CLSRecordEndArray(&file);
  CLSRecordEndSection(&file);
  CLSFileClose(&file);
}

// ---- one report --------------------------------------------------------------------

CLSProcessReportOperation::CLSProcessReportOperation(std::shared_ptr<CLSInternalReport> report,
                                                     std::shared_ptr<CLSSymbolResolver> resolver)
    : symbolResolver_(std::move(resolver)), report_(std::move(report)) {}

std::string CLSProcessReportOperation::binaryImagePath() const {
  return report_ ? report_->binaryImagePath() : std::string();
}

void CLSProcessReportOperation::main() {
  if (!report_ || !symbolResolver_) return;
  // Without binary images no file is processed. Files are symbolicated one at a time, and
  // symbolicateFile's result is not checked.
  if (!symbolResolver_->loadBinaryImagesFromFile(binaryImagePath())) return;
  report_->enumerateSymbolicatableFilesInContent(
      [this](const std::string& path) { symbolicateFile(path, symbolResolver_); });
}

std::optional<CLSThreadArray> CLSProcessReportOperation::threadArrayFromFile(const std::string& path) {
  const auto sections = CLSFileReadSections(
      path.c_str(), false, [](const Value& section) -> std::optional<Value> {
        const Value& threads = section["threads"];
        if (threads.is_null()) return std::nullopt;
        return threads;
      });
  // Only sections holding "threads" pass the filter, and the first of them is used.
  if (!sections || sections->empty()) return std::nullopt;
  const auto* threads = sections->front().array();
  if (!threads) return std::nullopt;
  CLSThreadArray result;
  result.reserve(threads->size());
  for (const Value& thread : *threads) {
    CLSThreadFrames frames;
    // A thread without a stacktrace array stays as an empty entry, which keeps thread positions.
    // Addresses that are not unsigned numbers are dropped.
    if (const auto* stack = thread["stacktrace"].array()) {
      frames.reserve(stack->size());
      for (const Value& address : *stack) {
        if (const auto pc = CLSReportUnsignedValue(address)) frames.push_back(CLSStackFrame::stackFrameWithAddress(*pc));
      }
    }
    result.push_back(std::move(frames));
  }
  return result;
}

bool CLSProcessReportOperation::symbolicateFile(const std::string& path,
                                                const std::shared_ptr<CLSSymbolResolver>& resolver) {
  auto threads = threadArrayFromFile(path);
  // No threads means no operations run and no .symbolicated file is written.
  if (!threads || threads->empty()) return false;
  auto shared = std::make_shared<CLSThreadArray>(std::move(*threads));
  // Order matters: serialisation comes last so that it writes the names the first two operations
  // set.
  const std::shared_ptr<platform::dispatch::Operation> steps[] = {
      std::make_shared<CLSSymbolicationOperation>(shared, resolver), std::make_shared<CLSDemangleOperation>(shared),
      std::make_shared<CLSSerializeSymbolicatedFramesOperation>(shared, path + ".symbolicated")};
  for (const auto& step : steps) step->start();
  return true;
}

}  // namespace crash
