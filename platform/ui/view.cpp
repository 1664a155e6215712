// Views: the subview tree, controls and their targets, the activity
// indicator, bar button items, and windows with their root controller and key
// state.
#include "platform/ui/view.h"

#include <algorithm>

#include "platform/os/profile.h"
#include "platform/runtime/runtime.h"
#include "platform/ui/application.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/view_controller.h"

namespace platform::ui {

// Falls back in order: the named class, then "UIResponder", then "NSObject"; e.g. an unregistered
// "UIWindow" yields the "UIResponder" class.
rt::Class& runtime_class(std::string_view name) {
  auto& runtime = rt::Runtime::shared();
  if (rt::Class* cls = runtime.find(name)) return *cls;
  if (rt::Class* cls = runtime.find("UIResponder")) return *cls;
  return *runtime.find("NSObject");
}

View::View() : View(runtime_class("UIResponder"), {}) {}
View::View(Rect r) : View(runtime_class("UIResponder"), r) {}
View::View(rt::Class& cls, Rect r) : Responder(cls), frame(r) {}

// A view added again to its own parent is detached and pushed back, so it moves to the end of
// subviews.
void View::add_subview(std::shared_ptr<View> view) {
  check_main_thread("-[UIView addSubview:]");
  // A view cannot hold itself or one of its ancestors: the tree would become a cycle.
  if (!view || is_descendant_of(*view)) return;
  // Detaching first keeps the view in exactly one parent's list.
  view->detach_from_superview();
  view->superview_ = this;
  subviews_.push_back(std::move(view));
}

void View::remove_from_superview() {
  check_main_thread("-[UIView removeFromSuperview]");
  detach_from_superview();
}

// The parent owns its children through shared pointers while the child keeps only a raw back
// pointer; clearing it first makes a second call return early.
void View::detach_from_superview() {
  View* parent = std::exchange(superview_, nullptr);
  if (!parent) return;
  // Keep this view alive while it leaves its parent's list.
  auto self = std::static_pointer_cast<View>(shared_from_this());
  std::erase_if(parent->subviews_, [this](const std::shared_ptr<View>& v) { return v.get() == this; });
}

// Walks to the root of the tree and returns it only when that root is a Window; a view in a
// detached tree gives null, and a window returns itself.
Window* View::window() const {
  const View* v = this;
  while (v->superview_) v = v->superview_;
  return const_cast<Window*>(dynamic_cast<const Window*>(v));
}

bool View::is_descendant_of(const View& other) const {
  // Starts at this view, so a view counts as a descendant of itself.
  for (const View* v = this; v; v = v->superview_) {
    if (v == &other) return true;
  }
  return false;
}

void Control::add_target(const void* owner, ControlEvent event, std::function<void()> action) {
  // Duplicates are kept, so the same action registered twice runs twice.
  targets_.push_back({owner, event, std::move(action)});
}

void Control::send_actions(ControlEvent event) {
  // A disabled control runs no actions at all.
  if (!enabled) return;
  // Iterates over a copy, so targets added by an action during the run do not join this pass.
  auto targets = targets_;
  for (auto& t : targets) {
    if (t.event == event && t.action) t.action();
  }
}

void ActivityIndicatorView::start_animating() {
  animating_ = true;
  hidden = false;
}

void ActivityIndicatorView::stop_animating() {
  animating_ = false;
  // Hidden only when hides_when_stopped is set; otherwise the view stays as it is.
  if (hides_when_stopped) hidden = true;
}

std::shared_ptr<BarButtonItem> BarButtonItem::system(int item, const void* owner, std::function<void()> action) {
  auto b = std::make_shared<BarButtonItem>();
  b->system_item = item;
  b->owner = owner;
  b->action = std::move(action);
  return b;
}

// system_item stays -1 and no action is set, so tap does nothing.
std::shared_ptr<BarButtonItem> BarButtonItem::custom(std::shared_ptr<View> view) {
  auto b = std::make_shared<BarButtonItem>();
  b->custom_view = std::move(view);
  return b;
}

// ---- Window ----

Window::Window() : Window(Rect{0, 0, os::profile().screen_width, os::profile().screen_height}) {}
Window::Window(Rect r) : View(runtime_class("UIWindow"), r) {}
Window::Window(rt::Class& cls) : View(cls, Rect{0, 0, os::profile().screen_width, os::profile().screen_height}) {}

// On a window not yet visible the root is only stored; make_key_and_visible later loads it and
// runs its appearance calls.
void Window::set_root_view_controller(std::shared_ptr<ViewController> root) {
  check_main_thread("-[UIWindow setRootViewController:]");
  // The same controller again is ignored, so no appearance calls repeat.
  if (root == root_) return;
  std::shared_ptr<ViewController> old = std::exchange(root_, std::move(root));
  if (!visible_) return;
  // Loads the new root's view before any appearance call.
  if (root_) root_->view();
  // The old root gets disappearance calls only if it had appeared; the order is old
  // will-disappear, new will-appear, old did-disappear, new did-appear.
  bool old_on_screen = old && old->is_appeared();
  if (old_on_screen) old->begin_appearance(false, false);
  if (root_) root_->begin_appearance(true, false);
  if (old_on_screen) old->end_appearance(false, false);
  if (root_) root_->end_appearance(true, false);
}

void Window::make_key_and_visible() {
  check_main_thread("-[UIWindow makeKeyAndVisible]");
  Application* app = Application::shared();
  // Without a shared application the window is neither registered nor key but still becomes
  // visible.
  if (app) {
    app->add_window(std::static_pointer_cast<Window>(shared_from_this()));
    app->set_key_window(this);
  }
  // hidden is cleared on every call, while the root's appearance runs only on the first call that
  // makes the window visible.
  hidden = false;
  if (visible_) return;
  visible_ = true;
  if (root_) {
    root_->view();
    root_->begin_appearance(true, false);
    root_->end_appearance(true, false);
  }
}

bool Window::is_key_window() const {
  Application* app = Application::shared();
  // Compared by address against the application's key window; false when there is no application.
  return app && app->key_window() == this;
}

}  // namespace platform::ui
