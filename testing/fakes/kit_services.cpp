#include "testing/fakes/kit_services.h"

namespace testing::fakes {

nlohmann::json KitServices::settings() {
  return {{"app", {{"status", "activated"}}}, {"features", {{"collect_analytics", true}}}};
}

KitServices::KitServices(ServiceOptions options)
    : FakeService("kits", {kSettingsHost, kAnswersHost, kReportsHost}, options) {
  route("GET", kSettingsPath, json(200, settings()));
}

}  // namespace testing::fakes
