// The simulated device's other events: universal links, opened URLs and
// background session events, network, power and rotation, page-side events
// on the visible web view, user input (pull to refresh, taps, alerts, back),
// purchases and locations.
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/text.h"
#include "platform/location/manager.h"
#include "platform/os/profile.h"
#include "platform/os/system.h"
#include "platform/sim/device.h"
#include "platform/sim/device_internal.h"
#include "platform/sim/internal.h"
#include "platform/sim/output.h"
#include "platform/store/store.h"
#include "platform/ui/application.h"
#include "platform/ui/once.h"
#include "platform/ui/view_controller.h"

namespace platform::sim {

using foundation::Dict;
using foundation::Value;

// ---- URLs and activities ----------------------------------------------------------

Result Device::universal_link(std::optional<std::string> url, std::string activity_type) {
  // A URL, when given, must parse and carry a scheme, otherwise the call fails before any activity
  // is created. Without a URL, the activity's page address stays empty.
  ui::Application* app = running_app();
  if (!app) return not_running();
  std::optional<foundation::Url> parsed;
  if (url) {
    parsed = foundation::Url::parse(*url);
    if (!parsed || !parsed->scheme()) return Result::failure("not an absolute URL: " + *url);
  }
  auto activity = std::make_shared<ui::UserActivity>(std::move(activity_type));
  activity->webpage_url = parsed;
  // Wrapped in ui::once, so only the app's first call to the restoration handler prints its object
  // count.
  auto restoration = ui::once<foundation::Array>(
      "restoration handler", std::function<void(foundation::Array)>([](foundation::Array objects) {
        os_line("restoration handler called with " + std::to_string(objects.size()) + " objects");
      }));
  // An empty result means the delegate did not take the message; otherwise it holds the delegate's
  // own answer. Both cases are printed, with the activity type quoted only when it is not
  // browsing-web.
  auto handled = app->send_to_delegate(ui::sel::continue_user_activity, app->self_id(), activity, restoration);
  const bool browsing = activity->activity_type == ui::activity_type_browsing_web;
  os_line("universal link " + url.value_or("(no page address)") +
          (browsing ? "" : " (activity type \"" + activity->activity_type + "\")") + ": continueUserActivity " +
          (handled ? (*handled ? "handled" : "not handled") : "not taken by the delegate"));
  // Prints any URLs the delegate opened while handling the activity.
  report_opened_urls();
  return Result::success();
}

Result Device::open_url(std::string url) {
  ui::Application* app = running_app();
  if (!app) return not_running();
  auto parsed = foundation::Url::parse(url);
  if (!parsed || !parsed->scheme()) return Result::failure("not an absolute URL: " + url);
  // The options form from 9.0 when the delegate answers it, else the legacy
  // form without a source application or annotation.
  std::optional<bool> handled;
  std::string form;
  // compare_versions at zero or above means the system is 9.0 or later, so "10.3" qualifies and
  // "8.4" does not. Even then, a delegate without the options selector gets the legacy form. If
  // neither selector is answered, handled stays empty and the line says "not taken by the
  // delegate".
  if (foundation::text::compare_versions(os::profile().system_version, "9.0") >= 0 &&
      app->delegate_responds(ui::sel::open_url)) {
    handled = app->send_to_delegate(ui::sel::open_url, app->self_id(), *parsed, Dict{});
    form = "openURL:options: ";
  } else if (app->delegate_responds(ui::sel::open_url_source_application)) {
    // The legacy form gets no source application and an empty annotation.
    handled = app->send_to_delegate(ui::sel::open_url_source_application, app->self_id(), *parsed, std::nullopt,
                                    Value());
    form = "openURL:sourceApplication:annotation: ";
  }
  os_line("open URL " + url + ": " +
          (handled ? form + (*handled ? "handled" : "not handled") : "not taken by the delegate"));
  report_opened_urls();
  return Result::success();
}

Result Device::background_session_events(std::string identifier) {
  // A stopped app is launched with default options, and a failed launch returns that launch's own
  // Result. The running_app check below still guards against a launch that left no running app.
  if (!running()) {
    os_line("background session events: launching the app");
    if (Result launched = launch(); !launched) return launched;
  }
  ui::Application* app = running_app();
  if (!app) return not_running();
  bool sent = app->send_to_delegate(ui::sel::handle_events_for_background_session, app->self_id(), identifier,
                                    completion("background session completion handler"));
  os_line("background session events " + identifier + (sent ? ": handleEventsForBackgroundURLSession sent"
                                                             : ": not taken by the delegate"));
  return Result::success();
}

// ---- device state -------------------------------------------------------------------

Result Device::network(NetworkSetting setting) {
  // Starts from the current state so that fields other than reachable and wwan keep their values.
  // For example, off gives reachable false and wwan false, wwan gives both true, and on gives
  // reachable true and wwan false.
  os::NetworkState s = os::network_state();
  s.reachable = setting != NetworkSetting::off;
  s.wwan = setting == NetworkSetting::wwan;
  os::set_network_state(s);
  os_line(std::string("network ") + (setting == NetworkSetting::off ? "off" : setting == NetworkSetting::wwan ? "wwan" : "on"));
  return Result::success();
}

Result Device::low_power(bool enabled) {
  os::set_low_power_mode(enabled);
  os_line(std::string("low power mode ") + (enabled ? "on" : "off"));
  return Result::success();
}

Result Device::rotate(int orientation) {
  // Only orientations 0 through 6 are accepted; any other value fails before the device changes.
  if (orientation < 0 || orientation > 6) return Result::failure("no such orientation: " + std::to_string(orientation));
  ui::Device::current().set_orientation(orientation);
  os_line("orientation " + std::to_string(orientation));
  return Result::success();
}

// ---- page-side events ------------------------------------------------------------------

namespace {
ui::View* visible_web_view() {
  // Takes whatever find_visible_view returns for web views, or null when none is visible.
  return detail::find_visible_view([](ui::View& v) { return detail::is_web_view(v); });
}
template <class F>
Result on_web_view(F&& f) {
  if (!running_app()) return not_running();
  ui::View* view = visible_web_view();
  if (!view) return Result::failure("no visible web view");
  return f(*view);
}

}  // namespace

Result Device::tap_link(std::string href) {
  return on_web_view([&](ui::View& v) { return detail::page_tap_link(v, href); });
}
Result Device::close_window() {
  return on_web_view([&](ui::View& v) { return detail::page_close_window(v); });
}
Result Device::js_alert(std::string message) {
  return on_web_view([&](ui::View& v) { return detail::page_js_alert(v, message); });
}
Result Device::js_confirm(std::string message) {
  return on_web_view([&](ui::View& v) { return detail::page_js_confirm(v, message); });
}
Result Device::submit_form(std::string action) {
  return on_web_view([&](ui::View& v) { return detail::page_submit_form(v, action); });
}
Result Device::script_message(std::string name, Value body) {
  return on_web_view([&](ui::View& v) { return detail::page_script_message(v, name, body); });
}

// ---- user input -------------------------------------------------------------------------

Result Device::pull_to_refresh() {
  if (!running()) return not_running();
  // The control is looked up among the visible views; a disabled one is refused.
  ui::View* found = detail::find_visible_view([](ui::View& v) { return dynamic_cast<ui::RefreshControl*>(&v) != nullptr; });
  auto* control = dynamic_cast<ui::RefreshControl*>(found);
  if (!control) return Result::failure("no refresh control on the screen");
  if (!control->enabled) return Result::failure("the refresh control is disabled");
  os_line("pull to refresh");
  // Refreshing begins before the value-changed actions run, so their handlers find the control
  // already refreshing.
  control->begin_refreshing();
  control->send_actions(ui::ControlEvent::value_changed);
  return Result::success();
}

Result Device::tap(std::string accessibility_id) {
  if (!running()) return not_running();
  ui::View* found =
      detail::find_visible_view([&](ui::View& v) { return v.accessibility_identifier == accessibility_id; });
  // A visible view with the id that is not an enabled control ends in failure here. The bar items
  // are searched only when no visible view carries the id.
  if (found) {
    auto* control = dynamic_cast<ui::Control*>(found);
    if (!control) return Result::failure("\"" + accessibility_id + "\" is not a control");
    if (!control->enabled) return Result::failure("\"" + accessibility_id + "\" is disabled");
    os_line("tap " + accessibility_id);
    control->send_actions(ui::ControlEvent::touch_up_inside);
    return Result::success();
  }
  // Bar button items with a custom view carrying the id.
  if (ui::ViewController* top = detail::top_controller()) {
    // The top controller and the visible navigation controller's top are searched in turn, each
    // with its left item before its right one.
    std::vector<ui::ViewController*> candidates{top};
    if (auto* nav = detail::visible_navigation_controller(); nav && nav->top()) candidates.push_back(nav->top());
    for (ui::ViewController* c : candidates) {
      for (const auto& item : {c->navigation_item().left, c->navigation_item().right}) {
        if (item && item->custom_view && item->custom_view->accessibility_identifier == accessibility_id) {
          os_line("tap " + accessibility_id);
          item->tap();
          return Result::success();
        }
      }
    }
  }
  return Result::failure("no control \"" + accessibility_id + "\" on the screen");
}

Result Device::tap_alert(std::string title) {
  ui::Application* app = running_app();
  if (!app) return not_running();
  // An alert controller at the top takes precedence. The first action whose title matches exactly
  // is tapped by its index.
  if (auto* alert = dynamic_cast<ui::AlertController*>(detail::top_controller())) {
    const auto& actions = alert->actions();
    for (std::size_t i = 0; i < actions.size(); ++i) {
      if (actions[i].title == title) {
        os_line("tap alert action \"" + title + "\"");
        alert->tap(i);
        return Result::success();
      }
    }
    return Result::failure("the alert has no action \"" + title + "\"");
  }
  auto views = app->visible_alert_views();
  if (!views.empty()) {
    // Otherwise the last of the visible alert views is searched, button by button, for an exact
    // title match.
    auto& view = views.back();
    for (int i = 0; i < view->number_of_buttons(); ++i) {
      if (view->button_title(i) == title) {
        os_line("tap alert button \"" + title + "\"");
        view->tap(i);
        return Result::success();
      }
    }
    return Result::failure("the alert has no button \"" + title + "\"");
  }
  return Result::failure("no alert on the screen");
}

Result Device::tap_back() {
  if (!running()) return not_running();
  ui::NavigationController* nav = detail::visible_navigation_controller();
  // A back button needs at least two controllers on the stack and a visible bar; the pop is
  // animated.
  if (!nav || nav->view_controllers().size() < 2) return Result::failure("no back button on the screen");
  if (nav->navigation_bar_hidden()) return Result::failure("the navigation bar is hidden");
  os_line("tap back");
  nav->pop(true);
  return Result::success();
}

// ---- store and location -------------------------------------------------------------------

Result Device::purchase(std::string product, int quantity) {
  // Store availability is checked before the quantity. The purchase line is printed before the
  // store answers, so a refused purchase still appears.
  if (!store::PaymentQueue::can_make_payments()) return Result::failure("the device has no store");
  if (quantity < 1) return Result::failure("quantity must be at least 1");
  os_line("purchase " + product + " x" + std::to_string(quantity));
  if (!store::system::purchase(std::move(product), quantity)) return Result::failure("the store refused the purchase");
  return Result::success();
}

Result Device::location(double latitude, double longitude, std::optional<double> horizontal_accuracy,
                        std::optional<double> vertical_accuracy) {
  if (!location::Manager::services_enabled()) return Result::failure("the device has no location services");
  // The bounds are inclusive: latitude 90 is accepted and 90.5 is not.
  if (latitude < -90 || latitude > 90 || longitude < -180 || longitude > 180) {
    return Result::failure("not a coordinate");
  }
  const auto& defaults = os::profile().location;
  // Each accuracy falls back to the profile separately, so giving only the horizontal one still
  // uses the profile's vertical accuracy.
  const double horizontal = horizontal_accuracy.value_or(defaults.horizontal_accuracy);
  const double vertical = vertical_accuracy.value_or(defaults.vertical_accuracy);
  os_line("location " + foundation::format_real(latitude) + " " + foundation::format_real(longitude) + " " +
          foundation::format_real(horizontal) + " " + foundation::format_real(vertical));
  location::system::set_location(latitude, longitude, horizontal, vertical);
  return Result::success();
}

}  // namespace platform::sim
