// CLSFileManager on a harness device: the tree under the caches folder, the
// visible-entry listings, removals that go on and moves that stop after a
// failure, the legacy removal and the launch folders.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "crash/reports/file_manager.h"
#include "crash/reports/internal_report.h"
#include "platform/os/file_manager.h"
#include "platform/testing/file_faults.h"
#include "platform/testing/files.h"
#include "testing/harness/harness.h"

namespace crash::test {
namespace {

namespace fs = std::filesystem;
using platform::os::FileOp;

// Each test gets a fresh harness and a fresh CLSFileManager built under it. TearDown drops the
// file manager first, so it never outlives the harness.
class CrashReportsFileManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<testing::Harness>();
    files_ = std::make_unique<CLSFileManager>();
  }
  void TearDown() override {
    files_.reset();
    harness_.reset();
  }
  fs::path caches() const {
    // The caches folder of the shared platform file manager, which is the base of the whole tree
    // checked below.
    return platform::os::FileManager::shared().url_for(platform::os::Directory::caches);
  }
  // A folder with the given files (each holding its own name) and subfolders ("name/").
  static void fill(const fs::path& folder, const std::vector<std::string>& names) {
    fs::create_directories(folder);
    for (const std::string& name : names) {
      if (!name.empty() && name.back() == '/') {
        fs::create_directories(folder / name.substr(0, name.size() - 1));
      } else {
        std::ofstream(folder / name) << name;
      }
    }
  }
  // Hidden entries are included, unlike the manager's listings. The error_code form turns a
  // missing folder into an empty list instead of an exception.
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // rfind at position 0 is a starts-with test on each captured log line.
  std::vector<std::string> lines(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : harness_->capture().log_lines())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }

  std::unique_ptr<testing::Harness> harness_;
  std::unique_ptr<CLSFileManager> files_;
};

TEST_F(CrashReportsFileManagerTest, TreeLiesUnderCachesWithTheEscapedBundleIdentifier) {
  // By default the namespace is the bundle identifier, left as it is.
  EXPECT_EQ(files_->rootPath(), (caches() / "com.divavozovid.data" / "org.example.intranet").string());
  EXPECT_EQ(files_->pathNamespace(), "org.example.intranet");

  // A '/' in the namespace becomes '_', so "a/b" gives one folder "a_b" rather than two levels.
  files_ = std::make_unique<CLSFileManager>("a/b");
  const std::string root = (caches() / "com.divavozovid.data" / "a_b").string();
  EXPECT_EQ(files_->pathNamespace(), "a_b");
  EXPECT_EQ(files_->rootPath(), root);
  // Every state folder and the launch marker sit under the "v3" structure folder.
  EXPECT_EQ(files_->structurePath(), root + "/v3");
  EXPECT_EQ(files_->activePath(), root + "/v3/active");
  EXPECT_EQ(files_->pendingPath(), root + "/v3/pending");
  EXPECT_EQ(files_->processingPath(), root + "/v3/processing");
  EXPECT_EQ(files_->preparedPath(), root + "/v3/prepared");
  EXPECT_EQ(files_->launchMarkerPath(), root + "/v3/launchmarker");
  // The manager works through the shared platform file manager, not a copy of it.
  EXPECT_EQ(&files_->underlyingFileManager(), &platform::os::FileManager::shared());
}

// Listings skip every name starting with '.', both files and folders. They give full paths sorted
// by name, and folders ("c") are included.
TEST_F(CrashReportsFileManagerTest, ListingsGiveVisibleEntriesAsFullPathsInNameOrder) {
  const fs::path dir = fs::path(files_->rootPath()) / "listing";
  fill(dir, {"b.log", ".hidden", "a.gz", "c/", "metadata.clsrecord", ".dotdir/", "plain"});
  const std::string d = dir.string();
  EXPECT_EQ(files_->contentsOfDirectory(d),
            (std::vector<std::string>{d + "/a.gz", d + "/b.log", d + "/c", d + "/metadata.clsrecord", d + "/plain"}));
  std::vector<std::pair<std::string, std::string>> seen;
  // The second argument is the text after the last dot, or empty when there is none; for example,
  // "metadata.clsrecord" gives "clsrecord" and "plain" gives "".
  files_->enumerateFilesInDirectoryUsingBlock(d, [&](const std::string& p, const std::string& ext) {
    seen.emplace_back(p, ext);
  });
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {d + "/a.gz", "gz"}, {d + "/b.log", "log"}, {d + "/c", ""},
                      {d + "/metadata.clsrecord", "clsrecord"}, {d + "/plain", ""}}));

  // A folder that is missing or cannot be listed gives nothing.
  EXPECT_TRUE(files_->contentsOfDirectory(d + "/missing").empty());
  EXPECT_TRUE(files_->contentsOfDirectory(std::nullopt).empty());
  // The injected EIO hits the next listing of dir, so the enumeration that follows sees no entries
  // and calls its block zero times.
  platform::testing::fail_next(FileOp::list, dir, EIO);
  int calls = 0;
  files_->enumerateFilesInDirectoryUsingBlock(d, [&](const std::string&, const std::string&) { ++calls; });
  EXPECT_EQ(calls, 0);
}

// Only hidden entries: the listing is empty, so removing and moving have nothing to do and still
// answer true, leaving ".a" and ".b" in place.
TEST_F(CrashReportsFileManagerTest, FolderOfDotEntriesListsEmptyEmptiesAndMovesNothing) {
  const fs::path dir = fs::path(files_->rootPath()) / "dots";
  const fs::path to = fs::path(files_->rootPath()) / "to";
  fill(dir, {".a", ".b/"});
  fs::create_directories(to);
  EXPECT_TRUE(files_->contentsOfDirectory(dir.string()).empty());
  EXPECT_TRUE(files_->removeContentsOfDirectoryAtPath(dir.string()));
  EXPECT_TRUE(files_->moveItemsFromDirectoryToDirectory(dir.string(), to.string()));
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{".a", ".b"}));
  EXPECT_TRUE(names_in(to).empty());
}

// The failure on "b" does not stop the loop: "a" and "c" still go, and only the overall answer
// turns false. The hidden ".keep" is never touched.
TEST_F(CrashReportsFileManagerTest, RemovalGoesOnAfterAFailureAndAnswersNo) {
  const fs::path dir = fs::path(files_->rootPath()) / "remove";
  fill(dir, {"a", "b/", "c", ".keep"});
  fill(dir / "b", {"inner"});
  platform::testing::fail_next(FileOp::remove, dir / "b", EACCES);
  EXPECT_FALSE(files_->removeContentsOfDirectoryAtPath(dir.string()));
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{".keep", "b"}));
  const auto failed = lines("[FileManager] Failed to remove file '");
  ASSERT_EQ(failed.size(), 1u);
  // The line names the failing path and continues with the error description.
  EXPECT_EQ(failed[0].rfind("[FileManager] Failed to remove file '" + (dir / "b").string() + "' : Error Domain=", 0), 0u)
      << failed[0];

  // Now the folder empties, and its last entry was a whole folder.
  EXPECT_TRUE(files_->removeContentsOfDirectoryAtPath(dir.string()));
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{".keep"}));
  // A missing path, like no path at all, answers false.
  EXPECT_FALSE(files_->removeItemAtPath(std::nullopt));
  EXPECT_FALSE(files_->removeItemAtPath((dir / "gone").string()));
}

// Entries move in name order. "1" goes, "2" fails, and the move stops there, so "3" and "4" stay
// even though they could move.
TEST_F(CrashReportsFileManagerTest, MoveStopsAtTheFirstFailureLeavingTheLaterEntries) {
  const fs::path from = fs::path(files_->rootPath()) / "from";
  const fs::path to = fs::path(files_->rootPath()) / "to";
  fill(from, {"1/", "2", "3", "4/"});
  fs::create_directories(to);
  platform::testing::fail_next(FileOp::move, from / "2", EIO);
  EXPECT_FALSE(files_->moveItemsFromDirectoryToDirectory(from.string(), to.string()));
  EXPECT_EQ(names_in(to), (std::vector<std::string>{"1"}));
  EXPECT_EQ(names_in(from), (std::vector<std::string>{"2", "3", "4"}));
  const auto failed = lines("[FileManager] Failed to move file: ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("Error Domain="), std::string::npos) << failed[0];

  // The retry moves all three remaining entries into the existing folder, next to "1".
  EXPECT_TRUE(files_->moveItemsFromDirectoryToDirectory(from.string(), to.string()));
  EXPECT_EQ(names_in(to), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_TRUE(names_in(from).empty());
  // A moved item keeps its content under its own name.
  EXPECT_EQ(platform::testing::read_file(to / "3"), "3");
}

// A missing source or destination is rejected before any file operation, with one "inputs invalid"
// line each and no "Failed to move file: " line.
TEST_F(CrashReportsFileManagerTest, NilInputsOfAMoveAreInvalidAndTouchNothing) {
  const fs::path from = fs::path(files_->rootPath()) / "nil";
  fill(from, {"x"});
  EXPECT_FALSE(files_->moveItemAtPathToDirectory(std::nullopt, from.string()));
  EXPECT_FALSE(files_->moveItemAtPathToDirectory((from / "x").string(), std::nullopt));
  EXPECT_EQ(lines("[FileManager] Failed to move file, inputs invalid").size(), 2u);
  EXPECT_TRUE(lines("[FileManager] Failed to move file: ").empty());
  EXPECT_EQ(names_in(from), (std::vector<std::string>{"x"}));
}

// The legacy check keys on a "sendable" folder directly under the root, and removal takes the root
// itself.
TEST_F(CrashReportsFileManagerTest, LegacyFolderTakesTheWholeRootWithItsLines) {
  const fs::path root = files_->rootPath();
  const std::string removed = "[Divavozovid:FileManager] Removed legacy structure at " + root.string();
  const std::string unable = "[Divavozovid:FileManager] Unable to remove legacy directory structure ";

  // Without "sendable" nothing happens.
  fill(root / "v3" / "active" / "run1", {"sdk.log"});
  // Without "sendable", even a populated v3 tree is left alone and nothing is logged.
  files_->removeLegacyDirectories();
  EXPECT_TRUE(fs::exists(root / "v3" / "active" / "run1" / "sdk.log"));
  EXPECT_TRUE(lines("[Divavozovid:FileManager]").empty());

  // A failed removal keeps everything and writes both lines.
  fill(root / "sendable", {"old"});
  // The injected EBUSY hits the removal of the root, so the legacy folder survives.
  platform::testing::fail_next(FileOp::remove, root, EBUSY);
  files_->removeLegacyDirectories();
  EXPECT_TRUE(fs::exists(root / "sendable" / "old"));
  auto logged = lines("[Divavozovid:FileManager]");
  // Order matters: the "Unable" line with its error comes first, then the "Removed" line.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].rfind(unable + "Error Domain=", 0), 0u) << logged[0];
  EXPECT_EQ(logged[1], removed);

  // Success removes the root itself, the v3 tree included, with the second line alone.
  files_->removeLegacyDirectories();
  // The root goes, v3 included, but its parent folder is kept.
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(fs::exists(root.parent_path()));
  logged = lines("[Divavozovid:FileManager]");
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[2], removed);
}

// Only active, processing and prepared are made; pending and the launch marker are not.
TEST_F(CrashReportsFileManagerTest, NewLaunchMakesActiveProcessingAndPreparedOnly) {
  ASSERT_TRUE(files_->prepareForNewLaunch());
  // umask can only be read by setting it, so it is restored right after. Folders are expected to
  // have mode 0755 with the process mask cleared from it.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const std::string& p : {files_->activePath(), files_->processingPath(), files_->preparedPath()}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
    EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask) << p;
  }
  EXPECT_FALSE(fs::exists(files_->pendingPath()));
  EXPECT_FALSE(fs::exists(files_->launchMarkerPath()));
  // Existing folders count as success.
  EXPECT_TRUE(files_->prepareForNewLaunch());

  // The run folder is made under active with the identifier as its name and becomes active's only
  // listed entry, with no FileManager lines on success.
  const std::optional<std::string> run = files_->setupNewPathForExecutionIdentifier("EXEC-1");
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(*run, files_->activePath() + "/EXEC-1");
  EXPECT_TRUE(fs::is_directory(*run));
  EXPECT_EQ(files_->activePathContents(), std::vector<std::string>{*run});
  EXPECT_TRUE(lines("[FileManager]").empty());
}

// The folders are made in the order active, processing, prepared, and making them stops at the
// first one that fails.
TEST_F(CrashReportsFileManagerTest, NewLaunchStopsAtTheFirstFolderThatCannotBeMade) {
  // Processing cannot be made: active is made, prepared is not.
  platform::testing::fail_next(FileOp::create_directory, files_->processingPath(), EIO);
  EXPECT_FALSE(files_->prepareForNewLaunch());
  EXPECT_TRUE(fs::is_directory(files_->activePath()));
  EXPECT_FALSE(fs::exists(files_->preparedPath()));
  auto failed = lines("[FileManager] Unable to create directory ");
  ASSERT_EQ(failed.size(), 1u);
  // The failure line carries the error right after "Unable to create directory ", without the
  // path.
  EXPECT_EQ(failed[0].rfind("[FileManager] Unable to create directory Error Domain=", 0), 0u) << failed[0];

  // The first folder failing stops before processing.
  fs::remove(files_->activePath());
  platform::testing::fail_next(FileOp::create_directory, files_->activePath(), EIO);
  EXPECT_FALSE(files_->prepareForNewLaunch());
  EXPECT_FALSE(fs::exists(files_->processingPath()));
  EXPECT_FALSE(fs::exists(files_->preparedPath()));

  // A run folder that cannot be made gives no path.
  std::ofstream(files_->activePath()) << "x";
  EXPECT_FALSE(files_->setupNewPathForExecutionIdentifier("EXEC-2").has_value());
}

// A file, a link or a FIFO where a folder of the tree belongs would stop
// every launch: it goes (with its line) and the folder is made; what the
// other folders hold stays.
TEST_F(CrashReportsFileManagerTest, NewLaunchReplacesANonFolderWhereAFolderBelongs) {
  // Each case names the tree folder to spoil by a pointer to its CLSFileManager getter, so the
  // path tracks the namespace.
  enum class Kind { file, link, fifo };
  struct Case {
    const char* name;
    std::string (CLSFileManager::*folder)() const;
    Kind kind;
  };
  const Case cases[] = {
      {"active file", &CLSFileManager::activePath, Kind::file},
      {"processing file", &CLSFileManager::processingPath, Kind::file},
      {"prepared file", &CLSFileManager::preparedPath, Kind::file},
      {"prepared link", &CLSFileManager::preparedPath, Kind::link},
      {"processing fifo", &CLSFileManager::processingPath, Kind::fifo},
      {"structure file", &CLSFileManager::structurePath, Kind::file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Each case starts from an empty root and no captured lines, so the single removal line
    // checked below belongs to that case alone.
    fs::remove_all(files_->rootPath(), ec);
    harness_->capture().clear();
    fs::create_directories(fs::path(files_->rootPath()));
    // When the structure folder itself is the non-folder, nothing can be placed under it, so the
    // earlier run and the structure folder are made only for the other cases.
    if (c.folder != &CLSFileManager::structurePath) {
      fill(files_->activePath(), {"EARLIER/"});
      fill(files_->structurePath(), {});
    }
    const std::string path = (files_.get()->*c.folder)();
    fs::remove_all(path, ec);
    switch (c.kind) {
      case Kind::file: std::ofstream(path) << "not a folder"; break;
      // The link points at active, another folder of the tree, which counts as a non-folder as
      // well.
      case Kind::link: fs::create_directory_symlink(files_->activePath(), path); break;
      case Kind::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    }
    ASSERT_TRUE(files_->prepareForNewLaunch());
    for (const std::string& p : {files_->activePath(), files_->processingPath(), files_->preparedPath()}) {
      struct stat st {};
      // lstat does not follow links, so a kept link would fail the S_ISDIR check; each path must
      // now be a real folder.
      ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
    }
    // Exactly one removal line, naming the spoiled path.
    EXPECT_EQ(lines("[Divavozovid:FileManager] Removing a non-folder where a folder belongs: "),
              std::vector<std::string>{"[Divavozovid:FileManager] Removing a non-folder where a folder belongs: " + path});
    // For processing and prepared, the earlier run under active must survive the repair. For
    // active and the structure, the spoiled folder held it, or it was never made.
    if (c.folder != &CLSFileManager::structurePath && c.folder != &CLSFileManager::activePath) {
      EXPECT_EQ(names_in(files_->activePath()), std::vector<std::string>{"EARLIER"});
    }
  }
}

// A link to a folder in a folder's place is followed: it stays, and the
// reports behind it are listed and moved. A link to nothing is replaced by a
// folder, and so is one to another folder of the tree (two state folders in
// one would mix their reports).
TEST_F(CrashReportsFileManagerTest, NewLaunchFollowsALinkToAFolderOutsideTheTree) {
  enum class Target { elsewhere, nothing, tree };
  using Folder = std::string (*)(const CLSFileManager&);
  // Captureless lambdas convert to plain function pointers, which lets one Case type hold every
  // getter.
  const Folder root = [](const CLSFileManager& f) { return f.rootPath(); };
  const Folder structure = [](const CLSFileManager& f) { return f.structurePath(); };
  const Folder active = [](const CLSFileManager& f) { return f.activePath(); };
  const Folder processing = [](const CLSFileManager& f) { return f.processingPath(); };
  const Folder prepared = [](const CLSFileManager& f) { return f.preparedPath(); };
  struct Case {
    const char* name;
    Folder folder;
    Target target;
    Folder linkedTo;   // for Target::tree
  };
  const Case cases[] = {
      {"root to a folder", root, Target::elsewhere, nullptr},
      {"structure to a folder", structure, Target::elsewhere, nullptr},
      {"active to a folder", active, Target::elsewhere, nullptr},
      {"processing to a folder", processing, Target::elsewhere, nullptr},
      {"prepared to a folder", prepared, Target::elsewhere, nullptr},
      {"active to nothing", active, Target::nothing, nullptr},
      {"processing to active", processing, Target::tree, active},
      {"active to the structure", active, Target::tree, structure},
  };
  // elsewhere is a sibling of the root, outside the tree, so removing the root leaves it; hence
  // its own remove_all per case.
  const fs::path elsewhere = fs::path(files_->rootPath()).parent_path() / "elsewhere";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(files_->rootPath(), ec);
    fs::remove_all(elsewhere, ec);
    harness_->capture().clear();
    // The tree is built first, so the folder exists to be moved out before it is replaced by a
    // link.
    ASSERT_TRUE(files_->prepareForNewLaunch());
    const std::string path = c.folder(*files_);
    // What the folder held moves behind the link.
    fs::create_directories(elsewhere);
    // For the root and structure cases, the whole tree beneath moves into "held", and the state
    // folders are then reached through the link.
    fs::rename(path, elsewhere / "held", ec);
    ASSERT_FALSE(ec) << ec.message();
    fs::create_directories(elsewhere / "held" / "REPORT");
    switch (c.target) {
      case Target::elsewhere: fs::create_directory_symlink(elsewhere / "held", path); break;
      case Target::nothing: fs::create_directory_symlink(elsewhere / "none", path); break;
      case Target::tree: fs::create_directory_symlink(c.linkedTo(*files_), path); break;
    }
    ASSERT_TRUE(files_->prepareForNewLaunch());
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    // A link to a folder outside the tree is kept, no removal is logged, and all three state
    // folders resolve as folders through it.
    if (c.target == Target::elsewhere) {
      EXPECT_TRUE(S_ISLNK(st.st_mode));
      EXPECT_TRUE(lines("[Divavozovid:FileManager] Removing").empty());
      for (const std::string& p : {files_->activePath(), files_->processingPath(), files_->preparedPath()}) {
        EXPECT_TRUE(fs::is_directory(p)) << p;
      }
    } else {
      // A dangling link, or one to another tree folder, is replaced by a real folder with one
      // line. Only the link is removed, not what it pointed at.
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(lines("[Divavozovid:FileManager] Removing a non-folder where a folder belongs: "),
                std::vector<std::string>{"[Divavozovid:FileManager] Removing a non-folder where a folder belongs: " +
                                         path});
      EXPECT_TRUE(fs::exists(elsewhere / "held" / "REPORT"));   // only the link went
    }
  }
  // A report behind a linked active folder is listed and moves on.
  std::error_code ec;
  fs::remove_all(files_->rootPath(), ec);
  fs::remove_all(elsewhere, ec);
  fs::create_directories(elsewhere / "EARLIER");
  fs::create_directories(files_->structurePath());
  // Here active is a link to a folder outside the tree that already holds an earlier run.
  fs::create_directory_symlink(elsewhere, files_->activePath());
  ASSERT_TRUE(files_->prepareForNewLaunch());
  // The listing names the entry under activePath, the link's path, not under the link's target.
  EXPECT_EQ(files_->activePathContents(), std::vector<std::string>{files_->activePath() + "/EARLIER"});
  EXPECT_TRUE(files_->moveItemAtPathToDirectory(files_->activePath() + "/EARLIER", files_->processingPath()));
  EXPECT_EQ(names_in(files_->processingPath()), std::vector<std::string>{"EARLIER"});
  fs::remove_all(elsewhere, ec);
}

// removeContentsOfAllPaths works through processing, pending, prepared and active in turn. The
// failure on processing's "r1" does not keep the other three from emptying, but the answer is
// false.
TEST_F(CrashReportsFileManagerTest, EmptyingAllPathsTriesAllFour) {
  ASSERT_TRUE(files_->prepareForNewLaunch());
  for (const std::string& p : {files_->processingPath(), files_->pendingPath(), files_->preparedPath(), files_->activePath()})
    fill(p, {"r1/", "r2/"});
  platform::testing::fail_next(FileOp::remove, files_->processingPath() + "/r1", EIO);
  EXPECT_FALSE(files_->removeContentsOfAllPaths());
  EXPECT_EQ(names_in(files_->processingPath()), std::vector<std::string>{"r1"});
  EXPECT_TRUE(names_in(files_->pendingPath()).empty());
  EXPECT_TRUE(names_in(files_->preparedPath()).empty());
  EXPECT_TRUE(names_in(files_->activePath()).empty());

  // A missing pending folder counts as empty.
  fs::remove_all(files_->pendingPath());
  EXPECT_TRUE(files_->removeContentsOfAllPaths());
  EXPECT_TRUE(names_in(files_->processingPath()).empty());
}

// State moves carry only visible entries and merge with what the target already holds: "p1" joins
// "q1", and ".tmp" stays in pending.
TEST_F(CrashReportsFileManagerTest, StateMovesAndNamedListings) {
  ASSERT_TRUE(files_->prepareForNewLaunch());
  fill(files_->pendingPath(), {"p1/", ".tmp"});
  fill(files_->processingPath(), {"q1/"});
  EXPECT_TRUE(files_->movePendingToProcessing());
  EXPECT_EQ(files_->processingPathContents(),
            (std::vector<std::string>{files_->processingPath() + "/p1", files_->processingPath() + "/q1"}));
  EXPECT_EQ(names_in(files_->pendingPath()), std::vector<std::string>{".tmp"});
  EXPECT_TRUE(files_->moveProcessingContentsToPrepared());
  EXPECT_EQ(files_->preparedPathContents(),
            (std::vector<std::string>{files_->preparedPath() + "/p1", files_->preparedPath() + "/q1"}));
  std::vector<std::string> prepared;
  // The prepared enumeration yields the same paths, in the same order, as the prepared listing.
  files_->enumerateFilesInPreparedDirectoryUsingBlock([&](const std::string& p, const std::string&) { prepared.push_back(p); });
  EXPECT_EQ(prepared, files_->preparedPathContents());
  fill(files_->activePath(), {"run.x"});
  std::vector<std::string> active;
  files_->enumerateFilesInActiveDirectoryUsingBlock([&](const std::string& p, const std::string& ext) {
    active.push_back(p + "|" + ext);
  });
  // Each active entry comes with its extension, here "x" for "run.x".
  EXPECT_EQ(active, std::vector<std::string>{files_->activePath() + "/run.x|x"});
  fill(files_->pendingPath(), {"p2/"});
  EXPECT_TRUE(files_->removeContentsOfPendingPath());
  EXPECT_TRUE(files_->removeContentsOfProcessingPath());
  // Emptying pending skips its hidden ".tmp" as the listings do.
  EXPECT_EQ(names_in(files_->pendingPath()), std::vector<std::string>{".tmp"});
}

// One call per visible folder in processing. The report is built from that folder's
// metadata.clsrecord, and the identifier is taken from identity.session_id.
TEST_F(CrashReportsFileManagerTest, ProcessingReportsAreMadeFromTheirFolders) {
  ASSERT_TRUE(files_->prepareForNewLaunch());
  const fs::path processing = files_->processingPath();
  // ".hidden/" is skipped like any hidden entry, so it produces no call.
  fill(processing, {"A/", "B/", ".hidden/"});
  std::ofstream(processing / "A" / "metadata.clsrecord") << "{\"identity\":{\"session_id\":\"RUN-A\"}}\n";
  std::vector<std::string> seen;
  files_->enumerateReportsInProcessingDirectoryUsingBlock(
      [&](const std::shared_ptr<CLSInternalReport>& report, const std::string& path) {
        seen.push_back(path + "|" + (report ? report->identifier() + "|" + report->path() : std::string("nil")));
      });
  // B has no identifier: its report is nil, and the caller decides what to do with the folder.
  EXPECT_EQ(seen, (std::vector<std::string>{(processing / "A").string() + "|RUN-A|" + (processing / "A").string(),
                                            (processing / "B").string() + "|nil"}));
}

TEST_F(CrashReportsFileManagerTest, FileSizeOrItsLine) {
  const fs::path dir = fs::path(files_->rootPath()) / "size";
  fs::create_directories(dir);
  std::ofstream(dir / "f") << std::string(1234, 'x');
  // The size is the byte count, 1234 for 1234 characters written.
  EXPECT_EQ(files_->fileSizeAtPath((dir / "f").string()), std::optional<std::uint64_t>(1234));
  // A missing file gives no value and logs one "[Client]" line with the error.
  EXPECT_FALSE(files_->fileSizeAtPath((dir / "missing").string()).has_value());
  const auto failed = lines("[Client] Unable to read file size: ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("Error Domain="), std::string::npos);
  // Creating a folder over a file fails with its line; over a folder succeeds.
  EXPECT_FALSE(files_->createDirectoryAtPath((dir / "f").string()));
  EXPECT_TRUE(files_->createDirectoryAtPath(dir.string()));
  EXPECT_TRUE(files_->createDirectoryAtPath((dir / "x" / "y").string()));
  EXPECT_TRUE(fs::is_directory(dir / "x" / "y"));
}

}  // namespace
}  // namespace crash::test
