#pragma once
// The answers run metadata that heads every log file, the previous run's
// saved copy (crash metadata), the host bundle view with extension
// detection, and activities (a process activity plus an optional background
// task). Metadata objects are immutable and read on the answers queue; an
// activity may be ended from any thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/thread_safety.h"
#include "platform/foundation/value.h"
#include "platform/os/process_info.h"
#include "platform/ui/application.h"

namespace kits {

class Divivi;

// The kit host's identifiers the metadata carries.
struct ANSHostIdentity {
  std::optional<std::string> APIKey;
  std::optional<std::string> executionIdentifier;
  std::optional<std::string> installID;
  std::optional<std::string> instanceIdentifier;

  // Read from the kit host's shared object.
  static ANSHostIdentity ofDivivi(Divivi& host);
};

inline constexpr std::string_view kANSMetadataEventName = "metadata";
inline constexpr std::string_view kANSGenerator = "Zideved iOS SDK/1.4.0";

// What heads a log file: this run's metadata or a previous run's.
class ANSMetadataSerializable {
 public:
  virtual ~ANSMetadataSerializable() = default;
  // The dictionary of the metadata line; nullopt writes no line. Depends on
  // nothing but the start time.
  virtual std::optional<platform::foundation::Dict> metadataDictionary(std::uint64_t startTime) const = 0;
  // Its compact JSON text, kept for the last start time asked (the events of
  // a log mostly share their second); null when there is no dictionary or it
  // is not JSON. Any thread.
  std::shared_ptr<const std::string> metadataJSON(std::uint64_t startTime) const;

 private:
  mutable platform::Mutex jsonMutex_;
  mutable std::optional<std::uint64_t> jsonStartTime_ GUARDED_BY(jsonMutex_);
  mutable std::shared_ptr<const std::string> json_ GUARDED_BY(jsonMutex_);
};

class ANSMetadata : public ANSMetadataSerializable {
 public:
  // Fills every field from the host identity, the main bundle and the device.
  ANSMetadata(const ANSHostIdentity& host, const std::optional<std::string>& betaToken);

  // "2:<token>" gives the token; anything else (nil included) none.
  static std::optional<std::string> unwrapBetaToken(const std::optional<std::string>& token);
  static std::uint32_t platformCode() { return 1; }
  static std::string_view eventName() { return kANSMetadataEventName; }
  // The 18 keys in order; nil values left out.
  platform::foundation::Dict dictionaryRepresentationWithStartTime(std::uint64_t startTime) const;
  std::optional<platform::foundation::Dict> metadataDictionary(std::uint64_t startTime) const override {
    return dictionaryRepresentationWithStartTime(startTime);
  }

  const std::optional<std::string>& APIKey() const { return APIKey_; }
  const std::optional<std::string>& betaToken() const { return betaToken_; }
  const std::optional<std::string>& installationId() const { return installationId_; }
  const std::optional<std::string>& hostModel() const { return hostModel_; }

 private:
  std::optional<std::string> APIKey_, betaToken_, buildVersion_, bundleIdentifier_, displayVersion_,
      executionIdentifier_, hostModel_, installationId_, instanceIdentifier_, locale_, OSBuildVersion_,
      OSDisplayVersion_;
  std::uint32_t numberOfCores_ = 0;
  std::string platform_ = "iOS";
};

class ANSCrashMetadata : public ANSMetadataSerializable {
 public:
  // A dictionary read back from the previous run, or none.
  explicit ANSCrashMetadata(std::optional<platform::foundation::Dict> raw) : raw_(std::move(raw)) {}
  static std::string_view eventName() { return kANSMetadataEventName; }
  // The saved dictionary unchanged (the start time is ignored); none when
  // nothing was read.
  const std::optional<platform::foundation::Dict>& dictionaryRepresentation() const { return raw_; }
  const std::optional<platform::foundation::Dict>& rawMetadataDictionary() const { return raw_; }
  std::optional<platform::foundation::Dict> metadataDictionary(std::uint64_t) const override { return raw_; }

  // The file parsed as JSON; nullopt when unreadable, not JSON, or not an object.
  static std::optional<platform::foundation::Dict> readSerializedDictionaryFromURL(const std::filesystem::path& path);
  // The dictionary as JSON, written atomically; false on failure.
  static bool writeSerializedDictionary(const platform::foundation::Dict& dictionary, const std::filesystem::path& path);

 private:
  std::optional<platform::foundation::Dict> raw_;
};

class ANSApplication {
 public:
  explicit ANSApplication(platform::foundation::Dict infoPlist) : info_(std::move(infoPlist)) {}
  // Over the main bundle's information dictionary.
  static ANSApplication hostApplication();

  std::optional<std::string> bundleIdentifier() const;
  std::optional<std::string> bundleVersion() const;
  std::optional<std::string> shortVersionString() const;
  // "NSExtension" when it is a dictionary (a malformed one prints its line).
  std::optional<platform::foundation::Dict> extensionDefinitionDictionary() const;
  std::optional<std::string> extensionPointIdentifier() const;
  bool isExtension() const { return extensionPointIdentifier().has_value(); }
  // nullptr inside an extension, else the shared application (nullptr before launch).
  platform::ui::Application* appSharedInstance() const;
  // hostApplication().appSharedInstance(), without copying the bundle's dictionary.
  static platform::ui::Application* hostAppSharedInstance();

 private:
  platform::foundation::Dict info_;
};

// Options that also take a background task (sudden or automatic termination disabled).
inline constexpr std::uint64_t kANSActivityBackgroundTaskMask = 0xC000;

class ANSActivity : public std::enable_shared_from_this<ANSActivity> {
 public:
  ANSActivity(const ANSActivity&) = delete;
  ANSActivity& operator=(const ANSActivity&) = delete;
  ~ANSActivity() { end(); }

  // A started activity; the expiration block runs (then the background task
  // ends) when the system expires the background task.
  static std::shared_ptr<ANSActivity> beginActivity(std::string reason, std::uint64_t options,
                                                    std::function<void()> expirationHandler = {});
  // Begins an activity, runs the block with it, then ends it.
  static void performActivity(std::string reason, std::uint64_t options,
                              const std::function<void(ANSActivity&)>& block);

  // Ends the background task and the process activity; later calls do nothing.
  void end();

  std::optional<platform::os::ActivityToken> processInfoToken() const;
  platform::ui::BackgroundTaskId backgroundTaskIdentifier() const;
  std::uint64_t options() const { return options_; }
  const std::string& reason() const { return reason_; }

 private:
  ANSActivity(std::optional<platform::os::ActivityToken> token, std::uint64_t options, std::string reason);
  void beginBackgroundTask(std::function<void()> expirationHandler);
  void endAndInvalidateBackgroundTask();
  void endAndInvalidateInternalActivity();

  mutable platform::Mutex mutex_;
  std::optional<platform::os::ActivityToken> token_ GUARDED_BY(mutex_);
  std::uint64_t options_;
  std::string reason_;
  platform::ui::BackgroundTaskId background_ GUARDED_BY(mutex_) = platform::ui::background_task_invalid;
};

}  // namespace kits
