// The readers' slice and load-command walk over every loaded image's header
// against a plain loop over the same headers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kits/host/macho_readers.h"
#include "platform/kernel/loader.h"
#include "platform/kernel/macho.h"

namespace {

// Gathers the Mach-O header pointer of each image the loader reports, once and before timing, so
// both benchmarks walk the same headers and neither pays for the loader lookups inside the timed
// loop.
std::vector<const void*> bench_headers() {
  std::vector<const void*> out;
  for (std::size_t i = 0; i < platform::kernel::image_count(); ++i) out.push_back(platform::kernel::image_at(i)->macho_header);
  return out;
}

void macho_readers_ours(benchmark::State& state) {
  const std::vector<const void*> headers = bench_headers();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const void* header : headers) {
      // Each header is split into its slices, and each slice's load commands are handed to the
      // inner callback; only cmd and size are used, matching what the raw loop reads.
      kits::FABMachOEnumerateSlices(header, [&](kits::CLSMachOSlice slice) {
        kits::FABMachOSliceEnumerateLoadCommands(&slice, [&](std::uint32_t cmd, std::uint32_t size, const void*,
                                                             std::uint32_t) { sum += cmd + size; });
      });
    }
    // Summing cmd and size and passing the sum here keeps the walk from being optimised away.
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(macho_readers_ours)->Name("macho_readers/ours");

void macho_readers_raw(benchmark::State& state) {
  namespace macho = platform::kernel::macho;
  const std::vector<const void*> headers = bench_headers();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const void* header : headers) {
      macho::Header64 h;
      // memcpy reads the header into a local, so nothing relies on the alignment of the mapped
      // header.
      std::memcpy(&h, header, sizeof h);
      const auto* at = static_cast<const std::uint8_t*>(header) + sizeof h;
      for (std::uint32_t i = 0; i < h.ncmds; ++i) {
        macho::LoadCommand lc;
        // Load commands sit end to end right after the 64-bit header, and each one's cmdsize steps
        // to the next.
        std::memcpy(&lc, at, sizeof lc);
        sum += lc.cmd + lc.cmdsize;
        at += lc.cmdsize;
      }
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(macho_readers_raw)->Name("macho_readers/raw");

}  // namespace

BENCHMARK_MAIN();
