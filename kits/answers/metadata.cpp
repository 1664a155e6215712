// The answers run metadata, crash metadata, bundle view and activities.
#include "kits/answers/metadata.h"

#include <cstdio>

#include "kits/answers/log_files.h"
#include "kits/host/app_info.h"
#include "kits/host/divivi.h"
#include "kits/network/host_facts.h"
#include "platform/foundation/console.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/json.h"
#include "platform/os/bundle.h"
#include "platform/os/file_manager.h"
#include "platform/os/profile.h"

namespace kits {

namespace fd = platform::foundation;
namespace ui = platform::ui;
namespace pos = platform::os;

ANSHostIdentity ANSHostIdentity::ofDivivi(Divivi& host) {
  ANSHostIdentity identity;
  try {
    identity.APIKey = host.APIKey();
  } catch (const fd::Exception&) {
    // An invalid Info.plist configuration: the metadata goes without a key.
  }
  identity.executionIdentifier = host.executionIdentifier();
  identity.installID = host.installID();
  identity.instanceIdentifier = host.instanceIdentifier();
  return identity;
}

// Keeps one serialized copy, keyed by the start time it was built for, under jsonMutex_. The first
// call always builds because jsonStartTime_ starts empty. Calls with 100, 100 and then 101 build
// twice, and the second call returns the same shared string as the first.
std::shared_ptr<const std::string> ANSMetadataSerializable::metadataJSON(std::uint64_t startTime) const {
  platform::MutexLock lock(jsonMutex_);
  if (jsonStartTime_ != startTime) {
    auto dict = metadataDictionary(startTime);
    // A missing dictionary or a failed serialization leaves json_ null. The start time is still
    // recorded below, so the same start time returns null again without rebuilding.
    auto json = dict ? ANSPayloadJSON(std::move(*dict)) : std::nullopt;
    json_ = json ? std::make_shared<const std::string>(std::move(*json)) : nullptr;
    jsonStartTime_ = startTime;
  }
  return json_;
}

// The identity fields are copied from the host. All other fields are read from the bundle, host
// and process once here, so the object's values stay fixed for its lifetime.
ANSMetadata::ANSMetadata(const ANSHostIdentity& host, const std::optional<std::string>& betaToken)
    : APIKey_(host.APIKey),
      betaToken_(unwrapBetaToken(betaToken)),
      buildVersion_(FABAppInfoBundleVersion()),
      bundleIdentifier_(FABAppInfoBundleIdentifier()),
      displayVersion_(FABAppInfoShortVersion()),
      executionIdentifier_(host.executionIdentifier),
      hostModel_(FABHostModel()),
      installationId_(host.installID),
      instanceIdentifier_(host.instanceIdentifier),
      locale_(pos::profile().locale),
      OSBuildVersion_(FABHostOSBuild()),
      OSDisplayVersion_(FABHostOSDisplayVersion()),
      numberOfCores_(pos::ProcessInfo::shared().processor_count()) {}

// Accepts only a token with exactly one colon whose prefix is exactly "2". For example, "2:abc"
// gives "abc" and "2:" gives an empty string. "3:abc", "2:a:b", ":abc" and "abc" all give nullopt.
std::optional<std::string> ANSMetadata::unwrapBetaToken(const std::optional<std::string>& token) {
  if (!token) return std::nullopt;
  std::size_t colon = token->find(':');
  if (colon == std::string::npos || token->find(':', colon + 1) != std::string::npos) return std::nullopt;
  if (token->compare(0, colon, "2") != 0) return std::nullopt;
  return token->substr(colon + 1);
}

// Keys are added in the order written. The set lambda drops nullopt values, so only generator,
// started_at, platform, platform_code and cores are always present.
fd::Dict ANSMetadata::dictionaryRepresentationWithStartTime(std::uint64_t startTime) const {
  fd::Dict d;
  auto set = [&d](const char* key, const std::optional<std::string>& value) {
    if (value) d.set(key, *value);
  };
  d.set("generator", std::string(kANSGenerator));
  set("api_key", APIKey_);
  set("session_id", executionIdentifier_);
  // Integers are signed: a start time beyond INT64_MAX cannot occur (seconds since 1970).
  d.set("started_at", fd::Value(static_cast<long long>(startTime)));
  set("beta_tester_token", betaToken_);
  set("install_id", installationId_);
  set("model", hostModel_);
  set("machine", hostModel_);
  set("locale", locale_);
  set("os_build", OSBuildVersion_);
  set("os_version", OSDisplayVersion_);
  d.set("platform", platform_);
  // The code comes from the static platformCode(), not from a field.
  d.set("platform_code", fd::Value(platformCode()));
  d.set("cores", fd::Value(numberOfCores_));
  set("bundle_id", bundleIdentifier_);
  set("bundle_version", buildVersion_);
  set("bundle_short_version", displayVersion_);
  set("instance_id", instanceIdentifier_);
  return d;
}

// Each stage (read, parse, object check) yields nullopt on failure. The caller cannot tell which
// stage failed.
std::optional<fd::Dict> ANSCrashMetadata::readSerializedDictionaryFromURL(const std::filesystem::path& path) {
  auto bytes = pos::FileManager::shared().read(path);
  if (!bytes) return std::nullopt;
  auto value = fd::json::parse(std::span<const std::uint8_t>(*bytes));
  if (!value) return std::nullopt;
  // Anything but an object counts as no metadata.
  if (const fd::Dict* dict = value->dict()) return *dict;
  return std::nullopt;
}

// Returns false when serialization fails. Otherwise it returns whether the atomic write produced a
// value.
bool ANSCrashMetadata::writeSerializedDictionary(const fd::Dict& dictionary, const std::filesystem::path& path) {
  auto bytes = fd::json::serialize(fd::Value(dictionary));
  if (!bytes) return false;
  return pos::FileManager::shared().write_atomically(path, *bytes).has_value();
}

ANSApplication ANSApplication::hostApplication() { return ANSApplication(pos::Bundle::main().info_dictionary()); }

namespace {

// A missing key and a value that is not a string both yield nullopt. A number stored under a
// version key therefore reads as absent.
std::optional<std::string> answers_app_string(const fd::Dict& info, std::string_view key) {
  if (const std::string* s = info.get(key).string()) return *s;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ANSApplication::bundleIdentifier() const {
  return answers_app_string(info_, "CFBundleIdentifier");
}
std::optional<std::string> ANSApplication::bundleVersion() const { return answers_app_string(info_, "CFBundleVersion"); }
std::optional<std::string> ANSApplication::shortVersionString() const {
  return answers_app_string(info_, "CFBundleShortVersionString");
}

namespace {

// The "NSExtension" entry when it is a dictionary; a malformed one prints its line.
const fd::Dict* answers_app_extension_definition(const fd::Dict& info) {
  // An absent entry returns nullptr without logging. Only an entry that is present but is not a
  // dictionary is logged.
  const fd::Value& entry = info.get("NSExtension");
  if (entry.is_null()) return nullptr;
  if (const fd::Dict* dict = entry.dict()) return dict;
  fd::console::log_line("Error: NSExtension Info.plist entry is mal-formed " + fd::describe(entry) + "\n");
  return nullptr;
}

// The returned pointer points into info, so it is valid only while that dictionary lives. A
// missing definition returns before the second log line, so at most one error line is printed.
const std::string* answers_app_extension_point(const fd::Dict& info) {
  const fd::Dict* definition = answers_app_extension_definition(info);
  if (!definition) return nullptr;
  if (const std::string* s = definition->get("NSExtensionPointIdentifier").string()) return s;
  fd::console::log_line("Error: NSExtensionPointIdentifier Info.plist entry is mal-formed\n");
  return nullptr;
}

}  // namespace

std::optional<fd::Dict> ANSApplication::extensionDefinitionDictionary() const {
  if (const fd::Dict* definition = answers_app_extension_definition(info_)) return *definition;
  return std::nullopt;
}

std::optional<std::string> ANSApplication::extensionPointIdentifier() const {
  if (const std::string* s = answers_app_extension_point(info_)) return *s;
  return std::nullopt;
}

// Returns nullptr when an extension point identifier exists. A malformed NSExtension does not
// count as an extension, but it is logged on each call.
ui::Application* ANSApplication::appSharedInstance() const {
  if (isExtension()) return nullptr;
  return ui::Application::shared();
}

// The extension point pointer is only tested for null and never kept, so it does not outlive the
// temporary reference to the bundle dictionary.
ui::Application* ANSApplication::hostAppSharedInstance() {
  // Read in place: the main bundle's dictionary is not copied for every activity.
  if (answers_app_extension_point(pos::Bundle::main().info_dictionary())) return nullptr;
  return ui::Application::shared();
}

ANSActivity::ANSActivity(std::optional<pos::ActivityToken> token, std::uint64_t options, std::string reason)
    : token_(token), options_(options), reason_(std::move(reason)) {}

// The process activity begins before the object exists. The object is owned by a shared_ptr before
// beginBackgroundTask runs, because that method needs weak_from_this. The constructor is private,
// so make_shared cannot be used.
std::shared_ptr<ANSActivity> ANSActivity::beginActivity(std::string reason, std::uint64_t options,
                                                        std::function<void()> expirationHandler) {
  pos::ActivityToken token = pos::ProcessInfo::shared().begin_activity(options, reason);
  std::shared_ptr<ANSActivity> activity(new ANSActivity(token, options, std::move(reason)));
  // A background task is requested only when options shares at least one bit with the mask.
  // Otherwise background_ stays invalid.
  if (options & kANSActivityBackgroundTaskMask) activity->beginBackgroundTask(std::move(expirationHandler));
  return activity;
}

void ANSActivity::performActivity(std::string reason, std::uint64_t options,
                                  const std::function<void(ANSActivity&)>& block) {
  // The activity is begun without an expiration handler.
  auto activity = beginActivity(std::move(reason), options);
  if (block) block(*activity);
  // Ends the activity right after the block returns, even if another owner still holds it. The
  // destructor's later end() then finds nothing left to end.
  activity->end();
}

// Without multitasking support, or inside an extension, this returns before any task begins and
// background_ stays invalid.
void ANSActivity::beginBackgroundTask(std::function<void()> expirationHandler) {
  if (!ui::Device::current().multitasking_supported()) return;
  ui::Application* app = ANSApplication::hostAppSharedInstance();
  if (!app) return;
  // The expiration block must not keep the activity alive.
  ui::BackgroundTaskId id =
      app->begin_background_task(reason_, [weak = weak_from_this(), handler = std::move(expirationHandler)] {
        if (handler) handler();
        if (auto self = weak.lock()) self->endAndInvalidateBackgroundTask();
      });
  // The identifier is stored only after begin_background_task returns.
  platform::MutexLock lock(mutex_);
  background_ = id;
}

// The identifier is taken out and replaced with invalid while the mutex is held. The end call is
// made outside the lock. A second call sees invalid and returns, so end_background_task runs at
// most once per task.
void ANSActivity::endAndInvalidateBackgroundTask() {
  ui::BackgroundTaskId id;
  {
    platform::MutexLock lock(mutex_);
    id = background_;
    background_ = ui::background_task_invalid;
  }
  if (id == ui::background_task_invalid) return;
  // This uses the shared application directly, not hostAppSharedInstance, so no extension check is
  // repeated here.
  if (ui::Application* app = ui::Application::shared()) app->end_background_task(id);
}

void ANSActivity::endAndInvalidateInternalActivity() {
  std::optional<pos::ActivityToken> token;
  {
    platform::MutexLock lock(mutex_);
    // The swap leaves token_ empty, so end_activity runs at most once for the token.
    token.swap(token_);
  }
  if (token) pos::ProcessInfo::shared().end_activity(*token);
}

void ANSActivity::end() {
  // The background task is ended before the process activity.
  endAndInvalidateBackgroundTask();
  endAndInvalidateInternalActivity();
}

// Each accessor returns a copy taken under the mutex.
std::optional<pos::ActivityToken> ANSActivity::processInfoToken() const {
  platform::MutexLock lock(mutex_);
  return token_;
}

ui::BackgroundTaskId ANSActivity::backgroundTaskIdentifier() const {
  platform::MutexLock lock(mutex_);
  return background_;
}

}  // namespace kits
