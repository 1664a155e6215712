#pragma once
// The push client's facade, as the app and the tests call it:
// `RerAviror::name(...)`. It only gathers the areas' parts, each declared in
// its area's header and defined in that area's sources (docs/push.md, "Areas"):
//   startup/startup_facade.h           RerAvirorStartup       start-up, per-app parameters; settings, log, consent
//   subscription/subscription_facade.h RerAvirorSubscription  states, token, registration, prompt, e-mail, tags
//   extras/extras_facade.h             RerAvirorExtras        location, purchases, focus time
//   delivery/delivery_facade.h         RerAvirorDelivery      the road of a delivered push, the badge
//   presentation/presentation_facade.h RerAvirorPresentation  the media cache
// A part may gather named types of lower areas (the settings, the badge).
// Code inside push/ calls the type that owns a function, not this class.
// Any thread: each part says where its calls belong.
#include "push/delivery/delivery_facade.h"
#include "push/extras/extras_facade.h"
#include "push/presentation/presentation_facade.h"
#include "push/startup/startup_facade.h"
#include "push/subscription/subscription_facade.h"

namespace push {

class RerAviror : public RerAvirorStartup,
                  public RerAvirorSubscription,
                  public RerAvirorExtras,
                  public RerAvirorDelivery,
                  public RerAvirorPresentation {};

}  // namespace push
