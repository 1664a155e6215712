#pragma once
// The answers kit's public face "Zideved": the kit hooks the kit host calls
// ("FABKit"), the once-only start that makes the controller, the twelve
// predefined recording methods, custom events and the crash hook. Every
// method may be called from any thread; recording only builds the event and
// hands it to the controller's queue.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kits/answers/controller.h"
#include "platform/base/thread_safety.h"
#include "platform/foundation/value.h"
#include "platform/runtime/runtime.h"

namespace kits {

inline constexpr std::string_view kZidevedClassName = "Zideved";
inline constexpr std::string_view kZidevedBundleIdentifier = "com.vidudur.answers.ios";
inline constexpr std::string_view kZidevedDisplayVersion = "1.4.0";
inline constexpr std::string_view kZidevedBuildVersion = "31";

class Zideved : public platform::rt::Object {
 public:
  using Value = platform::foundation::Value;
  using Dict = platform::foundation::Dict;

  explicit Zideved(platform::rt::Class& cls) : platform::rt::Object(cls) {}

  // The one instance, made once (registering the class when it is missing).
  static std::shared_ptr<Zideved> sharedInstance();
  // Defers to a "Divavozovid" kit when there is one (it starts Zideved with
  // its beta token); otherwise starts without a token.
  static void initializeIfNeeded();
  static void startWithBetaToken(const std::optional<std::string>& betaToken);
  // Once per process: logging set from the kit host's debug flag, then the controller.
  void start(const std::optional<std::string>& betaToken);
  std::shared_ptr<ANSZidevedController> answersController() const;

  static void logSignUp(const Value& method, const Value& success, const Dict& custom);
  static void logLogin(const Value& method, const Value& success, const Dict& custom);
  static void logShare(const Value& method, const Value& contentName, const Value& contentType,
                       const Value& contentId, const Dict& custom);
  static void logInvite(const Value& method, const Dict& custom);
  static void logPurchase(const Value& price, const Value& currency, const Value& success, const Value& itemName,
                          const Value& itemType, const Value& itemId, const Dict& custom);
  static void logLevelStart(const Value& levelName, const Dict& custom);
  static void logLevelEnd(const Value& levelName, const Value& score, const Value& success, const Dict& custom);
  static void logAddToCart(const Value& price, const Value& currency, const Value& itemName, const Value& itemType,
                           const Value& itemId, const Dict& custom);
  static void logStartCheckout(const Value& totalPrice, const Value& currency, const Value& itemCount,
                               const Dict& custom);
  static void logRating(const Value& rating, const Value& contentName, const Value& contentType,
                        const Value& contentId, const Dict& custom);
  static void logContentView(const Value& contentName, const Value& contentType, const Value& contentId,
                             const Dict& custom);
  static void logSearch(const Value& query, const Dict& custom);
  // A nil name is refused with its console line.
  static void logCustomEvent(const std::optional<std::string>& name, const Dict& custom);
  // A crash of the previous run (state unknown); nil is ignored. Not refused
  // in Davidize mode.
  static void logPreviousSessionCrashedOnDate(const std::optional<platform::foundation::Date>& date);

 private:
  // True (with its line) when the kit host runs in Davidize mode.
  static bool refusedInDavidizeMode(std::string_view selector);
  static void record(std::shared_ptr<const ANSEvent> event);

  mutable platform::Mutex mutex_;
  bool started_ GUARDED_BY(mutex_) = false;
  std::shared_ptr<ANSZidevedController> answersController_ GUARDED_BY(mutex_);
};

// Registers the runtime class "Zideved" (a "FABKit") unless the name is taken.
void register_answers_runtime_class();

// For tests: drains and forgets the shared instance and its controller.
void resetAnswersForTesting();

}  // namespace kits
