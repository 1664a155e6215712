#pragma once
// What registration reaches in the areas above it: the last location (extras)
// and the influence-open report (delivery). Start-up installs the one source
// (push/startup/wiring.h); until then registration sends no location and
// reports nothing.
// Any thread: the installed source sits under a mutex; its calls run on the
// caller's thread (the registration queue, or the thread of a released registration).
#include <memory>
#include <optional>

#include "push/client/request.h"

namespace push {

class RegistrationSources {
 public:
  virtual ~RegistrationSources() = default;
  // The last location for the record (the stored fix is cleared); nullopt when none.
  virtual std::optional<OSLastLocation> takeLastLocation() = 0;
  // Sends the last location once a registration made a player id.
  virtual void sendLocation() = 0;
  // Reports an open that a recent push influenced.
  virtual void trackInfluenceOpenEvent() = 0;
};

// Process-wide; nullptr uninstalls.
void setRegistrationSources(std::shared_ptr<RegistrationSources> sources);
std::shared_ptr<RegistrationSources> registrationSources();

}  // namespace push
