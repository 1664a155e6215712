// Requests, factories and the session delegate's routing, against idle tasks
// and connections refused on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "http/af_error.h"
#include "http/session_manager.h"
#include "http_support.h"
#include "platform/foundation/notification.h"
#include "platform/testing/manual_clock.h"

namespace {

using namespace Duvarel;
using http_test::await;
using http_test::outcomeOf;
namespace net = platform::net;

// Loopback URL on which the connection is refused, so a resumed task fails quickly without any
// network; tests that keep requests unstarted use it as a task that is never expected to succeed.
constexpr const char* kRefused = "http://127.0.0.1:9/refused";

// Polls `pred` until it holds; the 30 s deadline only catches hangs.
bool requestTestEventually(const std::function<bool()>& pred) {
  // The deadline is read once from the steady clock, so wall-clock changes cannot stretch it.
  // Sleeping 1 ms between checks keeps the loop from spinning. A timeout returns false, so callers
  // wrap the call in ASSERT or EXPECT.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Records every lifecycle post of the HTTP client.
class Posts {
 public:
  // Adds one observer for each of the four task lifecycle names, with null sender and object
  // filters, so posts from any sender are recorded. Each closure captures this, so the destructor
  // must detach them before posts_ goes away.
  Posts() {
    for (const auto* name : {&Notification::Name::Task::didResume, &Notification::Name::Task::didSuspend,
                             &Notification::Name::Task::didCancel, &Notification::Name::Task::didComplete})
      tokens_.push_back(foundation::NotificationCenter::default_center().add_observer(
          this, *name, nullptr, nullptr, [this](const foundation::Notification& n) {
            // Posts can arrive on whatever thread posts them while the test thread reads, so every
            // access to posts_ takes the same mutex.
            std::lock_guard lk(m_);
            posts_.push_back(n);
          }));
  }
  // Removes every observer registered with this object as owner, so no closure can run against a
  // destroyed recorder.
  ~Posts() { foundation::NotificationCenter::default_center().remove_all(this); }
  // Filters a copy while holding the lock and returns it by value, so callers can iterate without
  // holding the mutex.
  std::vector<foundation::Notification> named(const std::string& name) const {
    std::lock_guard lk(m_);
    std::vector<foundation::Notification> out;
    for (const auto& n : posts_)
      if (n.name == name) out.push_back(n);
    return out;
  }
  // Total across all four observed names; zero means nothing in the lifecycle was posted at all.
  std::size_t count() const {
    std::lock_guard lk(m_);
    return posts_.size();
  }

 private:
  mutable std::mutex m_;
  std::vector<foundation::Notification> posts_;
  // Holds the tokens returned by add_observer for the lifetime of the recorder.
  std::vector<foundation::ObserverToken> tokens_;
};

// Each test gets a fresh manager with an ephemeral configuration; tests that need a different
// delegate or subclass assign a new one to this member.
class RequestTest : public ::testing::Test {
 protected:
  // The manager is released before the shared platform test state is reset. For tests that already
  // reset the manager themselves, the first call has no effect.
  void TearDown() override {
    manager.reset();
    platform::testing::reset();
  }
  std::shared_ptr<SessionManager> manager = SessionManager::init(net::Configuration::ephemeral());
};

TEST_F(RequestTest, LifecyclePostsCarryExactlyTheTaskKey) {
  Posts posts;
  // With automatic start off, the request gets a task but is not resumed, so every lifecycle post
  // comes from the explicit calls below.
  manager->setStartRequestsImmediately(false);
  auto request = manager->makeDataRequest(kRefused);
  ASSERT_TRUE(request->task());
  // The delegate's table maps the task to its request as soon as the task exists, before any
  // resume.
  EXPECT_EQ(manager->delegate()->requestForTask(*request->task()), request);  // registered though not started
  EXPECT_FALSE(request->startTime());
  // Suspending a request that never started still posts didSuspend; the count check below expects
  // exactly one.
  request->suspend();  // before the transfer starts
  request->resume();
  auto first = request->startTime();
  ASSERT_TRUE(first);
  // The first resume stamps the start time, and a second resume must leave it unchanged.
  request->resume();
  EXPECT_EQ(request->startTime(), first);
  request->cancel();

  // Two didResume posts for two resume() calls: a resume of a request that is already running
  // still posts.
  EXPECT_EQ(posts.named(Notification::Name::Task::didResume).size(), 2u);
  EXPECT_EQ(posts.named(Notification::Name::Task::didSuspend).size(), 1u);
  EXPECT_EQ(posts.named(Notification::Name::Task::didCancel).size(), 1u);
  for (const auto* name : {&Notification::Name::Task::didResume, &Notification::Name::Task::didSuspend,
                           &Notification::Name::Task::didCancel}) {
    for (const auto& n : posts.named(*name)) {
      EXPECT_EQ(n.sender(), request.get());
      // The user info carries exactly one key, so any extra payload in a lifecycle post fails
      // here.
      EXPECT_EQ(n.user_info.keys(), std::vector<std::string>{"org.duvarel.notification.key.task"});
      EXPECT_EQ(n.user_info.get(Notification::Key::task).object<net::Task>(), request->task());
    }
  }
  // Waiting for the outcome lets the cancelled task finish before TearDown releases the manager.
  await(outcomeOf(request));
}

TEST_F(RequestTest, TasklessRequestDeliversItsErrorAndPostsNothing) {
  Posts posts;
  // No requestable and no task: the request carries only the invalid-URL error it was built with.
  auto request = std::make_shared<DataRequest>(manager->session(), Request::RequestTask::data(nullptr, nullptr),
                                               Error(AFError::invalidURL(std::string("bad"))));
  // Suspend and cancel on a request without a task post nothing; the final count of zero covers
  // them.
  request->suspend();
  request->cancel();
  // With no URL request there is nothing to describe, so the description is empty.
  EXPECT_EQ(request->description(), "");
  // The outcome is subscribed before resume, and resume is what delivers the stored error.
  auto pending = outcomeOf(request);
  request->resume();
  auto outcome = await(std::move(pending));
  ASSERT_TRUE(outcome.error);
  ASSERT_TRUE(outcome.error->as<AFError>());
  EXPECT_TRUE(outcome.error->as<AFError>()->isInvalidURLError());
  // An end time is recorded when the error is delivered, but no start time, because no task ever
  // ran.
  EXPECT_TRUE(outcome.endTime);
  EXPECT_FALSE(request->startTime());
  EXPECT_EQ(posts.count(), 0u);
}

// Wraps the URL request in a Requestable but creates no task, so curlRepresentation can only read
// the URL request and the session's configuration.
std::shared_ptr<DataRequest> tasklessRequest(const std::shared_ptr<net::Session>& session, net::Request r) {
  return std::make_shared<DataRequest>(session, Request::RequestTask::data(std::make_shared<DataRequest::Requestable>(r), nullptr));
}

// Dereferences the parse result, so callers must pass a URL that parses. The method is stored
// exactly as given, with no change of case.
net::Request requestFor(const std::string& url, std::string method = "GET") {
  net::Request r(*foundation::Url::parse(url));
  r.method = std::move(method);
  return r;
}

TEST_F(RequestTest, CurlRepresentation) {
  // Separator placed between curl parts: a space, a backslash, a newline and a tab.
  const std::string j = " \\\n\t";
  auto session = manager->session();

  // A GET request gets no -X part.
  EXPECT_EQ(tasklessRequest(session, requestFor("https://h.example.org/p"))->curlRepresentation(),
            "$ curl -v" + j + "\"https://h.example.org/p\"");
  // Lowercase "get" still gets -X, so the check for the default method is case-sensitive.
  EXPECT_EQ(tasklessRequest(session, requestFor("https://h.example.org/p", "get"))->curlRepresentation(),
            "$ curl -v" + j + "-X get" + j + "\"https://h.example.org/p\"");
  // A file URL cannot become a curl command, and neither can a request with no URL request at all
  // (next check); both give the same fixed line.
  EXPECT_EQ(tasklessRequest(session, requestFor("file:///tmp/x"))->curlRepresentation(), "$ curl command could not be created");
  EXPECT_EQ(std::make_shared<DataRequest>(session, Request::RequestTask::data(nullptr, nullptr))->curlRepresentation(),
            "$ curl command could not be created");

  net::Request post = requestFor("https://h.example.org/p", "POST");
  post.headers.set("X-Quote", "say \"hi\"");
  // The Cookie header set on the request does not show up as a -H part in the expected output;
  // cookies come only from the session's cookie storage, through -b.
  post.headers.set("Cookie", "hidden=1");
  post.body = foundation::to_bytes(R"(a"b\"c)");
  // Two stored cookies for the host are expected joined as "a=1;b=1", in name order.
  for (const char* name : {"a", "b"}) {
    net::Cookie c;
    c.name = name;
    c.value = "1";
    c.domain = "h.example.org";
    // Cookies go into the session's shared storage, so they also apply to later requests on this
    // session.
    session->configuration().cookie_storage->set_cookie(c);
  }
  auto request = tasklessRequest(session, post);
  request->authenticate("u", "p");
  // Parts come in the order -X, -u, -b, -H, -d, URL. Double quotes and backslashes are escaped
  // with a backslash: the body a"b\"c becomes a\"b\\\"c inside the quotes, which the C++ literal
  // escapes once more.
  EXPECT_EQ(request->curlRepresentation(), "$ curl -v" + j + "-X POST" + j + "-u u:p" + j + "-b \"a=1;b=1\"" + j +
                                               "-H \"X-Quote: say \\\"hi\\\"\"" + j + "-d \"a\\\"b\\\\\\\"c\"" + j +
                                               "\"https://h.example.org/p\"");
  // A body that is not UTF-8 adds no part.
  post.body = foundation::Bytes{0xff, 0xfe};
  // Checks only that the -d part is missing; the rest of the command is still produced.
  EXPECT_EQ(tasklessRequest(session, post)->curlRepresentation().find("-d "), std::string::npos);
}

TEST(RequestStatics, AuthorizationHeader) {
  // The header is the Basic scheme over "user:pass", in the standard Basic encoding.
  EXPECT_EQ(Request::authorizationHeader("user", "pass"), (std::pair<std::string, std::string>{"Authorization", "Basic dXNlcjpwYXNz"}));
  // Empty user and password still give a header, encoding only the colon.
  EXPECT_EQ(Request::authorizationHeader("", "")->second, "Basic Og==");
  // A username that is not valid UTF-8 gives no header at all.
  EXPECT_FALSE(Request::authorizationHeader("\xff", "x"));
}

TEST(RequestStatics, SuggestedDownloadDestinationUsesASafeBaseName) {
  http_test::Device device({}, nullptr);
  auto temp = foundation::Url::file("/tmp/CFNetworkDownload_x.tmp");
  auto documents = platform::os::FileManager::shared().url_for(platform::os::Directory::documents);
  struct Case {
    std::optional<std::string> suggested;
    std::string expected;
  };
  // Every unsafe or missing suggested name falls back to "Unknown" in the documents directory. A
  // name with separators is rejected whole: it is not cut down to its last part.
  for (const auto& c : std::vector<Case>{{"report.pdf", "report.pdf"},
                                          {"../../etc/passwd", "Unknown"},
                                          {"..", "Unknown"},
                                          {".", "Unknown"},
                                          {std::string("a\0b", 3), "Unknown"},
                                          {std::nullopt, "Unknown"}}) {
    net::Response response;
    response.suggested_filename = c.suggested;
    auto [url, options] = DownloadRequest::suggestedDownloadDestination()(temp, response);
    EXPECT_EQ(url.file_path(), documents / c.expected);
    EXPECT_TRUE(options.isEmpty());
  }
  net::Response response;
  response.suggested_filename = "x.bin";
  // For the local domain the closure hands back the temporary URL itself instead of a documents
  // path.
  auto [url, options] = DownloadRequest::suggestedDownloadDestination(platform::os::Directory::documents, SearchPathDomain::local)(temp, response);
  EXPECT_EQ(url, temp);
}

TEST_F(RequestTest, KindRequestsFallBackToTheirFactory) {
  auto session = manager->session();
  auto r = requestFor("https://h.example.org/up", "PUT");
  // An upload with no task still reports a URL request, taken from its uploadable.
  auto upload = std::make_shared<UploadRequest>(
      session, Request::RequestTask::upload(std::make_shared<UploadRequest::Uploadable>(
                                                UploadRequest::Uploadable::file(foundation::Url::file("/tmp/f"), r)),
                                            nullptr));
  EXPECT_EQ(upload->request()->method, "PUT");
  auto resume = std::make_shared<DownloadRequest>(
      session, Request::RequestTask::download(
                   std::make_shared<DownloadRequest::Downloadable>(DownloadRequest::Downloadable::resumeData({1})), nullptr));
  EXPECT_FALSE(resume->request());
  auto download = std::make_shared<DownloadRequest>(
      session, Request::RequestTask::download(std::make_shared<DownloadRequest::Downloadable>(DownloadRequest::Downloadable::request(r)), nullptr));
  EXPECT_EQ(download->request()->method, "PUT");
  // The description is the method, a space, then the absolute URL.
  EXPECT_EQ(download->description(), "PUT https://h.example.org/up");
}

// ---- factories --------------------------------------------------------------------

class FailingAdapter : public RequestAdapter {
 public:
  Expected<URLRequest> adapt(URLRequest r) override {
    // fetch_sub returns the value before the decrement. With failures at 1, the first call sees 1
    // and fails; later calls see 0, -1, ... and pass the request through. The "Adapter" domain
    // lets tests pick out this error.
    if (failures.fetch_sub(1) > 0) return Error(foundation::Error("Adapter", 7));
    return r;
  }
  std::atomic<int> failures{1};
};

class ScriptedRetrier : public RequestRetrier {
 public:
  // Records the error and the request under the lock, then calls answer outside it, so an answer
  // may block or keep the completion without holding the mutex.
  void shouldRetry(const std::shared_ptr<SessionManager>& m, const std::shared_ptr<Request>& request, const Error& error,
                   RequestRetryCompletion completion) override {
    {
      std::lock_guard lk(mutex);
      errors.push_back(error);
      asked.push_back(request);
      EXPECT_TRUE(m);
    }
    answer(completion);
  }
  // By default every request is refused a retry, with zero delay.
  std::function<void(RequestRetryCompletion&)> answer = [](RequestRetryCompletion& c) { c(false, 0); };
  std::mutex mutex;
  std::vector<Error> errors;
  std::vector<std::shared_ptr<Request>> asked;
  std::size_t count() {
    std::lock_guard lk(mutex);
    return asked.size();
  }
};

TEST_F(RequestTest, InvalidURLGivesAnUnregisteredTasklessRequest) {
  // An empty string does not parse as a URL: no task, no original task, nothing registered, and
  // the outcome carries the invalid-URL error.
  auto request = manager->makeDataRequest("");
  EXPECT_FALSE(request->task());
  EXPECT_FALSE(request->originalTask());
  EXPECT_EQ(manager->delegate()->requestCount(), 0u);
  auto outcome = await(outcomeOf(request));
  ASSERT_TRUE(outcome.error && outcome.error->as<AFError>());
  EXPECT_TRUE(outcome.error->as<AFError>()->isInvalidURLError());
}

TEST_F(RequestTest, EncodingFailureKeepsTheURLRequest) {
  // NaN has no JSON form, so encoding fails. The request then has no task, but it keeps the URL
  // request with its URL and method.
  auto request = manager->makeDataRequest("https://h.example.org/x", HTTPMethod::post, Parameters{{"n", std::nan("")}},
                                          JSONEncoding::standard);
  EXPECT_FALSE(request->task());
  ASSERT_TRUE(request->request());
  EXPECT_EQ(request->request()->url->absolute_string(), "https://h.example.org/x");
  EXPECT_EQ(request->request()->method, "POST");
  auto outcome = await(outcomeOf(request));
  ASSERT_TRUE(outcome.error && outcome.error->as<AFError>());
  EXPECT_TRUE(outcome.error->as<AFError>()->isParameterEncodingError());

  // A download failing the same way keeps no downloadable, so it cannot be retried.
  auto download = manager->makeDownloadRequest("https://h.example.org/x", HTTPMethod::post, Parameters{{"n", std::nan("")}},
                                               JSONEncoding::standard);
  EXPECT_FALSE(download->originalTask());
  // With no downloadable kept, the manager cannot build a new task, so retry returns false.
  EXPECT_FALSE(manager->retry(download));
}

TEST_F(RequestTest, AdapterFailureWithoutRetrierDeliversTheAdaptersError) {
  manager->setAdapter(std::make_shared<FailingAdapter>());
  auto request = manager->makeDataRequest(kRefused);
  EXPECT_FALSE(request->task());
  auto outcome = await(outcomeOf(request));
  ASSERT_TRUE(outcome.error);
  // Without a retrier the adapter's own error is delivered as it is, not wrapped in AdaptError.
  EXPECT_FALSE(outcome.error->is<AdaptError>());
  EXPECT_EQ(outcome.error->bridged().domain, "Adapter");
}

TEST_F(RequestTest, AdapterFailureWaitsForTheRetrier) {
  manager->setAdapter(std::make_shared<FailingAdapter>());
  auto retrier = std::make_shared<ScriptedRetrier>();
  std::promise<ScriptedRetrier::RequestRetryCompletion> held;
  std::atomic<int> calls{0};
  retrier->answer = [&](ScriptedRetrier::RequestRetryCompletion& c) {
    // The first call keeps the completion in the promise, leaving the request waiting; set_value
    // returns void, so this return only ends the lambda. Later calls refuse.
    if (calls++ == 0) return held.set_value(c);
    c(false, 0);
  };
  manager->setRetrier(retrier);
  auto request = manager->makeDataRequest(kRefused);
  auto f = held.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The task delegate's queue stays suspended until the retrier answers, so no outcome is
  // delivered yet.
  EXPECT_TRUE(request->taskDelegate()->queue().is_suspended());  // not resumed while the retrier decides
  EXPECT_EQ(retrier->errors.front().bridged().domain, "Adapter");
  // The adapter's counter is spent, so the retry adapts and creates a task. That task fails on the
  // refused connection, and the second retrier call refuses, so the outcome is that connection
  // error with one retry counted.
  f.get()(true, 0);  // the adapter succeeds now: a task is made and registered
  auto outcome = await(outcomeOf(request));
  ASSERT_TRUE(request->task());
  EXPECT_EQ(request->retryCount(), 1u);
  EXPECT_EQ(http_test::urlErrorCode(outcome.error), -1004);
}

TEST_F(RequestTest, AdapterFailureRefusedByTheRetrierResumesWithTheError) {
  manager->setAdapter(std::make_shared<FailingAdapter>());
  auto retrier = std::make_shared<ScriptedRetrier>();
  // Answering twice acts once.
  retrier->answer = [](ScriptedRetrier::RequestRetryCompletion& c) {
    // Only the first answer counts: the refusal wins, the later true is ignored, so no task is
    // made and the retry count stays at zero.
    c(false, 0);
    c(true, 0);
  };
  manager->setRetrier(retrier);
  auto request = manager->makeDataRequest(kRefused);
  auto outcome = await(outcomeOf(request));
  EXPECT_EQ(outcome.error->bridged().domain, "Adapter");
  EXPECT_FALSE(request->task());
  EXPECT_EQ(request->retryCount(), 0u);
}

// A request without a task, cancelled while the retrier decides or during the
// delay: the cancelled error at once, and no task is made later.
TEST_F(RequestTest, AdapterFailureCancelledBeforeItsRetryDeliversTheCancel) {
  // The manual clock means a retry delay can only pass through advance(), so the test decides
  // whether a pending retry could fire.
  auto clock = platform::testing::ManualClock::install();
  for (bool inDelay : {false, true}) {
    SCOPED_TRACE(inDelay ? "during the delay" : "while the retrier decides");
    // Each round gets a fresh adapter with one failure, but both rounds share the fixture's
    // manager.
    manager->setAdapter(std::make_shared<FailingAdapter>());
    auto retrier = std::make_shared<ScriptedRetrier>();
    std::promise<ScriptedRetrier::RequestRetryCompletion> held;
    retrier->answer = [&](ScriptedRetrier::RequestRetryCompletion& c) { held.set_value(c); };
    manager->setRetrier(retrier);
    auto request = manager->makeDataRequest(kRefused);
    auto pending = outcomeOf(request);
    auto f = held.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto answer = f.get();
    // In the delay round, a retry with a one-second delay is accepted before the cancel.
    if (inDelay) answer(true, 1.0);
    request->cancel();
    // The cancelled outcome is ready right after cancel, before any late answer or any clock
    // advance.
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // In the decide round, a retry granted after the cancel must still make no task.
    if (!inDelay) answer(true, 0);
    // Advancing two seconds passes the one-second delay, so a retry still scheduled would have run
    // before the checks.
    clock->advance(std::chrono::seconds(2));
    auto outcome = pending.get();
    EXPECT_EQ(http_test::urlErrorCode(outcome.error), -999);
    EXPECT_EQ(outcome.error->bridged().domain, "NSURLErrorDomain");
    EXPECT_FALSE(request->task());
    EXPECT_EQ(request->retryCount(), 0u);
    // Nothing stays in the delegate's table in either round.
    EXPECT_EQ(manager->delegate()->requestCount(), 0u);
  }
}

TEST_F(RequestTest, ManagersAndSessions) {
  auto other = SessionManager::init(net::Configuration::ephemeral());
  const std::string prefix = "org.duvarel.session-manager.";
  EXPECT_EQ(manager->queue().label().rfind(prefix, 0), 0u);
  // The label is the prefix followed by exactly 36 more characters, and it differs between the two
  // managers.
  EXPECT_EQ(manager->queue().label().size(), prefix.size() + 36);
  EXPECT_NE(manager->queue().label(), other->queue().label());

  auto delegate = std::make_shared<SessionDelegate>();
  auto session = net::Session::make(net::Configuration::ephemeral(), delegate);
  // Wrapping a session fails when the given delegate is not the one the session was made with.
  EXPECT_FALSE(SessionManager::initWithSession(session, std::make_shared<SessionDelegate>()));
  auto wrapped = SessionManager::initWithSession(session, delegate);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->session(), session);
  // A successful wrap points the delegate back at its new manager.
  EXPECT_EQ(delegate->sessionManager(), wrapped);
}

TEST_F(RequestTest, ReleasingAManagerCancelsItsTasks) {
  testing::fakes::FakeService slow("slow", {"slow.example.org"});
  // The fake holds the answer for 60 seconds, so the task is still in flight when the manager
  // goes.
  slow.on("GET", "/held", slow.held(std::chrono::seconds(60)));
  auto request = manager->makeDataRequest("http://127.0.0.1:" + std::to_string(slow.port()) + "/held");
  // Waits until the server has seen the request, so the cancel hits a running transfer rather than
  // a task that has not connected yet.
  ASSERT_TRUE(slow.wait_for([&] { return slow.count("GET", "/held") == 1; }, std::chrono::seconds(30)));
  auto pending = outcomeOf(request);
  // This drops the only reference to the manager; releasing it cancels the task, which ends with
  // the cancel code.
  manager.reset();
  EXPECT_EQ(http_test::urlErrorCode(await(std::move(pending)).error), -999);
}

// ---- session delegate -------------------------------------------------------------

TEST_F(RequestTest, ImplementsAnswersByClosures) {
  using C = net::Callback;
  auto d = std::make_shared<SessionDelegate>();
  for (auto cb : {C::session_invalid, C::session_challenge, C::background_events_finished, C::task_redirect,
                  C::data_response, C::stream_read_closed, C::stream_write_closed, C::stream_better_route,
                  C::stream_became_streams})
    EXPECT_FALSE(d->implements(cb)) << static_cast<int>(cb);
  for (auto cb : {C::task_challenge, C::task_body_stream, C::task_sent_body, C::task_metrics, C::task_complete,
                  C::data_became_download, C::data_received, C::data_will_cache, C::download_finished, C::download_wrote,
                  C::download_resumed})
    EXPECT_TRUE(d->implements(cb)) << static_cast<int>(cb);
  d->setSessionDidReceiveChallenge([](net::Session&, const net::Challenge&) { return ChallengeAnswer{}; });
  d->setDataTaskDidReceiveResponseWithCompletion([](auto&, auto&, auto&, auto) {});
  d->setStreamTaskReadClosed([](net::Session&, net::StreamTask&) {});
  // Setting a closure turns on the callbacks that otherwise report not implemented.
  EXPECT_TRUE(d->implements(C::session_challenge));
  EXPECT_TRUE(d->implements(C::data_response));
  EXPECT_TRUE(d->implements(C::stream_read_closed));
  // A stored value of another type reads as none.
  d->setStoredStreamClosure(SessionDelegate::StreamClosure::readClosed, std::any(42));
  // The getter finds a value of another type and returns no closure, and implements follows that.
  EXPECT_FALSE(d->streamTaskReadClosed());
  EXPECT_FALSE(d->implements(C::stream_read_closed));
}

TEST(SessionDelegateOs8, StreamCallbacksFollowTheClassRuleBeforeNine) {
  // With the device reporting 8.4, stream callbacks report implemented without any closure, while
  // session_invalid still does not.
  http_test::Device device({}, nullptr, "8.4");
  auto d = std::make_shared<SessionDelegate>();
  EXPECT_TRUE(d->implements(net::Callback::stream_read_closed));
  EXPECT_TRUE(d->implements(net::Callback::stream_became_streams));
  EXPECT_FALSE(d->implements(net::Callback::session_invalid));
}

TEST_F(RequestTest, OverrideWinsAloneAndCompletionPostsData) {
  Posts posts;
  manager->setStartRequestsImmediately(false);
  auto delegate = manager->delegate();
  auto& session = *manager->session();
  auto request = manager->makeDataRequest(kRefused);
  auto task = std::static_pointer_cast<net::DataTask>(request->task());
  auto data = std::static_pointer_cast<DataTaskDelegate>(request->taskDelegate());

  int overridden = 0;
  // While the override closure is set it alone gets the bytes; the data delegate keeps nothing.
  delegate->setDataTaskDidReceiveData([&](net::Session&, net::DataTask&, const foundation::Bytes&) { ++overridden; });
  delegate->did_receive_data(session, *task, foundation::Bytes{1});
  EXPECT_EQ(overridden, 1);
  EXPECT_EQ(data->data(), foundation::Bytes{});
  // Clearing the closure with nullptr sends data to the request's delegate again, so only the
  // second chunk {1, 2} is kept.
  delegate->setDataTaskDidReceiveData(nullptr);
  delegate->did_receive_data(session, *task, foundation::Bytes{1, 2});
  EXPECT_EQ(data->data(), (foundation::Bytes{1, 2}));

  // A redirection answered none by the closure, a response without closures, caching without a request.
  delegate->setTaskWillPerformHTTPRedirection([](auto&, auto&, auto&, auto&) { return std::optional<net::Request>(); });
  // A redirection closure that returns none passes none to the completion, so the redirect is not
  // followed.
  delegate->will_perform_redirection(session, *task, net::Response{}, requestFor("https://h.example.org/"),
                                     [](std::optional<net::Request> r) { EXPECT_FALSE(r); });
  // With no response closure the disposition is allow, and the data delegate records no expected
  // length.
  delegate->did_receive_response(session, *task, net::Response{}, [](net::ResponseDisposition d) {
    EXPECT_EQ(d, net::ResponseDisposition::allow);
  });
  EXPECT_FALSE(data->expectedContentLength());

  // Completion: taskDidComplete first, the entry is still there when didComplete is posted.
  bool entryAtPost = false;
  auto token = foundation::NotificationCenter::default_center().add_observer(
      nullptr, Notification::Name::Task::didComplete, nullptr, nullptr,
      [&](const foundation::Notification&) { entryAtPost = delegate->requestForTask(*task) != nullptr; });
  int completions = 0;
  delegate->setTaskDidComplete([&](auto&, auto&, const std::optional<Error>&) { ++completions; });
  delegate->did_complete(session, *task, std::nullopt);
  token.remove();
  EXPECT_EQ(completions, 1);
  EXPECT_TRUE(entryAtPost);
  EXPECT_FALSE(delegate->requestForTask(*task));
  auto done = posts.named(Notification::Name::Task::didComplete);
  ASSERT_EQ(done.size(), 1u);
  // The completion post's sender is the session delegate, unlike lifecycle posts, whose sender is
  // the request.
  EXPECT_EQ(done[0].sender(), delegate.get());
  // The responseData key carries the bytes the data delegate gathered, here {1, 2}.
  EXPECT_EQ(done[0].user_info.get(Notification::Key::responseData), foundation::Value(foundation::Bytes{1, 2}));
  EXPECT_FALSE(await(outcomeOf(request)).error);

  // Without a request: only the task key; a streaming data delegate adds no data either.
  auto loose = manager->session()->data_task(requestFor(kRefused));
  delegate->did_complete(session, *loose, std::nullopt);
  auto streaming = manager->makeDataRequest(kRefused);
  // A data delegate set to stream keeps no buffer, so its completion post adds no data key either.
  streaming->streamData([](const foundation::Bytes&) {});
  delegate->did_complete(session, *streaming->task(), std::nullopt);
  done = posts.named(Notification::Name::Task::didComplete);
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[1].user_info.keys(), std::vector<std::string>{Notification::Key::task});
  EXPECT_EQ(done[2].user_info.keys(), std::vector<std::string>{Notification::Key::task});
  EXPECT_EQ(completions, 3);
}

TEST_F(RequestTest, RetrierAskedOnlyWithAnErrorAndALiveManager) {
  auto retrier = std::make_shared<ScriptedRetrier>();
  manager->setRetrier(retrier);
  manager->setStartRequestsImmediately(false);
  auto delegate = manager->delegate();
  auto& session = *manager->session();

  auto clean = manager->makeDataRequest(kRefused);
  // A completion without an error never asks the retrier.
  delegate->did_complete(session, *clean->task(), std::nullopt);
  EXPECT_EQ(retrier->count(), 0u);

  // The task delegate's own error counts as an error.
  auto flagged = manager->makeDataRequest(kRefused);
  // An error stored on the task delegate counts even when the session reports none. The default
  // answer refuses, so that error is the outcome.
  flagged->taskDelegate()->setError(Error(foundation::Error("Mine", 3)));
  delegate->did_complete(session, *flagged->task(), std::nullopt);
  EXPECT_EQ(retrier->count(), 1u);
  EXPECT_EQ(await(outcomeOf(flagged)).error->bridged().domain, "Mine");

  // A gone manager: no validations, no retrier.
  auto orphan = manager->makeDataRequest(kRefused);
  int validations = 0;
  orphan->addValidation([&] { ++validations; });
  auto task = orphan->task();
  // Clearing the manager reference makes the manager look gone. A completion with an error then
  // runs no validations and does not ask the retrier.
  delegate->setSessionManager({});
  delegate->did_complete(session, *task, foundation::Error("NSURLErrorDomain", -1));
  EXPECT_EQ(retrier->count(), 1u);
  EXPECT_EQ(validations, 0);
}

TEST_F(RequestTest, RetryRunsAgainUnderANewTaskThenCompletesWithTheRefusedError) {
  Posts posts;
  auto retrier = std::make_shared<ScriptedRetrier>();
  std::atomic<int> answers{0};
  // Retry the first failure; refuse the second, twice over (the second call is ignored).
  retrier->answer = [&](ScriptedRetrier::RequestRetryCompletion& c) {
    // The first failure is retried at once; each later one is refused twice, and only the first
    // refusal acts.
    if (answers++ == 0) return c(true, 0);
    c(false, 0);
    c(false, 0);
  };
  manager->setRetrier(retrier);
  manager->setStartRequestsImmediately(false);
  auto request = manager->makeDataRequest(kRefused);
  std::atomic<int> validations{0};
  request->addValidation([&] { ++validations; });
  auto firstTask = request->task();
  request->resume();
  auto outcome = await(outcomeOf(request));
  EXPECT_EQ(http_test::urlErrorCode(outcome.error), -1004);
  EXPECT_EQ(retrier->count(), 2u);
  // Validations run once for each completed task: the first task and its retry.
  EXPECT_EQ(validations.load(), 2);
  EXPECT_EQ(request->retryCount(), 1u);
  EXPECT_NE(request->task(), firstTask);
  // The first task's entry is gone; only the new task is registered.
  EXPECT_FALSE(manager->delegate()->requestForTask(*firstTask));
  // Only the explicit resume posts; the retry starts its new task without a post.
  EXPECT_EQ(posts.named(Notification::Name::Task::didResume).size(), 1u);  // the retry resumes without a post
  ASSERT_TRUE(manager->delegate()->sessionManager());
  // Completed once: one didComplete post, for the second task, whose entry
  // goes just after the post.
  ASSERT_TRUE(requestTestEventually([&] {
    return !posts.named(Notification::Name::Task::didComplete).empty() && manager->delegate()->requestCount() == 0;
  }));
  auto done = posts.named(Notification::Name::Task::didComplete);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].user_info.get(Notification::Key::task).object<net::Task>(), request->task());
}

// Returns from retry() only once the new task has completed and left the
// table, so an entry made again by retry()'s caller would stay behind.
class SettlingRetryManager : public SessionManager {
 public:
  using SessionManager::SessionManager;
  bool retry(const std::shared_ptr<Request>& request) override {
    if (!SessionManager::retry(request)) return false;
    // Reads the new task after the base retry has swapped it in, then waits for its entry to leave
    // the table.
    auto task = request->task();
    EXPECT_TRUE(requestTestEventually([&] { return !delegate()->requestForTask(*task); }));
    return true;
  }
};

TEST_F(RequestTest, ARetriedTaskThatFailsAtOnceLeavesNoEntryBehind) {
  auto clock = platform::testing::ManualClock::install();
  // Replaces the fixture's manager with the subclass, using a fresh delegate; TearDown releases
  // this one.
  manager = SessionManager::make<SettlingRetryManager>(net::Configuration::ephemeral(),
                                                       std::make_shared<SessionDelegate>(), nullptr);
  auto retrier = std::make_shared<ScriptedRetrier>();
  std::atomic<int> answers{0};
  // Every answer asks for a one-second delay; only the first is a retry.
  retrier->answer = [&](ScriptedRetrier::RequestRetryCompletion& c) { c(answers++ == 0, 1.0); };
  manager->setRetrier(retrier);
  auto request = manager->makeDataRequest(kRefused);
  auto pending = outcomeOf(request);
  // The retry waits for its one-second delay; advancing past it returns once the retry's work is done.
  const auto due = clock->monotonic() + std::chrono::seconds(1);
  // Waits until the dispatch clock's next deadline is exactly now plus one second, meaning the
  // retry delay has been scheduled; advancing any earlier would pass no deadline.
  ASSERT_TRUE(requestTestEventually([&] { return platform::dispatch::Clock::next_deadline() == due; }));
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(http_test::urlErrorCode(await(std::move(pending)).error), -1004);
  EXPECT_EQ(retrier->count(), 2u);
  EXPECT_EQ(request->retryCount(), 1u);
  // Although the retried task failed before retry() returned, no entry is left in the table.
  EXPECT_EQ(manager->delegate()->requestCount(), 0u);
}

TEST_F(RequestTest, RetryOfAFactorylessRequestChangesNothing) {
  auto request = std::make_shared<DataRequest>(manager->session(), Request::RequestTask::data(nullptr, nullptr));
  // Without a requestable a retry cannot build a task, so it returns false and leaves the count
  // and the task untouched.
  EXPECT_FALSE(manager->retry(request));
  EXPECT_EQ(request->retryCount(), 0u);
  EXPECT_FALSE(request->task());
}

}  // namespace

namespace {

class CountingDelegate : public SessionDelegate {
 public:
  // Counts session-level challenges, then hands them to the base class unchanged, so routing can
  // be checked by the count alone.
  void did_receive_challenge(net::Session& s, const net::Challenge& c, net::ChallengeHandler h) override {
    ++sessionLevel;
    SessionDelegate::did_receive_challenge(s, c, std::move(h));
  }
  std::atomic<int> sessionLevel{0};
};

TEST_F(RequestTest, RoutesChallengesBodyStreamsCachingAndDownloads) {
  auto delegate = std::make_shared<CountingDelegate>();
  manager = SessionManager::init(net::Configuration::ephemeral(), delegate);
  manager->setStartRequestsImmediately(false);
  auto& session = *manager->session();
  net::Challenge basic;
  // The space is host, port, protocol, realm and the Basic method.
  basic.space = {"h.example.org", 443, "https", "r", std::string(net::auth_method_basic)};
  // Builds a challenge handler that checks the disposition it is given.
  auto answer = [](net::AuthDisposition expected) {
    return [expected](net::AuthDisposition d, std::optional<net::Credential>) { EXPECT_EQ(d, expected); };
  };

  // An unregistered task's challenge goes to the session level, whatever implements() says.
  auto loose = session.data_task(requestFor(kRefused));
  EXPECT_FALSE(delegate->implements(net::Callback::session_challenge));
  // An unregistered task's challenge goes to the session level even though that callback reports
  // not implemented; with no closure the answer is perform_default.
  delegate->task_did_receive_challenge(session, *loose, basic, answer(net::AuthDisposition::perform_default));
  EXPECT_EQ(delegate->sessionLevel.load(), 1);
  // A registered one goes to its task delegate (a failed basic challenge is rejected there).
  auto request = manager->makeDataRequest(kRefused);
  auto again = basic;
  again.previous_failure_count = 1;
  // A registered task's challenge goes to its task delegate. One earlier failure on a Basic
  // challenge gives reject_protection_space, and the session count stays at 1.
  delegate->task_did_receive_challenge(session, *request->task(), again, answer(net::AuthDisposition::reject_protection_space));
  EXPECT_EQ(delegate->sessionLevel.load(), 1);
  // The with-completion closure is consulted before the plain one.
  delegate->setTaskDidReceiveChallenge([](auto&, auto&, auto&) { return ChallengeAnswer{net::AuthDisposition::cancel, {}}; });
  delegate->task_did_receive_challenge(session, *request->task(), basic, answer(net::AuthDisposition::cancel));
  // With both closures set, the with-completion one answers and the plain cancel closure is not
  // used.
  delegate->setTaskDidReceiveChallengeWithCompletion(
      [](auto&, auto&, auto&, net::ChallengeHandler h) { h(net::AuthDisposition::use_credential, std::nullopt); });
  delegate->task_did_receive_challenge(session, *request->task(), basic, answer(net::AuthDisposition::use_credential));

  // Body streams: the request's own closure, none without one.
  auto stream = foundation::InputStream::from_data({1});
  request->taskDelegate()->setTaskNeedNewBodyStream([stream](auto&, auto&) { return stream; });
  // A registered task gets the stream from its own delegate's closure; the loose task gets none.
  delegate->need_new_body_stream(session, *request->task(), [&](auto s) { EXPECT_EQ(s, stream); });
  delegate->need_new_body_stream(session, *loose, [](auto s) { EXPECT_FALSE(s); });

  // Caching: unchanged without closures; the data delegate's closure when set.
  net::CachedResponse proposed{nullptr, {7}};
  // With no closures, the proposed cached response passes through unchanged.
  delegate->will_cache_response(session, *loose, proposed, [](auto r) { EXPECT_EQ(r->data, foundation::Bytes{7}); });
  std::static_pointer_cast<DataTaskDelegate>(request->taskDelegate())
      ->setDataTaskWillCacheResponse([](auto&, auto&, auto&) { return std::optional<net::CachedResponse>(); });
  delegate->will_cache_response(session, *static_cast<net::DataTask*>(request->task().get()), proposed,
                                [](auto r) { EXPECT_FALSE(r); });

  // Body progress reaches only an upload delegate.
  delegate->did_send_body_data(session, *request->task(), 1, 1, 2);
  auto upload = manager->makeDataUploadRequest({1, 2}, kRefused);
  delegate->did_send_body_data(session, *upload->task(), 1, 1, 2);
  EXPECT_EQ(request->taskDelegate()->initialResponseTime(), std::nullopt);
  // The upload's progress follows the sent total, here 1.
  EXPECT_EQ(upload->uploadProgress()->completedUnitCount(), 1);

  // Resume at an offset without a closure sets the download progress; metrics are stored.
  auto download = manager->makeDownloadRequestWithURLRequest(requestFor(kRefused));
  auto task = std::static_pointer_cast<net::DownloadTask>(download->task());
  // Without a closure, resuming at offset 10 of 40 sets the progress to 10 of 40.
  delegate->did_resume_at_offset(session, *task, 10, 40);
  EXPECT_EQ(download->progress()->completedUnitCount(), 10);
  EXPECT_EQ(download->progress()->totalUnitCount(), 40);
  delegate->did_finish_collecting_metrics(session, *task, net::TaskMetrics{});
  EXPECT_TRUE(download->taskDelegate()->metrics());

  // A data task that became a download task: the request registered under the
  // download task's identifier gets a download delegate.
  auto becoming = manager->makeDataRequest(kRefused);
  // Registers the data request under the download task, which is how the delegate finds it when
  // the task changes type.
  delegate->setRequestForTask(*task, becoming);
  delegate->did_become_download_task(session, *static_cast<net::DataTask*>(becoming->task().get()), *task);
  // The request's delegate is replaced by a download delegate bound to the new task.
  EXPECT_TRUE(std::dynamic_pointer_cast<DownloadTaskDelegate>(becoming->taskDelegate()));
  EXPECT_EQ(becoming->taskDelegate()->task(), task);
  EXPECT_EQ(becoming->progress()->totalUnitCount(), 0);  // data operations now do nothing
}

TEST_F(RequestTest, SuccessfulRetryClearsTheEndTimeAndSwapsTheEntry) {
  // The retried task's answer is held until the checks are done.
  testing::fakes::FakeService site("held", {"held.example.org"});
  // The promise is declared after the fake, so it is destroyed first; its broken state wakes a
  // handler that is still waiting.
  std::promise<void> release;  // after the fake: a broken promise frees a handler still waiting
  site.on("GET", "/held",
          [released = release.get_future().share()](const testing::fakes::HttpRequest&, testing::fakes::HttpResponse& res) {
            // The handler blocks until release is set, or for at most 30 seconds, keeping the task
            // in flight during the checks.
            released.wait_for(std::chrono::seconds(30));
            res.set_content("done", "text/plain");
          });
  manager->setStartRequestsImmediately(false);
  auto request = manager->makeDataRequest("http://127.0.0.1:" + std::to_string(site.port()) + "/held");
  auto old = request->task();
  // A stale end time is set by hand so the test can see that a successful retry clears it.
  request->setEndTime(5.0);
  // Retrying a request that was never resumed starts the new task, which stamps the start time.
  ASSERT_TRUE(manager->retry(request));
  EXPECT_NE(request->task(), old);
  EXPECT_FALSE(request->endTime());
  EXPECT_TRUE(request->startTime());
  EXPECT_EQ(request->retryCount(), 1u);
  // The old task's entry is swapped for the new one in a single retry.
  EXPECT_FALSE(manager->delegate()->requestForTask(*old));
  EXPECT_EQ(manager->delegate()->requestForTask(*request->task()), request);
  // Lets the held handler answer, so the new task completes with the body "done".
  release.set_value();
  auto outcome = await(outcomeOf(request));
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.data, foundation::to_bytes("done"));
  EXPECT_TRUE(outcome.endTime);
}

}  // namespace
