// The composition root: the delegate and screen classes registered with the
// runtime, the "Main" storyboard defined in code, the load hooks and the
// simulator's entry point.
#include "app/composition.h"

#include <memory>

#include "analytics/facade/davidovivove.h"
#include "app/app_delegate.h"
#include "app/strings.h"
#include "app/view_controller.h"
#include "core/app/app.h"
#include "core/diagnostics/diagnostics.h"
#include "crash/reports/divavozovid.h"
#include "identity/instance_id.h"
#include "kits/host/divivi.h"
#include "platform/ui/application.h"
#include "platform/ui/view_controller.h"
#include "platform/web/legacy_web_view.h"
#include "push/startup/wiring.h"

namespace app {

namespace rt = platform::rt;
namespace ui = platform::ui;
namespace web = platform::web;

namespace {

// Selectors the delegate implements that the ui module does not declare.
inline const rt::Sel<std::shared_ptr<ui::Window>()> window_getter{"window"};
// Registered below as the delegate's "init", which answers with the delegate's own shared pointer
// instead of making a new object.
inline const rt::Sel<rt::Id()> init{"init"};

// The root, the web view and the connection-lost view all take this frame and overlap exactly; the
// reload button and the spinner are placed inside it.
constexpr ui::Rect kScreen{0, 0, 375, 812};

// The scene builder for "ViewController". It finds the class through the runtime by name, so
// register_runtime_classes must have run before the storyboard instantiates the scene; it returns
// null when the class is missing or its instance is not a ViewController.
std::shared_ptr<ViewController> make_screen(ui::Storyboard&) {
  rt::Class* cls = rt::Runtime::shared().find("ViewController");
  if (!cls) return nullptr;
  // Because register_runtime_classes keeps an existing registration, the class found under this
  // name may create another type; the cast turns that case into null.
  auto screen = std::dynamic_pointer_cast<ViewController>(cls->create());
  if (!screen) return nullptr;

  auto root = std::make_shared<ui::View>(kScreen);
  screen->webView = web::LegacyWebView::make(kScreen);
  screen->webView->accessibility_identifier = std::string(view_id::web_view);
  screen->webView->set_delegate(screen);
  screen->connectionLostView = std::make_shared<ui::View>(kScreen);
  screen->connectionLostView->accessibility_identifier = std::string(view_id::connection_lost);
  // Centred across the width: 137 + 100/2 = 187, against 375/2 = 187.5.
  auto reload = std::make_shared<ui::Button>(ui::Rect{137, 380, 100, 44});
  reload->accessibility_identifier = std::string(view_id::reload_button);
  reload->title = "Reload";
  // The button lives in the screen's own view tree. Capturing the shared pointer would keep the
  // screen alive through its own button. With the weak pointer, a tap after the screen is gone
  // does nothing.
  std::weak_ptr<ViewController> weak = screen;
  reload->add_target(screen.get(), ui::ControlEvent::touch_up_inside, [weak] {
    if (auto s = weak.lock()) s->reloadButtonAction();
  });
  // The button is a subview of connectionLostView, not of root, so it moves and hides together
  // with that view.
  screen->connectionLostView->add_subview(reload);
  // Centred in the same column as the button: 177 + 20/2 = 187.
  screen->activityIndicatorView = std::make_shared<ui::ActivityIndicatorView>(ui::Rect{177, 396, 20, 20});
  screen->activityIndicatorView->accessibility_identifier = std::string(view_id::activity_indicator);
  root->add_subview(screen->webView);
  root->add_subview(screen->connectionLostView);
  root->add_subview(screen->activityIndicatorView);
  // The root view is handed over only after every outlet and the button's target are set.
  screen->setStoryboardView(root);
  return screen;
}

}  // namespace

// Registers the libraries' classes first and then the app's two classes. Each app class is defined
// only when the runtime has no class of that name yet, so a second call leaves the earlier
// definitions in place.
void register_runtime_classes() {
  core::register_runtime_classes();
  core::prepare_configure();
  analytics::register_runtime_classes();
  crash::register_runtime_classes();
  auto& runtime = rt::Runtime::shared();
  if (!runtime.find(delegate_class)) {
    // Maps each selector to a member. The "window" getter and setter go to the field, launch and
    // user activity go to their members, and all five lifecycle selectors go to the empty
    // lifecycle.
    rt::ClassBuilder<AppDelegate>(std::string(delegate_class), "UIResponder")
        .protocols({"UIApplicationDelegate"})
        .method(window_getter, [](AppDelegate& self) { return self.window; })
        .method(ui::sel::set_window,
                [](AppDelegate& self, std::shared_ptr<ui::Window> window) { self.window = std::move(window); })
        .method(init, [](AppDelegate& self) -> rt::Id { return self.shared_from_this(); })
        .method(ui::sel::did_finish_launching, &AppDelegate::didFinishLaunching)
        .method(ui::sel::continue_user_activity, &AppDelegate::continueUserActivity)
        .method(ui::sel::will_resign_active, &AppDelegate::lifecycle)
        .method(ui::sel::did_enter_background, &AppDelegate::lifecycle)
        .method(ui::sel::will_enter_foreground, &AppDelegate::lifecycle)
        .method(ui::sel::did_become_active, &AppDelegate::lifecycle)
        .method(ui::sel::will_terminate, &AppDelegate::lifecycle)
        .define();
  }
  // Declares the web-view delegate protocols without adding methods here.
  if (!runtime.find("ViewController")) {
    rt::ClassBuilder<ViewController>("ViewController", "UIViewController")
        .protocols({"WKNavigationDelegate", "WKUIDelegate", "UIWebViewDelegate"})
        .define();
  }
}

// The initial controller wraps the scene in a navigation controller. When instantiate returns
// null, initial also returns null instead of an empty navigation controller.
void define_storyboards() {
  ui::Storyboard::define(std::string(Strings::Storyboard::Main),
                         {.initial =
                              [](ui::Storyboard& board) -> std::shared_ptr<ui::ViewController> {
                                auto root = board.instantiate(Strings::ViewController::Identifier);
                                if (!root) return nullptr;
                                return std::make_shared<ui::NavigationController>(root);
                              },
                          .scenes = {{std::string(Strings::ViewController::Identifier), make_screen}}});
}

// The vector is a function-local static, built once, so the returned span stays valid after the
// call.
std::span<const rt::LoadHook> load_hooks() {
  // The program's order; hooks of the subsystems not built yet are absent.
  static const std::vector<rt::LoadHook> hooks{analytics::kConnectorLoadHook, kits::kDiviviLoadHook,
                                               core::kDiagnosticsLoadHook,
                                               identity::kInstanceIDLoadHook,   analytics::kAnalyticsLoadHook,
                                               analytics::kMeasurementLoadHook, analytics::kScreenClassNameLoadHook,
                                               push::kReravirorLoadHook};
  return hooks;
}

// Classes and storyboards are set up before application_main. delegate_class names the class
// registered just above, and the hooks span points into the static table.
int main(int argc, char** argv) {
  register_runtime_classes();
  define_storyboards();
  ui::MainOptions options;
  options.delegate_class = delegate_class;
  options.load_hooks = load_hooks();
  return ui::application_main(argc, argv, options);
}

}  // namespace app
