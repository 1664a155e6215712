// The navigation engine against the intranet site over TLS: policy order,
// frames, redirects, new windows, failures, history and stopping.

#include "fixture.h"

namespace platform::web::test {
namespace {

using Events = std::vector<std::string>;

class NavigationTest : public WebTest {};

// The recorder's strings read "decide <frame> <type> <path>", then "start", "commit <path>" and
// "finish". Any change to the order of delegate callbacks shows up here first.
TEST_F(NavigationTest, ActionDecideStartCommitFinish) {
  boot();
  auto view = make_view();
  std::vector<std::string> observed;
  add_page_observer([&](const PageEvent& e) {
    EXPECT_EQ(e.view, view.get());
    // Each page event is flattened to "<kind number> main|frame <url> <title>". For example, the
    // first event has an empty title, which leaves a trailing space.
    observed.push_back(std::to_string(static_cast<int>(e.kind)) + (e.main_frame ? " main " : " frame ") + e.url + " " + e.title);
  });
  Navigation* navigation = view->load(request("/"));
  ASSERT_NE(navigation, nullptr);
  EXPECT_TRUE(view->is_loading());
  // load() hands back the Navigation at once but asks the delegate nothing yet. The policy
  // question is posted to a later main-loop turn.
  EXPECT_TRUE(recorder_->events.empty()) << "the decision comes on a later turn";
  // pump turns the main loop until the predicate holds. Its result is asserted, so a load that
  // never ends fails here instead of hanging the checks below.
  ASSERT_TRUE(pump([&] { return recorder_->done(); }));
  EXPECT_EQ(recorder_->events, (Events{"decide main other /", "start", "commit /", "finish"}));
  ASSERT_EQ(recorder_->navigations.size(), 1u);
  // The Navigation passed to the delegate is the same object that load() returned.
  EXPECT_EQ(recorder_->navigations[0], navigation);
  EXPECT_FALSE(view->is_loading());
  EXPECT_EQ(view->title(), "Intranet");
  EXPECT_EQ(view->url()->absolute_string(), "https://intranet.example.org/");
  EXPECT_EQ(view->document().links.size(), 9u);
  // Three page events carry kinds 0, 1 and 2. Only the last one carries the parsed title.
  EXPECT_EQ(observed, (Events{"0 main https://intranet.example.org/ ", "1 main https://intranet.example.org/ ",
                              "2 main https://intranet.example.org/ Intranet"}));
  auto req = site_->requests("GET", "/");
  ASSERT_EQ(req.size(), 1u);
  // The main-document request advertises HTML in its accept header.
  EXPECT_NE(req[0].header("accept").find("text/html"), std::string::npos);
}

TEST_F(NavigationTest, EachIframeIsDecidedAsANonMainFrameAndFinishWaitsForAll) {
  boot();
  auto view = make_view();
  // The value -1 means the main frame's finish was never seen. When it is seen, the count of frame
  // finishes reached so far is copied, so a value of 3 proves the main finish waited for all three
  // iframes.
  int frames_finished_at_finish = -1, frames_finished = 0;
  add_page_observer([&](const PageEvent& e) {
    if (!e.main_frame && e.kind == PageEvent::Kind::finished) ++frames_finished;
    if (e.main_frame && e.kind == PageEvent::Kind::finished) frames_finished_at_finish = frames_finished;
  });
  ASSERT_TRUE(load_and_wait(*view, "/frames"));
  // settle lets late frame events arrive so the whole event list can be compared.
  settle();
  // Iframes are only decided, never started or committed, in the recorder's list. All three
  // decisions come after the main commit and before its finish.
  EXPECT_EQ(recorder_->events, (Events{"decide main other /frames", "start", "commit /frames", "decide frame other /frame/1",
                                       "decide frame other /frame/2", "decide frame other /frame/3", "finish"}));
  // Every iframe action names the main frame showing /frames as its source.
  for (const auto& a : recorder_->actions) {
    if (a.target_frame->is_main_frame) continue;
    ASSERT_TRUE(a.source_frame.has_value());
    EXPECT_TRUE(a.source_frame->is_main_frame);
    EXPECT_EQ(a.source_frame->request.url->path(), "/frames");
  }
  EXPECT_EQ(frames_finished_at_finish, 3);
  for (const char* p : {"/frame/1", "/frame/2", "/frame/3"}) EXPECT_EQ(site_->count("GET", p), 1u) << p;
  EXPECT_EQ(view->title(), "Frames");
}

TEST_F(NavigationTest, RefusedFrameIsNotFetchedAndNestedFramesStopAtTheDepthLimit) {
  // A frame page that frames itself: loads stop after three levels.
  site_->on("GET", "/self", [](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) {
    // Each /self response frames /self again plus /refused, so without a depth limit the page
    // would nest forever.
    res.set_content("<title>Self</title><iframe src=\"/self\"></iframe><iframe src=\"/refused\"></iframe>", "text/html");
  });
  boot();
  // Only /refused is cancelled. It is refused at every nesting level, so it is never fetched.
  recorder_->policy = [](const NavigationAction& a) {
    return a.request.url->path() == "/refused" ? ActionPolicy::cancel : ActionPolicy::allow;
  };
  auto view = make_view();
  ASSERT_TRUE(load_and_wait(*view, "/self"));
  settle();
  // The recorder sees a single finish, from the main frame.
  EXPECT_EQ(recorder_->finished, 1);
  EXPECT_EQ(site_->count("GET", "/refused"), 0u);
  // 4 = the top page plus one nested /self at each of three frame levels. The fourth level is
  // never fetched.
  EXPECT_EQ(site_->count("GET", "/self"), 4u);  // the page and three levels of frames
}

TEST_F(NavigationTest, RedirectIsDecidedAgain) {
  boot();
  auto view = make_view();
  // /login?user=demo redirects to /. The target is decided again without a second "start".
  ASSERT_TRUE(load_and_wait(*view, "/login?user=demo"));
  EXPECT_EQ(recorder_->events,
            (Events{"decide main other /login?user=demo", "start", "decide main other /", "commit /", "finish"}));
  EXPECT_EQ(view->url()->absolute_string(), "https://intranet.example.org/");
  auto home = site_->requests("GET", "/");
  ASSERT_EQ(home.size(), 1u);
  // The session cookie set by the redirect response is already sent on the request that follows
  // it.
  EXPECT_EQ(home[0].cookie("PHPSESSID"), site_->session_id());
}

TEST_F(NavigationTest, RedirectRefusedByPolicyFailsProvisionally) {
  boot();
  recorder_->policy = [](const NavigationAction& a) {
    // Only the redirect target / is cancelled. The first decision for /login still passes.
    return a.request.url->path() == "/" ? ActionPolicy::cancel : ActionPolicy::allow;
  };
  auto view = make_view();
  ASSERT_TRUE(load_and_wait(*view, "/login?user=demo"));
  EXPECT_EQ(recorder_->events,
            (Events{"decide main other /login?user=demo", "start", "decide main other /", "fail-provisional 102"}));
  EXPECT_EQ(site_->count("GET", "/"), 0u);
  // Nothing committed, so the view never gets a URL.
  EXPECT_FALSE(view->url().has_value());
  EXPECT_FALSE(view->is_loading());
}

TEST_F(NavigationTest, CancelPolicyLoadsNothing) {
  boot();
  recorder_->policy = [](const NavigationAction&) { return ActionPolicy::cancel; };
  auto view = make_view();
  view->load(request("/menu"));
  // A cancel is followed by nothing else. The wait is therefore for the decision itself and not
  // for done().
  ASSERT_TRUE(pump([&] { return !recorder_->events.empty(); }));
  settle();
  EXPECT_EQ(recorder_->events, (Events{"decide main other /menu"}));
  EXPECT_FALSE(view->is_loading());
  // count() with no arguments covers every request, so the site was never contacted.
  EXPECT_EQ(site_->count(), 0u);
}

TEST_F(NavigationTest, DelegateLoadingAnotherPageWhileDeciding) {
  boot();
  auto view = make_view();
  // The delegate starts a new load from inside its own decision, then answers the old one.
  recorder_->policy = [&](const NavigationAction& a) {
    if (a.request.url->path() != "/menu") return ActionPolicy::allow;
    view->load(request("/news"));
    // The action reference is read after the nested load() call and must still be usable.
    return a.request.url->path() == "/menu" ? ActionPolicy::cancel : ActionPolicy::allow;  // the action is still valid
  };
  view->load(request("/menu"));
  ASSERT_TRUE(pump([&] { return recorder_->done(); }));
  // /news is decided and run in full, while /menu is cancelled before any fetch.
  EXPECT_EQ(recorder_->events, (Events{"decide main other /menu", "decide main other /news", "start", "commit /news", "finish"}));
  EXPECT_EQ(site_->count("GET", "/menu"), 0u);
}

TEST_F(NavigationTest, DecisionAnsweredLaterAndTwiceCountsOnce) {
  boot();
  std::function<void(ActionPolicy)> saved;
  // Late stores the completion handler without calling it, so the decision stays pending until the
  // test answers.
  struct Late : NavigationDelegate {
    std::function<void(ActionPolicy)>* saved;
    int starts = 0;
    void decide_policy(WebView&, const NavigationAction&, std::function<void(ActionPolicy)> h) override { *saved = h; }
    void did_start_provisional(WebView&, Navigation*) override { ++starts; }
  };
  auto late = std::make_shared<Late>();
  late->saved = &saved;
  auto view = make_view();
  view->set_navigation_delegate(late);
  view->load(request("/menu"));
  // The wait holds until the handler has been captured.
  ASSERT_TRUE(pump([&] { return bool(saved); }));
  // Nothing is fetched while the decision is pending.
  settle(std::chrono::milliseconds(100));
  EXPECT_EQ(site_->count(), 0u);
  // Answered from another thread, then again.
  std::thread([&] { saved(ActionPolicy::allow); }).join();
  // Only the first answer counts. The allow from the other thread wins, and this cancel is
  // ignored: one start, and /menu loads with title "menu".
  saved(ActionPolicy::cancel);
  ASSERT_TRUE(pump([&] { return !view->is_loading(); }));
  EXPECT_EQ(late->starts, 1);
  EXPECT_EQ(view->title(), "menu");
}

TEST_F(NavigationTest, BlankTargetAsksForANewWindowWithoutTargetFrame) {
  boot();
  auto view = make_view();
  ASSERT_TRUE(load_and_wait(*view, "/"));
  std::shared_ptr<WebView> popup;
  auto popup_recorder = std::make_shared<Recorder>();
  // on_create builds the popup from the opener's configuration and gives it its own recorder, so
  // the two views' events can be told apart.
  recorder_->on_create = [&](WebView&, const NavigationAction&) {
    popup = WebView::make({}, view->configuration());
    popup->set_navigation_delegate(popup_recorder);
    return popup;
  };
  // clear drops the events of the first load so the list below holds only the tap.
  recorder_->clear();
  // On the home page, the link to /about opens a new window instead of navigating this view.
  view->page_tap_link("/about");
  ASSERT_TRUE(pump([&] { return popup_recorder->done(); }));
  EXPECT_EQ(recorder_->events, (Events{"decide new-window link /about", "create"}));
  ASSERT_EQ(recorder_->created_for.size(), 1u);
  // A new-window action has no target frame.
  EXPECT_FALSE(recorder_->created_for[0].target_frame.has_value());
  EXPECT_EQ(recorder_->created_for[0].type, NavigationType::link_activated);
  // The popup runs its own complete decide/start/commit/finish cycle for /about.
  EXPECT_EQ(popup_recorder->events, (Events{"decide main other /about", "start", "commit /about", "finish"}));
  EXPECT_EQ(popup->title(), "about");
  EXPECT_EQ(view->url()->path(), "/") << "the opener stays where it was";
  EXPECT_EQ(site_->count("GET", "/about"), 1u);
}

TEST_F(NavigationTest, BlankTargetDroppedWhenNoViewIsReturnedOrPolicyCancels) {
  boot();
  auto view = make_view();
  ASSERT_TRUE(load_and_wait(*view, "/"));
  recorder_->clear();
  view->page_tap_link("/about");
  // No on_create is set for this tap, so "create" yields no view and nothing loads. The wait only
  // covers the two events that do happen.
  ASSERT_TRUE(pump([&] { return recorder_->events.size() == 2; }));
  // With the cancel policy, the second tap stops at the decision and "create" is never reached.
  recorder_->policy = [](const NavigationAction&) { return ActionPolicy::cancel; };
  view->page_tap_link("/about");
  settle();
  EXPECT_EQ(recorder_->events, (Events{"decide new-window link /about", "create", "decide new-window link /about"}));
  EXPECT_EQ(site_->count("GET", "/about"), 0u);
  EXPECT_FALSE(view->is_loading());
}

TEST_F(NavigationTest, PlainLinkTapIsALinkActivationInTheSameView) {
  boot();
  auto view = make_view();
  // With no page there is no base URL, so the tap produces no event at all.
  view->page_tap_link("/menu");  // no page yet: nothing to resolve against
  settle(std::chrono::milliseconds(100));
  EXPECT_TRUE(recorder_->events.empty());
  ASSERT_TRUE(load_and_wait(*view, "/"));
  recorder_->clear();
  // The relative link "news/42" resolves against / to /news/42.
  view->page_tap_link("news/42");
  ASSERT_TRUE(pump([&] { return recorder_->done(); }));
  EXPECT_EQ(recorder_->events, (Events{"decide main link /news/42", "start", "commit /news/42", "finish"}));
  // The link's source frame is the page it was tapped on.
  ASSERT_TRUE(recorder_->actions[0].source_frame.has_value());
  EXPECT_EQ(recorder_->actions[0].source_frame->request.url->path(), "/");
  EXPECT_EQ(view->title(), "News 42");
}

TEST_F(NavigationTest, ConnectionRefusedFailsBeforeCommit) {
  boot();
  // Stopping the site before the load makes the connection attempt fail.
  site_->stop();
  auto view = make_view();
  std::vector<PageEvent::Kind> kinds;
  add_page_observer([&](const PageEvent& e) { kinds.push_back(e.kind); });
  ASSERT_TRUE(load_and_wait(*view, "/"));
  // The failure comes after start and before any commit, so it is reported as provisional with the
  // recorded code.
  EXPECT_EQ(recorder_->events, (Events{"decide main other /", "start", "fail-provisional -1004"}));
  EXPECT_EQ(recorder_->error->domain, "NSURLErrorDomain");
  // The page observers see started and failed, with no committed event in between.
  EXPECT_EQ(kinds, (std::vector<PageEvent::Kind>{PageEvent::Kind::started, PageEvent::Kind::failed}));
  EXPECT_FALSE(view->is_loading());
}

TEST_F(NavigationTest, DroppedConnectionMidBodyFailsAfterCommit) {
  site_->on("GET", "/cut", [](const ::testing::fakes::HttpRequest&, ::testing::fakes::HttpResponse& res) {
    // The body announces 100000 bytes but sends only the 18-byte title, so the response headers
    // arrive and the page commits before the cut.
    res.set_content_provider(100000, "text/html", [](std::size_t, std::size_t, ::testing::fakes::DataSink& sink) {
      sink.write("<title>Cut</title>", 18);
      return false;  // closes the connection with the body unfinished
    });
  });
  boot();
  auto view = make_view();
  ASSERT_TRUE(load_and_wait(*view, "/cut"));
  ASSERT_EQ(recorder_->events.size(), 4u) << ::testing::PrintToString(recorder_->events);
  EXPECT_EQ(recorder_->events[2], "commit /cut");
  // rfind(prefix, 0) == 0 is a prefix test. The recorded code after "fail " is negative.
  EXPECT_EQ(recorder_->events[3].rfind("fail -", 0), 0u) << recorder_->events[3];
  EXPECT_EQ(recorder_->failed, 1);
  // A failure after commit is counted as failed and never as finished.
  EXPECT_EQ(recorder_->finished, 0);
}

TEST_F(NavigationTest, HttpErrorStatusCommitsAndFinishes) {
  boot();
  auto view = make_view();
  ASSERT_TRUE(load_and_wait(*view, "/missing"));
  // An error status from the server still commits and finishes. Only transport failures go through
  // the fail callbacks.
  EXPECT_EQ(recorder_->events, (Events{"decide main other /missing", "start", "commit /missing", "finish"}));
}

TEST_F(NavigationTest, BackForwardAndReload) {
  boot();
  auto view = make_view();
  // reload() and go_back() with no history start nothing and return null.
  EXPECT_EQ(view->reload(), nullptr);
  EXPECT_EQ(view->go_back(), nullptr);
  ASSERT_TRUE(load_and_wait(*view, "/"));
  EXPECT_FALSE(view->can_go_back());
  recorder_->clear();
  view->page_tap_link("/menu");
  ASSERT_TRUE(pump([&] { return recorder_->done(); }));
  EXPECT_TRUE(view->can_go_back());
  EXPECT_FALSE(view->can_go_forward());

  recorder_->clear();
  ASSERT_NE(view->go_back(), nullptr);
  ASSERT_TRUE(pump([&] { return recorder_->done(); }));
  // Going back is decided with type back_forward.
  EXPECT_EQ(recorder_->events, (Events{"decide main back_forward /", "start", "commit /", "finish"}));
  EXPECT_FALSE(view->can_go_back());
  // After going back, /menu becomes the forward entry.
  EXPECT_TRUE(view->can_go_forward());

  recorder_->clear();
  view->go_forward();
  ASSERT_TRUE(pump([&] { return recorder_->done(); }));
  EXPECT_EQ(recorder_->events.front(), "decide main back_forward /menu");
  EXPECT_EQ(view->url()->path(), "/menu");

  recorder_->clear();
  view->reload();
  ASSERT_TRUE(pump([&] { return recorder_->done(); }));
  EXPECT_EQ(recorder_->events, (Events{"decide main reload /menu", "start", "commit /menu", "finish"}));
  EXPECT_TRUE(view->can_go_back());
  EXPECT_FALSE(view->can_go_forward()) << "a reload adds no entry";
  // 3 = the tap, the go_forward and the reload. Each history move fetched /menu again.
  EXPECT_EQ(site_->count("GET", "/menu"), 3u);

  // A new load from the middle of the list drops the forward entries.
  view->go_back();
  // The wait needs both the URL and the end of loading, because the URL can change before the load
  // finishes.
  ASSERT_TRUE(pump([&] { return view->url()->path() == "/" && !view->is_loading(); }));
  ASSERT_TRUE(load_and_wait(*view, "/about"));
  // Loading /about from the middle of the list drops the forward entry for /menu.
  EXPECT_FALSE(view->can_go_forward());
  EXPECT_TRUE(view->can_go_back());
}

TEST_F(NavigationTest, StopLoadingCancelsTheFetch) {
  // /slow is held for 60 s, so its fetch stays open for the whole test.
  site_->on("GET", "/slow", site_->held(std::chrono::seconds(60)));
  boot();
  auto view = make_view();
  view->load(request("/slow"));
  // The fetch starts from the main run loop, so the wait turns it.
  ASSERT_TRUE(pump([&] { return site_->count("GET", "/slow") == 1; }));
  // stop_loading reports the cancel failure synchronously, before it returns.
  view->stop_loading();
  EXPECT_FALSE(view->is_loading());
  EXPECT_EQ(recorder_->events, (Events{"decide main other /slow", "start", "fail-provisional -999"}));
  settle();
  // The cancelled fetch delivers nothing afterwards.
  EXPECT_EQ(recorder_->events.size(), 3u);
}

TEST_F(NavigationTest, NewLoadSupersedesThePreviousOne) {
  site_->on("GET", "/slow", site_->held(std::chrono::seconds(60)));
  boot();
  auto view = make_view();
  view->load(request("/menu"));
  // The second load replaces the first before the first's decision turn comes, so /menu never
  // appears.
  view->load(request("/news"));  // the first never reaches its decision
  ASSERT_TRUE(pump([&] { return recorder_->done(); }));
  EXPECT_EQ(recorder_->events, (Events{"decide main other /news", "start", "commit /news", "finish"}));

  recorder_->clear();
  view->load(request("/slow"));
  ASSERT_TRUE(pump([&] { return site_->count("GET", "/slow") == 1; }));
  // This new load arrives while /slow is fetching. /about is decided first, then /slow's cancel is
  // reported, then /about starts.
  view->load(request("/about"));
  // The wait uses finished == 1 because /slow's failure arrives earlier and must not end it.
  ASSERT_TRUE(pump([&] { return recorder_->finished == 1; }));
  EXPECT_EQ(recorder_->events, (Events{"decide main other /slow", "start", "decide main other /about",
                                       "fail-provisional -999", "start", "commit /about", "finish"}));
}

TEST_F(NavigationTest, LoadHtmlFetchesNothing) {
  boot();
  auto view = make_view();
  recorder_->clear();
  view->load_html("<title>Local</title><a href=\"/menu\">m</a>", *Url::parse("https://intranet.example.org/base/"));
  ASSERT_TRUE(pump([&] { return recorder_->done(); }));
  EXPECT_EQ(recorder_->events, (Events{"decide main other /base", "start", "commit /base", "finish"}));
  EXPECT_EQ(view->title(), "Local");
  EXPECT_EQ(site_->count(), 0u);

  recorder_->clear();
  // Empty HTML with no base URL commits as about:blank with an empty title.
  view->load_html("");
  ASSERT_TRUE(pump([&] { return recorder_->done(); }));
  EXPECT_EQ(view->url()->absolute_string(), "about:blank");
  EXPECT_EQ(view->title(), "");
  // A default net::Request has no URL, so load() returns null.
  EXPECT_EQ(view->load(net::Request()), nullptr);
}

TEST_F(NavigationTest, DestroyingTheViewMidLoadIsQuiet) {
  site_->on("GET", "/slow", site_->held(std::chrono::seconds(60)));
  boot();
  {
    // The view comes from WebView::make and not make_view, so the block's pointer is the test's
    // only hold on it and the view ends at the closing brace while /slow is held.
    auto view = WebView::make();
    view->set_navigation_delegate(recorder_);
    view->load(request("/slow"));
    ASSERT_TRUE(pump([&] { return site_->count("GET", "/slow") == 1; }));
  }
  settle();
  // After destruction the recorder gets no fail or any other event.
  EXPECT_EQ(recorder_->events, (Events{"decide main other /slow", "start"}));
}

}  // namespace
}  // namespace platform::web::test
