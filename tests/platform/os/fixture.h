#pragma once
// A fresh device folder and app bundle per test, booted on request.
// Test thread.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/foundation/plist.h"
#include "platform/os/system.h"
#include "platform/testing/files.h"
#include "platform/testing/reset.h"
#include "platform/testing/temp_device.h"

namespace platform::os::test {

namespace fs = std::filesystem;
using foundation::Dict;
using foundation::Value;

inline constexpr const char* kBundleId = platform::testing::TempDevice::bundle_identifier;

inline void write_text(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  ASSERT_TRUE(platform::testing::write_file(file, text)) << file;
}

inline void write_plist(const fs::path& file, const Value& value,
                        foundation::plist::Format format = foundation::plist::Format::xml) {
  fs::create_directories(file.parent_path());
  ASSERT_TRUE(foundation::plist::write_file_atomically(value, file, format).has_value()) << file;
}

// Sets the process's umask for the scope and puts the old one back.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// The permission bits of a file or folder; 07777 + 1 when it is missing.
inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 010000u;
}

class OsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace("os-test", Dict{{"CFBundleShortVersionString", "2.4"}, {"CFBundleVersion", "77"}});
    root_ = temp_->root();
    device_ = temp_->device();
    bundle_ = temp_->bundle();
  }

  // Waits for the pool, resets the platform and removes the folder.
  void TearDown() override { temp_.reset(); }

  void boot_device(BootOptions options = {}) {
    auto booted_ok = temp_->boot(std::move(options));
    ASSERT_TRUE(booted_ok.has_value()) << booted_ok.error().description();
  }

  fs::path container() const { return temp_->container(); }

  std::optional<platform::testing::TempDevice> temp_;
  fs::path root_, device_, bundle_;
};

}  // namespace platform::os::test
