// The media cache of notification attachments.
#include "push/client/reraviror.h"

namespace push {

void RerAviror::clearCachedMedia() {}

}  // namespace push
