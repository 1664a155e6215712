// The platform demo app: its delegate's console lines for launch, lifecycle,
// notifications and the device token, the launch counter and keychain marker,
// and the web screen that reports each finished page and the cookies it holds.
#include "tools/appsim/demo_app.h"

#include <cstdio>
#include <memory>
#include <string>

#include "platform/foundation/console.h"
#include "platform/foundation/url.h"
#include "platform/foundation/value.h"
#include "platform/notify/center.h"
#include "platform/os/preferences.h"
#include "platform/security/keychain.h"
#include "platform/ui/application.h"
#include "platform/ui/view_controller.h"
#include "platform/web/web_view.h"

namespace appsim {

namespace {

namespace console = platform::foundation::console;
namespace foundation = platform::foundation;
namespace notify = platform::notify;
namespace rt = platform::rt;
namespace security = platform::security;
namespace ui = platform::ui;
namespace web = platform::web;
using foundation::Dict;
using foundation::Value;

// The home page the web screen loads first, the keychain service that holds the install marker,
// and the user-defaults key of the launch counter.
constexpr const char* kHomePage = "https://intranet.example.org/";
constexpr const char* kKeychainService = "org.example.intranet.demo";
constexpr const char* kLaunchesKey = "demo.launches";

void say(const std::string& line) { console::out_line(line); }

// Each byte becomes two lowercase hex digits, high nibble first, so the text is twice the byte
// count long; for example, the bytes 0x0a 0xff give "0aff", and no bytes give an empty string.
std::string hex(const foundation::Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The alert text of a payload: "aps" -> "alert" as a string or its "body".
std::string alert_text(const Dict& payload) {
  // "alert" is looked up only when "aps" holds a dictionary; otherwise alert is an empty Value,
  // neither branch below matches, and the fallback text is returned.
  const Value& alert = payload.get("aps").dict() ? payload.get("aps").dict()->get("alert") : Value();
  if (const std::string* s = alert.string()) return *s;
  // A dictionary alert yields its "body" only when that is a string, so
  // {"aps":{"alert":{"title":"T"}}} gives "(no alert)".
  if (const Dict* d = alert.dict())
    if (const std::string* body = d->get("body").string()) return *body;
  return "(no alert)";
}

// Reports each finished page and the cookies the web view's store then holds.
class PageReporter : public web::NavigationDelegate {
 public:
  void did_finish(web::WebView& view, web::Navigation*) override {
    const auto url = view.url();
    // A view without a URL is printed as "(none)", and the title follows in double quotes.
    say("page finished: " + (url ? url->absolute_string() : std::string("(none)")) + " \"" + view.title() + "\"");
    auto store = view.configuration().data_store;
    // Without a data store, the page line is printed but no cookies line follows it.
    if (!store) return;
    // The cookies line is printed from the store's completion, with the names joined by ", " in
    // the order the store hands them over; an empty list prints "cookies: none".
    store->http_cookie_store().get_all_cookies([](std::vector<platform::net::Cookie> cookies) {
      std::string names;
      for (const auto& c : cookies) names += (names.empty() ? "" : ", ") + c.name;
      say("cookies: " + (names.empty() ? std::string("none") : names));
    });
  }
  // A failed load and a failed provisional load print the same "page failed" line through
  // failed().
  void did_fail(web::WebView& view, web::Navigation*, foundation::Error error) override { failed(view, error); }
  void did_fail_provisional(web::WebView& view, web::Navigation*, foundation::Error error) override {
    failed(view, error);
  }

 private:
  static void failed(web::WebView& view, const foundation::Error& error) {
    const auto url = view.url();
    say("page failed: " + (url ? url->absolute_string() : std::string("(none)")) + ": " + error.description());
  }
};

// The one screen: a web view filling the controller's view.
class WebScreen : public ui::ViewController {
 public:
  void view_did_load() override {
    web_view_ = web::WebView::make(view().frame);
    // The reporter becomes the delegate before open() starts the first load, so the home page's
    // finish or failure is reported too.
    web_view_->set_navigation_delegate(reporter_);
    view().add_subview(web_view_);
    open(kHomePage);
  }
  void open(const std::string& address) {
    // open() does nothing until view_did_load has made the web view, so a target from a tapped
    // notification that arrives earlier is dropped without a line.
    if (!web_view_) return;
    auto url = foundation::Url::parse(address);
    // An address that Url::parse rejects is reported and not loaded.
    if (!url) {
      say("not a URL: " + address);
      return;
    }
    web_view_->load(platform::net::Request(*url));
  }

 private:
  // The screen owns its reporter, which keeps it alive for as long as the screen exists, while it
  // serves as the web view's navigation delegate.
  std::shared_ptr<PageReporter> reporter_ = std::make_shared<PageReporter>();
  std::shared_ptr<web::WebView> web_view_;
};

// The screen is held weakly so the app delegate can reach it without keeping it alive; lock()
// yields null before the storyboard stores it and after it is gone.
std::weak_ptr<WebScreen>& screen() {
  static std::weak_ptr<WebScreen> s;
  return s;
}

void note_install() {
  auto& defaults = platform::os::UserDefaults::standard();
  // The stored count is increased by one, stored, synchronized and only then printed, so each
  // launch adds one to the count that the next launch reads.
  const std::int64_t launches = defaults.integer(kLaunchesKey) + 1;
  defaults.set(kLaunchesKey, Value(launches));
  defaults.synchronize();
  say("user defaults: launch " + std::to_string(launches));

  // A generic password found by service and account "install"; the same dictionary serves the
  // lookup and, with data added, the write.
  const Dict marker{{std::string(security::kc::class_), Value(std::string(security::kc::class_generic_password))},
                    {std::string(security::kc::service), Value(std::string(kKeychainService))},
                    {std::string(security::kc::account), Value(std::string("install"))}};
  Value found;
  // Only an ok status counts as found; any other status falls through to the add.
  if (security::item_copy_matching(marker, &found) == security::status::ok) {
    say("keychain: install marker kept from an earlier install");
    return;
  }
  Dict add = marker;
  // The stored data is the single byte '1'.
  add.set(std::string(security::kc::value_data), Value(foundation::Bytes{'1'}));
  const auto status = security::item_add(add);
  // A failed add is reported with its numeric status, and the launch goes on.
  say(status == security::status::ok ? std::string("keychain: install marker written")
                                     : "keychain: cannot write the install marker (" + std::to_string(status) + ")");
}

// The runtime reaches these members through the selectors bound in register_classes, not through
// virtual overrides.
class DemoAppDelegate : public ui::Responder {
 public:
  explicit DemoAppDelegate(rt::Class& cls) : ui::Responder(cls) {}

  bool did_finish_launching(rt::Id, Dict options) {
    // The remote-notification launch key is only tested for presence; its value is not read.
    const bool for_notification = options.contains(ui::launch_key::remote_notification);
    say(std::string("launched") + (for_notification ? " for a notification" : ""));
    note_install();
    if (auto center = notify::Center::current()) {
      // The delegate is set before authorization is requested; without a current centre, neither
      // step happens.
      center->set_delegate(shared_from_this());
      center->request_authorization(notify::alert | notify::badge | notify::sound,
                                    [](bool granted, std::optional<foundation::Error>) {
                                      // The authorization error is ignored; only whether access
                                      // was granted is printed.
                                      say(std::string("notifications allowed: ") + (granted ? "true" : "false"));
                                    });
    }
    // Registration is asked for whether or not a centre exists; its outcome arrives through
    // did_register or did_fail_to_register.
    ui::Application::shared()->register_for_remote_notifications();
    return true;
  }
  void set_window(std::shared_ptr<ui::Window> window) { window_ = std::move(window); }
  void did_become_active(rt::Id) { say("active"); }
  void will_resign_active(rt::Id) { say("inactive"); }
  void did_enter_background(rt::Id) { say("in the background"); }
  void will_enter_foreground(rt::Id) { say("entering the foreground"); }
  void will_terminate(rt::Id) { say("terminating"); }

  void did_register(rt::Id, foundation::Bytes token) {
    say("device token " + hex(token) + " (" + std::to_string(token.size()) + " bytes)");
  }
  void did_fail_to_register(rt::Id, foundation::Error error) {
    // Only the error's code is printed, not its description.
    say("remote notifications failed: " + std::to_string(error.code));
  }
  // Below iOS 10, a push in front reaches the application delegate.
  void did_receive_remote_notification(rt::Id, Dict payload) { say("push received: " + alert_text(payload)); }
  void did_receive_remote_notification_fetch(rt::Id, Dict payload,
                                             std::function<void(ui::BackgroundFetchResult)> completion) {
    say("push received: " + alert_text(payload));
    // A given completion is always answered with no_data.
    if (completion) completion(ui::BackgroundFetchResult::no_data);
  }

  // The notification centre's delegate.
  void will_present(rt::Id, notify::Notification notification, notify::PresentCompletion completion) {
    say("push in front: " + alert_text(notification.request.content.user_info));
    // A notification in front is presented with alert, badge and sound.
    if (completion) completion(notify::alert | notify::badge | notify::sound);
  }
  void did_receive(rt::Id, rt::Id response, std::function<void()> completion) {
    // A response that is not a notify::Response prints nothing, but the completion is still called
    // below.
    if (auto* r = dynamic_cast<notify::Response*>(response.get())) {
      say("notification tapped: " + r->action_identifier);
      // Only a string "targetUrl" is opened, and only while the web screen still exists.
      if (const std::string* target = r->notification.request.content.user_info.get("targetUrl").string()) {
        say("opening " + *target);
        if (auto s = screen().lock()) s->open(*target);
      }
    }
    if (completion) completion();
  }

 private:
  std::shared_ptr<ui::Window> window_;
};

void register_classes() {
  // The class is defined under the name that demo_app_image gives as delegate_class, with
  // UIResponder as its superclass and both delegate protocols, and each selector is bound to the
  // member that answers it.
  rt::ClassBuilder<DemoAppDelegate>("DemoAppDelegate", "UIResponder")
      .protocols({"UIApplicationDelegate", "UNUserNotificationCenterDelegate"})
      .method(ui::sel::did_finish_launching, &DemoAppDelegate::did_finish_launching)
      .method(ui::sel::set_window, &DemoAppDelegate::set_window)
      .method(ui::sel::did_become_active, &DemoAppDelegate::did_become_active)
      .method(ui::sel::will_resign_active, &DemoAppDelegate::will_resign_active)
      .method(ui::sel::did_enter_background, &DemoAppDelegate::did_enter_background)
      .method(ui::sel::will_enter_foreground, &DemoAppDelegate::will_enter_foreground)
      .method(ui::sel::will_terminate, &DemoAppDelegate::will_terminate)
      .method(ui::sel::did_register_for_remote_notifications, &DemoAppDelegate::did_register)
      .method(ui::sel::did_fail_to_register_for_remote_notifications, &DemoAppDelegate::did_fail_to_register)
      .method(ui::sel::did_receive_remote_notification, &DemoAppDelegate::did_receive_remote_notification)
      .method(ui::sel::did_receive_remote_notification_fetch, &DemoAppDelegate::did_receive_remote_notification_fetch)
      .method(notify::sel::will_present, &DemoAppDelegate::will_present)
      .method(notify::sel::did_receive, &DemoAppDelegate::did_receive)
      .define();
}

void define_storyboards() {
  // The initial controller is a navigation controller around a new WebScreen, which screen()
  // records so that a tapped notification can open its target there; the storyboard has no other
  // scenes.
  ui::Storyboard::define("Main", {.initial =
                                      [](ui::Storyboard&) {
                                        auto web_screen = std::make_shared<WebScreen>();
                                        web_screen->title = "Intranet";
                                        screen() = web_screen;
                                        return std::make_shared<ui::NavigationController>(web_screen);
                                      },
                                  .scenes = {}});
}

}  // namespace

// The image names the delegate class and passes register_classes and define_storyboards as
// functions for the simulator to call.
platform::sim::AppImage demo_app_image() {
  platform::sim::AppImage image;
  image.delegate_class = "DemoAppDelegate";
  image.register_classes = register_classes;
  image.define_storyboards = define_storyboards;
  return image;
}

}  // namespace appsim
