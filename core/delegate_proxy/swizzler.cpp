// GULSwizzler: method-table changes and reads on the swizzler's serial queue.
#include "core/delegate_proxy/swizzler.h"

#include "platform/dispatch/queue.h"

namespace core {

namespace rt = platform::rt;

namespace {

// Created once and only through this function, so every caller gets the same serial queue and all
// table changes and reads below are serialised on it.
const platform::dispatch::Queue& swizzlerQueue() {
  // Never destroyed: any thread may swizzle, also while the exit handlers run.
  static const platform::dispatch::Queue* queue =
      new platform::dispatch::Queue(platform::dispatch::Queue::serial("com.dozada.GULSwizzler"));
  return *queue;
}

}  // namespace

void GULSwizzler::replaceImplementation(rt::Class& aClass, rt::SelId selector, bool isClassSelector,
                                        rt::Imp implementation) {
  // The synchronous dispatch makes the caller wait until the table change has finished, so a
  // lookup made right after this returns already sees the new block; the implementation is moved
  // into the change.
  swizzlerQueue().sync([&] {
    if (isClassSelector) {
      aClass.replace_class_method(selector, std::move(implementation));
    } else {
      aClass.replace_method(selector, std::move(implementation));
    }
  });
}

rt::Imp GULSwizzler::currentImplementationForClass(const rt::Class* aClass, rt::SelId selector,
                                                   bool isClassSelector) {
  // Both invalid cases return before the queue is entered, so they cost no dispatch.
  if (!aClass || selector.name().empty()) return {};
  rt::Imp implementation;
  swizzlerQueue().sync([&] {
    // The result is written through the by-reference capture; reading it after sync returns is
    // ordered because sync waits for the block to finish.
    implementation = isClassSelector ? aClass->lookup_class(selector) : aClass->lookup(selector);
  });
  return implementation;
}

bool GULSwizzler::selectorExistsInClass(rt::SelId selector, const rt::Class* aClass, bool isClassSelector) {
  if (!aClass) return false;
  bool exists = false;
  swizzlerQueue().sync([&] {
    // Existence is whether resolve gives a value at all, whatever implementation it holds.
    exists = (isClassSelector ? aClass->resolve_class(selector) : aClass->resolve(selector)).has_value();
  });
  return exists;
}

void GULSwizzler::unswizzleClass(rt::Class*, rt::SelId, bool) {}

rt::Imp GULSwizzler::originalImplementationForClass(const rt::Class*, rt::SelId, bool) { return {}; }

std::vector<rt::Id> GULSwizzler::ivarObjectsForObject(const rt::Object&) { return {}; }

}  // namespace core
