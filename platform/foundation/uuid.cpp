// UUIDs: version 4 from the kernel's random source, and their text forms.
#include "platform/foundation/uuid.h"

#include <cerrno>
#include <cstdlib>
#include <random>

#include <sys/random.h>

namespace platform::foundation {

namespace {

// Reads in a loop because getrandom may return fewer bytes than asked, so the pointer and count
// move by what arrived. EINTR retries; any other error stops the loop and leaves the rest to
// std::random_device.
void fill_random(std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  if (n > 0) {
    std::random_device device;   // kernel without getrandom(2)
    // Each call's result is cut to its low 8 bits, one byte per call.
    for (; n > 0; --n) *p++ = static_cast<std::uint8_t>(device());
  }
}

// Writes 32 hex digits and puts dashes before bytes 4, 6, 8 and 10, giving the 8-4-4-4-12 form of
// 36 characters. `digits` picks the letter case.
std::string format(const std::array<std::uint8_t, 16>& b, const char* digits) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[b[i] >> 4]);
    out.push_back(digits[b[i] & 15]);
  }
  return out;
}

int uuid_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Uuid Uuid::random() {
  Uuid u;
  fill_random(u.bytes.data(), u.bytes.size());
  // Keeps the low nibble and sets the high nibble to 4, e.g. 0xA7 becomes 0x47. The next line
  // keeps six bits and sets the top two to 10, e.g. 0xFF becomes 0xBF.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);   // version 4
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);   // RFC 4122 variant
  return u;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid u;
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Dashes sit at offsets 8, 13, 18 and 23. With the length fixed at 36, no hex pair crosses a
    // dash, so text[i + 1] is always in range and exactly 16 bytes get filled.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = uuid_hex_value(text[i]), lo = uuid_hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return u;
}

std::string Uuid::string() const { return format(bytes, "0123456789ABCDEF"); }
std::string Uuid::lower_string() const { return format(bytes, "0123456789abcdef"); }

}  // namespace platform::foundation
