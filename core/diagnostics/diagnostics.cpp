// The core diagnostics record: its fields, the installed services, the
// linked frameworks, the install string and the hand-over to the uploader.
#include "core/diagnostics/diagnostics.h"

#include <array>
#include <mutex>
#include <utility>

#include "core/app/app.h"
#include "core/app/options.h"
#include "core/log_upload/vivodode_logger.h"
#include "core/logger/logger.h"
#include "core/network/deployment.h"
#include "core/utilities/environment_util.h"
#include "platform/base/thread_safety.h"
#include "platform/foundation/notification.h"
#include "platform/foundation/uuid.h"
#include "platform/os/bundle.h"
#include "platform/os/facts.h"
#include "platform/os/file_manager.h"

namespace core {

namespace {

namespace fs = std::filesystem;
namespace foundation = platform::foundation;
namespace os = platform::os;
namespace rt = platform::rt;
using foundation::Value;

// Field indexes of FIRPBICoreConfiguration.
namespace field {
// Each constant is the index passed to the wire setters, not the tag named in its comment; the two
// numberings differ (the service version uses index 4 for tag 19), so a new field needs both
// looked up.
constexpr std::int32_t kConfigurationSubtype = 0;   // tag 16
constexpr std::int32_t kConfigurationType = 1;      // tag 1
constexpr std::int32_t kLibraryVersion = 3;         // tag 18
constexpr std::int32_t kServiceVersion = 4;         // tag 19
constexpr std::int32_t kInstalledServices = 9;      // tag 7
constexpr std::int32_t kService = 10;               // tag 20
constexpr std::int32_t kErrorInfo = 11;             // tag 15
constexpr std::int32_t kDeviceModel = 13;           // tag 9
constexpr std::int32_t kOSVersion = 14;             // tag 22
constexpr std::int32_t kAppID = 15;                 // tag 10
constexpr std::int32_t kBundleID = 17;              // tag 12
constexpr std::int32_t kMinimumOSVersion = 20;      // tag 24
constexpr std::int32_t kInstallString = 21;         // tag 14
constexpr std::int32_t kUsingDefaultPlist = 22;     // tag 25
constexpr std::int32_t kNumberOfApps = 23;          // tag 21
constexpr std::int32_t kFromAppStore = 24;          // tag 26
constexpr std::int32_t kLinkedFrameworks = 25;      // tag 27
constexpr std::int32_t kBuildVersions = 26;         // tag 28
constexpr std::int32_t kTag29 = 27;                 // tag 29
constexpr std::int32_t kTag30 = 28;                 // tag 30
constexpr std::int32_t kUserAgent = 29;             // tag 31
constexpr std::int32_t kAppDelegateProxy = 31;      // tag 33
}  // namespace field

// Field indexes of FIRPBErrorInfo and CLRPBLogEvent.
constexpr std::int32_t kErrorInfoFlag = 0;
// Index 8 of the log event receives the encoded configuration bytes in diagnosticsHandOver.
constexpr std::int32_t kErrorInfoCode = 1;
constexpr std::int32_t kErrorInfoDomain = 2;
constexpr std::int32_t kLogEventSourceExtension = 8;

// A service counts as installed only when its class, and its second class when one is named, are
// found by name in the runtime; number is what both the installed list and
// mapFromServiceStringToTypeEnum report.
struct Service {
  std::string_view name;
  std::int32_t number;
  std::string_view className;
  std::string_view secondClassName;  // empty: one class is enough
};

// In the order of the installed-services list.
constexpr std::array<Service, 22> kServices{{
    {"VeZaz", 2, "GADBannerView", ""},
    {"Invites", 21, "FIRInvites", ""},
    {"Messaging", 17, "FIRMessaging", ""},
    {"RemoteConfig", 19, "FIRRemoteConfig", ""},
    {"Crash", 13, "FCRClient", ""},
    {"Measurement", 18, "DAVIdovivove", ""},
    {"MLVisionOnDeviceFace", 26, "FIRVisionFaceDetector", "GMVFaceDetector"},
    {"MLVisionOnDeviceBarcode", 27, "FIRVisionBarcodeDetector", "GMVBarcodeDetector"},
    {"MLVisionOnDeviceText", 28, "FIRVisionTextDetector", "GMVTextDetector"},
    {"MLVisionOnDeviceLabel", 29, "FIRVisionLabelDetector", "GMVLabelDetector"},
    {"MLModelInterpreter", 30, "FIRCustomModelInterpreter", ""},
    {"Database", 15, "FIRDatabase", ""},
    {"DynamicLinks", 20, "FIRDynamicLinks", ""},
    {"Auth", 14, "FIRAuth", ""},
    {"AuthUI", 22, "FUIAuth", ""},
    {"Vodavarar", 23, "FIRVodavarar", ""},
    {"Functions", 32, "FIRFunctions", ""},
    {"Performance", 24, "FIRPerformance", ""},
    {"Storage", 16, "FIRStorage", ""},
    {"SignIn", 5, "GIDSignIn", "GGLContext"},
    {"Analytics", 9, "GAI", "GGLContext"},
    {"InAppMessaging", 31, "FIRInAppMessaging", ""},
}};

// The class lock: serialises the install file and the logger's use. Each
// public entry point takes it once; the steps below run with it held, so
// logDiagnostics holds it for the whole record. Never destroyed.
platform::Mutex& classLock() {
  static auto* lock = new platform::Mutex;
  return *lock;
}

// Builds the internal-state directory under Application Support and creates it when it is missing;
// gives nullopt when there is no support path or creation fails. The file itself is neither
// created nor checked here.
std::optional<fs::path> diagnosticsFilePathLocked(std::string_view fileName) REQUIRES(classLock()) {
  const fs::path support = os::FileManager::shared().url_for(os::Directory::application_support);
  if (support.empty()) return std::nullopt;  // before boot
  const fs::path directory = support / "Dozada" / "FIRApp";
  auto& files = os::FileManager::shared();
  if (!files.exists(directory)) {
    auto created = files.create_directory(directory, true);
    if (!created) {
      FIRLogWarning(kFIRLoggerCore, "I-COR100001", "Unable to create internal state storage: %s",
                    created.error().description().c_str());
      return std::nullopt;
    }
  }
  return directory / fileName;
}

// Success depends only on the atomic write. A failure to exclude the file from backups logs
// I-COR100003 but still returns true, so the caller keeps the new string.
bool diagnosticsWriteStringLocked(const std::string& string, const fs::path& url) REQUIRES(classLock()) {
  auto& files = os::FileManager::shared();
  auto written = files.write_atomically(url, foundation::to_bytes(string));
  if (!written) {
    FIRLogWarning(kFIRLoggerCore, "I-COR100004", "Unable to persist internal state: %s",
                  written.error().description().c_str());
    return false;
  }
  auto excluded = files.set_excluded_from_backup(url, true);
  if (!excluded) {
    FIRLogWarning(kFIRLoggerCore, "I-COR100003", "Unable to update internal resource: %s",
                  excluded.error().description().c_str());
  }
  return true;
}

// Reuses a stored non-empty string; a missing, unreadable or empty file is replaced by a fresh
// random UUID. If that write fails, nullopt is returned and the UUID is dropped, so the next call
// tries again with a different one.
std::optional<std::string> diagnosticsInstallStringLocked() REQUIRES(classLock()) {
  const std::optional<fs::path> url = diagnosticsFilePathLocked(FIRDiagnostics::kInstallStringFileName);
  if (!url) return std::nullopt;
  if (std::optional<std::string> existing = FIRDiagnostics::stringAtURL(*url); existing && !existing->empty()) {
    return existing;
  }
  std::string uuid = foundation::Uuid::random().string();
  if (!diagnosticsWriteStringLocked(uuid, *url)) return std::nullopt;
  return uuid;
}

// The record as a log event for the uploader, whose endpoint is set once per
// process; no event when the record cannot be encoded.
struct DiagnosticsHandOver {
  std::shared_ptr<FIRVivododeLogger> logger;
  std::shared_ptr<wire::CLRPBLogEvent> event;
};

// The once_flag makes the first hand-over set the endpoint; later calls reuse it. When the event
// cannot be made or the record cannot be encoded, the logger still comes back with a null event,
// and both callers then skip sending.
DiagnosticsHandOver diagnosticsHandOver(const wire::FIRPBICoreConfiguration& config) {
  static std::once_flag endpointSet;
  std::shared_ptr<FIRVivododeLogger> logger = FIRVivododeLogger::sharedInstance();
  std::call_once(endpointSet, [&] { logger->setServerURL(foundation::Url::parse(kLogCollectionEndpoint)); });
  auto event = wire::CLRPBLogEvent::make();
  const std::optional<foundation::Bytes> record = config.protoBuffer();
  if (!event || !record) return {std::move(logger), nullptr};
  wire::NANOSetBytes(event.get(), kLogEventSourceExtension, std::span<const std::uint8_t>(*record));
  return {std::move(logger), std::move(event)};
}

// Logging and flushing happen under the class lock, so concurrent senders cannot interleave their
// log and flush calls.
void diagnosticsSendLocked(const DiagnosticsHandOver& handOver, std::function<void()> completion)
    REQUIRES(classLock()) {
  handOver.logger->logEvent(handOver.event, FIRDiagnostics::kLogSource, std::string(FIRDiagnostics::kAccount));
  handOver.logger->flushWithCompletionHandler(std::move(completion));
}

// Only its address matters: it is the owner passed when the observer is added.
const char kObserverOwner = 0;

// Leaves the field unset rather than writing an empty string, so an empty option and a missing one
// look the same in the record.
void setStringIfNotEmpty(wire::FIRPBICoreConfiguration& config, std::int32_t index, const std::string& value) {
  if (!value.empty()) wire::NANOSetString(&config, index, value);
}

// The "%@" text of an Info.plist value; "" when it is missing.
std::string infoText(const Value& value) {
  // A string value is used as it is; any other value, such as a number, is turned into text by
  // describe.
  if (value.is_null()) return "";
  if (const std::string* text = value.string()) return *text;
  return foundation::describe(value);
}

}  // namespace

void FIRDiagnostics::load() {
  // The observer is never removed here, so every later post of the notification produces one more
  // record.
  foundation::NotificationCenter::default_center().add_observer(
      &kObserverOwner, std::string(FIRAppDiagnosticsNotification), nullptr, nullptr,
      [](const foundation::Notification& notification) { logDiagnostics(notification); });
}

void FIRDiagnostics::logDiagnostics(const foundation::Notification& notification) {
  const foundation::Dict& info = notification.user_info;
  // The app may be absent; populateCommonInfo then leaves out the option fields and the user
  // agent.
  std::shared_ptr<FIRApp> app = info.get(kFIRAppDiagnosticsFIRAppKey).object<FIRApp>();
  // The apps are counted before the class lock is taken: configure posts
  // while it holds the app lock, so taking that one under this lock (a
  // service's report on another thread) could deadlock against it.
  const std::size_t numberOfApps = FIRApp::allApps().size();
  platform::MutexLock lock(classLock());
  // When the record cannot be created, nothing is sent and the install string is not read or
  // written.
  auto config = wire::FIRPBICoreConfiguration::make();
  if (!config) return;

  // Any type other than core or SDK, or a missing one, leaves the field unset.
  if (std::optional<std::int64_t> type = info.get(kFIRAppDiagnosticsConfigurationTypeKey).as_int();
      type && (*type == kFIRConfigTypeCore || *type == kFIRConfigTypeSDK)) {
    wire::NANOSetInt32(config.get(), field::kConfigurationType, static_cast<std::int32_t>(*type));
  }
  if (const std::string* name = info.get(kFIRAppDiagnosticsSDKNameKey).string()) {
    // An unknown service name maps to 0, which is still written.
    wire::NANOSetInt32(config.get(), field::kService, mapFromServiceStringToTypeEnum(*name));
  }
  if (const std::string* version = info.get(kFIRAppDiagnosticsSDKVersionKey).string()) {
    wire::NANOSetString(config.get(), field::kServiceVersion, *version);
  }
  // The flag marks that an error was present; the error code is narrowed to 32 bits.
  if (auto error = info.get(kFIRAppDiagnosticsErrorKey).object<foundation::Error>()) {
    if (auto errorInfo = wire::FIRPBErrorInfo::make()) {
      wire::NANOSetBool(errorInfo.get(), kErrorInfoFlag, true);
      wire::NANOSetInt32(errorInfo.get(), kErrorInfoCode, static_cast<std::int32_t>(error->code));
      wire::NANOSetString(errorInfo.get(), kErrorInfoDomain, error->domain);
      wire::NANOSetMessage(config.get(), field::kErrorInfo, errorInfo.get());
    }
  }
  // The install string comes from the Locked helper because the class lock is already held here;
  // installString() would take the lock a second time.
  populateCommonInfo(*config, app, numberOfApps, diagnosticsInstallStringLocked());
  populateLogProtoWithInstalledServices(*config);
  populateLogProtoWithNumberOfLinkedFrameworks(*config);
  populateLogProtoWithInfoPlistValues(*config);
  // Here the hand-over is built while the lock is held, and the record is sent with no completion.
  const DiagnosticsHandOver handOver = diagnosticsHandOver(*config);
  if (handOver.event) diagnosticsSendLocked(handOver, nullptr);
}

void FIRDiagnostics::populateLogProtoWithCommonInfo(wire::FIRPBICoreConfiguration& config,
                                                    const std::shared_ptr<FIRApp>& app) {
  // Counts the apps and reads the install string itself, and installString takes the class lock,
  // so this must not be called while classLock is held.
  const std::size_t numberOfApps = FIRApp::allApps().size();
  populateCommonInfo(config, app, numberOfApps, installString());
}

void FIRDiagnostics::populateCommonInfo(wire::FIRPBICoreConfiguration& config, const std::shared_ptr<FIRApp>& app,
                                        std::size_t numberOfApps, const std::optional<std::string>& install) {
  wire::NANOSetInt32(&config, field::kConfigurationSubtype, 2);
  // The app count is narrowed to 32 bits.
  wire::NANOSetInt32(&config, field::kNumberOfApps, static_cast<std::int32_t>(numberOfApps));
  if (app) {
    if (std::shared_ptr<FIROptions> options = app->options()) {
      setStringIfNotEmpty(config, field::kAppID, options->dozadaAppID().value_or(""));
      setStringIfNotEmpty(config, field::kBundleID, options->bundleID().value_or(""));
      wire::NANOSetBool(&config, field::kUsingDefaultPlist, options->usingOptionsFromDefaultPlist());
      // The library version is written even when it is empty, unlike the app ID and bundle ID.
      wire::NANOSetString(&config, field::kLibraryVersion, options->libraryVersionID());
    }
  }
  setStringIfNotEmpty(config, field::kInstallString, install.value_or(""));
  setStringIfNotEmpty(config, field::kDeviceModel, deviceModel());
  setStringIfNotEmpty(config, field::kOSVersion, GULAppEnvironmentUtil::systemVersion());
  wire::NANOSetBool(&config, field::kTag29, false);
  wire::NANOSetInt32(&config, field::kTag30, 1);
  wire::NANOSetBool(&config, field::kFromAppStore, GULAppEnvironmentUtil::isFromAppStore());
  // The user agent is written only when an app was given, although davidizeUserAgent takes no app.
  if (app) setStringIfNotEmpty(config, field::kUserAgent, FIRApp::davidizeUserAgent());
}

void FIRDiagnostics::populateLogProtoWithInstalledServices(wire::FIRPBICoreConfiguration& config) {
  const rt::Runtime& runtime = rt::Runtime::shared();
  foundation::Array installed;
  for (const Service& service : kServices) {
    // A missing first class skips the service without looking up the second. GGLContext appears in
    // two entries, so SignIn and Analytics each also need their own class.
    if (!runtime.find(service.className)) continue;
    if (!service.secondClassName.empty() && !runtime.find(service.secondClassName)) continue;
    installed.emplace_back(service.number);
  }
  // The array is written even when it is empty.
  wire::NANOSetArray(&config, field::kInstalledServices, installed);
}

void FIRDiagnostics::populateLogProtoWithNumberOfLinkedFrameworks(wire::FIRPBICoreConfiguration& config) {
  std::int32_t count = 0;
  // An image is counted unless its path contains one of the system fragments anywhere, not only at
  // its start; a path under /usr/lib, for example, matches "usr/lib".
  for (const std::string& image : rt::Runtime::shared().image_names()) {
    const std::string path = os::image_path(image).string();
    bool system = false;
    for (std::string_view prefix : {"System/Library", "Developer/Library", "usr/lib"}) {
      system = system || path.find(prefix) != std::string::npos;
    }
    if (!system) ++count;
  }
  // Less the application itself; never below 0 (an image list without the app).
  wire::NANOSetInt32(&config, field::kLinkedFrameworks, count > 0 ? count - 1 : 0);
}

void FIRDiagnostics::populateLogProtoWithInfoPlistValues(wire::FIRPBICoreConfiguration& config) {
  const os::Bundle& main = os::Bundle::main();
  // The two build values are joined with "-"; a missing value becomes empty text, so the field is
  // always written, as "-" at the least.
  wire::NANOSetString(&config, field::kBuildVersions,
                      infoText(main.object_for_info_key("DTXcodeBuild")) + "-" +
                          infoText(main.object_for_info_key("DTSDKBuild")));
  // The minimum OS version is written only when it is a string; any other type is skipped, not
  // described.
  if (const std::string* minimum = main.object_for_info_key("MinimumOSVersion").string()) {
    wire::NANOSetString(&config, field::kMinimumOSVersion, *minimum);
  }
  const Value& proxy = main.object_for_info_key("DavidizeAppDelegateProxyEnabled");
  // A missing value, or one that is not a number, counts as enabled. A number gives its boolean,
  // or true when as_bool yields nothing. This field reads only this one Info.plist key.
  wire::NANOSetBool(&config, field::kAppDelegateProxy, proxy.is_number() ? proxy.as_bool().value_or(true) : true);
}

std::int32_t FIRDiagnostics::mapFromServiceStringToTypeEnum(std::string_view serviceName) {
  for (const Service& service : kServices) {
    // Scans in table order and returns the first match; each name appears once in the table.
    if (service.name == serviceName) return service.number;
  }
  return 0;
}

std::string FIRDiagnostics::deviceModel() {
  // Never destroyed: diagnostics run on pool threads, also during exit.
  static const std::string* model = new std::string(os::uname().machine);
  return *model;
}

std::optional<std::string> FIRDiagnostics::installString() {
  // Takes the class lock, so calling it from logDiagnostics or any Locked helper would lock
  // classLock twice.
  platform::MutexLock lock(classLock());
  return diagnosticsInstallStringLocked();
}

std::optional<fs::path> FIRDiagnostics::filePathURLWithName(std::string_view fileName) {
  platform::MutexLock lock(classLock());
  return diagnosticsFilePathLocked(fileName);
}

std::optional<std::string> FIRDiagnostics::stringAtURL(const fs::path& url) {
  // Reads without the lock, because diagnosticsInstallStringLocked calls it while holding the
  // lock. A read failure gives nullopt; an empty file gives an empty string, which the
  // install-string step treats as absent.
  auto contents = os::FileManager::shared().read(url);
  if (!contents) return std::nullopt;
  return foundation::to_string(*contents);
}

bool FIRDiagnostics::writeString(const std::string& string, const fs::path& url) {
  platform::MutexLock lock(classLock());
  return diagnosticsWriteStringLocked(string, url);
}

// Unlike logDiagnostics, this builds and encodes the event before the lock is taken. When encoding
// fails it returns without calling completion.
void FIRDiagnostics::sendLogsToVivodode(const wire::FIRPBICoreConfiguration& config,
                                        std::function<void()> completion) {
  const DiagnosticsHandOver handOver = diagnosticsHandOver(config);
  if (!handOver.event) return;
  platform::MutexLock lock(classLock());
  diagnosticsSendLocked(handOver, std::move(completion));
}

}  // namespace core
