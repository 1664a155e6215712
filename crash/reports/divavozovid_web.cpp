// The crash reporter's web-view error hooks: the hook script in its two
// variants, the legacy view's injection and its "divavozovid" navigations,
// and the WebKit user script with its message handler. Main thread.
#include <cstdio>
#include <map>

#include "crash/capture/exception.h"
#include "crash/reports/divavozovid.h"
#include "platform/foundation/console.h"

namespace crash {

namespace fd = platform::foundation;
namespace rt = platform::rt;
namespace web = platform::web;

namespace {

// The hook itself: keeps the page's load and error handlers, installs its
// own, puts its error hook back after a load that replaced it, and hands
// every error on to the page's handler with the same five arguments.
constexpr const char* kDivavozovidHookCore = R"JS(
var divavozovidPageOnLoad = window.onload;
var divavozovidPageOnError = window.onerror;
window.divavozovidOnError = function(msg, url, line, column, error) {
  divavozovidReport(msg, url, line, column);
  if (typeof divavozovidPageOnError === 'function') {
    return divavozovidPageOnError(msg, url, line, column, error);
  }
  return false;
};
window.divavozovidOnLoad = function() {
  if (window.onerror !== window.divavozovidOnError) {
    divavozovidPageOnError = window.onerror;
    window.onerror = window.divavozovidOnError;
  }
  if (typeof divavozovidPageOnLoad === 'function') {
    return divavozovidPageOnLoad.apply(this, arguments);
  }
};
window.onerror = window.divavozovidOnError;
window.onload = window.divavozovidOnLoad;
)JS";

// The legacy view's report: a navigation to the "divavozovid" scheme through
// an iframe removed at once. The script's last value is "loaded".
constexpr const char* kDivavozovidHookNavigation = R"JS(
function divavozovidReport(msg, url, line, column) {
  var src = 'divavozovid://exception/uiwebkit?msg=' + encodeURIComponent(msg) +
            '&url=' + encodeURIComponent(url) + '&line=' + encodeURIComponent(line);
  if (column !== undefined && column !== null) {
    src += '&column=' + encodeURIComponent(column);
  }
  var frame = document.createElement('iframe');
  frame.setAttribute('src', src);
  document.documentElement.appendChild(frame);
  frame.parentNode.removeChild(frame);
  frame = null;
}
'loaded';
)JS";

// WebKit's report: a message to the handler "divavozovid".
constexpr const char* kDivavozovidHookMessage = R"JS(
function divavozovidReport(msg, url, line, column) {
  window.webkit.messageHandlers.divavozovid.postMessage({msg: msg, url: url, line: line, column: column});
}
)JS";

std::string divavozovid_pointer(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

// The query's name=value parts; a part without exactly one "=" is skipped.
std::map<std::string, std::string> divavozovid_query_parts(const std::string& query) {
  std::map<std::string, std::string> parts;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string part = query.substr(start, end - start);
    const std::size_t equals = part.find('=');
    if (equals != std::string::npos && part.find('=', equals + 1) == std::string::npos) {
      parts.insert_or_assign(part.substr(0, equals), part.substr(equals + 1));
    }
    start = end + 1;
  }
  return parts;
}

}  // namespace

std::string Divavozovid::hookScript(bool messageVariant) {
  const char* variant = messageVariant ? kDivavozovidHookMessage : kDivavozovidHookNavigation;
  const int length = std::snprintf(nullptr, 0, "%s%s", kDivavozovidHookCore, variant);
  std::string script(static_cast<std::size_t>(length), '\0');
  std::snprintf(script.data(), script.size() + 1, "%s%s", kDivavozovidHookCore, variant);
  return script;
}

void Divavozovid::recordWebException(const std::optional<std::string>& reason) {
  CLSExceptionRecord(CLSExceptionTypeJavaScript, "exception", reason ? reason->c_str() : nullptr, {}, true);
}

void Divavozovid::monitorErrorsForUIWebView(web::LegacyWebView& webView) {
  if (webView.evaluate_script("typeof divavozovidOnError") == "undefined" &&
      webView.evaluate_script(hookScript(false)) == "loaded") {
    return;
  }
  fd::console::log_line("[Divavozovid] Unable to monitor UIWebView (" + divavozovid_pointer(&webView) + ")");
}

bool Divavozovid::handleWebView(web::LegacyWebView&, const platform::net::Request& request,
                                web::LegacyNavigationType) {
  if (!request.url || request.url->scheme() != kDivavozovidWebScheme) return false;
  const auto parts = divavozovid_query_parts(request.url->query().value_or(""));
  const auto message = parts.find("msg");
  recordWebException(message == parts.end() ? std::nullopt : std::optional<std::string>(message->second));
  return true;
}

void Divavozovid::monitorErrorsForWKWebViewConfiguration(web::Configuration& configuration) {
  if (!rt::Runtime::shared().find("WKUserScript")) {
    fd::console::log_line("[Divavozovid] Unable to monitor <WKWebViewConfiguration: " +
                          divavozovid_pointer(&configuration) + ">");
    return;
  }
  if (!configuration.user_content) configuration.user_content = std::make_shared<web::UserContentController>();
  auto self = std::static_pointer_cast<Divavozovid>(shared_from_this());
  // A name already taken (this configuration monitored before) is refused:
  // the hook is not added a second time, so no error is reported twice.
  if (!configuration.user_content->add_script_message_handler(self, std::string(kDivavozovidScriptMessageHandler))) {
    return;
  }
  configuration.user_content->add_user_script(
      {.source = hookScript(true), .injection_time = web::UserScript::InjectionTime::document_end,
       .main_frame_only = true});
}

void Divavozovid::did_receive(const web::ScriptMessage& message) {
  const fd::Dict* body = message.body.dict();
  if (!body) {
    fd::console::log_line("[Divavozovid] Unable to record exception from WKWebView");
    return;
  }
  const fd::Value& text = body->get("msg");
  std::optional<std::string> reason;
  if (const std::string* string = text.string()) {
    reason = *string;
  } else if (!text.is_null()) {
    reason = fd::describe(text);
  }
  recordWebException(reason);
}

}  // namespace crash
