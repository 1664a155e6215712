// The analytics monitor: levels, console text, context encoding, monitoring
// keys, debug mode and the stored monitoring data.
#include "analytics/monitor/monitor.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "analytics/support/errors.h"
#include "analytics/support/log_codes.h"
#include "core/logger/logger.h"
#include "platform/base/guarded_slot.h"
#include "platform/base/thread_safety.h"
#include "platform/os/process_info.h"

namespace analytics {

namespace fd = platform::foundation;
using platform::dispatch::Qos;
using platform::dispatch::Queue;

namespace {

// Each row describes one analytics level: its printed name, the core-logger level it maps to,
// whether it is kept off the console (silent), whether it is counted in the monitoring data
// (monitorable), and the letter used in its monitoring key.
struct LevelRow {
  const char* name;  // nullptr: no name
  int coreLevel;
  bool silent;
  bool monitorable;
  char keyLetter;
};

// Indexed directly by level 0-7: 0-2 are errors and 3-5 warnings, each in a printed-only,
// printed-and-counted, and counted-only form; 6 is notice and 7 debug, neither counted.
constexpr LevelRow kLevels[] = {
    {"ERROR", 3, false, false, 'E'},   {"ERROR", 3, false, true, 'E'},   {"ERROR", 3, true, true, 'E'},
    {"WARNING", 4, false, false, 'W'}, {"WARNING", 4, false, true, 'W'}, {"WARNING", 4, true, true, 'W'},
    {"NOTICE", 5, false, false, '?'},  {"DEBUG", 7, false, false, '?'},
};
// Any level outside 0-7 gets this row: no name, core level 4, silent but still counted under the
// key letter '?'.
constexpr LevelRow kOtherLevel = {nullptr, 4, true, true, '?'};

// Both bounds are checked, so negative or too-large levels never index past the table.
const LevelRow& rowFor(std::int64_t level) {
  return level >= 0 && level < static_cast<std::int64_t>(std::size(kLevels)) ? kLevels[level] : kOtherLevel;
}

// The test observer; it lives for the process.
platform::GuardedSlot<APMMonitor::TestObserver>& observerSlot() {
  static platform::GuardedSlot<APMMonitor::TestObserver> slot;
  return slot;
}

// Encodes a number by its order of magnitude: below 100 as it is, otherwise as
// the range of numbers with as many digits ("100...999", "-999...-100").
// Computed on magnitudes in 64 unsigned bits; a bound past the signed range
// saturates.
std::string encodeNumber(std::int64_t v) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Computing -(v + 1) + 1 gets the magnitude of INT64_MIN without negating it in signed
  // arithmetic.
  const std::uint64_t magnitude = v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
  if (magnitude < 100) return std::to_string(v);
  std::uint64_t p = 1;
  while (p <= magnitude / 10) p *= 10;  // the largest power of ten <= magnitude (at most 10^18)
  const std::uint64_t top = p * 10 - 1;   // fits: 10^19 - 1 < 2^64
  if (v > 0) return std::to_string(p) + "..." + std::to_string(top > kMax ? kMax : top);
  // A top above INT64_MAX (only for 19-digit magnitudes) saturates the low bound to INT64_MIN.
  const std::int64_t low = top > kMax ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(top);
  return std::to_string(low) + "..." + std::to_string(-static_cast<std::int64_t>(p));
}

bool containsAPM(std::string_view text) {
  std::string upper(text);
  // The ASCII uppercase copy makes the match case-insensitive, so "apm" and "Apm" also count.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  return upper.find("APM") != std::string::npos;
}

std::shared_ptr<fd::Exception> exceptionFromContext(const fd::Value& context) {
  return context.object<fd::Exception>();
}

bool hasArgument(const std::vector<std::string>& arguments, std::initializer_list<std::string_view> names) {
  return std::any_of(arguments.begin(), arguments.end(), [&](const std::string& a) {
    // Arguments must equal one of the names exactly; prefixes or "=value" forms do not match.
    return std::find(names.begin(), names.end(), a) != names.end();
  });
}

}  // namespace

fd::Value APMExceptionContext(const fd::Exception& exception) {
  // The exception is copied into a shared object, so the context owns it independently of the
  // caller's copy.
  return fd::Value::object(std::make_shared<fd::Exception>(exception));
}

// ---- APMASLLogger -----------------------------------------------------------

void APMASLLogger::logMessage(const std::string& message, const std::string& logTag, std::int64_t messageCode,
                              std::int64_t logLevel) {
  // Level 7 forces output; the message goes through apmMessageCode so it prints with the monitor's
  // code format.
  core::GULLogBasicMessage(static_cast<core::GULLoggerLevel>(GULLoggerLevelFromLogLevel(logLevel)), logTag,
                           logLevel == kAPMLogDebug, apmMessageCode(messageCode), message);
}

int APMASLLogger::GULLoggerLevelFromLogLevel(std::int64_t logLevel) { return rowFor(logLevel).coreLevel; }

// ---- APMMonitor: creation ---------------------------------------------------

APMMonitor::APMMonitor(std::int64_t libraryVersion)
    : APMMonitor(kAPMLogNotice, std::make_shared<APMASLLogger>(), libraryVersion) {}

APMMonitor::APMMonitor(std::int64_t logLevel, std::shared_ptr<APMLogging> logger, std::int64_t libraryVersion)
    : logLevel_(logLevel),
      logger_(std::move(logger)),
      monitorQueue_(Queue::serial("APMMonitorQueue", Queue::global(Qos::background))),
      libraryVersion_(libraryVersion),
      monitorUserDefaults_(std::make_unique<APMUserDefaults>(kMonitorSuiteName)) {
  // Synchronous, so the sampled data exists before the constructor returns; migration runs first
  // so the load reads data already moved into the suite.
  monitorQueue_.sync([this] {
    migrateMonitorDataOnMonitorQueue();
    loadMonitoringDataFromUserDefaultsOnMonitorQueue();
  });
  // Runs after the queue work because enabling or disabling debug mode logs, which may queue
  // monitoring work that needs the loaded data.
  decideDebugModeAtCreation();
}

// Queued blocks capture `this`, so they must finish before the members they use are destroyed.
APMMonitor::~APMMonitor() { waitForQueue(); }

void APMMonitor::waitForQueue() const {
  // An empty block on the serial queue returns only after every block queued earlier has run.
  monitorQueue_.sync([] {});
}

void APMMonitor::decideDebugModeAtCreation() {
  const auto& arguments = platform::os::ProcessInfo::shared().arguments();
  // Disabling arguments win over everything; disabling also removes the remembered preference.
  if (hasArgument(arguments, {"-noAPMAnalyticsDebugEnabled", "-noDAVIdovivoveDebugEnabled", "-FIRDebugDisabled"})) {
    setDebugModeEnabled(false);
  } else if (APMUserDefaults::standardUserDefaults().boolForKey(kDebugModeKey)) {
    setDebugModeEnabled(true);
  } else if (hasArgument(arguments, {"-APMAnalyticsDebugEnabled", "-DAVIdovivoveDebugEnabled", "-FIRDebugEnabled"})) {
    setDebugModeEnabled(true);
  }
}

// ---- APMMonitor: logging ----------------------------------------------------

void APMMonitor::logWithLevel(std::int64_t level, std::int64_t messageCode, APMMessage message) {
  // The overloads wrap their contexts in an array; a null context stays in place as an element so
  // positions are kept.
  logWithLevel(level, messageCode, message, fd::Array{});
}

void APMMonitor::logWithLevel(std::int64_t level, std::int64_t messageCode, APMMessage message,
                              const fd::Value& context) {
  logWithLevel(level, messageCode, message, fd::Array{context});
}

void APMMonitor::logWithLevel(std::int64_t level, std::int64_t messageCode, APMMessage message,
                              const fd::Value& context1, const fd::Value& context2) {
  logWithLevel(level, messageCode, message, fd::Array{context1, context2});
}

void APMMonitor::logWithLevel(std::int64_t level, std::int64_t messageCode, APMMessage message,
                              const fd::Value& context1, const fd::Value& context2, const fd::Value& context3) {
  logWithLevel(level, messageCode, message, fd::Array{context1, context2, context3});
}

void APMMonitor::logWithLevel(std::int64_t level, std::int64_t messageCode, APMMessage message,
                              const fd::Array& contexts) {
  // The observer is copied out of its slot and called with every message, whatever the level.
  if (const TestObserver current = observerSlot().get()) current(level, messageCode, message, contexts);
  // The text is built now, on the caller's thread, with the current encodeContexts setting; only
  // printing is queued.
  if (isLoggableLevel(level)) {
    logToConsole(messageCode, stringWithLogMessage(message, level, contexts, encodeContexts()), level);
  }
  if (isMonitorableLevel(level)) {
    // Counted contexts are always encoded, without spaces, so raw strings and exact numbers never
    // reach the stored data.
    std::string context = encodedStringWithContextArray(contexts, false);
    const std::string errorContexts = APMMonitorContextsFromErrors(contexts);
    if (!errorContexts.empty()) context += "," + errorContexts;
    // Example: level 1, library version 1234, message "Foo" gives the key "1E_1234:Foo".
    std::string key = monitoringDataKeyWithMessage(message, level, libraryVersion_);
    // Key and context are moved into the block so it owns them after the caller returns.
    monitorQueue_.async([this, key = std::move(key), context = std::move(context)] {
      insertOrUpdateMonitoringDataWithMessage(key, context);
    });
  }
}

bool APMMonitor::isLoggableLevel(std::int64_t level) const {
  // The decision uses the mapped core-logger level and the silent flag; the monitor's own
  // logLevel_ is not consulted.
  return core::GULIsLoggableLevel(static_cast<core::GULLoggerLevel>(rowFor(level).coreLevel)) && !isSilentLevel(level);
}

void APMMonitor::logToConsole(std::int64_t messageCode, std::string message, std::int64_t level) {
  monitorQueue_.async([this, messageCode, message = std::move(message), level] {
    // The tag is read when the block runs, so a tag change also applies to messages queued but not
    // yet printed.
    logger_->logMessage(message, logTag(), messageCode, level);
  });
}

// Runs only on the queue; each insertion is saved and synchronized to disk at once.
void APMMonitor::insertOrUpdateMonitoringDataWithMessage(std::string key, std::string encodedContext) {
  monitoringSampledData_->insertOrUpdateSampledDataWithKey(key, encodedContext);
  saveMonitoringDataToUserDefaultsOnMonitorQueue();
  synchronizeToDiskOnMonitorQueue();
}

// ---- APMMonitor: control ----------------------------------------------------

void APMMonitor::setDebugModeEnabled(bool enabled) {
  auto& standard = APMUserDefaults::standardUserDefaults();
  if (enabled) {
    logLevel_.store(kAPMLogDebug);
    core::GULSetLoggerLevel(core::GULLoggerLevelDebug);
    standard.setBool(true, kDebugModeKey);
    // The debug-mode flag is stored only after this message is logged.
    logWithLevel(kAPMLogDebug, 24000, "Debug mode is on");
  } else {
    logLevel_.store(kAPMLogNotice);
    core::GULSetLoggerLevel(core::GULLoggerLevelNotice);
    standard.removeObjectForKey(kDebugModeKey);
    logWithLevel(kAPMLogDebug, 24001, "Debug mode is off");
  }
  debugModeEnabled_.store(enabled);
}

void APMMonitor::setLogTag(std::string_view tag) {
  platform::MutexLock lock(logTagMutex_);
  logTag_ = tag;
}

std::string APMMonitor::logTag() const {
  // Returns a copy so callers never hold the guarded string outside the lock.
  platform::MutexLock lock(logTagMutex_);
  return logTag_;
}

// ---- APMMonitor: monitoring data --------------------------------------------

std::optional<std::string> APMMonitor::monitoringDataForDispatchWithSamplePeriod(double samplePeriod,
                                                                                 double lastSampledTimestamp) {
  std::optional<std::string> result;
  // Synchronous so the result can be returned; the data is saved only when an entry was handed
  // out, because only then has it changed, and it is not synchronized to disk here.
  monitorQueue_.sync([&] {
    result = monitoringSampledData_->monitoringDataForDispatchWithSamplePeriod(samplePeriod, lastSampledTimestamp);
    if (result) saveMonitoringDataToUserDefaultsOnMonitorQueue();
  });
  return result;
}

void APMMonitor::clearMonitoringData() {
  // Removes the stored entries from both the standard and the suite defaults, then reloads, which
  // leaves empty sampled data; the in-memory debug flag and logger level are left as they are.
  monitorQueue_.sync([this] {
    auto& standard = APMUserDefaults::standardUserDefaults();
    standard.removeObjectForKey(kDebugModeKey);
    standard.removeObjectForKey(kHealthMonitorKey);
    monitorUserDefaults_->removeObjectForKey(kHealthMonitorKey);
    loadMonitoringDataFromUserDefaultsOnMonitorQueue();
  });
}

void APMMonitor::loadMonitoringDataFromUserDefaultsOnMonitorQueue() {
  // A missing array is passed as a null value.
  monitoringSampledData_ = std::make_unique<APMMonitoringSampledData>(
      monitorUserDefaults_->arrayForKey(kHealthMonitorKey).value_or(fd::Value()));
}

void APMMonitor::saveMonitoringDataToUserDefaultsOnMonitorQueue() {
  auto entry = monitoringSampledData_->sampledData();
  // An absent entry is passed to the suite as nullopt.
  monitorUserDefaults_->setObject(entry ? std::optional<fd::Value>(fd::Value(std::move(*entry))) : std::nullopt,
                                  kHealthMonitorKey);
}

void APMMonitor::synchronizeToDiskOnMonitorQueue() { monitorUserDefaults_->synchronize(); }

void APMMonitor::migrateMonitorDataOnMonitorQueue() {
  auto& standard = APMUserDefaults::standardUserDefaults();
  auto& suite = *monitorUserDefaults_;
  // Migration is a state machine 0 → 1 → 2; each step is saved and synchronized before the next,
  // so an interrupted run resumes where it stopped.
  std::int64_t state = suite.integerForKey(kMigrationStateKey);
  if (state == 0) {
    auto old = standard.objectForKey(kHealthMonitorKey);
    // The old array is copied only when the suite has none, so data already in the suite is never
    // overwritten.
    if (old && old->is_array() && !suite.objectForKey(kHealthMonitorKey)) suite.setObject(std::move(old), kHealthMonitorKey);
    suite.setInteger(1, kMigrationStateKey);
    suite.synchronize();
    state = 1;
  }
  // Also reached directly when a previous run stopped after step 0.
  if (state == 1) {
    standard.removeObjectForKey(kHealthMonitorKey);
    standard.synchronize();
    suite.setInteger(2, kMigrationStateKey);
    suite.synchronize();
  }
}

// ---- class methods ----------------------------------------------------------

std::optional<std::string> APMMonitor::logLevelDescriptionFromLogLevel(std::int64_t level) {
  const char* name = rowFor(level).name;
  // Levels outside 0-7 have no name and give nullopt.
  return name ? std::optional<std::string>(name) : std::nullopt;
}

bool APMMonitor::isSilentLevel(std::int64_t level) { return rowFor(level).silent; }

bool APMMonitor::isMonitorableLevel(std::int64_t level) { return rowFor(level).monitorable; }

bool APMMonitor::usesContextsAtLevel(std::int64_t level) const {
  // update reads the slot under its lock without copying the function; any installed observer
  // makes every level use its contexts.
  if (observerSlot().update([](const TestObserver& fn) { return static_cast<bool>(fn); })) return true;
  return isLoggableLevel(level) || isMonitorableLevel(level);
}

std::string APMMonitor::encodedStringWithContextArray(const fd::Array& contexts, bool insertSpaces) {
  std::string joined;
  // Example: [null, "abc", 12345] without spaces encodes as ",-,10000...99999".
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    if (i) joined += insertSpaces ? ", " : ",";
    joined += encodedStringWithContextObject(contexts[i]);
  }
  return joined;
}

std::string APMMonitor::encodedStringWithContextObject(const fd::Value& context) {
  // Null encodes as an empty string, and any string as "-", so string content is never shown.
  if (context.is_null()) return "";
  if (context.is_string()) return "-";
  if (context.is_number()) return encodeNumber(context.as_int().value_or(0));
  // An exception encodes as its analytics symbol and an error as its domain, each "-" when there
  // is none.
  if (auto exception = exceptionFromContext(context)) return lastAPMSymbolFromException(exception.get()).value_or("-");
  if (auto error = APMErrorFromContext(context)) return error->domain.empty() ? "-" : error->domain;
  return "?";
}

std::string APMMonitor::stringWithLogMessage(APMMessage message, std::int64_t /*logLevel*/, const fd::Array& contexts,
                                             bool encodeContexts) {
  // Example: message "Bad" with contexts [null, 250] and encoding on gives "Bad: , 100...999".
  std::string text = !message ? "(Message was nil)" : message->empty() ? "(Message was empty)" : std::string(*message);
  if (contexts.empty()) return text;
  text += ": ";
  if (encodeContexts) return text + encodedStringWithContextArray(contexts, true);
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    if (i) text += ", ";
    const fd::Value& context = contexts[i];
    if (context.is_null()) {
      text += "(nil)";
    } else if (auto exception = exceptionFromContext(context)) {
      // An exception's description is its reason.
      text += lastAPMSymbolFromException(exception.get()).value_or("") + ": " + exception->reason;
    } else {
      text += fd::describe(context);
    }
  }
  return text;
}

std::optional<std::string> APMMonitor::lastAPMSymbolFromException(const fd::Exception* exception) {
  if (!exception) return std::nullopt;
  // No call-stack lines are passed, so the result is always the exception's name.
  return lastAPMSymbolFromCallStack(exception->name, {});
}

std::string APMMonitor::lastAPMSymbolFromCallStack(std::string_view name, const std::vector<std::string>& lines) {
  // The first two lines are skipped; the first matching line at or after the third is returned,
  // not the last.
  for (std::size_t i = 2; i < lines.size(); ++i) {
    std::vector<std::string_view> parts;
    std::string_view line = lines[i];
    for (std::size_t pos = 0; pos < line.size();) {
      while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
      std::size_t end = pos;
      while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
      if (end > pos) parts.push_back(line.substr(pos, end - pos));
      pos = end;
    }
    if (parts.size() <= 4) continue;
    // Example: "2 Foo 0x1 -[APMBar run] + 12" splits into seven tokens; token 4 is "run]", not
    // "+", so tokens 3 and 4 are joined into "-[APMBar run]".
    std::string candidate = parts[4] == "+" ? std::string(parts[3]) : std::string(parts[3]) + " " + std::string(parts[4]);
    if (containsAPM(candidate)) return candidate;
  }
  // Falls back to the name when no line has more than four tokens or no candidate contains "APM".
  return std::string(name);
}

std::string APMMonitor::monitoringDataKeyWithMessage(APMMessage message, std::int64_t logLevel,
                                                     std::int64_t libraryVersion) {
  // Levels 6 and 7 and unknown levels use the letter '?'; of these only unknown levels are
  // counted.
  return std::string("1") + rowFor(logLevel).keyLetter + "_" + std::to_string(libraryVersion) + ":" +
         (message ? std::string(*message) : std::string("(null)"));
}

// The slot is process-wide, so the observer sees the messages of every monitor.
void APMMonitor::setObserverForTesting(TestObserver fn) { observerSlot().set(std::move(fn)); }

}  // namespace analytics
