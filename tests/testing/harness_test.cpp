// The in-process harness: the device it makes and boots, posts through the
// platform's own session seen at the fakes via run_until, and its cleanup.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "curl_client.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/console.h"
#include "platform/foundation/plist.h"
#include "platform/net/session.h"
#include "platform/os/bundle.h"
#include "platform/os/profile.h"
#include "platform/os/system.h"
#include "platform/sim/scenario.h"
#include "platform/testing/files.h"
#include "platform/testing/manual_clock.h"
#include "testing/harness/harness.h"

namespace testing::test {
namespace {

namespace fs = std::filesystem;
namespace net = platform::net;
using json = nlohmann::json;
using platform::dispatch::Queue;
using namespace std::chrono_literals;

// Generous: the first request of a process loads the system trust anchors,
// which is slow in sanitizer builds on a busy machine.
constexpr auto kNetworkWait = 20s;

// Copies the string's characters into a byte vector; send only calls it for a non-empty body.
net::Bytes bytes(const std::string& s) { return net::Bytes(s.begin(), s.end()); }

// A request through the shared session whose completion is handed to the
// main queue, so only a pumped main run loop sees it.
struct Exchange {
  // Set last, inside the same main-queue block as the other fields, so a run_until predicate that
  // sees it true also sees status, body and error filled in.
  bool done = false;
  // Stays 0 when no response arrived or the response carried no status.
  long status = 0;
  std::string body;
  // Empty means no error was reported, which is why tests compare it with "".
  std::string error;
};

// Starts the request and returns at once; the fields change only after the caller pumps the main
// run loop, for example with Harness::run_until.
std::shared_ptr<Exchange> send(const std::string& method, const std::string& url, const std::string& body = {},
                               const std::string& content_type = {}) {
  auto exchange = std::make_shared<Exchange>();
  net::Request request(*platform::foundation::Url::parse(url));
  request.method = method;
  // An empty body leaves request.body unset, so a GET carries no body at all.
  if (!body.empty()) request.body = bytes(body);
  if (!content_type.empty()) request.headers.set("Content-Type", content_type);
  // The callback captures the shared Exchange, keeping it alive until the completion has run, even
  // if the caller has dropped its pointer.
  auto task = net::Session::shared()->data_task(
      request, [exchange](std::optional<net::Bytes> data, std::shared_ptr<const net::Response> response,
                          std::optional<platform::foundation::Error> error) {
        // The completion does not write the Exchange itself but queues a block on the main queue,
        // so nothing changes until the main loop runs; [=] copies data, response, error and
        // exchange into that block.
        Queue::main().async([=] {
          if (data) exchange->body.assign(data->begin(), data->end());
          if (response) exchange->status = response->status.value_or(0);
          if (error) exchange->error = error->description();
          exchange->done = true;
        });
      });
  // Starts the task; send does not wait for it.
  task->resume();
  return exchange;
}

// Fake::intranet is listed twice, yet the harness's host map must equal just the intranet and push
// maps merged.
TEST(Harness, BootsADeviceWithTheFakesHostMapAndAnchor) {
  Harness h({.fakes = {Fake::intranet, Fake::push, Fake::intranet},
             .profile = {{"system_version", "9.3"}, {"hosts", {{"extra.example.net:443", "127.0.0.1:9"}}}}});
  ASSERT_TRUE(platform::os::booted());
  const auto& profile = platform::os::profile();
  EXPECT_EQ(profile.system_version, "9.3");
  std::map<std::string, std::string> expected = h.intranet().host_map();
  // std::map::merge keeps existing keys, so an overlap between the two fakes would leave the push
  // entry out and break the equality.
  expected.merge(h.push().host_map());
  EXPECT_EQ(h.host_map(), expected);
  expected["extra.example.net:443"] = "127.0.0.1:9";
  EXPECT_EQ(profile.hosts, expected);
  EXPECT_EQ(profile.hosts.at("intranet.example.org:443"), "127.0.0.1:" + std::to_string(h.intranet().port()));
  EXPECT_EQ(profile.hosts.at("push.example.net:443"), "127.0.0.1:" + std::to_string(h.push().port()));
  // Exactly one trust anchor is installed: the harness's CA file, whose contents are the
  // authority's root PEM.
  ASSERT_EQ(profile.trust_anchors.size(), 1u);
  EXPECT_EQ(profile.trust_anchors[0], h.ca_file());
  EXPECT_EQ(platform::testing::read_file(h.ca_file()), h.authority().root_pem());
  // With no bundle_identifier given, the container directory is named after the default one.
  EXPECT_EQ(platform::os::container_directory().filename(), "org.example.intranet");
  EXPECT_EQ(platform::os::device_directory(), h.device_directory());
  // Accessors for fakes that were not requested throw rather than hand back an unstarted service.
  EXPECT_THROW(h.analytics(), std::logic_error);
  EXPECT_THROW(h.kits(), std::logic_error);
}

TEST(Harness, BundleCarriesTheServicePropertyListInfoKeysAndExtraFiles) {
  using platform::foundation::Dict;
  using platform::foundation::Value;
  {
    // In info, false and "7" set keys, and nullptr deletes a default key.
    Harness h({.bundle_identifier = "org.example.other",
               .info = {{"DavidizeDataCollectionDefaultEnabled", false},
                        {"CFBundleVersion", "7"},
                        {"CFBundleShortVersionString", nullptr}},
               .bundle_files = {{"Config.json", "{}"}, {"sub/dir/file.txt", "bytes"}}});
    auto& bundle = platform::os::Bundle::main();
    auto service = bundle.path_for_resource("VuzoraZedudid-Udor", "plist");
    ASSERT_TRUE(service);
    auto read_back = platform::foundation::plist::read_file(*service);
    ASSERT_TRUE(read_back);
    ASSERT_TRUE(read_back.value().dict());
    const Dict& options = *read_back.value().dict();
    // The generated service plist is exactly default_service_plist for the chosen bundle
    // identifier.
    EXPECT_EQ(options, default_service_plist("org.example.other"));
    EXPECT_EQ(options.get("BUNDLE_ID"), Value("org.example.other"));
    // Each of these keys must be present as a non-empty string; streaming the key names the one
    // that failed.
    for (const char* key : {"API_KEY", "CLIENT_ID", "TRACKING_ID", "GCM_SENDER_ID", "PROJECT_ID", "ANDROID_CLIENT_ID",
                            "DOZADA_APP_ID", "DATABASE_URL", "STORAGE_BUCKET"}) {
      ASSERT_TRUE(options.get(key).string()) << key;
      EXPECT_FALSE(options.get(key).string()->empty()) << key;
    }
    EXPECT_TRUE(options.get("IS_ANALYTICS_ENABLED").is_bool());
    EXPECT_TRUE(options.get("IS_SIGNIN_ENABLED").is_bool());
    EXPECT_EQ(bundle.identifier(), "org.example.other");
    EXPECT_EQ(bundle.object_for_info_key("DavidizeDataCollectionDefaultEnabled"), Value(false));
    EXPECT_EQ(bundle.object_for_info_key("CFBundleVersion"), Value("7"));   // extra keys win
    // Defaults that info does not touch are kept.
    EXPECT_EQ(bundle.object_for_info_key("UIMainStoryboardFile"), Value("Main"));
    EXPECT_TRUE(bundle.object_for_info_key("CFBundleShortVersionString").is_null());  // a null value removes
    EXPECT_EQ(bundle.object_for_info_key("Divivi"),
              Value(Dict{{"APIKey", std::string(kHarnessKitAPIKey)},
                         {"Kits", platform::foundation::Array{Dict{{"KitName", "Divavozovid"}},
                                                              Dict{{"KitName", "Zideved"}}}}}));
    // Bundle files land under the bundle directory, and nested folders such as sub/dir are created
    // for them.
    EXPECT_EQ(platform::testing::read_file(h.bundle_directory() / "Config.json"), "{}");
    EXPECT_EQ(platform::testing::read_file(h.bundle_directory() / "sub" / "dir" / "file.txt"), "bytes");
  }
  {
    // Left out, or replaced by a bundle file.
    Harness h({.service_plist = false});
    EXPECT_FALSE(platform::os::Bundle::main().path_for_resource("VuzoraZedudid-Udor", "plist"));
  }
  // A bundle file with the service plist's name is written byte for byte in place of the generated
  // one, even when it does not parse.
  Harness h({.bundle_files = {{"VuzoraZedudid-Udor.plist", "not a property list"}}});
  EXPECT_EQ(platform::testing::read_file(h.bundle_directory() / "VuzoraZedudid-Udor.plist"), "not a property list");
}

TEST(Harness, StartsEveryKindOfFake) {
  Harness h({.fakes = {Fake::intranet, Fake::push, Fake::analytics, Fake::logs, Fake::identity, Fake::kits}});
  std::size_t names = 0;
  for (const fakes::FakeService* s : std::initializer_list<const fakes::FakeService*>{
           &h.intranet(), &h.push(), &h.analytics(), &h.logs(), &h.identity(), &h.kits()}) {
    // Every fake serves TLS.
    EXPECT_TRUE(s->tls());
    names += s->host_names().size();
  }
  // Host map keys are unique, so a size equal to the sum of all host names shows that no two fakes
  // claim the same name.
  EXPECT_EQ(h.host_map().size(), names);
  EXPECT_EQ(platform::os::profile().hosts.size(), names);
}

TEST(Harness, ServesMoreSitesAndScenarioRoutesScriptTheFakesUntilTheScenarioEnds) {
  // sites adds a fake for each extra host name, reached through h.site.
  Harness h({.fakes = {Fake::intranet}, .sites = {"partner.example"}});
  fakes::FakeService& partner = h.site("partner.example");
  EXPECT_EQ(platform::os::profile().hosts.at("partner.example:443"), "127.0.0.1:" + std::to_string(partner.port()));
  // Asking for a site that was not configured throws.
  EXPECT_THROW(h.site("other.example"), std::logic_error);
  h.intranet().on("GET", "/menu", fakes::FakeService::empty(202));

  // Only POST gets a body ("{}"); the content type is set for every method. Each call pumps the
  // loop until its answer arrives.
  auto status_of = [&](const std::string& method, const std::string& url) {
    auto exchange = send(method, url, method == "POST" ? "{}" : "", "application/json");
    EXPECT_TRUE(h.run_until([&] { return exchange->done; }, kNetworkWait)) << url;
    return exchange;
  };
  {
    // The scenario's routes hold only while this player exists, so the block ends them.
    platform::sim::ScenarioPlayer player({});
    // The trailing * lets /visit?x=1 match; the fake still records the path as /visit with x as a
    // parameter.
    ASSERT_EQ(player.run_line("route partner.example GET /visit* status 200 header Set-Cookie t=1 body hello"), 0);
    ASSERT_EQ(player.run_line("route intranet POST /api/reraviror/register status 503"), 0);
    ASSERT_EQ(player.run_line("route intranet GET /menu status 500"), 0);
    // run_line returns 1 here because no push fake was started; 0 means the line was taken.
    EXPECT_EQ(player.run_line("route push GET / status 500"), 1);  // not started here
    const auto visit = status_of("GET", "https://partner.example/visit?x=1");
    EXPECT_EQ(visit->status, 200);
    EXPECT_EQ(visit->body, "hello");
    EXPECT_EQ(partner.requests("GET", "/visit").at(0).param("x"), "1");
    EXPECT_EQ(status_of("POST", "https://intranet.example.org/api/reraviror/register")->status, 503);
    EXPECT_EQ(status_of("GET", "https://intranet.example.org/menu")->status, 500);
  }
  // The scenario's answers ended with it; the test's own override stays.
  EXPECT_EQ(status_of("GET", "https://partner.example/visit")->status, 404);
  EXPECT_EQ(status_of("POST", "https://intranet.example.org/api/reraviror/register")->status, 200);
  EXPECT_EQ(status_of("GET", "https://intranet.example.org/menu")->status, 202);
  // A site whose name an existing fake already serves is refused in the constructor.
  EXPECT_THROW(Harness({.fakes = {Fake::intranet}, .sites = {"intranet.example.org"}}), std::logic_error);
}

TEST(Harness, PostsThroughTheSessionAreSeenThroughRunUntil) {
  Harness h({.fakes = {Fake::intranet, Fake::push}});

  auto created = send("POST", "https://push.example.net/api/v1/players", R"({"app_id":"a1","device_type":0})",
                      "application/json");
  ASSERT_TRUE(h.run_until([&] { return created->done; }, kNetworkWait)) << "no answer from the push service";
  ASSERT_EQ(created->error, "");
  EXPECT_EQ(created->status, 200);
  // Parsing without exceptions turns a bad body into a discarded value, so the next assertion
  // fails and prints the body instead of throwing.
  const json answer = json::parse(created->body, nullptr, false);
  ASSERT_EQ(answer["id"], h.push().player_id()) << created->body;

  const std::string player = answer["id"];
  auto registered = send("POST", "https://intranet.example.org/api/reraviror/register",
                         json({{"player-id", player}}).dump(), "application/json");
  // First waits until the fake has recorded the POST, then waits separately for the completion to
  // reach the main queue.
  ASSERT_TRUE(h.run_until([&] { return h.intranet().count("POST", "/api/reraviror/register") == 1; }, kNetworkWait));
  ASSERT_TRUE(h.run_until([&] { return registered->done; }, kNetworkWait));
  EXPECT_EQ(registered->error, "");
  EXPECT_EQ(registered->status, 200);
  EXPECT_EQ(json::parse(registered->body, nullptr, false), json({{"ok", true}}));

  const auto post = h.intranet().requests("POST", "/api/reraviror/register").front();
  EXPECT_EQ(post.json_body(), json({{"player-id", h.push().player_id()}}));
  // Header names are looked up in lower case.
  EXPECT_EQ(post.header("content-type"), "application/json");
  // The Host header keeps the real host name, even though the host map sends the connection to
  // 127.0.0.1.
  EXPECT_EQ(post.header("host"), "intranet.example.org");
  const auto create = h.push().requests("POST", "/api/v1/players").front();
  EXPECT_EQ(create.json_body(), json({{"app_id", "a1"}, {"device_type", 0}}));
}

TEST(Harness, LoginCookieGoesAlongWithTheRegistration) {
  Harness h({.fakes = {Fake::intranet}});
  auto login = send("GET", "https://intranet.example.org/login?user=demo");
  ASSERT_TRUE(h.run_until([&] { return login->done; }, kNetworkWait));
  ASSERT_EQ(login->error, "");
  // The fake answers the login with a redirect; 200 plus the single GET of / below show that the
  // session followed it.
  EXPECT_EQ(login->status, 200);  // the redirect to the home page was followed
  ASSERT_FALSE(h.intranet().session_id().empty());
  EXPECT_EQ(h.intranet().count("GET", "/"), 1u);

  auto registered = send("POST", "https://intranet.example.org/api/reraviror/register", R"({"player-id":"p"})",
                         "application/json");
  ASSERT_TRUE(h.run_until([&] { return registered->done; }, kNetworkWait));
  const auto posts = h.intranet().requests("POST", "/api/reraviror/register");
  ASSERT_EQ(posts.size(), 1u);
  // The cookie set at login is sent back by the shared session on the later POST.
  EXPECT_EQ(posts[0].cookie("PHPSESSID"), h.intranet().session_id());
}

TEST(Harness, RunUntilRunsMainQueueWorkAndGivesUpAtItsDeadline) {
  Harness h;
  bool ran = false;
  // Queued work runs only while run_until pumps the main loop; here the default deadline is used.
  Queue::main().async([&] { ran = true; });
  EXPECT_TRUE(h.run_until([&] { return ran; }));
  // A predicate that never holds makes run_until return false once 30ms have passed.
  EXPECT_FALSE(h.run_until([] { return false; }, 30ms));

  // Under a manual clock only ready work runs, and the deadline is still real time.
  platform::testing::ManualClock::install();
  bool performed = false;
  // Work performed directly on the run loop is ready at once, so it runs even though the manual
  // clock is never advanced.
  platform::dispatch::RunLoop::main().perform([&] { performed = true; });
  EXPECT_TRUE(h.run_until([&] { return performed; }));
  EXPECT_FALSE(h.run_until([] { return false; }, 30ms));
}

TEST(Harness, CapturesConsoleAndSystemLogLines) {
  Harness h;
  // log_line feeds both log_lines and system_log; out_line feeds out, which adds a newline.
  platform::foundation::console::log_line("harness log line");
  platform::foundation::console::out_line("harness out line");
  const auto lines = h.capture().log_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "harness log line"), lines.end());
  const auto system = h.capture().system_log();
  EXPECT_NE(std::find(system.begin(), system.end(), "harness log line"), system.end());
  EXPECT_EQ(h.capture().out(), "harness out line\n");
}

TEST(Harness, CleanupUnbootsStopsTheFakesAndRemovesTheFolder) {
  fs::path device;
  std::map<std::string, std::string> host_map;
  {
    Harness h({.fakes = {Fake::intranet}});
    device = h.device_directory();
    host_map = h.intranet().host_map();
    ASSERT_TRUE(fs::exists(device / "device.json"));
    ASSERT_TRUE(fs::exists(h.bundle_directory() / "Info.plist"));
  }
  // Cleanup removes the folder that contains the device directory, not just the device directory
  // itself.
  EXPECT_FALSE(fs::exists(device.parent_path()));
  EXPECT_FALSE(platform::os::booted());
  // Reusing the old host map points curl at the stopped fake's port; connection refused shows the
  // server is gone.
  fakes::test::CurlClient c("https://intranet.example.org", host_map, "");
  EXPECT_EQ(c.fetch({.path = "/", .timeout_s = 60}).code, CURLE_COULDNT_CONNECT);
}

TEST(Harness, ABadProfileFailsTheConstructorAndLeavesNothingBooted) {
  // hosts given as a number instead of a map makes the constructor throw, and the check after it
  // shows nothing was left booted.
  EXPECT_THROW(Harness h({.profile = {{"hosts", 5}}}), std::runtime_error);
  EXPECT_FALSE(platform::os::booted());
}

}  // namespace
}  // namespace testing::test
