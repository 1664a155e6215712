// The crash road across appsim runs on one device: a run that crashes leaves
// its report folder, and the next launch processes, symbolicates, packages
// and uploads it to this test's kit services. Variants: a busy service, a
// refusing one, submission switched off, nothing sent twice, and a crash
// during the launch sent at once. Last, the shipped crash and relaunch
// scenarios with appsim's own fakes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testing/files.h"
#include "testing/fakes/kit_services.h"
#include "testing/fakes/multipart.h"
#include "testing/fakes/tls_authority.h"
#include "testing/harness/appsim_process.h"

namespace testing::e2e {
namespace {

namespace fs = std::filesystem;

// The API key of the app bundle's Info.plist.
constexpr const char* kCrashRoadAPIKey = "9c2e4b7a1d3f5e8c0a2b4d6f8e1c3a5b7d9f0e2c";

// Run 1's road: the launch, its first main-queue turn, then the crash.
std::string crash_road_crash_script(const std::string& kind) { return "launch\nwait idle 30s\ncrash " + kind + "\n"; }

// A later run: the launch and the work it starts. A Retry-After answer is
// waited for on the dispatch clock, which skip-time moves on.
constexpr const char* kCrashRoadRelaunch = "launch\nwait idle 60s\n";
constexpr const char* kCrashRoadRelaunchPastRetry = "launch\nwait idle 60s\nskip-time 2s\nwait idle 60s\n";

// One device folder whose kit hosts are this test's KitServices, and appsim
// runs on it.
class CrashRoadDevice {
 public:
  explicit CrashRoadDevice(const std::map<std::string, std::string>& environment = {}) {
    std::string pattern = (fs::temp_directory_path() / "crash-road-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    device_ = root_ / "device";
    fs::create_directories(device_);
    std::ifstream in(AppSimProcess::built_executable().parent_path() / "devices" / "default.json");
    nlohmann::json profile = nlohmann::json::parse(in, nullptr, false);
    if (!profile.is_object()) throw std::runtime_error("no default profile");
    nlohmann::json hosts = nlohmann::json::object();
    for (const auto& [from, to] : kits_.host_map()) hosts[from] = to;
    profile["hosts"] = hosts;
    profile["trust_anchors"] = {(device_ / "ca.pem").string()};
    for (const auto& [name, value] : environment) profile["environment"][name] = value;
    if (!authority_.write_root_pem(device_ / "ca.pem")) throw std::runtime_error("no CA file");
    std::ofstream(device_ / "device.json") << profile.dump(2);
  }
  ~CrashRoadDevice() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  AppSimProcess::Result run(const std::string& script) {
    const fs::path file = root_ / ("run" + std::to_string(++runs_) + ".txt");
    std::ofstream(file) << script;
    AppSimOptions options;
    options.deadline = std::chrono::seconds(180);
    // The sanitizer's own handlers would end a crashed run by their report.
    options.environment["ASAN_OPTIONS"] = "handle_segv=0:handle_sigbus=0:handle_abort=0";
    return AppSimProcess::run(
        {"run", "--device", device_.string(), "--bundle", AppSimProcess::built_bundle().string(), file.string()},
        options);
  }

  // Starts a run and hands it over while it runs.
  std::unique_ptr<AppSimProcess> start(const std::string& script) {
    const fs::path file = root_ / ("run" + std::to_string(++runs_) + ".txt");
    std::ofstream(file) << script;
    AppSimOptions options;
    options.deadline = std::chrono::seconds(180);
    options.environment["ASAN_OPTIONS"] = "handle_segv=0:handle_sigbus=0:handle_abort=0";
    return std::make_unique<AppSimProcess>(
        std::vector<std::string>{"run", "--device", device_.string(), "--bundle", AppSimProcess::built_bundle().string(),
                                 file.string()},
        options);
  }

  fakes::KitServices& kits() { return kits_; }
  // The crash reporter's folders on the device.
  fs::path tree() const {
    return device_ / "Containers" / "Data" / "org.example.intranet" / "Library" / "Caches" / "com.divavozovid.data" /
           "org.example.intranet" / "v3";
  }
  std::vector<fs::path> entries(const std::string& folder) const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(tree() / folder, ec), end; !ec && it != end; it.increment(ec)) {
      out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The one report folder in active, copied aside; empty when there is not exactly one.
  fs::path copy_active(const std::string& as) {
    const auto active = entries("active");
    if (active.size() != 1) return {};
    const fs::path copy = root_ / as / active[0].filename();
    fs::create_directories(copy.parent_path());
    fs::copy(active[0], copy, fs::copy_options::recursive);
    return copy;
  }

 private:
  fs::path root_, device_;
  fakes::TlsAuthority authority_;
  fakes::KitServices kits_{{.authority = &authority_}};
  int runs_ = 0;
};

// A folder's entry names with their sizes, for a failure's message.
std::string crash_road_listing(const std::vector<fs::path>& entries) {
  std::string out;
  for (const auto& entry : entries) {
    std::error_code ec;
    const auto size = fs::file_size(entry, ec);
    out += " " + entry.filename().string() + (ec ? std::string() : " (" + std::to_string(size) + " bytes)");
  }
  return out.empty() ? " (empty)" : out;
}

// The form parts of one report POST by field name.
std::map<std::string, fakes::FormPart> crash_road_parts(const std::vector<fakes::FormPart>& parts) {
  std::map<std::string, fakes::FormPart> out;
  for (const auto& part : parts) out.emplace(part.name, part);
  return out;
}

struct CrashRoadKind {
  const char* name;
  int exit_code;
  const char* function;   // the crash function symbolication names; nullptr: not checked
};

class CrashRoad : public ::testing::TestWithParam<CrashRoadKind> {};

TEST_P(CrashRoad, EachCrashKindIsUploadedOnNextLaunch) {
  const CrashRoadKind& kind = GetParam();
  CrashRoadDevice device;
  const auto first = device.run(crash_road_crash_script(kind.name));
  ASSERT_EQ(first.exit_code, kind.exit_code) << first.transcript();
  const fs::path crashed = device.copy_active("run1");
  ASSERT_FALSE(crashed.empty()) << first.transcript();

  const auto second = device.run(kCrashRoadRelaunch);
  ASSERT_EQ(second.exit_code, 0) << second.transcript();
  ASSERT_EQ(device.kits().report_upload_count(), 1u) << second.transcript();
  EXPECT_EQ(device.kits().report_uploads()[0].header("X-Divavozovid-API-Key"), kCrashRoadAPIKey);
  const auto parts = crash_road_parts(device.kits().report_parts()[0]);
  ASSERT_TRUE(parts.contains("api_key") && parts.contains("report_id"));
  EXPECT_EQ(parts.at("api_key").content, kCrashRoadAPIKey);
  EXPECT_EQ(parts.at("report_id").content, crashed.filename().string());
  // One part per non-empty file of the crashed run, gzipped as it was.
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(crashed)) {
    const std::string name = entry.path().filename().string();
    const std::string content = platform::testing::read_file(entry.path());
    if (content.empty()) continue;
    ++files;
    SCOPED_TRACE(name);
    ASSERT_TRUE(parts.contains(name));
    const fakes::FormPart& part = parts.at(name);
    EXPECT_EQ(part.filename, name + ".gz");
    EXPECT_EQ(part.content_type, "application/x-gzip");
    EXPECT_EQ(fakes::gunzip(part.content), content);
  }
  EXPECT_GE(files, 3u);
  // The crash file's symbolicated threads.
  std::string symbolicated;
  for (const auto& [name, part] : parts) {
    if (name.ends_with(".symbolicated")) symbolicated = fakes::gunzip(part.content).value_or("");
  }
  EXPECT_FALSE(symbolicated.empty());
  if (kind.function) {
    EXPECT_NE(symbolicated.find(kind.function), std::string::npos) << symbolicated.substr(0, 4000);
  }
  EXPECT_EQ(parts.size(), files + 3);   // with api_key, report_id and the symbolicated file
  // Only run 2's own folder is left.
  const auto active = device.entries("active");
  ASSERT_EQ(active.size(), 1u);
  EXPECT_NE(active[0].filename(), crashed.filename());
  EXPECT_TRUE(device.entries("processing").empty());
  EXPECT_TRUE(device.entries("prepared").empty()) << "prepared:" << crash_road_listing(device.entries("prepared"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, CrashRoad,
                         ::testing::Values(CrashRoadKind{"segv", -SIGSEGV, "crash_bad_memory_access"},
                                           CrashRoadKind{"stack-overflow", -SIGSEGV, "crash_stack_overflow_frame"},
                                           CrashRoadKind{"abort", -SIGABRT, "crash_abort"},
                                           CrashRoadKind{"exception", -SIGABRT, "crash_uncaught_exception"}),
                         [](const ::testing::TestParamInfo<CrashRoadKind>& kind) {
                           std::string name = kind.param.name;
                           std::erase(name, '-');
                           return name;
                         });

TEST(CrashRoadVariants, RetryAfterThenAccepted) {
  CrashRoadDevice device;
  ASSERT_EQ(device.run(crash_road_crash_script("segv")).exit_code, -SIGSEGV);
  device.kits().script_reports({{.status = 503, .headers = {{"Retry-After", "1"}}},
                                {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = "{}"}});
  const auto second = device.run(kCrashRoadRelaunchPastRetry);
  ASSERT_EQ(second.exit_code, 0) << second.transcript();
  ASSERT_EQ(device.kits().report_upload_count(), 2u) << second.transcript();
  const auto parts = device.kits().report_parts();
  ASSERT_EQ(parts[0].size(), parts[1].size());
  for (std::size_t i = 0; i < parts[0].size(); ++i) {
    EXPECT_EQ(parts[0][i].name, parts[1][i].name);
    EXPECT_EQ(parts[0][i].content, parts[1][i].content) << parts[0][i].name;
  }
  EXPECT_TRUE(device.entries("prepared").empty()) << "prepared:" << crash_road_listing(device.entries("prepared"));
}

TEST(CrashRoadVariants, RejectedReportIsSentAgainNextLaunch) {
  CrashRoadDevice device;
  ASSERT_EQ(device.run(crash_road_crash_script("segv")).exit_code, -SIGSEGV);
  device.kits().script_reports({{.status = 400, .headers = {{"Content-Type", "application/json"}}, .body = "{}"}});
  const auto second = device.run(kCrashRoadRelaunch);
  ASSERT_EQ(second.exit_code, 0) << second.transcript();
  ASSERT_EQ(device.kits().report_upload_count(), 1u) << second.transcript();
  const auto kept = device.entries("prepared");
  ASSERT_EQ(kept.size(), 1u);
  const std::string package = platform::testing::read_file(kept[0]);

  device.kits().script_reports({{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = "{}"}});
  const auto third = device.run(kCrashRoadRelaunch);
  ASSERT_EQ(third.exit_code, 0) << third.transcript();
  ASSERT_EQ(device.kits().report_upload_count(), 2u) << third.transcript();
  const auto parts = device.kits().report_parts();
  ASSERT_EQ(parts[0].size(), parts[1].size());
  for (std::size_t i = 0; i < parts[0].size(); ++i) {
    EXPECT_EQ(parts[0][i].content, parts[1][i].content) << parts[0][i].name;
  }
  EXPECT_TRUE(device.entries("prepared").empty()) << "prepared:" << crash_road_listing(device.entries("prepared"));
  EXPECT_FALSE(package.empty());
}

TEST(CrashRoadVariants, SubmissionDisabledKeepsThePackage) {
  CrashRoadDevice device(std::map<std::string, std::string>{{"DivavozovidSubmitReports", "NO"}});
  ASSERT_EQ(device.run(crash_road_crash_script("segv")).exit_code, -SIGSEGV);
  const auto second = device.run(kCrashRoadRelaunch);
  ASSERT_EQ(second.exit_code, 0) << second.transcript();
  EXPECT_EQ(device.kits().report_upload_count(), 0u);
  EXPECT_EQ(device.entries("prepared").size(), 1u);
}

TEST(CrashRoadVariants, NothingSentAfterSuccess) {
  CrashRoadDevice device;
  ASSERT_EQ(device.run(crash_road_crash_script("segv")).exit_code, -SIGSEGV);
  ASSERT_EQ(device.run(kCrashRoadRelaunch).exit_code, 0);
  ASSERT_EQ(device.kits().report_upload_count(), 1u);
  const auto third = device.run(kCrashRoadRelaunch);
  ASSERT_EQ(third.exit_code, 0) << third.transcript();
  EXPECT_EQ(device.kits().report_upload_count(), 1u);
  EXPECT_TRUE(device.entries("prepared").empty()) << "prepared:" << crash_road_listing(device.entries("prepared"));
}

// A crash before the launch's first main-queue turn leaves the launch marker
// beside its report. A scenario's commands run on later turns of the main
// run loop, after that first turn, so the run crashes after it and the test
// puts back the marker such a crash leaves.
TEST(CrashRoadVariants, CrashDuringLaunchIsSentUrgently) {
  CrashRoadDevice device;
  const auto first = device.run(crash_road_crash_script("segv"));
  ASSERT_EQ(first.exit_code, -SIGSEGV) << first.transcript();
  ASSERT_FALSE(fs::exists(device.tree() / "launchmarker"));
  std::ofstream(device.tree() / "launchmarker").flush();
  const auto second = device.run(kCrashRoadRelaunch);
  ASSERT_EQ(second.exit_code, 0) << second.transcript();
  EXPECT_EQ(device.kits().report_upload_count(), 1u);
  // Urgent: processed and packaged on the launch's own thread, before the
  // launch returns.
  const auto lines = second.lines;
  auto at = [&](std::string_view needle) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& line) { return line.find(needle) != std::string::npos; });
  };
  const auto urgent = at("[Divavozovid:Crash] Last launch failed: this may indicate a crash shortly after app launch.");
  const auto packaged = at("[Divavozovid:Crash:Reports] Packaged report with id");
  const auto launched = at("launched, state active");
  ASSERT_NE(urgent, lines.end()) << second.transcript();
  ASSERT_NE(packaged, lines.end()) << second.transcript();
  EXPECT_LT(urgent, packaged);
  EXPECT_LT(packaged, launched);
}

// A run that never ends by itself: it is killed.
constexpr const char* kCrashRoadUntilKilled = "launch\nwait syslog \"never logged\" 170s\n";

// The report ids of the report POSTs, each once per upload.
std::multiset<std::string> crash_road_report_ids(fakes::KitServices& kits) {
  std::multiset<std::string> ids;
  for (const auto& parts : kits.report_parts()) {
    for (const auto& part : parts) {
      if (part.name == "report_id") ids.insert(part.content);
    }
  }
  return ids;
}

// `size` incompressible bytes.
std::string crash_road_noise(std::size_t size, std::mt19937_64& random) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
    const std::uint64_t word = random();
    std::memcpy(out.data() + i, &word, 8);
  }
  return out;
}

// The prepared folder's entries whose names begin with ".".
std::vector<fs::path> crash_road_hidden(const std::vector<fs::path>& entries) {
  std::vector<fs::path> out;
  for (const auto& entry : entries) {
    if (entry.filename().string().starts_with(".")) out.push_back(entry);
  }
  return out;
}

// Run 2 is killed while it packages run 1's report: a file whose compression
// takes long (incompressible megabytes, listed before the run's own files)
// keeps the package open, and the kill comes once its body file holds the
// report's first part. That body has no closing boundary; beside it the test
// puts the same cut body under a visible name, as a build that wrote
// packages in place left it.
// Run 3 sends the report once, whole, and never a cut body, and leaves
// nothing in prepared or processing.
TEST(CrashRoadKills, AKillWhilePackagingLeavesNothingThatIsSent) {
  CrashRoadDevice device;
  ASSERT_EQ(device.run(crash_road_crash_script("segv")).exit_code, -SIGSEGV);
  const auto active = device.entries("active");
  ASSERT_EQ(active.size(), 1u);
  const std::string id = active[0].filename().string();
  std::mt19937_64 random(7);
  const std::string big = crash_road_noise(24u << 20, random);
  std::ofstream(active[0] / "big.log", std::ios::binary) << big;

  {
    auto child = device.start(kCrashRoadUntilKilled);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    // The body's first part (the report's identifier) is written before the
    // megabytes are: the kill waits for it, not only for the file.
    const auto holds_id = [&] {
      for (const auto& hidden : crash_road_hidden(device.entries("prepared"))) {
        std::ifstream in(hidden, std::ios::binary);
        std::string head(64 * 1024, '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        head.resize(static_cast<std::size_t>(in.gcount()));
        if (head.find("\r\n\r\n" + id + "\r\n") != std::string::npos) return true;
      }
      return false;
    };
    while (std::chrono::steady_clock::now() < deadline && !child->finished() && !holds_id()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    child->kill();
    const auto killed = child->wait();
    ASSERT_EQ(killed.exit_code, -SIGKILL) << killed.transcript();
  }
  const auto hidden = crash_road_hidden(device.entries("prepared"));
  ASSERT_EQ(hidden.size(), 1u);
  ASSERT_EQ(device.entries("prepared").size(), 1u);
  const std::string cut = platform::testing::read_file(hidden[0]);
  const std::string boundary = hidden[0].stem().string().substr(1);
  EXPECT_NE(cut.find("\r\n\r\n" + id + "\r\n"), std::string::npos);
  EXPECT_EQ(cut.find("--" + boundary + "--"), std::string::npos);
  const auto processing = device.entries("processing");
  ASSERT_EQ(processing.size(), 1u);
  std::ofstream(device.tree() / "prepared" / (boundary + ".multipartmime"), std::ios::binary) << cut;
  EXPECT_EQ(device.kits().report_upload_count(), 0u);
  // The megabytes only had to keep run 2's package open. Sent whole, they
  // keep the service from answering within the client's request timeout on
  // a loaded machine; the client then keeps the package for a later retry
  // and the run ends with it in prepared. Run 3 packages a small file.
  const std::string small = crash_road_noise(64u << 10, random);
  ASSERT_TRUE(fs::exists(processing[0] / "big.log"));
  std::ofstream(processing[0] / "big.log", std::ios::binary | std::ios::trunc) << small;

  const auto third = device.run(kCrashRoadRelaunch);
  ASSERT_EQ(third.exit_code, 0) << third.transcript();
  EXPECT_TRUE(device.kits().refused_reports().empty()) << third.transcript();
  ASSERT_EQ(device.kits().report_upload_count(), 1u) << third.transcript();
  EXPECT_EQ(crash_road_report_ids(device.kits()), std::multiset<std::string>{id});
  const auto parts = crash_road_parts(device.kits().report_parts()[0]);
  ASSERT_TRUE(parts.contains("big.log"));
  EXPECT_TRUE(fakes::gunzip(parts.at("big.log").content) == small);
  EXPECT_TRUE(device.entries("prepared").empty())
      << "prepared:" << crash_road_listing(device.entries("prepared")) << "\n"
      << third.transcript();
  EXPECT_TRUE(device.entries("processing").empty())
      << "processing:" << crash_road_listing(device.entries("processing")) << "\n"
      << third.transcript();
}

// A run that ended between its package and the removal of the report's
// folder left both: run 2 is killed while its upload is held at the service
// (the package whole in prepared), and the folder is put back in processing
// as it stood before its removal. Run 3 sends that package and does not
// package the folder again.
TEST(CrashRoadKills, AReportAlreadyPackagedIsNotPackagedAgain) {
  CrashRoadDevice device;
  ASSERT_EQ(device.run(crash_road_crash_script("segv")).exit_code, -SIGSEGV);
  const fs::path crashed = device.copy_active("run1");
  ASSERT_FALSE(crashed.empty());
  const std::string id = crashed.filename().string();

  device.kits().hold_reports();
  {
    auto child = device.start(kCrashRoadUntilKilled);
    ASSERT_TRUE(device.kits().wait_for([&] { return device.kits().report_upload_count() == 1 || child->finished(); },
                                       std::chrono::seconds(150)));
    child->kill();
    const auto killed = child->wait();
    ASSERT_EQ(killed.exit_code, -SIGKILL) << killed.transcript();
  }
  device.kits().release_reports();
  ASSERT_EQ(device.kits().report_upload_count(), 1u);
  const auto held = crash_road_parts(device.kits().report_parts()[0]);
  ASSERT_EQ(device.entries("prepared").size(), 1u);
  ASSERT_TRUE(device.entries("processing").empty());
  fs::copy(crashed, device.tree() / "processing" / id, fs::copy_options::recursive);
  device.kits().clear_requests();

  const auto third = device.run(kCrashRoadRelaunch);
  ASSERT_EQ(third.exit_code, 0) << third.transcript();
  ASSERT_EQ(device.kits().report_upload_count(), 1u) << third.transcript();
  const auto sent = crash_road_parts(device.kits().report_parts()[1]);
  EXPECT_EQ(sent.size(), held.size());
  for (const auto& [name, part] : held) {
    ASSERT_TRUE(sent.contains(name)) << name;
    EXPECT_EQ(sent.at(name).content, part.content) << name;
  }
  EXPECT_TRUE(device.entries("prepared").empty()) << "prepared:" << crash_road_listing(device.entries("prepared"));
  EXPECT_TRUE(device.entries("processing").empty());
  const auto relaunched = device.run(kCrashRoadRelaunch);
  ASSERT_EQ(relaunched.exit_code, 0) << relaunched.transcript();
  EXPECT_EQ(device.kits().report_upload_count(), 1u);
}

// Files where run 1's processing and prepared folders belong: run 2 makes
// the folders and sends run 1's report.
TEST(CrashRoadVariants, FilesInPlaceOfTheFoldersAreRepairedAndTheReportSent) {
  CrashRoadDevice device;
  ASSERT_EQ(device.run(crash_road_crash_script("segv")).exit_code, -SIGSEGV);
  const fs::path crashed = device.copy_active("run1");
  ASSERT_FALSE(crashed.empty());
  for (const char* folder : {"processing", "prepared"}) {
    fs::remove_all(device.tree() / folder);
    std::ofstream(device.tree() / folder) << "not a folder";
  }
  const auto second = device.run(kCrashRoadRelaunch);
  ASSERT_EQ(second.exit_code, 0) << second.transcript();
  EXPECT_FALSE(second.has("", "Crash reporting could not be initialized")) << second.transcript();
  ASSERT_EQ(device.kits().report_upload_count(), 1u) << second.transcript();
  EXPECT_EQ(crash_road_report_ids(device.kits()), std::multiset<std::string>{crashed.filename().string()});
  EXPECT_TRUE(fs::is_directory(device.tree() / "processing"));
  EXPECT_TRUE(fs::is_directory(device.tree() / "prepared"));

  // Active a file: the launch still starts, and a later crash is sent.
  fs::remove_all(device.tree() / "active");
  std::ofstream(device.tree() / "active") << "not a folder";
  ASSERT_EQ(device.run(crash_road_crash_script("segv")).exit_code, -SIGSEGV);
  const auto fourth = device.run(kCrashRoadRelaunch);
  ASSERT_EQ(fourth.exit_code, 0) << fourth.transcript();
  EXPECT_EQ(device.kits().report_upload_count(), 2u) << fourth.transcript();
}

// The two scenario files the README shows, played as a user plays them: with
// appsim's own fakes, on one device folder.
TEST(CrashRoadScenarios, TheCrashScenarioThenTheRelaunchScenarioUploadTheReport) {
  std::string pattern = (fs::temp_directory_path() / "crash-scenarios-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  AppSimOptions options;
  options.deadline = std::chrono::seconds(180);
  options.environment["ASAN_OPTIONS"] = "handle_segv=0:handle_sigbus=0:handle_abort=0";
  auto play = [&](const char* scenario) {
    return AppSimProcess::run({"run", "--fakes", "--device", (root / "device").string(), "--bundle",
                               AppSimProcess::built_bundle().string(), std::string(CRASH_SCENARIOS) + "/" + scenario},
                              options);
  };
  const auto crashed = play("crash.txt");
  EXPECT_EQ(crashed.exit_code, -SIGSEGV) << crashed.transcript();
  EXPECT_TRUE(crashed.has("os", "crash: bad memory access")) << crashed.transcript();
  const auto relaunched = play("relaunch.txt");
  EXPECT_EQ(relaunched.exit_code, 0) << relaunched.transcript();
  EXPECT_TRUE(relaunched.has("svc", "kits POST /sdk-api/v1/platforms/ios/apps/org.example.intranet/reports -> 202"))
      << relaunched.transcript();
  EXPECT_TRUE(relaunched.has("os", "files Library/Caches/com.divavozovid.data")) << relaunched.transcript();
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace testing::e2e
