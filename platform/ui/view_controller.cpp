// View controllers: loading the view, appearance calls, presentation and
// dismissal; navigation, tab bar and page controllers; alert controllers and
// legacy alert views.
#include "platform/ui/view_controller.h"

#include <algorithm>

#include "platform/base/thread_safety.h"
#include "platform/foundation/console.h"
#include "platform/runtime/runtime.h"
#include "platform/ui/application.h"
#include "platform/ui/internal.h"
#include "platform/ui/main_thread.h"

namespace platform::ui {

// ---- ViewController ----

ViewController::ViewController() : ViewController(runtime_class("UIViewController")) {}
ViewController::ViewController(rt::Class& cls) : Responder(cls) {}

// The default view is a plain empty View.
void ViewController::load_view() { view_ = std::make_shared<View>(); }

// Loads lazily, once per controller: the view is created and viewDidLoad is sent only while view_
// is null.
View& ViewController::view() {
  check_main_thread("-[UIViewController view]");
  if (!view_) {
    load_view();
    // Covers a load_view that left no view, so the returned reference always refers to a view.
    if (!view_) view_ = std::make_shared<View>();
    // Sent through the runtime rather than called directly, so an exchanged implementation of
    // viewDidLoad runs too.
    rt::send(*this, sel::view_did_load);
    view_did_layout_subviews();
  }
  return *view_;
}

NavigationController* ViewController::navigation_controller() const {
  // Starts at the parent, so a navigation controller never finds itself; the nearest navigation
  // ancestor wins.
  for (ViewController* p = parent_; p; p = p->parent_) {
    if (auto* nav = dynamic_cast<NavigationController*>(p)) return nav;
  }
  return nullptr;
}

void ViewController::begin_appearance(bool appearing, bool animated) {
  if (appearing) {
    // Loads the view before viewWillAppear, so the callback always has a view.
    view();
    rt::send(*this, sel::view_will_appear, animated);
  } else {
    rt::send(*this, sel::view_will_disappear, animated);
    // appeared_ is cleared as disappearance begins, so is_appeared is already false during
    // viewWillDisappear's callers further down.
    appeared_ = false;
  }
  // Parents run before children, and only the children that visible_children returns, each with
  // the same flags.
  for (ViewController* child : visible_children()) child->begin_appearance(appearing, animated);
}

void ViewController::end_appearance(bool appearing, bool animated) {
  if (appearing) {
    // Set before viewDidAppear, so is_appeared is true inside that callback.
    appeared_ = true;
    rt::send(*this, sel::view_did_appear, animated);
    view_did_layout_subviews();
  } else {
    rt::send(*this, sel::view_did_disappear, animated);
    view_did_layout_subviews();
  }
  for (ViewController* child : visible_children()) child->end_appearance(appearing, animated);
}

void ViewController::present(std::shared_ptr<ViewController> controller, bool animated,
                             std::function<void()> completion) {
  check_main_thread("-[UIViewController presentViewController:animated:completion:]");
  // A null controller is ignored and its completion never runs.
  if (!controller) return;
  if (presented_) {
    // Already presenting: refused with a log line; the completion never runs.
    foundation::console::log_line("[platform] present refused: " + std::string(isa().name()) +
                                  " is already presenting " + std::string(presented_->isa().name()));
    return;
  }
  // Refuses a controller that already has a presenter, and a controller presenting itself.
  if (controller->presenting_ || controller.get() == this) {
    foundation::console::log_line("[platform] present refused: " + std::string(controller->isa().name()) +
                                  " is already presented");
    return;
  }
  // Links both ways: this presents controller and controller records this as its presenter.
  presented_ = controller;
  controller->presenting_ = this;
  controller->being_presented_ = true;
  bool on_screen = appeared_;
  // Off screen only the links are set; on screen the order is new will-appear, this
  // will-disappear, this did-disappear, new did-appear.
  if (on_screen) {
    controller->begin_appearance(true, animated);
    begin_appearance(false, animated);
    end_appearance(false, animated);
    controller->end_appearance(true, animated);
  }
  // being_presented_ stays true until the next main-queue turn, when the completion runs; the
  // capture keeps the presented controller alive until then.
  detail::next_turn([controller, completion = std::move(completion)] {
    controller->being_presented_ = false;
    if (completion) completion();
  });
}

void ViewController::dismiss(bool animated, std::function<void()> completion) {
  check_main_thread("-[UIViewController dismissViewControllerAnimated:completion:]");
  // With A presenting B presenting C: B.dismiss gives presenter B and dismisses C, not B;
  // C.dismiss also gives presenter B, since C presents nothing.
  ViewController* presenter = presented_ ? this : presenting_;
  if (!presenter || !presenter->presented_) {
    // With nothing to dismiss the completion still runs, on the next turn.
    detail::next_turn(std::move(completion));
    return;
  }
  // Whatever the dismissed controller presents in turn goes with it; the top
  // of that chain is the one on screen.
  std::vector<std::shared_ptr<ViewController>> chain{std::move(presenter->presented_)};
  while (chain.back()->presented_) chain.push_back(chain.back()->presented_);
  // With A presenting B presenting C and A.dismiss, the chain is [B, C]; C, the top, disappears
  // and A reappears, while B gets no appearance calls.
  ViewController& top = *chain.back();
  if (top.appeared_) {
    top.begin_appearance(false, animated);
    presenter->begin_appearance(true, animated);
    top.end_appearance(false, animated);
    presenter->end_appearance(true, animated);
  }
  // The presenter's own link was already moved out into the chain; here every member's links are
  // cleared so none still points at the others.
  for (auto& c : chain) {
    c->presented_.reset();
    c->presenting_ = nullptr;
    c->being_presented_ = false;
  }
  // Capturing the chain keeps the dismissed controllers alive until the completion has run on the
  // next turn.
  detail::next_turn([chain = std::move(chain), completion = std::move(completion)] {
    if (completion) completion();
  });
}

// ---- NavigationController ----

NavigationController::NavigationController(std::shared_ptr<ViewController> root)
    : NavigationController(runtime_class("UINavigationController"), std::move(root)) {}

NavigationController::NavigationController(rt::Class& cls, std::shared_ptr<ViewController> root)
    : ViewController(cls) {
  // A null root leaves the stack empty.
  if (root) {
    adopt(*root);
    stack_.push_back(std::move(root));
  }
}

std::vector<ViewController*> NavigationController::visible_children() const {
  // Only the top controller of the stack gets appearance calls forwarded.
  if (ViewController* t = top()) return {t};
  return {};
}

ViewController* NavigationController::visible() const {
  ViewController* t = top();
  // Goes one level only: what the top presents, not what that presents in turn.
  if (t && t->presented()) return t->presented();
  return t;
}

// Every controller of the new stack is adopted again, including ones already in the old stack;
// only those absent from the new stack are released.
void NavigationController::replace_stack(std::vector<std::shared_ptr<ViewController>> stack, bool animated) {
  std::shared_ptr<ViewController> old_top = stack_.empty() ? nullptr : stack_.back();
  std::shared_ptr<ViewController> new_top = stack.empty() ? nullptr : stack.back();
  for (auto& c : stack_) {
    if (std::find(stack.begin(), stack.end(), c) == stack.end()) release(*c);
  }
  for (auto& c : stack) adopt(*c);
  stack_ = std::move(stack);
  // No appearance calls when this controller is not on screen or the top is unchanged; e.g.
  // pushing B onto [A] makes B will-appear, A will-disappear, A did-disappear, then B did-appear.
  if (!is_appeared() || old_top == new_top) return;
  if (new_top) new_top->begin_appearance(true, animated);
  if (old_top) old_top->begin_appearance(false, animated);
  if (old_top) old_top->end_appearance(false, animated);
  if (new_top) new_top->end_appearance(true, animated);
}

void NavigationController::push(std::shared_ptr<ViewController> controller, bool animated) {
  check_main_thread("-[UINavigationController pushViewController:animated:]");
  // A null controller or one already on the stack is ignored.
  if (!controller || std::find(stack_.begin(), stack_.end(), controller) != stack_.end()) return;
  auto stack = stack_;
  stack.push_back(std::move(controller));
  replace_stack(std::move(stack), animated);
}

std::shared_ptr<ViewController> NavigationController::pop(bool animated) {
  check_main_thread("-[UINavigationController popViewControllerAnimated:]");
  // The root is never popped: with one controller or none this returns null and changes nothing.
  if (stack_.size() < 2) return nullptr;
  auto stack = stack_;
  std::shared_ptr<ViewController> gone = stack.back();
  stack.pop_back();
  replace_stack(std::move(stack), animated);
  return gone;
}

void NavigationController::pop_to(ViewController& controller, bool animated) {
  check_main_thread("-[UINavigationController popToViewController:animated:]");
  auto it = std::find_if(stack_.begin(), stack_.end(), [&](const auto& c) { return c.get() == &controller; });
  if (it == stack_.end()) return;
  // The target is kept as the new top; popping to the current top gives the same stack and so no
  // appearance calls.
  replace_stack(std::vector<std::shared_ptr<ViewController>>(stack_.begin(), it + 1), animated);
}

void NavigationController::set_view_controllers(std::vector<std::shared_ptr<ViewController>> controllers,
                                                 bool animated) {
  check_main_thread("-[UINavigationController setViewControllers:animated:]");
  // Null entries are dropped before the stack is replaced.
  std::erase(controllers, nullptr);
  replace_stack(std::move(controllers), animated);
}

// ---- TabBarController, PageViewController ----

TabBarController::TabBarController() : ViewController(runtime_class("UITabBarController")) {}

void TabBarController::set_view_controllers(std::vector<std::shared_ptr<ViewController>> controllers) {
  tabs_ = std::move(controllers);
  for (auto& c : tabs_) adopt(*c);
  // Selection returns to the first tab on every call.
  selected_ = 0;
}

// Null for an empty list or an index past the end.
ViewController* TabBarController::selected() const { return selected_ < tabs_.size() ? tabs_[selected_].get() : nullptr; }

std::vector<ViewController*> TabBarController::visible_children() const {
  if (ViewController* s = selected()) return {s};
  return {};
}

PageViewController::PageViewController() : ViewController(runtime_class("UIPageViewController")) {}

void PageViewController::set_view_controllers(std::vector<std::shared_ptr<ViewController>> controllers) {
  pages_ = std::move(controllers);
  for (auto& c : pages_) adopt(*c);
}

std::vector<ViewController*> PageViewController::visible_children() const {
  std::vector<ViewController*> out;
  // Every page counts as visible, so each receives the appearance calls.
  for (auto& p : pages_) out.push_back(p.get());
  return out;
}

// ---- Alerts ----

std::shared_ptr<AlertController> AlertController::make(std::optional<std::string> title,
                                                       std::optional<std::string> message, int style) {
  return std::make_shared<AlertController>(std::move(title), std::move(message), style);
}

AlertController::AlertController(std::optional<std::string> t, std::optional<std::string> m, int style)
    : ViewController(runtime_class("UIAlertController")), message(std::move(m)), preferred_style(style) {
  // The title is set only when given; the message and style are stored either way.
  if (t) title = *t;
}

void AlertController::tap(std::size_t index) {
  // An index past the end is ignored.
  if (index >= actions_.size()) return;
  // Copied, so the handler still has its action after the alert is dismissed.
  AlertAction action = actions_[index];
  // The handler runs through dismiss's completion, on the next main-queue turn after the alert has
  // left the screen.
  dismiss(true, [action] {
    if (action.handler) action.handler(action);
  });
}

AlertView::AlertView(std::string t, std::string m, std::weak_ptr<AlertViewDelegate> delegate,
                     std::optional<std::string> cancel_title, std::vector<std::string> other_titles)
    : View(runtime_class("UIAlertView")) {
  init(std::move(t), std::move(m), std::move(delegate), std::move(cancel_title), std::move(other_titles));
}

// Used by the runtime factory; title, message, delegate and buttons stay empty until init.
AlertView::AlertView(rt::Class& cls) : View(cls) {}

// Rebuilds the buttons from scratch: cancel "Cancel" with others ["OK"] gives ["Cancel", "OK"] and
// cancel index 0; without a cancel title "OK" is at 0 and the cancel index is -1.
void AlertView::init(std::string t, std::string m, std::weak_ptr<AlertViewDelegate> delegate,
                     std::optional<std::string> cancel_title, std::vector<std::string> other_titles) {
  title = std::move(t);
  message = std::move(m);
  delegate_ = std::move(delegate);
  buttons_.clear();
  cancel_index_ = -1;
  if (cancel_title) {
    cancel_index_ = 0;
    buttons_.push_back(std::move(*cancel_title));
  }
  for (auto& o : other_titles) buttons_.push_back(std::move(o));
}

int AlertView::add_button(std::string button) {
  buttons_.push_back(std::move(button));
  // Returns the index of the new button, i.e. the previous count.
  return static_cast<int>(buttons_.size()) - 1;
}

void AlertView::show() {
  check_main_thread("-[UIAlertView show]");
  // A second show is ignored, so the alert is registered with the application only once.
  if (visible_) return;
  visible_ = true;
  if (Application* app = Application::shared()) {
    app->add_alert_view(std::static_pointer_cast<AlertView>(shared_from_this()));
  }
}

std::string AlertView::button_title(int index) const {
  // Out-of-range indices, negatives included, give an empty string.
  return index >= 0 && index < number_of_buttons() ? buttons_[static_cast<std::size_t>(index)] : std::string();
}

void AlertView::tap(int index) {
  // Taps on a hidden alert or with an out-of-range index are ignored.
  if (!visible_ || index < 0 || index >= number_of_buttons()) return;
  // Cleared at once, so a second tap before the next turn is ignored.
  visible_ = false;
  auto self = std::static_pointer_cast<AlertView>(shared_from_this());
  // On the next turn: clickedButton, removal from the application, then didDismiss; the weak
  // delegate is locked again for each call, so a delegate released in between gets no further
  // call.
  detail::next_turn([self, index] {
    if (auto d = self->delegate_.lock()) d->clicked_button(*self, index);
    if (Application* app = Application::shared()) app->remove_alert_view(self.get());
    if (auto d = self->delegate_.lock()) d->did_dismiss(*self, index);
  });
}

// ---- Storyboard ----

void Storyboard::define(std::string name, Definition definition) {
  // Redefining a name replaces the earlier definition.
  detail::state().update([&](detail::State& s) { s.storyboards[std::move(name)] = std::move(definition); });
}

std::shared_ptr<Storyboard> Storyboard::named(std::string_view name) {
  // Each call builds a new Storyboard holding a copy of the definition; an undefined name gives
  // null.
  return detail::state().update([name](const detail::State& s) -> std::shared_ptr<Storyboard> {
    auto it = s.storyboards.find(name);
    if (it == s.storyboards.end()) return nullptr;
    return std::make_shared<Storyboard>(std::string(name), it->second);
  });
}

std::shared_ptr<ViewController> Storyboard::adopt(std::shared_ptr<ViewController> controller) {
  // The controller shares ownership of this storyboard, which must itself be held by a shared
  // pointer, as named returns it.
  if (controller) controller->storyboard_ = shared_from_this();
  return controller;
}

std::shared_ptr<ViewController> Storyboard::instantiate_initial() {
  // Null when the definition has no initial scene.
  if (!definition_.initial) return nullptr;
  return adopt(definition_.initial(*this));
}

std::shared_ptr<ViewController> Storyboard::instantiate(std::string_view identifier) {
  auto it = definition_.scenes.find(std::string(identifier));
  // Null for an unknown identifier and for an identifier whose scene factory is empty.
  if (it == definition_.scenes.end() || !it->second) return nullptr;
  return adopt(it->second(*this));
}

}  // namespace platform::ui
