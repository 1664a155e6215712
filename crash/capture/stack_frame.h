#pragma once
// One stack frame of a recorded exception or of a crashed thread, as report
// processing resolves it. A plain value; any thread.
#include <cstdint>
#include <optional>
#include <string>

namespace crash {

struct CLSStackFrame {
  std::uint32_t lineNumber = 0;
  std::optional<std::string> symbol;
  std::optional<std::string> rawSymbol;
  std::optional<std::string> library;
  std::optional<std::string> fileName;
  std::uint64_t offset = 0;
  std::uint64_t address = 0;

  static CLSStackFrame stackFrame();
  static CLSStackFrame stackFrameWithAddress(std::uint64_t address);
  // Sets both the symbol and the raw symbol.
  static CLSStackFrame stackFrameWithSymbol(const std::optional<std::string>& symbol);

  // "{[0x%llx] %@ - %@:%u}" with a file name, else "{[0x%llx + %u] %@}";
  // a missing text reads "(null)".
  std::string description() const;
};

}  // namespace crash
