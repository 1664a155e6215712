#pragma once
// Shared set-up of the kit network tests: a harness device with the kit
// services, client results waited for on futures, retries driven on a
// ManualClock, and a test "Divivi" class for the debug flag.
// Test thread; completions fulfil their futures from any thread.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kits/network/network_client.h"
#include "kits/selectors.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/error.h"
#include "platform/net/http.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/manual_clock.h"
#include "testing/harness/harness.h"

namespace kits_test {

namespace fd = platform::foundation;
namespace net = platform::net;
namespace rt = platform::rt;

struct KitsResult {
  std::optional<net::Bytes> data;
  std::optional<fd::Url> file;
  std::shared_ptr<const net::Response> response;
  std::optional<fd::Error> error;
  int status() const { return response && response->status ? *response->status : 0; }
};

// A completion that fulfils a future once.
struct KitsWaiter {
  std::shared_ptr<std::promise<KitsResult>> promise = std::make_shared<std::promise<KitsResult>>();
  std::shared_future<KitsResult> future = promise->get_future().share();

  kits::FABNetworkClient::DataCompletion data() const {
    return [p = promise](std::optional<net::Bytes> d, std::shared_ptr<const net::Response> r, std::optional<fd::Error> e) {
      p->set_value({std::move(d), std::nullopt, std::move(r), std::move(e)});
    };
  }
  kits::FABNetworkClient::DownloadCompletion download() const {
    return [p = promise](std::optional<fd::Url> f, std::shared_ptr<const net::Response> r, std::optional<fd::Error> e) {
      p->set_value({std::nullopt, std::move(f), std::move(r), std::move(e)});
    };
  }
  bool ready() const { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  // Waits for the result (a hang detector, not a timing).
  KitsResult get() const {
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return future.get();
  }
};

// Runs the client's retries: whenever a delayed retry is scheduled on the
// manual clock, records its delay in seconds and advances to it, until the
// waiter has its result.
inline std::vector<double> kitsDriveRetries(platform::testing::ManualClock& clock, const KitsWaiter& waiter) {
  std::vector<double> delays;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!waiter.ready() && std::chrono::steady_clock::now() < giveUp) {
    if (auto deadline = platform::dispatch::Clock::next_deadline()) {
      const auto now = clock.monotonic();
      const double delay = std::chrono::duration<double>(*deadline - now).count();
      delays.push_back(delay);
      clock.advance(platform::dispatch::Duration(std::max(delay, 0.0)));
      continue;
    }
    waiter.future.wait_for(std::chrono::milliseconds(5));
  }
  return delays;
}

// A test class "Divivi" whose shared object answers `debug` with a fixed value.
class KitsTestDivivi : public rt::Object {
 public:
  using rt::Object::Object;
  bool debug = false;
  bool debugFlag() { return debug; }
};

inline void kitsRegisterDivivi(bool debug) {
  static std::shared_ptr<KitsTestDivivi> shared;
  auto& cls = rt::ClassBuilder<KitsTestDivivi>("Divivi", "NSObject")
                  .method(kits::sel::diviviDebug, &KitsTestDivivi::debugFlag)
                  .class_method(kits::sel::diviviSharedSDK, [](rt::Class& c) -> rt::Id {
                    if (!shared || &shared->isa() != &c) shared = std::make_shared<KitsTestDivivi>(c);
                    return shared;
                  })
                  .define();
  auto object = rt::send(cls, kits::sel::diviviSharedSDK);
  std::static_pointer_cast<KitsTestDivivi>(object)->debug = debug;
}

// A request to the kit services' settings host.
inline net::Request kitsRequest(const std::string& url) { return net::Request(*fd::Url::parse(url)); }

// The user-info value under the key as an integer (-1 when absent).
inline std::int64_t kitsInfoInt(const fd::Error& error, std::string_view key) {
  return error.user_info.get(key).as_int().value_or(-1);
}
inline std::string kitsInfoString(const fd::Error& error, std::string_view key) {
  const auto* text = error.user_info.get(key).string();
  return text ? *text : std::string("<absent>");
}

}  // namespace kits_test
