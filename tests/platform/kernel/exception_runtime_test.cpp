// The exception runtime: the active exception's type inside and outside a
// handler, the library's terminate handler, and the demangler's results and
// buffer limits.
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "platform/kernel/exception_runtime.h"

namespace {

struct ExceptionRuntimeTestError {};

// The handler the process started with (read before any test runs).
const std::terminate_handler exception_runtime_test_start_handler = std::get_terminate();

void exception_runtime_test_terminate() { std::abort(); }

TEST(ExceptionRuntimeTest, CurrentTypeIsTheCaughtOnesAndNoneOutside) {
  EXPECT_EQ(platform::kernel::current_exception_type(), nullptr);
  try {
    throw std::runtime_error("x");
  } catch (...) {
    const std::type_info* type = platform::kernel::current_exception_type();
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(*type, typeid(std::runtime_error));
    // Rethrown and caught again by another handler.
    try {
      throw;
    } catch (const std::exception&) {
      EXPECT_EQ(*platform::kernel::current_exception_type(), typeid(std::runtime_error));
    }
  }
  try {
    throw 7;
  } catch (int) {
    EXPECT_EQ(*platform::kernel::current_exception_type(), typeid(int));
  }
  EXPECT_EQ(platform::kernel::current_exception_type(), nullptr);
}

TEST(ExceptionRuntimeTest, TheLibraryTerminateHandlerIsTheOneAtStartAndNoOther) {
  EXPECT_TRUE(platform::kernel::is_library_terminate_handler(exception_runtime_test_start_handler));
  EXPECT_FALSE(platform::kernel::is_library_terminate_handler(exception_runtime_test_terminate));
  EXPECT_FALSE(platform::kernel::is_library_terminate_handler(nullptr));
}

TEST(ExceptionRuntimeTest, DemangleGivesReadableNamesWithinTheBuffer) {
  struct Case {
    const char* mangled;
    const char* readable;
  };
  const Case cases[] = {
      {typeid(int).name(), "int"},
      {typeid(const char*).name(), "char const*"},
      {typeid(std::runtime_error).name(), "std::runtime_error"},
      {typeid(ExceptionRuntimeTestError).name(), "(anonymous namespace)::ExceptionRuntimeTestError"},
      {"_ZN3foo3barEv", "foo::bar()"},
  };
  for (const Case& c : cases) {
    char out[128] = "unchanged";
    ASSERT_TRUE(platform::kernel::demangle(c.mangled, out, sizeof out)) << c.mangled;
    EXPECT_STREQ(out, c.readable);
  }
  // Cut to the buffer, always terminated.
  char small[8];
  ASSERT_TRUE(platform::kernel::demangle(typeid(std::runtime_error).name(), small, sizeof small));
  EXPECT_STREQ(small, "std::ru");
  // Not a mangled name, no name, no room: false and the buffer untouched.
  char out[16] = "unchanged";
  EXPECT_FALSE(platform::kernel::demangle("_Z", out, sizeof out));
  EXPECT_FALSE(platform::kernel::demangle(nullptr, out, sizeof out));
  EXPECT_FALSE(platform::kernel::demangle(typeid(int).name(), out, 0));
  EXPECT_STREQ(out, "unchanged");
}

}  // namespace
