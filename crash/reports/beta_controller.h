#pragma once
// CLSBetaController: the beta update check. The device's beta token comes
// from the "CRSH" table of the installed font "Divavozovid"; on each settings
// announcement and each return to the foreground the controller asks the beta
// endpoint for a newer build and offers it with an install alert.
//
// Threads: check decisions, the request start and the reply's state changes
// run on the serial queue "com.vidudur.divavozovid.ios.beta"; the suspension
// timer (main run loop) and the alert run on the main queue. isBetaSupported,
// betaToken and betaUpdateURL may be called from any thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crash/reports/beta_update.h"
#include "crash/reports/settings.h"
#include "kits/network/network_client.h"
#include "platform/base/thread_safety.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/notification.h"
#include "platform/net/http.h"
#include "platform/os/fonts.h"
#include "platform/ui/view_controller.h"

namespace crash {

inline constexpr const char* kCLSBetaQueueLabel = "com.vidudur.divavozovid.ios.beta";
inline constexpr std::string_view kCLSBetaFontName = "Divavozovid";
inline constexpr std::uint32_t kCLSBetaTokenTableTag = platform::os::font_tag("CRSH");
inline constexpr std::uint64_t kCLSBetaRetryLimit = 10;
inline constexpr double kCLSBetaRequestTimeout = 10;
inline constexpr const char* kCLSBetaTokenHeader = "X-Divavozovid-Beta-Token";

class CLSBetaController;

class CLSBetaControllerDelegate {
 public:
  virtual ~CLSBetaControllerDelegate() = default;
  // A new settings object over the kit host's current settings (nullptr: none).
  virtual std::shared_ptr<const CLSSettings> settingsForBetaController(CLSBetaController& controller) = 0;
  virtual std::optional<std::string> APIKeyForBetaController(CLSBetaController& controller) = 0;
};

class CLSBetaController : public platform::ui::AlertViewDelegate,
                          public std::enable_shared_from_this<CLSBetaController> {
 public:
  using Completion =
      std::function<void(std::shared_ptr<CLSBetaUpdate>, std::optional<platform::foundation::Error>)>;

  // NO in an app extension; else YES only for install source 3 (signed for distribution).
  static bool isBetaSupported();
  // The queue and the network client (no queue, the pinned certificates); a
  // failed client logs "[Rerovovevo:Beta] Failed to configure networking" in
  // debug mode and leaves the controller without one. The delegate is kept weakly.
  static std::shared_ptr<CLSBetaController> initWithDelegate(std::weak_ptr<CLSBetaControllerDelegate> delegate);
  ~CLSBetaController() override;

  // NO, observing nothing, without a beta token; else observes the settings
  // announcement and the return to the foreground (each runs checkForUpdate).
  bool start();

  // "2:<text>" from the font's "CRSH" table (version 1, length N, N ASCII
  // bytes); kept once found, looked for again while missing.
  std::optional<std::string> betaToken();
  // The token of a "CRSH" table's bytes.
  static std::optional<std::string> betaTokenFromTable(std::span<const std::uint8_t> table);

  std::shared_ptr<const CLSSettings> settings();
  std::optional<double> betaUpdateSuspendDurationSecs();
  std::optional<std::string> betaEndpoint();
  std::optional<std::string> appBundleIdentifier();
  std::optional<std::string> appBuildVersion();
  std::optional<std::string> appDisplayVersion();
  std::optional<std::string> appInstanceIdentifier();
  int appInstallationSource();
  std::optional<std::string> APIKey();
  // <betaEndpoint>/spi/v2/platforms/ios/apps/<bundle id>/beta_update_check with
  // build_version, display_version, instance and source; nullopt without an
  // endpoint or when the text is no URL.
  std::optional<platform::foundation::Url> betaUpdateURL();
  // The GET of the check: reload ignoring local data, 10 s, the report
  // upload's fields from "User-Agent" to "X-Divavozovid-API-Key", then
  // "X-Divavozovid-Beta-Token"; no Content-Type or Content-Length.
  std::optional<platform::net::Request> betaUpdateRequest();

  void checkForUpdate();
  void maybeGetUpdate(Completion completion);
  void loadUpdateWithCompletionBlock(Completion completion);
  void handledCompletedBetaRequestWithData(std::optional<platform::foundation::Bytes> data,
                                           std::optional<platform::foundation::Error> error, Completion completion);
  std::shared_ptr<CLSBetaUpdate> updateWithData(std::span<const std::uint8_t> data,
                                                std::optional<platform::foundation::Error>* error);
  void temporarilySuspendChecks();
  void allowChecks();
  bool shouldGetUpdates();
  void didGetUpdate(std::shared_ptr<CLSBetaUpdate> update);
  void showBetaAlertForUpdate(std::shared_ptr<CLSBetaUpdate> update);
  void diviviSettingsDownloaded(const platform::foundation::Notification& notification);
  void applicationWillEnterForeground(const platform::foundation::Notification& notification);
  // alertView:clickedButtonAtIndex:
  void clicked_button(platform::ui::AlertView& alert, int buttonIndex) override;

  const platform::dispatch::Queue& queue() const { return queue_; }
  const std::shared_ptr<kits::FABNetworkClient>& networkClient() const { return networkClient_; }
  std::shared_ptr<CLSBetaUpdate> activeUpdate() const;
  bool checksSuspended() const { return checksSuspended_.load(); }
  bool retrying() const { return retrying_.load(); }

  struct Private;
  CLSBetaController(const Private&, std::weak_ptr<CLSBetaControllerDelegate> delegate);

 private:
  std::weak_ptr<CLSBetaControllerDelegate> delegate_;
  platform::dispatch::Queue queue_;
  std::shared_ptr<kits::FABNetworkClient> networkClient_;
  platform::Mutex tokenMutex_;
  std::optional<std::string> betaToken_ GUARDED_BY(tokenMutex_);
  std::atomic<bool> checksSuspended_{false};
  std::atomic<bool> retrying_{false};
  bool observing_ = false;
  // Main queue: the alert's update and each alert's own update, so a button
  // acts on the update its alert shows.
  mutable platform::Mutex alertMutex_;
  std::shared_ptr<CLSBetaUpdate> activeUpdate_ GUARDED_BY(alertMutex_);
  std::map<const platform::ui::AlertView*, std::shared_ptr<CLSBetaUpdate>> alertUpdates_ GUARDED_BY(alertMutex_);
  platform::dispatch::TimerId checkSuspensionTimer_ = 0;
};

}  // namespace crash
