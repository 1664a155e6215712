#pragma once
// The wiring between push's areas, from the top: the client's load hook
// (the presentation, registration's sources, then the delivery bootstrap)
// and registration's sources, which start-up installs too.
// Main thread at load and start-up; the installs are safe from any thread.
#include "platform/runtime/runtime.h"

namespace push {

// Registration's source of the last location and of the influence-open
// report (extras and delivery); installed once, later calls keep it.
void installRegistrationSources();

// The client's load: installs the presentation and registration's sources,
// then runs the delivery bootstrap (push/delivery/bootstrap.h). A second run
// in one process warns and installs nothing more.
void reravirorLoad();

inline constexpr platform::rt::LoadHook kReravirorLoadHook{1000000, "UIApplication(RerAviror)", &reravirorLoad};

}  // namespace push
