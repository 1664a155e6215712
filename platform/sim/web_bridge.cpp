// The simulator's side of the web views: descriptions for the screen dump,
// page-side events, and the page observer the player's waits count.
#include <atomic>
#include <mutex>

#include "platform/base/thread_safety.h"
#include "platform/dispatch/queue.h"
#include "platform/sim/device.h"
#include "platform/sim/internal.h"
#include "platform/sim/output.h"
#include "platform/web/legacy_web_view.h"
#include "platform/web/observer.h"
#include "platform/web/web_view.h"

namespace platform::sim::detail {

namespace {
platform::Mutex g_bridge_mutex;
// The identifier that add_page_observer returned; remove_page_observer needs it to take the
// observer away.
int g_observer = 0;
bool g_installed = false;
// The counters are atomic, so pages_finished and pages_failed read them without g_bridge_mutex.
std::atomic<std::size_t> g_finished{0};
std::atomic<std::size_t> g_failed{0};
std::string g_last_failure GUARDED_BY(g_bridge_mutex);
// Only the owner that set the listener can clear it.
const void* g_listener_owner = nullptr;
std::function<void()> g_listener;

void os_line(std::string_view text) { emit(Tag::os, text); }

void tell_listener() {
  // The listener is copied under the lock and called after the lock is released, so the listener
  // can itself set or clear the listener without waiting on g_bridge_mutex.
  if (std::function<void()> listener = [] {
        platform::MutexLock guard(g_bridge_mutex);
        return g_listener;
      }()) {
    listener();
  }
}

// The loader's error for a load a newer one replaced, or one stopped.
bool is_cancellation(const std::string& error) { return error == "cancelled"; }

// Each cookie gives one line, with domain and path run together: "web example.test/ sid=1 session
// secure".
std::string cookie_lines(const std::vector<net::Cookie>& cookies, std::string_view store) {
  std::string out;
  for (const net::Cookie& c : cookies) {
    out += std::string(store) + " " + c.domain + c.path + " " + c.name + "=" + c.value +
           (c.session_only() ? " session" : "") + (c.secure ? " secure" : "") + (c.http_only ? " http-only" : "") + "\n";
  }
  return out;
}
}  // namespace

void install_page_observer() {
  platform::MutexLock lock(g_bridge_mutex);
  // A second install does nothing, so page events are never counted twice.
  if (g_installed) return;
  g_installed = true;
  g_observer = web::add_page_observer([](const web::PageEvent& e) {
    // Only main-frame events count; subframe loads neither change the counters nor wake the
    // listener.
    if (!e.main_frame) return;
    switch (e.kind) {
      case web::PageEvent::Kind::finished:
        g_finished.fetch_add(1);
        os_line("page finished " + e.url + (e.title.empty() ? "" : " \"" + e.title + "\""));
        tell_listener();
        break;
      case web::PageEvent::Kind::failed:
        os_line("page failed " + e.url + ": " + e.error);
        // A cancellation is still printed as a failure line, but it neither counts as a failure
        // nor replaces the last failure nor wakes the listener.
        if (is_cancellation(e.error)) break;
        {
          platform::MutexLock guard(g_bridge_mutex);
          g_last_failure = e.url + ": " + e.error;
        }
        g_failed.fetch_add(1);
        tell_listener();
        break;
      default:
        break;
    }
  });
}

void remove_page_observer() {
  platform::MutexLock lock(g_bridge_mutex);
  if (!g_installed) return;
  g_installed = false;
  web::remove_page_observer(g_observer);
  // The counters start over from zero, so the next install counts only its own pages.
  g_finished = 0;
  g_failed = 0;
  g_last_failure.clear();
}

std::size_t pages_finished() { return g_finished.load(); }

std::size_t pages_failed() { return g_failed.load(); }

std::string last_page_failure() {
  platform::MutexLock lock(g_bridge_mutex);
  return g_last_failure;
}

// A later call replaces both the listener and its owner.
void set_page_finished_listener(const void* owner, std::function<void()> listener) {
  platform::MutexLock lock(g_bridge_mutex);
  g_listener_owner = owner;
  g_listener = std::move(listener);
}

void clear_page_finished_listener(const void* owner) {
  platform::MutexLock lock(g_bridge_mutex);
  // A call from an owner that no longer holds the slot is ignored, so it cannot remove a newer
  // owner's listener.
  if (g_listener_owner != owner) return;
  g_listener_owner = nullptr;
  g_listener = nullptr;
}

std::optional<std::string> describe_web_view(const ui::View& view) {
  auto line = [](const char* kind, std::optional<foundation::Url> url, const std::string& title, bool loading) {
    return std::string(kind) + " " + (url ? url->absolute_string() : std::string("(no page)")) +
           (title.empty() ? "" : " \"" + title + "\"") + (loading ? " loading" : " finished");
  };
  if (auto* w = dynamic_cast<const web::WebView*>(&view)) return line("web", w->url(), w->title(), w->is_loading());
  if (auto* l = dynamic_cast<const web::LegacyWebView*>(&view)) {
    return line("legacy-web", l->url(), l->title(), l->is_loading());
  }
  return std::nullopt;
}

bool is_web_view(const ui::View& view) {
  return dynamic_cast<const web::WebView*>(&view) || dynamic_cast<const web::LegacyWebView*>(&view);
}

bool is_loading(const ui::View& view) {
  if (auto* w = dynamic_cast<const web::WebView*>(&view)) return w->is_loading();
  if (auto* l = dynamic_cast<const web::LegacyWebView*>(&view)) return l->is_loading();
  return false;
}

std::string web_cookies() {
  auto store = web::WebsiteDataStore::default_store();
  return store ? cookie_lines(store->cookie_storage()->cookies(), "web") : std::string();
}

Result page_tap_link(ui::View& view, const std::string& href) {
  // The tap line is emitted before the view's type is checked, so it also appears when the call
  // fails.
  os_line("tap link " + href);
  if (auto* w = dynamic_cast<web::WebView*>(&view)) {
    w->page_tap_link(href);
  } else if (auto* l = dynamic_cast<web::LegacyWebView*>(&view)) {
    l->page_tap_link(href);
  } else {
    return Result::failure("not a web view");
  }
  return Result::success();
}

namespace {
// Only the modern web view supports these page actions; for any other view the failure names the
// feature, as in "the visible web view has no alert()", and no page line is emitted.
template <class F>
Result on_modern(ui::View& view, const char* what, F&& f) {
  auto* w = dynamic_cast<web::WebView*>(&view);
  if (!w) return Result::failure(std::string("the visible web view has no ") + what);
  f(*w);
  return Result::success();
}
}  // namespace

Result page_close_window(ui::View& view) {
  return on_modern(view, "window.close()", [](web::WebView& w) {
    os_line("page closes its window");
    w.page_close_window();
  });
}

Result page_js_alert(ui::View& view, const std::string& message) {
  return on_modern(view, "alert()", [&](web::WebView& w) {
    os_line("page alert \"" + message + "\"");
    // The flag is shared with the completion, which may run after this call returns; the first
    // call prints "completion called", and every later call is reported and ignored.
    auto called = std::make_shared<std::atomic<bool>>(false);
    w.page_js_alert(message, [called] {
      if (called->exchange(true)) {
        os_line("alert completion called again, ignored");
        return;
      }
      os_line("alert completion called");
    });
  });
}

Result page_js_confirm(ui::View& view, const std::string& message) {
  return on_modern(view, "confirm()", [&](web::WebView& w) {
    os_line("page confirm \"" + message + "\"");
    auto called = std::make_shared<std::atomic<bool>>(false);
    // Only the first answer is printed, as "confirm answered true" or "false"; any later call is
    // reported as ignored.
    w.page_js_confirm(message, [called](bool ok) {
      if (called->exchange(true)) {
        os_line("confirm completion called again, ignored");
        return;
      }
      os_line(std::string("confirm answered ") + (ok ? "true" : "false"));
    });
  });
}

Result page_submit_form(ui::View& view, const std::string& action) {
  return on_modern(view, "form submission", [&](web::WebView& w) {
    os_line("submit form " + action);
    w.page_submit_form(action);
  });
}

Result page_script_message(ui::View& view, const std::string& name, const foundation::Value& body) {
  return on_modern(view, "script message handlers", [&](web::WebView& w) {
    os_line("script message " + name);
    w.page_script_message(name, body);
  });
}

}  // namespace platform::sim::detail
