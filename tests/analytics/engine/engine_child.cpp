// Child process of the engine durability tests: boots the device folder it is
// given (the parent's device.json maps the collection host to the parent's
// collector), starts the analytics engine with the upload road and sessions,
// and then, by mode:
//   launch [hold <code> <event> | hold-at <n>]
//       a first launch; prints "calls <n>" once the start's work has run and
//       exits. With a hold, the monitor call of that code naming that event
//       (or the n-th monitor call, of any thread) prints "held" and blocks
//       there until the parent kills the process.
//   reset hold <code> <event>
//       a launch, then a data reset held like the launch above.
//   drain
//       uploads everything stored, pass by pass, then prints "drained" and exits.
//   backoff <start>
//       under a ManualClock at <start> (seconds since 1970): one upload, which
//       the collector answers as scripted; then 1.5 s of that clock, and
//       "advanced <last back-off time>"; blocks until killed.
//   schedule <start>
//       under a ManualClock at <start>: prints the persisted back-off and
//       failure times and when the upload alarm is armed ("schedule <back-off>
//       <failure> <alarm>"), and exits.
// Every wait is bounded by 60 s of real time; a missed one exits 3.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "analytics/config/persisted_config.h"
#include "analytics/config/scheduler.h"
#include "analytics/engine/analytics_entry.h"
#include "analytics/engine/measurement.h"
#include "analytics/engine_seams.h"
#include "analytics/monitor/monitor.h"
#include "analytics/sessions/session_reporter.h"
#include "analytics/upload/app_state.h"
#include "analytics/upload/upload.h"
#include "analytics/upload/uploader.h"
#include "core/network/network.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/run_loop.h"
#include "platform/sim/sim.h"
#include "platform/testing/manual_clock.h"

namespace {

namespace fd = platform::foundation;
using namespace std::chrono_literals;

constexpr const char* kChildAppID = "1:123456789000:ios:0123456789abcdef";

[[noreturn]] void childExit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

void childSay(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Runs the main run loop until `done` holds; a miss ends the child.
void childRunUntil(const std::function<bool()>& done, const char* what) {
  auto& loop = platform::dispatch::RunLoop::main();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "child: gave up waiting for %s\n", what);
      childExit(3);
    }
    if (platform::dispatch::Clock::current().advances_by_itself()) {
      loop.run_until(done, platform::dispatch::Duration(0.01));
    } else if (loop.run_pending() == 0) {
      std::this_thread::sleep_for(1ms);
    }
  }
}

// The monitor call the child stops at.
struct ChildHold {
  std::int64_t code = 0;
  std::string event;
  std::int64_t nth = 0;  // the n-th call of any code; 0: by code and event
  std::atomic<bool> armed{false};
  std::atomic<std::int64_t> calls{0};
};

bool childNames(const fd::Array& contexts, const std::string& event) {
  for (const auto& context : contexts) {
    const std::string* text = context.string();
    if (text && (*text == event || text->ends_with("(" + event + ")"))) return true;
  }
  return false;
}

void childObserve(const std::shared_ptr<ChildHold>& hold) {
  analytics::APMMonitor::setObserverForTesting(
      [hold](std::int64_t, std::int64_t code, analytics::APMMessage, const fd::Array& contexts) {
        const std::int64_t n = ++hold->calls;
        if (!hold->armed.load()) return;
        const bool here = hold->nth != 0 ? n == hold->nth : code == hold->code && childNames(contexts, hold->event);
        if (!here) return;
        childSay("held");
        for (;;) ::pause();
      });
}

std::shared_ptr<analytics::APMMeasurement> childStartEngine() {
  analytics::APMInstallUploadSeam(std::make_shared<analytics::APMUploadRoad>());
  analytics::APMSessionsInstall();
  analytics::APMAnalytics::load();
  analytics::APMAnalytics::startWithAppID(kChildAppID, "fa",
                                          fd::Dict{{"DAVIDIZE_ANALYTICS_COLLECTION_ENABLED", fd::Value(true)},
                                                   {"DAVIDIZE_ANALYTICS_COLLECTION_DEACTIVATED", fd::Value(false)}});
  childRunUntil([] { return analytics::APMMeasurement::hasSharedInstance(); }, "the engine");
  return analytics::APMMeasurement::sharedInstance();
}

void childOnWorker(analytics::APMMeasurement& engine, const std::function<void()>& block) {
  engine.scheduler()->dispatchSyncOnWorkerQueueBlockID("EngineChild:1", block);
}

void childWaitForNetwork(analytics::APMMeasurement& engine) {
  childRunUntil([&] { return engine.network() && engine.network()->isNetworkConnected(); }, "the network");
}

bool childPending(analytics::APMMeasurement& engine) {
  bool pending = false;
  childOnWorker(engine, [&] { pending = analytics::APMUploaderOf(engine)->isNetworkRequestPending(); });
  return pending;
}

// One upload pass (a configuration fetch first while none is in force), then
// until its request is answered.
void childUploadPass(analytics::APMMeasurement& engine) {
  childOnWorker(engine, [&] { analytics::APMUploadData(engine); });
  childRunUntil([&] { return !childPending(engine); }, "the upload");
}

int childDrain(analytics::APMMeasurement& engine) {
  childWaitForNetwork(engine);
  for (int pass = 0; pass < 20; ++pass) {
    bool more = false;
    childOnWorker(engine, [&] { more = analytics::APMHasDataToUpload(engine); });
    if (!more) {
      childSay("drained");
      return 0;
    }
    childUploadPass(engine);
  }
  return 4;
}

std::string childNumber(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <device> <bundle> launch|reset|drain|backoff|schedule ...\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[3];
  std::shared_ptr<platform::testing::ManualClock> clock;
  if ((mode == "backoff" || mode == "schedule") && argc > 4) {
    clock = platform::testing::ManualClock::install(std::strtod(argv[4], nullptr));
  }
  auto hold = std::make_shared<ChildHold>();
  if (argc > 6 && std::string(argv[4]) == "hold") {
    hold->code = std::strtoll(argv[5], nullptr, 10);
    hold->event = argv[6];
  } else if (argc > 5 && std::string(argv[4]) == "hold-at") {
    hold->nth = std::strtoll(argv[5], nullptr, 10);
  }
  // Armed before the boot for a launch: its own calls count too.
  childObserve(hold);
  if (mode == "launch" && (hold->nth != 0 || hold->code != 0)) hold->armed = true;
  if (!platform::sim::boot(argv[1], argv[2])) return 2;

  auto engine = childStartEngine();
  if (!engine) return 3;
  childOnWorker(*engine, [] {});

  if (mode == "launch") {
    childSay("calls " + std::to_string(hold->calls.load()));
    childExit(0);
  }
  if (mode == "reset") {
    hold->armed = true;
    engine->resetAnalyticsData();
    childOnWorker(*engine, [] {});
    childSay("not held");
    childExit(5);
  }
  if (mode == "drain") childExit(childDrain(*engine));
  if (mode == "backoff" && clock) {
    childWaitForNetwork(*engine);
    // A configuration fetch while none is in force, then the upload.
    for (int pass = 0; pass < 3; ++pass) {
      if (engine->persistedConfig()->lastBackoffTimestamp() != 0) break;
      childUploadPass(*engine);
    }
    const double backoff = engine->persistedConfig()->lastBackoffTimestamp();
    if (backoff == 0) childExit(4);
    clock->advance(1.5s);
    childSay("advanced " + childNumber(backoff));
    for (;;) ::pause();
  }
  if (mode == "schedule" && clock) {
    childWaitForNetwork(*engine);
    double alarm = 0;
    childOnWorker(*engine, [&] {
      engine->updateSchedule();
      alarm = engine->alarm().scheduledTimestamp().value_or(0);
    });
    analytics::APMPersistedConfig& persisted = *engine->persistedConfig();
    childSay("schedule " + childNumber(persisted.lastBackoffTimestamp()) + " " +
             childNumber(persisted.lastFailedUploadTimestamp()) + " " + childNumber(alarm));
    childExit(0);
  }
  return 2;
}
