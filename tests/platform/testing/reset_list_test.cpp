// The order in which the list of registered test resets runs them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/reset.h"

namespace {

// Checks the order in which ResetList runs its entries. The highest layer runs first, and within
// one layer the most recently added entry runs first, across cases with empty lists, ties, and
// negative or zero layers. Entries stay registered, so a second run repeats them in the same
// order. A namespace-scope ResetRegistrar adds one counting entry to the process-wide list, and
// each platform::testing::reset call must run it once.
struct Added {
  int layer;
  std::string name;
};

struct OrderCase {
  const char* what;
  std::vector<Added> added;  // in the order added
  std::vector<std::string> run;
};

TEST(ResetListTest, RunsHighestLayerFirstAndLatestAddedFirstWithinALayer) {
  const std::vector<OrderCase> cases = {
      {"empty", {}, {}},
      {"one", {{10, "core"}}, {"core"}},
      {"added bottom up", {{10, "core"}, {30, "push"}, {80, "app"}}, {"app", "push", "core"}},
      {"added top down", {{80, "app"}, {30, "push"}, {10, "core"}}, {"app", "push", "core"}},
      {"ties: latest first", {{20, "a"}, {20, "b"}, {20, "c"}}, {"c", "b", "a"}},
      {"ties among layers",
       {{10, "core1"}, {50, "analytics1"}, {10, "core2"}, {50, "analytics2"}, {80, "app"}},
       {"app", "analytics2", "analytics1", "core2", "core1"}},
      {"negative and zero layers", {{0, "zero"}, {-5, "below"}, {5, "above"}}, {"above", "zero", "below"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::testing::ResetList list;
    std::vector<std::string> run;
    // Each entry pushes its own copied name, so run records the order in which the list invoked
    // them.
    for (const auto& added : c.added) list.add(added.layer, [&run, name = added.name] { run.push_back(name); });
    list.run();
    EXPECT_EQ(run, c.run);
  }
}

TEST(ResetListTest, ResetsStayRegisteredAcrossRuns) {
  platform::testing::ResetList list;
  int low = 0;
  int high = 0;
  std::vector<char> order;
  list.add(1, [&] { ++low; order.push_back('l'); });
  list.add(2, [&] { ++high; order.push_back('h'); });
  list.run();
  list.run();
  EXPECT_EQ(low, 2);
  EXPECT_EQ(high, 2);
  // 'h' before 'l' on both runs shows that layer 2 outranks layer 1 every time, not only the first
  // time.
  EXPECT_EQ(order, (std::vector<char>{'h', 'l', 'h', 'l'}));
}

// A reset added to the process-wide list runs on every platform reset, before
// the platform's own.
int process_wide_runs = 0;
const platform::testing::ResetRegistrar counting_registrar(0, [] { ++process_wide_runs; });

TEST(ResetListTest, RegistrarAddsToTheListThePlatformResetRuns) {
  // Compares against the earlier count rather than zero, because other tests in the process may
  // already have triggered resets.
  const int before = process_wide_runs;
  platform::testing::reset();
  EXPECT_EQ(process_wide_runs, before + 1);
}

}  // namespace
