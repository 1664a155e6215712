// The installed source of what registration reaches in the areas above it.
#include "push/subscription/registration_sources.h"

#include "platform/base/thread_safety.h"

namespace push {

namespace {

struct InstalledSources {
  platform::Mutex mutex;
  std::shared_ptr<RegistrationSources> sources GUARDED_BY(mutex);
};

InstalledSources& installedSources() {
  static InstalledSources* s = new InstalledSources();
  return *s;
}

}  // namespace

void setRegistrationSources(std::shared_ptr<RegistrationSources> sources) {
  std::shared_ptr<RegistrationSources> released;
  platform::MutexLock lock(installedSources().mutex);
  released.swap(installedSources().sources);
  installedSources().sources = std::move(sources);
}

std::shared_ptr<RegistrationSources> registrationSources() {
  platform::MutexLock lock(installedSources().mutex);
  return installedSources().sources;
}

}  // namespace push
