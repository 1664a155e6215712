// APMAnalytics's hooks for the app: screen names, the app instance ID,
// background URL sessions, the app delegate proxy, opened URLs and user
// activities, and the payment queue's transactions.
#include <memory>
#include <mutex>
#include <string>

#include "analytics/engine/analytics_entry.h"
#include "analytics/engine/analytics_entry_internal.h"
#include "analytics/engine/measurement.h"
#include "analytics/engine_seams.h"
#include "analytics/identity/identity.h"
#include "core/delegate_proxy/app_delegate_swizzler.h"
#include "core/network/network.h"
#include "platform/runtime/runtime.h"
#include "platform/ui/application.h"

namespace analytics {

namespace fd = platform::foundation;
namespace dispatch = platform::dispatch;
namespace rt = platform::rt;
using namespace entry_internal;

// ---- screens, identity, URLs, purchases ---------------------------------------------

void APMAnalytics::setScreenName(const std::optional<std::string>& screenName,
                                 const std::optional<std::string>& screenClass) {
  // An off-main call is dropped with warning 25025, not forwarded to the main thread.
  if (!dispatch::is_main_thread()) {
    analyticsEntryMonitor().logWithLevel(kAPMLogWarning, 25025,
                           "setScreenName:screenClass: must be called from the main thread to ensure that events are "
                           "associated with the intended screen.");
    return;
  }
  // With no screens seam installed, the call does nothing.
  if (auto screens = APMScreensSeamInstalled()) screens->setScreenName(screenName, screenClass);
}

std::optional<std::string> APMAnalytics::appInstanceID() {
  APMIdentity* identity = APMIdentity::sharedInstance();
  return identity ? identity->appInstanceID() : std::nullopt;
}

void APMAnalytics::handleEventsForBackgroundURLSession(const std::string& sessionID, std::function<void()> completion) {
  core::GULNetwork::handleEventsForBackgroundURLSessionID(sessionID, std::move(completion));
}

void APMAnalytics::createAppDelegateProxy() {
  // The once flag lives in the state, so after a test reset the proxy setup can run again.
  std::call_once(state().proxyOnce, [] {
    core::GULAppDelegateSwizzler::proxyOriginalDelegate();
    rt::Class* interceptorClass = rt::Runtime::shared().find(kAPMAppDelegateInterceptorClassName);
    // The interceptor is optional. It is registered only when the class exists, responds to the
    // selector and returns a non-null instance.
    if (!interceptorClass) return;
    if (auto interceptor = rt::send_if_responds(*interceptorClass, sel::interceptorSharedInstance)) {
      if (*interceptor) core::GULAppDelegateSwizzler::registerAppDelegateInterceptor(*interceptor);
    }
  });
}

void APMAnalytics::handleOpenURL(const fd::Url& url) {
  // The time is taken at call time, not when the held operation later runs, so campaign handling
  // gets the moment the URL arrived.
  const double timestamp = now();
  queueOperationWithBlock([url, timestamp] {
    const auto engine = APMMeasurement::sharedInstance();
    auto campaigns = APMCampaignsSeamInstalled();
    if (engine && campaigns) campaigns->handleNonFirstOpenEventURL(engine->seamParts(), url, timestamp);
    // The listener is copied under the mutex and called after the lock is released. The listener
    // therefore runs without holding the state's mutex.
    OpenURLListener listener;
    {
      platform::MutexLock lock(state().mutex);
      listener = state().openURLListener;
    }
    if (listener) listener(url);
  });
}

void APMAnalytics::handleUserActivity(const std::shared_ptr<platform::ui::UserActivity>& activity) {
  const double timestamp = now();
  queueOperationWithBlock([activity, timestamp] {
    const auto engine = APMMeasurement::sharedInstance();
    auto campaigns = APMCampaignsSeamInstalled();
    if (!engine || !campaigns) return;
    const auto link = campaigns->deepLinkFromUserActivity(activity);
    // Activities that yield no link, or an empty one, are skipped.
    if (link && !link->absolute_string().empty()) {
      campaigns->handleNonFirstOpenEventURL(engine->seamParts(), *link, timestamp);
    }
  });
}

void APMAnalytics::setOpenURLListener(OpenURLListener listener) {
  // Queued like the URL handling, so a URL opened before this call still sees the earlier
  // listener.
  queueOperationWithBlock([listener = std::move(listener)] {
    platform::MutexLock lock(state().mutex);
    state().openURLListener = listener;
  });
}

void APMAnalytics::paymentQueueUpdatedTransactions(platform::store::PaymentQueue& queue,
                                                   const Transactions& transactions) {
  platform::store::PaymentQueue* target = &queue;
  // The store updates its transaction objects in place (purchasing becomes
  // purchased with an identifier): later work sees them as delivered now.
  Transactions snapshot;
  // Copies each transaction as it is now. Null entries stay null, so positions match the input.
  snapshot.reserve(transactions.size());
  for (const auto& transaction : transactions) {
    snapshot.push_back(transaction ? std::make_shared<platform::store::Transaction>(*transaction) : nullptr);
  }
  queueOperationWithBlock([target, transactions = std::move(snapshot)] {
    // Checked when the operation runs, not when the transactions arrive. A disable queued earlier
    // therefore drops these transactions.
    if (!state().analyticsEnabled) return;
    const auto engine = APMMeasurement::sharedInstance();
    auto purchases = APMPurchasesSeamInstalled();
    if (!engine || !purchases) return;
    // Filtering reports its result through the callback. Only the filtered transactions are handed
    // on, together with the captured queue.
    purchases->filterPurchaseTransactions(engine->seamParts(), transactions,
                                          [target, purchases](Transactions filtered) {
                                            purchases->paymentQueueUpdatedFilteredTransactions(*target, filtered);
                                          });
  });
}

void APMAnalytics::updated_transactions(platform::store::PaymentQueue& queue, const Transactions& transactions) {
  // The observer method simply forwards to the static road above.
  paymentQueueUpdatedTransactions(queue, transactions);
}

}  // namespace analytics
