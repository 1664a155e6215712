// Kit settings: the saved file's model (loading, corrupt files, accessors)
// and the settings folder's name check.
#include <gtest/gtest.h>

#include <fstream>

#include "kits/host/settings_manager.h"
#include "platform/testing/files.h"
#include "tests/kits/host/host_fixture.h"

namespace kits::test {
namespace {

namespace fs = std::filesystem;

class KitsSettingsModel : public KitsHostFixture {
 protected:
  // Writes the given bytes to settings.json in the harness device directory and returns that path.
  // Every call overwrites the same file, so a test that reuses the path sees the newest bytes. A
  // failed write is reported, but the path is still returned.
  fs::path write(const std::string& bytes) {
    const fs::path path = harness().device_directory() / "settings.json";
    EXPECT_TRUE(platform::testing::write_file(path, bytes)) << path;
    return path;
  }
};

TEST_F(KitsSettingsModel, AccessorTable) {
  struct Case {
    const char* json;
    std::optional<std::string> status;
    bool onboarding;
    bool update;
  };
  // Onboarding is expected only for status "new", and the update flag only when update_required is
  // true. An app value that is null, missing, an array or a string, or a status that is null or a
  // number, gives no status and both flags false. In every row the dictionary itself still loads.
  const std::vector<Case> cases{
      {R"({"app": {"status": "new"}})", "new", true, false},
      {R"({"app": {"status": "activated", "update_required": true}})", "activated", false, true},
      {R"({"app": {"status": "activated", "update_required": false}})", "activated", false, false},
      {R"({"app": null})", std::nullopt, false, false},
      {R"({"features": {}})", std::nullopt, false, false},
      {R"({"app": ["new"]})", std::nullopt, false, false},
      {R"({"app": "new"})", std::nullopt, false, false},
      {R"({"app": {"status": null, "update_required": null}})", std::nullopt, false, false},
      {R"({"app": {"status": 7}})", std::nullopt, false, false},
  };
  boot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Each row gets a new model because a model keeps the first dictionary it loads (see
    // TheLoadedDictionaryIsKeptUntilCleared).
    FABSettings model(write(c.json));
    ASSERT_TRUE(model.settingsDictionary());
    EXPECT_EQ(model.appStatus(), c.status);
    EXPECT_EQ(model.appNeedsOnboarding(), c.onboarding);
    EXPECT_EQ(model.appUpdateRequired(), c.update);
  }
}

TEST_F(KitsSettingsModel, AFileThatIsNotAJSONObjectIsDeletedOnFirstRead) {
  boot();
  // Broken JSON and the empty string count as "not an object", and so does valid JSON whose top
  // level is an array, a string or a number.
  for (const char* bytes : {"{not json", "[1, 2]", "\"text\"", "7", ""}) {
    SCOPED_TRACE(bytes);
    const fs::path path = write(bytes);
    FABSettings model(path);
    EXPECT_EQ(model.settingsDictionary(), nullptr);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(model.appStatus(), std::nullopt);
  }
  bool sawLine = false;
  // rfind with position 0 matches only at the start, so this is a prefix test on each log line.
  for (const std::string& line : log_lines()) sawLine |= line.rfind("[Divivi] Could not load settings with error: ", 0) == 0;
  EXPECT_TRUE(sawLine);
}

TEST_F(KitsSettingsModel, TheLoadedDictionaryIsKeptUntilCleared) {
  boot();
  const fs::path path = write(R"({"app": {"status": "new"}})");
  FABSettings model(path);
  auto first = model.settingsDictionary();
  // The model keeps answering from its cached copy after the file changes, until
  // clearSettingsDictionary drops that copy.
  write(R"({"app": {"status": "activated"}})");
  EXPECT_EQ(model.appStatus(), "new");
  model.clearSettingsDictionary();
  EXPECT_EQ(model.appStatus(), "activated");
  // A snapshot handed out earlier stays as it was.
  EXPECT_EQ(*(*first).get("app")["status"].string(), "new");
  fs::remove(path);
  // With the file gone, the next read after clearing finds nothing, so the dictionary is null.
  model.clearSettingsDictionary();
  EXPECT_EQ(model.settingsDictionary(), nullptr);
}

TEST(KitsSettingsFolder, OnlySafeRelativeNamesAreFolders) {
  // Slashes and spaces inside a name are accepted. Empty names, absolute names, a trailing or
  // doubled slash, and any "." or ".." segment are rejected.
  for (const char* name : {"org.example.app", "a/b.c", "a b"}) EXPECT_TRUE(is_safe_settings_folder(name)) << name;
  for (const char* name : {"", ".", "..", "/abs", "a/../b", "a//b", "a/", "../x", "a/."})
    EXPECT_FALSE(is_safe_settings_folder(name)) << name;
}

}  // namespace
}  // namespace kits::test
