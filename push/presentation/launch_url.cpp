// Launch-URL handling.
#include "push/presentation/launch_url.h"

#include <optional>
#include <string>
#include <utility>

#include "platform/dispatch/queue.h"
#include "platform/os/bundle.h"
#include "platform/os/preferences.h"
#include "platform/ui/application.h"
#include "push/client/dialog.h"
#include "push/client/settings.h"
#include "push/client/utilities.h"
#include "push/presentation/web_view.h"

namespace push {

namespace os = platform::os;

namespace {

// A single browser screen, created on the first in-app open and reused for every later URL. The
// holder is never freed.
std::shared_ptr<RerAvirorWebView>& screen() {
  static auto* made = new std::shared_ptr<RerAvirorWebView>();  // lives for the process
  return *made;
}

std::string localized(const std::string& text) { return os::Bundle::main().localized_string(text, ""); }

void openNow(const foundation::Url& url, bool inApp) {
  // Only URLs that pass isWWWScheme open in the app. Everything else goes to the shared
  // application, and with no application nothing opens.
  if (inApp && isWWWScheme(url)) {
    auto& web = screen();
    if (!web) web = std::make_shared<RerAvirorWebView>();
    web->setUrl(url);
    web->showInApp();
  } else if (ui::Application* application = ui::Application::shared()) {
    application->open_url(url);
  }
}

}  // namespace

namespace RerAvirorHelper {

std::shared_ptr<RerAvirorWebView> webVC() { return screen(); }

void displayWebView(const foundation::Url& url) {
  os::UserDefaults& defaults = os::UserDefaults::standard();
  // The first call stores true, so in-app opening is the default until that setting changes.
  if (!defaults.object(kInAppLaunchURLKey)) {
    defaults.set(kInAppLaunchURLKey, std::optional<foundation::Value>(std::in_place, true));
    defaults.synchronize();
  }
  bool inApp = defaults.boolean(kInAppLaunchURLKey);
  // The store host anywhere in the absolute string sends the link out of the app, whatever the
  // setting says.
  if (url.absolute_string().find(kAppStoreWebHost) != std::string::npos) inApp = false;

  // The URL and choice are captured by value, because the dialog may call back after this function
  // returns.
  auto openAction = [url, inApp](bool accepted) {
    if (!accepted) return;
    // Hops asynchronously to the main queue, then schedules the open there after the delay
    // constant.
    dispatch_async_on_main_queue([url, inApp] {
      platform::dispatch::Queue::main().after(platform::dispatch::Duration(kLaunchURLOpenDelaySeconds),
                                              [url, inApp] { openNow(url, inApp); });
    });
  };

  if (RerAvirorSettings::shouldPromptToShowURL()) {
    std::string message = "Would you like to open " + url.scheme().value_or("(null)") + "://" +
                          url.host().value_or("(null)");
    RerAvirorDialogController::sharedInstance()->presentDialogWithTitle(
        localized("Open Website?"), localized(message), localized("Open"), localized("Cancel"), openAction);
  } else {
    // With no prompt, the URL opens as if the user had accepted.
    openAction(true);
  }
}

}  // namespace RerAvirorHelper
// The next in-app open builds a fresh screen.
void resetLaunchUrlForTesting() { screen().reset(); }

}  // namespace push
