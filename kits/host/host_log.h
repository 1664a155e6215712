#pragma once
// The kit host's "[Divivi...]" console lines. They print in debug mode only:
// when the process arguments hold "-FIRDebugEnabled", or when debug mode was
// switched on. Any thread.
#include <optional>
#include <string_view>

namespace kits {

bool FABHostDebugEnabled();
// nullopt: back to the process arguments.
void FABHostSetDebugEnabled(std::optional<bool> enabled);
// One line through the console's log line, in debug mode only.
void FABHostLog(std::string_view line);

}  // namespace kits
