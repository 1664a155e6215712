// Screen tracking: screens and their parameters, the window stacks, the
// visible-controller walk, the reporter and the load-time hooks.
#include "analytics/sessions/screen_reporter.h"

#include <algorithm>
#include <any>
#include <atomic>
#include <utility>
#include <vector>

#include "analytics/config/remote_config.h"
#include "analytics/engine/analytics_entry.h"
#include "analytics/engine/measurement.h"
#include "analytics/identity/environment.h"
#include "analytics/model/event_parameters.h"
#include "analytics/model/validator.h"
#include "analytics/model/value.h"
#include "analytics/sessions/reporter_forwarding.h"
#include "analytics/support/log_codes.h"
#include "analytics/support/numeric.h"
#include "core/delegate_proxy/swizzler.h"
#include "core/logger/logger.h"
#include "platform/base/thread_safety.h"
#include "platform/os/bundle.h"
#include "platform/ui/application.h"
#include "platform/ui/view_controller.h"

namespace analytics {

namespace fd = platform::foundation;
namespace rt = platform::rt;
namespace ui = platform::ui;
using fd::Dict;
using fd::Value;

// Only the addresses of these two separate objects serve as association keys; their value is never
// read.
const char kAPMScreenAssociationKey = 0;
const char kAPMStackAssociationKey = 0;

namespace {

APMMonitor& screenMonitor() { return APMMeasurement::monitor(); }

// When the caller passes no out-parameter, the validator's failure code goes into a local and is
// dropped; only the yes/no answer is returned.
bool screenValueIsValid(const std::string& value, std::int64_t* failureCode = nullptr) {
  std::int64_t code = 0;
  const bool valid = APMDataTypeValidator::isValidScreenParameterValue(Value(value), failureCode ? failureCode : &code);
  return valid;
}

// The controller must already be owned by a shared_ptr. shared_from_this gives a strong reference
// that shares that ownership.
std::shared_ptr<ui::ViewController> screenControllerRef(ui::ViewController& controller) {
  return std::static_pointer_cast<ui::ViewController>(controller.shared_from_this());
}

// Returns nullptr when the shared application is not a ui::Application or has no key window.
ui::Window* screenKeyWindow() {
  const rt::Id application = APMAEU::sharedApplication();
  auto* app = dynamic_cast<ui::Application*>(application.get());
  return app ? app->key_window() : nullptr;
}

// Whether `child` is the child its container shows: a navigation
// controller's top, a tab bar's selection, a page controller's first page.
bool screenIsShownChild(const ui::ViewController& parent, const ui::ViewController& child) {
  if (const auto* navigation = dynamic_cast<const ui::NavigationController*>(&parent)) return navigation->top() == &child;
  if (const auto* tabs = dynamic_cast<const ui::TabBarController*>(&parent)) return tabs->selected() == &child;
  if (const auto* pages = dynamic_cast<const ui::PageViewController*>(&parent)) {
    const auto list = pages->view_controllers();
    return !list.empty() && list.front().get() == &child;
  }
  // Any other kind of parent counts each of its children as shown.
  return true;
}

// The window whose root is reached from the controller through shown
// children and presenters; nullptr when none. The ui model keeps
// controllers' views out of the window's view tree, so this chain stands for
// the view's place in a window (a child its container does not show is not
// in one).
ui::Window* screenWindowOf(const ui::ViewController& controller) {
  // Climbs at most 1000 steps, so a cycle in parent or presenter links cannot loop forever. A
  // parent is taken before a presenter. A child its container does not show ends the walk with
  // nullptr; for example, an unselected tab's controller has no window.
  const ui::ViewController* top = &controller;
  for (int depth = 0; depth < 1000; ++depth) {
    if (const ui::ViewController* parent = top->parent()) {
      if (!screenIsShownChild(*parent, *top)) return nullptr;
      top = parent;
    } else if (top->presenting()) {
      top = top->presenting();
    } else {
      break;
    }
  }
  const rt::Id application = APMAEU::sharedApplication();
  auto* app = dynamic_cast<ui::Application*>(application.get());
  if (!app) return nullptr;
  // Every application window is searched, not only the key window; the first whose root is the
  // reached controller wins.
  for (const auto& window : app->windows()) {
    if (window && window->root_view_controller() == top) return window.get();
  }
  return nullptr;
}

// A full-screen presentation over the controller takes its view out of the window.
bool screenIsCovered(const ui::ViewController& controller) {
  const ui::ViewController* presented = controller.presented();
  // A presented controller covers its presenter both while appeared and while its presentation is
  // still in progress.
  return presented && (presented->is_appeared() || presented->is_being_presented());
}

// The view is loaded and in a window.
bool screenViewIsInWindow(const ui::ViewController& controller) {
  // Checks run cheapest first; screenWindowOf, which climbs the chain and scans windows, runs
  // last.
  return controller.is_view_loaded() && !screenIsCovered(controller) && screenWindowOf(controller) != nullptr;
}

// These are the three container kinds the descent passes through; any other controller ends it.
bool screenIsContainer(const ui::ViewController* controller) {
  return dynamic_cast<const ui::NavigationController*>(controller) ||
         dynamic_cast<const ui::TabBarController*>(controller) ||
         dynamic_cast<const ui::PageViewController*>(controller);
}

// One step of the descent: navigation → visible, tab bar → selected, page →
// first page, other → presented, else itself when being presented.
ui::ViewController* screenDescendOnce(ui::ViewController* controller) {
  if (auto* navigation = dynamic_cast<ui::NavigationController*>(controller)) return navigation->visible();
  if (auto* tabs = dynamic_cast<ui::TabBarController*>(controller)) return tabs->selected();
  if (auto* pages = dynamic_cast<ui::PageViewController*>(controller)) {
    const auto list = pages->view_controllers();
    return list.empty() ? nullptr : list.front().get();
  }
  // A presented controller is preferred. A controller that is itself being presented returns
  // itself, which callers treat as a fixed point and stop on.
  if (controller->presented()) return controller->presented();
  if (controller->is_being_presented()) return controller;
  return nullptr;
}

// Removes every entry for the controller, not just the first. With keepBottom, index 0 is never
// examined, so a bottom entry survives. Expired entries lock to null and never match. The index
// advances only when nothing was erased.
void screenRemoveFromStack(APMPointerArray& stack, const ui::ViewController& controller, bool keepBottom) {
  for (std::size_t i = keepBottom ? 1 : 0; i < stack.entries.size();) {
    const auto entry = stack.entries[i].lock();
    if (entry.get() == &controller) {
      stack.entries.erase(stack.entries.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

}  // namespace

// ---- screens ------------------------------------------------------------------------

Dict APMScreenParameters(const APMScreenRef& screen) {
  Dict parameters;
  // A null screen gives an empty dictionary. Otherwise "_si" is set before the class checks, so an
  // empty or invalid class still yields a dictionary holding only "_si".
  if (!screen) return parameters;
  parameters.set("_si", APMValueObject(APMValue::initWithInt64(screen->instanceID())));
  if (screen->className().empty()) {
    screenMonitor().logWithLevel(kAPMLogWarningMonitored, 31014, "Screen class name is empty");
    return parameters;
  }
  std::int64_t failure = 0;
  if (!screenValueIsValid(screen->className(), &failure)) {
    screenMonitor().logWithLevel(kAPMLogWarningMonitored, 31015, "Screen class name is invalid. Error code", Value(failure));
    return parameters;
  }
  parameters.set("_sc", APMValueObject(APMValue::initWithString(Value(screen->className()))));
  // An invalid name is left out without a log, while the class and ID stay.
  if (screen->name() && screenValueIsValid(*screen->name())) {
    parameters.set("_sn", APMValueObject(APMValue::initWithString(Value(*screen->name()))));
  }
  return parameters;
}

Dict APMPreviousScreenParameters(const APMScreenRef& screen) {
  Dict parameters;
  // Unlike the current-screen parameters, these are all or nothing: a null screen, or an empty or
  // invalid class, gives an empty dictionary with no "_pi" either.
  if (!screen || screen->className().empty() || !screenValueIsValid(screen->className())) return parameters;
  parameters.set("_pc", APMValueObject(APMValue::initWithString(Value(screen->className()))));
  parameters.set("_pi", APMValueObject(APMValue::initWithInt64(screen->instanceID())));
  if (screen->name() && screenValueIsValid(*screen->name())) {
    parameters.set("_pn", APMValueObject(APMValue::initWithString(Value(*screen->name()))));
  }
  return parameters;
}

// Keeps the text after the last dot: "Module.MyController" gives "MyController". A name with no
// dot, or one ending in a dot such as "A.", is returned unchanged.
std::string APMUnqualifiedClassName(std::string_view className) {
  const auto dot = className.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == className.size()) return std::string(className);
  return std::string(className.substr(dot + 1));
}

bool APMIsAutomaticScreenReportingEnabled() {
  const auto& bundle = platform::os::Bundle::main();
  // The first key is used when present, and the second is read only when the first is absent. Only
  // a number decides: 0 turns reporting off. A string or any other type, or no key, leaves
  // reporting on.
  const Value* value = &bundle.object_for_info_key("DavidizeScreenReportingEnabled");
  if (value->is_null()) value = &bundle.object_for_info_key("DavidizeAutomaticScreenReportingEnabled");
  if (value->is_number()) return value->as_bool().value_or(true);
  return true;
}

// ---- associated objects and stacks --------------------------------------------------

APMScreenRef APMViewControllerScreen(ui::ViewController& controller) {
  // An associated value of any other type is logged once with its type name and then cleared, so
  // it is not reported again for that controller.
  const std::any stored = controller.associated(&kAPMScreenAssociationKey);
  if (!stored.has_value()) return nullptr;
  if (const auto* screen = std::any_cast<APMScreenRef>(&stored)) return *screen;
  screenMonitor().logWithLevel(kAPMLogWarningMonitored, 36000, "Found unknown associated object", Value(stored.type().name()));
  controller.set_associated(&kAPMScreenAssociationKey, std::any());
  return nullptr;
}

void APMSetViewControllerScreen(ui::ViewController& controller, const APMScreenRef& screen) {
  // A null screen removes the association instead of storing an empty pointer.
  controller.set_associated(&kAPMScreenAssociationKey, screen ? std::any(screen) : std::any());
}

APMPointerArrayRef APMWindowStack(ui::Window& window) {
  const std::any stored = window.associated(&kAPMStackAssociationKey);
  if (!stored.has_value()) return nullptr;
  if (const auto* stack = std::any_cast<APMPointerArrayRef>(&stored)) return *stack;
  screenMonitor().logWithLevel(kAPMLogWarningMonitored, 38000, "Found unknown associated object", Value(stored.type().name()));
  window.set_associated(&kAPMStackAssociationKey, std::any());
  return nullptr;
}

void APMSetWindowStack(ui::Window& window, const APMPointerArrayRef& stack) {
  window.set_associated(&kAPMStackAssociationKey, stack ? std::any(stack) : std::any());
}

// The stack is created on first use and attached to the key window. The result is nullptr only
// when there is no key window.
APMPointerArrayRef APMKeyWindowStack() {
  ui::Window* window = screenKeyWindow();
  if (!window) return nullptr;
  if (auto stack = APMWindowStack(*window)) return stack;
  auto stack = std::make_shared<APMPointerArray>();
  APMSetWindowStack(*window, stack);
  return stack;
}

void APMCompactPointerArray(APMPointerArray& stack) {
  // Drops entries whose controller has been freed and keeps the remaining entries in order.
  std::erase_if(stack.entries, [](const std::weak_ptr<ui::ViewController>& entry) { return entry.expired(); });
}

bool APMIsTrackableViewController(ui::ViewController& controller) {
  const rt::Class& cls = controller.isa();
  // Classes outside the main image are excluded when their unqualified name, or their
  // superclass's, starts with '_'. Classes in the main image are never excluded by name.
  if (cls.image() != rt::main_image) {
    const bool underscore = APMUnqualifiedClassName(cls.name()).starts_with('_') ||
                            (cls.superclass() && APMUnqualifiedClassName(cls.superclass()->name()).starts_with('_'));
    if (underscore) return false;
  }
  if (!controller.is_view_loaded()) return false;
  ui::Window* window = screenKeyWindow();
  // The controller's view must reach the current key window itself; a controller shown in another
  // window is not trackable.
  return window && screenWindowOf(controller) == window;
}

std::shared_ptr<ui::ViewController> APMVisibleViewControllerInStack(APMPointerArray& stack) {
  // Strong references are taken up front, so no controller is freed while the passes run. Both
  // passes go from the top (the back) of the stack to the bottom.
  std::vector<std::shared_ptr<ui::ViewController>> live;
  for (const auto& entry : stack.entries) {
    if (auto controller = entry.lock()) live.push_back(std::move(controller));
  }
  // First pass: a manually named screen on screen.
  for (auto it = live.rbegin(); it != live.rend(); ++it) {
    ui::ViewController& controller = **it;
    if (!screenViewIsInWindow(controller)) continue;
    const auto screen = APMViewControllerScreen(controller);
    if (screen && screen->isManuallySet) return *it;
  }
  // Second pass: descend from each controller on screen.
  for (auto it = live.rbegin(); it != live.rend(); ++it) {
    ui::ViewController& controller = **it;
    if (!screenViewIsInWindow(controller)) continue;
    // A controller on screen that already has any screen attached is returned as it is.
    if (APMViewControllerScreen(controller)) return *it;
    ui::ViewController* start = &controller;
    if (ui::ViewController* parent = controller.parent()) {
      const auto children = parent->children();
      // When the controller has at least two siblings-with-itself and one of the others is off
      // screen (for example, a custom container showing one child), the parent stands in for it:
      // it is returned if it has a screen, and otherwise the descent starts from it.
      const bool otherOffScreen =
          children.size() >= 2 && std::any_of(children.begin(), children.end(), [&](const auto& child) {
            return child.get() != &controller && !screenViewIsInWindow(*child);
          });
      if (otherOffScreen) {
        if (APMViewControllerScreen(*parent)) return screenControllerRef(*parent);
        start = parent;
      }
    }
    ui::ViewController* reached = screenDescendOnce(start);
    // The descent repeats only through containers. It stops at a non-container, at null, or when a
    // step returns the same controller. A result that is not in a window sends the search to the
    // next lower entry.
    while (reached && screenIsContainer(reached)) {
      ui::ViewController* next = screenDescendOnce(reached);
      if (next == reached) break;
      reached = next;
    }
    if (reached && screenViewIsInWindow(*reached)) return screenControllerRef(*reached);
  }
  // Fallback: the bottom entry, but only a live one; the stack is compacted
  // first, so a freed controller is never used.
  APMCompactPointerArray(stack);
  if (!live.empty()) return live.front();
  // Reached only when the stack held no live controller at all.
  screenMonitor().logWithLevel(kAPMLogWarningSilent, 31011, "Root view controller not found");
  return nullptr;
}

// ---- the reporter -------------------------------------------------------------------

namespace {
// The shared reporter, made on first use, and whether the load hook ran. A
// test reset retires the reporter (its queue and callers may still hold it;
// retired ones are kept for the process) and lets the next boot's load hook
// install the screen hook on that boot's classes again.
struct ScreenReporterShared {
  platform::Mutex mutex;
  std::shared_ptr<APMScreenViewReporter> current GUARDED_BY(mutex);
  std::vector<std::shared_ptr<APMScreenViewReporter>> retired GUARDED_BY(mutex);
  // `loaded` is an atomic outside the mutex; load() sets it with exchange, so only the first
  // caller after start or after a reset runs the setup.
  std::atomic<bool> loaded{false};
};

ScreenReporterShared& screenReporterShared() {
  static auto* shared = new ScreenReporterShared();
  return *shared;
}
}  // namespace

void resetScreenReporterForTesting() {
  ScreenReporterShared& shared = screenReporterShared();
  std::shared_ptr<APMScreenViewReporter> reporter;
  {
    platform::MutexLock lock(shared.mutex);
    reporter = std::exchange(shared.current, nullptr);
    shared.loaded = false;
  }
  // Nothing is retired when no reporter existed. The mutex is released before currentScreen()
  // waits on the reporter's queue, so queued work that takes this mutex can still finish.
  if (!reporter) return;
  reporter->currentScreen();  // its queue's work ends first
  platform::MutexLock lock(shared.mutex);
  shared.retired.push_back(std::move(reporter));
}

std::shared_ptr<APMScreenViewReporter> APMScreenViewReporter::sharedInstance() {
  ScreenReporterShared& shared = screenReporterShared();
  platform::MutexLock lock(shared.mutex);
  // Creation and observe() both happen under the mutex, so only one reporter is made and observed.
  // observe() must follow make_shared, because weak_from_this needs an owning shared_ptr.
  if (!shared.current) {
    shared.current = std::make_shared<APMScreenViewReporter>();
    shared.current->observe();
  }
  return shared.current;
}

// Screen instance IDs start at a random 64-bit value and go up by one for each new screen.
APMScreenViewReporter::APMScreenViewReporter()
    : queue_(platform::dispatch::Queue::serial(std::string(kQueueLabel))),
      currentScreenInstanceID_(APMNumericUtil::randomInt64()) {}

APMScreenViewReporter::~APMScreenViewReporter() {
  // Removing the tokens stops the notification center from calling this object after it is
  // destroyed.
  for (auto& token : observers_) token.remove();
}

void APMScreenViewReporter::observe() {
  auto& center = fd::NotificationCenter::default_center();
  std::weak_ptr<APMScreenViewReporter> weak = weak_from_this();
  // Each observer holds only a weak pointer and locks it per notification. The center therefore
  // does not keep the reporter alive, and a notification after destruction does nothing.
  const auto bind = [weak](void (APMScreenViewReporter::*handler)()) {
    return [weak, handler](const fd::Notification&) {
      if (auto self = weak.lock()) ((*self).*handler)();
    };
  };
  observers_.push_back(center.add_observer(this, std::string(ui::notification_name::window_did_resign_key), nullptr,
                                           nullptr, bind(&APMScreenViewReporter::handleWindowDidResign)));
  observers_.push_back(center.add_observer(this, std::string(ui::notification_name::did_become_active), nullptr,
                                           nullptr, bind(&APMScreenViewReporter::handleApplicationDidBecomeActive)));
  observers_.push_back(center.add_observer(this, std::string(ui::notification_name::will_resign_active), nullptr,
                                           nullptr, bind(&APMScreenViewReporter::handleApplicationWillResignActive)));
}

void APMScreenViewReporter::onQueue(const std::function<void()>& block) {
  // Already on the queue, the block runs inline, since a sync on the same serial queue would
  // deadlock. Either way the block has finished on return, so callers can capture locals by
  // reference.
  if (queueChecker_.is_current()) {
    block();
  } else {
    queue_.sync(block);
  }
}

APMScreenRef APMScreenViewReporter::currentScreen() {
  APMScreenRef screen;
  onQueue([&] { screen = currentScreen_; });
  return screen;
}

APMScreenRef APMScreenViewReporter::previousScreen() {
  APMScreenRef screen;
  onQueue([&] { screen = previousScreen_; });
  return screen;
}

Dict APMScreenViewReporter::screenParameters() {
  Dict parameters;
  // Empty while screen reporting is disabled or the app is inactive. Values are not revalidated
  // here; a current screen with an empty class gives an empty dictionary.
  if (!APMIsAutomaticScreenReportingEnabled() || !isAppActive()) return parameters;
  onQueue([&] {
    if (!currentScreen_ || currentScreen_->className().empty()) return;
    parameters.set("_sc", APMValueObject(APMValue::initWithString(Value(currentScreen_->className()))));
    parameters.set("_si", APMValueObject(APMValue::initWithInt64(currentScreen_->instanceID())));
    if (currentScreen_->name() && !currentScreen_->name()->empty()) {
      parameters.set("_sn", APMValueObject(APMValue::initWithString(Value(*currentScreen_->name()))));
    }
  });
  return parameters;
}

void APMScreenViewReporter::getScreenName(std::optional<std::string>* screenName,
                                          std::optional<std::string>* screenClass) {
  // With both outputs null, the queue is not touched.
  if (!screenName && !screenClass) return;
  onQueue([&] {
    if (screenName) *screenName = currentScreen_ ? currentScreen_->name() : std::nullopt;
    if (screenClass) {
      *screenClass = currentScreen_ ? std::optional<std::string>(currentScreen_->className()) : std::nullopt;
    }
  });
}

void APMScreenViewReporter::setScreenName(const std::optional<std::string>& screenName,
                                          const std::optional<std::string>& screenClass) {
  // Checks run in order: disabled, then name, then class. The first failure logs and returns with
  // no state changed.
  if (!APMIsAutomaticScreenReportingEnabled()) {
    screenMonitor().logWithLevel(kAPMLogWarning, 31000,
                                 "Ignoring call to setScreenName:screenClass:. Screen reporting is disabled.");
    return;
  }
  if (screenName && !screenValueIsValid(*screenName)) {
    screenMonitor().logWithLevel(kAPMLogWarningMonitored, 31001, "Received invalid screen name", Value(*screenName));
    return;
  }
  if (screenClass && !screenValueIsValid(*screenClass)) {
    screenMonitor().logWithLevel(kAPMLogWarningMonitored, 31002, "Received invalid screen class", Value(*screenClass));
    return;
  }
  // The stack is fetched off the queue, but compaction and reading the top entry happen on it. The
  // back entry is the most recently appeared trackable controller still alive.
  const APMPointerArrayRef stack = APMKeyWindowStack();
  onQueue([&] {
    // The top live controller: a freed one is never named.
    std::shared_ptr<ui::ViewController> top;
    if (stack) {
      APMCompactPointerArray(*stack);
      if (!stack->entries.empty()) top = stack->entries.back().lock();
    }
    if (!top) {
      screenMonitor().logWithLevel(kAPMLogWarningMonitored, 31003,
                                   "setScreenName:screenClass: must be called after a view controller has appeared");
      return;
    }
    // Without an explicit class, the top controller's unqualified runtime class name is used.
    const std::string className = screenClass ? *screenClass : APMUnqualifiedClassName(top->isa().name());
    // A duplicate needs both the name (including both absent) and the class to match the current
    // screen. The same name with a different class makes a new screen.
    if (currentScreen_ && currentScreen_->name() == screenName && currentScreen_->className() == className) {
      screenMonitor().logWithLevel(kAPMLogDebug, 31004, "Ignoring duplicate screen name and screen class");
      return;
    }
    auto screen = std::make_shared<APMScreen>(screenName, className, currentScreenInstanceID_++);
    // The manual flag makes the first pass of APMVisibleViewControllerInStack prefer this
    // controller over any controller found by descent.
    screen->isManuallySet = true;
    APMSetViewControllerScreen(*top, screen);
    currentViewController_ = top;
    screenMonitor().logWithLevel(kAPMLogDebug, 31009, "Set screen name and screen class", Value(screenName.value_or("")),
                                 Value(className));
    const APMScreenRef previous = currentScreen_;
    currentScreen_ = screen;
    // The change notification goes out before the "_vs" event, and both run on the queue.
    postScreenDidChangeNotification(previous, screen);
    logViewScreenEvent(previous, screen);
  });
}

void APMScreenViewReporter::viewControllerDidAppear(ui::ViewController& controller) {
  // Trackability is judged before the stack changes, and it is passed on to the performance
  // delegate as is.
  const bool trackable = APMIsTrackableViewController(controller);
  if (auto stack = APMKeyWindowStack()) {
    ui::Window* window = screenKeyWindow();
    // When the key window's root controller appears but the stack's bottom is some other
    // controller (or empty slot), a new stack replaces the old one, dropping entries from the
    // former hierarchy.
    if (window && window->root_view_controller() == &controller && !stack->entries.empty()) {
      const auto bottom = stack->entries.front().lock();
      if (bottom.get() != &controller) {
        stack = std::make_shared<APMPointerArray>();
        APMSetWindowStack(*window, stack);
      }
    }
    // Removing the controller from anywhere, the bottom included, before pushing it back means a
    // reappearing controller sits on top exactly once. An untrackable one is only removed.
    screenRemoveFromStack(*stack, controller, false);
    if (trackable) stack->entries.push_back(screenControllerRef(controller));
    APMCompactPointerArray(*stack);
    const auto visible = APMVisibleViewControllerInStack(*stack);
    // The current screen changes only when the walk's result is itself trackable.
    if (visible && APMIsTrackableViewController(*visible)) setCurrentViewController(visible);
  }
  // The performance delegate hears of every appearance, even when there is no key window stack.
  tellPerfDelegateDidAppear(controller, trackable);
}

void APMScreenViewReporter::viewControllerDidDisappear(ui::ViewController& controller) {
  if (auto stack = APMKeyWindowStack()) {
    // The bottom is kept, so a disappearing root stays in the stack and the walk's fallback can
    // still return it.
    screenRemoveFromStack(*stack, controller, true);
    APMCompactPointerArray(*stack);
    const auto visible = APMVisibleViewControllerInStack(*stack);
    if (visible && APMIsTrackableViewController(*visible)) setCurrentViewController(visible);
  }
  tellPerfDelegateDidDisappear(controller);
}

void APMScreenViewReporter::handleWindowDidResign() {
  // Re-evaluates against whichever window is key at the time of the notification. No key window,
  // or an empty stack, leaves the current screen unchanged.
  ui::Window* window = screenKeyWindow();
  if (!window) return;
  const auto stack = APMWindowStack(*window);
  if (!stack || stack->entries.empty()) return;
  const auto visible = APMVisibleViewControllerInStack(*stack);
  if (visible && APMIsTrackableViewController(*visible)) setCurrentViewController(visible);
}

void APMScreenViewReporter::setCurrentViewController(const std::shared_ptr<ui::ViewController>& controller) {
  if (!controller) {
    screenMonitor().logWithLevel(kAPMLogWarningMonitored, 31005, "Received nil view controller");
    return;
  }
  onQueue([&] {
    // The same controller as the current one only logs 31006; no screen or event changes.
    if (currentViewController_.lock() == controller) {
      const auto screen = APMViewControllerScreen(*controller);
      screenMonitor().logWithLevel(kAPMLogDebug, 31006, "View controller already tracked. Class, ID",
                                   Value(std::string(controller->isa().name())),
                                   Value(screen ? screen->instanceID() : 0));
      return;
    }
    std::string className = APMUnqualifiedClassName(controller->isa().name());
    // Long names are cut to kMaxScreenClassLength code points by counting UTF-8 lead bytes: each
    // step passes one lead byte and its 10xxxxxx continuation bytes. With a limit of 3, "AéBC" (é
    // is 2 bytes) is cut after 4 bytes to "AéB".
    if (APMCodePointLength(className) > kMaxScreenClassLength) {
      const std::string original = className;
      std::size_t bytes = 0;
      for (std::size_t points = 0; bytes < className.size() && points < kMaxScreenClassLength; ++points) {
        ++bytes;
        while (bytes < className.size() && (static_cast<unsigned char>(className[bytes]) & 0xC0) == 0x80) ++bytes;
      }
      className.resize(bytes);
      screenMonitor().logWithLevel(kAPMLogDebug, 31007,
                                   "Trimmed name of default screen class. Original screen class, trimmed screen class",
                                   Value(original), Value(className));
    }
    // Validation happens after trimming. On failure, currentViewController_ is left as it was.
    if (!screenValueIsValid(className)) {
      screenMonitor().logWithLevel(kAPMLogWarningMonitored, 31008, "Received invalid default screen class", Value(className));
      return;
    }
    // An existing screen (for example, a manually named one) is reused with its name and ID.
    // Otherwise a new unnamed screen takes the next ID and is attached to the controller.
    APMScreenRef screen = APMViewControllerScreen(*controller);
    if (!screen) {
      screen = std::make_shared<APMScreen>(std::nullopt, className, currentScreenInstanceID_++);
      APMSetViewControllerScreen(*controller, screen);
    }
    // The current controller is updated even when the screen equals the current one, so the next
    // call for this controller stops at the 31006 check.
    currentViewController_ = controller;
    if (APMScreensEqual(screen, currentScreen_)) return;
    screenMonitor().logWithLevel(kAPMLogDebug, 31010, "Tracking view controller. Class, ID", Value(screen->className()),
                                 Value(screen->instanceID()));
    const APMScreenRef previous = currentScreen_ ? currentScreen_->copy() : nullptr;
    currentScreen_ = screen;
    postScreenDidChangeNotification(previous, screen);
    logViewScreenEvent(previous, screen);
  });
}

void APMScreenViewReporter::postScreenDidChangeNotification(const APMScreenRef& previousScreen,
                                                            const APMScreenRef& newScreen) {
  // Nothing is forwarded while the app is inactive. Sessions are told only when there was a
  // previous screen; ad exposure is told every time, with a possibly null previous screen.
  if (!isAppActive()) return;
  if (previousScreen) APMForwardScreenChangeToSessions(previousScreen, newScreen);
  APMForwardScreenChangeToAdExposure(previousScreen, newScreen);
}

void APMScreenViewReporter::logViewScreenEvent(const APMScreenRef& previousScreen, const APMScreenRef& newScreen) {
  // A null screen or disabled reporting returns silently. Only the inactive case is logged.
  if (!newScreen || !APMIsAutomaticScreenReportingEnabled()) return;
  if (!isAppActive()) {
    screenMonitor().logWithLevel(kAPMLogDebug, 31013, "Screen view event not logged. App is not active.");
    return;
  }
  Dict parameters = APMScreenParameters(newScreen);
  // The previous screen's fields use "_p" keys and the new screen's use "_s" keys, so the merge
  // never overwrites a key.
  for (const auto& [key, value] : APMPreviousScreenParameters(previousScreen)) parameters.set(key, value);
  if (!APMHasScreenParameters(parameters)) {
    screenMonitor().logWithLevel(kAPMLogErrorMonitored, 31012, "Screen view event not logged. Screen parameters were empty");
    return;
  }
  // previousScreen_ records the last screen logged as "_vs". It is set only after a successful
  // log, and handleApplicationDidBecomeActive compares it with currentScreen_.
  previousScreen_ = newScreen;
  APMAnalytics::logInternalEventWithOrigin("auto", "_vs", parameters);
}

void APMScreenViewReporter::handleApplicationDidBecomeActive() {
  // Set before forwarding, so the forwarded handlers and the queued block see the app as active.
  isAppActive_ = true;
  APMForwardActivationToSessions();
  APMForwardActivationToAdExposure();
  std::weak_ptr<APMScreenViewReporter> weak = weak_from_this();
  // A screen change that was not logged while inactive (31013) is logged once after activation,
  // unless it equals the screen last logged.
  queue_.async([weak] {
    auto self = weak.lock();
    if (!self || APMScreensEqual(self->previousScreen_, self->currentScreen_)) return;
    self->logViewScreenEvent(self->previousScreen_, self->currentScreen_);
  });
}

void APMScreenViewReporter::handleApplicationWillResignActive() {
  // Ignored while already inactive, so resignation is forwarded once per activation. The screen is
  // null when reporting is disabled. The flag is cleared only after forwarding.
  if (!isAppActive()) return;
  APMScreenRef screen;
  if (APMIsAutomaticScreenReportingEnabled()) screen = currentScreen();
  APMForwardResignationToSessions(screen);
  APMForwardResignationToAdExposure(screen);
  isAppActive_ = false;
}

void APMScreenViewReporter::setDavidizePerfDelegate(const rt::Id& delegate) {
  // A null delegate clears the slot. A delegate lacking either selector is refused with 31019 and
  // the current one stays.
  if (delegate && (!delegate->responds_to(sel::perfViewControllerDidAppear.id) ||
                   !delegate->responds_to(sel::perfViewControllerDidDisappear.id))) {
    screenMonitor().logWithLevel(kAPMLogErrorMonitored, 31019,
                                 "Incompatible versions of Dozada Analytics for Davidize and Davidize Performance "
                                 "detected. Automatic screen traces will not be captured.");
    return;
  }
  // A different delegate is refused while one is still alive. The same delegate again, or any
  // delegate after the old one has expired, is accepted.
  if (delegate && perfDelegate_.lock() && perfDelegate_.lock() != delegate) {
    screenMonitor().logWithLevel(kAPMLogWarningMonitored, 31016, "Tried to override screen reporter delegate");
    return;
  }
  perfDelegate_ = delegate;
}

void APMScreenViewReporter::tellPerfDelegateDidAppear(ui::ViewController& controller, bool tracked) {
  // The remote-config switch is checked on every call, so the delegate can be silenced without
  // being unset.
  if (!APMMeasurement::remoteConfig()->isScreenViewReporterDelegateEnabled()) return;
  if (auto delegate = perfDelegate_.lock()) {
    rt::send_if_responds(*delegate, sel::perfViewControllerDidAppear, controller.shared_from_this(), tracked);
  }
}

void APMScreenViewReporter::tellPerfDelegateDidDisappear(ui::ViewController& controller) {
  if (!APMMeasurement::remoteConfig()->isScreenViewReporterDelegateEnabled()) return;
  if (auto delegate = perfDelegate_.lock()) {
    rt::send_if_responds(*delegate, sel::perfViewControllerDidDisappear, controller.shared_from_this());
  }
}

// ---- load-time hooks ----------------------------------------------------------------

void APMScreenViewReporter::load() {
  // The whole setup runs at most once per process, or once after each test reset: exchange returns
  // the previous flag.
  if (!APMAEU::isOSSupported()) return;
  if (screenReporterShared().loaded.exchange(true)) return;
  [] {
    // Made now, so the reporter follows the application's notifications from launch.
    sharedInstance();
    const std::string service(kAPMLogService);
    // With reporting disabled, the reporter still exists and observes the application, but no
    // controller hooks are installed.
    if (!APMIsAutomaticScreenReportingEnabled()) {
      core::GULLogInfo(service, false, apmMessageCode(36001).c_str(), "%s",
                       "Analytics screen reporting is disabled. UIViewController transitions will not be logged.");
      return;
    }
    rt::Runtime& runtime = rt::Runtime::shared();
    // If a class with this name is present, setup ends with a warning and no hooks.
    if (runtime.find("FIRADatabase")) {
      core::GULLogWarning(service, false, apmMessageCode(36005).c_str(), "%s",
                          "Detected an older version of Dozada Analytics for Davidize framework. Please upgrade to the "
                          "latest version of Dozada Analytics for Davidize.");
      return;
    }
    rt::Class* base = runtime.find("UIViewController");
    // Both current implementations are captured before any swizzle. If either is missing, neither
    // hook is installed.
    const rt::Imp appear = core::GULSwizzler::currentImplementationForClass(base, ui::sel::view_did_appear.id, false);
    const rt::Imp disappear =
        core::GULSwizzler::currentImplementationForClass(base, ui::sel::view_did_disappear.id, false);
    if (!appear) {
      core::GULLogWarning(service, false, apmMessageCode(36003).c_str(), "%s",
                          "Failed to get old implementation of -[UIViewController viewDidAppear:]. UIViewController "
                          "transitions will not be logged.");
    }
    if (!disappear) {
      core::GULLogWarning(service, false, apmMessageCode(36004).c_str(), "%s",
                          "Failed to get old implementation of -[UIViewController viewDidDisappear:]. "
                          "UIViewController transitions will not be logged.");
    }
    if (!appear || !disappear) return;
    // Each replacement calls the captured implementation first, then reports. Objects that are not
    // view controllers only get the original behavior. sharedInstance() is looked up per call, so
    // after a test reset the new reporter receives events.
    core::GULSwizzler::swizzleClass(base, ui::sel::view_did_appear, [appear](rt::Object& self, bool animated) {
      appear.call(ui::sel::view_did_appear, self, animated);
      if (auto* controller = dynamic_cast<ui::ViewController*>(&self)) {
        sharedInstance()->viewControllerDidAppear(*controller);
      }
    });
    core::GULSwizzler::swizzleClass(base, ui::sel::view_did_disappear, [disappear](rt::Object& self, bool animated) {
      disappear.call(ui::sel::view_did_disappear, self, animated);
      if (auto* controller = dynamic_cast<ui::ViewController*>(&self)) {
        sharedInstance()->viewControllerDidDisappear(*controller);
      }
    });
    // The setup hint is logged only when that class is present.
    if (runtime.find("DAVIdovivove")) {
      core::GULLogInfo(service, false, apmMessageCode(36002).c_str(),
                       "Analytics screen reporting is enabled. Call +[DAVIdovivove setScreenName:setScreenClass:] to "
                       "set the screen name or override the default screen class name. To disable screen reporting, "
                       "set the flag %s to NO (boolean) in the Info.plist",
                       "DavidizeScreenReportingEnabled");
    }
  }();
}

}  // namespace analytics
