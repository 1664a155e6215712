// The device folder as appsim makes and uses it, run as a child process:
// under any umask a new folder, or one found open to others, ends closed to
// their writes (a child of this test turned into another user cannot put a
// file there); a folder or profile of another user is refused before anything
// is written in it; links planted where a run writes (its lock, the old fixed
// name of the profile's temporary file) are never followed; a folder others
// share keeps its mode and is refused; another user's folders or links where
// the device's folders belong refuse the run and are never written through.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/files.h"
#include "testing/fakes/json.h"
#include "testing/harness/appsim_process.h"

namespace testing::e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Result = AppSimProcess::Result;
using namespace std::chrono_literals;

// The other user of these tests.
constexpr uid_t kOtherUser = 65534;  // nobody
constexpr gid_t kOtherGroup = 65534;

unsigned folder_mode(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 010000u;
}

// What the other user gets when it makes a file in `folder`: 0 when it could,
// else the errno. The child drops to that user before it tries.
int other_user_makes_file_in(const fs::path& folder) {
  const std::string file = (folder / "planted-by-another-user").string();
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    // Ended by the system call itself: a sanitizer's exit handling would
    // report the parent's threads (one may have ended without a join yet)
    // and change the status.
    const auto end = [](int code) { ::syscall(SYS_exit_group, code); };
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherGroup) != 0 || ::setuid(kOtherUser) != 0) end(255);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    end(fd >= 0 ? 0 : (errno & 0x7f));
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Makes the folder `folder` as the other user (0755 less this process's
// umask): 0 when it could, else the errno.
int other_user_makes_folder(const fs::path& folder) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    const auto end = [](int code) { ::syscall(SYS_exit_group, code); };
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherGroup) != 0 || ::setuid(kOtherUser) != 0) end(255);
    end(::mkdir(folder.c_str(), 0755) == 0 ? 0 : (errno & 0x7f));
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

uid_t owner_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// The names in a folder, sorted ("!" when it cannot be read).
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) out.push_back(entry.path().filename().string());
  if (ec) out.push_back("!");
  std::sort(out.begin(), out.end());
  return out;
}

class AppSimDeviceFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's folder and a child of another user need root";
    std::string pattern = (fs::temp_directory_path() / "appsim-folder-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The other user reaches the folders inside, so only their own modes stop it.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  fs::path script(const std::string& text) {
    const fs::path path = root_ / ("script-" + std::to_string(++scripts_) + ".txt");
    EXPECT_TRUE(platform::testing::write_file(path, text)) << path;
    return path;
  }

  // `appsim run OPTIONS --device DEVICE --bundle <built> SCRIPT` under the
  // umask `mask` (octal text), from a shell that sets it.
  static std::unique_ptr<AppSimProcess> start(const std::string& mask, const std::vector<std::string>& options,
                                              const fs::path& device, const fs::path& run_script) {
    AppSimOptions o;
    o.executable = "/bin/sh";
    o.deadline = 120s;
    std::vector<std::string> args{"-c", "umask " + mask + " && exec \"$0\" \"$@\"",
                                  AppSimProcess::built_executable().string(), "run"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(),
                {"--device", device.string(), "--bundle", AppSimProcess::built_bundle().string(), run_script.string()});
    return std::make_unique<AppSimProcess>(args, o);
  }

  fs::path root_;
  int scripts_ = 0;
};

// Under umasks 000, 022 and 077, a new device folder (with a parent the run
// makes too) and one an earlier run left open (0777) end with no group or
// others' write bit, and so does every folder and file the run made in it:
// the other user can put nothing there.
TEST_F(AppSimDeviceFolderTest, UnderAnyUmaskTheDeviceFolderEndsClosedToOthers) {
  // The other user can write where the modes let it: the check below means something.
  const fs::path open_folder = root_ / "open-to-all";
  fs::create_directories(open_folder);
  fs::permissions(open_folder, fs::perms::all);
  ASSERT_EQ(other_user_makes_file_in(open_folder), 0) << "the other user cannot reach " << root_;

  struct Case {
    std::string mask;
    bool existed;
  };
  std::vector<Case> cases;
  for (const char* mask : {"000", "022", "077"})
    for (const bool existed : {false, true}) cases.push_back({mask, existed});
  // The app itself, with everything it writes at a launch.
  const fs::path launch = script("launch\nwait idle 30s\nterminate\n");
  std::vector<std::unique_ptr<AppSimProcess>> runs;
  std::vector<fs::path> devices;
  for (const Case& c : cases) {
    const fs::path device = root_ / ("device-" + c.mask + (c.existed ? "-open" : "-new")) / "device";
    if (c.existed) {
      fs::create_directories(device);
      fs::permissions(device, fs::perms::all);
    }
    devices.push_back(device);
    runs.push_back(start(c.mask, {"--fakes"}, device, launch));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const fs::path& device = devices[i];
    SCOPED_TRACE("umask " + c.mask + (c.existed ? ", a folder open to others" : ", a new folder"));
    const Result r = runs[i]->wait();
    ASSERT_EQ(r.exit_code, 0) << r.transcript();
    EXPECT_EQ(folder_mode(device) & 022, 0u) << std::oct << folder_mode(device);
    EXPECT_EQ(folder_mode(device.parent_path()) & 022, 0u) << std::oct << folder_mode(device.parent_path());
    if (c.mask == "077" && !c.existed) {
      EXPECT_EQ(folder_mode(device), 0700u);
    }
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(device, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_symlink()) continue;
      EXPECT_EQ(folder_mode(it->path()) & 022, 0u) << it->path() << " 0" << std::oct << folder_mode(it->path());
    }
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(other_user_makes_file_in(device), EACCES);
    EXPECT_EQ(other_user_makes_file_in(device / "Containers"), EACCES);
  }
}

// A device folder of another user, or one holding a profile of another user,
// is refused before the run writes its profile or boots: exit 2, the reason on
// standard error and in the done line; the folder is left as it was.
TEST_F(AppSimDeviceFolderTest, AFolderOrProfileOfAnotherUserIsRefused) {
  struct Case {
    std::string name;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"folder", "belongs to another user (uid 65534); a device folder must be this user's own"},
      {"open-folder", "belongs to another user (uid 65534); a device folder must be this user's own"},
      {"profile", "device.json belongs to another user (uid 65534)"},
  };
  const fs::path boot_only = script("# the device boots; nothing is launched\n");
  std::vector<std::unique_ptr<AppSimProcess>> runs;
  std::vector<fs::path> devices;
  for (const Case& c : cases) {
    const fs::path device = root_ / ("device-" + c.name);
    fs::create_directories(device);
    if (c.name == "profile") {
      ASSERT_TRUE(platform::testing::write_file(device / "device.json",
                                                R"({"hosts": {"intranet.example.org:443": "127.0.0.1:1"}})"));
      ASSERT_EQ(::chown((device / "device.json").c_str(), kOtherUser, kOtherGroup), 0);
    } else {
      ASSERT_EQ(::chown(device.c_str(), kOtherUser, kOtherGroup), 0);
      if (c.name == "open-folder") fs::permissions(device, fs::perms::all);
    }
    devices.push_back(device);
    runs.push_back(start("000", {"--platform-demo"}, device, boot_only));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Result r = runs[i]->wait();
    EXPECT_EQ(r.exit_code, 2) << r.transcript();
    EXPECT_NE(r.error_output.find(cases[i].reason), std::string::npos) << r.transcript();
    ASSERT_FALSE(r.lines.empty()) << r.transcript();
    const AppSimLine last = AppSimLine::parse(r.lines.back());
    EXPECT_EQ(last.tag, "done") << r.transcript();
    EXPECT_NE(last.text.find("not run: "), std::string::npos) << r.transcript();
    EXPECT_NE(last.text.find(cases[i].reason), std::string::npos) << r.transcript();
    EXPECT_FALSE(r.has("os", "device ")) << r.transcript();  // never booted
    EXPECT_FALSE(fs::exists(devices[i] / "Containers"));
    if (cases[i].name == "profile") {
      EXPECT_EQ(platform::testing::read_file(devices[i] / "device.json"),
                R"({"hosts": {"intranet.example.org:443": "127.0.0.1:1"}})");
    } else {
      EXPECT_FALSE(fs::exists(devices[i] / "appsim.lock"));
      EXPECT_FALSE(fs::exists(devices[i] / "device.json"));
      EXPECT_EQ(folder_mode(devices[i]), cases[i].name == "open-folder" ? 0777u : 0755u);
    }
  }
}

// Links planted at the lock and at the temporary profile's old fixed name,
// each a symbolic and a hard link to another file of this user: the run never
// writes through them. A link at the lock refuses the run (2); the profile is
// written beside the link at device.json.tmp, which stays as it was.
TEST_F(AppSimDeviceFolderTest, LinksPlantedInTheDeviceFolderLeaveTheirTargetsAlone) {
  struct Case {
    std::string name;  // where the link is planted
    bool symbolic;
  };
  const std::vector<Case> cases{
      {"appsim.lock", true}, {"appsim.lock", false}, {"device.json.tmp", true}, {"device.json.tmp", false}};
  const fs::path boot_only = script("# the device boots; nothing is launched\n");
  std::vector<std::unique_ptr<AppSimProcess>> runs;
  std::vector<fs::path> devices, victims;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const fs::path device = root_ / ("device-" + std::to_string(i));
    const fs::path victim = root_ / ("victim-" + std::to_string(i));
    fs::create_directories(device);
    ASSERT_TRUE(platform::testing::write_file(victim, "a file of this user's, " + std::to_string(i) + "\n")) << victim;
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    if (c.symbolic) {
      fs::create_symlink(victim, device / c.name);
    } else {
      fs::create_hard_link(victim, device / c.name);
    }
    devices.push_back(device);
    victims.push_back(victim);
    runs.push_back(start("022", {"--platform-demo"}, device, boot_only));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name + (c.symbolic ? ", a symbolic link" : ", a hard link"));
    const Result r = runs[i]->wait();
    EXPECT_EQ(platform::testing::read_file(victims[i]), "a file of this user's, " + std::to_string(i) + "\n");
    EXPECT_EQ(folder_mode(victims[i]), 0640u);
    if (c.name == "appsim.lock") {
      EXPECT_EQ(r.exit_code, 2) << r.transcript();
      EXPECT_NE(r.error_output.find("cannot use " + (devices[i] / "appsim.lock").string()), std::string::npos)
          << r.transcript();
      EXPECT_FALSE(fs::exists(devices[i] / "device.json"));
      continue;
    }
    EXPECT_EQ(r.exit_code, 0) << r.transcript();
    // The profile is in place, a file of its own; the planted link is as it was.
    const json profile = json::parse(platform::testing::read_file(devices[i] / "device.json"), nullptr, false);
    EXPECT_TRUE(profile.is_object() && profile.contains("system_version"))
        << platform::testing::read_file(devices[i] / "device.json");
    EXPECT_FALSE(fs::is_symlink(devices[i] / "device.json"));
    EXPECT_EQ(fs::is_symlink(devices[i] / "device.json.tmp"), c.symbolic);
    EXPECT_TRUE(fs::equivalent(devices[i] / "device.json.tmp", victims[i]));
  }
}

// A found folder others may write in that holds more than a device of this
// user's, or is sticky, is a folder they share: the run refuses it (2, the
// reason in the done line) and its mode stays as it was, so the others keep
// their use of it. One holding only an earlier run's device is closed and
// played.
TEST_F(AppSimDeviceFolderTest, AFolderOthersShareIsRefusedAndKeepsItsMode) {
  const fs::path boot_only = script("# the device boots; nothing is launched\n");
  const fs::path earlier = root_ / "earlier-device";
  const Result first = start("022", {"--platform-demo"}, earlier, boot_only)->wait();
  ASSERT_EQ(first.exit_code, 0) << first.transcript();
  ASSERT_TRUE(fs::is_directory(earlier / "Containers"));

  struct Case {
    std::string name;
    unsigned mode;
    std::string reason;  // empty: played
  };
  const std::vector<Case> cases{
      {"sticky, another user's file", 01777, "is writable by others and sticky"},
      {"a group's folder holding a file", 02775, "holds notes.txt, not part of a device"},
      {"open, another user's file", 0777, "holds planted-by-another-user, another user (uid 65534)'s"},
      {"an earlier run's device left open", 0777, ""},
  };
  std::vector<std::unique_ptr<AppSimProcess>> runs;
  std::vector<fs::path> devices;
  for (const Case& c : cases) {
    fs::path device = root_ / ("shared-" + std::to_string(devices.size()));
    if (c.reason.empty()) {
      device = earlier;
    } else {
      fs::create_directories(device);
    }
    ASSERT_EQ(::chmod(device.c_str(), c.mode), 0);
    if (c.name == "a group's folder holding a file") {
      ASSERT_EQ(::chown(device.c_str(), 0, kOtherGroup), 0);
      ASSERT_EQ(::chmod(device.c_str(), c.mode), 0);
      ASSERT_TRUE(platform::testing::write_file(device / "notes.txt", "the group's notes\n"));
    } else if (!c.reason.empty()) {
      ASSERT_EQ(other_user_makes_file_in(device), 0) << device;
    }
    devices.push_back(device);
    runs.push_back(start("000", {"--platform-demo"}, device, boot_only));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Result r = runs[i]->wait();
    if (c.reason.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.transcript();
      EXPECT_EQ(folder_mode(devices[i]), 0755u);
      continue;
    }
    EXPECT_EQ(r.exit_code, 2) << r.transcript();
    EXPECT_NE(r.error_output.find(c.reason), std::string::npos) << r.transcript();
    ASSERT_FALSE(r.lines.empty()) << r.transcript();
    const AppSimLine last = AppSimLine::parse(r.lines.back());
    EXPECT_EQ(last.tag, "done") << r.transcript();
    EXPECT_NE(last.text.find("its mode is left as it is"), std::string::npos) << r.transcript();
    EXPECT_EQ(folder_mode(devices[i]), c.mode);
    EXPECT_FALSE(fs::exists(devices[i] / "appsim.lock"));
    EXPECT_FALSE(fs::exists(devices[i] / "device.json"));
    EXPECT_FALSE(fs::exists(devices[i] / "Containers"));
    // The others can still use it.
    if (c.mode & 02) {
      EXPECT_EQ(::unlink((devices[i] / "planted-by-another-user").c_str()), 0);
      EXPECT_EQ(other_user_makes_file_in(devices[i]), 0);
    }
  }
}

// Another user's Logs, Containers and Keychain in a device folder that was
// open to them (found open still, or closed since), and links to folders of
// this user's at those names: the run refuses (2) before it writes, removes
// or closes anything there; the other user's folders stay theirs, open and
// empty, and the links' targets as they were. So does a --reinstall whose
// Containers is a link.
TEST_F(AppSimDeviceFolderTest, AnotherUsersFoldersOrLinksWhereTheDevicesFoldersBelongRefuseTheRun) {
  const fs::path boot_only = script("# the device boots; nothing is launched\n");
  const fs::path used = root_ / "used-device";
  const Result first = start("022", {"--platform-demo"}, used, boot_only)->wait();
  ASSERT_EQ(first.exit_code, 0) << first.transcript();

  struct Case {
    std::string name;
    bool links;     // links to folders of this user's (else the other user's folders)
    unsigned mode;  // of the device folder when the run finds it
    bool reinstall;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"another user's folders, found open", false, 0777, false, "another user (uid 65534)'s"},
      {"another user's folders, closed since", false, 0755, false, "belongs to another user (uid 65534)"},
      {"links to this user's folders", true, 0755, false, "is a symbolic link"},
      {"links, found open", true, 0777, false, ", a symbolic link, not part of a device"},
      {"--reinstall, Containers a link", true, 0755, true, "is a symbolic link"},
  };
  const std::vector<std::string> names{"Containers", "Keychain", "Logs"};
  std::vector<std::unique_ptr<AppSimProcess>> runs;
  std::vector<fs::path> devices;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const fs::path device = root_ / ("found-" + std::to_string(i));
    if (c.reinstall) {
      fs::copy(used, device, fs::copy_options::recursive);
      fs::remove(device / "appsim.lock");
    } else {
      fs::create_directories(device);
    }
    ASSERT_EQ(::chmod(device.c_str(), 0777), 0);
    for (const std::string& name : names) {
      if (c.reinstall && name != "Containers") continue;
      if (c.links) {
        // A folder of this user's, with something in it, behind the link.
        const fs::path target = root_ / ("target-" + std::to_string(i) + "-" + name);
        if (c.reinstall) {
          fs::rename(device / name, target);
        } else {
          fs::create_directories(target / "Data");
          ASSERT_TRUE(platform::testing::write_file(target / "kept", "this user's own\n"));
        }
        ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
        fs::create_directory_symlink(target, device / name);
      } else {
        ASSERT_EQ(other_user_makes_folder(device / name), 0) << device / name;
        ASSERT_EQ(::chmod((device / name).c_str(), 0777), 0);
      }
    }
    ASSERT_EQ(::chmod(device.c_str(), c.mode), 0);
    devices.push_back(device);
    runs.push_back(start("022",
                         c.reinstall ? std::vector<std::string>{"--platform-demo", "--reinstall"}
                                     : std::vector<std::string>{"--platform-demo"},
                         device, boot_only));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Result r = runs[i]->wait();
    EXPECT_EQ(r.exit_code, 2) << r.transcript();
    EXPECT_NE(r.error_output.find(c.reason), std::string::npos) << r.transcript();
    ASSERT_FALSE(r.lines.empty()) << r.transcript();
    const AppSimLine last = AppSimLine::parse(r.lines.back());
    EXPECT_EQ(last.tag, "done") << r.transcript();
    EXPECT_NE(last.text.find("not run: "), std::string::npos) << r.transcript();
    EXPECT_FALSE(r.has("os", "device ")) << r.transcript();  // never booted
    EXPECT_FALSE(r.has("os", "reinstall: deleted")) << r.transcript();
    EXPECT_EQ(folder_mode(devices[i]), c.mode);
    for (const std::string& name : names) {
      if (c.reinstall && name != "Containers") continue;
      SCOPED_TRACE(name);
      const fs::path place = devices[i] / name;
      if (c.links) {
        const fs::path target = root_ / ("target-" + std::to_string(i) + "-" + name);
        EXPECT_TRUE(fs::is_symlink(place));
        EXPECT_EQ(folder_mode(target), 0755u);
        if (c.reinstall) {
          // The app's container behind the link is still there.
          EXPECT_TRUE(fs::is_directory(target / "Data" / "org.example.intranet" / "Library")) << target;
        } else {
          EXPECT_EQ(folder_names(target), (std::vector<std::string>{"Data", "kept"}));
          EXPECT_TRUE(fs::is_empty(target / "Data"));
        }
      } else {
        EXPECT_EQ(owner_of(place), kOtherUser);
        EXPECT_EQ(folder_mode(place), 0777u);
        EXPECT_TRUE(folder_names(place).empty()) << place;
      }
    }
  }
}

}  // namespace
}  // namespace testing::e2e
