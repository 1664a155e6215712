// Gzip: compression output, round trips, zlib-wrapped input, and the errors
// for corrupt, truncated and trailing input.
#include <zlib.h>

#include <random>

#include <gtest/gtest.h>

#include "core/utilities/gzip.h"

namespace {

using core::gul_dataByGzippingData;
using core::gul_dataByInflatingGzippedData;
using platform::foundation::Bytes;
using platform::foundation::Error;

// Builds the test data deterministically: the generator is seeded with `size`, so equal sizes
// always give equal bytes.
Bytes payload(std::size_t size) {
  // Text-like and partly random, so the stream has both literals and matches.
  Bytes out(size);
  std::mt19937 rng(static_cast<unsigned>(size));
  // Bytes come in runs of seven: a run whose index i/7 is a multiple of three is random, and the
  // others repeat "intranet" by i%8. So bytes 0..6 are random, 7..20 are text, and 21..27 are
  // random again.
  for (std::size_t i = 0; i < size; ++i) out[i] = (i / 7) % 3 == 0 ? static_cast<std::uint8_t>(rng()) : "intranet"[i % 8];
  return out;
}

// Sentinel error; tests compare against it to show that a call did not write the error.
const Error kUntouched("untouched", 1);

// Empty input gives no value in both directions and must leave the error alone; the last call
// checks that the error pointer may be left out.
TEST(CoreGzipTest, EmptyInputGivesNothingAndNoError) {
  Error error = kUntouched;
  EXPECT_FALSE(gul_dataByGzippingData({}, &error));
  EXPECT_FALSE(gul_dataByInflatingGzippedData({}, &error));
  EXPECT_EQ(error, kUntouched);
  EXPECT_FALSE(gul_dataByGzippingData({}));
}

TEST(CoreGzipTest, RoundTripsAndGzipMagic) {
  // Sizes are 1 byte, 64 KiB and 1 MiB; SCOPED_TRACE tags any failure with the size.
  for (std::size_t size : {std::size_t{1}, std::size_t{64} << 10, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    const Bytes input = payload(size);
    Error error = kUntouched;
    auto packed = gul_dataByGzippingData(input, &error);
    ASSERT_TRUE(packed);
    // 18 bytes is the smallest gzip member: a 10-byte header plus the 8-byte CRC-32 and size
    // trailer.
    ASSERT_GE(packed->size(), 18u);
    EXPECT_EQ((*packed)[0], 0x1F);
    EXPECT_EQ((*packed)[1], 0x8B);
    auto unpacked = gul_dataByInflatingGzippedData(*packed, &error);
    ASSERT_TRUE(unpacked);
    EXPECT_EQ(*unpacked, input);
    // Success in both directions must leave the sentinel unchanged.
    EXPECT_EQ(error, kUntouched);
  }
}

// The gzip trailer's size only sizes the first buffer: output far beyond four
// times the input, and a trailer that claims more or less than the content,
// still give exactly the content or the length-check error.
TEST(CoreGzipTest, TrailerSizeIsOnlyAHint) {
  const Bytes zeros(std::size_t{4} << 20, 0);
  auto packed = gul_dataByGzippingData(zeros);
  ASSERT_TRUE(packed);
  // The packed size must be under 1% of the input, that is under 41,943 bytes for the 4 MiB of
  // zeros. The inflated output is then far more than four times the packed input.
  ASSERT_LT(packed->size() * 100, zeros.size());
  auto unpacked = gul_dataByInflatingGzippedData(*packed);
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(*unpacked, zeros);

  for (std::uint8_t top : {std::uint8_t{0x00}, std::uint8_t{0x7f}, std::uint8_t{0xff}}) {
    SCOPED_TRACE(static_cast<int>(top));
    // The last byte is the high byte of the little-endian size field. 4 MiB is 0x00400000, so its
    // high byte is 0x00; that case is skipped because it would not change the claimed size.
    if (packed->back() == top) continue;
    Bytes lying(packed->begin(), packed->end() - 1);
    lying.push_back(top);  // high byte of the stored size
    Error error;
    EXPECT_FALSE(gul_dataByInflatingGzippedData(lying, &error));
    EXPECT_EQ(error.code, 1025);
    // A claimed size that does not match surfaces as zlib's data error under the zlib key.
    EXPECT_EQ(error.user_info.get("GULNSDataZlibErrorKey").as_int(), Z_DATA_ERROR);
  }
}

TEST(CoreGzipTest, ZlibWrappedInputInflates) {
  const Bytes input = payload(5000);
  uLongf size = compressBound(static_cast<uLong>(input.size()));
  Bytes wrapped(size);
  // compress2 at level 6 writes a zlib-wrapped stream. compressBound sizes the buffer for the
  // worst case, and the resize trims it to the bytes written.
  ASSERT_EQ(compress2(wrapped.data(), &size, input.data(), static_cast<uLong>(input.size()), 6), Z_OK);
  wrapped.resize(size);
  // 0x78 is the zlib header's first byte, so the input is zlib-wrapped rather than gzip.
  ASSERT_EQ(wrapped[0], 0x78);
  auto unpacked = gul_dataByInflatingGzippedData(wrapped);
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(*unpacked, input);
}

TEST(CoreGzipTest, BytesAfterTheStreamAreCounted) {
  auto packed = gul_dataByGzippingData(payload(3000));
  ASSERT_TRUE(packed);
  for (std::size_t extra : {std::size_t{1}, std::size_t{5}}) {
    Bytes input = *packed;
    // Appends `extra` bytes of 0x42 after a complete stream; the error must count exactly that
    // many remaining bytes.
    input.insert(input.end(), extra, 0x42);
    Error error;
    EXPECT_FALSE(gul_dataByInflatingGzippedData(input, &error));
    EXPECT_EQ(error.domain, "com.dozada.GULNSDataZlibErrorDomain");
    EXPECT_EQ(error.code, 1026);
    EXPECT_EQ(error.user_info.get("GULNSDataZlibRemainingBytesKey").as_int(), static_cast<std::int64_t>(extra));
  }
}

// One corrupt input, the zlib status expected in the error, and whether a description string must
// be present.
struct CorruptCase {
  const char* name;
  Bytes input;
  int zlib_status;
  bool has_message;
};

TEST(CoreGzipTest, CorruptInputGivesZlibError) {
  auto packed = gul_dataByGzippingData(payload(3000));
  ASSERT_TRUE(packed);
  // With half the stream the inflater runs out of input, which the table expects as Z_BUF_ERROR
  // with no description.
  Bytes truncated(packed->begin(), packed->begin() + static_cast<std::ptrdiff_t>(packed->size() / 2));
  Bytes bad_crc = *packed;
  // The CRC-32 occupies bytes size-8 to size-5, so size-6 changes one CRC byte while the deflate
  // data stays intact.
  bad_crc[bad_crc.size() - 6] ^= 0xFF;  // inside the CRC-32 trailer

  const CorruptCase cases[] = {
      {"garbage", platform::foundation::to_bytes("this is not compressed at all"), Z_DATA_ERROR, true},
      {"truncated", truncated, Z_BUF_ERROR, false},
      {"bad crc", bad_crc, Z_DATA_ERROR, true},
  };
  for (const CorruptCase& c : cases) {
    SCOPED_TRACE(c.name);
    Error error;
    EXPECT_FALSE(gul_dataByInflatingGzippedData(c.input, &error));
    EXPECT_EQ(error.domain, "com.dozada.GULNSDataZlibErrorDomain");
    EXPECT_EQ(error.code, 1025);
    EXPECT_EQ(error.user_info.get("GULNSDataZlibErrorKey").as_int(), c.zlib_status);
    const auto* message = error.user_info.get("NSLocalizedDescription").string();
    // Only the data-error cases carry a description, and when present it must not be empty.
    EXPECT_EQ(message != nullptr, c.has_message);
    if (message) {
      EXPECT_FALSE(message->empty());
    }
  }
}

}  // namespace
