// Writing answers events: 10,000 custom events through the facade into the
// current log with the event queue drained, against the same payloads
// serialised with foundation::json and appended with open/write/close per line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/run_folder.h"
#include "kits/answers/zideved.h"
#include "kits/host/divivi.h"
#include "platform/foundation/json.h"
#include "platform/foundation/uuid.h"
#include "testing/harness/harness.h"

namespace {

namespace fd = platform::foundation;
namespace fs = std::filesystem;

constexpr int kAnswersWriteEvents = 10000;

std::filesystem::path answers_write_folder;  // the harness's folder, removed at the end of the run

// The harness is made with new and never deleted, so it lives for the whole process. Its root is
// recorded in answers_write_folder the first time either benchmark asks for it.
testing::Harness& answers_write_harness() {
  static testing::Harness* h = [] {
    auto* made = new testing::Harness();
    answers_write_folder = made->root();
    return made;
  }();
  return *h;
}

// Both sides use the same three attributes, so their payloads match. The label cycles through 17
// values: i = 20 gives "button-3" and i = 34 gives "button-0".
fd::Dict answers_write_attributes(int i) {
  return fd::Dict{{"screen", "home"}, {"index", i}, {"label", "button-" + std::to_string(i % 17)}};
}

// The facade started once, with a log limit no run reaches (one log, no rotation).
std::shared_ptr<kits::ANSZidevedController> answers_write_controller() {
  // The static initialiser runs once, on the first call. It registers the runtime classes before
  // starting the facade. It then enables analytics collection and sets the per-file limit to 1 <<
  // 40 bytes (1,099,511,627,776), which 10,000 events per iteration never reach. It waits for the
  // queue to go idle so the settings work is not timed.
  static std::shared_ptr<kits::ANSZidevedController> controller = [] {
    answers_write_harness();
    kits::register_runtime_classes();
    kits::register_answers_runtime_class();
    kits::Zideved::startWithBetaToken(std::nullopt);
    auto c = kits::Zideved::sharedInstance()->answersController();
    c->initializeSettingsIfNeededWithDiviviSettings(
        fd::Dict{{"features", fd::Dict{{"collect_analytics", true}}},
                 {"analytics", fd::Dict{{"max_byte_size_per_file", 1LL << 40}}}});
    c->waitUntilIdle();
    return c;
  }();
  return controller;
}

// Removes each entry but keeps the directory itself. The error_code overloads mean a missing
// directory or a failed remove gives an empty or partial sweep rather than an exception.
void answers_write_clear(const fs::path& directory) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(directory, ec)) fs::remove_all(entry.path(), ec);
}

void answers_write_ours(benchmark::State& state) {
  auto controller = answers_write_controller();
  for (auto _ : state) {
    for (int i = 0; i < kAnswersWriteEvents; ++i) kits::Zideved::logCustomEvent("tapped", answers_write_attributes(i));
    // Waiting for idle inside the timed region counts the queue's asynchronous writes, not just
    // the enqueueing done by logCustomEvent.
    controller->waitUntilIdle();
    state.PauseTiming();
    answers_write_clear(controller->rootEventDirectory());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kAnswersWriteEvents);
}

// Each event gets a fresh random UUID and a JSON payload. The line has the form "<ms
// timestamp>\tcustom\t<json length>\t<json>\n"; for example, i = 5 starts with
// "1600000000005\tcustom\t".
void answers_write_raw(benchmark::State& state) {
  const fs::path directory = answers_write_harness().device_directory() / "answers-raw";
  fs::create_directories(directory);
  const fs::path log = directory / "raw.log";
  for (auto _ : state) {
    for (int i = 0; i < kAnswersWriteEvents; ++i) {
      fd::Dict payload{{"eventId", fd::Uuid::random().string()},
                       {"custom_type", "tapped"},
                       {"custom_attributes", answers_write_attributes(i)}};
      auto json = fd::json::serialize(fd::Value(payload));
      std::string line = std::to_string(1600000000000LL + i) + "\tcustom\t" + std::to_string(json->size()) + "\t";
      line.append(json->begin(), json->end());
      line += '\n';
      // O_APPEND|O_CREAT on every open means the first write after a clear recreates raw.log.
      const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
      ::close(fd);
    }
    state.PauseTiming();
    answers_write_clear(directory);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kAnswersWriteEvents);
}

}  // namespace

// Real time is used because the ours side's writes run on another thread, so CPU time on the
// benchmark thread alone would miss them.
BENCHMARK(answers_write_ours)->Name("answers_write/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(answers_write_raw)->Name("answers_write/raw")->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char** argv) { return bench::run_and_remove(argc, argv, answers_write_folder); }
