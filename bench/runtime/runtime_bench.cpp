// Message sends and associated values against the plain C++ they wrap.
#include <benchmark/benchmark.h>

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/runtime/runtime.h"
#include "bench/interleaved.h"

namespace rt = platform::rt;

namespace {

// One typed selector serves both when the method is added to the class and when it is sent, so the
// argument and return types agree.
const rt::Sel<int(int)> add_one{"addOne:"};

// The receiver is ignored and the result is x + 1, so x simply counts the calls.
int add(rt::Object&, int x) { return x + 1; }

// A three-level chain, the method on the root class, as for inherited platform methods.
rt::Id make_leaf() {
  rt::Runtime& runtime = rt::Runtime::shared();
  // Classes are defined once per process; later calls from other benchmarks or repetitions find
  // BenchBase and only create a new instance.
  if (!runtime.find("BenchBase")) {
    rt::Class& base = runtime.define({.name = "BenchBase", .superclass = "NSObject"});
    // The method sits on the root of the chain, so a send to BenchLeaf has to look it up through
    // two superclasses.
    base.add_method(add_one, rt::Imp::make(add_one, &add));
    runtime.define({.name = "BenchMid", .superclass = "BenchBase"});
    runtime.define({.name = "BenchLeaf", .superclass = "BenchMid"});
  }
  return runtime.find("BenchLeaf")->create();
}

void send_ours(benchmark::State& state) {
  rt::Id object = make_leaf();
  int x = 0;
  for (auto _ : state) {
    x = rt::send(*object, add_one, x);
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(send_ours)->Name("send/ours")->Repetitions(5)->ReportAggregatesOnly(true);

void send_raw(benchmark::State& state) {
  rt::Id object = make_leaf();
  // The baseline is one indirect call through std::function, with no lookup by selector.
  const std::function<int(rt::Object&, int)> fn = &add;
  int x = 0;
  for (auto _ : state) {
    x = fn(*object, x);
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(send_raw)->Name("send/raw")->Repetitions(5)->ReportAggregatesOnly(true);

// Only this variable's address is used, as the association key; its value is never read.
const char key = 0;

void associated_ours(benchmark::State& state) {
  rt::Id object = make_leaf();
  object->set_associated(&key, std::make_shared<int>(7));
  for (auto _ : state) {
    std::any value = object->associated(&key);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(associated_ours)->Name("associated/ours")->Repetitions(5)->ReportAggregatesOnly(true);

void associated_raw(benchmark::State& state) {
  std::mutex mutex;
  // The baseline is a locked hash-map lookup that copies out the std::any holding the same
  // shared_ptr value.
  std::unordered_map<const void*, std::any> table{{&key, std::make_shared<int>(7)}};
  for (auto _ : state) {
    std::lock_guard lock(mutex);
    std::any value = table.find(&key)->second;
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(associated_raw)->Name("associated/raw")->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) { return bench::run_interleaved(argc, argv); }
