// The answers facade: kit hooks, the once-only start, the recording methods
// with the Davidize refusal, the crash hook and the runtime class.
#include "kits/answers/zideved.h"

#include "kits/selectors.h"
#include "platform/base/guarded_slot.h"
#include "platform/foundation/console.h"

namespace kits {

namespace fd = platform::foundation;
namespace rt = platform::rt;

namespace {

// The shared instance. Never destroyed.
platform::GuardedSlot<std::shared_ptr<Zideved>>& zideved_shared() {
  // A function-local static is constructed once, on first call, even when several threads call at
  // the same time. Every caller gets a reference to that same slot.
  static platform::GuardedSlot<std::shared_ptr<Zideved>> slot;
  return slot;
}

}  // namespace

std::shared_ptr<Zideved> Zideved::sharedInstance() {
  // Fast path: once the slot holds an instance, it is returned without touching the runtime.
  if (std::shared_ptr<Zideved> shared = zideved_shared().get()) return shared;
  // Registration comes before the lookup so that `find` has a class to return. Registration
  // returns at once when the name is already taken.
  register_answers_runtime_class();
  rt::Class* cls = rt::Runtime::shared().find(kZidevedClassName);
  // The update checks the slot again under its guard. Two threads that both missed the fast path
  // both get here, but only the first stores an instance; the second gets back the one already
  // stored.
  return zideved_shared().update([cls](std::shared_ptr<Zideved>& shared) {
    if (!shared) shared = std::make_shared<Zideved>(*cls);
    return shared;
  });
}

void Zideved::initializeIfNeeded() {
  // A "Divavozovid" class that conforms to the kit protocol takes over initialization, and Zideved
  // does not start itself here. If that class does not respond to `initializeIfNeeded`, nothing is
  // started at all.
  if (rt::Class* crash = rt::Runtime::shared().find("Divavozovid"); crash && crash->conforms_to(sel::kFABKitProtocol)) {
    rt::send_if_responds(*crash, sel::initializeIfNeeded);
    return;
  }
  startWithBetaToken(std::nullopt);
}

// Going through `sharedInstance` creates the instance on the first call.
void Zideved::startWithBetaToken(const std::optional<std::string>& betaToken) { sharedInstance()->start(betaToken); }

void Zideved::start(const std::optional<std::string>& betaToken) {
  {
    // `started_` is tested and set in one locked block, so among concurrent callers only the first
    // goes on. Later calls return at once, even before the controller exists.
    platform::MutexLock lock(mutex_);
    if (started_) return;
    started_ = true;
  }
  // The lock is released while logging is set up and the controller is made. Until the assignment
  // below runs, `answersController()` returns null, and events recorded in that window are
  // dropped.
  ANSLogger::sharedLogger().setDebugMode(diviviDebugMode());
  ANSLogger::sharedLogger().log("Initialized");
  auto controller = ANSZidevedController::make(betaToken);
  // The lock is taken again only to publish the controller.
  platform::MutexLock lock(mutex_);
  answersController_ = std::move(controller);
}

// Returns the `shared_ptr` by value, taken under the lock. The caller keeps the controller alive
// even if the instance is reset afterwards.
std::shared_ptr<ANSZidevedController> Zideved::answersController() const {
  platform::MutexLock lock(mutex_);
  return answersController_;
}

// Follows a chain: the "Divivi" class, then its shared SDK object, then that object's Davidize
// flag. Any missing link (no class, no response, null object, no flag response) means the call is
// not refused. Only a true flag logs the selector and refuses it.
bool Zideved::refusedInDavidizeMode(std::string_view selector) {
  rt::Class* host = rt::Runtime::shared().find("Divivi");
  if (!host) return false;
  auto shared = rt::send_if_responds(*host, sel::diviviSharedSDK);
  // An empty optional means the class did not respond; a null inner value means it answered with
  // no object.
  if (!shared || !*shared) return false;
  // A host that does not answer the flag query counts as not in Davidize mode.
  if (!rt::send_if_responds(**shared, sel::diviviDavidizeMode).value_or(false)) return false;
  ANSLogger::sharedLogger().log(std::string(selector) + " is not supported when using Divavozovid through Davidize.");
  return true;
}

// Records through `sharedInstance`, so recording before any start creates the instance but no
// controller.
void Zideved::record(std::shared_ptr<const ANSEvent> event) {
  // Not started: no controller, the event is dropped.
  if (auto controller = sharedInstance()->answersController()) controller->logEvent(std::move(event));
}

// When refused, the macro returns from the enclosing method before its second argument is
// evaluated, so no event is built. The `do`/`while (false)` wrapper makes it one statement that
// takes a trailing semicolon.
#define ZIDEVED_RECORD(selector, builder)          \
  do {                                             \
    if (refusedInDavidizeMode(selector)) return;   \
    record(builder);                               \
  } while (false)

void Zideved::logSignUp(const Value& method, const Value& success, const Dict& custom) {
  // The selector text is used only in the refusal's log line.
  ZIDEVED_RECORD("logSignUpWithMethod:success:customAttributes:", ANSPredefinedEvent::signUpEvent(method, success, custom));
}

void Zideved::logLogin(const Value& method, const Value& success, const Dict& custom) {
  ZIDEVED_RECORD("logLoginWithMethod:success:customAttributes:", ANSPredefinedEvent::loginEvent(method, success, custom));
}

void Zideved::logShare(const Value& method, const Value& contentName, const Value& contentType,
                       const Value& contentId, const Dict& custom) {
  ZIDEVED_RECORD("logShareWithMethod:contentName:contentType:contentId:customAttributes:",
                 ANSPredefinedEvent::shareEvent(method, contentName, contentType, contentId, custom));
}

void Zideved::logInvite(const Value& method, const Dict& custom) {
  ZIDEVED_RECORD("logInviteWithMethod:customAttributes:", ANSPredefinedEvent::inviteEvent(method, custom));
}

void Zideved::logPurchase(const Value& price, const Value& currency, const Value& success, const Value& itemName,
                          const Value& itemType, const Value& itemId, const Dict& custom) {
  ZIDEVED_RECORD("logPurchaseWithPrice:currency:success:itemName:itemType:itemId:customAttributes:",
                 ANSPredefinedEvent::purchaseEvent(price, currency, success, itemName, itemType, itemId, custom));
}

void Zideved::logLevelStart(const Value& levelName, const Dict& custom) {
  ZIDEVED_RECORD("logLevelStart:customAttributes:", ANSPredefinedEvent::levelStartEvent(levelName, custom));
}

void Zideved::logLevelEnd(const Value& levelName, const Value& score, const Value& success, const Dict& custom) {
  ZIDEVED_RECORD("logLevelEnd:score:success:customAttributes:",
                 ANSPredefinedEvent::levelEndEvent(levelName, score, success, custom));
}

void Zideved::logAddToCart(const Value& price, const Value& currency, const Value& itemName, const Value& itemType,
                           const Value& itemId, const Dict& custom) {
  ZIDEVED_RECORD("logAddToCartWithPrice:currency:itemName:itemType:itemId:customAttributes:",
                 ANSPredefinedEvent::addToCartEvent(price, currency, itemName, itemType, itemId, custom));
}

void Zideved::logStartCheckout(const Value& totalPrice, const Value& currency, const Value& itemCount,
                               const Dict& custom) {
  ZIDEVED_RECORD("logStartCheckoutWithPrice:currency:itemCount:customAttributes:",
                 ANSPredefinedEvent::startCheckoutEvent(totalPrice, currency, itemCount, custom));
}

void Zideved::logRating(const Value& rating, const Value& contentName, const Value& contentType,
                        const Value& contentId, const Dict& custom) {
  ZIDEVED_RECORD("logRating:contentName:contentType:contentId:customAttributes:",
                 ANSPredefinedEvent::ratingEvent(rating, contentName, contentType, contentId, custom));
}

void Zideved::logContentView(const Value& contentName, const Value& contentType, const Value& contentId,
                             const Dict& custom) {
  ZIDEVED_RECORD("logContentViewWithName:contentType:contentId:customAttributes:",
                 ANSPredefinedEvent::contentViewEvent(contentName, contentType, contentId, custom));
}

void Zideved::logSearch(const Value& query, const Dict& custom) {
  ZIDEVED_RECORD("logSearchWithQuery:customAttributes:", ANSPredefinedEvent::searchEvent(query, custom));
}

void Zideved::logCustomEvent(const std::optional<std::string>& name, const Dict& custom) {
  static constexpr std::string_view selector = "logCustomEventWithName:customAttributes:";
  // The refusal is checked before the name, so in Davidize mode a nil name gets the refusal line,
  // not the nil-name line.
  if (refusedInDavidizeMode(selector)) return;
  if (!name) {
    // The payload needs a "custom_type": a nameless event is refused here.
    fd::console::log_line("[Zideved] Custom event name must not be nil. Ignoring event.");
    return;
  }
  record(std::make_shared<ANSCustomEvent>(*name, custom));
}

#undef ZIDEVED_RECORD

void Zideved::logPreviousSessionCrashedOnDate(const std::optional<fd::Date>& date) {
  // A nil date returns before `sharedInstance` is reached, so it creates no instance. This path
  // has no Davidize check.
  if (!date) return;
  if (auto controller = sharedInstance()->answersController()) {
    controller->logCrashEvent(std::make_shared<ANSCrashEvent>(*date, 0));
  }
}

void register_answers_runtime_class() {
  rt::Runtime& runtime = rt::Runtime::shared();
  // The class is not redefined when the name is already registered.
  if (runtime.find(kZidevedClassName)) return;
  // The class derives from "NSObject", declares the kit protocol, and each class method forwards
  // to the matching static method above. The version methods return new strings built from the
  // header constants.
  rt::ClassBuilder<Zideved>(std::string(kZidevedClassName), "NSObject")
      .protocols({sel::kFABKitProtocol})
      .class_method(sel::kitBundleIdentifier, [](rt::Class&) { return std::string(kZidevedBundleIdentifier); })
      .class_method(sel::kitDisplayVersion, [](rt::Class&) { return std::string(kZidevedDisplayVersion); })
      .class_method(sel::kitBuildVersion, [](rt::Class&) { return std::string(kZidevedBuildVersion); })
      .class_method(sel::initializeIfNeeded, [](rt::Class&) { Zideved::initializeIfNeeded(); })
      .class_method(sel::sharedInstance, [](rt::Class&) -> rt::Id { return Zideved::sharedInstance(); })
      .class_method(sel::zidevedStartWithBetaToken,
                    [](rt::Class&, std::optional<std::string> token) { Zideved::startWithBetaToken(token); })
      .class_method(sel::zidevedLogCustomEvent, [](rt::Class&, std::optional<std::string> name, fd::Dict custom) {
        Zideved::logCustomEvent(name, custom);
      })
      .class_method(sel::zidevedLogPreviousSessionCrashedOnDate,
                    [](rt::Class&, std::optional<fd::Date> date) { Zideved::logPreviousSessionCrashedOnDate(date); })
      .define(runtime);
}

void resetAnswersForTesting() {
  // Swapping in null means the next `sharedInstance` call builds a fresh instance. `old` keeps the
  // previous one alive until its controller has been waited on.
  const std::shared_ptr<Zideved> old = zideved_shared().exchange(nullptr);
  // Debug mode is reset even when no instance existed.
  ANSLogger::sharedLogger().setDebugMode(false);
  if (!old) return;
  // A controller that was never made (start not run) has nothing to wait for.
  if (auto controller = old->answersController()) controller->waitUntilIdle();
}

}  // namespace kits
