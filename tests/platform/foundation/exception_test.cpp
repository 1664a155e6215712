// Named exceptions: raise with its call stack, the reason through
// std::exception, crossing threads, and the uncaught-exception handler slot.
#include "platform/foundation/exception.h"

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <string>
#include <thread>

#include "platform/testing/reset.h"

namespace {

using platform::foundation::Dict;
using platform::foundation::Exception;
using platform::foundation::UncaughtExceptionHandler;
using platform::foundation::Value;

class ExceptionTest : public ::testing::Test {
 protected:
  // Resets shared state after each test, which among other things empties the uncaught-exception
  // handler slot set by the handler tests.
  void TearDown() override { platform::testing::reset(); }
};

// gnu::noinline keeps this helper a separate frame instead of folding it into the test body, so
// the stack recorded by raise holds it as well as its callers.
[[gnu::noinline]] void raise_from_a_helper() {
  Exception::raise("FABException", "[Divivi] Cannot find Info.plist.", Dict{{"key", Value("Divivi")}});
}

TEST_F(ExceptionTest, RaiseThrowsTheNamedExceptionWithItsCallStack) {
  try {
    raise_from_a_helper();
    // raise must never return normally; reaching this line fails the test.
    FAIL() << "raise returned";
  } catch (const Exception& e) {
    EXPECT_EQ(e.name, "FABException");
    EXPECT_EQ(e.reason, "[Divivi] Cannot find Info.plist.");
    // what() gives the reason, not the name, so code that only sees std::exception still gets the
    // message.
    EXPECT_STREQ(e.what(), "[Divivi] Cannot find Info.plist.");
    EXPECT_EQ(e.user_info, (Dict{{"key", Value("Divivi")}}));
    // The raising thread's stack: several frames, none of them null.
    ASSERT_GE(e.call_stack_return_addresses.size(), 3u);
    // A zero entry would mean the recorded stack was not filled in.
    for (auto a : e.call_stack_return_addresses) EXPECT_NE(a, 0u);
  }
}

TEST_F(ExceptionTest, CaughtAsStdExceptionItGivesTheReason) {
  try {
    Exception::raise("com.davidize.instanceid", "Could not configure Davidize InstanceID. GCM_SENDER_ID must not be nil or empty.");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Could not configure Davidize InstanceID. GCM_SENDER_ID must not be nil or empty.");
    // The caught std::exception is the named Exception itself, not a copy sliced to a base, so a
    // handler can downcast to reach name and user_info.
    ASSERT_NE(dynamic_cast<const Exception*>(&e), nullptr);
  }
}

TEST_F(ExceptionTest, ExceptionCrossesAThreadThroughExceptionPtr) {
  std::exception_ptr caught;
  // The exception is raised and its stack recorded on the worker thread; the exception_ptr keeps
  // the whole object, stack included, after that thread is joined.
  std::thread([&] {
    try {
      Exception::raise("N", "R");
    } catch (...) {
      caught = std::current_exception();
    }
  }).join();
  ASSERT_TRUE(caught);
  try {
    std::rethrow_exception(caught);
  } catch (const Exception& e) {
    EXPECT_EQ(e.name, "N");
    EXPECT_FALSE(e.call_stack_return_addresses.empty());
  }
}

// The slot takes a plain function, which cannot capture, so the handler reports through these
// globals; the test zeroes them before use.
std::atomic<int> g_handled{0};
std::string g_handled_name;
void count_handler(const Exception& e) {
  g_handled_name = e.name;
  ++g_handled;
}
void other_handler(const Exception&) {}

TEST_F(ExceptionTest, UncaughtHandlerSlotHoldsOneFunction) {
  g_handled = 0;
  g_handled_name.clear();
  EXPECT_EQ(platform::foundation::uncaught_exception_handler(), nullptr);
  platform::foundation::set_uncaught_exception_handler(&count_handler);
  EXPECT_EQ(platform::foundation::uncaught_exception_handler(), &count_handler);

  // What the application's main sequence does with an escaping exception.
  try {
    Exception::raise("FABException", "reason");
  } catch (const Exception& e) {
    // The slot is read at the moment of use; an empty slot means the exception is not handed on.
    if (UncaughtExceptionHandler h = platform::foundation::uncaught_exception_handler()) h(e);
  }
  EXPECT_EQ(g_handled.load(), 1);
  EXPECT_EQ(g_handled_name, "FABException");

  // Each set replaces the previous function, and setting nullptr empties the slot again.
  platform::foundation::set_uncaught_exception_handler(&other_handler);
  EXPECT_EQ(platform::foundation::uncaught_exception_handler(), &other_handler);
  platform::foundation::set_uncaught_exception_handler(nullptr);
  EXPECT_EQ(platform::foundation::uncaught_exception_handler(), nullptr);
}

TEST_F(ExceptionTest, ResetClearsTheHandler) {
  platform::foundation::set_uncaught_exception_handler(&count_handler);
  // reset alone empties the slot, so a handler from one test never sees another test's exceptions.
  platform::testing::reset();
  EXPECT_EQ(platform::foundation::uncaught_exception_handler(), nullptr);
}

}  // namespace
