// The media cache of notification attachments.
#include "push/presentation/presentation_facade.h"

namespace push {

void RerAvirorPresentation::clearCachedMedia() {}

}  // namespace push
