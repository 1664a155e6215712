// Multipart body splitting and gunzip for tests.
#include "testing/fakes/multipart.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>

namespace testing::fakes {

namespace {

bool multipartIequals(std::string_view a, std::string_view b) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127; "content-TYPE" then
  // equals "Content-Type".
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> MultipartPart::header(std::string_view name) const {
  for (const auto& line : header_lines) {
    const auto colon = line.find(':');
    // A line without a colon is skipped; the name must equal the whole text before the first
    // colon.
    if (colon == std::string::npos || !multipartIequals(std::string_view(line).substr(0, colon), name)) continue;
    std::string value = line.substr(colon + 1);
    // Only leading spaces are removed: "Content-Type:  text/plain " gives "text/plain ", and a
    // value of only spaces gives "".
    const auto start = value.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : value.substr(start);
  }
  return std::nullopt;
}

std::optional<std::string> MultipartPart::disposition_parameter(std::string_view parameter) const {
  const auto disposition = header("Content-Disposition");
  if (!disposition) return std::nullopt;
  // Requiring "; " before the name keeps a search for "name" from hitting "filename": in
  // form-data; name="file"; filename="a.gz" they give file and a.gz. An unquoted value is not
  // found.
  const std::string key = "; " + std::string(parameter) + "=\"";
  const auto at = disposition->find(key);
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + key.size();
  const auto end = disposition->find('"', start);
  if (end == std::string::npos) return std::nullopt;
  return disposition->substr(start, end - start);
}

std::optional<MultipartBody> split_multipart(std::string_view body, std::string_view boundary) {
  if (boundary.empty()) return std::nullopt;
  const std::string delimiter = "--" + std::string(boundary);
  MultipartBody out;
  // The first boundary line starts the body or follows a CR LF.
  std::size_t at;
  if (body.substr(0, delimiter.size()) == delimiter) {
    at = 0;
  } else {
    at = body.find("\r\n" + delimiter);
    if (at == std::string_view::npos) return std::nullopt;
    at += 2;
  }
  out.preamble = std::string(body.substr(0, at));
  at += delimiter.size();
  const std::string next_delimiter = "\r\n" + delimiter;
  for (;;) {
    // Traced on "--B\r\nX: 1\r\n\r\nhi\r\n--B--\r\n": CR LF follows the first "--B", the headers
    // end at the blank line, the body "hi" runs to "\r\n--B", and "--\r\n" follows, so the
    // epilogue is empty. A closing "--B--" without CR LF fails the next check and gives nullopt.
    if (body.substr(at, 4) == "--\r\n") {
      out.epilogue = std::string(body.substr(at + 4));
      return out;
    }
    if (body.substr(at, 2) != "\r\n") return std::nullopt;
    at += 2;
    const auto head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string_view::npos) return std::nullopt;
    MultipartPart part;
    std::size_t line = at;
    while (line < head_end) {
      auto line_end = body.find("\r\n", line);
      if (line_end > head_end) line_end = head_end;
      part.header_lines.emplace_back(body.substr(line, line_end - line));
      line = line_end + 2;
    }
    const auto data_start = head_end + 4;
    // A part's body ends at the first CR LF and delimiter after its headers, so a body containing
    // that sequence is cut there.
    const auto data_end = body.find(next_delimiter, data_start);
    if (data_end == std::string_view::npos) return std::nullopt;
    part.body = std::string(body.substr(data_start, data_end - data_start));
    out.parts.push_back(std::move(part));
    at = data_end + next_delimiter.size();
  }
}

std::string multipart_boundary(std::string_view content_type) {
  static constexpr std::string_view key = "boundary=";
  const auto at = content_type.find(key);
  if (at == std::string_view::npos) return "";
  auto value = content_type.substr(at + key.size());
  // "multipart/form-data; boundary=\"abc\"; charset=x" yields abc: the value is cut at the next
  // ';' and one pair of surrounding quotes removed. The key is matched case-sensitively.
  value = value.substr(0, value.find(';'));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return std::string(value);
}

std::optional<std::string> gunzip(std::string_view data) {
  constexpr std::size_t limit = 256u << 20;
  z_stream stream{};
  // 16 + MAX_WBITS makes zlib accept only a gzip wrapper, which is why zlib and raw streams fail.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[65536];
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    result = inflate(&stream, Z_NO_FLUSH);
    if (result != Z_OK && result != Z_STREAM_END) break;
    out.append(chunk, sizeof chunk - stream.avail_out);
    if (out.size() > limit) break;
    // Z_OK with all input consumed and output space left means the stream wants more bytes than
    // were given; leaving with result still Z_OK makes the check below return nullopt.
    if (result == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) break;  // cut short
  }
  inflateEnd(&stream);
  // Input left after Z_STREAM_END means bytes followed the member; stopping at the 256 MiB limit
  // mid-stream leaves result at Z_OK and also ends as nullopt.
  if (result != Z_STREAM_END || stream.avail_in != 0) return std::nullopt;
  return out;
}

}  // namespace testing::fakes
