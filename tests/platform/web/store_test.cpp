// Data stores and cookies: the login cookie seen through the cookie store on
// the main thread, the cookie file of the default store, non-persistent
// stores; and the runtime classes per profile.

#include <fstream>
#include <map>

#include "fixture.h"
#include "platform/foundation/plist.h"
#include "platform/net/cookie.h"
#include "platform/runtime/runtime.h"
#include "platform/web/data_store.h"

namespace platform::web::test {
namespace {

// StoreTest reads cookies two ways: through a store's cookie API, and straight from the default
// store's file on disk.
class StoreTest : public WebTest {
 protected:
  // The default persistent store writes its cookies to this property-list file under the device
  // container.
  std::filesystem::path cookie_file() const { return device_->container() / "Library" / "WebKit" / "cookies.plist"; }

  // The completion is asserted to run on the main thread and not before get_all_cookies returns.
  // If pump times out, an empty list is returned after the failed expectation.
  std::vector<net::Cookie> all_cookies(WebsiteDataStore& store) {
    std::optional<std::vector<net::Cookie>> got;
    store.http_cookie_store().get_all_cookies([&](std::vector<net::Cookie> cookies) {
      EXPECT_TRUE(dispatch::is_main_thread());
      got = std::move(cookies);
    });
    EXPECT_FALSE(got.has_value()) << "the completion waits for the next main-queue turn";
    EXPECT_TRUE(pump([&] { return got.has_value(); }));
    return got.value_or(std::vector<net::Cookie>{});
  }

  // A missing or unreadable file, or a root that is not an array, gives an empty list. The tests
  // use that empty list to show nothing was written.
  std::vector<std::string> names_in_file() const {
    std::vector<std::string> names;
    auto read = foundation::plist::read_file(cookie_file());
    if (!read || !read->array()) return names;
    // Each array item is a dictionary whose "Name" string is collected. Items without one are
    // skipped.
    for (const auto& item : *read->array()) {
      if (const auto* name = item["Name"].string()) names.push_back(*name);
    }
    return names;
  }
};

TEST_F(StoreTest, LoginCookieVisibleOnTheMainThreadAndOnlyLastingCookiesPersisted) {
  site_->on("GET", "/remember", [](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) {
    // Max-Age gives this cookie an expiry, so it lasts beyond the session, unlike PHPSESSID.
    res.set_header("Set-Cookie", "remember=yes; Max-Age=86400; Path=/");
    res.set_content("<title>Remembered</title>", "text/html");
  });
  boot();
  auto view = make_view();
  ASSERT_TRUE(load_and_wait(*view, "/login?user=demo"));
  auto cookies = all_cookies(*WebsiteDataStore::default_store());
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0].name, "PHPSESSID");
  EXPECT_EQ(cookies[0].value, site_->session_id());
  EXPECT_EQ(cookies[0].domain, "intranet.example.org");
  // PHPSESSID has no expiry, so it stays in memory only.
  EXPECT_TRUE(names_in_file().empty()) << "a session cookie is never written";
  // The shared net cookie storage stays empty because the view's store is separate from it.
  EXPECT_TRUE(net::CookieStorage::shared()->cookies().empty()) << "the web view keeps its own cookies";

  ASSERT_TRUE(load_and_wait(*view, "/remember"));
  // The file holds only the expiring cookie.
  EXPECT_EQ(names_in_file(), (std::vector<std::string>{"remember"}));

  // A new process: the lasting cookie comes back from the file, the session one does not.
  views_.clear();
  // Dropping the views and resetting stands in for a restart. The default store reloads from the
  // file, so PHPSESSID is gone and remember returns.
  reset_for_testing();
  auto again = all_cookies(*WebsiteDataStore::default_store());
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].name, "remember");
}

TEST_F(StoreTest, APlainPageCannotSetOrReplaceASecureCookie) {
  site_->on("GET", "/set", [](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) {
    res.set_header("Set-Cookie", "token=good; Max-Age=86400; Path=/; Secure");
    res.set_content("<title>Set</title>", "text/html");
  });
  // The same site over plain http.
  IntranetSite plain;
  // The plain-http server tries three things: to overwrite the secure token, to set a Secure
  // cookie of its own, and to set an ordinary cookie.
  plain.on("GET", "/set", [](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) {
    res.set_header("Set-Cookie", "token=evil; Max-Age=86400; Path=/");
    res.set_header("Set-Cookie", "fresh=1; Path=/; Secure");
    res.set_header("Set-Cookie", "plain=1; Path=/");
    res.set_content("<title>Plain</title>", "text/html");
  });
  boot([&](os::DeviceProfile& profile) {
    for (const auto& [from, to] : plain.host_map()) profile.hosts[from] = to;
  });
  auto view = make_view();
  ASSERT_TRUE(load_and_wait(*view, "/set"));
  recorder_->clear();
  view->load(net::Request(*Url::parse(std::string("http://") + IntranetSite::kHost + "/set")));
  ASSERT_TRUE(pump([&] { return recorder_->done(); }));
  ASSERT_EQ(recorder_->finished, 1) << (recorder_->error ? recorder_->error->description() : "");
  // The secure token from the HTTPS load is withheld from the http request.
  EXPECT_FALSE(plain.requests("GET", "/set").at(0).has_header("Cookie")) << "a Secure cookie never goes over http";

  std::vector<std::string> seen;
  for (const auto& c : all_cookies(*WebsiteDataStore::default_store()))
    seen.push_back(c.name + "=" + c.value + (c.secure ? " secure" : ""));
  // token keeps its secure value "good". fresh is dropped because http may not set Secure cookies.
  // plain=1 is stored.
  EXPECT_EQ(seen, (std::vector<std::string>{"token=good secure", "plain=1"}));
  // plain=1 has no Max-Age, so only token reaches the file.
  EXPECT_EQ(names_in_file(), std::vector<std::string>{"token"});
}

TEST_F(StoreTest, ATrailingDotNamesTheSameHostForThePagesCookies) {
  // Pages of these sites set their cookies; the others are visited after.
  const std::map<std::string, std::vector<std::string>> setters = {
      {"attacker.co.uk.", {"wide=1; Domain=co.uk.; Max-Age=86400; Path=/"}},
      {"me.github.io.", {"pages=1; Domain=github.io.; Path=/"}},
      {"a.example.co.uk.", {"site=2; Domain=example.co.uk.; Max-Age=86400; Path=/"}},
  };
  // The expected Cookie header for each host visited later. An empty string means none is sent,
  // with or without a trailing dot on the host.
  const std::map<std::string, std::string> sent_to = {
      {"victim.co.uk.", ""},         {"victim.co.uk", ""},           {"you.github.io.", ""},
      {"a.example.co.uk", "site=2"}, {"b.example.co.uk.", "site=2"},
  };
  std::vector<std::string> hosts;
  // Setters come first in hosts, so every cookie exists before any sent_to host is visited. Each
  // map iterates in key order.
  for (const auto& [host, lines] : setters) hosts.push_back(host);
  for (const auto& [host, header] : sent_to) hosts.push_back(host);
  ::testing::fakes::FakeService sites("sites", hosts, {.authority = &authority_});
  sites.on("GET", "/", [setters](const ::testing::fakes::HttpRequest& req, ::testing::fakes::HttpResponse& res) {
    std::string host = req.get_header_value("Host");
    // The Host header carries a port. rfind(':') strips it, and a header without ':' gives npos,
    // which keeps the whole string.
    if (auto it = setters.find(host.substr(0, host.rfind(':'))); it != setters.end()) {
      for (const auto& line : it->second) res.set_header("Set-Cookie", line);
    }
    res.set_content("<title>Site</title>", "text/html");
  });
  boot([&](os::DeviceProfile& profile) {
    for (const auto& [from, to] : sites.host_map()) profile.hosts[from] = to;
  });
  auto view = make_view();
  for (const auto& host : hosts) {
    recorder_->clear();
    view->load(net::Request(*Url::parse("https://" + host + "/")));
    ASSERT_TRUE(pump([&] { return recorder_->done(); })) << host;
    ASSERT_EQ(recorder_->finished, 1) << host << ": " << (recorder_->error ? recorder_->error->description() : "");
  }

  std::vector<std::string> stored;
  for (const auto& c : all_cookies(*WebsiteDataStore::default_store())) stored.push_back(c.name + "@" + c.domain);
  // Only site=2 survives, stored under example.co.uk without its trailing dot. pages=1 under
  // github.io. is refused too.
  EXPECT_EQ(stored, std::vector<std::string>{"site@example.co.uk"});
  EXPECT_EQ(names_in_file(), std::vector<std::string>{"site"});
  std::map<std::string, std::string> sent;
  for (const auto& r : sites.requests("GET", "/")) {
    const std::string host = r.header("Host");
    // The last request per host wins. Each sent_to host is loaded once.
    sent[host.substr(0, host.rfind(':'))] = r.header("Cookie");
  }
  // a.example.co.uk and b.example.co.uk. both get site=2: the dotted and undotted names match the
  // same domain.
  for (const auto& [host, header] : sent_to) EXPECT_EQ(sent.at(host), header) << host;
}

TEST_F(StoreTest, SetAndDeleteThroughTheCookieStore) {
  boot();
  auto store = WebsiteDataStore::default_store();
  EXPECT_TRUE(store->is_persistent());
  net::Cookie lasting;
  lasting.name = "k";
  lasting.value = "v";
  lasting.domain = "intranet.example.org";
  // An expiry one hour ahead makes the cookie lasting, so it is written to the file.
  lasting.expires = foundation::Date{foundation::Date::now().since_1970 + 3600};
  bool set = false;
  store->http_cookie_store().set_cookie(lasting, [&] {
    EXPECT_TRUE(dispatch::is_main_thread());
    set = true;
  });
  // The set completion never runs before set_cookie returns.
  EXPECT_FALSE(set);
  ASSERT_TRUE(pump([&] { return set; }));
  EXPECT_EQ(names_in_file(), (std::vector<std::string>{"k"}));

  // The view sends it.
  auto view = make_view();
  ASSERT_TRUE(load_and_wait(*view, "/menu"));
  // A cookie set through the store is sent by a view using that store.
  EXPECT_EQ(site_->requests("GET", "/menu").at(0).cookie("k"), "v");

  bool deleted = false;
  store->http_cookie_store().delete_cookie(lasting, [&] { deleted = true; });
  ASSERT_TRUE(pump([&] { return deleted; }));
  // Deleting removes the cookie both from the store and from the file.
  EXPECT_TRUE(all_cookies(*store).empty());
  EXPECT_TRUE(names_in_file().empty());
}

TEST_F(StoreTest, NonPersistentStoreIsSeparateAndWritesNothing) {
  boot();
  auto store = WebsiteDataStore::non_persistent();
  EXPECT_FALSE(store->is_persistent());
  Configuration configuration;
  configuration.data_store = store;
  auto view = make_view(configuration);
  // The view keeps the given store and still fills in a process pool and user content.
  EXPECT_EQ(view->configuration().data_store, store);
  EXPECT_TRUE(view->configuration().process_pool);
  EXPECT_TRUE(view->configuration().user_content);
  ASSERT_TRUE(load_and_wait(*view, "/login?user=demo"));
  EXPECT_EQ(all_cookies(*store).size(), 1u);
  // The login cookie goes only to the non-persistent store, and the default store stays empty.
  EXPECT_TRUE(all_cookies(*WebsiteDataStore::default_store()).empty());
  // A non-persistent store never creates the cookie file.
  EXPECT_FALSE(std::filesystem::exists(cookie_file()));
}

TEST_F(StoreTest, CorruptCookieFileStartsEmptyAndIsReplaced) {
  boot();
  std::filesystem::create_directories(cookie_file().parent_path());
  { std::ofstream(cookie_file()) << "not a property list"; }
  auto store = WebsiteDataStore::default_store();
  // The unreadable file is treated as holding no cookies.
  EXPECT_TRUE(all_cookies(*store).empty());
  net::Cookie c;
  c.name = "n";
  c.value = "1";
  c.domain = "intranet.example.org";
  c.expires = foundation::Date{foundation::Date::now().since_1970 + 60};
  bool done = false;
  store->http_cookie_store().set_cookie(c, [&] { done = true; });
  ASSERT_TRUE(pump([&] { return done; }));
  // The first write replaces the corrupt file with a readable one.
  EXPECT_EQ(names_in_file(), (std::vector<std::string>{"n"}));
}

TEST_F(StoreTest, RuntimeClassesFollowTheProfile) {
  boot();
  register_runtime_classes();
  // Registering twice is expected to leave the classes usable.
  register_runtime_classes();
  auto& runtime = rt::Runtime::shared();
  ASSERT_NE(runtime.find("WKUserScript"), nullptr);
  EXPECT_NE(runtime.find("WKWebView"), nullptr);
  EXPECT_NE(runtime.find("UIWebView"), nullptr);
  // Views made under this profile report the WKWebView kind.
  EXPECT_TRUE(make_view()->is_kind_of("WKWebView"));
}

TEST_F(StoreTest, NoWebKitClassesWithoutTheFramework) {
  // Removing WebKit from the profile's frameworks leaves only the UIWebView class registered.
  boot([](os::DeviceProfile& p) { p.frameworks.erase("WebKit"); });
  register_runtime_classes();
  auto& runtime = rt::Runtime::shared();
  EXPECT_EQ(runtime.find("WKUserScript"), nullptr);
  EXPECT_EQ(runtime.find("WKWebView"), nullptr);
  EXPECT_NE(runtime.find("UIWebView"), nullptr);
}

}  // namespace
}  // namespace platform::web::test
