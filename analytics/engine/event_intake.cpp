// The measurement engine's event intake: admission, daily limits and the
// storage of one raw event with its metadata record.
#include "analytics/engine/event_intake.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "analytics/config/persisted_config.h"
#include "analytics/config/remote_config.h"
#include "analytics/config/scheduler.h"
#include "analytics/monitor/monitor.h"
#include "analytics/engine_seams.h"
#include "analytics/identity/environment.h"
#include "analytics/identity/identity.h"
#include "analytics/identity/keychain.h"
#include "analytics/model/event_parameters.h"
#include "analytics/model/name_tables.h"
#include "analytics/store/database.h"
#include "analytics/support/digest.h"
#include "platform/dispatch/clock.h"
#include "platform/os/bundle.h"

namespace analytics {

namespace fd = platform::foundation;
using fd::Value;

namespace {

// Every log in this file goes to the process-wide monitor.
APMMonitor& intakeMonitor() { return APMMonitor::shared(); }

// True only for a present, non-empty string. An empty value counts as absent, so an empty RUV app
// ID falls through to the VeZaz one.
bool intakeNonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

// The log contexts render the event name and parameters through their description helpers, not as
// raw values.
Value nameContext(const APMEvent& event) { return Value(APMPublicEventNameDescription(Value(event.name()))); }
Value parametersContext(const APMEvent& event) {
  return Value(APMParametersDescription(Value(event.parameters())));
}

// Logged on the first refusal past a limit and on every thousandth after it.
bool everyThousandth(std::int64_t count, std::int64_t limit) { return (count - limit) % 1000 == 0; }

// Gives the day number since the epoch after shifting by the midnight offset; floor keeps times
// before the epoch on earlier days. Example: 172800 s with offset 3600 gives floor(169200 / 86400)
// = 1.
std::int32_t dayOf(double seconds, double midnightOffset) {
  return static_cast<std::int32_t>(std::floor((seconds - midnightOffset) / 86400.0));
}

}  // namespace

// Reads the stored first-open count from the keychain under the main bundle's identifier, or an
// empty one when the bundle has none. A missing entry, or text std::stoll rejects (non-numeric or
// out of range), gives 0. Because stoll reads a leading number, "12x" gives 12.
std::int64_t APMStoredFirstOpenCount() {
  const auto stored =
      APMKeychainWrapper::keychainValueWithIdentifier("_pfo", platform::os::Bundle::main().identifier().value_or(""));
  if (!stored) return 0;
  try {
    return std::stoll(*stored);
  } catch (...) {
    return 0;
  }
}

// Binds the worker checker to the scheduler's worker queue, so the DCHECK_ON_QUEUE checks in the
// limit and storage steps can tell where they run.
APMEventIntake::APMEventIntake(const APMScheduler& scheduler, Sources sources, EngineCalls calls,
                               std::optional<std::vector<std::string>> safelistedEvents)
    : scheduler_(scheduler),
      sources_(std::move(sources)),
      calls_(std::move(calls)),
      safelistedEvents_(std::move(safelistedEvents)) {
  workerChecker_.bind(scheduler.workerQueue());
}

// Drops the event when measurement is disabled or there is no database. Otherwise it applies the
// safelist and background-session rules, writes the conditional-property events around the event,
// and updates the upload schedule.
void APMEventIntake::handleEventOnWorkerQueue(APMEventRef event) {
  scheduler_.checkOnWorkerQueue("handleEventOnWorkerQueue:");
  if (!sources_.readers.isEnabled()) {
    intakeMonitor().logWithLevel(kAPMLogDebug, 23049, "Analytics is disabled. Event not logged");
    return;
  }
  if (!sources_.readers.database()) return;
  const auto config = sources_.readers.remoteConfig();
  // An absent or empty safelist lets every event through. A non-empty one drops any name not in it
  // and tags the rest with ga_safelisted = 1.
  if (safelistedEvents_ && !safelistedEvents_->empty()) {
    if (std::find(safelistedEvents_->begin(), safelistedEvents_->end(), event->name()) == safelistedEvents_->end()) {
      intakeMonitor().logWithLevel(kAPMLogWarning, 23174, "Event dropped. Reason: not whitelisted. Event name, origin",
                             nameContext(*event), Value(event->origin()));
      return;
    }
    fd::Dict parameters = event->parameters();
    parameters.set("ga_safelisted", APMValueObject(APMValue::initWithInt64(1)));
    // If the copy with the new parameters cannot be made, the original event goes on untagged.
    if (auto copy = event->copyWithParameters(parameters)) event = copy;
  }
  const bool appActive = APMIsAppActive();
  const auto reporter = sources_.sessionReporter();
  // Applies in the background with background sessions enabled. There, extend_session set to the
  // int64 1 starts a new session when the current one has expired and extends it otherwise. Any
  // other value only logs the warning, and the parameter stays on the event.
  if (config->sessionBackgroundEnabled() && !appActive) {
    if (const Value* extend = event->parameters().find("extend_session")) {
      const auto value = APMValueFrom(*extend);
      if (value && value->isInt64() && value->int64Value() == 1) {
        if (reporter && reporter->isSessionExpired()) {
          calls_.startSession(platform::dispatch::Clock::current().now_since_1970());
        } else if (reporter) {
          reporter->extendSession();
        }
      } else {
        intakeMonitor().logWithLevel(kAPMLogWarning, 23179,
                               "extend_session is a reserved parameter. To extend or start a session in the "
                               "background, set an event parameter {@'extend_session': @1}");
      }
    }
  }
  // An expired session seen while the app is inactive clears the session properties before
  // conditional properties are processed.
  if (reporter && reporter->isSessionExpired() && !appActive) {
    calls_.deleteSessionProperties();
  }
  APMConditionalEvents produced;
  // A failed conditional-property step is logged and leaves produced empty; the event itself is
  // still written.
  if (auto events = calls_.processConditionalProperties(event)) {
    produced = std::move(*events);
  } else {
    intakeMonitor().logWithLevel(kAPMLogWarningMonitored, 23050,
                                 "Unable to process conditional user property. Event name, origin", nameContext(*event),
                                 Value(event->origin()));
  }
  // Write order matters: events produced before the processed one go first, then the event, then
  // those after it. Each write applies the limits and may drop its event on its own.
  for (const auto& before : produced.before) writeEventOnWorkerQueue(before);
  writeEventOnWorkerQueue(event);
  for (const auto& after : produced.after) writeEventOnWorkerQueue(after);
  calls_.updateSchedule();
}

// Acts only in debug mode, marking the event debug and real-time in place. It is called after the
// real-time cap check, so a debug event stays real-time.
void APMEventIntake::maybeAddDebugAndRealtimeParameters(APMEvent& event) const {
  if (!intakeMonitor().isDebugModeEnabled()) return;
  event.setRealtime(true);
  event.setDebug(true);
  intakeMonitor().logWithLevel(kAPMLogDebug, 23073, "Debug mode is enabled. Marking event as debug and real-time. Event name, parameters",
                         nameContext(event), parametersContext(event));
}

// Refuses blacklisted names, flags conversions, records lifetime value for purchases, counts the
// event against the daily limits and, unless it is dropped, stores it. The lifetime, limit and
// store stages are separate performTransaction calls.
void APMEventIntake::writeEventOnWorkerQueue(APMEventRef event) {
  scheduler_.checkOnWorkerQueue("writeEventOnWorkerQueue:");
  const auto database = sources_.readers.database();
  if (!event || !database) return;
  intakeMonitor().logWithLevel(kAPMLogDebug, 23051, "Logging event: origin, name, params", Value(event->origin()), nameContext(*event),
                         parametersContext(*event));
  const auto config = sources_.readers.remoteConfig();
  if (config->isEventBlacklisted(event->name())) {
    intakeMonitor().logWithLevel(kAPMLogWarningMonitored, 23052, "Rejected event. Event name", nameContext(*event));
    // The internal error event is logged only when neither blacklist flag is set and the rejected
    // event is not itself an error event, so an error event never produces another.
    if (!config->blacklistPublic() && !config->blacklistInternal() && !APMIsErrorEvent(event.get())) {
      APMLogInternalErrorEventWithValue(11, Value(event->name()), 40, Value());
    }
    return;
  }
  const std::string& name = event->name();
  // These three names are always conversions. isEventCustomConversion can add more later, in the
  // limit step.
  if (name == "ecommerce_purchase" || name == "_f" || name == "_iap") event->setConversion(true);

  auto lifetime = APMLifetimeValueSeamInstalled();
  // A purchase event whose lifetime value cannot be recorded is logged and not stored at all.
  if (lifetime && lifetime->isPurchaseEvent(*event)) {
    const bool recorded = database->performTransaction([&] {
      if (lifetime->recordLifetimeValueToDatabase(*database, *event)) return true;
      const Value* currency = event->parameters().find("currency");
      const Value* value = event->parameters().find("value");
      intakeMonitor().logWithLevel(kAPMLogErrorMonitored, 23053, "Cannot record lifetime value of event. Name, currency code, transaction value",
                             nameContext(*event), currency ? *currency : Value(), value ? *value : Value());
      return false;
    });
    if (!recorded) return;
  }
  const bool isPublic = APMIsPublicName(Value(name));
  bool dropped = false;
  bool realtime = false;
  // The limit stage reports through dropped and realtime. If that stage fails because the daily
  // counts cannot be read or written, the write ends after the stage's own log.
  if (!database->performTransaction(
          [&] { return updateDailyLimitsOnWorkerQueue(*database, *event, isPublic, dropped, realtime); })) {
    return;
  }
  // By this point the dropped event has still been counted, and its counts have been written.
  if (dropped) {
    intakeMonitor().logWithLevel(kAPMLogDebug, 23062, "Event dropped. Event name, event params", nameContext(*event),
                           parametersContext(*event));
    return;
  }
  database->performTransaction([&] { return storeEventOnWorkerQueue(*database, event, isPublic, realtime); });
}

// Loads today's counts, resetting them when the stored day differs. Applies the all-events, error
// and public caps in that order, increments the counts, settles the real-time flag and writes the
// counts back. Returns false only when the counts cannot be read or written.
bool APMEventIntake::updateDailyLimitsOnWorkerQueue(APMDatabase& database, APMEvent& event, bool isPublic,
                                                    bool& dropped, bool& realtime) {
  DCHECK_ON_QUEUE(workerChecker_);
  const auto config = sources_.readers.remoteConfig();
  std::optional<fd::Error> error;
  auto counts = database.dailyCounts(&error);
  if (!counts) {
    intakeMonitor().logWithLevel(kAPMLogErrorMonitored, 23054, "Data loss. Unable to query daily event counts. Error",
                           error ? APMErrorContext(*error) : Value());
    return false;
  }
  const std::int32_t today =
      dayOf(platform::dispatch::Clock::current().now_since_1970(),
            sources_.readers.persistedConfig ? sources_.readers.persistedConfig->midnightOffset() : 0);
  if (counts->day() != today) counts->resetWithNewDay(today);

  const std::int32_t maxEvents = config->maxEventsPerDay();
  // Counts are read before this event's increment, so the first refusal sees count == limit.
  // Example with limit 500: counts 500 and 1500 log, while 501 to 1499 do not.
  if (counts->allEventsCount() >= maxEvents) {
    dropped = true;
    if (everyThousandth(counts->allEventsCount(), maxEvents)) {
      intakeMonitor().logWithLevel(kAPMLogErrorMonitored, 23055, "Data loss. Too many events logged. Name, limit", nameContext(event),
                             Value(maxEvents));
    }
  }
  // When the error or public cap refuses the event, decrementAllEventsCount runs after the
  // increment below. A refusal by the all-events cap takes nothing back.
  bool givesBackUnit = false;
  const bool isError = APMIsErrorEvent(&event);
  // The error cap is checked only when the all-events cap passed, and the public cap only when
  // neither earlier cap refused.
  if (!dropped && isError) {
    const std::int32_t maxErrors = config->maxErrorEventsPerDay();
    if (counts->errorEventsCount() >= maxErrors) {
      dropped = givesBackUnit = true;
      if (everyThousandth(counts->errorEventsCount(), maxErrors)) {
        const Value* code = event.parameters().find("_err");
        intakeMonitor().logWithLevel(kAPMLogErrorMonitored, 23056, "Too many error events logged. Error code, limit", code ? *code : Value(),
                               Value(maxErrors));
      }
    }
  }
  if (!dropped && isPublic) {
    const std::int32_t maxPublic = config->maxPublicEventsPerDay();
    if (counts->publicEventsCount() >= maxPublic) {
      dropped = givesBackUnit = true;
      if (everyThousandth(counts->publicEventsCount(), maxPublic)) {
        intakeMonitor().logWithLevel(kAPMLogErrorMonitored, 23057, "Data loss. Too many public events logged. Name, limit", nameContext(event),
                               Value(maxPublic));
      }
      // This internal error event is logged on every public-cap refusal, not only on every
      // thousandth one.
      APMLogInternalErrorEventWithValue(16, Value(event.name()), 40, Value());
    }
  }
  // The increment runs even for dropped events. Error events go through the error counter call,
  // and all others through the day's counts with isPublic.
  if (isError) {
    counts->incrementErrorEventsCountForCurrentDay(today);
  } else {
    counts->incrementCountsForCurrentDay(today, isPublic, false);
  }
  if (givesBackUnit) counts->decrementAllEventsCount();

  // Debug mode, _iap and _f are exempt from the real-time cap.
  const bool exempt = intakeMonitor().isDebugModeEnabled() || event.name() == "_iap" || event.name() == "_f";
  const std::int32_t maxRealtime = config->maxRealtimeEventCountPerDay();
  // A conversion, flagged or custom per config, becomes real-time locally while the real-time
  // count is under the cap, and always when exempt. The event's own flag is not set here.
  if (event.isConversion() || config->isEventCustomConversion(event.name())) {
    if (counts->realtimeCount() < maxRealtime) {
      intakeMonitor().logWithLevel(kAPMLogDebug, 23058,
                             "Conversion event is under real-time daily limit. Marking the event as real-time. Event "
                             "name, parameters",
                             nameContext(event), parametersContext(event));
      realtime = true;
    }
    if (exempt) {
      intakeMonitor().logWithLevel(kAPMLogDebug, 23059,
                             "Conversion event is not subject to real-time daily limit. Marking the event as "
                             "real-time. Event name, parameters",
                             nameContext(event), parametersContext(event));
      realtime = true;
    }
  }
  // An event already flagged real-time loses the flag once the cap is reached, unless it is
  // exempt. Example: with cap 10 and count 10, a non-debug custom event has its flag cleared.
  if (event.isRealtime() && !exempt && counts->realtimeCount() >= maxRealtime) {
    event.setRealtime(false);
    intakeMonitor().logWithLevel(kAPMLogWarningMonitored, 23060, "Too many real-time events. Event is no longer real-time. Event name, parameters",
                           nameContext(event), parametersContext(event));
  }
  maybeAddDebugAndRealtimeParameters(event);
  // The stored real-time choice is the conversion result or the event's final flag, including a
  // flag set by debug mode.
  realtime = realtime || event.isRealtime();
  error.reset();
  if (!database.updateDailyCounts(*counts, &error)) {
    intakeMonitor().logWithLevel(kAPMLogErrorMonitored, 23061, "Data loss. Unable to update daily event counts. Name, error", nameContext(event),
                           error ? APMErrorContext(*error) : Value());
    return false;
  }
  return true;
}

// Makes sure the event's aggregates row exists, within the cap on public names. It builds metadata
// from every user attribute, internal ones included, and inserts it unless already present. It
// then trims raw events over the absolute limit and inserts the event with the metadata
// fingerprint. Every failure logs and returns false.
bool APMEventIntake::storeEventOnWorkerQueue(APMDatabase& database, const APMEventRef& event, bool isPublic,
                                             bool realtime) {
  DCHECK_ON_QUEUE(workerChecker_);
  const auto config = sources_.readers.remoteConfig();
  std::optional<fd::Error> error;
  const auto aggregates = database.eventAggregatesWithName(event->name(), &error);
  // No aggregates and no error means a name seen for the first time; no aggregates with an error
  // is a failed read.
  if (!aggregates && error) {
    intakeMonitor().logWithLevel(kAPMLogErrorMonitored, 23063, "Unable to query event aggregates. Name, error", nameContext(*event),
                           APMErrorContext(*error));
    return false;
  }
  if (!aggregates) {
    if (isPublic) {
      error.reset();
      const auto count = database.publicEventCount(&error);
      if (!count) {
        intakeMonitor().logWithLevel(kAPMLogErrorMonitored, 23064, "Unable to query event count. Error", error ? APMErrorContext(*error) : Value());
        return false;
      }
      // Only a new public name is capped; names that already have aggregates, and non-public
      // names, pass.
      if (*count >= kAPMMaxPublicEventNames) {
        intakeMonitor().logWithLevel(kAPMLogErrorMonitored, 23065, "Unable to set event. Reached limit on set events. Name", nameContext(*event));
        APMLogInternalErrorEventWithValue(kAPMErrorEventLimitReached, Value(event->name()), 40, Value());
        return false;
      }
    }
    const auto fresh = APMEventAggregates::initWithName(event->name(), 0, 0, 0);
    error.reset();
    if (!fresh || !database.updateEventAggregates(fresh.get(), &error)) {
      intakeMonitor().logWithLevel(kAPMLogErrorMonitored, 23066, "Data loss. Cannot record event aggregates. Error",
                             error ? APMErrorContext(*error) : Value());
      return false;
    }
  }
  error.reset();
  const auto attributes = database.userAttributesIncludingInternal(true, &error);
  if (!attributes) {
    intakeMonitor().logWithLevel(kAPMLogErrorMonitored, 23067, "Data loss. Cannot query user properties. Error",
                           error ? APMErrorContext(*error) : Value());
    return false;
  }
  const auto metadata = createRawEventMetadataWithUserAttributes(*attributes);
  error.reset();
  if (!metadata || !database.insertIfNotExistsRawEventMetadata(*metadata, &error)) {
    intakeMonitor().logWithLevel(kAPMLogErrorMonitored, 23068, "Data loss. Cannot record event metadata. Error",
                           error ? APMErrorContext(*error) : Value());
    return false;
  }
  error.reset();
  const auto deleted = database.deleteRawEventsOverAbsoluteLimit(&error);
  if (!deleted) {
    intakeMonitor().logWithLevel(kAPMLogErrorMonitored, 23069, "Data loss. Unable to check raw event storage limit. Error",
                           error ? APMErrorContext(*error) : Value());
    return false;
  }
  // Deleting old raw events is logged but does not stop this insert.
  if (*deleted != 0) {
    intakeMonitor().logWithLevel(kAPMLogWarningMonitored, 23070, "Data loss. Too many events stored on disk. Deleted count", Value(*deleted));
  }
  // The fingerprint is the low 64 bits of the MD5 of the serialized metadata, so identical
  // metadata always yields the same fingerprint. A missing buffer hashes the empty bytes.
  const auto bytes = metadata->protoBuffer().value_or(fd::Bytes());
  const std::int64_t fingerprint = apm_64LSBMD5(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
  error.reset();
  if (!database.insertRawEvent(event.get(), fingerprint, realtime, &error)) {
    intakeMonitor().logWithLevel(kAPMLogErrorMonitored, 23071, "Data loss. Cannot record raw event. Error",
                           error ? APMErrorContext(*error) : Value());
    return false;
  }
  if (event->name() == "_f") {
    // Counted once the event is committed: a first open killed before that
    // is reported again, and must not count itself as a previous one.
    database.afterCommit([] {
      const std::string bundleID = platform::os::Bundle::main().identifier().value_or("");
      // A negative stored count restarts at 0, and the maximum value stays put instead of
      // overflowing. The new count replaces the keychain entry.
      std::int64_t count = APMStoredFirstOpenCount();
      if (count < 0) count = 0;
      const std::int64_t next = count == std::numeric_limits<std::int64_t>::max() ? count : count + 1;
      APMKeychainWrapper::upsertKeychainValue(std::to_string(next), "_pfo", bundleID);
    });
  }
  intakeMonitor().logWithLevel(kAPMLogDebug, 23072, "Event logged. Event name, event params", nameContext(*event),
                         parametersContext(*event));
  return true;
}

// Takes the engine's identity, falling back to the shared one, plus the environment, and returns
// null when no identity or no message can be had. Optional values are written only when present.
std::shared_ptr<wire::RIDUZMeasurementBundle> APMEventIntake::createRawEventMetadataWithUserAttributes(
    const std::vector<APMUserAttributeRef>& userAttributes) const {
  APMIdentity* identity = sources_.readers.identity();
  if (!identity) identity = APMIdentity::sharedInstance();
  auto bundle = wire::RIDUZMeasurementBundle::make();
  if (!identity || !bundle) return nullptr;
  wire::NANOMessageBase* m = bundle.get();
  const auto setText = [m](std::int32_t index, const std::optional<std::string>& text) {
    if (text) wire::NANOSetString(m, index, *text);
  };
  APMEnvironmentInfo& environment = APMEnvironmentInfo::sharedInstance();
  wire::NANOSetInt32(m, 0, 1);
  wire::NANOSetString(m, 8, "ios");
  setText(14, identity->appID());
  setText(22, identity->appInstanceID());
  setText(16, identity->appVersion());
  const auto ruv = identity->appIDFromRUV();
  const auto vezaz = identity->appIDFromVeZaz();
  // Only one app ID form is written: the RUV one when it is non-empty, otherwise the VeZaz one.
  if (intakeNonEmpty(ruv)) {
    wire::NANOSetString(m, 26, *ruv);
  } else if (intakeNonEmpty(vezaz)) {
    wire::NANOSetString(m, 36, *vezaz);
  }
  wire::NANOSetInt64(m, 17, APMIdentity::durArudirovizoLibraryVersion());
  setText(29, identity->davidizeInstanceID());
  if (identity->appVersionMajor()) wire::NANOSetInt32(m, 30, *identity->appVersionMajor());
  if (identity->appVersionMinor()) wire::NANOSetInt32(m, 31, *identity->appVersionMinor());
  if (identity->appVersionRelease()) wire::NANOSetInt32(m, 32, *identity->appVersionRelease());
  const auto resettable = identity->resettableDeviceID();
  // The resettable device ID and the limited-ad-tracking flag are written together only when the
  // tracking state is known and the ID exists. Otherwise the vendor identifier is written instead.
  if (identity->hasLimitedAdTracking() && resettable) {
    wire::NANOSetBool(m, 21, identity->limitedAdTracking());
    wire::NANOSetString(m, 19, *resettable);
  } else {
    setText(20, identity->identifierForVendor());
  }
  setText(10, environment.deviceModel());
  wire::NANOSetString(m, 9, environment.deviceOSVersion());
  wire::NANOSetInt32(m, 12, environment.timeZoneOffsetMinutes());
  setText(11, environment.userDefaultLanguage());
  fd::Array attributes;
  for (const auto& attribute : userAttributes) {
    // Null attributes are skipped, and the array field is set only when at least one attribute
    // remains.
    if (attribute) attributes.push_back(wire::message_to_value<wire::measurement::kUserAttribute>(attribute->protoUserAttribute()));
  }
  if (!attributes.empty()) wire::NANOSetArray(m, 2, attributes);
  return bundle;
}

}  // namespace analytics
