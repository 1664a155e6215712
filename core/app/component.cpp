// The component registry and the per-host association.
#include "core/app/component.h"

#include <any>
#include <optional>
#include <utility>
#include <variant>

#include "core/app/app.h"
#include "core/app/app_selectors.h"
#include "core/logger/logger.h"
#include "platform/base/guarded_slot.h"
#include "platform/base/thread_safety.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/value.h"

namespace core {

namespace rt = platform::rt;
namespace foundation = platform::foundation;

// ---- components -------------------------------------------------------------------

std::shared_ptr<FIRDependency> FIRDependency::dependencyWithProtocol(std::string protocol, bool isRequired) {
  // The dependency is built with the flag as given; the header's default makes a bare call
  // required.
  return std::make_shared<FIRDependency>(std::move(protocol), isRequired);
}

FIRComponent::FIRComponent(std::string protocol, FIRInstantiationTiming timing,
                           std::vector<std::shared_ptr<FIRDependency>> dependencies,
                           FIRComponentCreationBlock creationBlock)
    : protocol_(std::move(protocol)),
      timing_(timing),
      dependencies_(std::move(dependencies)),
      creationBlock_(std::move(creationBlock)) {}

std::shared_ptr<FIRComponent> FIRComponent::componentWithProtocol(std::string protocol,
                                                                 FIRComponentCreationBlock creationBlock) {
  // The short form fixes lazy timing and an empty dependency list, so its block runs only on the
  // first instanceForProtocol for that protocol.
  return componentWithProtocol(std::move(protocol), FIRInstantiationTiming::lazy, {}, std::move(creationBlock));
}

std::shared_ptr<FIRComponent> FIRComponent::componentWithProtocol(
    std::string protocol, FIRInstantiationTiming timing, std::vector<std::shared_ptr<FIRDependency>> dependencies,
    FIRComponentCreationBlock creationBlock) {
  return std::make_shared<FIRComponent>(std::move(protocol), timing, std::move(dependencies), std::move(creationBlock));
}

// ---- container --------------------------------------------------------------------

namespace {

// The class-wide registrant set.
platform::GuardedSlot<FIRRegistrantSet>& registrants() {
  // A function-local static is made on first use, so a class registering during another unit's
  // static initialization still finds the slot constructed.
  static platform::GuardedSlot<FIRRegistrantSet> slot;
  return slot;
}

// Returns the set by value: a container populates from this snapshot, and registrants added later
// never reach containers already made.
FIRRegistrantSet class_wide_registrants() { return registrants().get(); }

}  // namespace

void FIRComponentContainer::resetRegistrantsForTesting() { registrants().set({}); }

void FIRComponentContainer::registerAsComponentRegistrant(rt::Class* klass) {
  // The conformance check, duplicate scan and append all run inside one update of the slot's set.
  registrants().update([klass](FIRRegistrantSet& set) { registerAsComponentRegistrant(klass, &set); });
}

void FIRComponentContainer::registerAsComponentRegistrant(rt::Class* klass, FIRRegistrantSet* set) {
  if (!set) {
    FIRLogWarningMessage(kFIRLoggerCore, "I-COR000025", "Attempted to store registered components in an empty set.");
    return;
  }
  // A null class is tested first, so the message's name lookup is guarded; the raise leaves the
  // set unchanged.
  if (!klass || !klass->conforms_to(kFIRComponentRegistrantProtocol) ||
      !klass->resolve_class(sel::componentsToRegister.id)) {
    foundation::Exception::raise("NSInvalidArgumentException",
                                 "Class " + std::string(klass ? klass->name() : "(null)") +
                                     " attempted to register components, but it does not conform to "
                                     "`FIRComponentRegistrant` or provide a `componentsToRegister:` method.");
  }
  // A linear scan keeps registration order and drops repeats: registering A, B, A leaves [A, B].
  for (rt::Class* known : *set) {
    if (known == klass) return;
  }
  set->push_back(klass);
}

FIRComponentContainer::FIRComponentContainer(const std::shared_ptr<FIRApp>& app)
    : FIRComponentContainer(app, class_wide_registrants()) {}

FIRComponentContainer::FIRComponentContainer(const std::shared_ptr<FIRApp>& app, const FIRRegistrantSet& registrants)
    : app_(app) {
  // A null app counts as not the default, so eagerInDefaultApp components stay lazy in its
  // container.
  populate(registrants, app && app->isDefaultApp());
}

FIRComponentContainer::FIRComponentContainer(const std::shared_ptr<FIRApp>& app,
                                             std::map<std::string, FIRComponentCreationBlock> components)
    : app_(app), components_(components.begin(), components.end()) {}

void FIRComponentContainer::populate(const FIRRegistrantSet& registrants, bool is_default_app) {
  // The first registrant to offer a protocol wins: if A and B both offer "P", A's block is kept
  // and B's logs I-COR000029.
  for (rt::Class* registrant : registrants) {
    if (!registrant) continue;
    // An empty result means the registrant does not answer the message; it adds nothing.
    const auto components = rt::send_if_responds(*registrant, sel::componentsToRegister);
    if (!components) continue;
    for (const std::shared_ptr<FIRComponent>& component : *components) {
      if (!component) continue;
      const std::string& key = component->protocol();
      {
        // The lock covers only the table. It is released before the eager instantiation below,
        // because the creation block gets this container and may call instanceForProtocol, which
        // takes the same lock.
        platform::MutexLock lock(mutex_);
        if (components_.count(key)) {
          FIRLogErrorMessage(kFIRLoggerCore, "I-COR000029",
                             "Attempted to register protocol " + key + ", but it already has an implementation.");
          continue;
        }
        components_.emplace(key, component->creationBlock());
      }
      const FIRInstantiationTiming timing = component->instantiationTiming();
      // Eager blocks run while populate is still looping, so a lookup from inside one finds only
      // protocols from earlier components, not those of later registrants.
      if (timing == FIRInstantiationTiming::alwaysEager ||
          (timing == FIRInstantiationTiming::eagerInDefaultApp && is_default_app)) {
        instantiateInstanceForProtocol(key, component->creationBlock());
      }
    }
  }
}

rt::Id FIRComponentContainer::instantiateInstanceForProtocol(std::string_view protocol,
                                                             const FIRComponentCreationBlock& block) {
  if (!block) return nullptr;
  // The block must set this to true to have its instance kept.
  bool cacheable = false;
  rt::Id instance = block(*this, cacheable);
  if (!instance) return nullptr;
  // A non-conforming instance is only logged; it is still cached and returned.
  if (!instance->isa().conforms_to(protocol)) {
    FIRLogErrorMessage(kFIRLoggerCore, "I-COR000030",
                       "An instance conforming to " + std::string(protocol) +
                           " was requested, but the instance provided does not conform to the protocol");
  }
  if (cacheable) {
    platform::MutexLock lock(mutex_);
    // The block runs outside the lock, so two threads may each make an instance for one protocol;
    // each gets its own and the later write stays in the cache.
    cachedInstances_.insert_or_assign(std::string(protocol), instance);
  }
  return instance;
}

rt::Id FIRComponentContainer::instanceForProtocol(std::string_view protocol) {
  FIRComponentCreationBlock block;
  {
    platform::MutexLock lock(mutex_);
    // Once an instance is cached, the protocol's block never runs again for this container.
    if (auto cached = cachedInstances_.find(protocol); cached != cachedInstances_.end()) return cached->second;
    auto found = components_.find(protocol);
    if (found == components_.end()) return nullptr;
    // The block is copied out so it can run after the lock is released.
    block = found->second;
  }
  return instantiateInstanceForProtocol(protocol, block);
}

void FIRComponentContainer::removeAllCachedInstances() {
  // The cache is copied and the lock released before sending appWillBeDeleted:, so a maintainer
  // may call back into the container. Instances cached during the sends are cleared by the final
  // clear without receiving the message.
  std::map<std::string, rt::Id, std::less<>> cached;
  {
    platform::MutexLock lock(mutex_);
    cached = cachedInstances_;
  }
  // The app is held weakly; if it is already gone, each maintainer receives a null app.
  const std::shared_ptr<FIRApp> app = app_.lock();
  for (const auto& [protocol, instance] : cached) {
    if (instance && instance->isa().conforms_to(kFIRComponentLifecycleMaintainerProtocol)) {
      rt::send_if_responds(*instance, sel::appWillBeDeleted, app);
    }
  }
  platform::MutexLock lock(mutex_);
  cachedInstances_.clear();
}

rt::Id FIRComponentType::instanceForProtocol(std::string_view protocol, FIRComponentContainer* container) {
  return container ? container->instanceForProtocol(protocol) : nullptr;
}

// ---- association --------------------------------------------------------------------

namespace {

// The class lock of the associations. Recursive: a creation block may
// register another key, and is run under it. Never destroyed.
platform::RecursiveMutex& association_lock() {
  static auto* m = new platform::RecursiveMutex;
  return *m;
}

// Per host: key -> object, or the marker while its creation block runs.
struct InProgress {};
struct Association {
  // A key maps to InProgress while its creation block runs, then to the made object.
  std::map<std::string, std::variant<InProgress, rt::Id>> objects GUARDED_BY(association_lock());
};

// Only the address of this byte serves as the key of the host's associated value.
const char kAssociationKey = 0;

std::string host_description(rt::Object& host) {
  if (auto text = rt::send_if_responds(host, rt::sel::description)) return *text;
  // Hosts that do not answer description get "<ClassName: pointer>".
  return "<" + std::string(host.isa().name()) + ": " + foundation::pointer_text(&host) + ">";
}

}  // namespace

rt::Id FIRAppAssociationRegistration::registeredObjectWithHost(rt::Object* host, const std::string& key,
                                                               const std::function<rt::Id()>& creationBlock) {
  if (!host) return nullptr;
  platform::RecursiveMutexLock lock(association_lock());
  std::shared_ptr<Association> association;
  // A value of another type under the key is ignored and replaced by a new Association.
  if (std::any held = host->associated(&kAssociationKey); held.has_value()) {
    if (auto* p = std::any_cast<std::shared_ptr<Association>>(&held)) association = *p;
  }
  if (!association) {
    association = std::make_shared<Association>();
    host->set_associated(&kAssociationKey, association);
  }
  // The lock is held across the creation block, so other threads wait; only a reentry from the
  // same thread for this key finds the InProgress marker.
  if (auto found = association->objects.find(key); found != association->objects.end()) {
    if (auto* object = std::get_if<rt::Id>(&found->second)) return *object;
    foundation::Exception::raise("Reentering registeredObjectWithHost:key:creationBlock: not allowed",
                                 "host: " + host_description(*host) + " key: " + key);
  }
  // The marker is set before the block runs, so the reentry check above can see it.
  association->objects[key] = InProgress{};
  rt::Id object;
  try {
    // A missing creation block yields nil.
    object = creationBlock ? creationBlock() : nullptr;
  } catch (...) {
    // A failed creation leaves the key free for the next call.
    association->objects.erase(key);
    throw;
  }
  // A nil result is not stored, so the next call for the key runs its creation block again.
  if (object) {
    association->objects[key] = object;
  } else {
    association->objects.erase(key);
  }
  return object;
}

}  // namespace core
