// CLSPackageReportOperation over real report folders: the exact multipart
// body with real gzip parts, the parts left out, the text/plain fallback when
// compression fails (also when only the close fails), cancellation, and a
// child whose file size limit stops the body, which leaves no package.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "crash/reports/file_manager.h"
#include "crash/reports/internal_report.h"
#include "crash/reports/package_report_operation.h"
#include "kits/network/multipart_encoder.h"
#include "platform/foundation/stream.h"
#include "platform/testing/files.h"
#include "testing/fakes/multipart.h"
#include "testing/harness/harness.h"

namespace crash::test {
namespace {

namespace fs = std::filesystem;
namespace fd = platform::foundation;

constexpr const char* kPackageTestKey = "0123456789abcdef0123456789abcdef01234567";
constexpr const char* kPackageTestRun = "6A1B2C3D4E5F40718293A4B5C6D7E8F9";

std::string package_value_part(const std::string& boundary, const std::string& name, const std::string& value) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
         "\"\r\nContent-Type: text/plain\r\n\r\n" + value + "\r\n";
}

std::string package_file_part(const std::string& boundary, const std::string& name, const std::string& mime,
                              const std::string& bytes) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + name +
         ".gz\"\r\nContent-Type: " + mime + "\r\nContent-Transfer-Encoding: binary\r\n\r\n" + bytes + "\r\n";
}

// A log of a few kilobytes that gzip shrinks, with every byte value in it.
std::string package_log_text() {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "INFO  [main:" + std::to_string(i) + "] line of the diagnostic log\n";
  for (int b = 0; b < 256; ++b) text.push_back(static_cast<char>(b));
  return text;
}

// The metadata line of a run; a missing identifier or key is left out.
std::string package_metadata(const std::optional<std::string>& session, const std::optional<std::string>& key) {
  std::string identity;
  if (key) identity += "\"api_key\":\"" + *key + "\"";
  if (session) identity += std::string(identity.empty() ? "" : ",") + "\"session_id\":\"" + *session + "\"";
  return "{\"identity\":{" + identity + "}}\n{\"host\":{\"os_display_version\":\"13.5.0\"}}\n";
}

class CrashReportsPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<testing::Harness>();
    files_ = std::make_shared<CLSFileManager>();
    ASSERT_TRUE(files_->prepareForNewLaunch());
  }
  void TearDown() override {
    files_.reset();
    harness_.reset();
  }
  // processing/<name> with metadata.clsrecord, sdk.log, an empty file and x.gz.
  fs::path fixture(const std::string& name, const std::string& metadata) {
    const fs::path dir = fs::path(files_->processingPath()) / name;
    fs::create_directories(dir);
    EXPECT_TRUE(platform::testing::write_file(dir / "metadata.clsrecord", metadata));
    EXPECT_TRUE(platform::testing::write_file(dir / "sdk.log", package_log_text()));
    EXPECT_TRUE(platform::testing::write_file(dir / "empty", ""));
    EXPECT_TRUE(platform::testing::write_file(dir / "x.gz", "not packaged"));
    return dir;
  }
  std::shared_ptr<CLSPackageReportOperation> package(const std::shared_ptr<CLSInternalReport>& report) {
    auto op = std::make_shared<CLSPackageReportOperation>(report, files_);
    op->start();
    return op;
  }
  std::vector<std::string> prepared() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(files_->preparedPath())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<testing::Harness> harness_;
  std::shared_ptr<CLSFileManager> files_;
};

TEST_F(CrashReportsPackageTest, FolderBecomesTheExactMultipartBodyWithGzipParts) {
  const fs::path dir = fixture(kPackageTestRun, package_metadata(kPackageTestRun, kPackageTestKey));
  auto report = CLSInternalReport::reportWithPath(dir.string());
  ASSERT_TRUE(report);
  auto op = package(report);
  ASSERT_TRUE(op->finalPath().has_value());
  const fs::path packaged = *op->finalPath();
  EXPECT_EQ(packaged.parent_path().string(), files_->preparedPath());
  EXPECT_EQ(packaged.extension(), ".multipartmime");
  EXPECT_EQ(prepared(), std::vector<std::string>{packaged.filename().string()});
  const std::string boundary = packaged.stem().string();
  EXPECT_EQ(boundary.size(), 36u);
  EXPECT_EQ(op->packagedPathWithName(boundary), packaged.string());

  // The gzip copies lie beside their files; the empty file and x.gz have none.
  const std::string metadataGz = platform::testing::read_file(dir / "metadata.clsrecord.gz");
  const std::string logGz = platform::testing::read_file(dir / "sdk.log.gz");
  EXPECT_EQ(testing::fakes::gunzip(metadataGz), platform::testing::read_file(dir / "metadata.clsrecord"));
  EXPECT_EQ(testing::fakes::gunzip(logGz), package_log_text());
  EXPECT_LT(logGz.size(), package_log_text().size());
  EXPECT_FALSE(fs::exists(dir / "empty.gz"));
  EXPECT_FALSE(fs::exists(dir / "x.gz.gz"));

  const std::string expected = "MIME-Version: 1.0\r\n" + package_value_part(boundary, "api_key", kPackageTestKey) +
                               package_value_part(boundary, "report_id", kPackageTestRun) +
                               package_file_part(boundary, "metadata.clsrecord", "application/x-gzip", metadataGz) +
                               package_file_part(boundary, "sdk.log", "application/x-gzip", logGz) + "--" +
                               boundary + "--\r\n";
  EXPECT_EQ(platform::testing::read_file(packaged), expected);

  // Packaging again makes a second package and no copies of the copies.
  auto again = package(report);
  ASSERT_TRUE(again->finalPath().has_value());
  EXPECT_NE(*again->finalPath(), packaged.string());
  EXPECT_EQ(prepared().size(), 2u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"empty", "metadata.clsrecord", "metadata.clsrecord.gz", "sdk.log",
                                             "sdk.log.gz", "x.gz"}));
  const std::string second = platform::testing::read_file(*again->finalPath());
  const std::string b2 = fs::path(*again->finalPath()).stem().string();
  EXPECT_EQ(second.find(".gz.gz"), std::string::npos);
  EXPECT_NE(second.find(package_file_part(b2, "sdk.log", "application/x-gzip", logGz)), std::string::npos);
}

TEST_F(CrashReportsPackageTest, MissingIdentifierOrKeyLeavesItsPartOut) {
  struct Case {
    const char* name;
    std::optional<std::string> key;
    std::optional<std::string> session;
    bool api_key_part, report_id_part;
  };
  const Case cases[] = {
      {"no-key", std::nullopt, std::string("RUN-1"), false, true},
      {"no-identifier", std::string(kPackageTestKey), std::string(""), true, false},
      {"neither", std::nullopt, std::string(""), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = fixture(c.name, package_metadata(c.session, c.key));
    auto report = CLSInternalReport::reportWithPath(dir.string());
    ASSERT_TRUE(report);
    auto op = package(report);
    ASSERT_TRUE(op->finalPath().has_value());
    const std::string body = platform::testing::read_file(*op->finalPath());
    EXPECT_EQ(body.find("name=\"api_key\"") != std::string::npos, c.api_key_part);
    EXPECT_EQ(body.find("name=\"report_id\"") != std::string::npos, c.report_id_part);
    if (c.api_key_part) {
      EXPECT_NE(body.find(std::string("\r\n\r\n") + kPackageTestKey + "\r\n"), std::string::npos);
    }
    if (c.report_id_part) {
      EXPECT_NE(body.find("\r\n\r\nRUN-1\r\n"), std::string::npos);
    }
    EXPECT_NE(body.find("name=\"sdk.log\"; filename=\"sdk.log.gz\""), std::string::npos);
    fs::remove(*op->finalPath());
  }
}

TEST_F(CrashReportsPackageTest, FailedCompressionSendsTheRawBytesAsTextPlain) {
  // A folder at the ".gz" path: the open fails. A ".gz" that is /dev/full:
  // the open and the buffered write succeed and only the close fails.
  const fs::path dir = fixture(kPackageTestRun, package_metadata(kPackageTestRun, kPackageTestKey));
  fs::create_directories(dir / "sdk.log.gz");
  fs::create_symlink("/dev/full", dir / "metadata.clsrecord.gz");
  auto report = CLSInternalReport::reportWithPath(dir.string());
  ASSERT_TRUE(report);
  auto op = package(report);
  ASSERT_TRUE(op->finalPath().has_value());
  const std::string body = platform::testing::read_file(*op->finalPath());
  const std::string boundary = fs::path(*op->finalPath()).stem().string();
  EXPECT_EQ(body, "MIME-Version: 1.0\r\n" + package_value_part(boundary, "api_key", kPackageTestKey) +
                      package_value_part(boundary, "report_id", kPackageTestRun) +
                      package_file_part(boundary, "metadata.clsrecord", "text/plain",
                                        package_metadata(kPackageTestRun, kPackageTestKey)) +
                      package_file_part(boundary, "sdk.log", "text/plain", package_log_text()) + "--" + boundary +
                      "--\r\n");
}

TEST_F(CrashReportsPackageTest, CompressionAnswersNoForEmptyDataOrAFailedClose) {
  const fs::path dir = fs::path(files_->processingPath()) / "gz";
  fs::create_directories(dir);
  auto operation = std::make_shared<CLSPackageReportOperation>(nullptr, files_);
  CLSPackageReportOperation& op = *operation;
  const fd::Bytes data(5000, 'a');
  EXPECT_TRUE(op.compressDataToPath(data, (dir / "a.gz").string()));
  EXPECT_EQ(testing::fakes::gunzip(platform::testing::read_file(dir / "a.gz")), std::string(5000, 'a'));
  EXPECT_FALSE(op.compressDataToPath({}, (dir / "empty.gz").string()));
  EXPECT_FALSE(op.compressDataToPath(data, "/dev/full"));
  EXPECT_FALSE(op.compressDataToPath(data, (dir / "missing" / "b.gz").string()));

  // An empty path adds nothing to the body.
  auto stream = fd::OutputStream::to_memory();
  auto encoder = kits::FABMultipartMimeStreamEncoder::encoderWithStream(stream, std::string("B"));
  encoder->encode([&](kits::FABMultipartMimeStreamEncoder& e) { op.encodeDataFromPath(e, data, ""); });
  const fd::Bytes body = stream->memory_contents();
  EXPECT_EQ(std::string(body.begin(), body.end()), "MIME-Version: 1.0\r\n--B--\r\n");
  // Without a report nothing is packaged.
  op.start();
  EXPECT_FALSE(op.finalPath().has_value());
  EXPECT_TRUE(prepared().empty());
}

TEST_F(CrashReportsPackageTest, CancellationLeavesNoPackage) {
  const fs::path dir = fixture(kPackageTestRun, package_metadata(kPackageTestRun, kPackageTestKey));
  auto report = CLSInternalReport::reportWithPath(dir.string());
  ASSERT_TRUE(report);
  // Cancelled before it runs: start() finishes at once.
  auto before = std::make_shared<CLSPackageReportOperation>(report, files_);
  before->cancel();
  before->start();
  EXPECT_TRUE(before->is_finished());
  // Cancelled while packaging: the files are skipped and the package removed.
  auto during = std::make_shared<CLSPackageReportOperation>(report, files_);
  during->setFinalPath(std::string("stale"));
  during->cancel();
  during->main();
  EXPECT_FALSE(during->finalPath().has_value());
  EXPECT_FALSE(before->finalPath().has_value());
  EXPECT_TRUE(prepared().empty());
  EXPECT_FALSE(fs::exists(dir / "sdk.log.gz"));
}

// Whether the console lines hold exactly one line of a failed body write
// ("bytes" or "data", whichever write met the failure), and it ends with the cause.
bool package_one_write_failure_line(const std::vector<std::string>& lines, const std::string& cause) {
  std::vector<std::string> failures;
  for (const std::string& line : lines) {
    if (line.rfind("[Divivi] Failed to write", 0) == 0) failures.push_back(line);
  }
  const std::string end = " to stream: " + cause;
  return failures.size() == 1 && failures[0].size() > end.size() &&
         failures[0].compare(failures[0].size() - end.size(), end.size(), end) == 0;
}

// The child of the limit test: 0 when the cut body gave no package, left no
// partial file and kept the folder; another code names the failed step.
int package_limit_child() {
  int code = 0;
  {
    testing::Harness harness;
    auto files = std::make_shared<CLSFileManager>();
    const fs::path dir = fs::path(files->processingPath()) / kPackageTestRun;
    if (!files->prepareForNewLaunch() || !fs::create_directories(dir)) return 10;
    if (!platform::testing::write_file(dir / "metadata.clsrecord",
                                       package_metadata(kPackageTestRun, kPackageTestKey)) ||
        !platform::testing::write_file(dir / "sdk.log", package_log_text()))
      return 10;
    auto report = CLSInternalReport::reportWithPath(dir.string());
    if (!report) return 11;
    // The full body's size, from a first package.
    auto first = std::make_shared<CLSPackageReportOperation>(report, files);
    first->start();
    if (!first->finalPath()) return 12;
    const std::uintmax_t size = fs::file_size(*first->finalPath());
    fs::remove(*first->finalPath());
    if (size < fs::file_size(dir / "sdk.log.gz") + 200) return 13;

    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{static_cast<rlim_t>(size - 100), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 14;
    harness.capture().clear();
    auto cut = std::make_shared<CLSPackageReportOperation>(report, files);
    cut->start();
    if (cut->finalPath()) code = 20;
    else if (!fs::is_empty(files->preparedPath())) code = 21;
    else if (!fs::exists(dir / "sdk.log") || !fs::exists(dir / "metadata.clsrecord")) code = 22;
    // One line for the failed body, naming the cause.
    else if (!package_one_write_failure_line(harness.capture().log_lines(), "File too large")) code = 23;
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &unlimited);
  }
  return code;
}

// In a child whose file size limit is below the body's size (SIGXFSZ
// ignored, so the write past the limit fails with EFBIG), the short body
// gives no package and leaves no partial file; the folder stays.
TEST(CrashReportsPackageLimitTest, BodyCutShortByTheFileSizeLimitGivesNoPackage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(::_exit(package_limit_child()), ::testing::ExitedWithCode(0), "");
}

// The child of the full-disk test, in a mount namespace of its own: the
// prepared folder is a tmpfs too small for the body. 0 when that gave no
// package, no partial file and one console line naming the cause.
int package_full_disk_child(const std::shared_ptr<CLSFileManager>& files, const std::shared_ptr<CLSInternalReport>& report,
                            testing::Harness& harness) {
  if (::unshare(CLONE_NEWNS) != 0) return 10;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
  if (::mount("tmpfs", files->preparedPath().c_str(), "tmpfs", 0, "size=8k") != 0) return 12;
  harness.capture().clear();
  auto op = std::make_shared<CLSPackageReportOperation>(report, files);
  op->start();
  if (op->finalPath()) return 20;
  if (!fs::is_empty(files->preparedPath())) return 21;
  if (!package_one_write_failure_line(harness.capture().log_lines(), "No space left on device")) return 22;
  return 0;
}

// A report larger than the free space of the prepared folder: no package,
// and of the body's many failed writes one line, with the cause.
TEST_F(CrashReportsPackageTest, BodyOnAFullDiskGivesNoPackageAndOneLineWithTheCause) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const fs::path dir = fixture(kPackageTestRun, package_metadata(kPackageTestRun, kPackageTestKey));
  // Incompressible files, each larger than the free space.
  std::string noise(64 * 1024, '\0');
  std::uint32_t state = 2463534242u;
  for (char& c : noise) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = static_cast<char>(state);
  }
  for (const char* name : {"a.bin", "b.bin", "c.bin"})
    ASSERT_TRUE(platform::testing::write_file(dir / name, noise)) << name;
  auto report = CLSInternalReport::reportWithPath(dir.string());
  ASSERT_TRUE(report);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(package_full_disk_child(files_, report, *harness_));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(prepared().empty());   // the tmpfs went with the child
}

}  // namespace
}  // namespace crash::test
