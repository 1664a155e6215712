// The push service's default routes, its per-app parameters, and answers held
// until the test releases them.
#include "testing/fakes/push_service.h"

#include "testing/fakes/random.h"

namespace testing::fakes {

nlohmann::json PushService::ios_params() {
  return {{"fba", true}, {"require_email_auth", false}, {"uses_provisional_auth", false}};
}

// The player id is drawn once here, so every registration that is not an e-mail player gets the
// same id for the life of the service.
PushService::PushService(ServiceOptions options)
    : FakeService("push", {kHost}, options), player_id_(random_uuid()) {
  const std::string api = kApiRoot;
  const nlohmann::json success = {{"success", true}};
  route("POST", api + "players", [this](const HttpRequest& req, HttpResponse& res) {
    // Parsing runs with exceptions off, so a body that is not valid JSON yields a discarded value;
    // is_object() is then false and the request is treated as a device registration.
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    // Only a JSON number equal to 11 counts: {"device_type":11} gets a fresh uuid, while
    // {"device_type":"11"} or a missing field falls back to player_id_.
    const bool email = body.is_object() && body.value("device_type", nlohmann::json()) == 11;
    reply_json(res, {{"success", true}, {"id", email ? random_uuid() : player_id_}});
  });
  route("PUT", api + "players/([^/]+)", json(200, success));
  route("GET", api + "players/([^/]+)", json(200, {{"tags", nlohmann::json::object()}}));
  route("POST", api + "players/([^/]+)/on_session", [](const HttpRequest& req, HttpResponse& res) {
    // matches[1] is the first capture group, the id segment of the path, echoed back as the
    // answer's id.
    reply_json(res, {{"success", true}, {"id", req.matches[1]}});
  });
  route("POST", api + "players/([^/]+)/(on_focus|on_purchase|email_logout)", json(200, success));
  route("POST", api + "notifications", [](const HttpRequest&, HttpResponse& res) {
    reply_json(res, {{"id", random_uuid()}, {"recipients", 1}});
  });
  route("PUT", api + "notifications/([^/]+)", json(200, success));
  // The dot is escaped so that only a literal ".js" suffix matches.
  route("GET", api + "apps/([^/]+)/ios_params\\.js", json(200, ios_params()));
}

PushService::~PushService() {
  // Bumping the generation first lets handlers blocked in held_until_released leave their wait on
  // the generation change, before stop() runs.
  release_held();
  stop();
}

Handler PushService::held_until_released(Handler then) {
  // The generation is read when the handler is made, not when a request arrives: a handler waits
  // only for the first release_held() after its creation, and once that happens the captured value
  // never matches again, so later requests pass at once.
  std::uint64_t generation;
  {
    std::lock_guard lock(release_mutex_);
    generation = release_generation_;
  }
  return [this, then, generation](const HttpRequest& req, HttpResponse& res) {
    {
      std::unique_lock lock(release_mutex_);
      // The 20 ms timeout lets the loop see stopped(), which does not signal this condition
      // variable; the while also absorbs spurious wake-ups.
      while (release_generation_ == generation && !stopped())
        release_cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (then) {
      then(req, res);
    } else {
      res.status = 200;
    }
  };
}

void PushService::release_held() {
  {
    std::lock_guard lock(release_mutex_);
    // The increment happens under the mutex that waiters read it with, and notify_all follows
    // after the lock is dropped.
    ++release_generation_;
  }
  release_cv_.notify_all();
}

}  // namespace testing::fakes
