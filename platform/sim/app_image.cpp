// The app image the driver handed over, kept under a lock.
#include "platform/sim/app_image.h"

#include <memory>
#include <mutex>

#include "platform/base/thread_safety.h"
#include "platform/sim/internal.h"

namespace platform::sim {

namespace {
platform::Mutex g_mutex;
std::unique_ptr<AppImage>& image() REQUIRES(g_mutex) {
  static std::unique_ptr<AppImage> current;
  return current;
}
}  // namespace

void set_app(AppImage app_image) {
  platform::MutexLock lock(g_mutex);
  image() = std::make_unique<AppImage>(std::move(app_image));
}

const AppImage* app() {
  platform::MutexLock lock(g_mutex);
  return image().get();
}

namespace detail {
void reset_app_image() {
  platform::MutexLock lock(g_mutex);
  image().reset();
}
}  // namespace detail

}  // namespace platform::sim
