// Back to load values for the facade features' process-wide state.
#include "push/client/reraviror.h"
#include "push/extras/focus_time.h"
#include "push/extras/location.h"
#include "push/extras/purchases.h"

namespace push {

void clearIosParamsStatics();
void clearEmailStatics();
void clearPromptStatics();
void clearTagStatics();

void RerAviror::clearFeatureStatics() {
  clearIosParamsStatics();
  clearEmailStatics();
  clearPromptStatics();
  clearTagStatics();
  RerAvirorLocation::resetLocals();
  RerAvirorTracker::resetLocals();
  RerAvirorTrackIAP::resetShared();
}

}  // namespace push
