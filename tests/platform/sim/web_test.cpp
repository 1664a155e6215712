// Page-side events reach the visible web view; its page shows in the screen
// dump, its finished loads satisfy the player's page-finished waits, and a
// failed one fails such a wait at once.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/web/legacy_web_view.h"
#include "platform/web/web_view.h"
#include "fixture.h"

namespace platform::sim::test {
namespace {

class Delegates : public web::NavigationDelegate, public web::UIDelegate {
 public:
  void decide_policy(web::WebView&, const web::NavigationAction& action,
                     std::function<void(web::ActionPolicy)> decide) override {
    std::string url = action.request.url ? action.request.url->absolute_string() : "";
    events().push_back("decide " + url + " " + std::to_string(static_cast<int>(action.type)));
    // Only the page given as text loads: nothing leaves the test.
    decide(action.type == web::NavigationType::other ? web::ActionPolicy::allow : web::ActionPolicy::cancel);
  }
  void did_finish(web::WebView&, web::Navigation*) override { events().push_back("finish"); }
  void run_alert_panel(web::WebView&, std::string message, web::FrameInfo, std::function<void()> done) override {
    events().push_back("alert " + message);
    done();
    done();
  }
  void run_confirm_panel(web::WebView&, std::string message, web::FrameInfo, std::function<void(bool)> done) override {
    events().push_back("confirm " + message);
    done(true);
  }
  void did_close(web::WebView&) override { events().push_back("close"); }
};

TEST_F(SimTest, PageEventsReachTheVisibleWebView) {
  start();
  ASSERT_TRUE(device().launch());
  EXPECT_FALSE(device().tap_link("/x"));  // no web view yet

  auto* nav = dynamic_cast<ui::NavigationController*>(ui::Application::shared()->key_window()->root_view_controller());
  ASSERT_NE(nav, nullptr);
  auto delegates = std::make_shared<Delegates>();
  auto view = web::WebView::make(ui::Rect{0, 0, 375, 812});
  view->set_navigation_delegate(delegates);
  view->set_ui_delegate(delegates);
  nav->top()->view().add_subview(view);
  view->load_html("<html><title>Menu</title><a href=\"/login?user=demo\">Log in</a></html>",
                  foundation::Url::parse("https://intranet.example.org/"));

  ScenarioPlayer player(std::get<std::vector<Command>>(ScenarioPlayer::parse(
      "wait page-finished 1s\n"
      "expect screen web https://intranet.example.org/ \"Menu\" finished\n")));
  player.start();
  for (int i = 0; i < 50 && !player.finished(); ++i) {
    dispatch::wait_until_idle();
    if (dispatch::RunLoop::main().run_pending() == 0) clock_->advance(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(player.finished());
  EXPECT_EQ(player.exit_code(), 0) << all_lines() << dump_screen();
  EXPECT_EQ(count_lines("os| page finished https://intranet.example.org/ \"Menu\""), 1) << all_lines();

  events().clear();
  ASSERT_TRUE(device().tap_link("/login?user=demo"));
  ASSERT_TRUE(device().js_alert("Saved"));
  ASSERT_TRUE(device().js_confirm("Leave?"));
  ASSERT_TRUE(device().close_window());
  pump();
  EXPECT_EQ(events(), (std::vector<std::string>{"alert Saved", "confirm Leave?", "close",
                                                "decide https://intranet.example.org/login?user=demo 0"}))
      << all_lines();
  EXPECT_EQ(count_lines("alert completion called"), 1) << all_lines();
  EXPECT_EQ(count_lines("confirm answered true"), 1) << all_lines();

  // A hidden web view is not the visible one.
  view->hidden = true;
  EXPECT_FALSE(device().js_alert("hidden"));
}

// `expect screen` finds its pattern from the start of a word: a WebKit view's
// `web` line and a legacy view's `legacy-web` line are told apart; a leading
// `*` finds the text anywhere.
TEST_F(SimTest, ExpectScreenTellsTheWebKitViewFromTheLegacyView) {
  start();
  ASSERT_TRUE(device().launch());
  auto* nav = dynamic_cast<ui::NavigationController*>(ui::Application::shared()->key_window()->root_view_controller());
  ASSERT_NE(nav, nullptr);
  auto legacy = web::LegacyWebView::make(ui::Rect{0, 0, 375, 400});
  auto view = web::WebView::make(ui::Rect{0, 400, 375, 400});
  nav->top()->view().add_subview(legacy);
  nav->top()->view().add_subview(view);
  legacy->load_html("<html><title>Old</title></html>", foundation::Url::parse("https://intranet.example.org/"));
  view->load_html("<html><title>New</title></html>", foundation::Url::parse("https://intranet.example.org/"));
  pump();
  ASSERT_FALSE(legacy->is_loading());
  ASSERT_FALSE(view->is_loading());

  struct Case {
    std::string pattern;
    bool matches;
  };
  const std::vector<Case> cases{
      {"web https://intranet.example.org/ \"New\" finished", true},
      {"web https://intranet.example.org/ \"Old\"", false},
      {"legacy-web https://intranet.example.org/ \"Old\" finished", true},
      {"legacy-web https://intranet.example.org/ \"New\"", false},
      {"*web https://intranet.example.org/ \"Old\"", true},
      {"eb https://intranet.example.org/", false},
      {"web*Old", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    ScenarioPlayer player(std::get<std::vector<Command>>(ScenarioPlayer::parse("expect screen " + c.pattern + "\n")));
    player.start();
    for (int i = 0; i < 50 && !player.finished(); ++i) dispatch::RunLoop::main().run_pending();
    ASSERT_TRUE(player.finished());
    EXPECT_EQ(player.failed(), c.matches ? 0 : 1) << dump_screen();
  }
}

// The wait is told of the finished page at once: it ends with the clock
// standing still, where a poll would have needed the clock to move.
TEST_F(SimTest, PageWaitEndsWhenThePageFinishesWithoutTheClockMoving) {
  start();
  ASSERT_TRUE(device().launch());
  auto* nav = dynamic_cast<ui::NavigationController*>(ui::Application::shared()->key_window()->root_view_controller());
  ASSERT_NE(nav, nullptr);
  auto delegates = std::make_shared<Delegates>();
  auto view = web::WebView::make(ui::Rect{0, 0, 375, 812});
  view->set_navigation_delegate(delegates);
  nav->top()->view().add_subview(view);

  ScenarioPlayer player(std::get<std::vector<Command>>(ScenarioPlayer::parse("wait page-finished 1s\n")));
  player.start();
  pump();
  ASSERT_FALSE(player.finished());  // waiting: no page yet

  view->load_html("<html><title>Menu</title></html>", foundation::Url::parse("https://intranet.example.org/"));
  pump();
  ASSERT_TRUE(player.finished()) << all_lines();
  EXPECT_EQ(player.exit_code(), 0) << all_lines();
}

// A wait for a page ends at once, failed with the load's error, when the load
// fails (offline here): the clock never moves, so it is not its deadline. A
// load a newer one replaces is cancelled, which is no failure: the next wait
// ends with the newer page. The replaced load waits on a loopback listener
// that never answers.
TEST_F(SimTest, PageWaitFailsAtOnceWithTheLoadsErrorButNotForAReplacedLoad) {
  start();
  ASSERT_TRUE(device().launch());
  auto* nav = dynamic_cast<ui::NavigationController*>(ui::Application::shared()->key_window()->root_view_controller());
  ASSERT_NE(nav, nullptr);
  auto delegates = std::make_shared<Delegates>();
  auto view = web::WebView::make(ui::Rect{0, 0, 375, 812});
  view->set_navigation_delegate(delegates);
  nav->top()->view().add_subview(view);
  ASSERT_TRUE(device().network(NetworkSetting::off));

  ScenarioPlayer player(
      std::get<std::vector<Command>>(ScenarioPlayer::parse("wait page-finished 10s\nwait page-finished 10s\n")));
  player.start();
  pump();
  ASSERT_FALSE(player.finished());
  view->load(net::Request(*foundation::Url::parse("https://intranet.example.org/news/7")));
  pump();
  EXPECT_EQ(count_lines("step| line 1 failed: the page failed to load: https://intranet.example.org/news/7: "
                        "The Internet connection appears to be offline."),
            1)
      << all_lines();
  EXPECT_EQ(count_lines("timed out"), 0) << all_lines();
  ASSERT_FALSE(player.finished()) << all_lines();  // in the second wait

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string stalled = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/stalled";

  ASSERT_TRUE(device().network(NetworkSetting::on));
  view->load(net::Request(*foundation::Url::parse(stalled)));
  pump();
  ASSERT_TRUE(view->is_loading()) << all_lines();
  view->load_html("<html><title>Second</title></html>", foundation::Url::parse("https://intranet.example.org/2"));
  pump();
  ::close(listener);
  EXPECT_EQ(count_lines("os| page failed " + stalled + ": cancelled"), 1) << all_lines();
  ASSERT_TRUE(player.finished()) << all_lines();
  EXPECT_EQ(player.failed(), 1) << all_lines();
  EXPECT_EQ(count_lines("os| page finished https://intranet.example.org/2 \"Second\""), 1) << all_lines();
}

}  // namespace
}  // namespace platform::sim::test
