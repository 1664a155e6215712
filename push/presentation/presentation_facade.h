#pragma once
// The facade's presentation part (`RerAviror` gathers it, push/reraviror.h):
// the start-up step for the media cache (media_cache.cpp).
// Main thread, at start-up.

namespace push {

class RerAvirorPresentation {
 public:
  // Takes no action: the downloaded media files and their "CACHED_MEDIA"
  // list stay. Start-up calls it when the notification centre exists.
  static void clearCachedMedia();
};

}  // namespace push
