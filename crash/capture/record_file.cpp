// The record file writer (unbuffered and buffered), its encodings and the
// reader of later launches.
#include "crash/capture/record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "crash/capture/context.h"
#include "crash/capture/utilities.h"
#include "platform/foundation/json.h"
#include "platform/foundation/utf8_check.h"

namespace crash {

namespace {

namespace json = platform::foundation::json;

// Every sync in this file loads this pointer with acquire ordering and CLSFileSetSyncFunction
// stores it with release ordering, so a replacement set on one thread is seen by a sync on
// another.
std::atomic<CLSFileSyncFunction> g_recordSyncFunction{&::fsync};

// Indexed by a nibble for hex output; the first ten entries also serve as the decimal digits.
constexpr char kRecordHexDigits[] = "0123456789abcdef";

// The description lookup can give null for an unknown error number, so a fixed text keeps the
// log's format argument non-null.
const char* record_error_text(int err) {
  const char* text = ::strerrordesc_np(err);
  return text ? text : "Unknown error";
}

// Length of the valid UTF-8 sequence at `p` (at most `n` bytes), 0 when invalid.
std::size_t record_utf8_sequence(const unsigned char* p, std::size_t n) {
  // Reads p[0] unconditionally, so callers must pass n ≥ 1; both callers only call with i <
  // length.
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  std::size_t len;
  char32_t cp;
  if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F;
  else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F;
  else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07;
  else return 0;
  // A lead byte whose sequence runs past the end of the text counts as invalid, not as a short
  // sequence.
  if (len > n) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  // The smallest code point each length may encode, indexed by length. For example C0 80 decodes
  // to 0, below 0x80, and is rejected as overlong; ED A0 80 decodes to 0xD800 and is rejected as a
  // surrogate.
  static constexpr char32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinForLength[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Lets record_write_quoted choose between copying the text as is and the byte-by-byte escaping
// path. It stops at the first byte that needs escaping or the first invalid sequence.
bool record_needs_escaping(const char* text, std::size_t length) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  for (std::size_t i = 0; i < length;) {
    if (p[i] == '"' || p[i] == '\\' || p[i] < 0x20) return true;
    const std::size_t seq = record_utf8_sequence(p + i, length - i);
    if (seq == 0) return true;
    i += seq;
  }
  return false;
}

// The escaped text, collected in a 32-byte scratch area written as it fills.
bool record_write_escaped(CLSFile* file, const char* text, std::size_t length) {
  // No piece is longer than 6 bytes, so a piece always fits once the scratch area has been written
  // out and emptied.
  char scratch[32];
  std::size_t used = 0;
  bool ok = true;
  auto put = [&](const char* bytes, std::size_t n) {
    if (used + n > sizeof scratch) {
      // The write comes before `&& ok` so it still happens after an earlier failure; the failure
      // is kept, but the rest of the text is still written.
      ok = CLSFileWriteRaw(file, scratch, used) && ok;
      used = 0;
    }
    std::memcpy(scratch + used, bytes, n);
    used += n;
  };
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  for (std::size_t i = 0; i < length;) {
    const unsigned char c = p[i];
    if (c == '"' || c == '\\') {
      const char esc[2] = {'\\', static_cast<char>(c)};
      put(esc, 2);
      ++i;
    } else if (c < 0x20) {
      char esc[6] = {'\\', 'u', '0', '0', kRecordHexDigits[c >> 4], kRecordHexDigits[c & 0xF]};
      std::size_t n = 6;
      const char* shortForm = nullptr;
      switch (c) {
        case '\n': shortForm = "\\n"; break;
        case '\r': shortForm = "\\r"; break;
        case '\t': shortForm = "\\t"; break;
        case '\b': shortForm = "\\b"; break;
        case '\f': shortForm = "\\f"; break;
        default: break;
      }
      if (shortForm) {
        std::memcpy(esc, shortForm, 2);
        n = 2;
      }
      put(esc, n);
      ++i;
    } else {
      const std::size_t seq = record_utf8_sequence(p + i, length - i);
      if (seq == 0) {
        // Each invalid byte becomes its own U+FFFD. For example, a cut-off E2 82 at the end of the
        // text gives two replacements: E2 needs three bytes and only two are left, and 82 is not a
        // lead byte.
        put("\xEF\xBF\xBD", 3);
        ++i;
      } else {
        put(text + i, seq);
        i += seq;
      }
    }
  }
  if (used) ok = CLSFileWriteRaw(file, scratch, used) && ok;
  return ok;
}

// A quoted key (suffix ":") or plain string (no suffix). Short texts go out in
// one request, longer ones in three.
bool record_write_quoted(CLSFile* file, const char* text, std::size_t length, bool keySuffix) {
  // Text that needs escaping always takes the multi-request path, whatever its length.
  if (record_needs_escaping(text, length)) {
    bool ok = CLSFileWriteRaw(file, "\"", 1);
    ok = record_write_escaped(file, text, length) && ok;
    return CLSFileWriteRaw(file, keySuffix ? "\":" : "\"", keySuffix ? 2 : 1) && ok;
  }
  // These limits keep the one-request form within the 16-byte scratch area. A key of up to 11
  // bytes needs 11 plus 3 bytes, and a plain string of up to 12 bytes needs 12 plus 2 bytes, so at
  // most 14 bytes are used.
  const std::size_t limit = keySuffix ? 12 : 13;
  if (length < limit) {
    char scratch[16];
    std::size_t n = 0;
    scratch[n++] = '"';
    std::memcpy(scratch + n, text, length);
    n += length;
    scratch[n++] = '"';
    if (keySuffix) scratch[n++] = ':';
    return CLSFileWriteRaw(file, scratch, n);
  }
  // Longer unescaped text is written straight from the caller's memory without a copy.
  bool ok = CLSFileWriteRaw(file, "\"", 1);
  ok = CLSFileWriteRaw(file, text, length) && ok;
  return CLSFileWriteRaw(file, keySuffix ? "\":" : "\"", keySuffix ? 2 : 1) && ok;
}

// Digits from the least significant end into a zero-filled 21-byte scratch
// area, written in one request. Returns the digit run's start.
std::size_t record_format_unsigned(std::uint64_t value, bool hex, char (&scratch)[21]) {
  // The last byte stays zero and digits fill backwards from index 19. For example 255 in hex gives
  // "ff" at 18 and 19 and returns 18, so the caller writes 20 − 18 = 2 bytes. The do-while loop
  // writes "0" for zero, and the largest 64-bit value needs exactly 20 decimal digits.
  std::memset(scratch, 0, sizeof scratch);
  const unsigned base = hex ? 16 : 10;
  std::size_t pos = sizeof scratch - 1;
  do {
    scratch[--pos] = kRecordHexDigits[value % base];
    value /= base;
  } while (value != 0 && pos > 0);
  return pos;
}

bool record_write_unsigned_value(CLSFile* file, std::uint64_t value) {
  char scratch[21];
  const std::size_t pos = record_format_unsigned(value, false, scratch);
  return CLSFileWriteRaw(file, scratch + pos, sizeof scratch - 1 - pos);
}

bool record_write_signed_value(CLSFile* file, std::int64_t value) {
  if (value < 0) {
    const bool ok = CLSFileWriteRaw(file, "-", 1);
    // Subtracting in unsigned arithmetic gives the magnitude even for INT64_MIN, which becomes
    // 9223372036854775808.
    return record_write_unsigned_value(file, 0 - static_cast<std::uint64_t>(value)) && ok;
  }
  return record_write_unsigned_value(file, static_cast<std::uint64_t>(value));
}

// Each byte adds two digits, so the even 32-byte area becomes exactly full after 16 bytes. A
// length of zero writes two quotes.
bool record_write_hex_value(CLSFile* file, const void* bytes, std::size_t length) {
  bool ok = CLSFileWriteRaw(file, "\"", 1);
  char scratch[32];
  std::size_t used = 0;
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (std::size_t i = 0; i < length; ++i) {
    scratch[used++] = kRecordHexDigits[p[i] >> 4];
    scratch[used++] = kRecordHexDigits[p[i] & 0xF];
    if (used == sizeof scratch) {
      ok = CLSFileWriteRaw(file, scratch, used) && ok;
      used = 0;
    }
  }
  if (used) ok = CLSFileWriteRaw(file, scratch, used) && ok;
  return CLSFileWriteRaw(file, "\"", 1) && ok;
}

bool record_write_comma_if_needed(CLSFile* file) {
  if (!file->needs_comma) return true;
  return CLSFileWriteRaw(file, ",", 1);
}

// The comma goes before an object or array that follows a sibling. Clearing the flag keeps the
// first member inside it from getting a comma.
bool record_open(CLSFile* file, const char* bracket) {
  bool ok = record_write_comma_if_needed(file);
  ok = CLSFileWriteRaw(file, bracket, 1) && ok;
  ++file->depth;
  file->needs_comma = false;
  return ok;
}

// Depth never goes below zero. While the writer is still nested, a following sibling needs a
// comma. Back at depth 0 the flag is cleared, so the next section starts its line without one.
bool record_close(CLSFile* file, const char* bracket) {
  const bool ok = CLSFileWriteRaw(file, bracket, 1);
  if (file->depth > 0) --file->depth;
  file->needs_comma = file->depth != 0;
  return ok;
}

// An array element: "," first when needed, the flag set after.
template <class Write>
bool record_append(CLSFile* file, Write&& write) {
  // record_put and record_append both set the flag after the value, so the next member or element
  // is preceded by a comma.
  bool ok = record_write_comma_if_needed(file);
  ok = write() && ok;
  file->needs_comma = true;
  return ok;
}

template <class Write>
bool record_put(CLSFile* file, const char* key, Write&& write) {
  // The key writes any needed comma itself and clears the flag, so the value is not preceded by a
  // second comma.
  bool ok = CLSRecordWriteKey(file, key);
  ok = write() && ok;
  file->needs_comma = true;
  return ok;
}

}  // namespace

// ---- syncing (the write road is the context's) ------------------------------------------------------------

void CLSFileSetSyncFunction(CLSFileSyncFunction function) {
  // A null argument restores ::fsync.
  g_recordSyncFunction.store(function ? function : &::fsync, std::memory_order_release);
}

bool CLSFileSync(CLSFile* file) {
  // Flushing first makes the buffered bytes reach the descriptor before it is synced.
  if (!CLSFileIsOpen(file) || !CLSFileFlush(file)) return false;
  return g_recordSyncFunction.load(std::memory_order_acquire)(file->fd) == 0;
}

bool CLSFileSyncFolder(const char* path) {
  if (!path) return false;
  // O_DIRECTORY makes the open fail when the path is not a folder.
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = g_recordSyncFunction.load(std::memory_order_acquire)(fd) == 0;
  ::close(fd);
  return ok;
}

// ---- handle ------------------------------------------------------------------

bool CLSFileInitWithPathMode(CLSFile* file, const char* path, bool append, bool buffered) {
  if (!file) {
    CLSSDKLogWarn("Error: file is null\n");
    return false;
  }
  if (!path) {
    CLSSDKLogWarn("Error: file descriptor invalid\n");
    return false;
  }
  // Linux has no data-protection classes: the file stays readable at all times.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  const int fd = ::open(path, flags, 0644);
  if (fd < 0) {
    CLSSDKLogWarn("Error: Unable to open file %s\n", record_error_text(errno));
    CLSSDKLogWarn("Error: file descriptor invalid\n");
    return false;
  }
  file->fd = fd;
  file->depth = 0;
  file->needs_comma = false;
  file->fill = 0;
  file->offset = 0;
  file->buffered = buffered;
  file->buffer = nullptr;
  file->capacity = 0;
  // When the allocation fails, the handle silently falls back to unbuffered writes; this is not
  // reported as an error.
  if (buffered) {
    file->buffer = static_cast<char*>(std::malloc(kCLSFileBufferSize));
    if (!file->buffer) file->buffered = false;
  }
  // In append mode `offset` starts at the current file size, so it tracks the file position of the
  // next byte. If fstat fails, the count starts from zero.
  if (append) {
    struct stat st;
    if (::fstat(fd, &st) == 0) file->offset += static_cast<std::uint64_t>(st.st_size);
  }
  return true;
}

bool CLSFileInit(CLSFile* file, const char* path, bool buffered) {
  return CLSFileInitWithPathMode(file, path, true, buffered);
}

bool CLSFileIsOpen(const CLSFile* file) { return CLSIsValidPointer(file) && file->fd >= 0; }

bool CLSFileFlush(CLSFile* file) {
  // `fill` is reset even when the write fails, so those bytes are dropped and `offset` does not
  // count them.
  if (!file->buffered || !file->buffer) return true;
  if (file->fill == 0) return true;
  const bool ok = CLSFileWriteWithRetry(file->fd, file->buffer, file->fill);
  if (ok) file->offset += file->fill;
  file->fill = 0;
  return ok;
}

bool CLSFileWriteRaw(CLSFile* file, const void* bytes, std::size_t length) {
  const auto* p = static_cast<const char*>(bytes);
  // One byte of the buffer is always kept spare, so the data can be followed by a zero terminator.
  // For example, with capacity 16, fill 10 and length 10: 5 bytes are taken, the full 15 are
  // flushed, and the remaining 5 go into the emptied buffer. A `capacity` of 0 means
  // kCLSFileBufferSize.
  if (file->buffered && file->buffer) {
    const std::size_t capacity = file->capacity != 0 ? file->capacity : kCLSFileBufferSize;
    while (true) {
      if (file->fill + length < capacity) {
        std::memcpy(file->buffer + file->fill, p, length);
        file->fill += length;
        file->buffer[file->fill] = '\0';
        return true;
      }
      const std::size_t take = capacity - 1 - file->fill;
      std::memcpy(file->buffer + file->fill, p, take);
      file->fill += take;
      if (!CLSFileFlush(file)) return false;
      p += take;
      length -= take;
    }
  }
  const bool ok = CLSFileWriteWithRetry(file->fd, p, length);
  if (ok) file->offset += length;
  return ok;
}

bool CLSFileCloseWithOffset(CLSFile* file, std::uint64_t* final_offset) {
  if (!CLSIsValidPointer(file)) return false;
  if (file->buffered && file->buffer) {
    // The flush result is not checked, so the close can still succeed after buffered bytes were
    // lost.
    if (file->fill != 0) CLSFileFlush(file);
    std::free(file->buffer);
    file->buffer = nullptr;
  }
  if (final_offset) *final_offset = file->offset;
  // When close fails, the function returns before the handle is reset.
  if (::close(file->fd) != 0) {
    CLSSDKLogWarn("Error: Unable to close file %s\n", record_error_text(errno));
    return false;
  }
  *file = CLSFile{};
  return true;
}

bool CLSFileClose(CLSFile* file) { return CLSFileCloseWithOffset(file, nullptr); }

// ---- structure ---------------------------------------------------------------

bool CLSRecordBeginSection(CLSFile* file, const char* name) {
  // For example, at depth 0 this writes {"threads": and CLSRecordEndSection later writes } and a
  // newline, which gives the one-object-per-line layout the reader splits on.
  const bool ok = record_open(file, "{");
  return CLSRecordWriteKey(file, name) && ok;
}

bool CLSRecordEndSection(CLSFile* file) {
  const bool ok = record_close(file, "}");
  return CLSFileWriteRaw(file, "\n", 1) && ok;
}

bool CLSRecordBeginObject(CLSFile* file) { return record_open(file, "{"); }
bool CLSRecordEndObject(CLSFile* file) { return record_close(file, "}"); }
bool CLSRecordBeginArray(CLSFile* file) { return record_open(file, "["); }
bool CLSRecordEndArray(CLSFile* file) { return record_close(file, "]"); }

bool CLSRecordWriteKey(CLSFile* file, const char* name) {
  const bool ok = record_write_comma_if_needed(file);
  file->needs_comma = false;
  // A null name is written as an empty key.
  const char* text = name ? name : "";
  return record_write_quoted(file, text, std::strlen(text), true) && ok;
}

// ---- members and elements ----------------------------------------------------

bool CLSRecordPutUnsigned(CLSFile* file, const char* key, std::uint64_t value) {
  return record_put(file, key, [&] { return record_write_unsigned_value(file, value); });
}

bool CLSRecordPutSigned(CLSFile* file, const char* key, std::int64_t value) {
  return record_put(file, key, [&] { return record_write_signed_value(file, value); });
}

bool CLSRecordPutString(CLSFile* file, const char* key, const char* text) {
  return record_put(file, key, [&] {
    return text ? record_write_quoted(file, text, std::strlen(text), false) : CLSFileWriteRaw(file, "null", 4);
  });
}

bool CLSRecordPutObjectString(CLSFile* file, const char* key, const std::optional<std::string>& text) {
  // An absent or empty text writes nothing at all, neither the key nor a comma.
  if (!text || text->empty()) return true;
  return record_put(file, key, [&] { return record_write_quoted(file, text->data(), text->size(), false); });
}

bool CLSRecordPutHexString(CLSFile* file, const char* key, const char* text) {
  return record_put(file, key, [&] {
    return text ? record_write_hex_value(file, text, std::strlen(text)) : CLSFileWriteRaw(file, "null", 4);
  });
}

bool CLSRecordPutHexBytes(CLSFile* file, const char* key, const void* bytes, std::size_t length) {
  return record_put(file, key, [&] {
    return bytes ? record_write_hex_value(file, bytes, length) : CLSFileWriteRaw(file, "null", 4);
  });
}

bool CLSRecordPutBool(CLSFile* file, const char* key, bool value) {
  return record_put(file, key, [&] { return value ? CLSFileWriteRaw(file, "true", 4) : CLSFileWriteRaw(file, "false", 5); });
}

bool CLSRecordAppendUnsigned(CLSFile* file, std::uint64_t value) {
  return record_append(file, [&] { return record_write_unsigned_value(file, value); });
}

bool CLSRecordAppendString(CLSFile* file, const char* text) {
  return record_append(file, [&] {
    return text ? record_write_quoted(file, text, std::strlen(text), false) : CLSFileWriteRaw(file, "null", 4);
  });
}

bool CLSRecordAppendHexString(CLSFile* file, const char* text) {
  return record_append(file, [&] {
    return text ? record_write_hex_value(file, text, std::strlen(text)) : CLSFileWriteRaw(file, "null", 4);
  });
}

// These writers bypass CLSFile: there is no buffer, no offset tracking and no comma handling.
bool CLSFileWriteUnsignedToDescriptor(int fd, std::uint64_t value, bool hex) {
  char scratch[21];
  const std::size_t pos = record_format_unsigned(value, hex, scratch);
  return CLSFileWriteWithRetry(fd, scratch + pos, sizeof scratch - 1 - pos);
}

bool CLSFileWriteSignedToDescriptor(int fd, std::int64_t value) {
  if (value < 0) {
    if (!CLSFileWriteWithRetry(fd, "-", 1)) return false;
    return CLSFileWriteUnsignedToDescriptor(fd, 0 - static_cast<std::uint64_t>(value), false);
  }
  return CLSFileWriteUnsignedToDescriptor(fd, static_cast<std::uint64_t>(value), false);
}

// ---- reading -----------------------------------------------------------------

std::optional<platform::foundation::Array> CLSFileReadSections(const char* path, bool delete_when_unreadable,
                                                               const CLSFileSectionTransform& transform) {
  // The path is checked through CLSIsValidPointer before it is opened.
  if (!CLSIsValidPointer(path)) {
    CLSSDKLogError("Error: input path is invalid\n");
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes;
  bool readable = false;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st;
    // Anything that is not a regular file, and any read error other than EINTR, counts as
    // unreadable. Such a file is deleted as well when deletion was asked for.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      readable = true;
      std::uint8_t chunk[16384];
      while (true) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
          if (errno == EINTR) continue;
          readable = false;
          break;
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
      }
    }
    ::close(fd);
  }
  if (!readable) {
    if (delete_when_unreadable) ::unlink(path);
    CLSSDKLogWarn("Unable to read file %s\n", path);
    return std::nullopt;
  }
  platform::foundation::Array result;
  std::size_t start = 0;
  // Splits on '\n'. A last line without a newline is still parsed, and empty lines are skipped, so
  // "A\n\nB" gives two entries.
  while (start < bytes.size()) {
    std::size_t end = start;
    while (end < bytes.size() && bytes[end] != '\n') ++end;
    const std::span<const std::uint8_t> line(bytes.data() + start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    auto parsed = json::parse(line);
    if (!parsed) continue;
    if (transform) {
      if (auto kept = transform(*parsed)) result.push_back(std::move(*kept));
    } else {
      result.push_back(std::move(*parsed));
    }
  }
  return result;
}

std::optional<std::string> CLSHexStringToString(std::string_view hex) {
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  // Decodes two characters at a time; an odd trailing character is ignored. A value above 15 from
  // CLSHexCharToValue, or a zero byte, ends decoding, so "414200ff" gives "AB".
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const std::uint8_t hi = CLSHexCharToValue(hex[i]);
    const std::uint8_t lo = CLSHexCharToValue(hex[i + 1]);
    if (hi > 15 || lo > 15) break;
    const char byte = static_cast<char>((hi << 4) | lo);
    if (byte == '\0') break;
    bytes.push_back(byte);
  }
  // Invalid UTF-8 rejects the whole result; it is not cut back to the valid part.
  if (!platform::foundation::detail::utf8_valid(bytes)) return std::nullopt;
  return bytes;
}

std::optional<std::string> CLSHexStringToString(const char* hex) {
  if (!hex) return std::nullopt;
  return CLSHexStringToString(std::string_view(hex));
}

}  // namespace crash
