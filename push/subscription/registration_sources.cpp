// The installed source of what registration reaches in the areas above it.
#include "push/subscription/registration_sources.h"

#include "platform/base/guarded_slot.h"

namespace push {

namespace {

platform::GuardedSlot<std::shared_ptr<RegistrationSources>>& installedSources() {
  static platform::GuardedSlot<std::shared_ptr<RegistrationSources>> s;
  return s;
}

}  // namespace

void setRegistrationSources(std::shared_ptr<RegistrationSources> sources) {
  installedSources().set(std::move(sources));
}

std::shared_ptr<RegistrationSources> registrationSources() { return installedSources().get(); }

}  // namespace push
