// Class tables: protocol conformance, entry look-up along the superclass
// chain, adding and replacing entries, creation through the nearest factory,
// and exchanging two entries, all under the runtime's table lock.
#include "platform/runtime/class.h"

#include <algorithm>
#include <mutex>

#include "platform/base/thread_safety.h"
#include "platform/runtime/internal.h"
#include "platform/runtime/object.h"

namespace platform::rt {

Class::Class(ClassDefinition&& definition, Class* superclass, std::size_t instance_size)
    : name_(std::move(definition.name)),
      superclass_(superclass),
      image_(std::move(definition.image)),
      protocols_(std::move(definition.protocols)),
      instance_size_(instance_size),
      factory_(std::move(definition.factory)) {
  // Fills both tables from the definition; insert_or_assign lets a later pair for the same
  // selector win, so methods {(s, A), (s, B)} leave B as the entry for s. The superclass and
  // instance size come resolved from the caller.
  for (auto& [sel, imp] : definition.methods) methods_.insert_or_assign(sel, std::move(imp));
  for (auto& [sel, imp] : definition.class_methods) class_methods_.insert_or_assign(sel, std::move(imp));
}

bool Class::declares_protocol(std::string_view protocol) const {
  return std::find(protocols_.begin(), protocols_.end(), protocol) != protocols_.end();
}

bool Class::conforms_to(std::string_view protocol) const {
  // Walks from this class up to the root and stops at the first class that declares the protocol
  // itself.
  for (const Class* cls = this; cls; cls = cls->superclass_) {
    if (cls->declares_protocol(protocol)) return true;
  }
  return false;
}

std::optional<MethodRef> Class::resolve_entry(SelId sel, bool class_side) const {
  platform::ReaderLock lock(detail::table_mutex());
  // Unlike lookup, an entry holding an empty Imp counts as found. The const_cast is needed because
  // MethodRef holds a mutable owner, which exchange later writes through.
  for (const Class* cls = this; cls; cls = cls->superclass_) {
    if (cls->table(class_side).contains(sel)) return MethodRef{const_cast<Class*>(cls), sel, class_side};
  }
  return std::nullopt;
}

Imp Class::lookup_entry(SelId sel, bool class_side) const {
  platform::ReaderLock lock(detail::table_mutex());
  return lookup_locked(sel, class_side);
}

// The caller holds the table lock at least shared. The nearest entry wins even when its Imp is
// empty, so an empty own entry hides an ancestor's Imp.
Imp Class::lookup_locked(SelId sel, bool class_side) const {
  for (const Class* cls = this; cls; cls = cls->superclass_) {
    const Table& entries = cls->table(class_side);
    if (auto it = entries.find(sel); it != entries.end()) return it->second;
  }
  return Imp{};
}

bool Class::add_entry(SelId sel, Imp imp, bool class_side) {
  platform::WriterLock lock(detail::table_mutex());
  Table& own = table(class_side);
  if (own.contains(sel)) return false;
  if (imp) {
    // Only the nearest ancestor entry for sel is compared, and the loop stops there. An empty Imp
    // on either side skips the signature check.
    for (const Class* cls = superclass_; cls; cls = cls->superclass_) {
      const Table& entries = cls->table(class_side);
      auto it = entries.find(sel);
      if (it == entries.end()) continue;
      if (it->second && !it->second.same_signature(imp)) return false;
      break;
    }
  }
  own.emplace(sel, std::move(imp));
  detail::tables_changed();
  return true;
}

Imp Class::replace_entry(SelId sel, Imp imp, bool class_side) {
  platform::WriterLock lock(detail::table_mutex());
  // operator[] inserts an empty entry when sel is absent, so previous is then an empty Imp. Unlike
  // add_entry, no signature check is made.
  Imp previous = std::exchange(table(class_side)[sel], std::move(imp));
  detail::tables_changed();
  return previous;
}

const Imp& Class::dispatch_miss(SelId sel, bool class_side) const {
  // The shared lock keeps the generation still while the entry is resolved.
  platform::ReaderLock lock(detail::table_mutex());
  // The generation is read under the shared lock, so no writer can change a table between this
  // read and the lookup. The fill mutex keeps concurrent misses from storing into the cache at the
  // same time.
  const std::uint64_t current = detail::method_generation.load(std::memory_order_relaxed);
  platform::MutexLock fill(detail::cache_fill_mutex());
  return caches_[class_side].store(sel, lookup_locked(sel, class_side), current);
}

std::optional<Imp> Class::lookup_without_waiting(SelId sel) const {
  // This path uses the instance-side cache and table only. try_lock_shared returns at once instead
  // of blocking, and the lock is released by hand after the lookup.
  if (const Imp* imp = caches_[0].find(sel)) return *imp;
  if (!detail::table_mutex().try_lock_shared()) return std::nullopt;
  Imp imp = lookup_locked(sel, false);
  detail::table_mutex().unlock_shared();
  return imp;
}

std::optional<MethodRef> Class::resolve(SelId sel) const { return resolve_entry(sel, false); }
Imp Class::lookup(SelId sel) const { return lookup_entry(sel, false); }
bool Class::add_method(SelId sel, Imp imp) { return add_entry(sel, std::move(imp), false); }
Imp Class::replace_method(SelId sel, Imp imp) { return replace_entry(sel, std::move(imp), false); }

std::optional<MethodRef> Class::resolve_class(SelId sel) const { return resolve_entry(sel, true); }
Imp Class::lookup_class(SelId sel) const { return lookup_entry(sel, true); }
bool Class::add_class_method(SelId sel, Imp imp) { return add_entry(sel, std::move(imp), true); }
Imp Class::replace_class_method(SelId sel, Imp imp) { return replace_entry(sel, std::move(imp), true); }

Id Class::create() const {
  // Classes are only ever created non-const by the registry; the factory
  // receives the class being instantiated.
  Class& self = const_cast<Class&>(*this);
  // The factory receives the most derived class. For example, if B has no factory and its
  // superclass A has one, A's factory is called with B, and an object whose isa is A is reset to
  // B.
  for (const Class* cls = this; cls; cls = cls->superclass_) {
    if (!cls->factory_) continue;
    Id object = cls->factory_(self);
    if (object && &object->isa() != this) object->set_isa(self);
    return object;
  }
  return nullptr;
}

bool exchange(MethodRef a, MethodRef b) {
  // Null owners or mixed sides are rejected before the lock is taken.
  if (!a.owner || !b.owner || a.class_side != b.class_side) return false;
  platform::WriterLock lock(detail::table_mutex());
  Class::Table& table_a = a.owner->table(a.class_side);
  Class::Table& table_b = b.owner->table(b.class_side);
  auto entry_a = table_a.find(a.sel);
  auto entry_b = table_b.find(b.sel);
  if (entry_a == table_a.end() || entry_b == table_b.end()) return false;
  // Both refs name the same entry, so the swap is a no-op: the call returns true and reports no
  // table change.
  if (&entry_a->second == &entry_b->second) return true;
  if (entry_a->second && entry_b->second && !entry_a->second.same_signature(entry_b->second)) return false;
  std::swap(entry_a->second, entry_b->second);
  detail::tables_changed();
  return true;
}

}  // namespace platform::rt
