#pragma once
// The layers of the libraries above the platform, for the order of their test
// resets: platform::testing::reset() runs the highest first, so a library is
// reset while what it uses is still there.

namespace testing::resets {

enum Layer : int {
  kCoreLayer = 10,
  kHttpLayer = 20,
  kPushLayer = 30,
  kIdentityLayer = 40,
  kAnalyticsLayer = 50,
  kKitsLayer = 60,
  kCrashLayer = 70,
  kAppLayer = 80,
};

}  // namespace testing::resets
