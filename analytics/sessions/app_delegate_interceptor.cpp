// The application-delegate interceptor of analytics.
#include "analytics/sessions/app_delegate_interceptor.h"

#include <utility>
#include <vector>

#include "analytics/engine/analytics_entry.h"
#include "analytics/engine_seams.h"
#include "analytics/selectors.h"
#include "analytics/sessions/deep_links.h"
#include "core/network/network.h"
#include "platform/base/thread_safety.h"
#include "platform/ui/application.h"
#include "platform/ui/selectors.h"

namespace analytics {

namespace fd = platform::foundation;
namespace rt = platform::rt;
namespace ui = platform::ui;

namespace {

// Shared state for the interceptor, all under one mutex: the instance handed out, the runtime
// class it was created from (used to notice when the registry's class changes), and instances
// retired by test resets, which are kept for the life of the process.
struct InterceptorShared {
  platform::Mutex mutex;
  rt::Class* cls GUARDED_BY(mutex) = nullptr;  // the registry's class the instance was made from
  rt::Id instance GUARDED_BY(mutex);
  // Let go of by test resets; never freed (their class may be gone).
  std::vector<rt::Id> retired GUARDED_BY(mutex);
};

// Allocated once and never deleted, so the shared state stays usable during static destruction and
// from any thread after first use.
InterceptorShared& interceptorShared() {
  static auto* shared = new InterceptorShared();
  return *shared;
}

// Passes the URL to the analytics entry and always answers false, so this interceptor on its own
// never turns the combined answer into YES.
bool interceptorOpenURL(const fd::Url& url) {
  APMAnalytics::handleOpenURL(url);
  return false;
}

}  // namespace

// Moves the live instance into `retired` instead of releasing it, and clears the remembered class,
// so the next sharedInstance call creates a fresh instance from whatever class is then registered.
void resetAppDelegateInterceptorForTesting() {
  InterceptorShared& shared = interceptorShared();
  platform::MutexLock lock(shared.mutex);
  if (shared.instance) shared.retired.push_back(std::exchange(shared.instance, nullptr));
  shared.cls = nullptr;
}

// Returns nullptr while no class of that name is registered. If the registered class differs from
// the one remembered (for example, a new registry scope in a test), a new instance replaces the
// old one, which this path does not retire.
rt::Id APMAppDelegateInterceptor::sharedInstance() {
  rt::Class* cls = rt::Runtime::shared().find(kAPMAppDelegateInterceptorClassName);
  if (!cls) return nullptr;
  InterceptorShared& shared = interceptorShared();
  platform::MutexLock lock(shared.mutex);
  // A test's runtime scope may bring a new class of the same name.
  if (!shared.instance || shared.cls != cls) {
    shared.instance = cls->create();
    shared.cls = cls;
  }
  return shared.instance;
}

void APMAppDelegateInterceptor::registerRuntimeClass() {
  rt::Runtime& runtime = rt::Runtime::shared();
  // Registration is keyed only by name: if any class with this name already exists, it is left
  // untouched and nothing is defined.
  if (runtime.find(kAPMAppDelegateInterceptorClassName)) return;
  rt::ClassBuilder<APMAppDelegateInterceptor>(std::string(kAPMAppDelegateInterceptorClassName), "NSObject")
      .protocols({"UIApplicationDelegate"})
      .class_method(sel::interceptorSharedInstance, [](rt::Class&) { return sharedInstance(); })
      .method(ui::sel::open_url,
              [](APMAppDelegateInterceptor&, rt::Id, fd::Url url, fd::Dict) { return interceptorOpenURL(url); })
      .method(ui::sel::open_url_source_application,
              [](APMAppDelegateInterceptor&, rt::Id, fd::Url url, std::optional<std::string>, fd::Value) {
                return interceptorOpenURL(url);
              })
      .method(ui::sel::continue_user_activity,
              [](APMAppDelegateInterceptor&, rt::Id, std::shared_ptr<ui::UserActivity> activity,
                 std::function<void(fd::Array)>) {
                // Only a link with a non-empty absolute string reaches analytics. The method
                // answers false whether or not a link was found.
                const auto link = APMDeepLinks::deepLinkFromActivity(activity);
                if (link && !link->absolute_string().empty()) APMAnalytics::handleOpenURL(*link);
                return false;
              })
      .method(ui::sel::handle_events_for_background_session,
              [](APMAppDelegateInterceptor&, rt::Id, std::string sessionID, std::function<void()> completion) {
                // The completion handler is moved to the network client unchanged; nothing in this
                // method calls it.
                core::GULNetwork::handleEventsForBackgroundURLSessionID(sessionID, std::move(completion));
              })
      .define(runtime);
}

}  // namespace analytics
