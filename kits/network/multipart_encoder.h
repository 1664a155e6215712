#pragma once
// FABMultipartMimeStreamEncoder: writes a multipart/form-data body part by
// part to an output stream and counts the bytes the stream accepted, giving
// the body, its Content-Type (with the boundary) and its Content-Length.
//
// Threading: an encoder is used by one thread at a time, the one that calls
// encode(). Rejected parts and the first failed write (with the stream's
// error, when it has one) are logged with "[Divivi]" on the console whatever
// the debug setting; a failed write also marks the encoder failed(), which
// callers check before using the body.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/foundation/expected.h"
#include "platform/foundation/stream.h"
#include "platform/foundation/url.h"
#include "platform/foundation/value.h"
#include "platform/net/http.h"

namespace kits {

class FABMultipartMimeStreamEncoder {
 public:
  using Bytes = platform::foundation::Bytes;
  using Name = std::optional<std::string>;  // nullopt stands for nil

  // A null boundary is replaced by generateBoundary().
  static std::shared_ptr<FABMultipartMimeStreamEncoder> encoderWithStream(
      std::shared_ptr<platform::foundation::OutputStream> stream, std::optional<std::string> boundary);
  FABMultipartMimeStreamEncoder(std::shared_ptr<platform::foundation::OutputStream> stream,
                                std::optional<std::string> boundary);

  // beginEncoding, the block (which adds the parts), endEncoding.
  void encode(const std::function<void(FABMultipartMimeStreamEncoder&)>& block);
  // Length 0, the stream opened, the header written.
  void beginEncoding();
  // The footer written, the stream closed.
  void endEncoding();

  // A value part through the value's description text. nullopt (nil), the
  // null placeholder (a null Value) or an empty name: logged, left out.
  void addValue(const std::optional<platform::foundation::Value>& value, const Name& fieldName);
  // A file part; MIME type nullopt gives application/octet-stream without a
  // transfer-encoding line. Empty (or nil) data or an empty name: logged,
  // left out. The bytes are written as they are, never copied.
  void addFileData(std::span<const std::uint8_t> data, const Name& fileName, const Name& mimeType,
                   const Name& fieldName);
  // The whole file read, then addFileData; an unreadable file counts as empty.
  void addFile(const platform::foundation::Url& file, const Name& fileName, const Name& mimeType,
               const Name& fieldName);

  // One stream write; counted only when the stream accepted every byte.
  bool writeBytes(const std::uint8_t* bytes, std::size_t count);
  // Range by range, one write each; a short write stops the rest.
  void writeData(std::span<const std::uint8_t> data);
  void writeData(const std::vector<std::span<const std::uint8_t>>& ranges);

  Bytes headerData() const;
  Bytes footerData() const;
  std::string contentTypeHTTPHeaderValue() const;
  // length() in decimal.
  std::string contentLengthHTTPHeaderValue() const;

  std::uint64_t length() const { return length_; }
  void setLength(std::uint64_t length) { length_ = length; }
  const std::string& boundary() const { return boundary_; }
  void setBoundary(std::string boundary) { boundary_ = std::move(boundary); }
  const std::shared_ptr<platform::foundation::OutputStream>& outputStream() const { return outputStream_; }
  void setOutputStream(std::shared_ptr<platform::foundation::OutputStream> stream) { outputStream_ = std::move(stream); }
  // A stream write failed or fell short: the body and length() disagree.
  bool failed() const { return failed_; }

  // A new boundary encoded into memory: sets Content-Type, Content-Length and
  // the body of the request. False (the request left as it was) when a
  // write failed.
  static bool populateRequest(platform::net::Request& request,
                              const std::function<void(FABMultipartMimeStreamEncoder&)>& block);
  // "multipart/form-data; boundary=<boundary>".
  static std::string contentTypeHTTPHeaderValueWithBoundary(const std::string& boundary);
  // A fresh random UUID, upper-case.
  static std::string generateBoundary();

  // ---- written bodies ----
  // Whether the file is a regular file that ends with the footer of
  // `boundary`: a body whose writer reached endEncoding().
  static bool fileEndsWithFooter(const std::filesystem::path& path, const std::string& boundary);
  // Whether the file is a whole package named "<boundary>.multipartmime":
  // fileEndsWithFooter with the boundary its name carries.
  static bool isCompletePackageFile(const std::filesystem::path& path);
  // The first `limit` bytes of a regular file (fewer when it is shorter);
  // nullopt when it cannot be opened or is not a regular file.
  static std::optional<std::string> readHead(const std::filesystem::path& path, std::size_t limit);
  // The content of the first value part named `fieldName` within the first
  // `limit` bytes of the file; nullopt when there is none there.
  static std::optional<std::string> readValuePart(const std::filesystem::path& path, const std::string& fieldName,
                                                  std::size_t limit);
  // Packages are written under a hidden name beside their final one (no
  // listing of packages takes it) and moved into place once whole, so a
  // process that ends mid-write leaves nothing that could be sent.
  // The hidden name: "." before the package's file name.
  static std::filesystem::path writingPathForPackage(const std::filesystem::path& packaged);
  // Syncs the written body, then moves it to `packaged` (the body reaches the
  // disk before its name does). The move's error when it fails; the written
  // file is left for the caller to remove.
  static platform::foundation::Expected<void> moveWrittenPackageIntoPlace(const std::filesystem::path& writing,
                                                                          const std::filesystem::path& packaged);

 private:
  bool writeText(const std::string& text);
  // Marks the encoder failed; the first failure logs `line` with the
  // stream's error when it has one.
  void noteFailedWrite(const char* line);

  std::shared_ptr<platform::foundation::OutputStream> outputStream_;
  std::string boundary_;
  std::uint64_t length_ = 0;
  bool failed_ = false;
};

}  // namespace kits
