#pragma once
// The kit hosts: settings and onboarding on "settings.example.net", answers
// events on "answers.example.net", crash reports and the beta update check on
// "reports.example.net". Default route: the settings GET
// ("/spi/v2/platforms/<platform>/apps/<bundle id>/settings") answers
// settings(); every other request gets 404.
#include "testing/fakes/fake_service.h"
#include "testing/fakes/json.h"

namespace testing::fakes {

class KitServices : public FakeService {
 public:
  static constexpr const char* kSettingsHost = "settings.example.net";
  static constexpr const char* kAnswersHost = "answers.example.net";
  static constexpr const char* kReportsHost = "reports.example.net";
  static constexpr const char* kSettingsPath = "/spi/v2/platforms/([^/]+)/apps/(.+)/settings";
  explicit KitServices(ServiceOptions options = {});
  ~KitServices() override { stop(); }

  // {"app": {"status": "activated"}, "features": {"collect_analytics": true}}.
  static nlohmann::json settings();
};

}  // namespace testing::fakes
