// Preference writes against the property-list write beneath them: one changed
// key in a domain of 50 and of 1000 keys, written at once.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench/interleaved.h"
#include "platform/foundation/plist.h"
#include "platform/os/preferences.h"
#include "platform/os/system.h"
#include "platform/testing/temp_device.h"

namespace {

namespace fs = std::filesystem;
namespace pf = platform::foundation;
namespace os = platform::os;

// A domain of `keys` entries shaped like the analytics preferences: names
// under one prefix, numbers, dates and short texts.
pf::Dict domain_values(int keys) {
  pf::Dict values;
  values.reserve(static_cast<std::size_t>(keys));
  for (int i = 0; i < keys; ++i) {
    const std::string key = "/dozada/measurement/value_" + std::to_string(i);
    switch (i % 3) {
      case 0: values.set(key, pf::Value(static_cast<std::int64_t>(i) * 1000)); break;
      case 1: values.set(key, pf::Value(pf::Date{1600000000.0 + i})); break;
      default: values.set(key, pf::Value("text of entry " + std::to_string(i))); break;
    }
  }
  return values;
}

// Sets one key of a domain of `keys` entries and writes the domain.
void preferences_write_ours(benchmark::State& state, int keys) {
  const std::string domain = "org.example.bench" + std::to_string(keys);
  os::Preferences& prefs = os::Preferences::shared();
  for (const auto& [key, value] : domain_values(keys)) prefs.set_app_value(key, value, domain);
  if (!prefs.app_synchronize(domain)) state.SkipWithError("first write failed");
  std::int64_t n = 0;
  for (auto _ : state) {
    prefs.set_app_value("/dozada/measurement/counter", pf::Value(++n), domain);
    if (!prefs.app_synchronize(domain)) state.SkipWithError("write failed");
  }
}

// The same file written straight: the domain serialised and written atomically.
void preferences_write_raw(benchmark::State& state, int keys) {
  const fs::path file = os::Preferences::shared().file_for_domain("org.example.raw" + std::to_string(keys));
  pf::Dict values = domain_values(keys);
  std::int64_t n = 0;
  for (auto _ : state) {
    values.set("/dozada/measurement/counter", pf::Value(++n));
    if (!pf::plist::write_file_atomically(pf::Value(values), file, pf::plist::Format::binary,
                                          pf::plist::Access::owner_only)) {
      state.SkipWithError("write failed");
    }
  }
}

void preferences_write_50_ours(benchmark::State& state) { preferences_write_ours(state, 50); }
void preferences_write_50_raw(benchmark::State& state) { preferences_write_raw(state, 50); }
void preferences_write_1000_ours(benchmark::State& state) { preferences_write_ours(state, 1000); }
void preferences_write_1000_raw(benchmark::State& state) { preferences_write_raw(state, 1000); }
BENCHMARK(preferences_write_50_ours)->Name("preferences_write_50/ours");
BENCHMARK(preferences_write_50_raw)->Name("preferences_write_50/raw");
BENCHMARK(preferences_write_1000_ours)->Name("preferences_write_1000/ours");
BENCHMARK(preferences_write_1000_raw)->Name("preferences_write_1000/raw");

}  // namespace

// The booted device lives for the whole run; its folder goes with it.
int main(int argc, char** argv) {
  platform::testing::TempDevice device("os-bench");
  if (!device.boot()) return 1;
  return bench::run_interleaved(argc, argv);
}
