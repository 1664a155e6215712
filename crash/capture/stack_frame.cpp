// CLSStackFrame: its constructors and descriptions.
#include "crash/capture/stack_frame.h"

#include <cinttypes>
#include <cstdio>

namespace crash {

namespace {

// Returns a reference to the optional's own text when it holds one, so the result is only valid
// while that argument lives; otherwise it returns the static "(null)".
const std::string& stack_frame_text(const std::optional<std::string>& text) {
  static const std::string none = "(null)";
  return text ? *text : none;
}

}  // namespace

CLSStackFrame CLSStackFrame::stackFrame() { return CLSStackFrame{}; }

CLSStackFrame CLSStackFrame::stackFrameWithAddress(std::uint64_t address) {
  CLSStackFrame frame;
  frame.address = address;
  return frame;
}

CLSStackFrame CLSStackFrame::stackFrameWithSymbol(const std::optional<std::string>& symbol) {
  CLSStackFrame frame;
  frame.symbol = symbol;
  frame.rawSymbol = symbol;
  return frame;
}

std::string CLSStackFrame::description() const {
  // 48 bytes holds the longest head, "{[0x" plus 16 hex digits, " + " plus 10 digits, "] " and the
  // terminator, which is 36 bytes.
  char head[48];
  if (fileName) {
    std::snprintf(head, sizeof head, "{[0x%" PRIx64 "] ", address);
    return head + *fileName + " - " + stack_frame_text(symbol) + ":" + std::to_string(lineNumber) + "}";
  }
  std::snprintf(head, sizeof head, "{[0x%" PRIx64 " + %" PRIu32 "] ", address, lineNumber);
  return head + stack_frame_text(symbol) + "}";
}

}  // namespace crash
