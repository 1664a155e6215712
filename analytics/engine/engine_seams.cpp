// The process-wide slots of the engine's seams.
#include "analytics/engine_seams.h"
#include "platform/base/guarded_slot.h"

namespace analytics {

namespace {

// One slot per seam; never destroyed, as queued engine work may read it at exit.
template <class T>
platform::GuardedSlot<std::shared_ptr<T>>& slot() {
  // Each seam type has its own function-local static, created on first use. C++ makes that first
  // initialization thread-safe.
  static platform::GuardedSlot<std::shared_ptr<T>> shared;
  return shared;
}

}  // namespace

// Empties all eight slots, so every Installed lookup returns null until a seam is installed again.
void resetSeamsForTesting() {
  slot<APMUploadSeam>().set(nullptr);
  slot<APMSessionsSeam>().set(nullptr);
  slot<APMScreensSeam>().set(nullptr);
  slot<APMCampaignsSeam>().set(nullptr);
  slot<APMConditionalPropertiesSeam>().set(nullptr);
  slot<APMLifetimeValueSeam>().set(nullptr);
  slot<APMPurchasesSeam>().set(nullptr);
  slot<APMSearchAdsSeam>().set(nullptr);
}

// Install replaces whatever the slot held, and installing null uninstalls. Installed returns a
// shared_ptr copy, so a caller keeps its seam alive even if the slot changes afterwards. Callers
// must also handle null when nothing is installed.
void APMInstallUploadSeam(std::shared_ptr<APMUploadSeam> seam) { slot<APMUploadSeam>().set(std::move(seam)); }
std::shared_ptr<APMUploadSeam> APMUploadSeamInstalled() { return slot<APMUploadSeam>().get(); }
void APMInstallSessionsSeam(std::shared_ptr<APMSessionsSeam> seam) { slot<APMSessionsSeam>().set(std::move(seam)); }
std::shared_ptr<APMSessionsSeam> APMSessionsSeamInstalled() { return slot<APMSessionsSeam>().get(); }
void APMInstallScreensSeam(std::shared_ptr<APMScreensSeam> seam) { slot<APMScreensSeam>().set(std::move(seam)); }
std::shared_ptr<APMScreensSeam> APMScreensSeamInstalled() { return slot<APMScreensSeam>().get(); }
void APMInstallCampaignsSeam(std::shared_ptr<APMCampaignsSeam> seam) { slot<APMCampaignsSeam>().set(std::move(seam)); }
std::shared_ptr<APMCampaignsSeam> APMCampaignsSeamInstalled() { return slot<APMCampaignsSeam>().get(); }
void APMInstallConditionalPropertiesSeam(std::shared_ptr<APMConditionalPropertiesSeam> seam) {
  slot<APMConditionalPropertiesSeam>().set(std::move(seam));
}
std::shared_ptr<APMConditionalPropertiesSeam> APMConditionalPropertiesSeamInstalled() {
  return slot<APMConditionalPropertiesSeam>().get();
}
void APMInstallLifetimeValueSeam(std::shared_ptr<APMLifetimeValueSeam> seam) {
  slot<APMLifetimeValueSeam>().set(std::move(seam));
}
std::shared_ptr<APMLifetimeValueSeam> APMLifetimeValueSeamInstalled() { return slot<APMLifetimeValueSeam>().get(); }
void APMInstallPurchasesSeam(std::shared_ptr<APMPurchasesSeam> seam) { slot<APMPurchasesSeam>().set(std::move(seam)); }
std::shared_ptr<APMPurchasesSeam> APMPurchasesSeamInstalled() { return slot<APMPurchasesSeam>().get(); }
void APMInstallSearchAdsSeam(std::shared_ptr<APMSearchAdsSeam> seam) { slot<APMSearchAdsSeam>().set(std::move(seam)); }
std::shared_ptr<APMSearchAdsSeam> APMSearchAdsSeamInstalled() { return slot<APMSearchAdsSeam>().get(); }

}  // namespace analytics
