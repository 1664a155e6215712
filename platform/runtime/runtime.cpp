// The class registry: the table lock, the root classes, registration, look-up
// and the class and image lists, dynamic subclasses, registry scopes for
// tests, load hooks run once per name, and the test reset.
#include "platform/runtime/runtime.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "platform/base/thread_safety.h"
#include "platform/runtime/internal.h"

namespace platform::rt {
namespace detail {

// Every Class built in this file comes from here: roots, defined classes and allocated subclasses.
struct ClassAccess {
  static std::unique_ptr<Class> make(ClassDefinition&& definition, Class* superclass, std::size_t instance_size) {
    return std::unique_ptr<Class>(new Class(std::move(definition), superclass, instance_size));
  }
};

// `owned` keeps every class alive, allocated or registered. The string_view keys in by_name and
// allocated point into those classes' names, so a class must stay in `owned` while it is a key.
// hooks_run holds the names of hooks already started.
struct Registry {
  std::vector<std::unique_ptr<Class>> owned;  // registered and allocated
  std::vector<Class*> registered;             // registration order
  std::unordered_map<std::string_view, Class*> by_name;    // registered; keys view the class names
  std::unordered_map<std::string_view, Class*> allocated;  // allocated, not yet registered
  std::set<std::string, std::less<>> hooks_run;

  // Checks both maps, so a name that was allocated but not yet registered cannot be defined again.
  bool name_taken(std::string_view name) const { return by_name.contains(name) || allocated.contains(name); }

  void add_registered(std::unique_ptr<Class> cls) {
    Class* raw = cls.get();
    owned.push_back(std::move(cls));
    registered.push_back(raw);
    // emplace does not overwrite an existing key, so callers check name_taken first.
    by_name.emplace(raw->name(), raw);
  }
};

// Allocated and never deleted, so the mutex is still usable while static objects are being
// destroyed.
platform::SharedMutex& table_mutex() {
  static auto* mutex = new platform::SharedMutex;
  return *mutex;
}

platform::Mutex& cache_fill_mutex() {
  static auto* mutex = new platform::Mutex;
  return *mutex;
}

namespace {

// A root class: no superclass, the size of a plain Object, and a factory that makes a plain
// Object.
std::unique_ptr<Class> make_root(std::string name, std::vector<std::pair<SelId, Imp>> methods = {}) {
  ClassDefinition definition;
  definition.name = std::move(name);
  definition.image = std::string(foundation_image);
  definition.factory = [](Class& cls) -> Id { return std::make_shared<Object>(cls); };
  definition.methods = std::move(methods);
  return ClassAccess::make(std::move(definition), nullptr, sizeof(Object));
}

// Builds without touching table_mutex(): it may run while the lock is held.
std::unique_ptr<Registry> fresh_registry() {
  const Sel<std::string()> description{"description"};
  // With this entry, NSObject's description prints "<NSObject: 0x...>" for a plain instance.
  Imp describe = Imp::make(description, [](Object& self) {
    return "<" + std::string(self.isa().name()) + ": " + pointer_text(dynamic_cast<const void*>(&self)) + ">";
  });
  auto registry = std::make_unique<Registry>();
  registry->add_registered(make_root("NSObject", {{description.id, std::move(describe)}}));
  registry->add_registered(make_root("NSProxy"));
  return registry;
}

// The current registry, read and replaced under table_mutex().
std::unique_ptr<Registry>& current_slot() REQUIRES_SHARED(table_mutex()) {
  // Created on first use. Scope and reset_for_testing replace what the slot holds, not the slot
  // itself.
  static auto* slot = new std::unique_ptr<Registry>(fresh_registry());
  return *slot;
}

Registry& current() REQUIRES_SHARED(table_mutex()) { return *current_slot(); }

// Swaps `replacement` in and returns the previous registry, to be destroyed
// by the caller outside the lock (Imps may own objects that use the runtime).
std::unique_ptr<Registry> swap_current(std::unique_ptr<Registry> replacement) {
  platform::WriterLock lock(table_mutex());
  // Bumping the generation makes every cached dispatch entry stale, including those resolved
  // against the outgoing registry's classes.
  tables_changed();
  return std::exchange(current_slot(), std::move(replacement));
}

}  // namespace
}  // namespace detail

Runtime& Runtime::shared() {
  static Runtime runtime;
  return runtime;
}

// Validation and insertion happen under one exclusive lock, so two threads cannot both pass the
// name check for the same name.
Class& Runtime::define(ClassDefinition definition) {
  platform::WriterLock lock(detail::table_mutex());
  detail::Registry& registry = detail::current();
  if (definition.name.empty()) throw std::invalid_argument("a runtime class needs a name");
  if (registry.name_taken(definition.name)) {
    throw std::invalid_argument("class " + definition.name + " is already defined");
  }
  Class* superclass = nullptr;
  if (!definition.superclass.empty()) {
    auto it = registry.by_name.find(definition.superclass);
    if (it == registry.by_name.end()) {
      throw std::invalid_argument("superclass " + definition.superclass + " of " + definition.name +
                                  " is not registered");
    }
    superclass = it->second;
  }
  // An explicit instance_size wins; otherwise the superclass's size is used, or sizeof(Object) for
  // a root. For example, a subclass of NSObject with no size set gets sizeof(Object).
  std::size_t size = definition.instance_size.value_or(superclass ? superclass->instance_size() : sizeof(Object));
  auto cls = detail::ClassAccess::make(std::move(definition), superclass, size);
  Class& result = *cls;
  registry.add_registered(std::move(cls));
  // The reference stays valid while this registry is current, because `owned` holds the class.
  return result;
}

Class* Runtime::find(std::string_view name) const {
  platform::ReaderLock lock(detail::table_mutex());
  const auto& by_name = detail::current().by_name;
  auto it = by_name.find(name);
  return it == by_name.end() ? nullptr : it->second;
}

std::vector<Class*> Runtime::classes() const {
  platform::ReaderLock lock(detail::table_mutex());
  // Returns a copy, so the caller can iterate after the lock is released.
  return detail::current().registered;
}

std::vector<std::string> Runtime::image_names() const {
  platform::ReaderLock lock(detail::table_mutex());
  std::vector<std::string> names;
  for (const Class* cls : detail::current().registered) {
    const std::string_view image = cls->image();
    // Skips empty images and duplicates while keeping first-seen order, so classes in images A, B,
    // A give {A, B}.
    if (image.empty() || std::find(names.begin(), names.end(), image) != names.end()) continue;
    names.emplace_back(image);
  }
  return names;
}

Class* Runtime::allocate_subclass(Class& super, std::string name, std::size_t extra_bytes) {
  platform::WriterLock lock(detail::table_mutex());
  detail::Registry& registry = detail::current();
  // Reports failure with nullptr instead of throwing, unlike define.
  if (name.empty() || registry.name_taken(name)) return nullptr;
  ClassDefinition definition;
  definition.name = std::move(name);
  definition.image.clear();
  auto cls = detail::ClassAccess::make(std::move(definition), &super, super.instance_size() + extra_bytes);
  Class* raw = cls.get();
  // Owned from the start, so the returned pointer stays valid even if the class is never
  // registered.
  registry.owned.push_back(std::move(cls));
  registry.allocated.emplace(raw->name(), raw);
  return raw;
}

void Runtime::register_subclass(Class& cls) {
  platform::WriterLock lock(detail::table_mutex());
  detail::Registry& registry = detail::current();
  auto it = registry.allocated.find(cls.name());
  // Ignores an unknown class and a different class with the same name. A second call finds the
  // class already gone from `allocated` and also does nothing.
  if (it == registry.allocated.end() || it->second != &cls) return;
  registry.allocated.erase(it);
  registry.registered.push_back(&cls);
  registry.by_name.emplace(cls.name(), &cls);
}

// The fresh registry is built before the lock is taken; saved_ keeps the previous registry until
// the destructor.
Runtime::Scope::Scope() : saved_(detail::swap_current(detail::fresh_registry())) {}

// The scope's own registry comes back as a temporary and is destroyed at the end of this
// statement, after swap_current has released the lock.
Runtime::Scope::~Scope() { detail::swap_current(std::move(saved_)); }

void run_load_hooks(std::span<const LoadHook> hooks) {
  std::vector<const LoadHook*> ordered;
  ordered.reserve(hooks.size());
  for (const LoadHook& hook : hooks) ordered.push_back(&hook);
  // Sorts pointers, so the caller's table is left as it is. For orders 2 "a", 1 "b", 1 "c", the
  // hooks run as b, c, a.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const LoadHook* a, const LoadHook* b) { return a->order < b->order; });
  for (const LoadHook* hook : ordered) {
    {
      platform::WriterLock lock(detail::table_mutex());
      // The name is recorded before the hook runs, so a nested or concurrent call skips it, and a
      // hook that throws still counts as run.
      if (!detail::current().hooks_run.emplace(hook->name).second) continue;
    }
    // A hook with no function still marks its name as run.
    if (hook->run) hook->run();  // outside the lock: hooks change method tables
  }
}

// Discards the current registry along with its hooks_run set. The old registry is destroyed after
// the lock is released.
void reset_for_testing() { detail::swap_current(detail::fresh_registry()); }

}  // namespace platform::rt
