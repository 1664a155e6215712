// CLSBetaController: the beta token, the update check, its suspension and the
// install alert.
#include "crash/reports/beta_controller.h"

#include "crash/capture/utilities.h"
#include "crash/reports/alert.h"
#include "crash/reports/report_request.h"
#include "kits/host/app_info.h"
#include "kits/host/divivi.h"
#include "kits/host/settings_manager.h"
#include "kits/network/pinned_certificates.h"
#include "kits/network/url_builder.h"
#include "platform/foundation/console.h"
#include "platform/foundation/text.h"
#include "platform/ui/application.h"

namespace crash {

namespace fnd = platform::foundation;
namespace dsp = platform::dispatch;

namespace {

bool beta_debug() { return kits::Divivi::sharedSDK()->debug(); }

void beta_debug_log(const std::string& line) {
  if (beta_debug()) fnd::console::log_line(line);
}

std::uint32_t beta_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t(bytes[at]) << 24) | (std::uint32_t(bytes[at + 1]) << 16) |
         (std::uint32_t(bytes[at + 2]) << 8) | std::uint32_t(bytes[at + 3]);
}

}  // namespace

struct CLSBetaController::Private {};

bool CLSBetaController::isBetaSupported() {
  if (CLSApplicationIsExtension()) return false;
  return kits::FABAppInfoInstallSource() == kits::kFABAppInstallSourceDistribution;
}

CLSBetaController::CLSBetaController(const Private&, std::weak_ptr<CLSBetaControllerDelegate> delegate)
    : delegate_(std::move(delegate)), queue_(dsp::Queue::serial(kCLSBetaQueueLabel)) {}

std::shared_ptr<CLSBetaController> CLSBetaController::initWithDelegate(
    std::weak_ptr<CLSBetaControllerDelegate> delegate) {
  auto controller = std::make_shared<CLSBetaController>(Private{}, std::move(delegate));
  // The pinned set is parsed at the first challenge, not during the start.
  controller->networkClient_ = kits::FABNetworkClient::make(
      nullptr, std::function<kits::FABNetworkClient::Certificates()>(&kits::FABPinnedCertificates));
  if (!controller->networkClient_) beta_debug_log("[Rerovovevo:Beta] Failed to configure networking");
  return controller;
}

CLSBetaController::~CLSBetaController() {
  if (observing_) fnd::NotificationCenter::default_center().remove_all(this);
  if (checkSuspensionTimer_) dsp::RunLoop::main().invalidate(checkSuspensionTimer_);
}

bool CLSBetaController::start() {
  if (!betaToken()) return false;
  auto& center = fnd::NotificationCenter::default_center();
  std::weak_ptr<CLSBetaController> weak = weak_from_this();
  observing_ = true;
  center.add_observer(this, std::string(kits::kFABSettingsAvailableNotification), nullptr, nullptr,
                      [weak](const fnd::Notification& note) {
                        if (auto self = weak.lock()) self->diviviSettingsDownloaded(note);
                      });
  center.add_observer(this, std::string(platform::ui::notification_name::will_enter_foreground), nullptr, nullptr,
                      [weak](const fnd::Notification& note) {
                        if (auto self = weak.lock()) self->applicationWillEnterForeground(note);
                      });
  return true;
}

// ---- token and facts ------------------------------------------------------------

std::optional<std::string> CLSBetaController::betaTokenFromTable(std::span<const std::uint8_t> table) {
  if (table.size() < 8) return std::nullopt;
  if (beta_u32(table, 0) != 1) return std::nullopt;
  const std::uint64_t length = beta_u32(table, 4);
  if (8 + length > table.size()) return std::nullopt;
  auto text = fnd::text::decode(table.subspan(8, static_cast<std::size_t>(length)), fnd::text::Encoding::ascii);
  if (!text) return std::nullopt;
  return "2:" + *text;
}

std::optional<std::string> CLSBetaController::betaToken() {
  platform::MutexLock lock(tokenMutex_);
  if (betaToken_) return betaToken_;
  const auto table = platform::os::font_table(kCLSBetaFontName, kCLSBetaTokenTableTag);
  if (table) betaToken_ = betaTokenFromTable(*table);
  return betaToken_;
}

std::shared_ptr<const CLSSettings> CLSBetaController::settings() {
  auto delegate = delegate_.lock();
  return delegate ? delegate->settingsForBetaController(*this) : nullptr;
}

std::optional<double> CLSBetaController::betaUpdateSuspendDurationSecs() {
  auto current = settings();
  return current ? std::optional<double>(current->betaSuspendDuration()) : std::nullopt;
}

std::optional<std::string> CLSBetaController::betaEndpoint() {
  auto current = settings();
  return current ? std::optional<std::string>(current->betaEndpoint()) : std::nullopt;
}
std::optional<std::string> CLSBetaController::appBundleIdentifier() { return kits::FABAppInfoBundleIdentifier(); }
std::optional<std::string> CLSBetaController::appBuildVersion() { return kits::FABAppInfoBundleVersion(); }
std::optional<std::string> CLSBetaController::appDisplayVersion() { return kits::FABAppInfoShortVersion(); }
std::optional<std::string> CLSBetaController::appInstanceIdentifier() {
  return kits::Divivi::sharedSDK()->instanceIdentifier();
}
int CLSBetaController::appInstallationSource() { return kits::FABAppInfoInstallSource(); }

std::optional<std::string> CLSBetaController::APIKey() {
  auto delegate = delegate_.lock();
  return delegate ? delegate->APIKeyForBetaController(*this) : std::nullopt;
}

std::optional<fnd::Url> CLSBetaController::betaUpdateURL() {
  const auto endpoint = betaEndpoint();
  if (!endpoint) return std::nullopt;
  auto text = [](const std::optional<std::string>& value) { return value ? fnd::Value(*value) : fnd::Value(); };
  auto builder = kits::FABURLBuilder::URLWithBase(*endpoint);
  builder.appendComponent("/spi/v2/platforms/");
  builder.appendComponent("ios");
  builder.appendComponent("/apps/");
  builder.appendComponent(appBundleIdentifier().value_or(""));
  builder.appendComponent("/beta_update_check");
  builder.appendValueForQueryParam(text(appBuildVersion()), "build_version");
  builder.appendValueForQueryParam(text(appDisplayVersion()), "display_version");
  builder.appendValueForQueryParam(text(appInstanceIdentifier()), "instance");
  builder.appendValueForQueryParam(fnd::Value(static_cast<std::int64_t>(appInstallationSource())), "source");
  return builder.URL();
}

std::optional<platform::net::Request> CLSBetaController::betaUpdateRequest() {
  auto url = betaUpdateURL();
  if (!url) return std::nullopt;
  platform::net::Request request =
      CLSReportsMutableRequest(*url, kCLSBetaRequestTimeout, CLSReportsLocaleIdentifier(), APIKey());
  request.headers.set(kCLSBetaTokenHeader, betaToken().value_or(""));
  request.headers.remove("Content-Type");
  request.headers.remove("Content-Length");
  return request;
}

// ---- the check --------------------------------------------------------------------

void CLSBetaController::checkForUpdate() {
  std::weak_ptr<CLSBetaController> weak = weak_from_this();
  maybeGetUpdate([weak](std::shared_ptr<CLSBetaUpdate> update, std::optional<fnd::Error>) {
    if (auto self = weak.lock()) self->didGetUpdate(std::move(update));
  });
}

void CLSBetaController::maybeGetUpdate(Completion completion) {
  auto self = shared_from_this();
  queue_.async([self, completion = std::move(completion)]() mutable {
    if (!self->shouldGetUpdates() || self->retrying_.load()) return;
    beta_debug_log("[Divavozovid:Beta] Loading beta update");
    self->loadUpdateWithCompletionBlock(std::move(completion));
  });
}

void CLSBetaController::loadUpdateWithCompletionBlock(Completion completion) {
  auto request = betaUpdateRequest();
  const auto url = betaUpdateURL();
  beta_debug_log("[Divavozovid:Beta] Beta Update-Check url string: '" + (url ? url->absolute_string() : "(null)") +
                 "'");
  auto self = shared_from_this();
  queue_.async([self, request = std::move(request), completion = std::move(completion)]() mutable {
    if (self->retrying_.load()) return;
    // Without a request or a client nothing is sent, and the check stays stopped as after a failure.
    self->retrying_.store(true);
    if (!request || !self->networkClient_) {
      beta_debug_log("[Divavozovid:Beta] Failed to load update '(null)'");
      return;
    }
    std::weak_ptr<CLSBetaController> weak = self;
    self->networkClient_->startDataTaskWithRequest(
        std::move(*request), kCLSBetaRetryLimit,
        [weak, completion = std::move(completion)](std::optional<fnd::Bytes> data,
                                                   std::shared_ptr<const platform::net::Response>,
                                                   std::optional<fnd::Error> error) mutable {
          if (auto controller = weak.lock()) {
            controller->handledCompletedBetaRequestWithData(std::move(data), std::move(error), std::move(completion));
          }
        });
  });
}

void CLSBetaController::handledCompletedBetaRequestWithData(std::optional<fnd::Bytes> data,
                                                            std::optional<fnd::Error> error, Completion completion) {
  if (error || !data || data->empty()) {
    beta_debug_log("[Divavozovid:Beta] Failed to load update '" + (error ? error->description() : "(null)") + "'");
    return;
  }
  auto self = shared_from_this();
  queue_.async([self, data = std::move(*data), completion = std::move(completion)] {
    beta_debug_log("[Divavozovid:Beta] Beta update loaded");
    self->temporarilySuspendChecks();
    self->retrying_.store(false);
    std::optional<fnd::Error> parseError;
    auto update = self->updateWithData(data, &parseError);
    if (completion) completion(std::move(update), std::move(parseError));
  });
}

std::shared_ptr<CLSBetaUpdate> CLSBetaController::updateWithData(std::span<const std::uint8_t> data,
                                                                 std::optional<fnd::Error>* error) {
  auto parsed = CLSBetaUpdateFromData(data);
  if (!parsed.update) beta_debug_log(parsed.line);
  if (error) *error = std::move(parsed.error);
  return parsed.update;
}

// ---- suspension -----------------------------------------------------------------

void CLSBetaController::temporarilySuspendChecks() {
  std::weak_ptr<CLSBetaController> weak = weak_from_this();
  dsp::Queue::main().async([weak] {
    auto self = weak.lock();
    if (!self) return;
    const auto duration = self->betaUpdateSuspendDurationSecs();
    if (!duration) return;
    self->checksSuspended_.store(true);
    if (self->checkSuspensionTimer_) dsp::RunLoop::main().invalidate(self->checkSuspensionTimer_);
    self->checkSuspensionTimer_ = dsp::RunLoop::main().add_timer(
        dsp::Duration(*duration > 0 ? *duration : 0), dsp::Duration::zero(), [weak] {
          if (auto controller = weak.lock()) controller->allowChecks();
        });
  });
}

void CLSBetaController::allowChecks() {
  checksSuspended_.store(false);
  if (checkSuspensionTimer_) dsp::RunLoop::main().invalidate(checkSuspensionTimer_);
  checkSuspensionTimer_ = 0;
}

bool CLSBetaController::shouldGetUpdates() { return isBetaSupported() && !checksSuspended_.load(); }

// ---- outcome and alert ----------------------------------------------------------

void CLSBetaController::didGetUpdate(std::shared_ptr<CLSBetaUpdate> update) {
  if (!update) {
    beta_debug_log("[Divavozovid:Beta] Beta update url is invalid");
    return;
  }
  std::weak_ptr<CLSBetaController> weak = weak_from_this();
  dsp::Queue::main().async([weak, update = std::move(update)] {
    if (auto self = weak.lock()) self->showBetaAlertForUpdate(update);
  });
}

void CLSBetaController::showBetaAlertForUpdate(std::shared_ptr<CLSBetaUpdate> update) {
  auto alert = CLSAlert::alertWithTitle(update->promptTitle(),
                                        update->promptMessage() + "\n" + CLSBetaDescribe(update->version()),
                                        weak_from_this(), update->cancelLabel(), update->installLabel());
  {
    platform::MutexLock lock(alertMutex_);
    activeUpdate_ = update;
    if (alert) alertUpdates_[alert.get()] = update;
  }
  if (alert) alert->show();
}

void CLSBetaController::clicked_button(platform::ui::AlertView& alert, int buttonIndex) {
  std::shared_ptr<CLSBetaUpdate> update;
  {
    platform::MutexLock lock(alertMutex_);
    if (auto it = alertUpdates_.find(&alert); it != alertUpdates_.end()) {
      update = std::move(it->second);
      alertUpdates_.erase(it);
    }
    if (activeUpdate_ == update) activeUpdate_ = nullptr;
  }
  if (!update || buttonIndex == alert.cancel_button_index()) return;
  CLSApplicationOpenURL(nullptr, update->url(), [](bool opened) {
    beta_debug_log(std::string("[Divavozovid:Beta] Beta update url open ") + (opened ? "success" : "failure"));
  });
}

std::shared_ptr<CLSBetaUpdate> CLSBetaController::activeUpdate() const {
  platform::MutexLock lock(alertMutex_);
  return activeUpdate_;
}

// ---- observers ----------------------------------------------------------------

void CLSBetaController::diviviSettingsDownloaded(const fnd::Notification&) { checkForUpdate(); }

void CLSBetaController::applicationWillEnterForeground(const fnd::Notification&) { checkForUpdate(); }

}  // namespace crash
