// tools/crashdump over a fixture report folder: every record file's lines in
// file order, hex texts decoded, 64-bit values exact, broken lines and other
// files left out.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/harness/appsim_process.h"

namespace {

TEST(CrashdumpTest, PrintsARecordFolderHexDecoded) {
  ::testing::AppSimOptions options;
  options.executable = CRASHDUMP_TOOL;
  auto run = ::testing::AppSimProcess::run({CRASH_FIXTURES "/report"}, options);
  ASSERT_EQ(run.exit_code, 0) << run.transcript();
  const std::vector<std::string> expected = {
      R"(exception.clsrecord: {"exception":{"name":"NS","reason":"bad","frames":[{"pc":1,"symbol":"main"}]}})",
      R"(log_a.clsrecord: {"log":{"msg":"hello","time":1600000000000}})",
      "log_a.clsrecord: {\"log\":{\"msg\":\"\xE2\x82\xAC\",\"time\":2}}",
      R"(metadata.clsrecord: {"identity":{"generator":"Divavozovid iOS SDK\/3.11.0","api_key":null}})",
      // 64-bit values, above 2^53 and 2^63, keep every digit.
      R"(signal.clsrecord: {"signal":{"number":6,"code":18446744073709551610,"address":9223372036854775808,)"
      R"("max":18446744073709551615,"pc":9007199254740993,"low":-9223372036854775808,"ratio":0.5,"handled":false}})",
      R"(user_incremental_kv.clsrecord: {"kv":{"key":"k","value":"v"}})",
      R"(user_incremental_kv.clsrecord: {"kv":{"key":"k2","value":null}})",
  };
  EXPECT_EQ(run.lines, expected);

  auto missing = ::testing::AppSimProcess::run({CRASH_FIXTURES "/no-such-folder"}, options);
  EXPECT_EQ(missing.exit_code, 1);
}

}  // namespace
