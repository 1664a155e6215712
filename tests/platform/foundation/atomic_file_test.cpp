// The atomic writer: a writer killed inside its write leaves a temporary file
// that the next write of that file removes, while a live (stopped) writer's
// temporary is left to it; the one mode rule for files and the owner-only
// folder made with the file. The writers are real child processes: this
// binary run again, stopped inside its write by the test hook, and driven
// over pipes.
#include "platform/foundation/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/foundation/value.h"
#include "platform/testing/files.h"
#include "platform/testing/piped_child.h"

namespace platform::foundation::atomic_file {
namespace {

namespace fs = std::filesystem;

constexpr const char* kWriterTarget = "ATOMIC_FILE_TEST_TARGET";
constexpr const char* kWriterText = "ATOMIC_FILE_TEST_TEXT";
constexpr const char* kWriterRepeat = "ATOMIC_FILE_TEST_REPEAT";

// The child: writes the text (repeated, when asked) to the target; inside the write, once the
// temporary is synced, it prints "temporary <path>" and waits for one byte on
// standard input before going on. Exits 0 when the write succeeded.
void atomicWriterChild(const char* target) {
  set_before_rename_hook_for_testing([](const fs::path& temporary) {
    const std::string line = "temporary " + temporary.string() + "\n";
    if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(30);
    char go = 0;
    if (::read(0, &go, 1) != 1) ::_exit(31);
  });
  const char* text = std::getenv(kWriterText);
  const char* repeat = std::getenv(kWriterRepeat);
  std::string bytes;
  for (long i = repeat ? std::atol(repeat) : 1; i > 0; --i) bytes += text ? text : "";
  ::_exit(write(target, to_bytes(bytes)) == 0 ? 0 : 32);
}

// Runs before main when this binary is the child.
const bool atomicWriterChildRan = [] {
  if (const char* target = std::getenv(kWriterTarget)) atomicWriterChild(target);
  return false;
}();

// The child writer: this binary run again with pipes on its standard input and output.
class AtomicWriterProcess : public platform::testing::PipedChild {
 public:
  AtomicWriterProcess(const fs::path& target, const std::string& text, int repeat = 1)
      : PipedChild({"/proc/self/exe"},
                   {std::string(kWriterTarget) + "=" + target.string(), std::string(kWriterText) + "=" + text,
                    std::string(kWriterRepeat) + "=" + std::to_string(repeat)}) {}

  // The temporary file the child stopped in; empty when it said nothing
  // within 30 s.
  fs::path wait_inside_write() {
    const std::string line = next_line().value_or("");
    const std::string prefix = "temporary ";
    return line.rfind(prefix, 0) == 0 ? fs::path(line.substr(prefix.size())) : fs::path();
  }
  // Lets the child finish its write.
  void go_on() { send("g"); }
};

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(atomicWriterChildRan);
    char pattern[] = "/tmp/atomic-file-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> entries(const fs::path& folder) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 010000u;
  }

  fs::path dir_;
};

TEST_F(AtomicFileTest, AKilledWritersTemporaryIsRemovedByTheNextWriteOfThatFile) {
  const fs::path target = dir_ / "domain.plist";
  ASSERT_EQ(write(target, to_bytes("before")), 0);
  // Left behind by other files' writers and by the earlier naming; and a file
  // that only looks like a temporary.
  std::ofstream(dir_ / ".other.plist.tmp-0123456789abcdef") << "another file's";
  std::ofstream(dir_ / ".domain.plist.fedcba9876543210") << "earlier form";
  std::ofstream(dir_ / ".domain.plist.tmp-not-a-suffix") << "kept";

  AtomicWriterProcess child(target, "0123456789", 20000);
  const fs::path temporary = child.wait_inside_write();
  ASSERT_FALSE(temporary.empty());
  EXPECT_EQ(temporary.parent_path(), dir_);
  EXPECT_EQ(fs::file_size(temporary), 200000u);
  child.signal(SIGKILL);
  const int status = child.wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_TRUE(fs::exists(temporary));  // the killed write's file stays until the next write
  EXPECT_EQ(platform::testing::read_file(target), "before");

  ASSERT_EQ(write(target, to_bytes("after")), 0);
  EXPECT_EQ(platform::testing::read_file(target), "after");
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{".domain.plist.tmp-not-a-suffix",
                                                     ".other.plist.tmp-0123456789abcdef", "domain.plist"}));
}

TEST_F(AtomicFileTest, AStoppedWritersTemporaryIsLeftToItAndItsRenameLandsLast) {
  const fs::path target = dir_ / "keychain.plist";
  AtomicWriterProcess child(target, "from the stopped writer");
  const fs::path temporary = child.wait_inside_write();
  ASSERT_FALSE(temporary.empty());
  child.signal(SIGSTOP);
  child.wait_stopped();

  ASSERT_EQ(write(target, to_bytes("from this process")), 0);  // does not wait for the stopped writer
  EXPECT_TRUE(fs::exists(temporary));
  EXPECT_EQ(platform::testing::read_file(target), "from this process");

  child.signal(SIGCONT);
  child.go_on();
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(platform::testing::read_file(target), "from the stopped writer");
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"keychain.plist"}));
}

TEST_F(AtomicFileTest, OneModeRuleAndTheOwnerOnlyFolderMadeWithTheFile) {
  struct Case {
    mode_t umask;
    unsigned file, folder_mode;  // follow_umask: new file and new folder
  };
  const Case cases[] = {{022, 0644, 0755}, {0, 0644, 0755}, {077, 0600, 0700}, {002, 0644, 0755}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "umask 0" << std::oct << c.umask);
    const fs::path base = dir_ / ("case" + std::to_string(n++));
    const mode_t old = ::umask(c.umask);
    const int folder = make_folder(base / "open", true, FileAccess::follow_umask);
    const int plain = write(base / "open" / "f", to_bytes("x"));
    // The secret's folder (and its missing parents) come with the file.
    const int secret = write(base / "private" / "keys" / "k", to_bytes("key"), FileAccess::owner_only);
    // A replaced file keeps its mode; an owner-only write closes file and folder.
    ::chmod((base / "open" / "f").c_str(), 0640);
    const int replaced = write(base / "open" / "f", to_bytes("y"));
    const int open_file = write(base / "open" / "g", to_bytes("z"));
    ::chmod((base / "open" / "g").c_str(), 0666);
    const int secret_over_open = write(base / "open" / "g", to_bytes("secret"), FileAccess::owner_only);
    ::umask(old);
    ASSERT_EQ(folder, 0);
    ASSERT_EQ(plain, 0);
    ASSERT_EQ(secret, 0);
    ASSERT_EQ(replaced, 0);
    ASSERT_EQ(open_file, 0);
    ASSERT_EQ(secret_over_open, 0);
    EXPECT_EQ(mode_of(base / "open"), 0700u);  // closed by the owner-only write into it
    EXPECT_EQ(mode_of(base / "open" / "f"), 0640u);
    EXPECT_EQ(mode_of(base / "open" / "g"), 0600u);
    EXPECT_EQ(mode_of(base / "private" / "keys" / "k"), 0600u);
    EXPECT_EQ(mode_of(base / "private" / "keys"), 0700u);
    EXPECT_EQ(mode_of(base / "private"), c.folder_mode);
    EXPECT_EQ(platform::testing::read_file(base / "private" / "keys" / "k"), "key");

    const fs::path fresh = base / "fresh";
    ::umask(c.umask);
    const int made = write(fresh, to_bytes("new"));
    ::umask(old);
    ASSERT_EQ(made, 0);
    EXPECT_EQ(mode_of(fresh), c.file);
  }
}

// The owner-only folder is closed through its own descriptor: a link at its
// name is refused (ELOOP) and another user's folder (EPERM, root or not),
// and neither the link's target nor that folder is changed or written into.
TEST_F(AtomicFileTest, AnOwnerOnlyFolderIsNeverClosedThroughALinkNorAnotherUsersOne) {
  const fs::path target = dir_ / "someone-elses";
  fs::create_directories(target);
  ::chmod(target.c_str(), 0755);
  fs::create_directory_symlink(target, dir_ / "Keychain");
  EXPECT_EQ(make_folder(dir_ / "Keychain", true, FileAccess::owner_only), ELOOP);
  EXPECT_EQ(write(dir_ / "Keychain" / "keychain.plist", to_bytes("secret"), FileAccess::owner_only), ELOOP);
  EXPECT_EQ(mode_of(target), 0755u);
  EXPECT_FALSE(fs::exists(target / "keychain.plist"));

  if (::geteuid() != 0) GTEST_SKIP() << "another user's folder needs root";
  const fs::path theirs = dir_ / "Logs";
  fs::create_directories(theirs);
  ::chmod(theirs.c_str(), 0777);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  EXPECT_EQ(make_folder(theirs, true, FileAccess::owner_only), EPERM);
  EXPECT_EQ(write(theirs / "system.log", to_bytes("secret"), FileAccess::owner_only), EPERM);
  EXPECT_EQ(mode_of(theirs), 0777u);
  EXPECT_FALSE(fs::exists(theirs / "system.log"));
}

TEST_F(AtomicFileTest, AReplacedFileKeepsItsModeLessGroupAndOthersWrite) {
  // An earlier version may have left a file open to others (umask 000).
  struct Case {
    unsigned before, after;
  };
  const Case cases[] = {{0666, 0644}, {0662, 0640}, {0777, 0755}, {0620, 0600},
                        {0644, 0644}, {0640, 0640}, {0600, 0600}, {0755, 0755}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "0" << std::oct << c.before);
    const fs::path target = dir_ / "kept-mode";
    ASSERT_EQ(write(target, to_bytes("old")), 0);
    ASSERT_EQ(::chmod(target.c_str(), c.before), 0);
    ASSERT_EQ(write(target, to_bytes("new")), 0);
    EXPECT_EQ(mode_of(target), c.after);
    EXPECT_EQ(platform::testing::read_file(target), "new");
  }
}

TEST_F(AtomicFileTest, FailuresLeaveTheTargetAndNoTemporary) {
  const fs::path target = dir_ / "keep";
  ASSERT_EQ(write(target, to_bytes("kept")), 0);
  fs::create_directory(dir_ / "folder");
  EXPECT_EQ(write(dir_ / "folder", to_bytes("x")), EISDIR);
  EXPECT_EQ(write(dir_ / "missing" / "x", to_bytes("x")), ENOENT);  // only owner-only writes make folders
  EXPECT_EQ(write(target, to_bytes("y"), FileAccess::follow_umask, [](int, bool) { return EIO; }), EIO);
  EXPECT_EQ(platform::testing::read_file(target), "kept");
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"folder", "keep"}));
}

}  // namespace
}  // namespace platform::foundation::atomic_file
