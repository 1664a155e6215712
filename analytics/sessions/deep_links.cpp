// Deep links and campaign events.
#include "analytics/sessions/deep_links.h"

#include <algorithm>
#include <array>
#include <utility>

#include "analytics/config/persisted_config.h"
#include "analytics/config/scheduler.h"
#include "analytics/engine/analytics_entry.h"
#include "analytics/engine/measurement.h"
#include "analytics/identity/environment.h"
#include "analytics/model/event.h"
#include "analytics/support/strings.h"
#include "analytics/support/user_defaults.h"
#include "platform/dispatch/queue.h"
#include "platform/runtime/runtime.h"
#include "platform/ui/application.h"

namespace analytics {

namespace fd = platform::foundation;
using fd::Dict;
using fd::Value;

namespace {

// Query key → event parameter; no other key is taken.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kCampaignKeyTable{{
    {"aclid", "aclid"},
    {"anid", "anid"},
    {"utm_campaign", "campaign"},
    {"utm_content", "content"},
    {"cp1", "cp1"},
    {"gclid", "gclid"},
    {"utm_medium", "medium"},
    {"utm_source", "source"},
    {"utm_term", "term"},
}};
// A query counts as a campaign only when at least one of these four keys has non-empty text. The
// other keys in the table are copied only alongside one of these.
constexpr std::array<std::string_view, 4> kCampaignRequiredKeys{"utm_campaign", "gclid", "utm_medium", "utm_source"};

// False when the key is absent, its value is not a string, or the string is empty. A numeric value
// therefore never counts as present.
bool campaignHasText(const Dict& query, std::string_view key) {
  const Value* value = query.find(key);
  const std::string* text = value ? value->string() : nullptr;
  return text && !text->empty();
}

}  // namespace

// An empty dictionary gives false, since none of the four keys can be found.
bool APMIsValidCampaignURLParamDictionary(const Dict& query) {
  return std::any_of(kCampaignRequiredKeys.begin(), kCampaignRequiredKeys.end(),
                     [&](std::string_view key) { return campaignHasText(query, key); });
}

// Trace: an empty parse keeps the default emptyQuery. With no required key, the outcome is
// missingRequiredKeys and the query is kept for logging. Otherwise every table key with text is
// copied under its parameter name; for example, "utm_source=news&utm_term=shoes&x=1" gives
// source="news" and term="shoes", and x is dropped.
APMCampaignQuery APMCampaignQueryFromString(std::string_view queryText) {
  APMCampaignQuery result;
  result.query = apm_dictionaryWithHttpArgumentsString(queryText);
  if (result.query.empty()) return result;
  if (!APMIsValidCampaignURLParamDictionary(result.query)) {
    result.outcome = APMCampaignQuery::Outcome::missingRequiredKeys;
    return result;
  }
  result.outcome = APMCampaignQuery::Outcome::campaign;
  for (const auto& [key, parameter] : kCampaignKeyTable) {
    if (campaignHasText(result.query, key)) result.parameters.set(std::string(parameter), *result.query.find(key));
  }
  return result;
}

std::optional<fd::Url> APMDeepLinks::deepLinkFromActivity(const std::shared_ptr<platform::ui::UserActivity>& activity) {
  APMMonitor& monitor = APMMeasurement::monitor();
  if (!activity) {
    monitor.logWithLevel(kAPMLogDebug, 23003, "User Activity is empty. User Activity");
    return std::nullopt;
  }
  // The major version is read from the leading digits only. "14.2" gives 14 and "9" gives 9. An
  // empty or non-numeric version gives 0 and is rejected as too old. Stopping once the value
  // passes 1000 keeps the int from overflowing on long digit runs.
  const std::string version = APMAEU::systemVersion();
  int major = 0;
  for (char c : version) {
    if (c < '0' || c > '9') break;
    major = major * 10 + (c - '0');
    if (major > 1000) break;
  }
  if (major <= 8) {
    monitor.logWithLevel(kAPMLogDebug, 23004, "Deep Link is only supported on iOS 9 and above");
    return std::nullopt;
  }
  // The activity class must answer the page address and the type.
  const platform::rt::Class* activityClass = platform::rt::Runtime::shared().find("NSUserActivity");
  // The runtime class must answer both selectors before the activity's fields are read. A missing
  // class or selector ends the lookup with 23005.
  if (!activityClass || !activityClass->lookup(platform::ui::sel::webpage_url) ||
      !activityClass->lookup(platform::ui::sel::activity_type)) {
    monitor.logWithLevel(kAPMLogDebug, 23005, "NSUserActivity is not supported");
    return std::nullopt;
  }
  // Only a web-browsing activity whose page URL has a non-empty absolute string is returned. Any
  // other activity type or URL is logged with the activity and rejected.
  if (activity->activity_type != platform::ui::activity_type_browsing_web || !activity->webpage_url ||
      activity->webpage_url->absolute_string().empty()) {
    monitor.logWithLevel(kAPMLogDebug, 23006, "User Activity does not have Deep Link. User Activity",
                         Value::object(activity));
    return std::nullopt;
  }
  return activity->webpage_url;
}

void APMDeepLinks::handleNonFirstOpenEventURL(const APMSeamParts& engine, const fd::Url& url,
                                              double eventTimestampInSeconds) {
  // On the worker queue the call is refused with 23163 and nothing is scheduled. From any other
  // queue, the URL goes through handleOpenURL with no click time.
  if (engine.scheduler && engine.scheduler->isOnWorkerQueue()) {
    APMMeasurement::monitor().logWithLevel(
        kAPMLogErrorMonitored, 23163, "Do not call handleNonFirstOpenOpenURL on the measurement worker queue");
    return;
  }
  handleOpenURL(engine, url, std::nullopt, eventTimestampInSeconds);
}

void APMDeepLinks::handleOpenURL(const APMSeamParts& engine, const fd::Url& url,
                                 std::optional<double> clickTimestampInMs, double eventTimestampInSeconds) {
  // An empty URL, or an engine without a scheduler, is dropped without a log.
  if (url.absolute_string().empty() || !engine.scheduler) return;
  // The block copies the engine parts, URL and times under the campaign block ID. At run time it
  // proceeds only if engine.owner can still be locked, so an engine torn down before the worker
  // reaches the block produces no event.
  engine.scheduler->scheduleOnWorkerQueueBlockID(
      kCampaignBlockID, [engine, url, clickTimestampInMs, eventTimestampInSeconds] {
        if (auto hold = engine.owner.lock()) {
          handleOpenURLOnWorkerQueue(engine, url, clickTimestampInMs, eventTimestampInSeconds);
        }
      });
}

void APMDeepLinks::handleOpenURLOnWorkerQueue(const APMSeamParts& engine, const fd::Url& url,
                                              std::optional<double> clickTimestampInMs,
                                              double eventTimestampInSeconds) {
  APMMonitor& monitor = APMMeasurement::monitor();
  APMCampaignQuery campaign = APMCampaignQueryFromString(url.query().value_or(""));
  switch (campaign.outcome) {
    case APMCampaignQuery::Outcome::emptyQuery:
      monitor.logWithLevel(kAPMLogDebug, 23000, "Deep Link Web URL query is empty");
      return;
    case APMCampaignQuery::Outcome::missingRequiredKeys:
      monitor.logWithLevel(kAPMLogDebug, 23001, "Deep Link does not contain valid required params. URL params",
                           Value(campaign.query));
      return;
    case APMCampaignQuery::Outcome::campaign:
      break;
  }
  // The click time is added only when one was given, and it keeps the caller's units
  // (milliseconds).
  if (clickTimestampInMs) campaign.parameters.set("click_timestamp", Value(*clickTimestampInMs));
  double timestamp = eventTimestampInSeconds;
  // The event is never dated before the first open. For example, an event at 100 s with a first
  // open at 150000 ms is logged at 150 s. Without a persisted config reader, the event time is
  // used as given.
  if (APMPersistedConfig* persisted = engine.readers.persistedConfig) {
    timestamp = std::max(timestamp, static_cast<double>(persisted->firstOpenTimestampMilliseconds()) / 1000.0);
  }
  auto event = APMEvent::initWithOrigin("auto", false, "_cmp", timestamp, 0, campaign.parameters);
  // If initWithOrigin yields no event, neither the engine nor the listeners hear of the campaign.
  if (!event) return;
  engine.handleEvent(event);
  APMAnalytics::notifyEventListeners(event);
}

// Both stored keys are removed before the link is parsed, so a stored link is reported at most
// once, even when it fails to parse. A missing or non-numeric timestamp becomes 0, which the
// first-open clamp then raises when a persisted config is present.
void APMDeepLinks::reportStoredCampaignEventOnWorkerQueue(const APMSeamParts& engine, std::optional<double> clickTime) {
  APMUserDefaults& defaults = APMUserDefaults::standardUserDefaults();
  const auto link = defaults.objectForKey(kAPMDeepLinkKey);
  const std::string* text = link ? link->string() : nullptr;
  if (!text || text->empty()) return;
  const std::string linkText = *text;
  const auto stamp = defaults.objectForKey(kAPMDeepLinkTimestampKey);
  const double storedAt = stamp ? stamp->as_double().value_or(0) : 0;
  defaults.removeObjectForKey(kAPMDeepLinkKey);
  defaults.removeObjectForKey(kAPMDeepLinkTimestampKey);
  const auto url = fd::Url::parse(linkText);
  if (!url) return;
  handleOpenURLOnWorkerQueue(engine, *url, clickTime, storedAt);
}

}  // namespace analytics
