// The web container screen against the intranet fake: loads gated on the base
// address, the connection-lost view, refresh, pop-up screens and their close,
// the navigation bar, page panels and the legacy page view.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/sim/device.h"
#include "platform/ui/application.h"
#include "tests/app/app_fixture.h"

namespace app::test {
namespace {

namespace foundation = platform::foundation;
namespace net = platform::net;
namespace sim = platform::sim;
namespace ui = platform::ui;
namespace web = platform::web;
using testing::fakes::FakeService;

// Each test calls launch itself, so it can choose its own configuration or register fake responses
// on the intranet fake before the app boots.
class Screen : public ::testing::Test {
 protected:
  // The configuration is written before boot_app because the app reads it at boot; the default
  // kConfig supplies the base address that the loads in these tests expect.
  void launch(const std::string& config = kConfig) {
    write_config(h, config);
    record_push_calls();
    h.boot_app(app::image());
  }
  // Holds only once the modern web view exists, has stopped loading and shows exactly url. The
  // comparison is on absolute_string, so an address with a trailing slash counts as a different
  // page (see the wait after tapping "/" in the close test).
  bool settled(ViewController* screen, const std::string& url) {
    return screen && screen->wkWebView && !screen->wkWebView->is_loading() && screen->wkWebView->url() &&
           screen->wkWebView->url()->absolute_string() == url;
  }
  // Polls settled through the harness run loop and returns false if the page never settles, so
  // callers wrap it in ASSERT_TRUE.
  bool wait_settled(ViewController* screen, const std::string& url) {
    return h.run_until([&] { return settled(screen, url); });
  }
  // lost and page are not each other's negation: a state where both views are shown, or both
  // hidden, satisfies neither.
  bool lost(ViewController* s) { return !s->connectionLostView->hidden && s->wkWebView->hidden; }
  bool page(ViewController* s) { return s->connectionLostView->hidden && !s->wkWebView->hidden; }

  // A fresh harness with only the intranet fake for each test, so request counts on h.intranet()
  // start at zero.
  testing::Harness h{{.fakes = {::testing::Fake::intranet}}};
};

// The configuration names a home host but no base address. Pull to refresh, the reload button and
// loadRequest with no request must all do nothing: no request reaches the fake within 500 ms, and
// the spinner keeps animating.
TEST_F(Screen, WithoutBaseAddressNothingLoadsAndRefreshAndReloadAreInert) {
  launch(R"({"base_url_home_host": "intranet.example.org"})");
  ViewController* screen = top_screen();
  ASSERT_TRUE(screen);
  h.device().pull_to_refresh();
  screen->reloadButtonAction();
  screen->loadRequest(std::nullopt);
  // EXPECT_FALSE around run_until with a short timeout asserts that the condition never became
  // true in that time; later tests use the same pattern for things that must not happen.
  EXPECT_FALSE(h.run_until([&] { return h.intranet().count() > 0; }, std::chrono::milliseconds(500)));
  EXPECT_TRUE(screen->activityIndicatorView->is_animating());
  EXPECT_FALSE(screen->wkWebView->url());
  EXPECT_TRUE(page(screen));
}

TEST_F(Screen, OfflineFailureShowsConnectionLostAndReloadWaitsForTheNetwork) {
  launch();
  ViewController* screen = top_screen();
  ASSERT_TRUE(wait_settled(screen, "https://intranet.example.org"));
  EXPECT_FALSE(screen->activityIndicatorView->is_animating());
  EXPECT_FALSE(ui::Application::shared()->network_activity_indicator_visible);

  // The network goes off before the tap, so the failed navigation counts as an offline failure.
  // That failure swaps in the connection-lost view, which an online failure does not (see
  // OnlineFailureKeepsThePage).
  ASSERT_TRUE(h.device().network(sim::NetworkSetting::off));
  ASSERT_TRUE(h.device().tap_link("/menu"));
  ASSERT_TRUE(h.run_until([&] { return lost(screen); }));
  EXPECT_FALSE(ui::Application::shared()->network_activity_indicator_visible);

  screen->reloadButtonAction();
  // The threshold is greater than one because the boot load already fetched "/"; a reload while
  // still offline must add nothing.
  EXPECT_FALSE(h.run_until([&] { return h.intranet().count("GET", "/") > 1; }, std::chrono::milliseconds(300)));
  EXPECT_TRUE(lost(screen));

  ASSERT_TRUE(h.device().network(sim::NetworkSetting::on));
  // Once the network is back, the reload fetches the base address rather than the link that
  // failed. "/" reaches two, and "/menu" stays at zero because the offline request never reached
  // the fake.
  ASSERT_TRUE(h.device().tap(std::string(view_id::reload_button)));
  EXPECT_FALSE(screen->wkWebView->hidden);  // shown at once, before the page comes back
  ASSERT_TRUE(h.run_until([&] { return h.intranet().count("GET", "/") == 2 && page(screen); }));
  EXPECT_EQ(h.intranet().count("GET", "/menu"), 0u);
}

// A first load that fails offline leaves the web view without a page: the
// reload button then loads the screen's request, on both page views.
TEST(OfflineFirstScreen, ReloadOnceConnectedLoadsTheRequestTheFirstLoadFailed) {
  struct Case {
    std::string name;
    nlohmann::json profile;
    bool legacy;
  };
  // The profile with system version 9.3 gives the screen the legacy page view and no modern web
  // view, as the check on !screen->wkWebView confirms for each case.
  const std::vector<Case> cases{{"default", nlohmann::json::object(), false},
                                {"ios9", {{"system_version", "9.3"}}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json profile = c.profile;
    // The network is unreachable from boot, so the very first load fails without any request
    // reaching the fake.
    profile["network"] = {{"reachable", false}};  // off from the start
    testing::Harness h({.fakes = {::testing::Fake::intranet}, .profile = profile});
    write_config(h, kConfig);
    record_push_calls();
    h.boot_app(app::image());
    ViewController* screen = top_screen();
    ASSERT_TRUE(screen);
    ASSERT_EQ(!screen->wkWebView, c.legacy);
    // page_view and the two lambdas read whichever page view this case uses, so one set of checks
    // covers both the modern and the legacy view.
    ui::View& page_view = c.legacy ? static_cast<ui::View&>(*screen->webView) : *screen->wkWebView;
    const auto page_url = [&] { return c.legacy ? screen->webView->url() : screen->wkWebView->url(); };
    const auto loading = [&] { return c.legacy ? screen->webView->is_loading() : screen->wkWebView->is_loading(); };

    ASSERT_TRUE(h.run_until([&] { return !screen->connectionLostView->hidden && !loading(); }));
    EXPECT_FALSE(page_url());
    // The offline failure hides the modern view but leaves the legacy view visible, hence the
    // expected value !c.legacy.
    EXPECT_EQ(page_view.hidden, !c.legacy);  // the legacy view keeps its visibility
    EXPECT_EQ(h.intranet().count(), 0u);

    ASSERT_TRUE(h.device().network(sim::NetworkSetting::on));
    ASSERT_TRUE(h.device().tap(std::string(view_id::reload_button)));
    EXPECT_FALSE(page_view.hidden);
    // With no page URL to reload, the reload loads the screen's own request, giving exactly one
    // GET of "/".
    ASSERT_TRUE(h.run_until([&] { return page_url() && !loading() && screen->connectionLostView->hidden; }));
    EXPECT_EQ(page_url()->absolute_string(), "https://intranet.example.org");
    EXPECT_FALSE(page_view.hidden);
    EXPECT_EQ(h.intranet().count("GET", "/"), 1u);
  }
}

// A root put in place while offline: the reload loads that screen's own
// request, not the base address.
TEST_F(Screen, ReloadOfAReplacedRootWithoutAPageLoadsItsOwnRequest) {
  launch();
  ASSERT_TRUE(wait_settled(top_screen(), "https://intranet.example.org"));
  ASSERT_TRUE(h.device().network(sim::NetworkSetting::off));
  // The root is replaced while offline, so the new screen's first load of /menu fails and leaves
  // its web view with no URL.
  delegate().showRootViewController(foundation::Url::parse("https://intranet.example.org/menu"));
  auto* screen = dynamic_cast<ViewController*>(root());
  ASSERT_TRUE(screen);
  ASSERT_TRUE(h.run_until([&] { return lost(screen) && !screen->wkWebView->is_loading(); }));
  EXPECT_FALSE(screen->wkWebView->url());

  ASSERT_TRUE(h.device().network(sim::NetworkSetting::on));
  ASSERT_TRUE(h.device().tap(std::string(view_id::reload_button)));
  ASSERT_TRUE(wait_settled(screen, "https://intranet.example.org/menu"));
  EXPECT_TRUE(page(screen));
  EXPECT_EQ(h.intranet().count("GET", "/menu"), 1u);
  // The single "/" is the boot load: the reload went to the replaced root's own request, not to
  // the base address.
  EXPECT_EQ(h.intranet().count("GET", "/"), 1u);
}

TEST_F(Screen, OnlineFailureKeepsThePage) {
  // The failing route is registered before launch so that it is already in place when the page
  // links to it.
  h.intranet().on("GET", "/broken", FakeService::drop_connection());
  launch();
  ViewController* screen = top_screen();
  ASSERT_TRUE(wait_settled(screen, "https://intranet.example.org"));
  ASSERT_TRUE(h.device().tap_link("/broken"));
  ASSERT_TRUE(h.run_until([&] { return h.intranet().count("GET", "/broken") >= 1 && !screen->wkWebView->is_loading(); }));
  // The network activity indicator must also clear after the failed online load, so the test waits
  // for it rather than checking it at once.
  ASSERT_TRUE(h.run_until([&] { return !ui::Application::shared()->network_activity_indicator_visible; }));
  EXPECT_TRUE(page(screen));
}

TEST_F(Screen, RefreshLoadsTheRequestWithoutHistoryAndReloadsWithIt) {
  launch();
  ViewController* screen = top_screen();
  ASSERT_TRUE(wait_settled(screen, "https://intranet.example.org"));
  // With no history yet, the refresh loads the screen's request, which is the second GET of "/",
  // and the refresh control spins until that load ends.
  ASSERT_TRUE(h.device().pull_to_refresh());
  EXPECT_TRUE(screen->refreshControl->is_refreshing());
  ASSERT_TRUE(h.run_until([&] { return h.intranet().count("GET", "/") == 2 && !screen->wkWebView->is_loading(); }));
  EXPECT_FALSE(screen->refreshControl->is_refreshing());

  ASSERT_TRUE(h.device().tap_link("/menu"));
  ASSERT_TRUE(wait_settled(screen, "https://intranet.example.org/menu"));
  // After the navigation to /menu, the refresh fetches /menu a second time. "/" stays at the two
  // loads from boot and from the first refresh.
  ASSERT_TRUE(h.device().pull_to_refresh());
  ASSERT_TRUE(h.run_until([&] { return h.intranet().count("GET", "/menu") == 2 && !screen->wkWebView->is_loading(); }));
  EXPECT_EQ(screen->wkWebView->url()->absolute_string(), "https://intranet.example.org/menu");
  EXPECT_EQ(h.intranet().count("GET", "/"), 2u);
}

TEST_F(Screen, PopUpIsPushedWithItsBarAndClosingPopsBackOrReloadsTheBase) {
  launch();
  ViewController* first = top_screen();
  ASSERT_TRUE(wait_settled(first, "https://intranet.example.org"));
  // The base screen keeps the navigation bar hidden.
  EXPECT_TRUE(navigation()->navigation_bar_hidden());

  ASSERT_TRUE(h.device().tap_link("/about"));  // target="_blank"
  // A link with a _blank target makes a new screen that is pushed onto the same navigation
  // controller.
  ASSERT_TRUE(h.run_until([&] { return navigation()->view_controllers().size() == 2; }));
  ViewController* popup = top_screen();
  ASSERT_NE(popup, first);
  ASSERT_TRUE(wait_settled(popup, "https://intranet.example.org/about"));
  // The pop-up leaves shouldHideNavBar false, so while it is on top the bar shows; after the pop
  // the bar is hidden again.
  EXPECT_FALSE(popup->shouldHideNavBar);
  EXPECT_FALSE(navigation()->navigation_bar_hidden());
  EXPECT_EQ(popup->request.url->absolute_string(), "https://intranet.example.org/about");

  // The page closes its window: an asynchronous pop back to the screen below.
  ASSERT_TRUE(h.device().close_window());
  // This is checked right after close_window to show that the pop has not already happened inside
  // that call.
  EXPECT_EQ(navigation()->view_controllers().size(), 2u);
  ASSERT_TRUE(h.run_until([&] { return navigation()->view_controllers().size() == 1; }));
  EXPECT_EQ(top_screen(), first);
  EXPECT_TRUE(navigation()->navigation_bar_hidden());

  // A close in the bottom screen loads the base address there.
  const auto before = h.intranet().count("GET", "/");
  // With only one screen left there is nothing to pop, so a close loads the base address in place
  // and the stack stays at one.
  ASSERT_TRUE(h.device().close_window());
  ASSERT_TRUE(h.run_until([&] { return h.intranet().count("GET", "/") == before + 1; }));
  EXPECT_EQ(navigation()->view_controllers().size(), 1u);
  // A close from another web view is not this screen's.
  first->did_close(*web::WebView::make());
}

TEST_F(Screen, CloseOnARootWithoutNavigationControllerDoesNothing) {
  launch();
  ASSERT_TRUE(wait_settled(top_screen(), "https://intranet.example.org"));
  delegate().showRootViewController(foundation::Url::parse("https://intranet.example.org/menu"));
  auto* screen = dynamic_cast<ViewController*>(root());
  ASSERT_TRUE(screen);
  ASSERT_TRUE(wait_settled(screen, "https://intranet.example.org/menu"));
  ASSERT_TRUE(h.device().close_window());
  // A root outside any navigation controller ignores the close: no extra "/" load within 300 ms,
  // and the root stays the same.
  EXPECT_FALSE(h.run_until([&] { return h.intranet().count("GET", "/") > 1; }, std::chrono::milliseconds(300)));
  EXPECT_EQ(root(), screen);
  // A pop-up there is made but has nowhere to be pushed.
  ASSERT_TRUE(h.device().tap_link("/"));
  // The tap on "/" settles on the base address with a trailing slash, which settled compares
  // literally.
  ASSERT_TRUE(wait_settled(screen, "https://intranet.example.org/"));
  ASSERT_TRUE(h.device().tap_link("/about"));
  // The pop-up screen is made but never shown: the root stays the same for 300 ms.
  EXPECT_FALSE(h.run_until([&] { return root() != screen; }, std::chrono::milliseconds(300)));
}

TEST_F(Screen, PagePanelsAreAlertsTitledWithTheFrameHost) {
  launch();
  ViewController* screen = top_screen();
  ASSERT_TRUE(wait_settled(screen, "https://intranet.example.org"));
  // The frame's request URL supplies the host that becomes the panel's title.
  const web::FrameInfo frame{true, net::Request(*foundation::Url::parse("https://intranet.example.org/form"))};

  std::optional<bool> answer;
  // The panel callbacks are called directly on the screen, with its own web view as the source.
  screen->run_confirm_panel(*screen->wkWebView, "Delete?", frame, [&](bool ok) { answer = ok; });
  auto* confirm = dynamic_cast<ui::AlertController*>(screen->presented());
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->title, "intranet.example.org");
  EXPECT_EQ(confirm->message, std::optional<std::string>("Delete?"));
  EXPECT_EQ(confirm->preferred_style, 1);
  ASSERT_EQ(confirm->actions().size(), 2u);
  EXPECT_EQ(confirm->actions()[0].title, "OK");
  EXPECT_EQ(confirm->actions()[1].title, "Cancel");
  EXPECT_EQ(confirm->actions()[0].style, 0);
  EXPECT_EQ(confirm->actions()[1].style, 0);
  // Index 1 is the Cancel action, so the page receives false.
  confirm->tap(1);
  ASSERT_TRUE(h.run_until([&] { return answer.has_value(); }));
  EXPECT_FALSE(*answer);
  ASSERT_TRUE(h.run_until([&] { return !screen->presented(); }));

  bool done = false;
  // A frame whose request has no URL gives the alert an empty title.
  const web::FrameInfo no_url{true, net::Request()};
  screen->run_alert_panel(*screen->wkWebView, "Saved", no_url, [&] { done = true; });
  auto* alert = dynamic_cast<ui::AlertController*>(screen->presented());
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title, "");
  ASSERT_EQ(alert->actions().size(), 1u);
  EXPECT_EQ(alert->actions()[0].title, "OK");
  alert->tap(0);
  ASSERT_TRUE(h.run_until([&] { return done; }));
}

TEST(LegacyScreen, BeforeTenThePageIsTheLegacyViewWithItsOwnStates) {
  testing::Harness h({.fakes = {::testing::Fake::intranet}, .profile = {{"system_version", "9.3"}}});
  write_config(h, kConfig);
  record_push_calls();
  h.boot_app(app::image());
  ViewController* screen = top_screen();
  ASSERT_TRUE(screen);
  EXPECT_FALSE(screen->wkWebView);
  auto& legacy = *screen->webView;
  ASSERT_TRUE(h.run_until([&] { return legacy.url() && !legacy.is_loading(); }));
  EXPECT_EQ(legacy.url()->absolute_string(), "https://intranet.example.org");
  EXPECT_FALSE(screen->activityIndicatorView->is_animating());
  EXPECT_FALSE(ui::Application::shared()->network_activity_indicator_visible);
  EXPECT_FALSE(legacy.hidden);
  bool in_scroll_view = false;
  // The refresh control must sit among the legacy view's scroll-view subviews so that pull to
  // refresh works there.
  for (const auto& v : legacy.scroll_view().subviews()) in_scroll_view = in_scroll_view || v == screen->refreshControl;
  EXPECT_TRUE(in_scroll_view);

  // Offline: the connection-lost view shows, the legacy view keeps its visibility.
  ASSERT_TRUE(h.device().network(sim::NetworkSetting::off));
  ASSERT_TRUE(h.device().tap_link("/menu"));
  // After the offline failure the connection-lost view shows, while the legacy view stays visible
  // (checked next).
  ASSERT_TRUE(h.run_until([&] { return !screen->connectionLostView->hidden; }));
  EXPECT_FALSE(legacy.hidden);
  ASSERT_TRUE(h.device().network(sim::NetworkSetting::on));
  ASSERT_TRUE(h.device().tap(std::string(view_id::reload_button)));
  ASSERT_TRUE(h.run_until([&] { return screen->connectionLostView->hidden && !legacy.is_loading(); }));
  // No navigation policy and no cookie check run on the legacy road.
  EXPECT_EQ(h.capture().out().find("USER CLICKED"), std::string::npos);
}

}  // namespace
}  // namespace app::test
