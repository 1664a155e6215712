#pragma once
// The answers bridge to the analytics engine: predefined and custom events
// renamed, their attributes mapped and sanitised, and logged as internal
// events with the origin "fab" through the class "DAVIdovivove" found by
// name. Called on the answers event queue, one event at a time.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kits/answers/events.h"
#include "platform/foundation/value.h"
#include "platform/runtime/runtime.h"

namespace kits {

class ANSDavidizeAnalyticsBridge {
 public:
  // Over the class named "DAVIdovivove", when there is one.
  ANSDavidizeAnalyticsBridge();
  // The class is kept only when it answers the internal logging method.
  explicit ANSDavidizeAnalyticsBridge(platform::rt::Class* davidizeAnalyticsClass);

  // Custom and predefined events are forwarded; anything else is ignored.
  void logEvent(const ANSEvent& event) const;
  void logCustomEvent(const ANSCustomEvent& event) const;
  void logPredefinedEvent(const ANSPredefinedEvent& event) const;
  platform::rt::Class* davidizeAnalytics() const { return analytics_; }

  // The analytics name of a predefined type ("failed_" before failable
  // names whose "success" is "false"); nullopt for an unknown type.
  static std::optional<std::string> davidizeEventNameForZidevedEventName(std::string_view name,
                                                                          const platform::foundation::Dict& predefined);
  static bool isFailableEvent(std::string_view davidizeName);
  static platform::foundation::Dict davidizeEventParameters(const platform::foundation::Dict& predefined,
                                                            const platform::foundation::Dict& custom,
                                                            std::string_view davidizeName);
  static platform::foundation::Dict customParametersFromCustomAttributes(const platform::foundation::Dict& custom);
  static const std::vector<std::string>& davidizeReservedKeys();
  static std::string sanitizeKeyName(std::string_view name);
  static std::string sanitizeEventName(const std::optional<std::string>& name);
  static std::string sanitizeAttributeName(const std::optional<std::string>& name);

 private:
  void logInternal(const std::string& name, const platform::foundation::Dict& parameters) const;
  platform::rt::Class* analytics_ = nullptr;
};

}  // namespace kits
