// FABMultipartMimeStreamEncoder.
#include "kits/network/multipart_encoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/console.h"
#include "platform/foundation/fd_io.h"
#include "platform/foundation/uuid.h"
#include "platform/os/file_manager.h"

namespace kits {

namespace fd = platform::foundation;

namespace {

// "%@" of a possibly nil string.
std::string multipartNameText(const FABMultipartMimeStreamEncoder::Name& name) { return name ? *name : "(null)"; }

// Both nullopt and an empty string are refused, so a part is written only with a non-empty name.
bool multipartNameUsable(const FABMultipartMimeStreamEncoder::Name& name) { return name && !name->empty(); }

}  // namespace

std::shared_ptr<FABMultipartMimeStreamEncoder> FABMultipartMimeStreamEncoder::encoderWithStream(
    std::shared_ptr<fd::OutputStream> stream, std::optional<std::string> boundary) {
  return std::make_shared<FABMultipartMimeStreamEncoder>(std::move(stream), std::move(boundary));
}

// A boundary is generated only when none is given; a given one is kept as it is.
FABMultipartMimeStreamEncoder::FABMultipartMimeStreamEncoder(std::shared_ptr<fd::OutputStream> stream,
                                                             std::optional<std::string> boundary)
    : outputStream_(std::move(stream)), boundary_(boundary ? std::move(*boundary) : generateBoundary()) {}

void FABMultipartMimeStreamEncoder::encode(const std::function<void(FABMultipartMimeStreamEncoder&)>& block) {
  beginEncoding();
  if (block) block(*this);
  endEncoding();
}

// Resetting length_ makes contentLengthHTTPHeaderValue count only this body, header included.
void FABMultipartMimeStreamEncoder::beginEncoding() {
  length_ = 0;
  if (outputStream_) outputStream_->open();
  writeData(headerData());
}

// The footer is still attempted after a failed write; noteFailedWrite logs only the first failure.
void FABMultipartMimeStreamEncoder::endEncoding() {
  writeData(footerData());
  if (outputStream_) outputStream_->close();
}

void FABMultipartMimeStreamEncoder::addValue(const std::optional<fd::Value>& value, const Name& fieldName) {
  if (!value || value->is_null() || !multipartNameUsable(fieldName)) {
    fd::console::log_line("[Divivi] name (" + multipartNameText(fieldName) + ") or value (" +
                          (value ? fd::describe(*value) : std::string("(null)")) + ") is invalid");
    return;
  }
  // The part is its boundary line, a disposition naming the field, a text/plain type, a blank
  // line, the value's description and a closing CRLF.
  writeText("--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + *fieldName +
            "\"\r\nContent-Type: text/plain\r\n\r\n" + fd::describe(*value) + "\r\n");
}

void FABMultipartMimeStreamEncoder::addFileData(std::span<const std::uint8_t> data, const Name& fileName,
                                                const Name& mimeType, const Name& fieldName) {
  // The length check comes first, so empty data is reported with the field name alone, even when
  // the names are also unusable.
  if (data.empty()) {
    fd::console::log_line("[Divivi] Unable to MIME encode data with zero length (" + multipartNameText(fieldName) + ")");
    return;
  }
  if (!multipartNameUsable(fieldName) || !multipartNameUsable(fileName)) {
    fd::console::log_line("[Divivi] name (" + multipartNameText(fieldName) + ") or fieldname (" +
                          multipartNameText(fileName) + ") is invalid");
    return;
  }
  std::string opening = "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + *fieldName +
                        "\"; filename=\"" + *fileName + "\"\r\n";
  if (mimeType) {
    opening += "Content-Type: " + *mimeType + "\r\nContent-Transfer-Encoding: binary\r\n\r\n";
  } else {
    opening += "Content-Type: application/octet-stream\r\n\r\n";
  }
  writeText(opening);
  writeData(data);
  // The CRLF after the bytes puts the next boundary, or the footer, on a line of its own.
  writeText("\r\n");
}

void FABMultipartMimeStreamEncoder::addFile(const fd::Url& file, const Name& fileName, const Name& mimeType,
                                            const Name& fieldName) {
  Bytes data;
  // A non-file URL or a failed read leaves data empty (a partial read is cleared), so addFileData
  // logs and skips the part.
  if (file.is_file_url() && fd::fd_io::read_file(file.file_path(), data) != 0) data.clear();
  addFileData(data, fileName, mimeType, fieldName);
}

bool FABMultipartMimeStreamEncoder::writeBytes(const std::uint8_t* bytes, std::size_t count) {
  const std::ptrdiff_t written =
      outputStream_ ? outputStream_->write(std::span<const std::uint8_t>(bytes, count)) : -1;
  // A negative result (a stream error or no stream) and a short write both fail; the bytes of a
  // short write reach the stream but are not counted, which failed() reports.
  if (written >= 0 && static_cast<std::size_t>(written) == count) {
    length_ += count;
    return true;
  }
  noteFailedWrite("[Divivi] Failed to write bytes to stream");
  return false;
}

void FABMultipartMimeStreamEncoder::writeData(std::span<const std::uint8_t> data) {
  writeData(std::vector<std::span<const std::uint8_t>>{data});
}

void FABMultipartMimeStreamEncoder::writeData(const std::vector<std::span<const std::uint8_t>>& ranges) {
  for (const auto& range : ranges) {
    const std::ptrdiff_t written = outputStream_ ? outputStream_->write(range) : -1;
    if (written >= 0 && static_cast<std::size_t>(written) == range.size()) {
      length_ += range.size();
      continue;
    }
    // Ranges after the failing one are never written.
    noteFailedWrite("[Divivi] Failed to write data to stream");
    return;
  }
}

void FABMultipartMimeStreamEncoder::noteFailedWrite(const char* line) {
  // The first failure says why; the writes after it fail for the same reason.
  if (failed_) return;
  // failed_ stays set for the encoder's life; populateRequest checks it.
  failed_ = true;
  std::string text = line;
  std::optional<fd::Error> error;
  if (outputStream_) error = outputStream_->error();
  if (error) text += ": " + error->localized_description();
  fd::console::log_line(text);
}

bool FABMultipartMimeStreamEncoder::writeText(const std::string& text) {
  return writeBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

FABMultipartMimeStreamEncoder::Bytes FABMultipartMimeStreamEncoder::headerData() const {
  return fd::to_bytes("MIME-Version: 1.0\r\n");
}

// The closing delimiter, the boundary with a trailing "--", is what fileEndsWithFooter looks for
// at the end of a file.
FABMultipartMimeStreamEncoder::Bytes FABMultipartMimeStreamEncoder::footerData() const {
  return fd::to_bytes("--" + boundary_ + "--\r\n");
}

std::string FABMultipartMimeStreamEncoder::contentTypeHTTPHeaderValue() const {
  return contentTypeHTTPHeaderValueWithBoundary(boundary_);
}

// After endEncoding this counts the header, parts and footer, as far as the stream accepted them.
std::string FABMultipartMimeStreamEncoder::contentLengthHTTPHeaderValue() const { return std::to_string(length_); }

bool FABMultipartMimeStreamEncoder::populateRequest(platform::net::Request& request,
                                                    const std::function<void(FABMultipartMimeStreamEncoder&)>& block) {
  // Each call gets a fresh boundary and memory stream, so the Content-Type set below matches this
  // body.
  FABMultipartMimeStreamEncoder encoder(fd::OutputStream::to_memory(), generateBoundary());
  encoder.encode(block);
  // Returning before any header is set leaves the request untouched on failure.
  if (encoder.failed()) return false;
  request.headers.set("Content-Type", encoder.contentTypeHTTPHeaderValue());
  request.headers.set("Content-Length", encoder.contentLengthHTTPHeaderValue());
  // This is read after endEncoding has closed the stream, so the footer is part of the body.
  request.body = encoder.outputStream()->memory_contents();
  return true;
}

std::string FABMultipartMimeStreamEncoder::contentTypeHTTPHeaderValueWithBoundary(const std::string& boundary) {
  return "multipart/form-data; boundary=" + boundary;
}

std::string FABMultipartMimeStreamEncoder::generateBoundary() { return fd::Uuid::random().string(); }

namespace {

// Up to `count` bytes at `offset` of an open regular file.
std::string multipartReadAt(int descriptor, std::size_t count, off_t offset) {
  // The buffer starts at full size and is trimmed to what was read.
  std::string bytes(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(descriptor, bytes.data() + done, count - done, offset + static_cast<off_t>(done));
    // End of file (0) or an error (-1, an interrupted call included) ends the loop with the bytes
    // read so far.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

// An open descriptor of a regular file (never a FIFO's writer wait), and its size.
int multipartOpenRegular(const std::filesystem::path& path, off_t& size) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (descriptor < 0) return -1;
  struct stat st {};
  // The type and size come from fstat on the open descriptor, the same file that later reads use.
  if (::fstat(descriptor, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(descriptor);
    return -1;
  }
  size = st.st_size;
  return descriptor;
}

}  // namespace

bool FABMultipartMimeStreamEncoder::fileEndsWithFooter(const std::filesystem::path& path, const std::string& boundary) {
  const std::string footer = "--" + boundary + "--\r\n";
  off_t size = 0;
  const int descriptor = multipartOpenRegular(path, size);
  if (descriptor < 0) return false;
  // A file shorter than the footer is refused without reading. With a 36-character UUID boundary
  // the footer is 42 bytes, and the file's last 42 bytes are compared.
  const bool whole = size >= static_cast<off_t>(footer.size()) &&
                     multipartReadAt(descriptor, footer.size(), size - static_cast<off_t>(footer.size())) == footer;
  ::close(descriptor);
  return whole;
}

bool FABMultipartMimeStreamEncoder::isCompletePackageFile(const std::filesystem::path& path) {
  // stem() drops the last extension: "X.multipartmime" gives boundary "X", while the hidden
  // ".X.multipartmime" gives ".X", whose footer a body written with boundary X does not end with,
  // so a file still under its writing name never counts as complete.
  const std::string boundary = path.stem().string();
  return !boundary.empty() && fileEndsWithFooter(path, boundary);
}

std::optional<std::string> FABMultipartMimeStreamEncoder::readHead(const std::filesystem::path& path, std::size_t limit) {
  off_t size = 0;
  const int descriptor = multipartOpenRegular(path, size);
  if (descriptor < 0) return std::nullopt;
  // At most limit bytes are read from the start; the size from fstat is not needed here.
  std::string head = multipartReadAt(descriptor, limit, 0);
  ::close(descriptor);
  return head;
}

std::filesystem::path FABMultipartMimeStreamEncoder::writingPathForPackage(const std::filesystem::path& packaged) {
  // "/d/X.multipartmime" becomes "/d/.X.multipartmime", in the same directory as the final name.
  return packaged.parent_path() / ("." + packaged.filename().string());
}

platform::foundation::Expected<void> FABMultipartMimeStreamEncoder::moveWrittenPackageIntoPlace(
    const std::filesystem::path& writing, const std::filesystem::path& packaged) {
  // When the written file cannot be opened, the sync is skipped and the move is still attempted;
  // the sync's result is not checked.
  const int descriptor = ::open(writing.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor >= 0) {
    (void)::fsync(descriptor);
    ::close(descriptor);
  }
  return platform::os::FileManager::shared().move_item(writing, packaged);
}

std::optional<std::string> FABMultipartMimeStreamEncoder::readValuePart(const std::filesystem::path& path,
                                                                      const std::string& fieldName, std::size_t limit) {
  const std::optional<std::string> read = readHead(path, limit);
  if (!read) return std::nullopt;
  const std::string& head = *read;
  // The part is found by its disposition and type lines alone, so any boundary matches; the first
  // such part in the head wins.
  const std::string opening =
      "Content-Disposition: form-data; name=\"" + fieldName + "\"\r\nContent-Type: text/plain\r\n\r\n";
  const std::size_t at = head.find(opening);
  if (at == std::string::npos) return std::nullopt;
  // The value runs to the next CRLF, which the writer puts after every value; a part cut off by
  // limit before that CRLF gives nullopt.
  const std::size_t start = at + opening.size();
  const std::size_t end = head.find("\r\n", start);
  if (end == std::string::npos) return std::nullopt;
  return head.substr(start, end - start);
}

}  // namespace kits
