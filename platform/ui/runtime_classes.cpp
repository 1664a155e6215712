// The ui module's runtime classes, registered when absent, with bridges from
// selectors to the C++ members.
#include "platform/runtime/runtime.h"
#include "platform/ui/application.h"
#include "platform/ui/view_controller.h"

namespace platform::ui {

namespace {

constexpr std::string_view kImage = "UIKitCore";

// Looks the name up in the shared runtime first and returns without defining when a class of that
// name is already registered, so an existing class keeps its own definition and a second call of
// register_runtime_classes changes nothing.
void define_if_absent(rt::ClassDefinition definition) {
  if (rt::Runtime::shared().find(definition.name)) return;
  rt::Runtime::shared().define(std::move(definition));
}

// Fills only the name, the superclass name, the image and the instance size; the factory and the
// method tables stay empty until the caller sets them.
rt::ClassDefinition plain(std::string name, std::string super, std::size_t size) {
  rt::ClassDefinition d;
  d.name = std::move(name);
  d.superclass = std::move(super);
  d.image = std::string(kImage);
  d.instance_size = size;
  return d;
}

template <class T, class... Extra>
rt::ClassDefinition with_factory(rt::ClassDefinition d, Extra... extra) {
  // The extra arguments are captured by value and passed after the class to T's constructor on
  // each creation; for "UINavigationController" that is (cls, nullptr), so the controller starts
  // with an empty stack.
  d.factory = [extra...](rt::Class& cls) -> rt::Id { return std::make_shared<T>(cls, extra...); };
  return d;
}

template <class T, class R, class... A, class F>
std::pair<rt::SelId, rt::Imp> bridge(const rt::Sel<R(A...)>& s, F fn) {
  // The implementation is keyed by the selector's id and has the selector's own signature; the
  // receiver is downcast with dynamic_cast to a reference, which throws std::bad_cast when the
  // object is not a T, and the arguments are forwarded unchanged to fn.
  return {s.id, rt::Imp::make(s, [fn](rt::Object& self, A... args) -> R {
            return fn(dynamic_cast<T&>(self), std::forward<A>(args)...);
          })};
}

}  // namespace

void register_runtime_classes() {
  // In this sequence each superclass is defined before its subclasses: "UIResponder" first, then
  // the classes built on it and on "UIViewController".
  define_if_absent(plain("UIResponder", "NSObject", sizeof(Responder)));

  rt::ClassDefinition app = plain("UIApplication", "UIResponder", sizeof(Application));
  app.factory = [](rt::Class& cls) -> rt::Id { return std::make_shared<Application>(cls); };
  // These entries call the *_original members, so the runtime table holds the base behaviour under
  // "setDelegate:" and "setApplicationIconBadgeNumber:".
  app.methods = {
      bridge<Application>(sel::set_delegate, [](Application& a, rt::Id d) { a.set_delegate_original(std::move(d)); }),
      bridge<Application>(sel::set_badge, [](Application& a, std::int64_t n) { a.set_badge_original(n); }),
  };
  app.class_methods = {
      {sel::shared_application.id, rt::Imp::make(sel::shared_application, [](rt::Class&) -> rt::Id {
         // Returns null while no shared application is set.
         Application* shared = Application::shared();
         return shared ? shared->self_id() : nullptr;
       })},
  };
  define_if_absent(std::move(app));

  rt::ClassDefinition vc = plain("UIViewController", "UIResponder", sizeof(ViewController));
  vc.factory = [](rt::Class& cls) -> rt::Id { return std::make_shared<ViewController>(cls); };
  // Only "UIViewController" gets the appearance bridges; each forwards the animated flag unchanged
  // to the matching ViewController member.
  vc.methods = {
      bridge<ViewController>(sel::view_did_load, [](ViewController& v) { v.view_did_load(); }),
      bridge<ViewController>(sel::view_will_appear, [](ViewController& v, bool a) { v.view_will_appear(a); }),
      bridge<ViewController>(sel::view_did_appear, [](ViewController& v, bool a) { v.view_did_appear(a); }),
      bridge<ViewController>(sel::view_will_disappear, [](ViewController& v, bool a) { v.view_will_disappear(a); }),
      bridge<ViewController>(sel::view_did_disappear, [](ViewController& v, bool a) { v.view_did_disappear(a); }),
  };
  define_if_absent(std::move(vc));

  // Creation by name gives the C++ type of each class.
  define_if_absent(with_factory<NavigationController>(
      plain("UINavigationController", "UIViewController", sizeof(NavigationController)), nullptr));
  define_if_absent(with_factory<TabBarController>(plain("UITabBarController", "UIViewController", sizeof(TabBarController))));
  define_if_absent(
      with_factory<PageViewController>(plain("UIPageViewController", "UIViewController", sizeof(PageViewController))));
  define_if_absent(with_factory<AlertController>(plain("UIAlertController", "UIViewController", sizeof(AlertController))));
  define_if_absent(with_factory<Window>(plain("UIWindow", "UIResponder", sizeof(Window))));
  define_if_absent(with_factory<AlertView>(plain("UIAlertView", "UIResponder", sizeof(AlertView))));

  rt::ClassDefinition activity = plain("NSUserActivity", "NSObject", sizeof(UserActivity));
  // Overrides the image that plain set, since this class belongs to "Foundation" rather than the
  // ui image.
  activity.image = "Foundation";
  activity.factory = [](rt::Class& cls) -> rt::Id { return std::make_shared<UserActivity>(cls); };
  // The getters return copies of the activity's activity_type and webpage_url fields.
  activity.methods = {
      bridge<UserActivity>(sel::activity_type, [](UserActivity& a) { return a.activity_type; }),
      bridge<UserActivity>(sel::webpage_url, [](UserActivity& a) { return a.webpage_url; }),
  };
  define_if_absent(std::move(activity));
}

}  // namespace platform::ui
