// The search-ad attribution reporter: its schedule, the lookups through the
// attribution client and the one "_cmp" event of an attributed install.
#include "analytics/purchases/search_ad_reporter.h"

#include <cmath>
#include <utility>
#include <vector>

#include "analytics/config/persisted_config.h"
#include "analytics/config/scheduler.h"
#include "analytics/engine/analytics_entry.h"
#include "analytics/engine/measurement.h"
#include "analytics/selectors.h"
#include "analytics/support/errors.h"
#include "platform/base/thread_safety.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/text.h"
#include "platform/runtime/message.h"
#include "platform/runtime/runtime.h"

namespace analytics {

namespace fd = platform::foundation;
namespace rt = platform::rt;
using fd::Value;

namespace {

// All logging in this file goes through the measurement monitor.
APMMonitor& adMonitor() { return APMMeasurement::monitor(); }

std::optional<std::string> adText(const fd::Dict& details, std::string_view key) {
  // A missing key or a value that is not text yields nullopt, so a numeric campaign id is treated
  // as absent.
  const std::string* text = details.get(key).string();
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// A flag sent as a boolean, a number or a text such as "true".
bool adFlag(const Value& value) {
  // Text is parsed with the text boolean reader; any other value goes through as_bool, and one
  // that cannot convert counts as false.
  if (const std::string* text = value.string()) return fd::text::bool_value(*text);
  return value.as_bool().value_or(false);
}

}  // namespace

std::shared_ptr<APMSearchAdReporter> APMSearchAdReporter::initWithWorkerQueue(
    std::optional<platform::dispatch::Queue> queue, APMPersistedConfig* persistedConfig) {
  if (!queue) {
    adMonitor().logWithLevel(kAPMLogErrorMonitored, 32000, "Cannot init Search Ad reporter. Queue must be provided");
    return nullptr;
  }
  if (!persistedConfig) {
    adMonitor().logWithLevel(kAPMLogErrorMonitored, 32001, "Cannot init Search Ad reporter. Persisted config must be provided");
    return nullptr;
  }
  // Same bound as scheduleSearchAdReport: once kMaxLookups attempts are counted, no reporter is
  // made.
  if (persistedConfig->searchAdRetryCount() > kMaxLookups - 1) return nullptr;
  // Any stored campaign value ends reporting, whether it records an attributed (1) or an
  // unattributed (0) install.
  if (persistedConfig->searchAdCampaignValue()) {
    adMonitor().logWithLevel(kAPMLogDebug, 32002,
                             "Search Ad campaign attribution was already reported. Do not start Search Ad Reporter.");
    return nullptr;
  }
  return std::make_shared<APMSearchAdReporter>(Token{}, *queue, persistedConfig);
}

APMSearchAdReporter::APMSearchAdReporter(Token, platform::dispatch::Queue queue, APMPersistedConfig* persistedConfig)
    : persistedConfig_(persistedConfig),
      searchAdReporterAlarm_(std::make_shared<APMAlarm>(std::move(queue), kAlarmName)) {}

// Cancelling here means no pending timer can fire after destruction.
APMSearchAdReporter::~APMSearchAdReporter() { cancelScheduling(); }

namespace {
// The client, looked up once. Kept and never destroyed: the client may come
// from a class registered for the process's lifetime only. A test reset
// retires it (with the classes of its test gone) and the next use looks again.
struct SearchAdClientShared {
  platform::Mutex mutex;
  bool looked GUARDED_BY(mutex) = false;
  // Stays null until the first lookup, then points at the result, which may be an empty id.
  rt::Id* client GUARDED_BY(mutex) = nullptr;
  std::vector<rt::Id*> retired GUARDED_BY(mutex);  // never freed
};

SearchAdClientShared& searchAdClientShared() {
  static auto* shared = new SearchAdClientShared();
  return *shared;
}
}  // namespace

void resetSearchAdClientForTesting() {
  SearchAdClientShared& shared = searchAdClientShared();
  platform::MutexLock lock(shared.mutex);
  if (shared.client) shared.retired.push_back(std::exchange(shared.client, nullptr));
  shared.looked = false;
}

rt::Id APMSearchAdReporter::adClientInstance() {
  SearchAdClientShared& shared = searchAdClientShared();
  platform::MutexLock lock(shared.mutex);
  // The lookup runs once per reset; an absent class, or one without the shared-client selector, is
  // cached as an empty id and returned from then on without asking the runtime again.
  if (!shared.looked) {
    shared.looked = true;
    rt::Class* cls = rt::Runtime::shared().find("ADClient");
    auto client = cls ? rt::send_if_responds(*cls, sel::adClientSharedClient) : std::nullopt;
    shared.client = new rt::Id(client ? *client : rt::Id());
  }
  return *shared.client;
}

bool APMSearchAdReporter::isSearchAdReporterEnabled() const { return enabled_.load(); }
void APMSearchAdReporter::setSearchAdReporterEnabled(bool enabled) { enabled_ = enabled; }

std::shared_ptr<APMAlarm> APMSearchAdReporter::alarm() const {
  // Copied under the mutex; after cancelScheduling this is null, and callers treat null as
  // cancelled.
  platform::MutexLock lock(alarmMutex_);
  return searchAdReporterAlarm_;
}

std::optional<double> APMSearchAdReporter::scheduledTimestamp() const {
  const auto current = alarm();
  return current ? current->scheduledTimestamp() : std::nullopt;
}

void APMSearchAdReporter::start() {
  // With no client, no alarm is ever set and the reporter stays idle.
  if (!adClientInstance()) {
    adMonitor().logWithLevel(kAPMLogDebug, 32003, "iAd framework is not linked. Search Ad Attribution Reporter is disabled.");
    return;
  }
  scheduleSearchAdReport();
}

void APMSearchAdReporter::scheduleSearchAdReport() {
  const auto current = alarm();
  if (!current) {
    adMonitor().logWithLevel(kAPMLogWarningMonitored, 32013, "Search Ad Campaign attribution alarm is already canceled");
    return;
  }
  if (!isSearchAdReporterEnabled()) {
    // Disabling cancels the pending timer but keeps the alarm object, unlike cancelScheduling, so
    // a later call still finds an alarm.
    current->cancel();
    return;
  }
  if (persistedConfig_->searchAdCampaignValue()) {
    adMonitor().logWithLevel(kAPMLogDebug, 32004,
                             "Search Ad report not scheduled. Search Ad campaign attribution was already reported.");
    cancelScheduling();
    return;
  }
  // A second start or reschedule while a timer is pending leaves that timer as it is.
  if (current->hasActiveTimer()) {
    adMonitor().logWithLevel(kAPMLogWarningMonitored, 32005, "Search Ad Campaign attribution alarm is already scheduled");
    return;
  }
  if (persistedConfig_->searchAdRetryCount() >= kMaxLookups) {
    adMonitor().logWithLevel(kAPMLogWarningSilent, 32007,
                             "Search Ad Campaign attribution exceeds the max number of retries. Do not schedule again.");
    cancelScheduling();
    return;
  }
  adMonitor().logWithLevel(kAPMLogDebug, 32006, "Scheduling Search Ad Report timer");
  const double now = platform::dispatch::Clock::current().now_since_1970();
  // Negative when the last lookup is more than a day ago (or never was): at once.
  const double delay = kLookupInterval - std::fabs(now - persistedConfig_->lastSearchAdLookUpTimestamp());
  std::weak_ptr<APMSearchAdReporter> weak = weak_from_this();
  // The timer holds the reporter weakly, so a pending timer does not keep it alive.
  current->runAfterDelay(delay, [weak] {
    if (auto self = weak.lock()) self->maybeLogIAdCampaignEvent();
  });
}

void APMSearchAdReporter::cancelScheduling() {
  std::shared_ptr<APMAlarm> dropped;
  {
    platform::MutexLock lock(alarmMutex_);
    // Moving the alarm out under the lock makes the call idempotent, since a second call finds
    // null; cancel runs outside the lock.
    dropped = std::move(searchAdReporterAlarm_);
  }
  if (dropped) dropped->cancel();
}

void APMSearchAdReporter::maybeLogIAdCampaignEvent() {
  if (!adClientInstance()) return;
  // Stamping before the lookup makes the next schedule wait a full interval from this attempt,
  // whatever the answer.
  persistedConfig_->setLastSearchAdLookUpTimestamp(platform::dispatch::Clock::current().now_since_1970());
  lookUpAdConversionDetails();
  // Rescheduling at once keeps a retry pending in case no final answer comes; a final answer later
  // calls cancelScheduling and drops that retry.
  scheduleSearchAdReport();
}

void APMSearchAdReporter::lookUpAdConversionDetails() {
  // The attempt is counted before anything is sent, so every attempt, failed or unanswered, counts
  // toward kMaxLookups.
  persistedConfig_->setSearchAdRetryCount(persistedConfig_->searchAdRetryCount() + 1);
  const rt::Id client = adClientInstance();
  if (!client) return;
  std::weak_ptr<APMSearchAdReporter> weak = weak_from_this();
  // Only the first of the three selectors the client responds to is used; with none, nothing is
  // sent, yet the attempt stays counted.
  if (client->responds_to(sel::adClientRequestAttributionDetails.id)) {
    rt::send(*client, sel::adClientRequestAttributionDetails,
             sel::APMAttributionDetailsHandler([weak](std::optional<fd::Dict> details, std::optional<fd::Error> error) {
               auto self = weak.lock();
               if (!self) return;
               // An error, an empty answer or a first entry without a nested dictionary each leave
               // the campaign unstored and reschedule; scheduleSearchAdReport then decides whether
               // another attempt is allowed.
               if (error) {
                 adMonitor().logWithLevel(kAPMLogErrorMonitored, 32010, "Cannot send request for Search Ad campaign attribution. Error",
                                          APMErrorContext(*error));
                 self->scheduleSearchAdReport();
                 return;
               }
               if (!details || details->empty()) {
                 adMonitor().logWithLevel(kAPMLogErrorMonitored, 32011,
                                          "Cannot get Search Ad campaign attribution. Search Ad details are empty");
                 self->scheduleSearchAdReport();
                 return;
               }
               // Only the first entry's nested dictionary is read; any other entries are ignored.
               const fd::Dict* first = details->begin()->second.dict();
               if (!first || first->empty()) {
                 self->scheduleSearchAdReport();
                 return;
               }
               const bool attributed = adFlag(first->get("iad-attribution"));
               const auto campaign = adText(*first, "iad-campaign-name");
               const auto term = adText(*first, "iad-keyword");
               const auto campaignID = adText(*first, "iad-campaign-id");
               // The log treats this pair as dummy data; nothing is stored, so another lookup
               // follows.
               if (campaignID == "1234567890" && campaign == "CampaignName") {
                 adMonitor().logWithLevel(kAPMLogErrorSilent, 32012, "Search Ad Reporter returns dummy data. Will retry next time.");
                 self->scheduleSearchAdReport();
                 return;
               }
               self->logCampaignEventWithSearchAdCampaign(attributed, campaign, term);
               // The campaign value was stored by the call above, and dropping the alarm stops
               // further lookups.
               self->cancelScheduling();
             }));
  } else if (client->responds_to(sel::adClientLookupAdConversionDetails.id)) {
    rt::send(*client, sel::adClientLookupAdConversionDetails,
             sel::APMAdConversionDetailsHandler([weak](std::optional<fd::Date>, std::optional<fd::Date> impression) {
               auto self = weak.lock();
               if (!self) return;
               // Attributed when an impression date is present; the first date is ignored, and
               // this answer gives no campaign or term.
               self->logCampaignEventWithSearchAdCampaign(impression.has_value(), std::nullopt, std::nullopt);
               self->cancelScheduling();
             }));
  } else if (client->responds_to(sel::adClientDetermineAppInstallationAttribution.id)) {
    rt::send(*client, sel::adClientDetermineAppInstallationAttribution,
             sel::APMInstallationAttributionHandler([weak](bool attributed) {
               auto self = weak.lock();
               if (!self) return;
               // This answer gives only a flag, with no campaign or term.
               self->logCampaignEventWithSearchAdCampaign(attributed, std::nullopt, std::nullopt);
               self->cancelScheduling();
             }));
  }
}

void APMSearchAdReporter::logCampaignEventWithSearchAdCampaign(bool attributed,
                                                               const std::optional<std::string>& campaign,
                                                               const std::optional<std::string>& term) {
  // Serializes concurrent answers so the check and the store run as one step; a second answer
  // finds the stored value and only logs.
  platform::MutexLock lock(campaignMutex_);
  if (persistedConfig_->searchAdCampaignValue()) {
    adMonitor().logWithLevel(kAPMLogWarningSilent, 32008, "Search Ad Campaign is already tracked");
    return;
  }
  // Any stored answer ends the lookups, attributed or not.
  persistedConfig_->setSearchAdCampaignValue(Value(std::int64_t{attributed ? 1 : 0}));
  if (!attributed) return;
  // The source and medium are fixed; campaign and term are added only when present and non-empty.
  fd::Dict parameters{{"source", Value("Apple")}, {"medium", Value("search")}};
  if (campaign && !campaign->empty()) parameters.set("campaign", Value(*campaign));
  if (term && !term->empty()) parameters.set("term", Value(*term));
  const std::int64_t firstOpen = persistedConfig_->firstOpenTimestampMilliseconds();
  // Example: a first open at 1700 ms gives click_timestamp 1699; a stored 0 or 1 counts as
  // unrecorded and the parameter is left out.
  if (firstOpen >= 2) {
    parameters.set("click_timestamp", Value(firstOpen - 1));
  } else {
    adMonitor().logWithLevel(kAPMLogWarningSilent, 32009, "Search Ad Campaign does not have click_timestamp.");
  }
  // Logged as an internal event with origin "auto".
  APMAnalytics::logInternalEventWithOrigin("auto", "_cmp", parameters);
}

}  // namespace analytics
