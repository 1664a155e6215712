// The intranet site's pages and routes, including the login that sets a random
// session cookie, and the session id and user it last handed out.
#include "testing/fakes/intranet_site.h"

#include "testing/fakes/random.h"

namespace testing::fakes {

namespace {

// Builds a complete HTML document around title and body; both are inserted as given, with no
// escaping, so callers pass ready-made markup.
std::string page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title + "</title></head>\n<body>\n" + body +
         "</body></html>\n";
}

// The returned handler owns its own copy of the text, so a page built once at construction is
// served unchanged to every request.
Handler html(std::string text) {
  return [text = std::move(text)](const HttpRequest&, HttpResponse& res) {
    res.set_content(text, "text/html; charset=utf-8");
  };
}

}  // namespace

std::string IntranetSite::home_page() {
  return page("Intranet",
              "<h1>Intranet</h1>\n<ul>\n"
              "<li><a id=\"menu\" href=\"/menu\">Menu</a></li>\n"
              "<li><a id=\"news\" href=\"/news/42\">News</a></li>\n"
              "<li><a id=\"frames\" href=\"/frames\">Frames</a></li>\n"
              "<li><a id=\"login\" href=\"/login?user=demo\">Log in</a></li>\n"
              "<li><a id=\"mail\" href=\"" + std::string(kMailto) + "\">Write to the office</a></li>\n"
              "<li><a id=\"tel\" href=\"" + std::string(kTel) + "\">Call the office</a></li>\n"
              "<li><a id=\"foreign\" href=\"" + std::string(kForeignUrl) + "\">Partner</a></li>\n"
              "<li><a id=\"maker\" href=\"" + std::string(kMakerUrl) + "\">Maker</a></li>\n"
              "<li><a id=\"blank\" href=\"/about\" target=\"_blank\">About, in a new window</a></li>\n"
              "</ul>\n");
}

std::string IntranetSite::frames_page() {
  return page("Frames",
              "<h1>Frames</h1>\n"
              "<iframe id=\"f1\" src=\"/frame/1\"></iframe>\n"
              "<iframe id=\"f2\" src=\"/frame/2\"></iframe>\n"
              "<iframe id=\"f3\" src=\"/frame/3\"></iframe>\n");
}

IntranetSite::IntranetSite(ServiceOptions options) : FakeService("intranet", {kHost}, options) {
  // home_page() runs once here, while the route is registered, not on each request.
  route("GET", "/", html(home_page()));
  route("GET", "/frames", html(frames_page()));
  route("GET", "/frame/([0-9]+)", [](const HttpRequest& req, HttpResponse& res) {
    // matches[1] is the captured digits, so "/frame/7" gets a page titled "Frame 7".
    res.set_content(page("Frame " + req.matches[1], "<p>Frame " + req.matches[1] + "</p>\n"),
                    "text/html; charset=utf-8");
  });
  // Plain "/news" is answered here, while "/news/42" is taken by the numeric route below.
  route("GET", "/(menu|news|about)", [](const HttpRequest& req, HttpResponse& res) {
    res.set_content(page(req.matches[1], "<h1>" + req.matches[1] + "</h1>\n<a href=\"/\">Home</a>\n"),
                    "text/html; charset=utf-8");
  });
  route("GET", "/news/([0-9]+)", [](const HttpRequest& req, HttpResponse& res) {
    res.set_content(page("News " + req.matches[1], "<h1>News " + req.matches[1] + "</h1>\n"),
                    "text/html; charset=utf-8");
  });
  route("GET", "/login", [this](const HttpRequest& req, HttpResponse& res) {
    // A missing parameter and "user=" both give an empty string and take the 400 branch.
    const std::string user = req.get_param_value("user");
    if (user.empty()) {
      res.status = 400;
      res.set_content(page("Login", "<p>No user given.</p>\n"), "text/html; charset=utf-8");
      return;
    }
    const std::string id = random_hex(16);
    {
      // The id and user are written together under the lock so session_id() and user(), read from
      // a test thread, never pair one login's id with another login's user.
      std::lock_guard lock(session_mutex_);
      session_id_ = id;
      user_ = user;
    }
    // The redirect back to "/" carries the new cookie, so a client following it already holds the
    // session.
    res.status = 302;
    res.set_header("Location", "/");
    res.set_header("Set-Cookie", "PHPSESSID=" + id + "; Path=/");
  });
  route("POST", kRegisterPath, json(200, {{"ok", true}}));
  // The ".*" suffix lets any path under the device prefix, by GET or POST, get the same
  // {"ok":true}.
  route("GET", "/intranet/rest/device/.*", json(200, {{"ok", true}}));
  route("POST", "/intranet/rest/device/.*", json(200, {{"ok", true}}));
}

// stop() runs here, before session_mutex_ and the session strings are destroyed, because the login
// route captures this and writes them.
IntranetSite::~IntranetSite() { stop(); }

std::string IntranetSite::session_id() const {
  // A read racing a login returns either the old id or the new one, never a half-written string.
  std::lock_guard lock(session_mutex_);
  return session_id_;
}

std::string IntranetSite::user() const {
  std::lock_guard lock(session_mutex_);
  return user_;
}

}  // namespace testing::fakes
