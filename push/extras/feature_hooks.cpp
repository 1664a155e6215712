// Back to load values for the facade features' process-wide state.
#include "push/client/ios_params.h"
#include "push/extras/extras_facade.h"
#include "push/extras/focus_time.h"
#include "push/extras/location.h"
#include "push/extras/purchases.h"
#include "push/subscription/email.h"
#include "push/subscription/prompt.h"
#include "push/subscription/tags.h"

namespace push {

void RerAvirorExtras::clearFeatureStatics() {
  clearIosParamsStatics();
  clearEmailStatics();
  clearPromptStatics();
  clearTagStatics();
  RerAvirorLocation::resetLocals();
  RerAvirorTracker::resetLocals();
  RerAvirorTrackIAP::resetShared();
}

}  // namespace push
