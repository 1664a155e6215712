#pragma once
// Whole-file reads and writes for tests, straight through the C++ streams
// (no platform module, no fault hook). Any thread.
//
// read_file: the file's bytes as they are (binary); a file that is missing,
// cannot be opened or fails to read (a folder; the /proc entry of a process
// that ended meanwhile) reads as an empty string, so a test that must tell
// these apart checks the file itself.
// write_file: creates the file or cuts it to nothing, then writes the bytes
// (binary); the folder must exist. It answers whether the file opened and
// every byte reached it; the caller asserts that (a failed write does not
// fail the test by itself).
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace platform::testing {

std::string read_file(const std::filesystem::path& path);

[[nodiscard]] bool write_file(const std::filesystem::path& path, std::string_view bytes);
[[nodiscard]] bool write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace platform::testing
