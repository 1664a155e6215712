// The console: each channel to its own sink, logged lines to an attached
// system log, the default descriptors, and no line lost by concurrent writers.
#include "platform/foundation/console.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/testing/capture.h"
#include "platform/testing/reset.h"

namespace {

namespace console = platform::foundation::console;
using platform::testing::CaptureSinks;

// Fixture whose TearDown runs the shared testing reset, which puts the console sinks back to their
// defaults, so a sink installed by one test, capturing that test's locals, is not called by the
// next.
class ConsoleTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::testing::reset(); }
};

TEST_F(ConsoleTest, EachChannelReachesItsOwnSink) {
  CaptureSinks capture;
  // out writes its bytes as given and out_line adds a newline, so "raw" followed by " line"
  // arrives as the single string "raw line\n"; err_line with an empty string adds just the newline
  // after "e1".
  console::out("raw");
  console::out_line(" line");
  console::err("e1");
  console::err_line("");
  // With CaptureSinks active a logged line goes to the log sink and to the system log, and to
  // neither out nor err, as the four expectations show.
  console::log_line("[Divivi] Failed to write bytes to stream");
  EXPECT_EQ(capture.out(), "raw line\n");
  EXPECT_EQ(capture.err(), "e1\n");
  EXPECT_EQ(capture.log_lines(), (std::vector<std::string>{"[Divivi] Failed to write bytes to stream"}));
  EXPECT_EQ(capture.system_log(), (std::vector<std::string>{"[Divivi] Failed to write bytes to stream"}));
}

TEST_F(ConsoleTest, LoggedLinesAlsoReachAnAttachedSystemLog) {
  std::vector<std::string> log, system;
  console::set_log_sink([&](std::string_view l) { log.emplace_back(l); });
  // No system log has been attached yet, so this line reaches only the log sink.
  console::log_line("only the log sink");
  console::set_system_log([&](std::string_view l) { system.emplace_back(l); });
  console::log_line("both");
  // out_line is not a logging channel: the line appears in neither vector.
  console::out_line("not logged");
  EXPECT_EQ(log, (std::vector<std::string>{"only the log sink", "both"}));
  EXPECT_EQ(system, (std::vector<std::string>{"both"}));
}

// With no sink installed, out goes to stdout, while err and log_line both go to stderr; err adds
// no newline, so "to stderr;" and "logged\n" join into one line.
TEST_F(ConsoleTest, DefaultSinksWriteToTheStandardDescriptors) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  console::out_line("to stdout");
  console::err("to stderr;");
  console::log_line("logged");
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "to stdout\n");
  EXPECT_EQ(err, "to stderr;logged\n");
}

TEST_F(ConsoleTest, NullSinkAndResetRestoreTheDefaults) {
  std::string seen;
  console::set_out_sink([&](std::string_view b) { seen.append(b); });
  console::out("a");
  // nullptr does not silence the channel; it puts back the default stdout sink, so "b" reaches the
  // captured stdout and not seen.
  console::set_out_sink(nullptr);
  ::testing::internal::CaptureStdout();
  console::out("b");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "b");

  console::set_err_sink([&](std::string_view b) { seen.append(b); });
  // reset also restores the err sink, so "c" reaches stderr and seen still holds only the "a"
  // written before.
  platform::testing::reset();
  ::testing::internal::CaptureStderr();
  console::err("c");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "c");
  EXPECT_EQ(seen, "a");
}

TEST_F(ConsoleTest, ConcurrentWritersLoseNoLine) {
  CaptureSinks capture;
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kLines; ++i) console::log_line("line");
    });
  }
  for (auto& t : threads) t.join();
  // Four threads of 200 lines each give 800 entries; a line dropped by concurrent appends to the
  // capture would make the count smaller.
  EXPECT_EQ(capture.log_lines().size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
