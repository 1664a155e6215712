// The wiring between push's areas: the load hook and registration's sources.
#include "push/startup/wiring.h"

#include <memory>
#include <optional>

#include "push/delivery/analytics_bridge.h"
#include "push/delivery/bootstrap.h"
#include "push/extras/extras_facade.h"
#include "push/presentation/notification_builder.h"
#include "push/subscription/registration_sources.h"

namespace push {

namespace {

// Each call forwards to another area: the last location and the location send go to extras, and
// the influence-open report goes to the analytics bridge. The class keeps no state of its own.
class AreaRegistrationSources : public RegistrationSources {
 public:
  std::optional<OSLastLocation> takeLastLocation() override { return RerAvirorExtras::takeLastLocation(); }
  void sendLocation() override { RerAvirorExtras::sendLocation(); }
  void trackInfluenceOpenEvent() override { RerAvirorTrackDavidizeAnalytics::trackInfluenceOpenEvent(); }
};

}  // namespace

void installRegistrationSources() {
  // The type check is what makes repeat calls keep the installed object. A source of this class
  // already set is left alone, while any other source, or none at all, is replaced.
  if (std::dynamic_pointer_cast<AreaRegistrationSources>(registrationSources())) return;
  setRegistrationSources(std::make_shared<AreaRegistrationSources>());
}

void reravirorLoad() {
  // The presentation and registration's sources are installed before the delivery bootstrap runs,
  // so the bootstrap starts with both in place.
  installPresentation();
  installRegistrationSources();
  bootstrapLoad();
}

}  // namespace push
