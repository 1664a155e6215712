// The web view: the small script evaluator (titles, typeof checks), default
// delegate answers, loads and history, and the page-side events (link taps,
// new windows, closing, alert and confirm panels, form posts, script
// messages).
#include "platform/web/web_view.h"

#include <atomic>
#include <cctype>
#include <mutex>

#include "platform/base/guarded_slot.h"
#include "platform/dispatch/queue.h"
#include "platform/os/profile.h"
#include "platform/runtime/runtime.h"
#include "platform/ui/main_thread.h"
#include "platform/web/internal.h"

namespace platform::web {

namespace {

using ScriptEvaluator = std::function<std::optional<foundation::Value>(ui::View*, std::string_view)>;

// The tests' script evaluator. Never destroyed: a page may evaluate on a
// thread still running at exit.
platform::GuardedSlot<ScriptEvaluator>& evaluator_slot() {
  static platform::GuardedSlot<ScriptEvaluator> slot;
  return slot;
}

// Compares byte by byte, lowering ASCII case, and returns false at once when the lengths differ;
// "_Self" matches "_self". The cast to unsigned char keeps std::tolower from getting a negative
// argument.
bool view_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool opens_new_window(const std::string& target) {
  // An empty target, or "_self", "_top" or "_parent" in any case, keeps the load in this view;
  // "_blank" or any other name, such as "side", counts as a new window.
  return !target.empty() && !view_iequal(target, "_self") && !view_iequal(target, "_top") && !view_iequal(target, "_parent");
}

// Leading whitespace is stripped, and trailing whitespace and semicolons too, so "
// document.title; " becomes "document.title". A leading ';' and anything inside stay.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && (std::isspace(static_cast<unsigned char>(s.back())) || s.back() == ';')) s.remove_suffix(1);
  return s;
}

// The first character must be a letter, '_' or '$'. Digits and dots are allowed only after it, so
// "window.name" and "$x1" pass while "1x", "a b" and "" fail.
bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool ok = std::isalpha(c) || c == '_' || c == '$' || (i > 0 && (std::isdigit(c) || c == '.'));
    if (!ok) return false;
  }
  return true;
}

// "typeof name", "typeof(name)" or "typeof window.name".
bool is_typeof(std::string_view s) {
  // The character after "typeof" must be whitespace or '(' so that "typeofx" is rejected. Then one
  // outer pair of parentheses is removed: "typeof (foo);" trims to "(foo)" and then to "foo".
  if (!s.starts_with("typeof")) return false;
  s.remove_prefix(6);
  if (s.empty() || !(std::isspace(static_cast<unsigned char>(s.front())) || s.front() == '(')) return false;
  s = trim(s);
  if (!s.empty() && s.front() == '(' && s.back() == ')') s = trim(s.substr(1, s.size() - 2));
  return is_identifier(s);
}

// Passes the loader's host callbacks on to the view's navigation delegate, and does nothing when
// none is set. It keeps a reference to the view, which owns it through host_.
class WebViewHost : public detail::Host {
 public:
  explicit WebViewHost(WebView& view) : view_(view) {}
  ui::View& view() override { return view_; }
  // With no delegate the handler is called at once, before decide returns, with allow.
  void decide(const NavigationAction& action, std::function<void(ActionPolicy)> handler) override {
    if (auto d = view_.navigation_delegate()) return d->decide_policy(view_, action, std::move(handler));
    handler(ActionPolicy::allow);
  }
  void started(Navigation* n) override {
    if (auto d = view_.navigation_delegate()) d->did_start_provisional(view_, n);
  }
  void committed(Navigation* n) override {
    if (auto d = view_.navigation_delegate()) d->did_commit(view_, n);
  }
  void finished(Navigation* n) override {
    if (auto d = view_.navigation_delegate()) d->did_finish(view_, n);
  }
  // The provisional flag picks which delegate method hears about the failure.
  void failed(Navigation* n, const foundation::Error& error, bool provisional) override {
    auto d = view_.navigation_delegate();
    if (!d) return;
    if (provisional) d->did_fail_provisional(view_, n, error);
    else d->did_fail(view_, n, error);
  }
  void cookies_changed() override {
    // Cookie changes are persisted through the configured data store, which the constructor always
    // fills in.
    if (view_.configuration().data_store) view_.configuration().data_store->save_if_changed();
  }

 private:
  WebView& view_;
};

}  // namespace

namespace detail {

// Checks in a fixed order. A trimmed script of exactly "document.title" returns the given title
// without consulting the test evaluator. Otherwise the evaluator gets the untrimmed script, and a
// nullopt answer falls through. Then any typeof of an identifier gives "undefined", e.g. "typeof
// window.foo;". Anything else gives nullopt, which evaluate_javascript reports as an error.
std::optional<foundation::Value> evaluate(ui::View* view, const std::string& title, std::string_view script) {
  const std::string_view s = trim(script);
  if (s == "document.title") return foundation::Value(title);
  // Works on its own copy of the evaluator, so a concurrent set_script_evaluator does not change
  // the function being called.
  const ScriptEvaluator evaluator = evaluator_slot().get();
  if (evaluator) {
    if (auto answer = evaluator(view, script)) return answer;
  }
  if (is_typeof(s)) return foundation::Value("undefined");
  return std::nullopt;
}

// After this, evaluate answers only the title and typeof cases.
void reset_evaluator() { evaluator_slot().set(nullptr); }

}  // namespace detail

void set_script_evaluator(std::function<std::optional<foundation::Value>(ui::View*, std::string_view)> evaluator) {
  // One evaluator serves every view in the process.
  evaluator_slot().set(std::move(evaluator));
}

void NavigationDelegate::decide_policy(WebView&, const NavigationAction&, std::function<void(ActionPolicy)> handler) {
  // The default policy allows every navigation.
  handler(ActionPolicy::allow);
}

// With the default panels the page never waits: alert completes at once and confirm answers false.
void UIDelegate::run_alert_panel(WebView&, std::string, FrameInfo, std::function<void()> completion) { completion(); }

void UIDelegate::run_confirm_panel(WebView&, std::string, FrameInfo, std::function<void(bool)> completion) {
  completion(false);
}

std::shared_ptr<WebView> WebView::make(ui::Rect frame, Configuration configuration) {
  // The view is handed out as a shared_ptr because the page events use shared_from_this and
  // weak_ptr, which need shared ownership.
  ui::check_main_thread("-[WKWebView initWithFrame:configuration:]");
  auto view = std::make_shared<WebView>(ui::runtime_class("WKWebView"), frame, std::move(configuration));
  view->add_subview(view->scroll_view_);
  return view;
}

WebView::WebView(rt::Class& cls, ui::Rect rect, Configuration configuration)
    : ui::View(cls, rect), configuration_(std::move(configuration)), scroll_view_(std::make_shared<ui::ScrollView>()) {
  // Missing configuration parts are filled in before host_ and loader_ are made. The loader takes
  // the data store's cookie storage, so data_store must be set first, and it keeps *host_, so
  // host_ is built before it.
  if (!configuration_.process_pool) configuration_.process_pool = std::make_shared<ProcessPool>();
  if (!configuration_.data_store) configuration_.data_store = WebsiteDataStore::default_store();
  if (!configuration_.user_content) configuration_.user_content = std::make_shared<UserContentController>();
  host_ = std::make_unique<WebViewHost>(*this);
  loader_ = std::make_shared<detail::Loader>(*host_, configuration_.data_store->cookie_storage());
}

// The loader is held by shared_ptr, while host_ goes away with this view. The loader is therefore
// detached before the members are destroyed.
WebView::~WebView() { loader_->detach(); }

Navigation* WebView::load(net::Request request) {
  ui::check_main_thread("-[WKWebView loadRequest:]");
  // A request without a URL starts nothing and returns nullptr.
  if (!request.url) return nullptr;
  NavigationAction action{request, NavigationType::other, std::nullopt, FrameInfo{true, request}};
  return loader_->start(std::move(action));
}

Navigation* WebView::load_html(std::string html, std::optional<foundation::Url> base) {
  ui::check_main_thread("-[WKWebView loadHTMLString:baseURL:]");
  // With no base URL the HTML loads as about:blank. The parse result is dereferenced without a
  // check.
  net::Request request(base ? *base : *foundation::Url::parse("about:blank"));
  NavigationAction action{request, NavigationType::other, std::nullopt, FrameInfo{true, request}};
  return loader_->start(std::move(action), std::move(html));
}

Navigation* WebView::reload() {
  ui::check_main_thread("-[WKWebView reload]");
  return loader_->reload();
}

Navigation* WebView::go_back() {
  ui::check_main_thread("-[WKWebView goBack]");
  // A step of -1 moves back in history and +1 moves forward. can_go uses the same steps.
  return loader_->go(-1);
}

Navigation* WebView::go_forward() {
  ui::check_main_thread("-[WKWebView goForward]");
  return loader_->go(1);
}

void WebView::stop_loading() {
  ui::check_main_thread("-[WKWebView stopLoading]");
  loader_->stop();
}

bool WebView::can_go_back() const { return loader_->can_go(-1); }
bool WebView::can_go_forward() const { return loader_->can_go(1); }
bool WebView::is_loading() const { return loader_->is_loading(); }
std::optional<foundation::Url> WebView::url() const { return loader_->url(); }
// The title comes from the scanned document of the current page.
std::string WebView::title() const { return loader_->document().title; }
const ScannedPage& WebView::document() const { return loader_->document(); }

void WebView::evaluate_javascript(
    std::string script, std::function<void(std::optional<foundation::Value>, std::optional<foundation::Error>)> completion) {
  ui::check_main_thread("-[WKWebView evaluateJavaScript:completionHandler:]");
  // The script runs right away. The completion is always posted to the main queue, so it runs on a
  // later turn even when the caller is already on the main thread.
  auto result = detail::evaluate(this, title(), script);
  // Without a completion the script is still evaluated, but nothing is posted.
  if (!completion) return;
  dispatch::Queue::main().async([result = std::move(result), completion = std::move(completion)] {
    // A nullopt result becomes a JavaScript-domain error described as "JavaScript is unavailable".
    if (result) return completion(result, std::nullopt);
    completion(std::nullopt,
               foundation::Error(std::string(javascript_error_domain), javascript_error_code,
                                 foundation::Dict{{std::string(foundation::key_localized_description),
                                                   foundation::Value("JavaScript is unavailable")}}));
  });
}

// ---- page-side events ----

void WebView::page_tap_link(std::string href) {
  ui::check_main_thread("WKWebView page tap");
  auto url = loader_->resolve(href);
  // An href that does not resolve against the current page is ignored.
  if (!url) return;
  std::string target;
  // Takes the target of the first document link whose href matches literally or after resolving.
  // With no match the target stays empty and the link opens in this view.
  for (const auto& link : document().links) {
    auto resolved = loader_->resolve(link.href);
    if (link.href == href || (resolved && *resolved == *url)) {
      target = link.target;
      break;
    }
  }
  net::Request request(*url);
  std::optional<FrameInfo> source;
  // A source frame is given only when the page already has a URL.
  if (loader_->url()) source = loader_->main_frame();
  if (!opens_new_window(target)) {
    loader_->start(NavigationAction{request, NavigationType::link_activated, source, FrameInfo{true, request}});
    return;
  }
  // A new window: the policy first, then the UI delegate; the returned view
  // loads the request on a later turn.
  NavigationAction action{request, NavigationType::link_activated, source, std::nullopt};
  // Each queued step holds only a weak pointer, so the view may be released in between; every step
  // locks it again and stops if the view is gone.
  std::weak_ptr<WebView> weak = std::static_pointer_cast<WebView>(shared_from_this());
  dispatch::Queue::main().async([weak, action] {
    auto self = weak.lock();
    if (!self) return;
    // Shared by every copy of the handler, so a delegate that answers twice opens at most one
    // window. A denial also uses up the flag.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    self->host_->decide(action, [weak, action, answered](ActionPolicy policy) {
      // exchange returns the previous value, so only the first call to the handler goes on, and
      // only when that answer is allow.
      if (answered->exchange(true) || policy != ActionPolicy::allow) return;
      // Moves to the main queue again, so the UI delegate runs on a later turn than the policy
      // answer, whichever thread delivered it.
      dispatch::Queue::main().async([weak, action] {
        auto opener = weak.lock();
        if (!opener) return;
        auto ui = opener->ui_delegate();
        if (!ui) return;
        auto created = ui->create_web_view(*opener, opener->configuration(), action);
        // If the delegate returns no view, the link opens nothing.
        if (!created) return;
        // The new view is held weakly. If the delegate keeps no reference to it, the queued load
        // is skipped.
        std::weak_ptr<WebView> weak_created = created;
        dispatch::Queue::main().async([weak_created, next = action.request] {
          if (auto view = weak_created.lock()) {
            // The new view loads the request as type "other" with no source frame, not as
            // link_activated.
            view->loader_->start(NavigationAction{next, NavigationType::other, std::nullopt, FrameInfo{true, next}});
          }
        });
      });
    });
  });
}

void WebView::page_close_window() {
  ui::check_main_thread("WKWebView page close");
  // Holds a strong reference so this view lives through did_close even if the delegate drops its
  // last one.
  auto keep = shared_from_this();
  if (auto d = ui_delegate()) d->did_close(*this);
}

void WebView::page_js_alert(std::string message, std::function<void()> done) {
  ui::check_main_thread("WKWebView page alert");
  // The wrapper calls done at most once and always on the main thread: directly when already
  // there, otherwise posted. A delegate that never completes leaves done uncalled.
  auto called = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> completion = [called, done = std::move(done)] {
    if (called->exchange(true) || !done) return;
    if (dispatch::is_main_thread()) return done();
    dispatch::Queue::main().async(done);
  };
  auto keep = shared_from_this();
  if (auto d = ui_delegate()) return d->run_alert_panel(*this, std::move(message), loader_->main_frame(), completion);
  // With no UI delegate the alert completes at once.
  completion();
}

void WebView::page_js_confirm(std::string message, std::function<void(bool)> done) {
  ui::check_main_thread("WKWebView page confirm");
  // Works like the alert wrapper; the answer is passed through unchanged.
  auto called = std::make_shared<std::atomic<bool>>(false);
  std::function<void(bool)> completion = [called, done = std::move(done)](bool ok) {
    if (called->exchange(true) || !done) return;
    if (dispatch::is_main_thread()) return done(ok);
    dispatch::Queue::main().async([done, ok] { done(ok); });
  };
  auto keep = shared_from_this();
  if (auto d = ui_delegate()) return d->run_confirm_panel(*this, std::move(message), loader_->main_frame(), completion);
  // With no UI delegate the confirm answers false.
  completion(false);
}

void WebView::page_submit_form(std::string action) {
  ui::check_main_thread("WKWebView page submit");
  auto url = loader_->resolve(action);
  if (!url) return;
  std::string method = "GET";
  // Takes the method of the first form whose action matches literally or after resolving. Without
  // a match the method is "GET".
  for (const auto& form : document().forms) {
    auto resolved = loader_->resolve(form.action);
    if (form.action == action || (resolved && *resolved == *url)) {
      method = form.method;
      break;
    }
  }
  net::Request request(*url);
  request.method = method;
  // Only an exact "POST" gets an empty form-encoded body; a form method "post" is sent as written,
  // with no body or content type.
  if (method == "POST") {
    request.body = net::Bytes{};
    request.headers.set("Content-Type", "application/x-www-form-urlencoded");
  }
  std::optional<FrameInfo> source;
  if (loader_->url()) source = loader_->main_frame();
  loader_->start(NavigationAction{request, NavigationType::form_submitted, source, FrameInfo{true, request}});
}

void WebView::page_script_message(std::string name, foundation::Value body) {
  ui::check_main_thread("WKWebView script message");
  // The handler is looked up by name. A missing controller or an unknown name drops the message.
  auto handler = configuration_.user_content ? configuration_.user_content->handler(name) : nullptr;
  if (handler) handler->did_receive(ScriptMessage{std::move(name), std::move(body)});
}

// ---- runtime classes ----

void register_runtime_classes() {
  auto& runtime = rt::Runtime::shared();
  // Names that already exist are skipped, so repeated calls change nothing. A superclass that is
  // not yet registered falls back to NSObject: if UIResponder is absent, UIWebView gets NSObject.
  auto define = [&](const char* name, const char* superclass, const char* image) {
    if (runtime.find(name)) return;
    rt::ClassDefinition definition;
    definition.name = name;
    definition.superclass = runtime.find(superclass) ? superclass : "NSObject";
    definition.image = image;
    runtime.define(std::move(definition));
  };
  define("UIWebView", "UIResponder", "UIKitCore");
  // The WebKit classes are defined only when the OS profile lists the WebKit framework.
  if (!os::profile().frameworks.contains("WebKit")) return;
  define("WKWebView", "UIResponder", "WebKit");
  define("WKUserScript", "NSObject", "WebKit");
}

}  // namespace platform::web
