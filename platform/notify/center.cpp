// The notification centre: the shared instance, authorisation and settings,
// categories, scheduled and delivered notifications, responses, the runtime
// classes, the legacy prompt and the test reset.
#include "platform/notify/center.h"

#include <atomic>
#include <string>
#include <utility>

#include "platform/base/guarded_slot.h"
#include "platform/base/thread_safety.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/console.h"
#include "platform/foundation/text.h"
#include "platform/notify/legacy.h"
#include "platform/notify/system.h"
#include "platform/os/profile.h"

namespace platform::notify {
namespace {

// The centre. Never destroyed: a thread still running at exit may ask for it.
platform::GuardedSlot<std::shared_ptr<Center>>& instance() {
  // Holds nullptr until Center::current creates the centre, and again after reset_for_testing.
  static platform::GuardedSlot<std::shared_ptr<Center>> slot;
  return slot;
}

// The legacy prompt and the delivery observer: process-wide, reset with the
// centre. Never destroyed, like the centre.
struct Shared {
  // Unset until the legacy prompt is answered, by the profile or by system::answer_authorization.
  // After that the first answer stays.
  std::optional<bool> legacy_granted;
  // Legacy requests made while the answer is undecided; each is called once when the answer comes.
  std::vector<std::function<void(bool)>> legacy_waiting;
  // A shared_ptr to const, so notify_delivery can copy it under the slot and call it outside. Null
  // when no observer is set.
  std::shared_ptr<const std::function<void(const Notification&)>> delivery_observer;
};

platform::GuardedSlot<Shared>& shared() {
  static platform::GuardedSlot<Shared> slot;
  return slot;
}

void notify_delivery(const Notification& notification) {
  const std::shared_ptr<const std::function<void(const Notification&)>> observer =
      shared().update([](Shared& s) { return s.delivery_observer; });
  if (!observer || !*observer) return;
  dispatch::Queue::main().async([observer, notification] { (*observer)(notification); });
}

template <class T>
std::shared_ptr<T> create(std::string_view class_name) {
  // Null when the class is not registered. register_runtime_classes defines the centre and
  // response classes only when the profile lists UserNotifications.
  rt::Class* cls = rt::Runtime::shared().find(class_name);
  if (!cls) return nullptr;
  // Also null when the created object is not a T.
  return std::dynamic_pointer_cast<T>(cls->create());
}

}  // namespace

// ---- responses ---------------------------------------------------------------

std::shared_ptr<Response> Response::make(Notification notification, std::string action_identifier) {
  auto response = create<Response>(kResponseClass);
  if (!response) return nullptr;
  response->notification = std::move(notification);
  response->action_identifier = std::move(action_identifier);
  return response;
}

std::shared_ptr<TextInputResponse> TextInputResponse::make(Notification notification, std::string action_identifier,
                                                           std::string user_text) {
  auto response = create<TextInputResponse>(kTextInputResponseClass);
  if (!response) return nullptr;
  response->notification = std::move(notification);
  response->action_identifier = std::move(action_identifier);
  response->user_text = std::move(user_text);
  return response;
}

std::shared_ptr<LocalNotification> LocalNotification::make() {
  if (auto made = create<LocalNotification>(kLocalNotificationClass)) return made;
  // Builds a plain LocalNotification on the NSObject class instead of returning null.
  return std::make_shared<LocalNotification>(*rt::Runtime::shared().find("NSObject"));
}

// ---- centre ------------------------------------------------------------------

Center::Center(rt::Class& cls) : rt::Object(cls), queue_(dispatch::Queue::serial("platform.notify.center")) {}

std::shared_ptr<Center> Center::current() {
  // The centre is created inside the slot's update, so concurrent first calls share one centre.
  // When the class is missing the slot stays empty and the next call tries again.
  return instance().update([](std::shared_ptr<Center>& center) {
    if (!center) center = create<Center>(kCenterClass);
    return center;
  });
}

rt::Id Center::delegate() const {
  platform::MutexLock lock(mutex_);
  // delegate_ is held weakly, so this gives an empty Id once the delegate is gone.
  return delegate_.lock();
}

// Sent as a runtime message; register_runtime_classes binds this selector and the next two to the
// _impl methods.
void Center::set_delegate(rt::Id delegate) { rt::send(*this, sel::center_set_delegate, std::move(delegate)); }

void Center::request_authorization(std::uint32_t options, AuthorizationCompletion completion) {
  rt::send(*this, sel::request_authorization, options, std::move(completion));
}

void Center::get_notification_settings(SettingsCompletion completion) {
  rt::send(*this, sel::get_settings, std::move(completion));
}

void Center::set_delegate_impl(rt::Id delegate) {
  platform::MutexLock lock(mutex_);
  delegate_ = delegate;
}

void Center::request_authorization_impl(std::uint32_t /*options*/, AuthorizationCompletion completion) {
  const std::string& answer = os::profile().push.prompt_answer;
  bool granted = false;
  {
    platform::MutexLock lock(mutex_);
    // Only the first decision is taken from the profile. Once the status is authorized or denied,
    // later requests get that status whatever the profile now says.
    if (status_ == AuthorizationStatus::not_determined) {
      if (answer == "allow") {
        status_ = AuthorizationStatus::authorized;
      } else if (answer == "deny") {
        status_ = AuthorizationStatus::denied;
      } else {
        // With neither "allow" nor "deny", the completion waits for answer_authorization.
        pending_authorizations_.push_back(std::move(completion));
        return;
      }
    }
    granted = status_ == AuthorizationStatus::authorized;
  }
  // Runs asynchronously on the centre's serial queue, with the error always nullopt.
  if (completion) queue_.async([completion = std::move(completion), granted] { completion(granted, std::nullopt); });
}

void Center::answer_authorization(bool granted) {
  std::vector<AuthorizationCompletion> waiting;
  {
    platform::MutexLock lock(mutex_);
    // A status already decided is kept, and `granted` is replaced by it, so every waiter gets the
    // stored answer.
    if (status_ == AuthorizationStatus::not_determined) {
      status_ = granted ? AuthorizationStatus::authorized : AuthorizationStatus::denied;
    }
    granted = status_ == AuthorizationStatus::authorized;
    // Taken under the lock and called outside it.
    waiting.swap(pending_authorizations_);
  }
  for (auto& completion : waiting) {
    if (completion) queue_.async([completion = std::move(completion), granted] { completion(granted, std::nullopt); });
  }
}

// The caller must hold mutex_. All five settings follow the status: enabled when authorized, and
// disabled both when denied and when not yet determined.
Settings Center::settings_locked() const {
  Settings settings;
  settings.authorization_status = status_;
  const Setting each = status_ == AuthorizationStatus::authorized ? Setting::enabled : Setting::disabled;
  settings.badge = settings.sound = settings.alert = settings.lock_screen = settings.notification_center = each;
  return settings;
}

void Center::get_settings_impl(SettingsCompletion completion) {
  if (!completion) return;
  Settings settings;
  {
    platform::MutexLock lock(mutex_);
    settings = settings_locked();
  }
  queue_.async([completion = std::move(completion), settings] { completion(settings); });
}

void Center::set_notification_categories(std::vector<Category> categories) {
  platform::MutexLock lock(mutex_);
  categories_ = std::move(categories);
}

void Center::get_notification_categories(std::function<void(std::vector<Category>)> completion) {
  if (!completion) return;
  std::vector<Category> categories;
  {
    platform::MutexLock lock(mutex_);
    categories = categories_;
  }
  queue_.async([completion = std::move(completion), categories = std::move(categories)]() mutable {
    completion(std::move(categories));
  });
}

void Center::record_delivery(Notification notification) {
  {
    platform::MutexLock lock(mutex_);
    delivered_.push_back(notification);
  }
  notify_delivery(notification);
}

void Center::schedule(Request request, std::uint64_t generation) {
  // `self` keeps the centre alive until the timer runs, even after reset_for_testing drops it from
  // the slot.
  auto self = std::static_pointer_cast<Center>(shared_from_this());
  const double interval = request.trigger->interval;
  queue_.after(dispatch::Duration(interval), [self, request = std::move(request), generation]() mutable {
    {
      platform::MutexLock lock(self->mutex_);
      if (generation != self->generation_) return;  // the centre was reset meanwhile
    }
    // Each firing makes a new Notification dated at the moment it fires.
    self->record_delivery(Notification{foundation::Date::now(), request});
    // Reschedules with the same interval and generation. A 5-second repeating trigger delivers at
    // about 5, 10 and 15 seconds, until a reset changes generation_.
    if (request.trigger->repeats) self->schedule(std::move(request), generation);
  });
}

void Center::add(Request request, std::function<void(std::optional<foundation::Error>)> completion) {
  // Only a time_interval trigger with a positive interval waits. No trigger, another kind, or an
  // interval of 0 is delivered at once.
  const bool timed = request.trigger && request.trigger->kind == Trigger::time_interval && request.trigger->interval > 0;
  if (timed) {
    std::uint64_t generation;
    {
      platform::MutexLock lock(mutex_);
      // Read under the lock, so any later reset stops this request's timer.
      generation = generation_;
    }
    schedule(std::move(request), generation);
  } else {
    record_delivery(Notification{foundation::Date::now(), std::move(request)});
  }
  // Success is reported on both paths. For a timed request it can arrive before the delivery.
  if (completion) queue_.async([completion = std::move(completion)] { completion(std::nullopt); });
}

void Center::get_delivered(std::function<void(std::vector<Notification>)> completion) {
  if (!completion) return;
  std::vector<Notification> delivered;
  {
    platform::MutexLock lock(mutex_);
    delivered = delivered_;
  }
  queue_.async([completion = std::move(completion), delivered = std::move(delivered)]() mutable {
    completion(std::move(delivered));
  });
}

// Clears only the list; scheduled timers keep delivering.
void Center::remove_all_delivered() {
  platform::MutexLock lock(mutex_);
  delivered_.clear();
}

void register_runtime_classes() {
  auto& runtime = rt::Runtime::shared();
  // Each class is defined only when not yet registered, so repeated calls add nothing.
  if (!runtime.find(kLocalNotificationClass)) {
    rt::ClassBuilder<LocalNotification> local(std::string(kLocalNotificationClass), "NSObject");
    local.image("UIKit");
    // Alert titles exist from 8.2 on.
    if (foundation::text::compare_versions(os::profile().system_version, "8.2") >= 0) {
      local.method(sel::alert_title, [](LocalNotification& n) { return n.alert_title; });
    }
    local.define(runtime);
  }
  // Without UserNotifications only the local notification class exists, and Center::current stays
  // null.
  if (!os::profile().frameworks.contains("UserNotifications")) return;
  if (!runtime.find(kCenterClass)) {
    rt::ClassBuilder<Center>(std::string(kCenterClass), "NSObject")
        .image("UserNotifications")
        .method(sel::center_set_delegate, &Center::set_delegate_impl)
        .method(sel::request_authorization, &Center::request_authorization_impl)
        .method(sel::get_settings, &Center::get_settings_impl)
        .define(runtime);
  }
  if (!runtime.find(kResponseClass)) {
    rt::ClassBuilder<Response>(std::string(kResponseClass), "NSObject").image("UserNotifications").define(runtime);
  }
  if (!runtime.find(kTextInputResponseClass)) {
    // Its superclass is the response class, which is defined just before it.
    rt::ClassBuilder<TextInputResponse>(std::string(kTextInputResponseClass), std::string(kResponseClass))
        .image("UserNotifications")
        .define(runtime);
  }
}

void reset_for_testing() {
  // Clearing Shared drops the legacy answer, the observer and any waiting legacy callbacks, and
  // those callbacks are never called.
  shared().set({});
  // The next Center::current creates a fresh centre.
  const std::shared_ptr<Center> dropped = instance().exchange(nullptr);
  if (dropped) {
    platform::MutexLock lock(dropped->mutex_);
    // Bumping the old centre's generation makes its pending schedule timers return without
    // delivering.
    ++dropped->generation_;
  }
}

// ---- legacy prompt -------------------------------------------------------------

namespace legacy {

void request_authorization(std::function<void(bool)> answer) {
  // Nothing while the prompt waits for the user: the answer is kept until then.
  const std::optional<bool> granted = shared().update([&answer](Shared& s) -> std::optional<bool> {
    if (!s.legacy_granted) {
      const std::string& profile_answer = os::profile().push.prompt_answer;
      if (profile_answer == "allow" || profile_answer == "deny") {
        s.legacy_granted = profile_answer == "allow";
      } else {
        // `answer` is moved only here. When a value is returned, `answer` is still intact for the
        // call below.
        s.legacy_waiting.push_back(std::move(answer));
        return std::nullopt;
      }
    }
    return s.legacy_granted;
  });
  // Called outside the slot's update, on the caller's thread.
  if (granted && answer) answer(*granted);
}

std::optional<bool> authorization() {
  // nullopt while no answer has been given.
  return shared().update([](const Shared& s) { return s.legacy_granted; });
}

}  // namespace legacy

// ---- OS side -----------------------------------------------------------------

namespace system {

template <class... A>
static std::function<void(A...)> once(std::function<void(A...)> completion, const char* what) {
  // Every copy of the returned function shares this flag.
  auto called = std::make_shared<std::atomic<bool>>(false);
  return [completion = std::move(completion), called, what](A... args) {
    // The atomic exchange lets exactly one call through, even across threads. Later calls are
    // logged and dropped.
    if (called->exchange(true)) {
      foundation::console::log_line(std::string("[platform] completion called more than once, ignored: ") + what);
      return;
    }
    // An empty completion still uses up the single call.
    if (completion) completion(args...);
  };
}

PresentCompletion single_shot(PresentCompletion completion, const char* what) {
  return once<std::uint32_t>(std::move(completion), what);
}

std::function<void()> single_shot(std::function<void()> completion, const char* what) {
  return once<>(std::move(completion), what);
}

void answer_authorization(bool granted) {
  // The centre, if there is one, gets the same answer first.
  if (auto center = Center::current()) center->answer_authorization(granted);
  std::vector<std::function<void(bool)>> waiting;
  granted = shared().update([&](Shared& s) {
    // An earlier answer, from the profile or a previous call, stays, and `granted` becomes the
    // stored value.
    if (!s.legacy_granted) s.legacy_granted = granted;
    waiting.swap(s.legacy_waiting);
    return *s.legacy_granted;
  });
  // Waiting callbacks are called synchronously, outside the slot.
  for (auto& answer : waiting) {
    if (answer) answer(granted);
  }
}

void set_delivery_observer(std::function<void(const Notification&)> observer) {
  auto kept =
      observer ? std::make_shared<const std::function<void(const Notification&)>>(std::move(observer)) : nullptr;
  // After the swap, `kept` holds the previous observer, released when this function returns,
  // outside the slot.
  shared().update([&kept](Shared& s) { s.delivery_observer.swap(kept); });
}

bool present(Notification notification, std::function<void(std::uint32_t)> on_options) {
  auto center = Center::current();
  // false only without a centre; true does not mean a delegate was reached.
  if (!center) return false;
  dispatch::Queue::main().async([center, notification = std::move(notification), on_options = std::move(on_options)] {
    rt::Id delegate = center->delegate();
    // The delegate is looked up on the main queue when the block runs. With no delegate, or one
    // without the selector, on_options is never called.
    if (!delegate || !delegate->responds_to(sel::will_present)) return;
    rt::send(*delegate, sel::will_present, rt::Id(center), notification, single_shot(on_options, "will-present"));
  });
  return true;
}

bool deliver_response(rt::Id response, std::function<void()> on_done) {
  auto center = Center::current();
  // false without a centre or with a null response.
  if (!center || !response) return false;
  dispatch::Queue::main().async([center, response = std::move(response), on_done = std::move(on_done)] {
    rt::Id delegate = center->delegate();
    // As in present: with no delegate, or one without the selector, on_done is never called.
    if (!delegate || !delegate->responds_to(sel::did_receive)) return;
    rt::send(*delegate, sel::did_receive, rt::Id(center), response, single_shot(on_done, "did-receive"));
  });
  return true;
}

}  // namespace system
}  // namespace platform::notify
