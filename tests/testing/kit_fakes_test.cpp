// The raw request-head recorder over a real socket with libcurl, and the
// multipart splitter and gunzip helper on hand-made bodies.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "curl_client.h"
#include "testing/fakes/multipart.h"
#include "testing/fakes/raw_head_recorder.h"

namespace testing::fakes::test {
namespace {

using namespace std::chrono_literals;

// The recorder plays queued sequence replies before its default reply, and it records each request
// head's lines as libcurl sent them.
TEST(RawHeadRecorderTest, RecordsLinesAsSentAndPlaysTheReplies) {
  RawHeadRecorder recorder;
  recorder.set_reply({.status = 201, .reason = "Created", .headers = {{"X-Answer", "later"}}, .body = "done"});
  // This single 503 reply is queued, so the first fetch gets it and the second falls back to the
  // 201 set above.
  recorder.set_reply_sequence({{.status = 503, .reason = "Busy", .headers = {{"Retry-After", "5"}}, .body = ""}});
  // The client reaches the recorder through the host map it returns for this name, which is why
  // the URL's host can be made up.
  CurlClient client("http://kits.example.net", recorder.host_map("kits.example.net"), "");
  Call call{.method = "POST", .path = "/a/b?x=1", .body = "payload",
            .headers = {"Zeta: last-alphabetically", "Alpha: first", "X-Mixed-Case: Value"}};
  const auto first = client.fetch(call);
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.header("Retry-After"), "5");
  // The queued reply lists no Connection header, so the recorder adds this one itself.
  EXPECT_EQ(first.header("Connection"), "close");
  const auto second = client.fetch(call);
  EXPECT_EQ(second.status, 201);
  EXPECT_EQ(second.body, "done");
  EXPECT_EQ(second.header("X-Answer"), "later");

  // The wait bounds how long the test blocks while the recorder's count catches up with the two
  // finished fetches.
  ASSERT_TRUE(recorder.wait_for([&] { return recorder.count() == 2; }, 30s));
  // Entry 0 is the first request, which drew the 503; both fetches sent the same call.
  const auto request = recorder.requests()[0];
  EXPECT_EQ(request.request_line, "POST /a/b?x=1 HTTP/1.1");
  EXPECT_EQ(request.method(), "POST");
  EXPECT_EQ(request.target(), "/a/b?x=1");
  EXPECT_EQ(request.body, "payload");
  EXPECT_FALSE(request.chunked);
  EXPECT_EQ(request.header("host"), "kits.example.net");
  // The test's own headers keep their order and spelling.
  std::vector<std::string> own;
  for (const auto& line : request.header_lines) {
    // An rfind from position 0 is a starts-with test, so only the three header lines the test set
    // are picked out, in the order they were sent.
    if (line.rfind("Zeta", 0) == 0 || line.rfind("Alpha", 0) == 0 || line.rfind("X-Mixed", 0) == 0) own.push_back(line);
  }
  EXPECT_EQ(own, (std::vector<std::string>{"Zeta: last-alphabetically", "Alpha: first", "X-Mixed-Case: Value"}));
}

TEST(RawHeadRecorderTest, DechunksAChunkedBody) {
  RawHeadRecorder recorder;
  CurlClient client("http://kits.example.net", recorder.host_map("kits.example.net"), "");
  // A 100000-byte body is large enough that de-chunking has to join many chunks back together.
  const std::string body(100000, 'z');
  const auto reply = client.fetch({.method = "PUT", .path = "/c", .body = body, .headers = {"Transfer-Encoding: chunked"}});
  EXPECT_EQ(reply.status, 200);
  // The count is asserted right after the fetch, without a wait.
  ASSERT_EQ(recorder.count(), 1u);
  EXPECT_TRUE(recorder.requests()[0].chunked);
  EXPECT_EQ(recorder.requests()[0].body, body);
  // Stopping twice must be harmless.
  recorder.stop();
  recorder.stop();
}

TEST(MultipartSplitTest, GivesThePartsBackWithHeaderLinesAndExactBytes) {
  // The literal has eight characters, and the length 9 also takes its trailing NUL; the embedded
  // CRLF followed by "--C" looks like a delimiter for a different boundary and must stay inside
  // the part.
  const std::string binary("\x00\x01\r\n--C\x7f", 9);
  const std::string body =
      "MIME-Version: 1.0\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"a\"\r\nContent-Type: text/plain\r\n\r\n5\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.bin\"\r\nContent-Type: application/x\r\n"
      "Content-Transfer-Encoding: binary\r\n\r\n" +
      binary + "\r\n--B--\r\n";
  // The split takes the boundary without its leading dashes and locates each "--B" delimiter line
  // in the body.
  const auto split = split_multipart(body, "B");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->preamble, "MIME-Version: 1.0\r\n");
  ASSERT_EQ(split->parts.size(), 2u);
  EXPECT_EQ(split->parts[0].header_lines,
            (std::vector<std::string>{"Content-Disposition: form-data; name=\"a\"", "Content-Type: text/plain"}));
  EXPECT_EQ(split->parts[0].body, "5");
  EXPECT_EQ(split->parts[0].disposition_parameter("name"), "a");
  EXPECT_FALSE(split->parts[0].disposition_parameter("filename"));
  EXPECT_EQ(split->parts[1].disposition_parameter("filename"), "x.bin");
  EXPECT_EQ(split->parts[1].header("content-transfer-encoding"), "binary");
  EXPECT_EQ(split->parts[1].body, binary);
  // The CRLF after the closing "--B--" line belongs to that line, so nothing is left over as an
  // epilogue.
  EXPECT_EQ(split->epilogue, "");

  // A closing delimiter with no part before it still counts as a valid, empty split.
  const auto empty = split_multipart("MIME-Version: 1.0\r\n--B--\r\n", "B");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->parts.empty());
  // A part whose header lines are never ended by a blank line is refused.
  EXPECT_FALSE(split_multipart("MIME-Version: 1.0\r\n--B\r\nno blank line", "B"));
  EXPECT_FALSE(split_multipart(body.substr(0, body.size() - 4), "B"));  // no closing line
  // An empty boundary is refused outright instead of being matched everywhere.
  EXPECT_FALSE(split_multipart(body, ""));
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=ABC-1"), "ABC-1");
  // Quotes around the boundary are removed, and the value ends at the next semicolon.
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=\"q\"; x=y"), "q");
  EXPECT_EQ(multipart_boundary("text/plain"), "");
}

// The gzip input is built in the test with zlib, so gunzip is checked against a known original.
TEST(MultipartSplitTest, GunzipInflatesGzipAndRefusesDamage) {
  const std::string text(5000, 'k');
  z_stream z{};
  // Adding 16 to MAX_WBITS makes deflate write a gzip header and trailer instead of a zlib
  // wrapper.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The 32 extra bytes leave room for the gzip header and trailer, which are larger than the zlib
  // wrapper that compressBound allows for.
  std::string packed(compressBound(static_cast<uLong>(text.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(packed.data());
  z.avail_out = static_cast<uInt>(packed.size());
  // The output buffer is large enough that one Z_FINISH call finishes the whole stream.
  deflate(&z, Z_FINISH);
  // The buffer is cut down to the bytes deflate actually wrote.
  packed.resize(z.total_out);
  deflateEnd(&z);
  EXPECT_EQ(gunzip(packed), text);
  // Half a stream has no trailer, so gunzip must report failure, not partial text.
  EXPECT_FALSE(gunzip(packed.substr(0, packed.size() / 2)));
  EXPECT_FALSE(gunzip("not gzip at all"));
  // Bytes after a complete gzip member are refused too.
  EXPECT_FALSE(gunzip(packed + "tail"));
  // A zlib stream of the same text is not a gzip member.
  std::string zlib(compressBound(static_cast<uLong>(text.size())), '\0');
  uLongf zlib_size = static_cast<uLongf>(zlib.size());
  // compress writes the zlib format, which has the same deflate data but a different wrapper.
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(zlib.data()), &zlib_size, reinterpret_cast<const Bytef*>(text.data()),
                     static_cast<uLong>(text.size())),
            Z_OK);
  zlib.resize(zlib_size);
  EXPECT_FALSE(gunzip(zlib));
}

}  // namespace
}  // namespace testing::fakes::test
