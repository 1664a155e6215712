#pragma once
// Splitting recorded multipart/form-data bodies back into their parts, with
// header lines in order and exact bytes, and a gunzip helper for the parts
// that carry compressed payloads. Pure functions; any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing::fakes {

struct MultipartPart {
  std::vector<std::string> header_lines;  // "Name: value", in order
  std::string body;                       // the exact bytes between the blank line and CR LF --boundary

  // The first value of the header (case-insensitive name); nullopt when absent.
  std::optional<std::string> header(std::string_view name) const;
  // The quoted parameter of Content-Disposition ("name", "filename"); nullopt when absent.
  std::optional<std::string> disposition_parameter(std::string_view parameter) const;
};

struct MultipartBody {
  std::string preamble;  // the bytes before the first boundary line
  std::vector<MultipartPart> parts;
  std::string epilogue;  // the bytes after the closing boundary line
};

// nullopt when the body does not hold the parts and a closing "--boundary--"
// line in the expected form.
std::optional<MultipartBody> split_multipart(std::string_view body, std::string_view boundary);
// The boundary parameter of a "multipart/form-data; boundary=..." value; "" when absent.
std::string multipart_boundary(std::string_view content_type);
// The one gzip member `data` holds, inflated (windowBits 31: gzip only);
// nullopt for a zlib or raw stream, one cut short or followed by other bytes,
// or one inflating past 256 MiB.
std::optional<std::string> gunzip(std::string_view data);

}  // namespace testing::fakes
