// The simulated device's operations: its state, the app lifecycle (launch,
// background, foreground, terminate, memory warnings, background tasks), the
// dumps of cookies, defaults, keychain and files, crashes and the opened URLs.
// Notifications live in device_notifications.cpp, the other events (URLs,
// network and power, page events, user input, store and location) in
// device_events.cpp.
#include "platform/sim/device.h"

#include <algorithm>
#include <csignal>
#include <exception>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/base/thread_safety.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/json.h"
#include "platform/foundation/url.h"
#include "platform/net/cookie.h"
#include "platform/os/preferences.h"
#include "platform/os/profile.h"
#include "platform/os/system.h"
#include "platform/security/keychain.h"
#include "platform/sim/app_image.h"
#include "platform/sim/device_internal.h"
#include "platform/sim/internal.h"
#include "platform/sim/output.h"
#include "platform/ui/application.h"
#include "platform/ui/once.h"

namespace platform::sim {

using foundation::Dict;
using foundation::Value;

namespace {

// Process-wide state shared by launch_app, background, foreground, report_opened_urls and
// reset_device. Each field is read or written only while mutex is held, and the code here releases
// the lock before it calls into the app or prints.
struct DeviceState {
  platform::Mutex mutex;
  // Set by the first launch_app and cleared only by reset_device, so register_classes and
  // define_storyboards run once per reset, however many launches are attempted.
  bool image_loaded GUARDED_BY(mutex) = false;                // the app image's classes and storyboards
  std::size_t urls_reported GUARDED_BY(mutex) = 0;            // opened URLs already printed
  // Expiry timers scheduled by background() capture this value and do nothing once it has changed.
  std::uint64_t background_generation GUARDED_BY(mutex) = 0;  // bumped at each move into or out of the background
};

// A function-local static, so the state is built on first use and not at static initialisation
// time.
DeviceState& state() {
  static DeviceState s;
  return s;
}

}  // namespace

// Bumping the generation voids any expiry timer already queued by background(). For example,
// background hands 1 to its timer, foreground bumps the value to 2, and the timer then sees 2, not
// 1, and returns.
std::uint64_t next_background_generation() {
  platform::MutexLock lock(state().mutex);
  return ++state().background_generation;
}

void os_line(std::string_view text) { emit(Tag::os, text); }

// A terminated application still exists as Application::shared(), so this returns null for it;
// launch_app uses that difference to tell a running app from a terminated one.
ui::Application* running_app() {
  ui::Application* app = ui::Application::shared();
  return app && !app->terminated() ? app : nullptr;
}

Result not_running() { return Result::failure("the app is not running"); }

namespace {

// Fragments are allowed so that a bare string or number still serializes. If serialization fails,
// the value's describe text is used instead.
std::string json_text(const Value& value) {
  auto bytes = foundation::json::serialize(value, {.fragments_allowed = true});
  return bytes ? foundation::to_string(*bytes) : foundation::describe(value);
}

// JSON has no type for data or dates, so data uses data_description and a date prints as "date "
// followed by its seconds since 1970; every other value prints as JSON text.
std::string value_line(const Value& v) {
  if (v.is_data()) return foundation::data_description(*v.data());
  if (v.is_date()) return "date " + foundation::format_real(v.date()->since_1970);
  return json_text(v);
}

}  // namespace

// The handler prints "<what> called" when the app invokes it. Wrapping it in ui::once makes only
// the first call count.
std::function<void()> completion(std::string what) {
  return ui::once<>(what, std::function<void()>([what] { os_line(what + " called"); }));
}

// ---- lifecycle -----------------------------------------------------------------

bool Device::running() const { return running_app() != nullptr; }

// Always launches active; launch_app takes the flag so other callers can launch the app without
// activating it.
Result Device::launch(LaunchOptions options) { return launch_app(std::move(options), true); }

// Refuses a running app, then a terminated one, then a missing image. Each failure returns before
// anything is loaded or printed, and a bad URL or activity also fails before the image is loaded.
Result launch_app(LaunchOptions options, bool activate) {
  if (running_app()) return Result::failure("the app is already running");
  if (ui::Application::shared()) return Result::failure("the app was terminated; a new launch needs a new process");
  const AppImage* image = app();
  if (!image) return Result::failure("no app image to launch");

  // Starts from the caller's dictionary; the url, activity and notification entries are set
  // afterwards and replace any entry with the same key.
  Dict launch_options = options.options;
  if (options.url) {
    auto url = foundation::Url::parse(*options.url);
    if (!url) return Result::failure("not a URL: " + *options.url);
    // The URL goes in as a URL object wrapped in a Value, not as the original string.
    launch_options.set(std::string(ui::launch_key::url), Value::object(std::make_shared<foundation::Url>(*url)));
  }
  if (options.activity) {
    auto url = foundation::Url::parse(*options.activity);
    if (!url) return Result::failure("not a URL: " + *options.activity);
    auto activity = std::make_shared<ui::UserActivity>(std::string(ui::activity_type_browsing_web));
    activity->webpage_url = *url;
    // The activity sits in a nested dictionary under the user-activity-dictionary key, holding
    // both its type string and the activity object itself.
    launch_options.set(std::string(ui::launch_key::user_activity_dictionary),
                       Dict{{std::string(ui::launch_key::user_activity_type), std::string(ui::activity_type_browsing_web)},
                            {std::string(ui::launch_key::user_activity), Value::object(activity)}});
  }
  if (options.notification) {
    launch_options.set(std::string(ui::launch_key::remote_notification), *options.notification);
  }

  bool load_image = false;
  {
    platform::MutexLock lock(state().mutex);
    // exchange reads the old flag and sets it in one locked step, so exactly one launch after each
    // reset sees false. That launch then runs the image's callbacks after the lock is released.
    load_image = !std::exchange(state().image_loaded, true);
  }
  if (load_image) {
    // Either callback may be empty and is then skipped; classes are registered before storyboards
    // are defined.
    if (image->register_classes) image->register_classes();
    if (image->define_storyboards) image->define_storyboards();
  }
  if (!image->load_hooks.empty()) {
    // Hooks print in the image's order, for example orders 1 and 2 named a and b give "load hooks:
    // 1 a, 2 b".
    std::string hooks = "load hooks:";
    for (std::size_t i = 0; i < image->load_hooks.size(); ++i) {
      hooks += (i ? ", " : " ") + std::to_string(image->load_hooks[i].order) + " " +
               std::string(image->load_hooks[i].name);
    }
    os_line(hooks);
  }
  std::string keys;
  // Keys are joined in the dictionary's iteration order with ", " between them, giving
  // "options={}" when there are none.
  for (const auto& [key, value] : launch_options) keys += (keys.empty() ? "" : ", ") + key;
  os_line("launch " + image->delegate_class + " options={" + keys + "}");

  ui::MainOptions main_options;
  main_options.principal_class = image->principal_class;
  main_options.delegate_class = image->delegate_class;
  main_options.load_hooks = image->load_hooks;
  main_options.launch_options = std::move(launch_options);
  main_options.activate = activate;
  // No argc or argv; everything the application needs travels in main_options.
  ui::application_launch(0, nullptr, std::move(main_options));
  os_line(activate ? "launched, state active" : "launched, state inactive");
  // Prints any URLs the app opened while it was launching.
  device().report_opened_urls();
  return Result::success();
}

Result Device::background() {
  ui::Application* app = running_app();
  if (!app) return not_running();
  if (app->state() == ui::ApplicationState::background) return Result::failure("the app is already in the background");
  // An active app resigns first. An inactive app goes straight into the background.
  if (app->state() == ui::ApplicationState::active) app->resign_active();
  app->enter_background();
  // The profile's allowance, in seconds; it also sets the delay of the expiry timer below.
  double allowed = os::profile().background_time_allowed;
  os_line("background (time allowed " + foundation::format_real(allowed) + " s)");
  // The background time runs out for every task still running, also those begun after this.
  std::uint64_t generation = next_background_generation();
  // The timer checks the generation under the lock and releases it before touching the app. It
  // does nothing if the app moved into or out of the background again, terminated, or is no longer
  // in the background.
  dispatch::Queue::main().after(dispatch::Duration(allowed), [generation] {
    {
      platform::MutexLock lock(state().mutex);
      if (state().background_generation != generation) return;
    }
    ui::Application* a = running_app();
    if (!a || a->state() != ui::ApplicationState::background) return;
    os_line("background time used up: " + std::to_string(a->active_background_tasks()) + " tasks expire");
    a->expire_background_tasks();
  });
  return Result::success();
}

Result Device::foreground() {
  ui::Application* app = running_app();
  if (!app) return not_running();
  if (app->state() == ui::ApplicationState::active) return Result::failure("the app is already in front");
  // An inactive app only becomes active. A backgrounded one first voids the pending expiry timer
  // and then enters the foreground.
  if (app->state() == ui::ApplicationState::background) {
    next_background_generation();
    app->enter_foreground();
  }
  app->become_active();
  os_line("foreground, state active");
  return Result::success();
}

Result Device::terminate() {
  ui::Application* app = running_app();
  if (!app) return not_running();
  os_line("terminate");
  // After this, running_app returns null and launch_app refuses to start the app again.
  app->terminate();
  return Result::success();
}

Result Device::memory_warning() {
  ui::Application* app = running_app();
  if (!app) return not_running();
  os_line("memory warning");
  app->receive_memory_warning();
  return Result::success();
}

Result Device::expire_background_tasks() {
  ui::Application* app = running_app();
  if (!app) return not_running();
  // The count is read before the expiry, so the line reports the tasks that were running. This
  // expiry runs at once, whatever the background timer has scheduled.
  std::size_t count = app->active_background_tasks();
  os_line("background time expired: " + std::to_string(count) + " tasks");
  app->expire_background_tasks();
  return Result::success();
}

// ---- state ----------------------------------------------------------------------------------

std::string Device::cookies() const {
  std::string out;
  // One line per stored cookie: domain and path run together, then name=value and its flags, for
  // example "example.com/ sid=1 secure http-only".
  for (const net::Cookie& c : net::CookieStorage::shared()->cookies()) {
    out += c.domain + c.path + " " + c.name + "=" + c.value + (c.session_only() ? " session" : "") +
           (c.secure ? " secure" : "") + (c.http_only ? " http-only" : "") + "\n";
  }
  // The web cookies follow the stored ones. The final newline is dropped, and "no cookies" is
  // returned when both parts are empty.
  out += detail::web_cookies();
  if (out.empty()) return "no cookies";
  if (out.back() == '\n') out.pop_back();
  return out;
}

std::string Device::defaults(std::optional<std::string> domain) const {
  // With no domain given, the current application's domain is resolved to its name.
  std::string name = os::Preferences::shared().resolve(domain ? *domain : os::Preferences::current_application);
  Dict values = os::Preferences::shared().copy_domain(name);
  std::string out = "defaults " + name + " (" + std::to_string(values.size()) + " keys)";
  std::vector<std::string> keys = values.keys();
  // Keys are sorted so the dump does not depend on the dictionary's order.
  std::sort(keys.begin(), keys.end());
  for (const std::string& key : keys) out += "\n" + key + " = " + value_line(values.get(key));
  return out;
}

std::string Device::keychain() const {
  std::string out;
  int count = 0;
  // Generic passwords and keys are queried separately for all matches with their attributes. A
  // failed query, or a result that is not an array, skips that class without any message.
  for (std::string_view cls : {security::kc::class_generic_password, security::kc::class_key}) {
    Dict query{{std::string(security::kc::class_), std::string(cls)},
               {std::string(security::kc::return_attributes), true},
               {std::string(security::kc::match_limit), std::string(security::kc::match_limit_all)}};
    Value result;
    if (security::item_copy_matching(query, &result) != security::status::ok || !result.array()) continue;
    for (const Value& item : *result.array()) {
      const Dict* attrs = item.dict();
      if (!attrs) continue;
      // Only items whose attributes form a dictionary are counted and printed.
      ++count;
      std::string line(cls);
      std::vector<std::string> keys = attrs->keys();
      std::sort(keys.begin(), keys.end());
      for (const std::string& key : keys) {
        // The class already starts the line, and leaving out the modification date keeps the dump
        // independent of when the item was written.
        if (key == security::kc::modification_date || key == security::kc::class_) continue;
        line += " " + key + "=" + value_line(attrs->get(key));
      }
      out += "\n" + line;
    }
  }
  return "keychain (" + std::to_string(count) + " items)" + out;
}

std::string Device::files(std::optional<std::string> dir) const {
  const std::filesystem::path& container = os::container_directory();
  if (container.empty()) return "no container";
  // relative_path drops any root, so both "/Documents" and "Documents" resolve to the container's
  // Documents folder.
  std::filesystem::path root = dir ? container / std::filesystem::path(*dir).relative_path() : container;
  root = root.lexically_normal();
  auto rel_root = root.lexically_relative(container);
  // After normalising, a path that leaves the container starts with "..", for example "../x". A
  // path with no relation to the container gives an empty result; both are refused.
  if (rel_root.empty() || *rel_root.begin() == "..") return "not inside the container: " + (dir ? *dir : "");
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) return "no folder " + rel_root.string();
  std::vector<std::string> lines;
  // An iteration error ends the walk silently, and the entries gathered so far are still printed.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = it->path().lexically_relative(container).string();
    if (it->is_directory(ec)) {
      lines.push_back(rel + "/");
    } else {
      lines.push_back(rel + " " + std::to_string(it->file_size(ec)) + " bytes");
    }
  }
  // Entries are sorted because the directory walk has no fixed order. Folders end in "/" and files
  // show their size in bytes.
  std::sort(lines.begin(), lines.end());
  std::string out = "files " + rel_root.string() + " (" + std::to_string(lines.size()) + " entries)";
  for (const auto& l : lines) out += "\n" + l;
  return out;
}

// ---- crashes ------------------------------------------------------------------------------------

void Device::crash(CrashKind kind) {
  // Each crash function never returns, so no case reaches the next one. The trailing crash_abort
  // covers a kind outside the four enumerators.
  switch (kind) {
    case CrashKind::segv:
      os_line("crash: bad memory access");
      crash_bad_memory_access();
    case CrashKind::stack_overflow:
      os_line("crash: stack overflow");
      crash_stack_overflow();
    case CrashKind::abort:
      os_line("crash: abort");
      crash_abort();
    case CrashKind::exception:
      os_line("crash: uncaught exception");
      crash_uncaught_exception();
  }
  crash_abort();
}

namespace {
// Both objects are volatile, so the compiler must really load the pointer and store through it,
// and it cannot treat the recursion as endless.
volatile int* volatile crash_null_target = nullptr;
volatile bool crash_recursion_stop = false;
}  // namespace

#define SIM_CRASH_FUNCTION __attribute__((noinline, visibility("default"), no_sanitize("undefined")))

SIM_CRASH_FUNCTION void crash_bad_memory_access() {
  *crash_null_target = 1;
  // Reached only when the store did not fault.
  std::raise(SIGSEGV);
  // This is reached only if the raised signal is ignored or its handler returns.
  std::abort();
}

// Each frame keeps a buffer and uses the deeper call's result, so the
// recursion is neither a loop nor a tail call.
SIM_CRASH_FUNCTION int crash_stack_overflow_frame(int depth) {
  // A 256-byte buffer per frame uses up the stack in fewer calls.
  volatile char pad[256];
  pad[0] = static_cast<char>(depth);
  // Nothing in this file sets the flag, so the recursion runs until the stack is exhausted.
  if (crash_recursion_stop) return pad[0];
  const int below = crash_stack_overflow_frame(depth + 1);
  return below + pad[0];
}

SIM_CRASH_FUNCTION void crash_stack_overflow() {
  crash_stack_overflow_frame(0);
  // This is reached only if the recursion ever returns.
  std::abort();
}

SIM_CRASH_FUNCTION void crash_abort() { std::abort(); }

SIM_CRASH_FUNCTION void crash_uncaught_exception() {
  // As the application's main sequence treats an escaping exception: the
  // uncaught handler, then terminate with the exception still current.
  try {
    foundation::Exception::raise("NSInternalInconsistencyException", "crash requested by the simulator");
  } catch (const foundation::Exception& e) {
    if (auto handler = foundation::uncaught_exception_handler()) handler(e);
    // terminate is called inside the catch block, so the exception is still current when
    // termination starts.
    std::terminate();
  }
  // This is reached only if raise returns without throwing.
  std::abort();
}

#undef SIM_CRASH_FUNCTION

void Device::report_opened_urls() {
  // Uses shared() rather than running_app(), so URLs opened just before terminate are still
  // reported.
  ui::Application* app = ui::Application::shared();
  if (!app) return;
  const auto& urls = app->opened_urls();
  std::size_t from;
  {
    platform::MutexLock lock(state().mutex);
    // Records the current size as reported. For example, with 3 URLs already reported and 5 now,
    // indices 3 and 4 are printed; a shorter list prints nothing.
    from = std::exchange(state().urls_reported, urls.size());
  }
  for (std::size_t i = from; i < urls.size(); ++i) os_line("opened URL " + urls[i]);
}

Device& device() {
  static Device d;
  return d;
}

namespace detail {
// background_generation is left alone; it only has to differ from the values captured by pending
// timers.
void reset_device() {
  platform::MutexLock lock(state().mutex);
  state().image_loaded = false;
  state().urls_reported = 0;
}

}  // namespace detail

}  // namespace platform::sim
