#pragma once
// What the device operations' source files (device*.cpp) share: the OS-side
// line, the running app, the failure when none runs, the background
// generation and completion handlers that print when called. Main thread, as
// the operations.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/sim/device.h"
#include "platform/ui/application.h"

namespace platform::sim {

void os_line(std::string_view text);
// The shared application unless there is none or it has terminated.
ui::Application* running_app();
Result not_running();
// Bumps the generation at each move into or out of the background.
std::uint64_t next_background_generation();
// A completion handler for the app that prints "<what> called", acting once.
std::function<void()> completion(std::string what);
// Device::launch; with `activate` false the app stays inactive after
// launching, for the caller to hand over what the launch was for first.
Result launch_app(LaunchOptions options, bool activate);

}  // namespace platform::sim
