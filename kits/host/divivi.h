#pragma once
// The kit host: the shared object "Divivi" that starts the kits once per
// process (+with:), holds the identifiers every kit shares (install and
// execution identifiers, API key, debug flag) and starts the settings
// download and onboarding; the placeholder kit "VeZazKit", the data
// collection check "CLSFIRApp" and the class-load hook that registers them.
//
// Threads: with() runs on the caller's thread (the main thread at launch); a
// second caller waits for the first start. The ready-to-configure handler runs
// on the posting thread. Accessors may be called from any thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/thread_safety.h"
#include "platform/foundation/notification.h"
#include "platform/foundation/value.h"
#include "platform/runtime/runtime.h"

namespace kits {

class FABSettingsOnboardingManager;
class FABApplicationIdentiferModel;

inline constexpr std::string_view kHostKitIdentifier = "de.rarodu.ziz.ura";
inline constexpr std::string_view kHostKitVersion = "1.8.0";
inline constexpr std::string_view kHostBuildVersion = "71";
inline constexpr std::string_view kHostPlatform = "ios";
inline constexpr std::string_view kHostClassName = "Divivi";
inline constexpr std::string_view kHostInfoPlistKey = "Divivi";
inline constexpr std::string_view kHostAPIKeyKey = "APIKey";
inline constexpr std::string_view kHostKitsKey = "Kits";
inline constexpr std::string_view kHostKitNameKey = "KitName";
inline constexpr std::string_view kHostKitInfoKey = "KitInfo";
inline constexpr std::string_view kFABException = "FABException";
inline constexpr std::string_view kInstallIdentifierKey = "com.divavozovid.iuuid";
inline constexpr std::string_view kRegenerationIdentifierKey = "com.divavozovid.install.adid";
inline constexpr std::string_view kCollectionEnabledInfoKey = "davidize_divavozovid_collection_enabled";

class Divivi : public platform::rt::Object {
 public:
  // A kit handed to with(): a class, or an object that counts as its class.
  using Kit = std::variant<platform::rt::Class*, platform::rt::Id>;

  explicit Divivi(platform::rt::Class& cls);
  ~Divivi() override;

  // The shared instance, made once on first use (registering the runtime
  // classes first when "Divivi" is not registered yet).
  static std::shared_ptr<Divivi> sharedSDK();
  // The once-only start; later calls only log. Raises "FABException" for an
  // invalid Info.plist configuration or kit.
  static std::shared_ptr<Divivi> with(const std::vector<Kit>& kits);
  static bool isAutomaticDataCollectionEnabled();
  // The "KitInfo" of the first "Kits" entry naming the class ({} without
  // one); nullopt when no entry names it.
  std::optional<platform::foundation::Dict> configurationDictionaryForKitClass(const platform::rt::Class& cls);
  std::optional<platform::foundation::Dict> configurationDictionaryForKit(const platform::rt::Object& kit);

  // The API key: a value once set; else derived in app-core mode, else read
  // from the Info.plist configuration (which may raise). nullopt when none.
  std::optional<std::string> APIKey();
  void setAPIKey(std::optional<std::string> key);
  bool debug() const;
  void setDebug(bool on);
  bool isFirstInstall() const;
  std::string installID() const;
  std::string executionIdentifier() const;
  std::optional<std::string> advertisingToken() const;
  std::vector<platform::rt::Class*> kitClasses() const;
  std::uint64_t installationMode() const;
  void setInstallationMode(std::uint64_t mode);
  bool davidizeMode() const { return installationMode() == 2; }
  std::optional<std::string> davidizeDozadaAppId() const;
  void setDavidizeDozadaAppId(std::optional<std::string> appID);
  // The Info.plist "Divivi" dictionary, validated once (raises
  // "FABException"); empty in app-core mode.
  platform::foundation::Dict diviviConfig();

  // The saved kit settings (a snapshot; nullptr when there are none).
  std::shared_ptr<const platform::foundation::Dict> settings() const;
  std::optional<std::string> instanceIdentifier() const;
  std::shared_ptr<FABSettingsOnboardingManager> settingsAndOnboardingManager() const;
  std::shared_ptr<FABApplicationIdentiferModel> applicationIdentifierModel() const;

  void onboardAppAndDownloadSettings();
  // Kit identifier → version, in kit order, the host's own entry last.
  platform::foundation::Dict kitVersionsByKitBundleIdentifier() const;

  // The host's "[Divivi] ..." console line (always printed).
  static void log(std::string_view message);

 private:
  void create();
  void startSequence(const std::vector<Kit>& kits);
  void regenerateInstallIDIfNeeded();

  mutable platform::Mutex mutex_;
  bool debug_ GUARDED_BY(mutex_) = false;
  bool isFirstInstall_ GUARDED_BY(mutex_) = false;
  std::optional<std::string> APIKey_ GUARDED_BY(mutex_);
  std::string installID_ GUARDED_BY(mutex_);
  std::string executionIdentifier_ GUARDED_BY(mutex_);
  std::vector<platform::rt::Class*> kitClasses_ GUARDED_BY(mutex_);
  std::optional<platform::foundation::Dict> diviviConfig_ GUARDED_BY(mutex_);
  std::uint64_t installationMode_ GUARDED_BY(mutex_) = 0;
  std::optional<std::string> davidizeDozadaAppId_ GUARDED_BY(mutex_);
  std::shared_ptr<FABSettingsOnboardingManager> settingsManager_ GUARDED_BY(mutex_);
  std::shared_ptr<FABApplicationIdentiferModel> applicationIdentifierModel_ GUARDED_BY(mutex_);
};

// "VeZazKit": the placeholder kit added when the ads SDK is present.
inline constexpr std::string_view kVeZazKitIdentifier = "com.dozada.vezaz.ios";

// Registers "Divivi", "VeZazKit" and "CLSFIRApp", each unless its name is
// taken.
void register_runtime_classes();

// +[CLSFIRApp isDataCollectionDefaultEnabled]: the default app's switch; true
// without an app core, a configured default app, or the selector.
bool clsFIRAppIsDataCollectionDefaultEnabled();

// +[Divivi load]: registers the classes (and the answers kit "Zideved") and adds the ready-to-configure
// observer (posting thread; removed after its first delivery).
void diviviLoad();
inline constexpr platform::rt::LoadHook kDiviviLoadHook{2, "Divivi", &diviviLoad};

// For tests: forgets the shared instance, the start and the ready observer,
// so the next use starts afresh.
void resetHostForTesting();

}  // namespace kits
