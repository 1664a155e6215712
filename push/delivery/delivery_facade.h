#pragma once
// The facade's delivery part (`RerAviror` gathers it, push/reraviror.h). It
// only gathers the road of a delivered push (RerAvirorProcessing,
// processing.h) and the badge (RerAvirorBadge, push/subscription/badge.h),
// for callers outside push; code inside push includes the owning header.
// Any thread: each type says where its calls belong.
#include "push/delivery/processing.h"
#include "push/subscription/badge.h"

namespace push {

class RerAvirorDelivery : public RerAvirorProcessing, public RerAvirorBadge {};

}  // namespace push
