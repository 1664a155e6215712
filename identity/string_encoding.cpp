// Power-of-two alphabet encodings.
#include "identity/string_encoding.h"

#include <numeric>

#include "platform/security/digest.h"

namespace identity {

namespace fd = platform::foundation;

namespace {
constexpr std::string_view kWebSafeBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Accepts 2 to 128 distinct ASCII characters whose count is a power of two. 64 passes because 64 &
// 63 is 0; 48 fails because 48 & 47 is 32. Each character marks the 128-entry seen table, which
// catches repeats.
bool validAlphabet(std::string_view alphabet) {
  const std::size_t n = alphabet.size();
  if (n < 2 || n > 128 || (n & (n - 1)) != 0) return false;
  std::array<bool, 128> seen{};
  for (char c : alphabet) {
    const auto code = static_cast<unsigned char>(c);
    if (code >= 128 || seen[code]) return false;
    seen[code] = true;
  }
  return true;
}
}  // namespace

// Maps every byte to unknown, then each alphabet character to its index. shift_ is the number of
// bits per character, the smallest value with 1 << shift_ at least the alphabet size: 64 gives 6
// and a mask of 63. padLen_ is the number of characters in one padded block, lcm(8, shift_) /
// shift_: 4 for base 64, 8 for base 32.
FIRInstanceIDStringEncoding::FIRInstanceIDStringEncoding(Passkey, std::string_view alphabet) : charMapData_(alphabet) {
  reverseCharMap_.fill(kUnknownChar);
  for (std::size_t i = 0; i < charMapData_.size(); ++i) {
    reverseCharMap_[static_cast<unsigned char>(charMapData_[i]) & 0x7F] = static_cast<std::int32_t>(i);
  }
  while ((std::size_t{1} << shift_) < charMapData_.size()) ++shift_;
  mask_ = (1u << shift_) - 1;
  padLen_ = shift_ > 0 ? std::lcm(8, shift_) / shift_ : 0;
}

std::shared_ptr<FIRInstanceIDStringEncoding> FIRInstanceIDStringEncoding::stringEncodingWithString(
    std::string_view alphabet) {
  if (!validAlphabet(alphabet)) return nullptr;
  return std::make_shared<FIRInstanceIDStringEncoding>(Passkey{}, alphabet);
}

std::shared_ptr<FIRInstanceIDStringEncoding> FIRInstanceIDStringEncoding::rfc4648Base64WebsafeStringEncoding() {
  auto encoding = stringEncodingWithString(kWebSafeBase64);
  // This padding character also becomes the padding marker in the reverse map used by decode.
  encoding->setPaddingChar('=');
  encoding->setDoPad(true);
  return encoding;
}

void FIRInstanceIDStringEncoding::setPaddingChar(char c) {
  paddingChar_ = c;
  reverseCharMap_[static_cast<unsigned char>(c) & 0x7F] = kPaddingChar;
}

std::string FIRInstanceIDStringEncoding::encode(std::span<const std::uint8_t> data) const {
  if (data.empty()) return "";
  // Bits divided by shift_, rounded up, then rounded up again to a whole block when padding is on.
  // Two bytes in base 64 give (16 + 5) / 6 = 3 characters, padded to 4 with one '='.
  std::size_t outLength = (data.size() * 8 + static_cast<std::size_t>(shift_) - 1) / static_cast<std::size_t>(shift_);
  if (doPad_) {
    const auto block = static_cast<std::size_t>(padLen_);
    outLength = (outLength + block - 1) / block * block;
  }
  std::string out;
  out.reserve(outLength);
  std::uint32_t buffer = 0;
  int bitsLeft = 0;
  for (std::uint8_t byte : data) {
    buffer = (buffer << 8) | byte;
    bitsLeft += 8;
    while (bitsLeft >= shift_) {
      bitsLeft -= shift_;
      out.push_back(charMapData_[(buffer >> bitsLeft) & mask_]);
    }
    // Keeps only the bits not yet consumed, so buffer never holds more than 8 + shift_ - 1 bits.
    buffer &= (1u << bitsLeft) - 1;
  }
  // A leftover group is shifted left to fill a whole character: 4 leftover bits in base 64 gain 2
  // zero bits.
  if (bitsLeft > 0) out.push_back(charMapData_[(buffer << (shift_ - bitsLeft)) & mask_]);
  while (out.size() < outLength) out.push_back(paddingChar_);
  return out;
}

// Padding may appear anywhere, any number of times, and is not required; only an alphabet
// character after it fails.
std::optional<fd::Bytes> FIRInstanceIDStringEncoding::decode(std::string_view text) const {
  fd::Bytes out;
  out.reserve(text.size() * static_cast<std::size_t>(shift_) / 8);
  std::uint32_t buffer = 0;
  int bitsLeft = 0;
  bool paddingSeen = false;
  for (char c : text) {
    const auto code = static_cast<unsigned char>(c);
    if (code >= 128) return std::nullopt;
    const std::int32_t value = reverseCharMap_[code];
    if (value == kIgnoreChar) continue;
    if (value == kPaddingChar) {
      paddingSeen = true;
      continue;
    }
    if (value == kUnknownChar || paddingSeen) return std::nullopt;
    buffer = (buffer << shift_) | static_cast<std::uint32_t>(value);
    bitsLeft += shift_;
    if (bitsLeft >= 8) {
      bitsLeft -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bitsLeft));
      buffer &= (1u << bitsLeft) - 1;
    }
  }
  // Leftover bits must be zero, which the encoder's zero-filled tail always gives; text with
  // non-zero leftover bits is rejected.
  if (bitsLeft > 0 && buffer != 0) return std::nullopt;
  return out;
}

std::string FIRInstanceIDStringEncoding::description() const {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(charMapData_.data());
  return "<Base" + std::to_string(1 << shift_) + " StringEncoder: " +
         fd::data_description(std::span<const std::uint8_t>(bytes, charMapData_.size())) + ">";
}

std::string FIRInstanceIDEncodeWebSafeBase64NoPadding(std::span<const std::uint8_t> data) {
  // Initialised once on first call, with padding turned off. C++ guarantees a single
  // initialisation across threads, and encode is const, so concurrent calls only read the encoder.
  static const std::shared_ptr<FIRInstanceIDStringEncoding> encoding = [] {
    auto e = FIRInstanceIDStringEncoding::rfc4648Base64WebsafeStringEncoding();
    e->setDoPad(false);
    return e;
  }();
  return encoding->encode(data);
}

std::array<std::uint8_t, 20> FIRInstanceIDSHA1Digest(std::span<const std::uint8_t> data) {
  return platform::security::sha1(data);
}

}  // namespace identity
