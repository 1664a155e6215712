// Record files: the writer's bytes and write counts, the buffered split, the
// retry rule through the replaceable write function, escaping of plain
// strings, and the reader's per-line decoding.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash/capture/record_file.h"
#include "platform/foundation/json.h"
#include "platform/testing/files.h"

namespace {

namespace fs = std::filesystem;
using crash::CLSFile;
using platform::foundation::Value;

class RecordFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name joins the process id and the test name, so parallel runs and separate
    // cases never share files.
    dir_ = fs::temp_directory_path() / ("record-file-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers from an earlier run of the same test are removed before the directory is made
    // again.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "test.clsrecord").string();
  }
  void TearDown() override {
    // The default write function is put back here as well, so a case that fails before its own
    // reset cannot leave the fake in place for later tests.
    crash::CLSFileSetWriteFunction(nullptr);
    fs::remove_all(dir_);
  }

  // Runs `write` on a fresh unbuffered handle; the file's bytes and the number of write calls.
  template <class Write>
  std::pair<std::string, std::uint64_t> written(Write&& write, bool buffered = false) {
    // Each call starts from no file, so the bytes read back belong only to this `write`.
    fs::remove(path_);
    CLSFile file;
    EXPECT_TRUE(crash::CLSFileInitWithPathMode(&file, path_.c_str(), false, buffered));
    // The write counter is global and never reset, so only the difference across `write` is
    // reported.
    const std::uint64_t before = crash::CLSFileWriteCallCount();
    write(&file);
    const std::uint64_t calls = crash::CLSFileWriteCallCount() - before;
    // Closing comes before reading, so bytes still held by a buffered handle reach the file first.
    EXPECT_TRUE(crash::CLSFileClose(&file));
    return {platform::testing::read_file(path_), calls};
  }

  fs::path dir_;
  std::string path_;
};

// The limit on one request is fixed by the pairs here: an 11-character key makes quote, key, quote
// and colon 14 bytes and goes out in one write, while 12 characters make 15 bytes and are sent as
// three writes (opening, body, closing).
TEST_F(RecordFileTest, ShortKeysGoOutInOneRequestLongerOnesInThree) {
  struct Case {
    const char* key;
    std::uint64_t calls;
  };
  // Each pair gives the key and the number of write calls expected for it.
  for (const Case& c : {Case{"abcdefghijk", 1}, Case{"abcdefghijkl", 3}}) {
    auto [bytes, calls] = written([&](CLSFile* f) { crash::CLSRecordWriteKey(f, c.key); });
    EXPECT_EQ(bytes, std::string("\"") + c.key + "\":");
    EXPECT_EQ(calls, c.calls) << c.key;
  }
  // A value without suffix may be one byte longer.
  for (const Case& c : {Case{"abcdefghijkl", 1}, Case{"abcdefghijklm", 3}}) {
    // Without the colon, 12 characters give 14 bytes (one write) and 13 give 15 bytes (three
    // writes).
    auto [bytes, calls] = written([&](CLSFile* f) { crash::CLSRecordAppendString(f, c.key); });
    EXPECT_EQ(bytes, std::string("\"") + c.key + "\"");
    EXPECT_EQ(calls, c.calls) << c.key;
  }
}

TEST_F(RecordFileTest, NumbersHexStringsAndNulls) {
  struct Case {
    const char* name;
    std::function<void(CLSFile*)> write;
    std::string expected;
  };
  const Case cases[] = {
      {"zero", [](CLSFile* f) { crash::CLSRecordAppendUnsigned(f, 0); }, "0"},
      {"max", [](CLSFile* f) { crash::CLSRecordAppendUnsigned(f, UINT64_MAX); }, "18446744073709551615"},
      {"-5", [](CLSFile* f) { crash::CLSRecordPutSigned(f, "v", -5); }, "\"v\":-5"},
      {"min", [](CLSFile* f) { crash::CLSRecordPutSigned(f, "v", INT64_MIN); }, "\"v\":-9223372036854775808"},
      {"max signed", [](CLSFile* f) { crash::CLSRecordPutSigned(f, "v", INT64_MAX); }, "\"v\":9223372036854775807"},
      {"hex abc", [](CLSFile* f) { crash::CLSRecordPutHexString(f, "h", "abc"); }, "\"h\":\"616263\""},
      {"hex empty", [](CLSFile* f) { crash::CLSRecordPutHexString(f, "h", ""); }, "\"h\":\"\""},
      {"hex null", [](CLSFile* f) { crash::CLSRecordPutHexString(f, "h", nullptr); }, "\"h\":null"},
      {"string null", [](CLSFile* f) { crash::CLSRecordPutString(f, "s", nullptr); }, "\"s\":null"},
      {"bools", [](CLSFile* f) { crash::CLSRecordPutBool(f, "t", true); crash::CLSRecordPutBool(f, "f", false); },
       "\"t\":true,\"f\":false"},
      {"object string empty", [](CLSFile* f) { crash::CLSRecordPutObjectString(f, "o", std::string()); }, ""},
      {"object string none", [](CLSFile* f) { crash::CLSRecordPutObjectString(f, "o", std::nullopt); }, ""},
      {"object string", [](CLSFile* f) { crash::CLSRecordPutObjectString(f, "o", std::string("x")); }, "\"o\":\"x\""},
  };
  // Only the bytes are compared here; an empty or absent object string writes nothing at all, not
  // even its key.
  for (const Case& c : cases) EXPECT_EQ(written(c.write).first, c.expected) << c.name;

  // 40 bytes of text: the 32-digit scratch area is written twice, then the rest.
  const std::string text(40, 'z');
  // Each of the 40 bytes becomes two hex digits, 80 in all: 32 and 32 fill the scratch area twice
  // and 16 remain.
  auto [bytes, calls] = written([&](CLSFile* f) { crash::CLSRecordAppendHexString(f, text.c_str()); });
  std::string hex;
  for (int i = 0; i < 40; ++i) hex += "7a";
  // 'z' is 0x7a, so every input byte shows as "7a".
  EXPECT_EQ(bytes, "\"" + hex + "\"");
  EXPECT_EQ(calls, 5u);  // quote, two full scratch areas, the rest, quote
}

// The writer inserts the commas between members and between array elements itself; the calls only
// open and close the containers.
TEST_F(RecordFileTest, CommasAndNestingMakeOneParsableLinePerSection) {
  auto [bytes, calls] = written([](CLSFile* f) {
    for (int line = 0; line < 2; ++line) {
      crash::CLSRecordBeginSection(f, "threads");
      crash::CLSRecordBeginArray(f);
      for (int t = 0; t < 2; ++t) {
        crash::CLSRecordBeginObject(f);
        crash::CLSRecordPutUnsigned(f, "id", static_cast<std::uint64_t>(t));
        crash::CLSRecordWriteKey(f, "frames");
        crash::CLSRecordBeginArray(f);
        crash::CLSRecordAppendUnsigned(f, 1);
        crash::CLSRecordAppendUnsigned(f, 2);
        crash::CLSRecordEndArray(f);
        crash::CLSRecordPutHexString(f, "name", "a");
        crash::CLSRecordEndObject(f);
      }
      crash::CLSRecordEndArray(f);
      // Ending a section closes the outer object and adds the newline, so each pass of the loop
      // yields one whole line.
      crash::CLSRecordEndSection(f);
    }
  });
  const std::string line = R"({"threads":[{"id":0,"frames":[1,2],"name":"61"},{"id":1,"frames":[1,2],"name":"61"}]})";
  EXPECT_EQ(bytes, line + "\n" + line + "\n");
  // The second argument is false, so the file is kept whatever the outcome.
  auto sections = crash::CLSFileReadSections(path_.c_str(), false);
  ASSERT_TRUE(sections);
  ASSERT_EQ(sections->size(), 2u);
  // Indexing goes section, key, array element, key, element; the second thread's second frame is
  // 2.
  EXPECT_EQ((*sections)[0]["threads"][1]["frames"][1].as_int(), 2);
}

TEST_F(RecordFileTest, BufferedWritesSplitAt999AndTheOffsetIsTheFileSize) {
  fs::remove(path_);
  { std::ofstream(path_) << "12345"; }  // append mode starts at the file's size
  CLSFile file;
  // The third argument selects append mode, so the offset starts at the five bytes already in the
  // file.
  ASSERT_TRUE(crash::CLSFileInit(&file, path_.c_str(), true));
  EXPECT_EQ(file.offset, 5u);
  const std::string data(2000, 'q');
  const std::uint64_t before = crash::CLSFileWriteCallCount();
  // 2000 bytes fill the buffer twice at 999 bytes each (two writes, 1998 bytes), and the last 2
  // stay in the buffer.
  ASSERT_TRUE(crash::CLSFileWriteRaw(&file, data.data(), data.size()));
  EXPECT_EQ(crash::CLSFileWriteCallCount() - before, 2u);
  EXPECT_EQ(file.fill, 2u);
  // The offset counts only bytes that were actually written: 5 + 1998, without the 2 still
  // buffered.
  EXPECT_EQ(file.offset, 5u + 1998u);
  std::uint64_t offset = 0;
  // Closing flushes the 2 buffered bytes, so the offset reported is 2005, the same as the file
  // size, and the descriptor is set to -1.
  ASSERT_TRUE(crash::CLSFileCloseWithOffset(&file, &offset));
  EXPECT_EQ(offset, 2005u);
  EXPECT_EQ(fs::file_size(path_), 2005u);
  EXPECT_EQ(file.fd, -1);
  // Truncating mode starts again at 0.
  ASSERT_TRUE(crash::CLSFileInitWithPathMode(&file, path_.c_str(), false, false));
  EXPECT_EQ(file.offset, 0u);
  ASSERT_TRUE(crash::CLSFileClose(&file));
  EXPECT_EQ(fs::file_size(path_), 0u);
}

// ---- the retry rule ----------------------------------------------------------------

std::vector<ssize_t> g_record_test_results;  // what the fake answers, in turn (then: everything)
// Index of the next answer in `g_record_test_results`; once it passes the end, each call reports
// the whole length as written.
std::size_t g_record_test_next = 0;
// Collects the bytes the fake accepted, capped at the length asked for, so an over-long answer
// adds only `length` bytes.
std::string g_record_test_seen;
ssize_t record_test_fake_write(int, const void* bytes, std::size_t length) {
  ssize_t r = static_cast<ssize_t>(length);
  if (g_record_test_next < g_record_test_results.size()) r = g_record_test_results[g_record_test_next++];
  if (r > 0) g_record_test_seen.append(static_cast<const char*>(bytes), std::min<std::size_t>(length, static_cast<std::size_t>(r)));
  return r;
}

TEST_F(RecordFileTest, RetryRuleThroughTheWriteFunction) {
  struct Case {
    const char* name;
    std::vector<ssize_t> results;
    bool ok;
    std::uint64_t calls;
  };
  // Each case lists the fake's answers in turn, whether the write should succeed and how many
  // calls it should take for 60 bytes.
  const Case cases[] = {
      {"all at once", {}, true, 1},
      {"partial then rest", {1, 1}, true, 3},
      {"zero", {0}, false, 1},
      {"negative", {-1}, false, 1},
      {"over-long", {100}, false, 1},
      {"49 partial writes then the rest", std::vector<ssize_t>(49, 1), true, 50},
      {"50 partial writes", std::vector<ssize_t>(50, 1), false, 50},
  };
  for (const Case& c : cases) {
    CLSFile file;
    // A fresh truncating, unbuffered handle per case, so the offset starts at 0 and every write
    // goes straight to the fake.
    ASSERT_TRUE(crash::CLSFileInitWithPathMode(&file, path_.c_str(), false, false));
    g_record_test_results = c.results;
    g_record_test_next = 0;
    g_record_test_seen.clear();
    crash::CLSFileSetWriteFunction(&record_test_fake_write);
    const std::string data(60, 'x');
    const std::uint64_t before = crash::CLSFileWriteCallCount();
    EXPECT_EQ(crash::CLSFileWriteRaw(&file, data.data(), data.size()), c.ok) << c.name;
    EXPECT_EQ(crash::CLSFileWriteCallCount() - before, c.calls) << c.name;
    EXPECT_EQ(file.offset, c.ok ? 60u : 0u) << c.name;  // grows only on success
    // The default write function is restored before closing, so closing does not use up the fake's
    // answers.
    crash::CLSFileSetWriteFunction(nullptr);
    ASSERT_TRUE(crash::CLSFileClose(&file));
  }
}

// ---- plain strings that would break their line ------------------------------------------

TEST_F(RecordFileTest, PlainStringsAreEscapedAndInvalidUtf8BecomesReplacement) {
  fs::remove(path_);
  CLSFile file;
  ASSERT_TRUE(crash::CLSFileInit(&file, path_.c_str(), false));
  const std::string name = "a\"b\n\\c\x01";
  // 0xff and 0xfe are not valid UTF-8; each is written as U+FFFD (EF BF BD).
  const std::string path = "/tmp/bad\xff\xfe-utf8";
  crash::CLSRecordBeginSection(&file, "thread_names");
  crash::CLSRecordBeginArray(&file);
  crash::CLSRecordAppendString(&file, name.c_str());
  crash::CLSRecordAppendString(&file, path.c_str());
  crash::CLSRecordEndArray(&file);
  crash::CLSRecordEndSection(&file);
  crash::CLSRecordBeginSection(&file, "load");
  crash::CLSRecordBeginObject(&file);
  crash::CLSRecordPutString(&file, "path", path.c_str());
  crash::CLSRecordPutUnsigned(&file, "base", 7);
  crash::CLSRecordEndObject(&file);
  crash::CLSRecordEndSection(&file);
  ASSERT_TRUE(crash::CLSFileClose(&file));
  EXPECT_EQ(platform::testing::read_file(path_),
            "{\"thread_names\":[\"a\\\"b\\n\\\\c\\u0001\",\"/tmp/bad\xEF\xBF\xBD\xEF\xBF\xBD-utf8\"]}\n"
            "{\"load\":{\"path\":\"/tmp/bad\xEF\xBF\xBD\xEF\xBF\xBD-utf8\",\"base\":7}}\n");
  auto sections = crash::CLSFileReadSections(path_.c_str(), false);
  ASSERT_TRUE(sections);
  ASSERT_EQ(sections->size(), 2u);
  // The escapes decode back to the original name, while the invalid bytes of the path stay
  // replaced when read back.
  EXPECT_EQ(*(*sections)[0]["thread_names"][0].string(), name);
  EXPECT_EQ(*(*sections)[1]["load"]["path"].string(), "/tmp/bad\xEF\xBF\xBD\xEF\xBF\xBD-utf8");
  EXPECT_EQ((*sections)[1]["load"]["base"].as_int(), 7);
}

// ---- reading ---------------------------------------------------------------------------

TEST_F(RecordFileTest, ReaderSkipsOnlyBrokenLines) {
  {
    std::ofstream out(path_, std::ios::binary);
    // Only lines that fail to parse as JSON are dropped; the others are kept in file order.
    out << "{\"a\":{\"n\":1}}\n"
        << "{\"b\":{\"n\":2\n"               // cut short
        << "{\"c\":\"\xff\"}\n"             // bad UTF-8
        << "\n"
        << "{\"d\":[1]}\n"
        << "{\"e\":{\"n\":5}}";             // no final newline
  }
  auto sections = crash::CLSFileReadSections(path_.c_str(), false);
  ASSERT_TRUE(sections);
  // a, d and e are kept; the cut-short line, the bad UTF-8 line and the empty line are skipped,
  // and the last line counts without a final newline.
  ASSERT_EQ(sections->size(), 3u);
  EXPECT_TRUE((*sections)[0].dict()->contains("a"));
  EXPECT_TRUE((*sections)[1].dict()->contains("d"));
  EXPECT_EQ((*sections)[2]["e"]["n"].as_int(), 5);

  // The transform replaces each section with its result, and a nullopt result drops the section,
  // so only a and e remain.
  auto transformed = crash::CLSFileReadSections(path_.c_str(), false, [](const Value& v) -> std::optional<Value> {
    if (v.dict()->contains("d")) return std::nullopt;
    return Value(static_cast<long long>(v.dict()->size()));
  });
  ASSERT_TRUE(transformed);
  EXPECT_EQ(transformed->size(), 2u);
}

TEST_F(RecordFileTest, UnreadableFilesAreDeletedOnlyWhenAsked) {
  // A null path gives no result, even when deletion is asked for.
  EXPECT_FALSE(crash::CLSFileReadSections(nullptr, true));
  EXPECT_FALSE(crash::CLSFileReadSections((dir_ / "missing").c_str(), true));
  // A folder where a file is expected cannot be read (tests run as root, so
  // permissions would not stop them).
  const fs::path folder = dir_ / "folder.clsrecord";
  fs::create_directories(folder);
  // Unreadable with deletion off: the folder is left in place.
  EXPECT_FALSE(crash::CLSFileReadSections(folder.c_str(), false));
  EXPECT_TRUE(fs::exists(folder));
  // A socket file cannot be opened for reading: it is deleted only when asked.
  const fs::path socket_path = dir_ / "socket.clsrecord";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address is zeroed and at most size minus one bytes are copied, so the path stays
  // terminated.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(sock);
  EXPECT_FALSE(crash::CLSFileReadSections(socket_path.c_str(), false));
  EXPECT_TRUE(fs::exists(socket_path));
  // With deletion on, the same unreadable file is removed.
  EXPECT_FALSE(crash::CLSFileReadSections(socket_path.c_str(), true));
  EXPECT_FALSE(fs::exists(socket_path));
  const fs::path empty = dir_ / "empty.clsrecord";
  { std::ofstream(empty).flush(); }
  // An empty file reads as an empty list rather than a failure, so it is not deleted even though
  // deletion was asked for.
  auto none = crash::CLSFileReadSections(empty.c_str(), true);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(fs::exists(empty));
}

TEST(RecordHexTest, DecodesUpToTheFirstBadPairOrZero) {
  struct Case {
    std::string hex;
    std::optional<std::string> expected;
  };
  // Decoding stops at the first pair that is not hex or decodes to zero, drops a lone last digit
  // and accepts either case; a result that is not valid UTF-8 gives nullopt.
  const Case cases[] = {
      {"616263", "abc"},
      {"61zz62", "a"},
      {"61", "a"},
      {"6", ""},
      {"", ""},
      {"41424", "AB"},
      {"4A4b", "JK"},
      {"610062", "a"},
      {"ff", std::nullopt},
      {"e282ac", "\xE2\x82\xAC"},
  };
  for (const Case& c : cases) EXPECT_EQ(crash::CLSHexStringToString(c.hex), c.expected) << c.hex;
  EXPECT_EQ(crash::CLSHexStringToString(static_cast<const char*>(nullptr)), std::nullopt);
}

TEST_F(RecordFileTest, NumbersStraightToADescriptor) {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // true writes hex and false decimal, so 255 becomes "ff" and 0 becomes "0"; no separators are
  // written, so the four numbers run together in the file.
  EXPECT_TRUE(crash::CLSFileWriteUnsignedToDescriptor(fd, 255, true));
  EXPECT_TRUE(crash::CLSFileWriteUnsignedToDescriptor(fd, 0, false));
  EXPECT_TRUE(crash::CLSFileWriteSignedToDescriptor(fd, INT64_MIN));
  EXPECT_TRUE(crash::CLSFileWriteSignedToDescriptor(fd, 42));
  ::close(fd);
  EXPECT_EQ(platform::testing::read_file(path_), "ff0-922337203685477580842");
}

TEST_F(RecordFileTest, OpenAndCloseFailures) {
  // A null handle or a null path fails before anything is opened.
  EXPECT_FALSE(crash::CLSFileInitWithPathMode(nullptr, path_.c_str(), true, false));
  CLSFile file;
  EXPECT_FALSE(crash::CLSFileInitWithPathMode(&file, nullptr, true, false));
  // Opening in a folder that does not exist fails and leaves the handle not open.
  EXPECT_FALSE(crash::CLSFileInit(&file, (dir_ / "no" / "such" / "folder").c_str(), false));
  EXPECT_FALSE(crash::CLSFileIsOpen(&file));
  EXPECT_FALSE(crash::CLSFileIsOpen(nullptr));
  EXPECT_FALSE(crash::CLSFileClose(reinterpret_cast<CLSFile*>(std::uintptr_t{16})));
  EXPECT_FALSE(crash::CLSFileClose(&file));  // never opened: close(-1) fails
}

}  // namespace
