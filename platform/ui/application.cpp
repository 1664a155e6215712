// The application: its delegate and the optional selectors sent to it,
// windows, alerts, URL opening, background tasks and their expiration, state
// changes, and the device with its vendor identifier and orientation.
#include "platform/ui/application.h"

#include <algorithm>
#include <cctype>

#include "platform/base/thread_safety.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/os/preferences.h"
#include "platform/os/profile.h"
#include "platform/os/syslog.h"
#include "platform/security/digest.h"
#include "platform/ui/internal.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/once.h"
#include "platform/ui/view_controller.h"

namespace platform::ui {

namespace {

// Converts the clock's monotonic duration to seconds as a double; background_since_s_ and
// background_time_remaining both use this one source, so their difference is elapsed seconds.
double monotonic_seconds() {
  return std::chrono::duration<double>(dispatch::Clock::current().monotonic()).count();
}

// Every optional selector the platform sends to the application delegate.
const std::vector<rt::SelId>& delegate_selectors() {
  // Built once, on the first call; set_delegate_original probes each new delegate for exactly
  // these selectors, so a selector missing here never enters the responds cache and
  // send_to_delegate never sends it.
  static const std::vector<rt::SelId> all{
      sel::will_finish_launching, sel::did_finish_launching, sel::did_become_active, sel::will_resign_active,
      sel::did_enter_background, sel::will_enter_foreground, sel::will_terminate, sel::did_receive_memory_warning,
      sel::did_register_for_remote_notifications, sel::did_fail_to_register_for_remote_notifications,
      sel::did_receive_remote_notification, sel::did_receive_remote_notification_fetch, sel::open_url,
      sel::open_url_source_application, sel::continue_user_activity, sel::handle_events_for_background_session,
      sel::handle_action_for_remote_notification, sel::handle_action_for_remote_notification_with_response,
      sel::did_register_user_notification_settings, sel::did_receive_local_notification,
      sel::handle_action_for_local_notification, sel::set_window};
  return all;
}

}  // namespace

// ---- UserActivity, Device ----

UserActivity::UserActivity() : rt::Object(runtime_class("NSUserActivity")) {}
// Delegates to the default constructor, so the object gets the "NSUserActivity" runtime class
// before the type is stored.
UserActivity::UserActivity(std::string type) : UserActivity() { activity_type = std::move(type); }

Device& Device::current() {
  // A function-local static: one Device for the process, created on first use.
  static Device device;
  return device;
}
std::string Device::system_name() const { return "iOS"; }
std::string Device::system_version() const { return os::profile().system_version; }
std::string Device::model() const { return os::profile().model; }
std::string Device::name() const { return os::profile().device_name; }
foundation::Uuid Device::identifier_for_vendor() const {
  // A vendor identifier that does not parse yields a default-constructed Uuid, not an error.
  return foundation::Uuid::parse(os::profile().vendor_identifier).value_or(foundation::Uuid{});
}
bool Device::multitasking_supported() const { return os::profile().multitasking; }
void Device::set_orientation(int orientation) {
  // Setting the current value returns before either notification is posted.
  if (orientation == orientation_) return;
  orientation_ = orientation;
  auto& center = foundation::NotificationCenter::default_center();
  center.post(std::string(notification_name::device_orientation_did_change), this);
  // The sender is Application::shared(), which is nullptr before launch has set the shared
  // application.
  center.post(std::string(notification_name::did_change_status_bar_orientation), Application::shared());
}

// ---- Application ----

Application::Application(rt::Class& cls) : Responder(cls) {}

Application* Application::shared() {
  // Reads the pointer through the guarded module state; that state keeps the owning shared_ptr, so
  // the returned raw pointer owns nothing.
  return detail::state().update([](const detail::State& s) { return s.application.get(); });
}

void Application::set_delegate_original(rt::Id delegate) {
  check_main_thread("-[UIApplication setDelegate:]");
  rt::Id old = std::exchange(delegate_, delegate);
  // The cache is rebuilt on each set, so no answer from the previous delegate survives; with a
  // null delegate it stays empty and send_to_delegate sends nothing.
  responds_cache_.clear();
  if (delegate_) {
    for (rt::SelId s : delegate_selectors()) {
      if (delegate_->responds_to(s)) responds_cache_.insert(s);
    }
  }
  // Observers run from a copy, so an observer that releases its token during the call edits
  // delegate_observers_ without disturbing this loop.
  auto observers = delegate_observers_;
  for (auto& o : observers) o.fn(old, delegate_);
}

foundation::ObserverToken Application::observe_delegate(std::function<void(rt::Id, rt::Id)> observer) {
  // Ids start at 1 and only grow, so each token removes its own entry and no other.
  std::uint64_t id = next_observer_++;
  delegate_observers_.push_back({id, std::move(observer)});
  std::weak_ptr<rt::Object> weak = weak_from_this();
  return foundation::ObserverToken([weak, this, id] {
    // The token may outlive the application; the weak check keeps it from touching
    // delegate_observers_ once the application is gone.
    if (weak.expired()) return;
    std::erase_if(delegate_observers_, [id](const DelegateObserver& o) { return o.id == id; });
  });
}

Window* Application::key_window() const { return key_window_; }

void Application::add_window(std::shared_ptr<Window> window) {
  // Adding a window already present keeps one entry, in first-added order.
  if (std::find(windows_.begin(), windows_.end(), window) == windows_.end()) windows_.push_back(std::move(window));
}

void Application::set_key_window(Window* window) {
  Window* old = std::exchange(key_window_, window);
  // Resign-key is posted only for a previous key window, and not when the same window is made key
  // again.
  if (old && old != window) {
    foundation::NotificationCenter::default_center().post(std::string(notification_name::window_did_resign_key), old);
  }
}

void Application::add_alert_view(std::shared_ptr<AlertView> view) { alert_views_.push_back(std::move(view)); }
void Application::remove_alert_view(const AlertView* view) {
  // Matches by address, dropping every entry for that view; an unknown pointer leaves the list
  // unchanged.
  std::erase_if(alert_views_, [view](const std::shared_ptr<AlertView>& v) { return v.get() == view; });
}

bool Application::can_open_url(const foundation::Url& url) const {
  auto scheme = url.scheme();
  if (!scheme) return false;
  std::string lower = *scheme;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto& schemes = os::profile().can_open_schemes;
  return std::find(schemes.begin(), schemes.end(), lower) != schemes.end();
}

bool Application::open_url(const foundation::Url& url) {
  check_main_thread("-[UIApplication openURL:]");
  if (!can_open_url(url)) return false;
  // Stores the absolute string, in call order.
  opened_urls_.push_back(url.absolute_string());
  return true;
}

void Application::open_url(const foundation::Url& url, foundation::Dict, std::function<void(bool)> completion) {
  check_main_thread("-[UIApplication openURL:options:completionHandler:]");
  bool ok = open_url(url);
  // The result is known now, but the completion waits for the next main-queue turn, so it never
  // runs inside the caller's frame.
  if (completion) detail::next_turn([completion = std::move(completion), ok] { completion(ok); });
}

BackgroundTaskId Application::begin_background_task(std::optional<std::string>, std::function<void()> expiration) {
  BackgroundTaskId id;
  {
    platform::MutexLock lock(tasks_mutex_);
    // next_task_ starts at 1, so the first task gets 1 and no id equals background_task_invalid
    // (0).
    id = next_task_++;
    tasks_.push_back({id, std::move(expiration)});
  }
  std::weak_ptr<rt::Object> weak = weak_from_this();
  // Each task gets its own timer of background_time_allowed seconds from its start, whatever the
  // application state.
  dispatch::Queue::main().after(dispatch::Duration(os::profile().background_time_allowed), [weak, this, id] {
    auto keep = weak.lock();
    if (!keep) return;
    std::function<void()> handler;
    {
      platform::MutexLock lock(tasks_mutex_);
      auto it = std::find_if(tasks_.begin(), tasks_.end(), [id](const Task& t) { return t.id == id; });
      // A task ended before its timer fires is no longer in tasks_, so nothing runs.
      if (it == tasks_.end()) return;
      handler = it->expiration;
    }
    // The handler runs after the lock's scope has closed, so it may call end_background_task;
    // running it does not remove the task, which stays in tasks_ until ended.
    if (handler) handler();
  });
  return id;
}

void Application::end_background_task(BackgroundTaskId id) {
  platform::MutexLock lock(tasks_mutex_);
  std::erase_if(tasks_, [id](const Task& t) { return t.id == id; });
}

std::size_t Application::active_background_tasks() const {
  platform::MutexLock lock(tasks_mutex_);
  return tasks_.size();
}

bool Application::is_background_task_active(BackgroundTaskId id) const {
  platform::MutexLock lock(tasks_mutex_);
  return std::any_of(tasks_.begin(), tasks_.end(), [id](const Task& t) { return t.id == id; });
}

double Application::background_time_remaining() const {
  // Outside the background the largest double is returned instead of a count.
  if (state_ != ApplicationState::background) return std::numeric_limits<double>::max();
  // Example: 180 s allowed, entered at 1000.0, now 1030.5 gives 180 − 30.5 = 149.5; at 1200.0 the
  // result would be −20 and clamps to 0.
  return std::max(0.0, os::profile().background_time_allowed - (monotonic_seconds() - background_since_s_));
}

void Application::register_for_remote_notifications() {
  check_main_thread("-[UIApplication registerForRemoteNotifications]");
  const os::PushProfile& push = os::profile().push;
  std::weak_ptr<rt::Object> weak = weak_from_this();
  auto delay = dispatch::Duration(push.token_delay_s);
  // A configured error code takes precedence: the failure selector is sent after the same delay,
  // no token is made and registered_ stays false.
  if (push.token_error_code) {
    foundation::Error error("NSCocoaErrorDomain", *push.token_error_code,
                            foundation::Dict{{"NSLocalizedDescription", "no valid aps-environment entitlement"}});
    dispatch::Queue::main().after(delay, [weak, this, error] {
      auto keep = weak.lock();
      if (!keep) return;
      send_to_delegate(sel::did_fail_to_register_for_remote_notifications, self_id(), error);
    });
    return;
  }
  std::optional<foundation::Bytes> token;
  // "auto" derives the 32-byte token from the vendor identifier, so the same profile yields the
  // same token on each call.
  if (push.device_token == "auto") {
    const std::string& vendor = os::profile().vendor_identifier;
    auto digest = security::sha256(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(vendor.data()), vendor.size()));
    token = foundation::Bytes(digest.begin(), digest.end());
  } else if (push.device_token != "none") {
    token = foundation::parse_hex(push.device_token);
    // Unparsable hex is logged and, like "none", leaves token empty, so the delegate gets neither
    // success nor failure.
    if (!token) os::syslog::log(os::syslog::error, "[platform] push.device_token is not hex: " + push.device_token);
  }
  if (!token) return;
  // registered_ becomes true only when the timer fires, not at the call.
  dispatch::Queue::main().after(delay, [weak, this, token = *token] {
    auto keep = weak.lock();
    if (!keep) return;
    registered_ = true;
    send_to_delegate(sel::did_register_for_remote_notifications, self_id(), token);
  });
}

// The status bar keeps no orientation of its own; it reports the device's.
int Application::status_bar_orientation() const { return Device::current().orientation(); }

// ---- Legacy notification roads ----

void Application::register_user_notification_settings(notify::LegacySettings settings) {
  check_main_thread("-[UIApplication registerUserNotificationSettings:]");
  std::weak_ptr<rt::Object> weak = weak_from_this();
  // A denial clears the types but keeps the categories; the settings are applied on a later
  // main-queue turn, and only if the application still exists.
  notify::legacy::request_authorization([weak, this, settings = std::move(settings)](bool granted) mutable {
    if (!granted) settings.types = 0;
    detail::next_turn([weak, this, settings = std::move(settings)] {
      auto keep = weak.lock();
      if (!keep) return;
      current_settings_ = settings;
      send_to_delegate(sel::did_register_user_notification_settings, self_id(), settings);
    });
  });
}

void Application::register_for_remote_notification_types(std::uint32_t types) {
  check_main_thread("-[UIApplication registerForRemoteNotificationTypes:]");
  std::weak_ptr<rt::Object> weak = weak_from_this();
  // Only current_settings_.types changes; no delegate message follows.
  notify::legacy::request_authorization([weak, this, types](bool granted) {
    detail::next_turn([weak, this, types, granted] {
      auto keep = weak.lock();
      if (!keep) return;
      current_settings_.types = granted ? types : 0;
    });
  });
  // Token registration starts at once, without waiting for the prompt, so the token reply does not
  // depend on the answer.
  register_for_remote_notifications();
}

void Application::schedule_local_notification(std::shared_ptr<notify::LocalNotification> notification) {
  check_main_thread("-[UIApplication scheduleLocalNotification:]");
  if (!notification) return;
  // Seconds from now to the fire date: a date 5 s ahead fires after 5 s; a date 2 s past gives −2
  // and, like a missing date, is presented at once.
  double delay = notification->fire_date ? notification->fire_date->since_1970 - foundation::Date::now().since_1970 : 0;
  if (delay <= 0) {
    present_local_notification_now(std::move(notification));
    return;
  }
  scheduled_local_.push_back(notification);
  std::weak_ptr<rt::Object> weak = weak_from_this();
  dispatch::Queue::main().after(dispatch::Duration(delay), [weak, this, notification] {
    auto keep = weak.lock();
    if (!keep) return;
    // std::erase removes every entry equal to this pointer before delivery.
    std::erase(scheduled_local_, notification);
    present_local_notification_now(notification);
  });
}

void Application::present_local_notification_now(std::shared_ptr<notify::LocalNotification> notification) {
  check_main_thread("-[UIApplication presentLocalNotificationNow:]");
  if (!notification) return;
  // Recorded as delivered at once, whatever the state.
  delivered_local_.push_back(notification);
  std::weak_ptr<rt::Object> weak = weak_from_this();
  detail::next_turn([weak, this, notification] {
    auto keep = weak.lock();
    // The state is read when the turn runs, not at the call, so a notification presented while
    // active but reached after resign_active sends nothing.
    if (!keep || state_ != ApplicationState::active) return;
    send_to_delegate(sel::did_receive_local_notification, self_id(), notification);
  });
}

void Application::open_local_notification(std::shared_ptr<notify::LocalNotification> notification,
                                          std::optional<std::string> action_identifier, std::function<void()> done) {
  check_main_thread("open_local_notification");
  if (!notification) return;
  // A tap without an action goes straight to didReceiveLocalNotification, with no state check.
  if (!action_identifier) {
    send_to_delegate(sel::did_receive_local_notification, self_id(), notification);
    return;
  }
  // once<> wraps done, so the completion handed to the delegate acts only on its first call.
  auto completion = once<>("local notification action completion", std::move(done));
  send_to_delegate(sel::handle_action_for_local_notification, self_id(), *action_identifier, notification, completion);
}

// ---- State transitions ----

namespace {
// Posts by name with the given sender; info defaults to an empty dictionary.
void post(std::string_view name, const void* sender, foundation::Dict info = {}) {
  foundation::NotificationCenter::default_center().post(std::string(name), sender, std::move(info));
}
}  // namespace

void Application::become_active() {
  check_main_thread("become_active");
  // The delegate message and notification come before the state change, so during them state()
  // still reports the earlier state.
  send_to_delegate(sel::did_become_active, self_id());
  post(notification_name::did_become_active, this);
  state_ = ApplicationState::active;
}

void Application::resign_active() {
  send_to_delegate(sel::will_resign_active, self_id());
  post(notification_name::will_resign_active, this);
  state_ = ApplicationState::inactive;
}

void Application::enter_background() {
  // Here state and start time are set first, so handlers already see background and a remaining
  // time measured from this moment.
  state_ = ApplicationState::background;
  background_since_s_ = monotonic_seconds();
  send_to_delegate(sel::did_enter_background, self_id());
  post(notification_name::did_enter_background, this);
}

void Application::enter_foreground() {
  send_to_delegate(sel::will_enter_foreground, self_id());
  post(notification_name::will_enter_foreground, this);
  // Coming to the foreground lands in inactive; become_active is a separate step.
  state_ = ApplicationState::inactive;
}

void Application::receive_memory_warning() {
  send_to_delegate(sel::did_receive_memory_warning, self_id());
  post(notification_name::did_receive_memory_warning, this);
}

void Application::terminate() {
  check_main_thread("terminate");
  // A later call returns at once, so will-terminate, the flush and the run-loop stop happen once.
  if (terminated_) return;
  terminated_ = true;
  send_to_delegate(sel::will_terminate, self_id());
  post(notification_name::will_terminate, this);
  // Cookie storages write after each change of their persistent cookies, so
  // nothing of theirs is pending here.
  os::Preferences::shared().flush_all();
  // Stopping the main run loop lets application_main's run() return, and it then returns 0.
  dispatch::RunLoop::main().stop();
}

}  // namespace platform::ui
