// The file manager: container folders, errors with path and errno, atomic
// writes, backup exclusion, the immutable mark, creation dates, injected
// failures and file-system sizes.
#include "platform/os/file_manager.h"

#include <sys/xattr.h>

#include <cerrno>

#include "fixture.h"
#include "platform/testing/file_faults.h"
#include "platform/testing/files.h"
#include "platform/testing/manual_clock.h"

namespace platform::os::test {
namespace {

using foundation::Bytes;
using foundation::Date;
using foundation::Error;
using platform::testing::FileOp;

// Each test boots a fresh device and keeps the container's Documents folder in docs_. Every path
// below is under that folder, and the Documents folder starts empty.
class FileManagerTest : public OsTest {
 protected:
  void SetUp() override {
    OsTest::SetUp();
    boot_device();
    // This is read after boot_device, so the path points inside the booted container.
    docs_ = fm().url_for(Directory::documents);
  }
  static FileManager& fm() { return FileManager::shared(); }
  // Writes text through write_atomically with the default access. A failure stops the helper and
  // records the path. Modes then follow the umask, so under 022 a file comes out 0644.
  void put(const fs::path& p, std::string_view text) {
    ASSERT_TRUE(fm().write_atomically(p, foundation::to_bytes(text)).has_value()) << p;
  }
  // The errno of the NSUnderlyingError of a file error.
  static std::int64_t underlying_errno(const Error& e) {
    // A missing nested error, or one from another domain, gives -1. No errno equals -1, so such an
    // error fails any errno comparison.
    auto inner = e.user_info.get("NSUnderlyingError").object<Error>();
    return inner && inner->domain == "NSPOSIXErrorDomain" ? inner->code : -1;
  }
  fs::path docs_;
};

// Each folder is a fixed path under the container, and the temporary folder exists as a real
// folder.
TEST_F(FileManagerTest, ContainerFoldersAndPrivateTemporary) {
  EXPECT_EQ(fm().url_for(Directory::documents), container() / "Documents");
  EXPECT_EQ(fm().url_for(Directory::library), container() / "Library");
  EXPECT_EQ(fm().url_for(Directory::application_support), container() / "Library" / "Application Support");
  EXPECT_EQ(fm().url_for(Directory::caches), container() / "Library" / "Caches");
  EXPECT_EQ(fm().url_for(Directory::temporary), container() / "tmp");
  EXPECT_TRUE(fs::is_directory(fm().url_for(Directory::temporary)));
  // After platform::testing::reset, url_for returns an empty path for the temporary folder rather
  // than any folder outside the container.
  platform::testing::reset();
  EXPECT_TRUE(fm().url_for(Directory::temporary).empty());  // never the shared /tmp
}

// Every failure is reported in NSCocoaErrorDomain with the failing path under NSFilePath. The code
// depends on the operation, not only on what is missing. A missing item gives 4 for remove, move,
// mkdir, write, create and set attributes, but 260 for list, attributes and read. An existing
// target gives 516. An empty file over a folder gives 512.
TEST_F(FileManagerTest, ErrorCodesCarryPathAndUnderlyingErrno) {
  const fs::path missing = docs_ / "missing";
  put(docs_ / "a", "a");
  put(docs_ / "b", "b");

  struct Case {
    const char* what;
    foundation::Expected<void> result;
    std::int64_t code;
    fs::path path;
  };
  // These three calls return values rather than Expected<void>. They are called first, and as_void
  // flattens each result, keeping only its error.
  auto list = fm().contents_of_directory(missing);
  auto attrs = fm().attributes(missing);
  auto read = fm().read(missing);
  auto as_void = [](const auto& e) { return e ? foundation::Expected<void>() : foundation::Expected<void>(e.error()); };
  // Braced initializers are evaluated left to right, so each call sees what the earlier ones left.
  // The write and create cases expect x to be still missing after the failed mkdir of x/y.
  const Case cases[] = {
      {"remove missing", fm().remove_item(missing), 4, missing},
      {"move missing source", fm().move_item(missing, docs_ / "c"), 4, missing},
      {"move onto existing", fm().move_item(docs_ / "a", docs_ / "b"), 516, docs_ / "b"},
      {"list missing", as_void(list), 260, missing},
      {"attributes missing", as_void(attrs), 260, missing},
      {"read missing", as_void(read), 260, missing},
      {"mkdir existing", fm().create_directory(docs_, false), 516, docs_},
      {"mkdir without parent", fm().create_directory(docs_ / "x" / "y", false), 4, docs_ / "x" / "y"},
      {"write into missing folder", fm().write_atomically(docs_ / "x" / "f", Bytes{1}), 4, docs_ / "x" / "f"},
      {"empty file in missing folder", fm().create_empty_file(docs_ / "x" / "m"), 4, docs_ / "x" / "m"},
      {"empty file over a folder", fm().create_empty_file(docs_), 512, docs_},
      {"set attributes missing", fm().set_attributes(missing, FileAttributes{}), 4, missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error().domain, "NSCocoaErrorDomain");
    EXPECT_EQ(c.result.error().code, c.code);
    // For the refused move the path is the existing destination b, while a move with a missing
    // source reports the source.
    EXPECT_EQ(c.result.error().user_info.get("NSFilePath"), Value(c.path.string()));
  }
  // A second remove of the missing path still fails, and its nested POSIX error carries ENOENT.
  EXPECT_EQ(underlying_errno(fm().remove_item(missing).error()), ENOENT);
  EXPECT_EQ(platform::testing::read_file(docs_ / "a"), "a");  // the refused move touched nothing
  EXPECT_EQ(platform::testing::read_file(docs_ / "b"), "b");
}

TEST_F(FileManagerTest, DirectoriesCreateListAndRemove) {
  // With intermediates, every missing level is made in one call. Calling again on an existing
  // folder succeeds, whereas without intermediates an existing folder gave 516 above.
  ASSERT_TRUE(fm().create_directory(docs_ / "x" / "y" / "z", true).has_value());
  ASSERT_TRUE(fm().create_directory(docs_ / "x" / "y", true).has_value());  // existing is fine with intermediates
  bool is_dir = false;
  EXPECT_TRUE(fm().exists(docs_ / "x" / "y" / "z", &is_dir));
  EXPECT_TRUE(is_dir);
  put(docs_ / "x" / "b.txt", "b");
  put(docs_ / "x" / "a.txt", "a");
  EXPECT_TRUE(fm().exists(docs_ / "x" / "a.txt", &is_dir));
  EXPECT_FALSE(is_dir);

  auto list = fm().contents_of_directory(docs_ / "x");
  ASSERT_TRUE(list.has_value());
  // The list holds full paths sorted by name. a.txt comes first though it was written after b.txt,
  // and the subfolder y is listed beside the files.
  EXPECT_EQ(*list, (std::vector<fs::path>{docs_ / "x" / "a.txt", docs_ / "x" / "b.txt", docs_ / "x" / "y"}));

  // Intermediates excuse an existing folder but not a file standing in the way, so this is still
  // 516.
  auto on_file = fm().create_directory(docs_ / "x" / "a.txt", true);
  ASSERT_FALSE(on_file.has_value());
  EXPECT_EQ(on_file.error().code, 516);

  // remove_item deletes a non-empty folder with everything under it.
  ASSERT_TRUE(fm().remove_item(docs_ / "x").has_value());  // whole tree
  EXPECT_FALSE(fm().exists(docs_ / "x"));
}

TEST_F(FileManagerTest, WriteAtomicallyReplacesAndLeavesNoTemporaries) {
  put(docs_ / "f", "first");
  put(docs_ / "f", "second");
  auto bytes = fm().read(docs_ / "f");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(foundation::to_string(*bytes), "second");
  put(docs_ / "empty", "");
  // An empty write creates a readable zero-byte file rather than failing.
  EXPECT_TRUE(fm().read(docs_ / "empty")->empty());
  // Only f and empty remain, so replacing f twice left nothing else beside it.
  EXPECT_EQ(fm().contents_of_directory(docs_)->size(), 2u);
}

TEST_F(FileManagerTest, ModesFollowTheUmaskOrAreTheOwnersOnly) {
  struct Case {
    mode_t umask;
    unsigned file, folder;  // follow_umask
  };
  // Under follow_umask, files start from 0644 and folders from 0755, and the umask only removes
  // bits. Umask 002 would give 0664 by 0666 & ~umask, but here the file stays 0644, so group and
  // others never get write. Umask 027 gives 0640 and 0750.
  const Case cases[] = {{022, 0644, 0755}, {077, 0600, 0700}, {002, 0644, 0755}, {0, 0644, 0755}, {027, 0640, 0750}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "umask 0" << std::oct << c.umask);
    // Each umask gets its own base folder, so the modes read are those of folders made under that
    // umask.
    const fs::path base = docs_ / ("case" + std::to_string(n++));
    {
      // The umask is restored at the end of this block, before the modes are read.
      ScopedUmask mask(c.umask);
      ASSERT_TRUE(fm().create_directory(base / "open" / "inner", true).has_value());
      ASSERT_TRUE(fm().write_atomically(base / "open" / "inner" / "f", foundation::to_bytes("x")).has_value());
      ASSERT_TRUE(fm().create_directory(base / "secret" / "inner", true, FileAccess::owner_only).has_value());
      ASSERT_TRUE(fm().write_atomically(base / "secret" / "inner" / "f", foundation::to_bytes("x"),
                                        FileAccess::owner_only)
                      .has_value());
    }
    EXPECT_EQ(mode_of(base / "open" / "inner"), c.folder);
    EXPECT_EQ(mode_of(base / "open" / "inner" / "f"), c.file);
    EXPECT_EQ(mode_of(base / "secret" / "inner"), 0700u);   // the folder asked for
    EXPECT_EQ(mode_of(base / "secret"), c.folder);          // intermediates follow the umask
    EXPECT_EQ(mode_of(base / "secret" / "inner" / "f"), 0600u);
  }

  // A umask that takes the owner's own bits: owner-only still means 0700 and 0600.
  {
    // Owner-only modes are not cut by the umask. With 0277 a plain file would be 0644 & ~0277 =
    // 0400 and a folder 0500, yet these come out 0600 and 0700.
    ScopedUmask mask(0277);
    ASSERT_TRUE(fm().create_directory(docs_ / "owner", false, FileAccess::owner_only).has_value());
    ASSERT_TRUE(
        fm().write_atomically(docs_ / "owner" / "f", foundation::to_bytes("x"), FileAccess::owner_only).has_value());
  }
  EXPECT_EQ(mode_of(docs_ / "owner"), 0700u);
  EXPECT_EQ(mode_of(docs_ / "owner" / "f"), 0600u);

  // Found open to others: an owner-only folder and rewrite close them.
  ScopedUmask mask(022);
  // This folder is made outside the file manager under the 022 umask, and put leaves its file at
  // 0644. The ASSERTs below check that starting point.
  fs::create_directories(docs_ / "was-open");
  put(docs_ / "was-open" / "f", "x");
  ASSERT_EQ(mode_of(docs_ / "was-open"), 0755u);
  ASSERT_EQ(mode_of(docs_ / "was-open" / "f"), 0644u);
  // Owner-only on an existing folder narrows it to 0700, and the owner-only rewrite leaves the
  // file 0600.
  ASSERT_TRUE(fm().create_directory(docs_ / "was-open", true, FileAccess::owner_only).has_value());
  ASSERT_TRUE(fm().write_atomically(docs_ / "was-open" / "f", foundation::to_bytes("y"), FileAccess::owner_only)
                  .has_value());
  EXPECT_EQ(mode_of(docs_ / "was-open"), 0700u);
  EXPECT_EQ(mode_of(docs_ / "was-open" / "f"), 0600u);
}

// The exclusion mark is kept by a move into another folder and by an atomic rewrite of the moved
// file.
TEST_F(FileManagerTest, BackupExclusionFollowsMovesAndRewrites) {
  put(docs_ / "store", "data");
  EXPECT_EQ(fm().is_excluded_from_backup(docs_ / "store").value(), false);
  ASSERT_TRUE(fm().set_excluded_from_backup(docs_ / "store", true).has_value());

  ASSERT_TRUE(fm().create_directory(docs_ / "moved", false).has_value());
  ASSERT_TRUE(fm().move_item(docs_ / "store", docs_ / "moved" / "store").has_value());
  EXPECT_FALSE(fm().exists(docs_ / "store"));
  EXPECT_EQ(fm().is_excluded_from_backup(docs_ / "moved" / "store").value(), true);

  put(docs_ / "moved" / "store", "rewritten");
  EXPECT_EQ(fm().is_excluded_from_backup(docs_ / "moved" / "store").value(), true);

  ASSERT_TRUE(fm().set_excluded_from_backup(docs_ / "moved" / "store", false).has_value());
  EXPECT_EQ(fm().is_excluded_from_backup(docs_ / "moved" / "store").value(), false);
  // On a missing file, setting the mark reports the write-side code 4 and reading it the read-side
  // code 260, as in the error table above.
  EXPECT_EQ(fm().set_excluded_from_backup(docs_ / "nope", true).error().code, 4);
  EXPECT_EQ(fm().is_excluded_from_backup(docs_ / "nope").error().code, 260);
}

// The immutable flag is read and written through attributes. While it is set, remove fails with
// 513 over EPERM and the file stays. Setting the same struct with the flag cleared lets the file
// be removed.
TEST_F(FileManagerTest, ImmutableMarkRefusesRemovalUntilCleared) {
  put(docs_ / "locked", "data");
  auto a = fm().attributes(docs_ / "locked").value();
  EXPECT_FALSE(a.immutable);
  a.immutable = true;
  ASSERT_TRUE(fm().set_attributes(docs_ / "locked", a).has_value());
  EXPECT_TRUE(fm().attributes(docs_ / "locked").value().immutable);

  auto refused = fm().remove_item(docs_ / "locked");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, 513);
  EXPECT_EQ(underlying_errno(refused.error()), EPERM);
  EXPECT_TRUE(fm().exists(docs_ / "locked"));

  a.immutable = false;
  ASSERT_TRUE(fm().set_attributes(docs_ / "locked", a).has_value());
  EXPECT_FALSE(fm().attributes(docs_ / "locked").value().immutable);
  EXPECT_TRUE(fm().remove_item(docs_ / "locked").has_value());
  EXPECT_FALSE(fm().exists(docs_ / "locked"));
}

TEST_F(FileManagerTest, CreationDateRoundTripsAndSurvivesMoveAndRewrite) {
  // With a manual clock installed, the creation date recorded at write time equals
  // clock->now_since_1970 exactly.
  auto clock = platform::testing::ManualClock::install();
  put(docs_ / "f", "x");
  auto a = fm().attributes(docs_ / "f");
  ASSERT_TRUE(a.has_value());
  EXPECT_DOUBLE_EQ(a->creation.since_1970, clock->now_since_1970());  // written by the platform: clock time
  EXPECT_EQ(a->size, 1u);
  EXPECT_FALSE(a->is_directory);
  // A new file has no protection class until one is set.
  EXPECT_FALSE(a->protection.has_value());

  // Creation, modification and protection are set together. The move and the rewrite two clock
  // hours later must keep creation and protection, while size follows the new six-byte content.
  a->creation = Date{1500000000.25};
  a->modification = Date{1500000100.5};
  a->protection = std::string(kProtectionCompleteUnlessOpen);
  ASSERT_TRUE(fm().set_attributes(docs_ / "f", *a).has_value());
  ASSERT_TRUE(fm().move_item(docs_ / "f", docs_ / "g").has_value());
  clock->advance(std::chrono::hours(2));
  put(docs_ / "g", "longer");

  auto b = fm().attributes(docs_ / "g");
  ASSERT_TRUE(b.has_value());
  EXPECT_DOUBLE_EQ(b->creation.since_1970, 1500000000.25);
  EXPECT_EQ(b->protection, std::string(kProtectionCompleteUnlessOpen));
  EXPECT_EQ(b->size, 6u);

  // Resetting protection in the struct clears it on the file, so an unset optional means remove,
  // not leave as is.
  b->protection.reset();
  b->modification = Date{1500000100.5};
  ASSERT_TRUE(fm().set_attributes(docs_ / "g", *b).has_value());
  auto c = fm().attributes(docs_ / "g");
  EXPECT_FALSE(c->protection.has_value());
  // Modification is compared within a microsecond, whereas creation was compared exactly.
  EXPECT_NEAR(c->modification.since_1970, 1500000100.5, 1e-6);
}

// On an existing file, create_empty_file truncates it to zero bytes but keeps the creation date
// from when the file was first made, even an hour of clock time later.
TEST_F(FileManagerTest, CreateEmptyFileMakesOrEmptiesAFileKeepingItsCreationDate) {
  auto clock = platform::testing::ManualClock::install();
  ASSERT_TRUE(fm().create_empty_file(docs_ / "marker").has_value());
  auto made = fm().attributes(docs_ / "marker");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->size, 0u);
  EXPECT_DOUBLE_EQ(made->creation.since_1970, clock->now_since_1970());

  put(docs_ / "marker", "left by an earlier run");
  clock->advance(std::chrono::hours(1));
  ASSERT_TRUE(fm().create_empty_file(docs_ / "marker").has_value());
  auto again = fm().attributes(docs_ / "marker");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->size, 0u);
  EXPECT_DOUBLE_EQ(again->creation.since_1970, made->creation.since_1970);

  // The armed write fault makes creation fail with 512 over EIO and leaves no file behind.
  platform::testing::fail_next(FileOp::write, docs_ / "other", EIO);
  auto failed = fm().create_empty_file(docs_ / "other");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, 512);
  EXPECT_EQ(underlying_errno(failed.error()), EIO);
  EXPECT_FALSE(fm().exists(docs_ / "other"));
}

TEST_F(FileManagerTest, CreationDateFallsBackToTheFileSystem) {
  // write_text goes around the file manager, so the file has no creation attribute; the getxattr
  // check confirms this before the fallback is tested.
  write_text(docs_ / "foreign", "not written by the platform");
  ASSERT_LT(::getxattr((docs_ / "foreign").c_str(), kCreatedXattr, nullptr, 0), 0);
  auto a = fm().attributes(docs_ / "foreign");
  ASSERT_TRUE(a.has_value());
  double now = static_cast<double>(std::time(nullptr));
  // The real clock is used here, so the date only has to be within a minute of now.
  EXPECT_NEAR(a->creation.since_1970, now, 60);  // birth time, else modification time
  // Creation may not come after modification by more than one second.
  EXPECT_LE(a->creation.since_1970, a->modification.since_1970 + 1);
}

// fail_next arms one fault for an operation under a path prefix. A write elsewhere and the
// creation of the reports folder pass. The write under reports fails with 640 over ENOSPC and
// leaves no file. The retry below succeeds, so the fault fired once.
TEST_F(FileManagerTest, FailNextFailsTheMatchingCallOnceWithItsErrno) {
  platform::testing::fail_next(FileOp::write, docs_ / "reports", ENOSPC);
  put(docs_ / "elsewhere", "ok");  // other prefix: untouched by the fault
  ASSERT_TRUE(fm().create_directory(docs_ / "reports", false).has_value());

  auto failed = fm().write_atomically(docs_ / "reports" / "r1", Bytes{1, 2});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, 640);
  EXPECT_EQ(underlying_errno(failed.error()), ENOSPC);
  EXPECT_FALSE(fm().exists(docs_ / "reports" / "r1"));

  put(docs_ / "reports" / "r1", "second try works");

  struct Case {
    FileOp op;
    int error_number;
    std::int64_t code;
  };
  // The same errno maps to different codes by operation. EACCES gives 257 for read and list but
  // 513 for write, and EIO gives 256 for read but 512 for set attributes.
  const Case cases[] = {
      {FileOp::read, EACCES, 257},  {FileOp::read, EIO, 256},         {FileOp::write, EACCES, 513},
      {FileOp::remove, EPERM, 513}, {FileOp::move, EBUSY, 512},       {FileOp::list, EACCES, 257},
      {FileOp::any, EROFS, 513},    {FileOp::set_attributes, EIO, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    // The fault is armed on docs_ itself, so every path used in the switch lies under the prefix.
    platform::testing::fail_next(c.op, docs_, c.error_number);
    foundation::Expected<void> r;
    // set_attributes is exercised through set_excluded_from_backup, and FileOp::any through the
    // write in the default branch.
    switch (c.op) {
      case FileOp::read: {
        auto b = fm().read(docs_ / "reports" / "r1");
        r = b ? foundation::Expected<void>() : foundation::Expected<void>(b.error());
        break;
      }
      case FileOp::list: {
        auto l = fm().contents_of_directory(docs_);
        r = l ? foundation::Expected<void>() : foundation::Expected<void>(l.error());
        break;
      }
      case FileOp::remove: r = fm().remove_item(docs_ / "reports" / "r1"); break;
      case FileOp::move: r = fm().move_item(docs_ / "reports" / "r1", docs_ / "r2"); break;
      case FileOp::set_attributes: r = fm().set_excluded_from_backup(docs_ / "reports" / "r1", true); break;
      default: r = fm().write_atomically(docs_ / "reports" / "r1", Bytes{3}); break;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(underlying_errno(r.error()), c.error_number);
  }
  // None of the failed calls changed r1, not even the remove, move and write aimed at it.
  EXPECT_EQ(platform::testing::read_file(docs_ / "reports" / "r1"), "second try works");
}

TEST_F(FileManagerTest, FileSystemSizeAndFree) {
  auto sizes = fm().file_system_size_and_free(docs_);
  ASSERT_TRUE(sizes.has_value());
  // The free space never exceeds the total, and a missing path gives the read-side code 260.
  EXPECT_GT(sizes->first, 0u);
  EXPECT_LE(sizes->second, sizes->first);
  EXPECT_EQ(fm().file_system_size_and_free(docs_ / "missing").error().code, 260);
}

}  // namespace
}  // namespace platform::os::test
