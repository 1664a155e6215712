/*
 * Declares the events the answers log records. ANSEvent holds an identifier and a timestamp and
 * supplies defaults. Each subclass overrides name and dictionaryRepresentation, which the log
 * writer turns into one line: the name is the second tab-separated field and the dictionary is the
 * JSON. Predefined events come only from their static builders, custom events keep the caller's
 * dictionary, lifecycle events carry their own name, and crash events report the crash time as
 * their timestamp. Only ANSLifecycleEvent overrides triggersFlush.
 */
#pragma once
// The answers events: the base event, predefined events with their twelve
// builders, custom, lifecycle and crash events, each with the name and the
// payload its log line carries. Built on any thread, immutable once handed on.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kits/answers/attribute_dictionary.h"
#include "platform/foundation/value.h"

namespace kits {

// Base of all events. A subclass that overrides nothing logs under "unknown" with an empty
// dictionary and never asks for a flush.
class ANSEvent {
 public:
  ANSEvent();
  virtual ~ANSEvent() = default;
  virtual std::string name() const { return "unknown"; }
  virtual platform::foundation::Dict dictionaryRepresentation() const { return {}; }
  virtual bool triggersFlush() const { return false; }
  // Virtual so ANSCrashEvent can return the time of the crash. The log line's millisecond field
  // and the metadata line's start time are both taken from this value.
  virtual platform::foundation::Date timestamp() const { return timestamp_; }
  const std::string& identifier() const { return identifier_; }

 private:
  std::string identifier_;
  platform::foundation::Date timestamp_;
};

class ANSPredefinedEvent : public ANSEvent {
 public:
  using Value = platform::foundation::Value;
  using Dict = platform::foundation::Dict;

  // Every predefined event logs under this one name. The twelve kinds are told apart only by
  // predefinedEventName, which is fixed by the builder that made the event.
  std::string name() const override { return "predefined"; }
  Dict dictionaryRepresentation() const override;
  std::string description() const;

  const std::string& predefinedEventName() const { return predefinedEventName_; }
  const ANSAttributeDictionary& predefinedAttributes() const { return predefinedAttributes_; }
  const ANSAttributeDictionary& customAttributes() const { return customAttributes_; }

  // The twelve builders. Every argument may be null; prices are decimal
  // number objects, success a number read as a boolean.
  static std::shared_ptr<ANSPredefinedEvent> signUpEvent(const Value& method, const Value& success, const Dict& custom);
  static std::shared_ptr<ANSPredefinedEvent> loginEvent(const Value& method, const Value& success, const Dict& custom);
  static std::shared_ptr<ANSPredefinedEvent> shareEvent(const Value& method, const Value& contentName,
                                                        const Value& contentType, const Value& contentId,
                                                        const Dict& custom);
  static std::shared_ptr<ANSPredefinedEvent> inviteEvent(const Value& method, const Dict& custom);
  static std::shared_ptr<ANSPredefinedEvent> purchaseEvent(const Value& price, const Value& currency,
                                                           const Value& success, const Value& itemName,
                                                           const Value& itemType, const Value& itemId,
                                                           const Dict& custom);
  static std::shared_ptr<ANSPredefinedEvent> levelStartEvent(const Value& levelName, const Dict& custom);
  static std::shared_ptr<ANSPredefinedEvent> levelEndEvent(const Value& levelName, const Value& score,
                                                           const Value& success, const Dict& custom);
  static std::shared_ptr<ANSPredefinedEvent> addToCartEvent(const Value& price, const Value& currency,
                                                            const Value& itemName, const Value& itemType,
                                                            const Value& itemId, const Dict& custom);
  static std::shared_ptr<ANSPredefinedEvent> startCheckoutEvent(const Value& totalPrice, const Value& currency,
                                                                const Value& itemCount, const Dict& custom);
  static std::shared_ptr<ANSPredefinedEvent> ratingEvent(const Value& rating, const Value& contentName,
                                                         const Value& contentType, const Value& contentId,
                                                         const Dict& custom);
  static std::shared_ptr<ANSPredefinedEvent> contentViewEvent(const Value& contentName, const Value& contentType,
                                                              const Value& contentId, const Dict& custom);
  static std::shared_ptr<ANSPredefinedEvent> searchEvent(const Value& query, const Dict& custom);

 private:
  // Private, so from outside the class a predefined event can come only from one of the static
  // builders. Each builder passes its event name and the caller's custom dictionary.
  ANSPredefinedEvent(std::string name, const Dict& custom);
  std::string predefinedEventName_;
  // Kept apart from customAttributes, so the builder's own fields and the caller's extras are not
  // merged into one map here.
  ANSAttributeDictionary predefinedAttributes_;
  ANSAttributeDictionary customAttributes_;
};

class ANSCustomEvent : public ANSEvent {
 public:
  // The caller's dictionary is kept unvalidated; a null name leaves
  // "custom_type" out of the payload.
  ANSCustomEvent(std::optional<std::string> customEventName, platform::foundation::Dict customAttributes);
  std::string name() const override { return "custom"; }
  platform::foundation::Dict dictionaryRepresentation() const override;
  // A new validated map over the caller's dictionary on every call.
  ANSAttributeDictionary attributesDictionary() const { return ANSAttributeDictionary(customAttributes_); }
  std::string description() const;
  const std::optional<std::string>& customEventName() const { return customEventName_; }
  const platform::foundation::Dict& customAttributes() const { return customAttributes_; }

 private:
  std::optional<std::string> customEventName_;
  platform::foundation::Dict customAttributes_;
};

class ANSLifecycleEvent : public ANSEvent {
 public:
  // Stores the name as given. eventWithNotification, installEvent and appLaunchedEvent are the
  // other ways to make one.
  explicit ANSLifecycleEvent(std::string name) : name_(std::move(name)) {}
  static std::shared_ptr<ANSLifecycleEvent> eventWithNotification(std::string_view notificationName);
  static std::shared_ptr<ANSLifecycleEvent> installEvent();
  static std::shared_ptr<ANSLifecycleEvent> appLaunchedEvent();
  // The event name of an application notification; "unknown-notification"
  // for any name outside the six mapped ones.
  static std::string nameFromNotification(std::string_view notificationName);

  // Predefined and custom events have one fixed name per class, but each lifecycle event logs
  // under its own name.
  std::string name() const override { return name_; }
  platform::foundation::Dict dictionaryRepresentation() const override;
  // Only lifecycle events can answer true here; the base and the other event classes keep the
  // default false.
  bool triggersFlush() const override;

 private:
  std::string name_;
};

// The two crash states named here. payloadStringForCrashState turns a state into the text its
// payload carries.
inline constexpr std::uint64_t kANSCrashStateForeground = 1;
inline constexpr std::uint64_t kANSCrashStateBackground = 2;

class ANSCrashEvent : public ANSEvent {
 public:
  ANSCrashEvent(platform::foundation::Date crashTimestamp, std::uint64_t crashState)
      : crashTimestamp_(crashTimestamp), crashState_(crashState) {}
  std::string name() const override { return "app_crashed"; }
  // Overrides the base so the log line is stamped with the crash time rather than the base event's
  // own timestamp.
  platform::foundation::Date timestamp() const override { return crashTimestamp_; }
  platform::foundation::Dict dictionaryRepresentation() const override;
  static std::string payloadStringForCrashState(std::uint64_t state);
  std::uint64_t crashState() const { return crashState_; }

 private:
  platform::foundation::Date crashTimestamp_;
  std::uint64_t crashState_;
};

}  // namespace kits
