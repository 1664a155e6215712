// The kit services fake's settings, events, crash report and beta update check
// routes.
#include "testing/fakes/kit_services.h"

#include "testing/fakes/multipart.h"

#include <functional>
#include <regex>
#include <utility>

namespace testing::fakes {

nlohmann::json KitServices::settings() {
  return {{"app", {{"status", "activated"}}}, {"features", {{"collect_analytics", true}}}};
}

// The settings body is built once here; the other three routes call members so they read the
// scripts and holds when each request arrives.
KitServices::KitServices(ServiceOptions options)
    : FakeService("kits", {kSettingsHost, kAnswersHost, kReportsHost, kBetaHost}, options) {
  route("GET", kSettingsPath, json(200, settings()));
  route("POST", kEventsPath, [this](const HttpRequest& req, HttpResponse& res) { answer_event(req, res); });
  route("POST", kReportsPath, [this](const HttpRequest& req, HttpResponse& res) { answer_report(req, res); });
  route("GET", kBetaCheckPath, [this](const HttpRequest& req, HttpResponse& res) { answer_beta(req, res); });
}

KitServices::~KitServices() {
  // Holds are lifted before stop() so handlers waiting in answer_event or answer_report are woken
  // at once instead of on their next 20 ms check.
  release_events();
  release_reports();
  stop();
}

void KitServices::script_events(std::vector<ScriptedAnswer> answers) {
  std::lock_guard lock(events_mutex_);
  // assign discards whatever remained of an earlier script, so scripting two answers after one of
  // three was played leaves exactly those two queued.
  events_script_.assign(std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end()));
}

void KitServices::hold_events(std::chrono::milliseconds max_hold) {
  std::lock_guard lock(events_mutex_);
  events_held_ = true;
  // Each POST computes its own deadline on arrival, so under a 120 s hold a POST arriving 5 s
  // after another may wait until 125 s.
  events_max_hold_ = max_hold;
}

void KitServices::release_events() {
  {
    std::lock_guard lock(events_mutex_);
    events_held_ = false;
  }
  // notify_all runs after the lock is released so woken handlers do not block at once on
  // events_mutex_; every waiting POST re-checks the flag and goes on.
  events_cv_.notify_all();
}

bool KitServices::refuse_unparsed(const HttpRequest& req, HttpResponse& res) {
  // Both checks are needed: a JSON or urlencoded POST has no boundary, and a multipart POST with
  // zero parts leaves req.files empty; either gets the 400.
  if (!multipart_boundary(req.get_header_value("Content-Type")).empty() && !req.files.empty()) return false;
  res.status = 400;
  res.set_content("{\"error\":\"the body is not a multipart form\"}", "application/json");
  return true;
}

void KitServices::answer_event(const HttpRequest& req, HttpResponse& res) {
  if (refuse_unparsed(req, res)) return;
  std::optional<ScriptedAnswer> scripted;
  {
    std::unique_lock lock(events_mutex_);
    // Parts are stored before the hold, so a test can read the upload's fields from event_parts()
    // while the POST is still waiting.
    auto& parts = events_parts_.emplace_back();
    for (const auto& [key, part] : req.files) parts.push_back(part);
    // Checked in slices so that stop() (which knows nothing of this hold) ends it too.
    const auto until = std::chrono::steady_clock::now() + events_max_hold_;
    // wait_for releases events_mutex_ while sleeping, which lets other POSTs record their parts
    // and lets release_events() take the lock.
    while (events_held_ && !stopped() && std::chrono::steady_clock::now() < until) {
      events_cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    // The script is popped under the same lock as the hold, so concurrent POSTs each take a
    // different answer, in the order they leave the hold.
    if (!events_script_.empty()) {
      scripted = std::move(events_script_.front());
      events_script_.pop_front();
    }
  }
  if (scripted) {
    // Played outside the lock so a slow or dropping scripted answer does not stall other POSTs or
    // the test's readers.
    play(std::move(*scripted))(req, res);
    return;
  }
  // The default is a bare 202 with no body, unlike the report route's "{}".
  res.status = 202;
}

void KitServices::script_beta(std::vector<ScriptedAnswer> answers) {
  std::lock_guard lock(beta_mutex_);
  beta_script_.assign(std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end()));
}

std::vector<RecordedRequest> KitServices::beta_checks() const {
  // Compiled once on first call; regex_match needs the whole path to fit, so a path with text
  // after beta_update_check is left out.
  static const std::regex pattern(kBetaCheckPath);
  std::vector<RecordedRequest> out;
  for (auto& r : requests()) {
    if (r.method == "GET" && std::regex_match(r.path, pattern)) out.push_back(std::move(r));
  }
  return out;
}

ScriptedAnswer KitServices::beta_update(const std::string& url, const std::string& version) {
  ScriptedAnswer answer;
  answer.headers = {{"Content-Type", "application/json"}};
  answer.body = nlohmann::json{{"url", url}, {"version_string", version}}.dump();
  return answer;
}

void KitServices::answer_beta(const HttpRequest& req, HttpResponse& res) {
  std::optional<ScriptedAnswer> scripted;
  {
    std::lock_guard lock(beta_mutex_);
    if (!beta_script_.empty()) {
      scripted = std::move(beta_script_.front());
      beta_script_.pop_front();
    }
  }
  if (scripted) {
    play(std::move(*scripted))(req, res);
    return;
  }
  // With no script left the answer is an empty JSON object, meaning no update.
  reply_json(res, nlohmann::json::object());
}

std::vector<std::vector<FormPart>> KitServices::event_parts() const {
  std::lock_guard lock(events_mutex_);
  // Returned by value, so the caller gets a snapshot that later POSTs do not change.
  return events_parts_;
}

void KitServices::script_reports(std::vector<ScriptedAnswer> answers) {
  std::lock_guard lock(reports_mutex_);
  reports_script_.assign(std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end()));
}

void KitServices::hold_reports(std::chrono::milliseconds max_hold) {
  std::lock_guard lock(reports_mutex_);
  reports_held_ = true;
  reports_max_hold_ = max_hold;
}

void KitServices::release_reports() {
  {
    std::lock_guard lock(reports_mutex_);
    reports_held_ = false;
  }
  reports_cv_.notify_all();
}

void KitServices::answer_report(const HttpRequest& req, HttpResponse& res) {
  if (refuse_unparsed(req, res)) return;
  std::optional<ScriptedAnswer> scripted;
  {
    std::unique_lock lock(reports_mutex_);
    auto& parts = reports_parts_.emplace_back();
    for (const auto& [key, part] : req.files) parts.push_back(part);
    // Checked in slices so that stop() ends the hold too.
    const auto until = std::chrono::steady_clock::now() + reports_max_hold_;
    while (reports_held_ && !stopped() && std::chrono::steady_clock::now() < until) {
      reports_cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (!reports_script_.empty()) {
      scripted = std::move(reports_script_.front());
      reports_script_.pop_front();
    }
  }
  if (scripted) {
    play(std::move(*scripted))(req, res);
    return;
  }
  reply_json(res, nlohmann::json::object(), 202);
}

namespace {
// The POSTs among `requests` whose path `matches` accepts.
std::vector<RecordedRequest> kit_posts(std::vector<RecordedRequest> requests,
                                       const std::function<bool(const std::string&)>& matches) {
  // The vector is a by-value parameter, so erase_if filters it in place and it is returned; a GET
  // to a report path is dropped here.
  std::erase_if(requests, [&](const RecordedRequest& r) { return r.method != "POST" || !matches(r.path); });
  return requests;
}
bool kit_report_path(const std::string& path) {
  static const std::regex reports(KitServices::kReportsPath);
  return std::regex_match(path, reports);
}
// kEventsPath has no pattern characters, so plain equality suffices.
bool kit_events_path(const std::string& path) { return path == KitServices::kEventsPath; }
}  // namespace

std::vector<RecordedRequest> KitServices::report_uploads() const { return kit_posts(requests(), kit_report_path); }

// These were turned away by the server before any route ran, so their parts never reach
// report_parts().
std::vector<RecordedRequest> KitServices::refused_reports() const { return kit_posts(refused(), kit_report_path); }

std::vector<RecordedRequest> KitServices::refused_events() const { return kit_posts(refused(), kit_events_path); }

std::vector<std::vector<FormPart>> KitServices::report_parts() const {
  std::lock_guard lock(reports_mutex_);
  return reports_parts_;
}

}  // namespace testing::fakes
