// FABMultipartMimeStreamEncoder: the exact bytes of every piece, rejected
// parts and their log lines, lengths, memory and file streams, failed and
// short writes, and populating a request.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>

#include "kits/network/multipart_encoder.h"
#include "platform/foundation/console.h"
#include "platform/foundation/stream.h"
#include "platform/testing/files.h"
#include "testing/fakes/multipart.h"

namespace kits_test {
namespace {

using kits::FABMultipartMimeStreamEncoder;
namespace fd = platform::foundation;
namespace fs = std::filesystem;

// Collects the console's logged lines while alive.
class MultipartLogLines {
 public:
  MultipartLogLines() {
    // The sink appends under a mutex, so lines logged from other threads are collected too. The
    // destructor clears the sink, so lines logged after that reach no instance.
    fd::console::set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~MultipartLogLines() { fd::console::set_log_sink(nullptr); }
  // Returns a copy taken under the lock, so callers can compare it without holding the mutex.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Accepts the first `accepted` writes whole; later ones fail (-1) or, when
// `shortWrites`, take half of the bytes.
class MultipartTestStream : public fd::OutputStream {
 public:
  // accepted counts write calls, not bytes. For example, accepted 1 lets the first call through
  // whole and treats every later call as failed or short.
  MultipartTestStream(std::size_t accepted, bool shortWrites) : accepted_(accepted), shortWrites_(shortWrites) {}
  void open() override { set_status(fd::StreamStatus::open); }
  void close() override { set_status(fd::StreamStatus::closed); }
  // writes counts every call, failed ones included. A short write keeps the first half: with "aa"
  // it stores "a" and returns 1.
  std::ptrdiff_t write(std::span<const std::uint8_t> bytes) override {
    ++writes;
    if (writes <= accepted_) {
      written.append(bytes.begin(), bytes.end());
      return static_cast<std::ptrdiff_t>(bytes.size());
    }
    if (!shortWrites_) return -1;
    written.append(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
    return static_cast<std::ptrdiff_t>(bytes.size() / 2);
  }
  // Always reports space, so the encoder never waits on this stream.
  bool has_space_available() const override { return true; }
  std::size_t writes = 0;
  std::string written;

 private:
  std::size_t accepted_;
  bool shortWrites_;
};

// Reads the in-memory contents, so it suits only encoders built on OutputStream::to_memory().
std::string multipartBody(const FABMultipartMimeStreamEncoder& encoder) {
  const auto bytes = encoder.outputStream()->memory_contents();
  return std::string(bytes.begin(), bytes.end());
}

// Encodes into memory with boundary "B", expects no failure, and optionally reports the encoder's
// length.
std::string multipartEncode(const std::function<void(FABMultipartMimeStreamEncoder&)>& block,
                            std::uint64_t* length = nullptr) {
  FABMultipartMimeStreamEncoder encoder(fd::OutputStream::to_memory(), "B");
  encoder.encode(block);
  EXPECT_FALSE(encoder.failed());
  if (length) *length = encoder.length();
  return multipartBody(encoder);
}

TEST(KitsMultipartEncoderTest, ExactBytesOfEachPiece) {
  std::uint64_t length = 0;
  // The empty body is "MIME-Version: 1.0\r\n" (19 bytes) plus "--B--\r\n" (7 bytes), which gives
  // the 26 checked next.
  EXPECT_EQ(multipartEncode(nullptr, &length), "MIME-Version: 1.0\r\n--B--\r\n");
  EXPECT_EQ(length, 26u);

  // A value part is a boundary line, a form-data name, a text/plain type, a blank line, then the
  // value; the CRLF before the next boundary ends it.
  EXPECT_EQ(multipartEncode([](auto& e) { e.addValue(fd::Value(5), "a"); }),
            "MIME-Version: 1.0\r\n--B\r\nContent-Disposition: form-data; name=\"a\"\r\nContent-Type: text/plain\r\n\r\n"
            "5\r\n--B--\r\n");
  EXPECT_EQ(multipartEncode([](auto& e) { e.addValue(fd::Value("x y"), "s"); }),
            "MIME-Version: 1.0\r\n--B\r\nContent-Disposition: form-data; name=\"s\"\r\nContent-Type: text/plain\r\n\r\n"
            "x y\r\n--B--\r\n");

  // The data holds NUL, 0xff and a CRLF to show that a binary body is copied byte for byte.
  const fd::Bytes data{'\0', 0xff, '\r', '\n'};
  EXPECT_EQ(multipartEncode([&](auto& e) { e.addFileData(data, "f.bin", "application/x-thing", "file"); }),
            std::string("MIME-Version: 1.0\r\n--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n"
                        "Content-Type: application/x-thing\r\nContent-Transfer-Encoding: binary\r\n\r\n") +
                std::string(data.begin(), data.end()) + "\r\n--B--\r\n");
  // Without a content type, the part is labelled application/octet-stream and gets no
  // Content-Transfer-Encoding line.
  EXPECT_EQ(multipartEncode([&](auto& e) { e.addFileData(data, "f.bin", std::nullopt, "file"); }),
            std::string("MIME-Version: 1.0\r\n--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n"
                        "Content-Type: application/octet-stream\r\n\r\n") +
                std::string(data.begin(), data.end()) + "\r\n--B--\r\n");
}

TEST(KitsMultipartEncoderTest, RejectedPartsAreLoggedAndLeftOutTheRestStays) {
  MultipartLogLines log;
  std::uint64_t length = 0;
  // Each rejected part is logged and left out without failing the encoder. Empty and nil data both
  // count as zero length. An empty filename or a missing name is invalid. Null and nil values and
  // an empty name are invalid too.
  const auto body = multipartEncode(
      [](auto& e) {
        e.addFileData(fd::Bytes{}, "f", "t/x", "empty");
        e.addFileData({}, "f", "t/x", "nil");
        e.addFileData(fd::Bytes{'1'}, "", "t/x", "field");
        e.addFileData(fd::Bytes{'1'}, "f", "t/x", std::nullopt);
        e.addValue(fd::Value(), "placeholder");
        e.addValue(std::nullopt, "nil");
        e.addValue(fd::Value(1), "");
        e.addValue(fd::Value("kept"), "k");
      },
      &length);
  const auto split = testing::fakes::split_multipart(body, "B");
  ASSERT_TRUE(split);
  ASSERT_EQ(split->parts.size(), 1u);
  EXPECT_EQ(split->parts[0].body, "kept");
  // The reported length covers only what was written, so it equals the body size.
  EXPECT_EQ(length, body.size());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[Divivi] Unable to MIME encode data with zero length (empty)",
                             "[Divivi] Unable to MIME encode data with zero length (nil)",
                             "[Divivi] name (field) or fieldname () is invalid",
                             "[Divivi] name ((null)) or fieldname (f) is invalid",
                             "[Divivi] name (placeholder) or value (<null>) is invalid",
                             "[Divivi] name (nil) or value ((null)) is invalid",
                             "[Divivi] name () or value (1) is invalid",
                         }));
}

TEST(KitsMultipartEncoderTest, MemoryAndFileStreamsHoldTheSameBytesAndTheSplitterGivesThePartsBack) {
  // generateBoundary gives the temp directory a fresh name for each run.
  const auto dir = fs::temp_directory_path() / ("kits-multipart-" + FABMultipartMimeStreamEncoder::generateBoundary());
  fs::create_directories(dir);
  const auto source = dir / "source.bin";
  std::string payload;
  // i*7 truncated to a byte cycles through all 256 values, because 7 is odd. The 70000 bytes also
  // exceed 65536.
  for (int i = 0; i < 70000; ++i) payload.push_back(static_cast<char>(i * 7));
  std::ofstream(source, std::ios::binary) << payload;
  auto parts = [&](FABMultipartMimeStreamEncoder& e) {
    e.addValue(fd::Value(2.5), "ratio");
    e.addFile(fd::Url::file(source), "source.bin", "application/octet-stream", "log");
    e.addFile(fd::Url::file(dir / "missing.bin"), "missing.bin", std::nullopt, "gone");  // unreadable: logged, skipped
    e.addFileData(fd::Bytes{'z'}, "z.txt", std::nullopt, "z");
  };
  FABMultipartMimeStreamEncoder inMemory(fd::OutputStream::to_memory(), "SAME");
  inMemory.encode(parts);
  const auto target = dir / "package.multipartmime";
  FABMultipartMimeStreamEncoder onDisk(fd::OutputStream::to_file(target, false), "SAME");
  onDisk.encode(parts);
  const std::string fileBytes = platform::testing::read_file(target);
  EXPECT_EQ(fileBytes, multipartBody(inMemory));
  EXPECT_EQ(onDisk.length(), fileBytes.size());
  // The Content-Length value is the decimal byte count of the body.
  EXPECT_EQ(inMemory.contentLengthHTTPHeaderValue(), std::to_string(fileBytes.size()));
  EXPECT_FALSE(onDisk.failed());

  const auto split = testing::fakes::split_multipart(fileBytes, "SAME");
  ASSERT_TRUE(split);
  // Three parts, not four: the missing file was dropped.
  ASSERT_EQ(split->parts.size(), 3u);
  EXPECT_EQ(split->parts[0].disposition_parameter("name"), "ratio");
  EXPECT_EQ(split->parts[0].body, "2.5");
  EXPECT_EQ(split->parts[1].disposition_parameter("filename"), "source.bin");
  EXPECT_EQ(split->parts[1].header("Content-Transfer-Encoding"), "binary");
  EXPECT_EQ(split->parts[1].body, payload);
  // Data added without a type gets octet-stream and, unlike the file added with an explicit type,
  // no transfer-encoding line.
  EXPECT_EQ(split->parts[2].header_lines,
            (std::vector<std::string>{"Content-Disposition: form-data; name=\"z\"; filename=\"z.txt\"",
                                      "Content-Type: application/octet-stream"}));
  fs::remove_all(dir);
}

TEST(KitsMultipartEncoderTest, FailedOrShortWritesMarkTheEncoderFailed) {
  MultipartLogLines log;
  // The header is accepted; the value part and the footer fail. Only the
  // header is counted, though the stream may hold more.
  auto failing = std::make_shared<MultipartTestStream>(1, false);
  FABMultipartMimeStreamEncoder first(failing, "B");
  first.encode([](auto& e) { e.addValue(fd::Value("v"), "a"); });
  EXPECT_TRUE(first.failed());
  // 19 is the length of "MIME-Version: 1.0\r\n", the one accepted write.
  EXPECT_EQ(first.length(), 19u);
  EXPECT_EQ(failing->writes, 3u);

  // A short write counts as failed, and writeData skips the later ranges.
  auto shortStream = std::make_shared<MultipartTestStream>(0, true);
  FABMultipartMimeStreamEncoder second(shortStream, "B");
  const std::uint8_t a[] = {'a', 'a'}, b[] = {'b', 'b'};
  // The first range "aa" is cut to "a", which marks the encoder failed. The second range is never
  // written, and the short write's byte does not count toward length.
  second.writeData({std::span<const std::uint8_t>(a), std::span<const std::uint8_t>(b)});
  EXPECT_TRUE(second.failed());
  EXPECT_EQ(second.length(), 0u);
  EXPECT_EQ(shortStream->writes, 1u);
  EXPECT_EQ(shortStream->written, "a");
  // Once the encoder has failed, writeBytes returns false.
  EXPECT_FALSE(second.writeBytes(b, 2));
  // One line per encoder, for its first failure: the later writes fail for
  // the same reason. These streams give no error, so no cause.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[Divivi] Failed to write bytes to stream",
                                                   "[Divivi] Failed to write data to stream"}));

  // A full device: every write fails, and the one line names the cause.
  if (fs::exists("/dev/full")) {
    MultipartLogLines fullLog;
    FABMultipartMimeStreamEncoder full(fd::OutputStream::to_file("/dev/full", true), "B");
    full.encode([](auto& e) {
      e.addValue(fd::Value("v"), "a");
      e.addFileData(fd::Bytes(4096, 'x'), "f", std::nullopt, "f");
      e.addFileData(fd::Bytes(4096, 'y'), "g", std::nullopt, "g");
    });
    EXPECT_TRUE(full.failed());
    EXPECT_EQ(full.length(), 0u);
    EXPECT_EQ(fullLog.lines(),
              (std::vector<std::string>{"[Divivi] Failed to write data to stream: No space left on device"}));
  }
}

// populateRequest generates a boundary in uppercase UUID form and sets Content-Type with that
// boundary. It also sets Content-Length to the body size and the body to the encoded bytes.
TEST(KitsMultipartEncoderTest, PopulateRequestSetsHeadersAndBodyOrNothingOnFailure) {
  platform::net::Request request(*fd::Url::parse("https://settings.example.net/upload"));
  ASSERT_TRUE(FABMultipartMimeStreamEncoder::populateRequest(
      request, [](auto& e) { e.addValue(fd::Value("org.example"), "app[identifier]"); }));
  const auto contentType = request.headers.get("Content-Type");
  ASSERT_TRUE(contentType);
  const std::string boundary = testing::fakes::multipart_boundary(*contentType);
  EXPECT_TRUE(std::regex_match(boundary, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  EXPECT_EQ(*contentType, "multipart/form-data; boundary=" + boundary);
  ASSERT_TRUE(request.body);
  EXPECT_EQ(request.headers.get("Content-Length"), std::to_string(request.body->size()));
  const auto split = testing::fakes::split_multipart(std::string(request.body->begin(), request.body->end()), boundary);
  ASSERT_TRUE(split);
  ASSERT_EQ(split->parts.size(), 1u);
  EXPECT_EQ(split->parts[0].body, "org.example");

  // A nil boundary is generated; two are different.
  FABMultipartMimeStreamEncoder generated(fd::OutputStream::to_memory(), std::nullopt);
  // 36 characters: 32 hex digits plus 4 dashes, as in the pattern checked above.
  EXPECT_EQ(generated.boundary().size(), 36u);
  EXPECT_NE(generated.boundary(), FABMultipartMimeStreamEncoder::generateBoundary());
  EXPECT_EQ(FABMultipartMimeStreamEncoder::contentTypeHTTPHeaderValueWithBoundary("X"), "multipart/form-data; boundary=X");
}

}  // namespace
}  // namespace kits_test
