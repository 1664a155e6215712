// The answers upload request: method, the ten headers in order and the
// file's unique name, on a ManualClock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "kits/answers/upload_request.h"
#include "platform/testing/manual_clock.h"
#include "testing/harness/harness.h"

namespace kits::test {
namespace {

namespace fs = std::filesystem;

TEST(KitsAnswersUploadRequest, TenHeadersInOrder) {
  testing::Harness h;
  // The clock starts at a fractional time, so the expected timestamp header of 1600000000 shows
  // that the fractional part is dropped.
  auto clock = platform::testing::ManualClock::install(1600000000.75);
  // The directory name carries the process id, so concurrent runs never share the package file.
  const fs::path dir = fs::temp_directory_path() / ("answers-upload-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "B0UND.multipartmime";
  // These 1234 bytes are what the expected Content-Length of "1234" counts.
  std::ofstream(file, std::ios::binary) << std::string(1234, 'x');
  const auto url = *platform::foundation::Url::parse("https://answers.example.net/spi/v2/events");
  const auto request = ANSUploadRequest(url, "api-key-1", file, "B0UND");
  // The directory is removed before the checks, so the request must already hold the file's size;
  // Content-Length is therefore read when the request is built.
  fs::remove_all(dir);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url->absolute_string(), "https://answers.example.net/spi/v2/events");
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& f : request.headers) fields.emplace_back(f.name, f.value);
  // The headers are compared as an ordered list of name and value pairs, so both a wrong value and
  // a wrong position fail.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Content-Type", "multipart/form-data; boundary=B0UND"},
      {"Content-Length", "1234"},
      {"User-Agent", "Zideved iOS SDK/1.4.0"},
      {"X-DIVAVOZOVID-DEVELOPER-TOKEN", "3c9a5e71b08d24f6a1e97c350b6d8f2e4a7c1d09"},
      {"X-DIVAVOZOVID-API-CLIENT-TYPE", "Zideved iOS SDK"},
      {"X-DIVAVOZOVID-API-CLIENT-VERSION", "31"},
      {"X-DIVAVOZOVID-API-CLIENT-DISPLAY-VERSION", "1.4.0"},
      {"X-DIVAVOZOVID-API-CLIENT-BUILD-VERSION", "31"},
      {"X-DIVAVOZOVID-API-KEY", "api-key-1"},
      {"X-Divavozovid-Api-Client-Packaged-Timestamp", "1600000000"},
  };
  EXPECT_EQ(fields, expected);
  // The unique name is the package's file name without its ".multipartmime" extension.
  EXPECT_EQ(ANSUploadUniqueName(file), "B0UND");
  // A missing file has size 0.
  EXPECT_EQ(ANSUploadRequest(url, "k", dir / "gone.multipartmime", "g").headers.get("Content-Length"), "0");
}

}  // namespace
}  // namespace kits::test
