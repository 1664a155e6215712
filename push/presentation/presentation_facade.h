#pragma once
// The facade's presentation part (`RerAviror` gathers it, push/reraviror.h):
// the media cache's clearing (media_cache.cpp).
// Main thread, at start-up.

namespace push {

class RerAvirorPresentation {
 public:
  // Clears the attachment media cache.
  static void clearCachedMedia();
};

}  // namespace push
