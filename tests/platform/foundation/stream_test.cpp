// Input and output streams over data, memory and files: chunked reads, open
// and write errors (a full device among them), and delegate events on the run
// loop.
#include "platform/foundation/stream.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/dispatch/run_loop.h"
#include "platform/foundation/url.h"
#include "platform/testing/files.h"
#include "platform/testing/reset.h"

namespace {

namespace fs = std::filesystem;
using platform::dispatch::RunLoop;
using platform::foundation::Bytes;
using platform::foundation::InputStream;
using platform::foundation::OutputStream;
using platform::foundation::StreamEvent;
using platform::foundation::StreamStatus;
using platform::foundation::to_bytes;
using platform::foundation::to_string;
using platform::foundation::Url;

// Fixture giving each test a scratch directory under the system temp path, removed again after the
// test.
class StreamTest : public ::testing::Test {
 protected:
  // The process id in the directory name keeps two test processes running at once from sharing or
  // deleting each other's files.
  void SetUp() override {
    dir = fs::temp_directory_path() / ("stream_test_" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  // The error_code overload of remove_all keeps a failed removal from throwing out of TearDown, so
  // platform::testing::reset still runs after every test.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
    platform::testing::reset();
  }

  // Reads the way the multipart encoders do: chunks of `chunk` while bytes are available.
  static std::string drain(InputStream& in, std::size_t chunk) {
    // Collects every byte until the stream stops offering any or a read returns 0 or -1, so on
    // failure the result is the prefix read before the error. For example, a 12-byte stream
    // drained in chunks of 5 is read as 5, 5 and then 2 bytes.
    std::string out;
    std::vector<std::uint8_t> buf(chunk);
    while (in.has_bytes_available()) {
      auto n = in.read(buf);
      // Stopping on zero as well as on -1 keeps a stream that still claims to have bytes from
      // looping forever.
      if (n <= 0) break;
      // Only the n bytes the read filled are appended, never the whole buffer, so a short last
      // chunk adds no stale bytes.
      out.append(buf.begin(), buf.begin() + n);
    }
    return out;
  }

  // Set fresh by SetUp before each test and removed with its contents in TearDown.
  fs::path dir;
};

TEST_F(StreamTest, DataInputStreamReadsInChunksThenReportsTheEnd) {
  // Before open, read returns -1 without setting error(), so a caller cannot treat -1 alone as a
  // failure and has to look at status() or error().
  auto in = InputStream::from_data(to_bytes("hello, world"));
  EXPECT_EQ(in->status(), StreamStatus::not_open);
  EXPECT_FALSE(in->has_bytes_available());
  std::vector<std::uint8_t> buf(5);
  EXPECT_EQ(in->read(buf), -1);            // not open
  EXPECT_FALSE(in->error());

  in->open();
  EXPECT_EQ(in->status(), StreamStatus::open);
  // With chunks of 5 the 12 bytes arrive as 5, 5 and 2. The read that takes the last bytes also
  // moves the status to at_end, so the loop ends without a further read.
  EXPECT_EQ(drain(*in, 5), "hello, world");
  EXPECT_FALSE(in->has_bytes_available());
  EXPECT_EQ(in->status(), StreamStatus::at_end);
  // At the end a read returns 0, not -1, and the status stays at_end.
  EXPECT_EQ(in->read(buf), 0);
  in->close();
  EXPECT_EQ(in->status(), StreamStatus::closed);
  // After close, reads are refused with -1 again, still with no error recorded.
  EXPECT_EQ(in->read(buf), -1);
  EXPECT_FALSE(in->error());
}

TEST_F(StreamTest, EmptyDataInputStreamIsAtEndOnceOpen) {
  // Empty data goes straight to at_end on the first read, which returns 0 rather than -1.
  auto in = InputStream::from_data({});
  in->open();
  EXPECT_FALSE(in->has_bytes_available());
  std::vector<std::uint8_t> buf(4);
  EXPECT_EQ(in->read(buf), 0);
  EXPECT_EQ(in->status(), StreamStatus::at_end);
}

TEST_F(StreamTest, FileInputStreamReadsTheWholeFile) {
  std::string content;
  // Cycling through 251 values gives zero bytes and bytes above 127, and the pattern does not line
  // up with 1024-byte chunks. The 3000 bytes arrive as 1024, 1024 and 952, so a lost, repeated or
  // misplaced chunk changes the result.
  for (int i = 0; i < 3000; ++i) content.push_back(static_cast<char>(i % 251));
  ASSERT_TRUE(platform::testing::write_file(dir / "body.bin", content));
  auto in = InputStream::from_file(dir / "body.bin");
  in->open();
  EXPECT_EQ(in->status(), StreamStatus::open);
  EXPECT_EQ(drain(*in, 1024), content);
  EXPECT_EQ(in->status(), StreamStatus::at_end);
  EXPECT_FALSE(in->error());
  in->close();
}

// A missing file makes open itself fail. The stream then offers no bytes, reads return -1, and the
// error carries the POSIX domain with ENOENT.
TEST_F(StreamTest, MissingFileFailsAtOpenWithPosixNoEntry) {
  auto in = InputStream::from_file(dir / "absent.txt");
  in->open();
  EXPECT_EQ(in->status(), StreamStatus::error);
  EXPECT_FALSE(in->has_bytes_available());
  std::vector<std::uint8_t> buf(4);
  EXPECT_EQ(in->read(buf), -1);
  ASSERT_TRUE(in->error());
  EXPECT_EQ(in->error()->domain, "NSPOSIXErrorDomain");
  EXPECT_EQ(in->error()->code, ENOENT);
}

TEST_F(StreamTest, ReadingADirectoryFailsWithTheReadError) {
  // Opening a directory is not checked here. The failure surfaces on the first read, which returns
  // -1, moves the status to error and records EISDIR.
  auto in = InputStream::from_file(dir);
  in->open();
  std::vector<std::uint8_t> buf(16);
  EXPECT_EQ(in->read(buf), -1);
  EXPECT_EQ(in->status(), StreamStatus::error);
  ASSERT_TRUE(in->error());
  EXPECT_EQ(in->error()->code, EISDIR);
}

TEST_F(StreamTest, MemoryOutputStreamCollectsWrites) {
  // A memory stream has no space before open, and a write there returns -1.
  auto out = OutputStream::to_memory();
  EXPECT_FALSE(out->has_space_available());
  EXPECT_EQ(out->write(to_bytes("x")), -1);   // not open
  out->open();
  EXPECT_TRUE(out->has_space_available());
  // write returns the number of bytes taken: 19 for the header line with its CRLF. An empty write
  // takes 0 and is not an error.
  EXPECT_EQ(out->write(to_bytes("MIME-Version: 1.0\r\n")), 19);
  EXPECT_EQ(out->write({}), 0);
  EXPECT_EQ(out->write(to_bytes("--b--\r\n")), 7);
  out->close();
  // The collected bytes stay readable after close, while later writes are refused with -1 and no
  // error is recorded.
  EXPECT_EQ(to_string(out->memory_contents()), "MIME-Version: 1.0\r\n--b--\r\n");
  EXPECT_EQ(out->write(to_bytes("late")), -1);
  EXPECT_FALSE(out->error());
}

TEST_F(StreamTest, FileOutputStreamTruncatesOrAppends) {
  const auto path = dir / "out.txt";
  ASSERT_TRUE(platform::testing::write_file(path, "old content"));

  // Creating a file stream does not touch the file. With append false, the truncation happens at
  // open, so the old content survives until then.
  auto out = OutputStream::to_file(path, false);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(platform::testing::read_file(path), "old content");  // nothing happens before open
  out->open();
  EXPECT_EQ(out->write(to_bytes("abc")), 3);
  out->close();
  EXPECT_EQ(platform::testing::read_file(path), "abc");
  // A file stream keeps nothing in memory, so memory_contents is empty.
  EXPECT_TRUE(out->memory_contents().empty());

  // With append true, writes go after the existing bytes: "abc" plus "def".
  auto app = OutputStream::to_file(path, true);
  app->open();
  EXPECT_EQ(app->write(to_bytes("def")), 3);
  app->close();
  EXPECT_EQ(platform::testing::read_file(path), "abcdef");

  // Opening alone creates a missing file, even when nothing is written.
  auto created = OutputStream::to_file(dir / "new.txt", false);
  created->open();
  created->close();
  EXPECT_TRUE(fs::exists(dir / "new.txt"));
}

TEST_F(StreamTest, FileOutputStreamOpenFailureIsAnError) {
  // Missing parent directories make open fail with ENOENT. The stream then reports no space and
  // refuses writes.
  auto out = OutputStream::to_file(dir / "no" / "such" / "dir.txt", false);
  out->open();
  EXPECT_EQ(out->status(), StreamStatus::error);
  EXPECT_FALSE(out->has_space_available());
  EXPECT_EQ(out->write(to_bytes("x")), -1);
  ASSERT_TRUE(out->error());
  EXPECT_EQ(out->error()->domain, "NSPOSIXErrorDomain");
  EXPECT_EQ(out->error()->code, ENOENT);
}

TEST_F(StreamTest, WriteToAFullDeviceReturnsMinusOneWithTheError) {
  // Writes to /dev/full always fail with ENOSPC, so this test checks a write error on a stream
  // whose open succeeded. It is skipped where that device does not exist.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto out = OutputStream::to_file("/dev/full", true);
  out->open();
  ASSERT_EQ(out->status(), StreamStatus::open);
  EXPECT_TRUE(out->has_space_available());
  // The failed write returns -1, moves the status to error, and leaves a POSIX error that also has
  // a non-empty localized description.
  EXPECT_EQ(out->write(to_bytes("data that does not fit")), -1);
  EXPECT_EQ(out->status(), StreamStatus::error);
  EXPECT_FALSE(out->has_space_available());
  ASSERT_TRUE(out->error());
  EXPECT_EQ(out->error()->domain, "NSPOSIXErrorDomain");
  EXPECT_EQ(out->error()->code, ENOSPC);
  EXPECT_FALSE(out->error()->localized_description().empty());
}

TEST_F(StreamTest, FileUrlsOpenFileStreamsOtherUrlsGiveNone) {
  const auto path = dir / "a file with spaces.txt";
  // A file URL whose name contains spaces opens the same path for writing and then for reading.
  auto out = OutputStream::to_file(Url::file(path), false);
  ASSERT_TRUE(out);
  out->open();
  EXPECT_EQ(out->write(to_bytes("via url")), 7);
  out->close();
  auto in = InputStream::from_file(Url::file(path));
  ASSERT_TRUE(in);
  in->open();
  EXPECT_EQ(drain(*in, 64), "via url");

  // Both factories return nullptr for a URL that is not a file URL, rather than a stream that
  // fails later.
  auto web = Url::parse("https://intranet.example.org/upload");
  ASSERT_TRUE(web);
  EXPECT_EQ(InputStream::from_file(*web), nullptr);
  EXPECT_EQ(OutputStream::to_file(*web, false), nullptr);
}

TEST_F(StreamTest, ScheduledDelegateGetsEventsWhenTheRunLoopRuns) {
  // Events are stored as unsigned values so the whole sequence can be compared against one
  // expected list.
  std::vector<unsigned> events;
  auto in = InputStream::from_data(to_bytes("abcd"));
  in->schedule(RunLoop::main(), [&](StreamEvent e) { events.push_back(e); });
  in->open();
  std::vector<std::uint8_t> buf(2);
  // Four bytes read two at a time yield two availability events and then the end, because the
  // second read empties the data.
  in->read(buf);
  in->read(buf);
  EXPECT_TRUE(events.empty());   // delivered on the run loop, not inline
  // Nothing is delivered until run_pending drains the main run loop's queue. The events then
  // arrive in the order they were raised.
  RunLoop::main().run_pending();
  EXPECT_EQ(events, (std::vector<unsigned>{StreamEvent::open_completed, StreamEvent::has_bytes_available,
                                           StreamEvent::has_bytes_available, StreamEvent::end_encountered}));
}

TEST_F(StreamTest, ScheduledDelegateSeesErrorsAndNothingAfterClose) {
  std::vector<unsigned> events;
  // A stream whose open fails delivers only error_occurred, with no open_completed before it.
  auto in = InputStream::from_file(dir / "absent");
  in->schedule(RunLoop::main(), [&](StreamEvent e) { events.push_back(e); });
  in->open();
  RunLoop::main().run_pending();
  EXPECT_EQ(events, (std::vector<unsigned>{StreamEvent::error_occurred}));

  events.clear();
  auto out = OutputStream::to_memory();
  out->open();
  // Scheduling a stream that is already open queues an event straight away. The write queues more,
  // and close discards all of them before the loop runs.
  out->schedule(RunLoop::main(), [&](StreamEvent e) { events.push_back(e); });   // already open: told at once
  out->write(to_bytes("x"));
  out->close();                                                                   // drops what is still waiting
  RunLoop::main().run_pending();
  EXPECT_TRUE(events.empty());

  auto out2 = OutputStream::to_memory();
  out2->open();
  // Without a close in between, the already-open stream's single has_space_available is delivered.
  out2->schedule(RunLoop::main(), [&](StreamEvent e) { events.push_back(e); });
  RunLoop::main().run_pending();
  EXPECT_EQ(events, (std::vector<unsigned>{StreamEvent::has_space_available}));
}

// A composed stream, as the multipart encoders build: the concatenation of parts.
class ConcatInputStream : public InputStream {
 public:
  // Reads the parts one after another. index_ points at the part now being read.
  explicit ConcatInputStream(std::vector<std::shared_ptr<InputStream>> parts) : parts_(std::move(parts)) {}
  // Every part is opened up front, and the composite reports open even if a part failed. A part's
  // failure, such as a missing file, therefore shows up only when reading reaches that part.
  void open() override {
    for (auto& p : parts_) p->open();
    set_status(StreamStatus::open);
    notify(StreamEvent::open_completed);
  }
  void close() override {
    for (auto& p : parts_) p->close();
    set_status(StreamStatus::closed);
  }
  // Each call returns bytes from one part only, so a chunk never spans two parts. A part returning
  // 0 has ended, and the loop moves on to the next part. A negative result copies that part's
  // error into this stream and returns -1. For example, "head|" read in chunks of 3 comes back as
  // "hea" and then "d|".
  std::ptrdiff_t read(std::span<std::uint8_t> buffer) override {
    while (index_ < parts_.size()) {
      auto n = parts_[index_]->read(buffer);
      if (n < 0) {
        fail(*parts_[index_]->error());
        return -1;
      }
      if (n > 0) return n;
      ++index_;
    }
    // Reached only when every part has returned 0, so the composite ends after its last part.
    set_status(StreamStatus::at_end);
    return 0;
  }
  // Availability follows this stream's own status, not its parts'. drain therefore keeps calling
  // read until read sets at_end or a part's failure ends the open status.
  bool has_bytes_available() const override { return status() == StreamStatus::open; }

 private:
  std::vector<std::shared_ptr<InputStream>> parts_;
  std::size_t index_ = 0;
};

TEST_F(StreamTest, SubclassComposesStreamsAndReportsTheirErrors) {
  ASSERT_TRUE(platform::testing::write_file(dir / "file.txt", "file-part"));
  ConcatInputStream ok({InputStream::from_data(to_bytes("head|")), InputStream::from_file(dir / "file.txt"),
                        InputStream::from_data(to_bytes("|tail"))});
  ok.open();
  EXPECT_EQ(drain(ok, 3), "head|file-part|tail");
  EXPECT_EQ(ok.status(), StreamStatus::at_end);

  // The first part drains normally. The missing file's error then stops the drain, so only "head|"
  // is collected, and ENOENT is passed up through fail.
  ConcatInputStream bad({InputStream::from_data(to_bytes("head|")), InputStream::from_file(dir / "absent")});
  bad.open();
  EXPECT_EQ(drain(bad, 1024), "head|");
  EXPECT_EQ(bad.status(), StreamStatus::error);
  ASSERT_TRUE(bad.error());
  EXPECT_EQ(bad.error()->code, ENOENT);
}

}  // namespace
