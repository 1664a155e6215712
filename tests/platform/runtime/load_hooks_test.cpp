// Load hooks: run in order, each name once per process, also when a hook runs
// the table again.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "runtime_fixture.h"

namespace platform::rt::test {
namespace {

// The hooks are lambdas without captures, so they record their runs in this global.
std::vector<std::string> ran;

// The table is out of order on purpose. It runs by the first field, and the two hooks with order
// 20 run as diagnostics, then instance.
const LoadHook main_table[] = {
    {30, "screen", [] { ran.push_back("screen"); }},
    {10, "connector", [] { ran.push_back("connector"); }},
    {20, "diagnostics", [] { ran.push_back("diagnostics"); }},
    {20, "instance", [] { ran.push_back("instance"); }},
};

class LoadHookTest : public RuntimeTest {
 protected:
  void SetUp() override { ran.clear(); }
};

TEST_F(LoadHookTest, HooksRunByOrderAndEachNameOncePerProcess) {
  run_load_hooks(main_table);
  EXPECT_EQ(ran, (std::vector<std::string>{"connector", "diagnostics", "instance", "screen"}));

  run_load_hooks(main_table);
  // Running the same table again adds nothing, since every name has already run.
  EXPECT_EQ(ran.size(), 4u);

  // Keyed by name: another function under a known name does not run.
  const LoadHook second_table[] = {
      {1, "diagnostics", [] { ran.push_back("other diagnostics"); }},
      {5, "late", [] { ran.push_back("late"); }},
  };
  // "diagnostics" has already run under that name, so its new function is skipped even though its
  // order is lower. Only "late" runs.
  run_load_hooks(second_table);
  EXPECT_EQ(ran, (std::vector<std::string>{"connector", "diagnostics", "instance", "screen", "late"}));
}

const LoadHook reentrant_table[2] = {
    {1, "outer", [] {
       ran.push_back("outer");
       // This call runs while the outer call is still going through the same table.
       run_load_hooks(reentrant_table);
     }},
    {2, "inner", [] { ran.push_back("inner"); }},
};

TEST_F(LoadHookTest, AHookRunningTheTableAgainRunsNothingTwice) {
  run_load_hooks(reentrant_table);
  // "outer" is not run again by the nested call, and "inner" runs only once even though both calls
  // reach it.
  EXPECT_EQ(ran, (std::vector<std::string>{"outer", "inner"}));
}

TEST_F(LoadHookTest, HooksChangeMethodTablesAndAScopeStartsWithNoneRun) {
  // target is static so the hook lambda, which captures nothing, can reach it.
  static Class* target = nullptr;
  target = &define("Application");
  const LoadHook table[] = {{1, "category", [] {
                               const Sel<int()> badge{"badge"};
                               target->add_method(badge, Imp::make(badge, [](Object&) { return 3; }));
                             }}};
  run_load_hooks(table);
  EXPECT_EQ(send(*target->create(), Sel<int()>{"badge"}), 3);
  {
    // A new Scope starts with no hook names run. The same table therefore runs again and adds
    // badge to the Application class defined in this scope.
    Runtime::Scope inner;
    target = &runtime_.define({.name = "Application", .superclass = "NSObject"});
    run_load_hooks(table);
    EXPECT_TRUE(target->resolve(SelId("badge")).has_value());
  }
}

}  // namespace
}  // namespace platform::rt::test
