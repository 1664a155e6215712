// The screen dump: the key window's presentation chain, its view tree walked
// into stable text, and the searches for visible views and controllers.
#include "platform/sim/screen.h"

#include <algorithm>

#include "platform/sim/internal.h"
#include "platform/ui/application.h"
#include "platform/ui/view_controller.h"

namespace platform::sim {

namespace {

// Serves both as the recursion depth limit and as the cap on the presentation chain's length;
// anything deeper is skipped silently.
constexpr int kMaxDepth = 64;  // guards against a cycle in a broken tree

// Yields the one child a container shows (a navigation controller's top, a tab bar controller's
// selected), and nullptr for every other controller, which ends each walk that steps through it.
ui::ViewController* visible_child(ui::ViewController* c) {
  if (auto* nav = dynamic_cast<ui::NavigationController*>(c)) return nav->top();
  if (auto* tab = dynamic_cast<ui::TabBarController*>(c)) return tab->selected();
  return nullptr;
}

// search_controller skips a container's children list, so hidden tabs and controllers below the
// top of a stack are never searched; only the visible child is reached.
bool is_container(ui::ViewController* c) {
  return dynamic_cast<ui::NavigationController*>(c) || dynamic_cast<ui::TabBarController*>(c);
}

// The key window's root, then each presented controller, bottom first.
std::vector<ui::ViewController*> presentation_chain() {
  std::vector<ui::ViewController*> chain;
  ui::Application* app = ui::Application::shared();
  ui::Window* window = app ? app->key_window() : nullptr;
  ui::ViewController* c = window ? window->root_view_controller() : nullptr;
  // Each round appends one controller and moves to what it, or a visible descendant of it,
  // presents; a presentation on top of a presentation joins the chain too.
  while (c && chain.size() < kMaxDepth) {
    chain.push_back(c);
    ui::ViewController* next = nullptr;
    int depth = 0;
    // Descends through visible children until one presents something: with a tab controller whose
    // selected navigation controller's top presents M, d runs tab, then nav, then top, and next
    // becomes M.
    for (ui::ViewController* d = c; d && !next && depth < kMaxDepth; d = visible_child(d), ++depth) {
      next = d->presented();
    }
    c = next;
  }
  return chain;
}

// Depth-first, the view itself is tested before its subviews, so a matching parent wins over its
// children; a hidden view stops the search of its whole subtree.
ui::View* search_view(ui::View& view, const std::function<bool(ui::View&)>& visit, int depth) {
  if (view.hidden || depth > kMaxDepth) return nullptr;
  if (visit(view)) return &view;
  // Later subviews are on top.
  const auto& subviews = view.subviews();
  // Reverse order tests the frontmost sibling first, so an overlapping match on top is the one
  // returned.
  for (auto it = subviews.rbegin(); it != subviews.rend(); ++it) {
    if (ui::View* found = search_view(**it, visit, depth + 1)) return found;
  }
  return nullptr;
}

// Searches the visible child first because its content is in front, then the controller's own
// loaded view, then embedded children of non-containers; each view tree restarts its own depth at
// 0.
ui::View* search_controller(ui::ViewController* c, const std::function<bool(ui::View&)>& visit, int depth) {
  if (!c || depth > kMaxDepth) return nullptr;
  if (ui::ViewController* child = visible_child(c)) {
    if (ui::View* found = search_controller(child, visit, depth + 1)) return found;
  }
  if (c->is_view_loaded()) {
    if (ui::View* found = search_view(c->view(), visit, 0)) return found;
  }
  if (!is_container(c)) {
    for (const auto& child : c->children()) {
      if (ui::View* found = search_controller(child.get(), visit, depth + 1)) return found;
    }
  }
  return nullptr;
}

std::string q(const std::string& s) { return "\"" + s + "\""; }

std::string class_name(const rt::Object& o) { return std::string(o.isa().name()); }

// Produces "[a, b]" from two items, and "[]" from an empty list.
std::string join(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out + "]";
}

// Accumulates the dump as text, one newline-terminated line per entry, indented two spaces per
// level.
struct Dumper {
  std::string out;

  void line(int indent, const std::string& text) {
    out.append(static_cast<std::size_t>(indent) * 2, ' ');
    out += text;
    out += '\n';
  }

  // Returns nullopt for a plain view without an id, so anonymous containers print nothing and
  // their subviews are lifted to the parent's indent.
  std::optional<std::string> describe_view(const ui::View& v) {
    std::string id = v.accessibility_identifier.empty() ? "" : " id=" + v.accessibility_identifier;
    std::string hidden = v.hidden ? " hidden" : "";
    // A web view's own description takes precedence over every other kind.
    if (auto web = detail::describe_web_view(v)) return *web + id + hidden;
    // Button and RefreshControl are tested before the general Control case, so they keep their own
    // wording even if they are also Controls.
    if (auto* b = dynamic_cast<const ui::Button*>(&v)) {
      return "button" + id + (b->title.empty() ? "" : " " + q(b->title)) + (b->enabled ? "" : " disabled") + hidden;
    }
    if (auto* r = dynamic_cast<const ui::RefreshControl*>(&v)) {
      return "refresh-control" + id + (r->is_refreshing() ? " refreshing" : "") + hidden;
    }
    if (auto* c = dynamic_cast<const ui::Control*>(&v)) {
      return "control " + class_name(v) + id + (c->enabled ? "" : " disabled") + hidden;
    }
    if (auto* a = dynamic_cast<const ui::ActivityIndicatorView*>(&v)) {
      return "activity-indicator" + id + (a->is_animating() ? " animating" : " stopped") + hidden;
    }
    if (!id.empty()) return "view" + id + hidden;
    return std::nullopt;
  }

  void view(const ui::View& v, int indent, int depth) {
    if (depth > kMaxDepth) return;
    int child_indent = indent;
    if (auto text = describe_view(v)) {
      line(indent, *text);
      child_indent = indent + 1;
    }
    // Children of hidden views and of web views are not listed; a web view shows only its one
    // description line.
    if (v.hidden || detail::is_web_view(v)) return;
    for (const auto& sub : v.subviews()) view(*sub, child_indent, depth + 1);
  }

  void controller(ui::ViewController* c, int indent, int depth) {
    if (!c || depth > kMaxDepth) return;
    // An alert prints as one line and returns; a preferred_style of 0 is printed as action-sheet,
    // any other value as alert.
    if (auto* alert = dynamic_cast<ui::AlertController*>(c)) {
      std::vector<std::string> actions;
      for (const auto& a : alert->actions()) actions.push_back(q(a.title));
      line(indent, std::string(alert->preferred_style == 0 ? "action-sheet" : "alert") +
                       (alert->title.empty() ? "" : " " + q(alert->title)) +
                       (alert->message ? " message " + q(*alert->message) : "") + " actions " + join(actions));
      return;
    }
    std::string head = class_name(*c) + (c->title.empty() ? "" : " " + q(c->title));
    if (auto* nav = dynamic_cast<ui::NavigationController*>(c)) {
      line(indent, head + " (" + std::to_string(nav->view_controllers().size()) + " on the stack" +
                       (nav->navigation_bar_hidden() ? ", bar hidden)" : ")"));
      const auto& stack = nav->view_controllers();
      // Writing i + 1 < size avoids wrapping on an empty stack; with three controllers the first
      // two get "(below)" lines and only the top is dumped in full.
      for (std::size_t i = 0; i + 1 < stack.size(); ++i) {
        line(indent + 1, class_name(*stack[i]) + (stack[i]->title.empty() ? "" : " " + q(stack[i]->title)) +
                             " (below)");
      }
      if (!stack.empty()) controller(stack.back().get(), indent + 1, depth + 1);
      return;
    }
    if (auto* tab = dynamic_cast<ui::TabBarController*>(c)) {
      // The count shows every tab, but only the selected one is dumped.
      line(indent, head + " (" + std::to_string(tab->children().size()) + " tabs)");
      controller(tab->selected(), indent + 1, depth + 1);
      return;
    }
    line(indent, head);
    if (c->is_view_loaded()) view(c->view(), indent + 1, 0);
    for (const auto& child : c->children()) {
      // A child is dumped separately only when its view is not already inside the parent's tree,
      // which would otherwise list it twice; the load checks come first, so child->view() is read
      // only when both views are loaded.
      if (!child->is_view_loaded() || !c->is_view_loaded() || !child->view().is_descendant_of(c->view())) {
        controller(child.get(), indent + 1, depth + 1);
      }
    }
  }
};

}  // namespace

namespace detail {

// The chain's last entry is the frontmost presented controller; nullptr when there is no key
// window or root.
ui::ViewController* top_controller() {
  auto chain = presentation_chain();
  return chain.empty() ? nullptr : chain.back();
}

// Searches the frontmost presentation first, falling back to the ones beneath it; the first match
// anywhere wins.
ui::View* find_visible_view(const std::function<bool(ui::View&)>& visit) {
  auto chain = presentation_chain();
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (ui::View* found = search_controller(*it, visit, 0)) return found;
  }
  return nullptr;
}

// Walks down from the top controller through visible children for a navigation controller, and
// otherwise falls back to the top controller's own navigation_controller().
ui::NavigationController* visible_navigation_controller() {
  ui::ViewController* top = top_controller();
  int depth = 0;
  for (ui::ViewController* c = top; c && depth < kMaxDepth; c = visible_child(c), ++depth) {
    if (auto* nav = dynamic_cast<ui::NavigationController*>(c)) return nav;
  }
  if (top) return top->navigation_controller();
  return nullptr;
}

}  // namespace detail

std::string dump_screen() {
  ui::Application* app = ui::Application::shared();
  ui::Window* window = app ? app->key_window() : nullptr;
  if (!window) return "no key window";
  Dumper d;
  d.line(0, "window(key)");
  auto chain = presentation_chain();
  // Each controller in the chain is indented one level deeper than the one it sits on, showing
  // presentation as nesting.
  int indent = 1;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (i == 0) {
      d.controller(chain[i], indent, 0);
    } else {
      std::size_t before = d.out.size();
      d.controller(chain[i], indent, 0);
      // Inserts after the indent of the first line that call wrote: at indent 2 the text goes in
      // at before + 4, turning "    Foo" into "    presented Foo"; this relies on controller
      // always writing a line first, which every branch does.
      d.out.insert(before + static_cast<std::size_t>(indent) * 2, "presented ");
    }
    ++indent;
  }
  if (chain.empty()) d.line(1, "(no root view controller)");
  // Alert views come from the application rather than from the controller chain, so they print at
  // indent 0 after it.
  for (const auto& alert : app->visible_alert_views()) {
    std::vector<std::string> buttons;
    for (int i = 0; i < alert->number_of_buttons(); ++i) buttons.push_back(q(alert->button_title(i)));
    d.line(0, "alert-view " + q(alert->title) + (alert->message.empty() ? "" : " message " + q(alert->message)) +
                  " buttons " + join(buttons));
  }
  d.line(0, std::string("status-bar network-activity-indicator ") +
                (app->network_activity_indicator_visible ? "visible" : "hidden"));
  // Drops the final newline so the result ends without one; out is never empty here, since the
  // window line was written.
  if (!d.out.empty() && d.out.back() == '\n') d.out.pop_back();
  return d.out;
}

}  // namespace platform::sim
