#pragma once
// The kit hosts: settings and onboarding on "settings.example.net", answers
// events on "answers.example.net", crash reports on "reports.example.net",
// the beta update check on "beta.example.net". Default routes: the settings
// GET ("/spi/v2/platforms/<platform>/apps/<bundle id>/settings") answers
// settings(); the events POST ("/spi/v2/events") answers 202 unless a script
// says otherwise, and waits while events are held; the crash report POST
// ("/sdk-api/v1/platforms/<platform>/apps/<bundle id>/reports") answers 202
// "application/json" {} unless a script says otherwise, and waits while
// reports are held; both POST routes refuse with 400 a body that is not a
// whole multipart/form-data body with at least one part (the server refuses
// one cut short before the route sees it: refused_reports(), refused_events()); the beta update check GET
// (".../apps/<bundle id>/beta_update_check") answers 200 {} (no update) unless
// a script says otherwise; every other request gets 404.
//
// Threads: any; the routes run on the server's threads.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "testing/fakes/fake_service.h"
#include "testing/fakes/json.h"

namespace testing::fakes {

class KitServices : public FakeService {
 public:
  static constexpr const char* kSettingsHost = "settings.example.net";
  static constexpr const char* kAnswersHost = "answers.example.net";
  static constexpr const char* kReportsHost = "reports.example.net";
  static constexpr const char* kBetaHost = "beta.example.net";
  static constexpr const char* kSettingsPath = "/spi/v2/platforms/([^/]+)/apps/(.+)/settings";
  static constexpr const char* kEventsPath = "/spi/v2/events";
  static constexpr const char* kReportsPath = "/sdk-api/v1/platforms/([^/]+)/apps/([^/]+)/reports";
  static constexpr const char* kBetaCheckPath = "/spi/v2/platforms/([^/]+)/apps/(.+)/beta_update_check";
  explicit KitServices(ServiceOptions options = {});
  ~KitServices() override;

  // {"app": {"status": "activated"}, "features": {"collect_analytics": true}}.
  static nlohmann::json settings();

  // ---- events ----
  // The next events POSTs get these answers in turn (statuses, headers such
  // as "Retry-After", drops); then 202 again. Replaces an unplayed script.
  void script_events(std::vector<ScriptedAnswer> answers);
  // From now on events POSTs are recorded on arrival and wait until
  // release_events(), stop() or `max_hold`, then get their answer.
  void hold_events(std::chrono::milliseconds max_hold = std::chrono::seconds(120));
  void release_events();
  // The events POSTs recorded, in arrival order.
  std::vector<RecordedRequest> event_uploads() const { return requests("POST", kEventsPath); }
  std::size_t event_upload_count() const { return count("POST", kEventsPath); }
  // The form parts of each events POST that reached the default route, in
  // arrival order (the server parses multipart bodies, so the record keeps
  // no body for them).
  std::vector<std::vector<FormPart>> event_parts() const;
  // The events POSTs refused because their bodies did not parse.
  std::vector<RecordedRequest> refused_events() const;

  // ---- crash reports ----
  // The next report POSTs get these answers in turn; then the default again.
  // Replaces an unplayed script.
  void script_reports(std::vector<ScriptedAnswer> answers);
  // From now on report POSTs are recorded on arrival and wait until
  // release_reports(), stop() or `max_hold`, then get their answer.
  void hold_reports(std::chrono::milliseconds max_hold = std::chrono::seconds(120));
  void release_reports();
  // The report POSTs recorded (any platform and bundle), in arrival order.
  std::vector<RecordedRequest> report_uploads() const;
  std::size_t report_upload_count() const { return report_uploads().size(); }
  // The form parts of each report POST that reached the default route, in
  // arrival order (by field name within one POST).
  std::vector<std::vector<FormPart>> report_parts() const;
  // The report POSTs refused because their bodies did not parse.
  std::vector<RecordedRequest> refused_reports() const;

  // ---- beta update check ----
  // The next beta checks get these answers in turn (an update's JSON body,
  // statuses, drops); then 200 {} again. Replaces an unplayed script.
  void script_beta(std::vector<ScriptedAnswer> answers);
  // The beta checks recorded (any bundle id), in arrival order.
  std::vector<RecordedRequest> beta_checks() const;
  std::size_t beta_check_count() const { return beta_checks().size(); }
  // A 200 "application/json" answer carrying an update.
  static ScriptedAnswer beta_update(const std::string& url, const std::string& version);

 private:
  // Whether the POST carried a multipart/form-data body with parts; when not,
  // `res` is a 400 and the route stops.
  static bool refuse_unparsed(const HttpRequest& req, HttpResponse& res);
  void answer_beta(const HttpRequest& req, HttpResponse& res);
  void answer_event(const HttpRequest& req, HttpResponse& res);
  void answer_report(const HttpRequest& req, HttpResponse& res);

  mutable std::mutex events_mutex_;
  std::vector<std::vector<FormPart>> events_parts_;
  std::condition_variable events_cv_;
  std::deque<ScriptedAnswer> events_script_;
  bool events_held_ = false;
  std::chrono::milliseconds events_max_hold_{0};

  mutable std::mutex reports_mutex_;
  std::vector<std::vector<FormPart>> reports_parts_;
  std::condition_variable reports_cv_;
  std::deque<ScriptedAnswer> reports_script_;
  bool reports_held_ = false;
  std::chrono::milliseconds reports_max_hold_{0};

  std::mutex beta_mutex_;
  std::deque<ScriptedAnswer> beta_script_;
};

}  // namespace testing::fakes
