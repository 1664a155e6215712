// Website data stores: the default store's cookies kept in
// Library/WebKit/cookies.plist (lasting ones only, saved when they change),
// non-persistent stores, and the cookie store's completions on the main queue.
#include "platform/web/data_store.h"

#include "platform/base/guarded_slot.h"
#include "platform/base/thread_safety.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/plist.h"
#include "platform/os/file_manager.h"
#include "platform/web/internal.h"

namespace platform::web {

namespace {

// The default store. Never destroyed: a thread still running at exit may ask for it.
platform::GuardedSlot<std::shared_ptr<WebsiteDataStore>>& default_store_slot() {
  static platform::GuardedSlot<std::shared_ptr<WebsiteDataStore>> slot;
  return slot;
}

foundation::Value lasting_cookies(const net::CookieStorage& storage) {
  const auto now = foundation::Date::now();
  foundation::Array list;
  for (const auto& cookie : storage.cookies()) {
    if (!cookie.session_only() && !cookie.expired_at(now)) list.emplace_back(cookie.properties());
  }
  return foundation::Value(std::move(list));
}

}  // namespace

WebsiteDataStore::WebsiteDataStore(std::filesystem::path file)
    : cookie_store_(*this), storage_(net::CookieStorage::make_in_memory()), file_(std::move(file)) {
  // A non-persistent store (empty path) reads nothing and leaves saved_ unset; save_if_changed
  // also returns at once for it.
  if (file_.empty()) return;
  auto read = foundation::plist::read_file(file_);
  // When this early return leaves saved_ unset, the first save_if_changed skips the comparison and
  // writes the file, even if no cookies are lasting.
  if (!read || !read->array()) return;  // missing or unreadable: start empty, the next change replaces it
  const auto now = foundation::Date::now();
  for (const auto& item : *read->array()) {
    const auto* properties = item.dict();
    if (!properties) continue;
    auto cookie = net::Cookie::from_properties(*properties);
    // Entries that fail to parse, are session-only or have already expired are dropped, so the
    // loaded storage holds only lasting cookies.
    if (!cookie || cookie->session_only() || cookie->expired_at(now)) continue;
    storage_->set_cookie(*cookie);
  }
  // saved_ is the filtered set, not the raw file: a file of three entries with one expired gives
  // two cookies here, and a later save with those same two cookies writes nothing.
  saved_ = lasting_cookies(*storage_);
}

WebsiteDataStore::~WebsiteDataStore() = default;

std::shared_ptr<WebsiteDataStore> WebsiteDataStore::default_store() {
  // The store is built inside update's callback, so later callers get the same pointer until
  // reset_default_store clears the slot.
  return default_store_slot().update([](std::shared_ptr<WebsiteDataStore>& store) {
    if (!store) {
      std::filesystem::path file;
      auto library = os::FileManager::shared().url_for(os::Directory::library);
      // When the library directory is unknown (empty), file stays empty and the default store is
      // kept in memory only.
      if (!library.empty()) file = library / "WebKit" / "cookies.plist";
      // The constructor is private, so the store is made with new rather than std::make_shared.
      store = std::shared_ptr<WebsiteDataStore>(new WebsiteDataStore(std::move(file)));
    }
    return store;
  });
}

std::shared_ptr<WebsiteDataStore> WebsiteDataStore::non_persistent() {
  return std::shared_ptr<WebsiteDataStore>(new WebsiteDataStore({}));
}

void WebsiteDataStore::save_if_changed() {
  if (file_.empty()) return;
  // The lock makes compare, write and update of saved_ one step, so two concurrent saves cannot
  // both write or leave saved_ differing from the file.
  platform::MutexLock lock(save_mutex_);
  auto now = lasting_cookies(*storage_);
  if (saved_ && *saved_ == now) return;
  (void)os::FileManager::shared().create_directory(file_.parent_path(), true, os::FileAccess::owner_only);
  // A failed write leaves saved_ as it was, so the next change tries again.
  if (foundation::plist::write_file_atomically(now, file_, foundation::plist::Format::xml,
                                               foundation::plist::Access::owner_only))
    saved_ = std::move(now);
}

void HttpCookieStore::get_all_cookies(std::function<void(std::vector<net::Cookie>)> completion) {
  if (!completion) return;
  // shared_from_this needs the store to be owned by a shared_ptr, which both factories ensure; the
  // captured owner keeps the store alive until the completion has run.
  auto owner = owner_.shared_from_this();
  dispatch::Queue::main().async([owner, completion = std::move(completion)] {
    // The cookies are read when the main queue runs the block, not when the call is made, so
    // changes made in between are included.
    completion(owner->cookie_storage()->cookies());
  });
}

void HttpCookieStore::set_cookie(net::Cookie cookie, std::function<void()> completion) {
  auto owner = owner_.shared_from_this();
  // The change and the file save happen on the calling thread before return; only the completion
  // waits for the main queue, where an empty one is skipped.
  owner->cookie_storage()->set_cookie(cookie);
  owner->save_if_changed();
  dispatch::Queue::main().async([completion = std::move(completion)] {
    if (completion) completion();
  });
}

void HttpCookieStore::delete_cookie(net::Cookie cookie, std::function<void()> completion) {
  auto owner = owner_.shared_from_this();
  owner->cookie_storage()->delete_cookie(cookie);
  owner->save_if_changed();
  dispatch::Queue::main().async([completion = std::move(completion)] {
    if (completion) completion();
  });
}

namespace detail {
// Only the slot's reference is dropped: holders of the old store keep it, and the next
// default_store call builds a new store that rereads the file.
void reset_default_store() { default_store_slot().set(nullptr); }
}  // namespace detail

void reset_for_testing() {
  detail::reset_default_store();
  detail::reset_observers();
  detail::reset_evaluator();
}

}  // namespace platform::web
