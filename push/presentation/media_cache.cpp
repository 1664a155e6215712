// The media cache's start-up step, which takes no action.
#include "push/presentation/presentation_facade.h"

namespace push {

void RerAvirorPresentation::clearCachedMedia() {}

}  // namespace push
