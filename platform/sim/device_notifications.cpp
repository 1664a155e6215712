// The simulated device's notification operations: the authorization answer,
// the device token and its error, delivered pushes, and taps on and dismissals
// of notifications, through the notification centre or the application
// delegate.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/foundation/uuid.h"
#include "platform/notify/center.h"
#include "platform/notify/system.h"
#include "platform/os/profile.h"
#include "platform/security/digest.h"
#include "platform/sim/device.h"
#include "platform/sim/device_internal.h"
#include "platform/sim/output.h"
#include "platform/ui/application.h"
#include "platform/ui/once.h"

namespace platform::sim {

using foundation::Dict;
using foundation::Value;

namespace {

// The token the device hands out with device_token "auto": sha256 of the vendor id.
foundation::Bytes automatic_token() {
  // The vendor identifier's bytes are hashed as they are, so the same profile always yields the
  // same token; a sha256 digest is 32 bytes, which device_token prints as 64 hex digits.
  const std::string& vendor = os::profile().vendor_identifier;
  auto digest = security::sha256(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(vendor.data()), vendor.size()));
  return foundation::Bytes(digest.begin(), digest.end());
}

// The number comes first, then the names of whichever of the badge, sound and alert bits are set,
// in that fixed order. A value with none of them set prints only the number, with no parentheses.
std::string options_text(std::uint32_t options) {
  std::vector<std::string> names;
  if (options & notify::badge) names.push_back("badge");
  if (options & notify::sound) names.push_back("sound");
  if (options & notify::alert) names.push_back("alert");
  std::string out = std::to_string(options);
  if (!names.empty()) {
    out += " (";
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
    out += ")";
  }
  return out;
}

std::string_view fetch_result_name(ui::BackgroundFetchResult r) {
  switch (r) {
    case ui::BackgroundFetchResult::new_data: return "new data";
    case ui::BackgroundFetchResult::no_data: return "no data";
    case ui::BackgroundFetchResult::failed: return "failed";
  }
  // Reached only for a value outside the three enumerators.
  return "unknown";
}

// A notification as the system builds it from a remote payload.
notify::Notification notification_from(const Dict& payload, bool content_available) {
  notify::Notification n;
  n.date = foundation::Date::now();
  // A string alert fills only the body. A dictionary alert fills title, subtitle and body, each
  // only where that key holds a string.
  const Value& aps = payload.get("aps");
  const Value& alert = aps["alert"];
  if (const std::string* body = alert.string()) {
    n.request.content.body = *body;
  } else {
    if (auto* s = alert["title"].string()) n.request.content.title = *s;
    if (auto* s = alert["subtitle"].string()) n.request.content.subtitle = *s;
    if (auto* s = alert["body"].string()) n.request.content.body = *s;
  }
  // Both checks must pass: a value that as_int can read but is_integer rejects leaves the badge
  // unset.
  if (auto badge = aps["badge"].as_int(); badge && aps["badge"].is_integer()) n.request.content.badge = *badge;
  if (const std::string* sound = aps["sound"].string()) n.request.content.sound = notify::Sound{*sound};
  if (const std::string* category = aps["category"].string()) n.request.content.category_identifier = *category;
  // The whole payload, "aps" included, is kept as user_info; the legacy delegate paths are handed
  // this same dictionary.
  n.request.content.user_info = payload;
  // A new random identifier on each call, so tapping the same payload twice builds two distinct
  // requests.
  n.request.identifier = foundation::Uuid::random().string();
  notify::Trigger trigger;
  trigger.kind = notify::Trigger::push;
  // Either the caller's flag or "content-available": 1 in aps is enough; a missing key or any
  // other number counts as off. Device::push reads the combined result back from the trigger.
  trigger.content_available = content_available || aps["content-available"].as_int().value_or(0) == 1;
  n.request.trigger = trigger;
  return n;
}

// Whether a notification centre exists decides, throughout this file, between the centre's
// delegate and the application delegate.
bool has_centre() { return notify::Center::current() != nullptr; }

std::function<void(ui::BackgroundFetchResult)> fetch_completion() {
  return ui::once<ui::BackgroundFetchResult>(
      "fetch completion handler",
      std::function<void(ui::BackgroundFetchResult)>([](ui::BackgroundFetchResult r) {
        os_line("fetch completion: result " + std::string(fetch_result_name(r)));
      }));
}
// The legacy (below 10) delivery of a remote notification to the application delegate.
void legacy_remote_notification(ui::Application& app, const Dict& payload) {
  // The fetch-completion selector is tried first, and the plain selector only when the delegate
  // does not take that one; the fetch handler's result is printed when the app calls it.
  if (app.send_to_delegate(ui::sel::did_receive_remote_notification_fetch, app.self_id(), payload, fetch_completion())) {
    os_line("application:didReceiveRemoteNotification:fetchCompletionHandler: sent");
  } else if (app.send_to_delegate(ui::sel::did_receive_remote_notification, app.self_id(), payload)) {
    os_line("application:didReceiveRemoteNotification: sent");
  } else {
    os_line("the delegate takes no remote notification");
  }
}

// A response to a tapped (or dismissed) notification, on the next main-queue turn.
void deliver_response(const notify::Notification& n, const std::string& action, const std::optional<std::string>& text) {
  // With a centre, the response is handed to the system at once. A text reply becomes a text-input
  // response carrying the typed text.
  if (has_centre()) {
    rt::Id response = text ? rt::Id(notify::TextInputResponse::make(n, action, *text))
                           : rt::Id(notify::Response::make(n, action));
    notify::system::deliver_response(response, [] { os_line("did-receive completion called"); });
    os_line("response " + action + " to the notification centre's delegate");
    return;
  }
  Dict payload = n.request.content.user_info;
  // Without a centre, the delegate call is deferred to the main queue, so the line below prints
  // before the block runs.
  dispatch::Queue::main().async([payload, action, text] {
    ui::Application* app = running_app();
    // The app may have terminated before this turn; the response is then dropped without a line.
    if (!app) return;
    // The default action (a plain tap) reaches the delegate as a remote notification, not as an
    // action.
    if (action == notify::default_action) {
      legacy_remote_notification(*app, payload);
      return;
    }
    // When the response-info selector is not taken, control falls through to the plain action
    // selector, and the typed text is lost.
    if (text) {
      Dict info{{"UIUserNotificationActionResponseTypedTextKey", *text}};
      if (app->send_to_delegate(ui::sel::handle_action_for_remote_notification_with_response, app->self_id(), action,
                                payload, info, completion("action completion handler"))) {
        os_line("application:handleActionWithIdentifier:forRemoteNotification:withResponseInfo: sent");
        return;
      }
    }
    if (app->send_to_delegate(ui::sel::handle_action_for_remote_notification, app->self_id(), action, payload,
                              completion("action completion handler"))) {
      os_line("application:handleActionWithIdentifier:forRemoteNotification: sent");
    } else {
      os_line("the delegate takes no notification action");
    }
  });
  os_line("response " + action + " to the application delegate");
}

// The app becomes active once the tap's response has gone out (on the next
// main-queue turn, as deliver_response sends it), saying so with `line`.
void activate_after_response(std::string line) {
  dispatch::Queue::main().async([line = std::move(line)] {
    // Nothing happens and nothing prints if the app is gone or already active by this turn.
    if (ui::Application* a = running_app(); a && a->state() != ui::ApplicationState::active) {
      a->become_active();
      os_line(line);
    }
  });
}

}  // namespace

// ---- notifications ---------------------------------------------------------------

Result Device::authorize(bool allow) {
  os_line(std::string("notification authorization answered: ") + (allow ? "allow" : "deny"));
  notify::system::answer_authorization(allow);
  return Result::success();
}

// A bad hex string fails before anything reaches the delegate. With no string at all, the
// automatic token is used.
Result Device::device_token(std::optional<std::string> hex) {
  ui::Application* app = running_app();
  if (!app) return not_running();
  foundation::Bytes token;
  if (hex) {
    auto parsed = foundation::parse_hex(*hex);
    if (!parsed) return Result::failure("not a hex token: " + *hex);
    token = *parsed;
  } else {
    token = automatic_token();
  }
  std::string text = foundation::hex_lower(token);
  // The delegate receives the raw bytes, while the line shows them in lowercase hex. With the
  // automatic token it reads "(32 bytes)".
  bool sent = app->send_to_delegate(ui::sel::did_register_for_remote_notifications, app->self_id(), token);
  os_line("remote notifications: token " + text + " (" + std::to_string(token.size()) + " bytes) " +
          (sent ? "delivered" : "not taken by the delegate"));
  return Result::success();
}

// Succeeds even when the delegate ignores the error; only the printed line differs.
Result Device::token_error(std::int64_t code) {
  ui::Application* app = running_app();
  if (!app) return not_running();
  foundation::Error error("NSCocoaErrorDomain", code,
                          Dict{{"NSLocalizedDescription", "remote notification registration failed"}});
  bool sent = app->send_to_delegate(ui::sel::did_fail_to_register_for_remote_notifications, app->self_id(), error);
  os_line("remote notifications: registration failed with code " + std::to_string(code) +
          (sent ? "" : " (not taken by the delegate)"));
  return Result::success();
}

Result Device::push(Dict payload, bool content_available) {
  notify::Notification n = notification_from(payload, content_available);
  // Takes the flag as notification_from combined it, so a payload asking for content-available
  // counts even when the caller's flag is false.
  content_available = n.request.trigger->content_available;
  ui::Application* app = running_app();
  auto centre = notify::Center::current();
  // Not running: the notification is only recorded with the centre, if one exists, and nothing is
  // launched.
  if (!app) {
    if (centre) centre->record_delivery(n);
    os_line("push: the app is not running; shown by the system");
    return Result::success();
  }
  // In front, the centre's delegate is asked how to present, and the printed options come from its
  // completion. Without a centre, the legacy delivery is used.
  if (app->state() == ui::ApplicationState::active) {
    if (centre) {
      notify::system::present(n, [](std::uint32_t options) {
        os_line("will-present completion: presentation options " + options_text(options));
      });
      os_line("push in front: will-present to the notification centre's delegate");
    } else {
      os_line("push in front: to the application delegate");
      legacy_remote_notification(*app, payload);
    }
    return Result::success();
  }
  // Any state other than active (inactive or background) lands here. A content-available push goes
  // only to the fetch selector, with no fallback to the plain one.
  if (centre) centre->record_delivery(n);
  if (content_available) {
    if (app->send_to_delegate(ui::sel::did_receive_remote_notification_fetch, app->self_id(), payload,
                              fetch_completion())) {
      os_line("push in the background (content-available): application:didReceiveRemoteNotification:"
              "fetchCompletionHandler: sent");
    } else {
      os_line("push in the background (content-available): the delegate takes no background fetch");
    }
  } else {
    os_line("push in the background: shown by the system");
  }
  return Result::success();
}

Result Device::tap_notification(Dict payload, std::optional<std::string> action, std::optional<std::string> text) {
  notify::Notification n = notification_from(payload, false);
  // With no action given, the tap uses notify::default_action.
  std::string action_id = action ? *action : std::string(notify::default_action);
  ui::Application* app = running_app();
  if (!app) {
    // As the system launches for a tap: the payload in the launch options,
    // the response while the app is still inactive, then active.
    os_line("tap on a notification: launching the app");
    LaunchOptions options;
    options.notification = payload;
    // A failed launch is returned as it is, and no response is delivered.
    if (Result launched = launch_app(std::move(options), false); !launched) return launched;
    // Order matters: the response is queued before the activation block, so the app handles the
    // tap while still inactive.
    deliver_response(n, action_id, text);
    activate_after_response("tap handed over, state active");
    return Result::success();
  }
  if (app->state() == ui::ApplicationState::background) {
    os_line("tap on a notification: the app enters the foreground");
    // The generation is bumped before the app moves out of the background, as the shared helper
    // requires for each such move.
    next_background_generation();
    app->enter_foreground();
    deliver_response(n, action_id, text);
    activate_after_response("foreground, state active");
    return Result::success();
  }
  // An active or inactive app gets only the response here; an inactive app is not made active.
  deliver_response(n, action_id, text);
  return Result::success();
}

Result Device::dismiss_notification(Dict payload) {
  // A dismissal reaches only the centre's delegate. The application-delegate path has no
  // dismissal, so without a centre it is only logged.
  if (!running() || !has_centre()) {
    os_line("notification dismissed; nobody is told");
    return Result::success();
  }
  deliver_response(notification_from(payload, false), std::string(notify::dismiss_action), std::nullopt);
  return Result::success();
}

}  // namespace platform::sim
