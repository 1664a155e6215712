// The screen: the web view set up in code, loads and reloads, the connection
// lost view, the network activity indicator, the legacy and current web view
// callbacks, the navigation policy, pop-ups and the page's panels.
#include "app/view_controller.h"

#include <mutex>

#include "app/config.h"
#include "app/helper.h"
#include "app/strings.h"
#include "platform/dispatch/queue.h"
#include "platform/os/process_info.h"
#include "platform/ui/application.h"

namespace app {

namespace foundation = platform::foundation;
namespace net = platform::net;
namespace rt = platform::rt;
namespace ui = platform::ui;
namespace web = platform::web;

namespace {

// Main thread. Whether no screen has loaded yet in this process; a test reset
// sets it again.
bool first_screen = true;

// Compares the running OS version against major.0.0; view_did_load uses 10 to choose between the
// current web view and the legacy one.
bool system_at_least(int major) { return platform::os::ProcessInfo::shared().at_least({major, 0, 0}); }

void set_network_activity(bool on) {
  // Does nothing when there is no shared application, so every load callback can call this
  // unconditionally.
  if (auto* application = ui::Application::shared()) application->network_activity_indicator_visible = on;
}

}  // namespace

// Relies on Strings::Endpoint::Intranet parsing as an address, since the parse result is
// dereferenced directly.
net::Request intranetRequest() {
  net::Request request(*foundation::Url::parse(Strings::Endpoint::Intranet));
  request.cache_policy = net::CachePolicy::use_protocol;
  request.timeout = 60;
  return request;
}

// Each screen starts with the intranet request, a fresh process pool and a web view made up front;
// create_web_view replaces the request, web view and pool of a pop-up screen before pushing it.
ViewController::ViewController(rt::Class& cls)
    : ui::ViewController(cls),
      request(intranetRequest()),
      processPool(std::make_shared<web::ProcessPool>()),
      initialWebview(web::WebView::make()),
      configService(&ASConfigService::shared()) {}

bool ViewController::isFirstScreen() { return first_screen; }

void ViewController::resetFirstScreenForTesting() { first_screen = true; }

// shared_from_this needs the screen to be owned by a shared_ptr already; the delegate registration
// and the weak captures in view_did_load and did_close all go through this.
std::shared_ptr<ViewController> ViewController::self() {
  return std::static_pointer_cast<ViewController>(shared_from_this());
}

void ViewController::load_view() {
  // A root view handed in through setStoryboardView takes the place of the base class's own view
  // loading.
  if (storyboardView_) set_view(storyboardView_);
  else ui::ViewController::load_view();
}

void ViewController::view_did_load() {
  ui::ViewController::view_did_load();
  // Reads the process-wide flag before clearing it, so only the first screen to load hides the
  // navigation bar and every later screen, such as a pushed pop-up, keeps it.
  shouldHideNavBar = first_screen;
  first_screen = false;
  if (activityIndicatorView) activityIndicatorView->start_animating();
  if (connectionLostView) connectionLostView->hidden = true;
  if (webView) webView->hidden = false;
  // From OS 10 on, the prepared current web view gets this screen as both delegates and is added
  // to the view, taking the legacy outlet's frame in layout; before that wkWebView stays null and
  // every branch below falls back to the legacy view.
  if (system_at_least(10)) {
    wkWebView = initialWebview;
    wkWebView->set_navigation_delegate(self());
    wkWebView->set_ui_delegate(self());
    wkWebView->allows_back_forward_navigation_gestures = true;
    if (webView) webView->autoresizing_mask = 18;  // flexible width | flexible height
    view().add_subview(wkWebView);
  } else {
    wkWebView = nullptr;
  }
  // Runs before the refresh control exists; loadRequest still loads nothing if the config service
  // has no base address.
  loadRequest(request);
  refreshControl = std::make_shared<ui::RefreshControl>();
  // The handler captures the screen weakly and the control by raw pointer, so the control owning
  // the handler keeps neither alive; a pull after the screen is gone does nothing.
  std::weak_ptr<ViewController> weak = self();
  auto* control = refreshControl.get();
  refreshControl->add_target(this, ui::ControlEvent::value_changed, [weak, control] {
    if (auto screen = weak.lock()) screen->refreshWebViewWithRefreshControl(control);
  });
  // The control goes into whichever web view was chosen above.
  if (wkWebView) wkWebView->scroll_view().add_subview(refreshControl);
  else if (webView) webView->scroll_view().add_subview(refreshControl);
}

void ViewController::view_did_layout_subviews() {
  ui::ViewController::view_did_layout_subviews();
  // Keeps the current web view on the legacy outlet's frame after every layout pass; with either
  // one missing nothing moves.
  if (wkWebView && webView) wkWebView->frame = webView->frame;
}

void ViewController::view_will_appear(bool animated) {
  ui::ViewController::view_will_appear(animated);
  // Applies the flag chosen in view_did_load each time the screen appears.
  if (auto* navigation = navigation_controller()) navigation->set_navigation_bar_hidden(shouldHideNavBar, true);
}

ui::View* ViewController::webViewInUse() const {
  if (wkWebView) return wkWebView.get();
  return webView.get();
}

// With no base address nothing loads, not even a given request; otherwise the given request loads,
// or a plain request for the base address when none is given.
void ViewController::loadRequest(std::optional<net::Request> given) {
  const auto base = configService->baseURL();
  if (!base) return;
  net::Request load = given ? std::move(*given) : net::Request(*base);
  if (wkWebView) wkWebView->load(std::move(load));
  else if (webView) webView->load(std::move(load));
}

void ViewController::refreshWebViewWithRefreshControl(ui::RefreshControl*) {
  // A view with history reloads its current page; one without history, or no view at all, falls
  // through to loading the screen's own request.
  if (wkWebView) {
    if (wkWebView->can_go_back()) {
      wkWebView->reload();
      return;
    }
  } else if (webView && webView->can_go_back()) {
    webView->reload();
    return;
  }
  loadRequest(request);
}

void ViewController::reloadButtonAction() {
  // Offline, the button does nothing and whatever is showing stays as it is.
  if (!Helper::isConnectedToNetwork()) return;
  ui::View* shown = webViewInUse();
  if (!shown) return;
  shown->hidden = false;
  // A first load that failed left no page, and a reload of no page loads
  // nothing: the screen's own request is loaded then, as refresh does.
  const bool has_page = wkWebView ? wkWebView->url().has_value() : webView->url().has_value();
  if (!has_page) {
    loadRequest(request);
  } else if (wkWebView) {
    wkWebView->reload();
  } else {
    webView->reload();
  }
}

// ---- load states ----

void ViewController::did_commit(web::WebView&, web::Navigation*) { set_network_activity(true); }

// A finished modern load stops the spinner and the pull, hides the connection-lost view and shows
// the web view again.
void ViewController::did_finish(web::WebView&, web::Navigation*) {
  if (activityIndicatorView) activityIndicatorView->stop_animating();
  if (refreshControl) refreshControl->end_refreshing();
  if (connectionLostView) connectionLostView->hidden = true;
  if (wkWebView) wkWebView->hidden = false;
  set_network_activity(false);
}

// Shared by both modern failure callbacks: the connection-lost view shows and the web view hides
// only when the device is offline; online, a failure leaves the web view up with whatever it
// holds.
void ViewController::failedLoad() {
  if (activityIndicatorView) activityIndicatorView->stop_animating();
  if (refreshControl) refreshControl->end_refreshing();
  if (connectionLostView) connectionLostView->hidden = Helper::isConnectedToNetwork();
  if (wkWebView) wkWebView->hidden = !Helper::isConnectedToNetwork();
  set_network_activity(false);
}

void ViewController::did_fail(web::WebView&, web::Navigation*, foundation::Error) { failedLoad(); }

void ViewController::did_fail_provisional(web::WebView&, web::Navigation*, foundation::Error) { failedLoad(); }

// Lets every legacy load start.
bool ViewController::should_start(web::LegacyWebView&, const net::Request&, web::LegacyNavigationType) {
  return true;
}

void ViewController::did_start(web::LegacyWebView&) { set_network_activity(true); }

// Same steps as the modern finish, but shows the legacy view that reported it.
void ViewController::did_finish(web::LegacyWebView& view) {
  if (activityIndicatorView) activityIndicatorView->stop_animating();
  if (refreshControl) refreshControl->end_refreshing();
  if (connectionLostView) connectionLostView->hidden = true;
  view.hidden = false;
  set_network_activity(false);
}

// Unlike failedLoad, leaves the legacy view's visibility as it is.
void ViewController::did_fail(web::LegacyWebView&, foundation::Error) {
  if (activityIndicatorView) activityIndicatorView->stop_animating();
  if (refreshControl) refreshControl->end_refreshing();
  if (connectionLostView) connectionLostView->hidden = Helper::isConnectedToNetwork();
  set_network_activity(false);
}

// ---- windows ----

std::shared_ptr<web::WebView> ViewController::create_web_view(web::WebView&, web::Configuration configuration,
                                                              const web::NavigationAction& action) {
  // The pop-up's view takes the current web view's frame, or an empty rect on the legacy path, and
  // the configuration the page supplied.
  auto created = web::WebView::make(wkWebView ? wkWebView->frame : ui::Rect{}, std::move(configuration));
  // A navigation aimed at a target frame gets the view back with no new screen.
  if (action.target_frame) return created;
  // Otherwise a new screen from the storyboard takes the view, the action's request and its own
  // process pool, and is pushed; without a storyboard screen or a navigation controller the view
  // is still returned but not shown.
  std::shared_ptr<ViewController> screen;
  if (auto* board = storyboard()) {
    screen = std::dynamic_pointer_cast<ViewController>(board->instantiate(Strings::ViewController::Identifier));
  }
  if (screen) {
    screen->request = action.request;
    screen->initialWebview = created;
    screen->processPool = std::make_shared<web::ProcessPool>();
  }
  if (auto* navigation = navigation_controller(); navigation && screen) navigation->push(screen, true);
  return created;
}

void ViewController::did_close(web::WebView& view) {
  // Only a close of this screen's own current web view counts.
  if (!wkWebView || &view != wkWebView.get()) return;
  auto* navigation = navigation_controller();
  // A root put in place by a notification or a universal link has no stack to walk.
  if (!navigation) return;
  const auto stack = navigation->view_controllers();
  // Walks the stack from the top down to the nearest other screen of this class and pops back to
  // it on a later main-queue turn, holding both weakly so a screen gone by then stops the pop.
  for (std::size_t i = stack.size(); i-- > 0;) {
    auto entry = std::dynamic_pointer_cast<ViewController>(stack[i]);
    if (entry && entry.get() != this) {
      std::weak_ptr<ViewController> weak_self = self();
      std::weak_ptr<ViewController> weak_target = entry;
      platform::dispatch::Queue::main().async([weak_self, weak_target] {
        auto screen = weak_self.lock();
        auto target = weak_target.lock();
        if (!screen || !target) return;
        if (auto* nav = screen->navigation_controller()) nav->pop_to(*target, true);
      });
      return;
    }
    // Reaching the bottom with no other such screen reloads the base address in place: a stack of
    // just [this] loads it, and an empty stack does nothing.
    if (i == 0) {
      loadRequest(std::nullopt);
      return;
    }
  }
}

// ---- page panels ----

void ViewController::presentOnTop(std::shared_ptr<ui::AlertController> alert) {
  // Climbs the chain of presented controllers so the panel appears above anything already shown.
  ui::ViewController* top = this;
  while (top->presented()) top = top->presented();
  top->present(std::move(alert), true, nullptr);
}

namespace {

// The panel title is the frame's host; a frame request without a URL gives no title.
std::optional<std::string> frame_host(const web::FrameInfo& frame) {
  if (!frame.request.url) return std::nullopt;
  return frame.request.url->host();
}

}  // namespace

void ViewController::run_alert_panel(web::WebView&, std::string message, web::FrameInfo frame,
                                     std::function<void()> completion) {
  // The alert offers only OK; the completion, if there is one, runs when it is tapped.
  auto alert = ui::AlertController::make(frame_host(frame), std::move(message), 1);
  alert->add_action({std::string(Strings::AlertAction::OK), 0, [completion](const ui::AlertAction&) {
                       if (completion) completion();
                     }});
  presentOnTop(std::move(alert));
}

void ViewController::run_confirm_panel(web::WebView&, std::string message, web::FrameInfo frame,
                                       std::function<void(bool)> completion) {
  auto alert = ui::AlertController::make(frame_host(frame), std::move(message), 1);
  // OK answers the page true and Cancel false; each action holds its own copy of the completion,
  // and a null one is skipped.
  alert->add_action({std::string(Strings::AlertAction::OK), 0, [completion](const ui::AlertAction&) {
                       if (completion) completion(true);
                     }});
  alert->add_action({std::string(Strings::AlertAction::Cancel), 0, [completion](const ui::AlertAction&) {
                       if (completion) completion(false);
                     }});
  presentOnTop(std::move(alert));
}

}  // namespace app
