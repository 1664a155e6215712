// The cookie read from the default website data store, and the player id
// registration: the cookies put into the HTTP client's session, then a JSON
// POST whose failure prints one console line.
#include "app/network.h"

#include <algorithm>

#include "app/console_lines.h"
#include "app/push_calls.h"
#include "app/strings.h"
#include "http/module_functions.h"
#include "http/response_handlers.h"
#include "platform/os/process_info.h"
#include "platform/web/data_store.h"

namespace app {

namespace foundation = platform::foundation;
namespace net = platform::net;

void getCookies(std::optional<std::string> domainFilter, std::function<void(std::vector<net::Cookie>)> completion) {
  if (!platform::os::ProcessInfo::shared().at_least({11, 0, 0})) return;
  auto store = platform::web::WebsiteDataStore::default_store();
  // The filter and the completion move into the callback, so they outlive this call.
  store->http_cookie_store().get_all_cookies(
      [filter = std::move(domainFilter), completion = std::move(completion)](std::vector<net::Cookie> cookies) {
        if (filter) {
          // Keeps a cookie only when the filter is a substring of its domain; the filter
          // "example.org" keeps ".intranet.example.org".
          std::erase_if(cookies, [&](const net::Cookie& c) { return c.domain.find(*filter) == std::string::npos; });
        }
        // An empty completion is skipped, though the read and the filtering still ran.
        if (completion) completion(std::move(cookies));
      });
}

void registerForSessionCookies(const std::vector<net::Cookie>& cookies) {
  for (const auto& cookie : cookies) {
    if (cookie.name == Strings::DictionaryKey::SessionCookie) Network::registerPlayer(cookies);
  }
}

namespace {

// Error texts may span lines; the shell's failure report is one line.
std::string one_line(std::string text) {
  // Only '\n' is replaced; a '\r' stays in the text.
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

}  // namespace

void Network::registerPlayer(const std::vector<net::Cookie>& cookies) {
  const auto& calls = push_calls();
  // A table whose subscriptionUserId is unset, as a test may leave it, counts as having no player
  // id.
  const std::optional<std::string> userId = calls.subscriptionUserId ? calls.subscriptionUserId() : std::nullopt;
  if (!userId) return;
  Duvarel::Parameters parameters{{"player-id", foundation::Value(*userId)}};
  const std::string& address = Strings::Endpoint::RegisterPlayer();
  // The parsed address is used only for the cookie storage; the request is built from the text.
  const auto url = foundation::Url::parse(address);
  if (!url) return;
  const auto& manager = Duvarel::SessionManager::shared();
  // Without a cookie storage the cookies are not stored, but the POST is still sent.
  if (const auto& storage = manager->session()->configuration().cookie_storage) {
    storage->set_cookies(cookies, *url, std::nullopt);
  }
  auto request = Duvarel::makeDataRequest(Duvarel::URLConvertible(address), Duvarel::HTTPMethod::post,
                                          std::move(parameters), Duvarel::JSONEncoding::standard, std::nullopt);
  Duvarel::addJSONResponseHandler(request, std::nullopt, 4, [](Duvarel::DataResponse<Duvarel::JSONValue> response) {
    // A successful reply prints nothing.
    if (const Duvarel::Error* error = response.result.error()) plain_line(one_line(error->localizedDescription()));
  });
}

}  // namespace app
