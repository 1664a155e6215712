// Device boot and system facts: the sandbox and its folders' modes under any
// umask, reinstalls keeping the keychain, the profile, boot failures, the main
// run loop's thread, vendor id, app groups, network and low-power changes.
#include "platform/os/system.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>

#include "fixture.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/notification.h"
#include "platform/os/facts.h"
#include "platform/os/file_manager.h"
#include "platform/os/preferences.h"
#include "platform/os/process_info.h"
#include "platform/os/syslog.h"
#include "platform/testing/files.h"

namespace platform::os::test {
namespace {

using SystemTest = OsTest;

// The names in a folder, sorted.
std::vector<std::string> layout_entries(const fs::path& folder) {
  // Lists only the direct entries of the folder, not nested ones. Sorting makes the comparison at
  // the end of the link test independent of the order the directory iterator returns.
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Per-app folders are checked under container(), while Keychain, Logs and Fonts are checked
// directly under device_, outside any app's container.
TEST_F(SystemTest, BootLaysOutTheSandboxOfTheBundleId) {
  boot_device();
  EXPECT_TRUE(booted());
  EXPECT_EQ(device_directory(), device_);
  EXPECT_EQ(container_directory(), container());
  for (const char* dir : {"Documents", "Library/Application Support", "Library/Caches", "Library/Preferences",
                          "Library/Cookies", "tmp"}) {
    EXPECT_TRUE(fs::is_directory(container() / dir)) << dir;
  }
  for (const char* dir : {"Keychain", "Logs", "Fonts"}) EXPECT_TRUE(fs::is_directory(device_ / dir)) << dir;
  // Each accessor is compared with a path built from device_, so none of them points into the app
  // container.
  EXPECT_EQ(keychain_file(), device_ / "Keychain" / "keychain.plist");
  EXPECT_EQ(fonts_directory(), device_ / "Fonts");
  EXPECT_EQ(system_log_file(), device_ / "Logs" / "system.log");
}

TEST_F(SystemTest, NoFolderOfTheDeviceIsWritableByOthersAndTheLogIsTheOwnersOnly) {
  // Every folder below the device folder (which the test made) and the log.
  auto check_device = [&] {
    // The mask 022 keeps only the group-write and others-write bits, so any nonzero result fails.
    // The mode is streamed in octal so a failure shows it as written, for example 0777.
    EXPECT_EQ(mode_of(device_) & 022, 0u) << device_ << " 0" << std::oct << mode_of(device_);
    // The walk is recursive, so it also covers the folders made by the steps below: the nested
    // Documents/a/b, the Caches/c folder and the app-group suite's folders.
    for (const auto& entry : fs::recursive_directory_iterator(device_)) {
      if (entry.is_directory()) {
        EXPECT_EQ(mode_of(entry.path()) & 022, 0u) << entry.path() << " 0" << std::oct << mode_of(entry.path());
      }
    }
    // These four folders hold secrets and must be exactly 0700. Having no write bits for others is
    // not enough; group or others read access also fails here.
    for (const fs::path& secret : {device_ / "Keychain", device_ / "Logs", container() / "Library" / "Preferences",
                                   container() / "Library" / "Cookies"}) {
      EXPECT_EQ(mode_of(secret), 0700u) << secret;
    }
    // The log must be 0600 under either umask, so its mode cannot come from the process umask.
    EXPECT_EQ(mode_of(device_ / "Logs" / "system.log"), 0600u);
  };
  // Under umask 0, a folder or file made without an explicit mode would be open to everyone.
  // Passing under both 0 and 022 shows that every mode checked is set by the code and not
  // inherited from the umask.
  for (mode_t mask : {mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE(::testing::Message() << "umask 0" << std::oct << mask);
    {
      // The umask applies only inside this block. check_device and the reset below run after it
      // has ended.
      ScopedUmask scoped(mask);
      boot_device();
      // Each step writes through a different part of the system: the log, the standard defaults,
      // an app-group suite, a nested Documents folder and an owner-only cache file. Every folder
      // they create is therefore covered by check_device.
      syslog::log(syslog::debug, "checkin secret and device id");
      UserDefaults::standard().set("k", Value(1));
      UserDefaults::suite("group.org.example.modes")->set("k", Value(2));
      // Flushing writes both preference stores to disk, so their files and folders exist before
      // the check walks the tree.
      Preferences::shared().flush_all();
      // ASSERT ends the pass if the folder cannot be made, since a missing folder would simply go
      // unchecked.
      ASSERT_TRUE(FileManager::shared().create_directory(container() / "Documents" / "a" / "b", true).has_value());
      ASSERT_TRUE(FileManager::shared()
                      .write_atomically(container() / "Library" / "Caches" / "c" / "f", foundation::to_bytes("x"),
                                        FileAccess::owner_only)
                      .has_value());
    }
    check_device();
    // Containers and Logs are removed so the next pass creates them again under its own umask.
    // Keychain and Fonts are kept, so the second pass boots over folders made in the first.
    platform::testing::reset();
    fs::remove_all(device_ / "Containers");
    fs::remove_all(device_ / "Logs");
  }

  // A device laid out open to others by an earlier run is closed at boot.
  {
    // The device is first booted normally under umask 0. Its modes are then opened by hand, and
    // the next boot must close them again.
    ScopedUmask scoped(0);
    boot_device();
    syslog::log(syslog::notice, "line");
  }
  platform::testing::reset();
  for (const fs::path& dir :
       {device_, container() / "Documents", container() / "Library", device_ / "Logs", device_ / "Fonts"}) {
    // fs::perms::all is 0777, so each of these folders becomes writable by group and others.
    fs::permissions(dir, fs::perms::all);
  }
  // This gives the log 0644, readable by group and others. Boot must bring it back to 0600 for the
  // check below to pass.
  fs::permissions(device_ / "Logs" / "system.log",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // The reboot runs over the opened layout and must pass the same check as a fresh boot.
  boot_device();
  check_device();
}

// A found device folder open to others' writes: closed when it holds nothing
// but a device of this user's (and the driver's own files), refused (EACCES)
// with its mode untouched when it is sticky or holds anything else.
TEST_F(SystemTest, AnOpenDeviceFolderIsClosedOnlyWhenItHoldsNothingButADevice) {
  // This boot leaves a real device layout with a log in device_. The first case copies it as an
  // earlier run's device.
  boot_device();
  syslog::log(syslog::notice, "an earlier run's device");
  platform::testing::reset();
  struct Case {
    std::string name;
    unsigned mode;
    std::function<void(const fs::path&)> fill;
    bool refused;
  };
  // victim is the link target in the "a link at Keychain" case. Its 0755 mode is checked after the
  // loop to show nothing was changed through the link.
  const fs::path victim = root_ / "layout-victim";
  fs::create_directories(victim);
  ::chmod(victim.c_str(), 0755);
  // driver.lock is passed to make_device_folder as a driver file. A folder holding only that file
  // therefore still counts as holding nothing of anyone else's.
  const std::string lock = "driver.lock";
  // Each case sets a mode, what the folder holds, and whether it is refused. For example, 0777 and
  // 0775 are closed, while the sticky 01777 is refused even when empty and the setgid 02775 is
  // refused once it holds a file.
  const std::vector<Case> cases{
      {"an earlier run's device", 0777, [&](const fs::path& d) { fs::copy(device_, d, fs::copy_options::recursive); },
       false},
      {"empty", 0777, [](const fs::path&) {}, false},
      {"the driver's lock", 0775, [&](const fs::path& d) { write_text(d / lock, "1\n"); }, false},
      {"sticky and empty", 01777, [](const fs::path&) {}, true},
      {"sticky, another user's file", 01777,
       [](const fs::path& d) {
         write_text(d / "theirs", "x");
         ASSERT_EQ(::chown((d / "theirs").c_str(), 65534, 65534), 0);
       },
       true},
      {"a group's folder holding a file", 02775, [](const fs::path& d) { write_text(d / "notes.txt", "x"); }, true},
      {"another user's Logs", 0777,
       [](const fs::path& d) {
         fs::create_directories(d / "Logs");
         ASSERT_EQ(::chown((d / "Logs").c_str(), 65534, 65534), 0);
       },
       true},
      {"a link at Keychain", 0777, [&](const fs::path& d) { fs::create_directory_symlink(victim, d / "Keychain"); },
       true},
      {"a file as Logs", 0777, [](const fs::path& d) { write_text(d / "Logs", "x"); }, true},
  };
  // The skip comes after the cases are built but before any fill runs, so no chown is tried
  // without root.
  if (::geteuid() != 0) GTEST_SKIP() << "another user's entries need root";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / ("layout-" + std::to_string(i));
    // fs::copy with the recursive option creates the target folder itself, so only the other cases
    // need the folder made beforehand.
    if (c.name != "an earlier run's device") fs::create_directories(dir);
    c.fill(dir);
    // The mode is set after the fill, so the fill's writes do not depend on the mode under test.
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    const std::string_view driver_files[] = {lock};
    const DeviceLayout laid = make_device_folder(dir, nullptr, driver_files);
    if (c.refused) {
      EXPECT_EQ(laid.error, EACCES) << laid.reason;
      EXPECT_TRUE(laid.refused());
      // A refused folder keeps the exact mode it was given, including the sticky or setgid bit.
      // This shows the refusal happens without any chmod.
      EXPECT_NE(laid.reason.find("is writable by others and"), std::string::npos) << laid.reason;
      EXPECT_EQ(mode_of(dir), c.mode);
    } else {
      EXPECT_EQ(laid.error, 0) << laid.reason;
      // Closing clears only the group-write and others-write bits. For example, 0777 & ~022 = 0755
      // and 0775 & ~022 = 0755.
      EXPECT_EQ(mode_of(dir), c.mode & ~022u);
    }
  }
  // The Keychain link case pointed at victim. Its unchanged 0755 shows nothing was changed through
  // the link.
  EXPECT_EQ(mode_of(victim), 0755u);
  // Another user's folder is refused, whatever its mode, and left as it is.
  const fs::path theirs = root_ / "layout-theirs";
  fs::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  ::chmod(theirs.c_str(), 0777);
  // A folder owned by uid 65534 gets EPERM, not the EACCES of an open folder. The reason names
  // that uid, and the folder's 0777 mode stays as it is.
  const DeviceLayout laid = make_device_folder(theirs);
  EXPECT_EQ(laid.error, EPERM) << laid.reason;
  EXPECT_NE(laid.reason.find("belongs to another user (uid 65534)"), std::string::npos) << laid.reason;
  EXPECT_EQ(mode_of(theirs), 0777u);
}

// A link, or another user's entry, where a folder or file of the device
// belongs refuses the layout and the boot (code 513); nothing is made,
// written or closed through it, and its target stays as it was.
TEST_F(SystemTest, LinksAndOtherUsersEntriesWhereTheDevicesFoldersBelongRefuseTheBoot) {
  // The skip comes first because every case that is not a link is handed to another user with
  // lchown.
  if (::geteuid() != 0) GTEST_SKIP() << "another user's entries need root";
  boot_device();
  syslog::log(syslog::notice, "an earlier run's device");
  // Known keychain contents are written here and read back at the end, showing that none of the
  // refused boots changed them.
  write_text(keychain_file(), "keychain");
  platform::testing::reset();
  const fs::path victim = root_ / "layout-target";
  // lchown changes the owner of the entry itself, and never that of a link's target.
  const auto other = [](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0); };
  struct Case {
    std::string place;  // below the device folder
    bool link;          // a link to the victim folder (else the place is another user's)
    bool folder;
    int error;
  };
  // Links are refused with ELOOP and another user's entries with EPERM, at every depth. For
  // example, a link at Logs/system.log pointing to victim/kept gives ELOOP.
  const std::vector<Case> cases{
      {"Logs", true, true, ELOOP},
      {"Keychain", true, true, ELOOP},
      {"Containers", true, true, ELOOP},
      {"Containers/Data", true, true, ELOOP},
      {std::string("Containers/Data/") + kBundleId + "/Library/Preferences", true, true, ELOOP},
      {"Logs", false, true, EPERM},
      {"Keychain", false, true, EPERM},
      {"Containers", false, true, EPERM},
      {"Logs/system.log", true, false, ELOOP},
      {"Keychain/keychain.plist", false, false, EPERM},
      {"device.json", false, false, EPERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.place + (c.link ? ", a link" : ", another user's"));
    // The victim folder is rebuilt for each case, so anything left through one case's link cannot
    // be carried into the next case's checks.
    fs::remove_all(victim);
    fs::create_directories(victim);
    write_text(victim / "kept", "root's own\n");
    ::chmod(victim.c_str(), 0755);
    const fs::path place = device_ / c.place;
    const fs::path saved = root_ / "layout-saved";
    // The real entry is moved aside and put back at the end of the case, so each case starts from
    // the intact layout.
    if (fs::exists(place)) fs::rename(place, saved);
    if (c.link) {
      // Folder places are linked to the victim folder and file places to victim/kept.
      fs::create_symlink(c.folder ? victim : victim / "kept", place);
    } else if (c.folder) {
      fs::create_directories(place);
      ::chmod(place.c_str(), 0777);
      other(place);
    } else {
      // device.json gets the valid JSON "{}", so a refusal here cannot come from a profile parse
      // error.
      write_text(place, c.place == "device.json" ? "{}" : "theirs");
      other(place);
    }
    // lay_out_device reports the refusal with its errno. The boot through the fixture must fail
    // for the same place with error code 513.
    const DeviceLayout laid = lay_out_device(device_, kBundleId);
    EXPECT_EQ(laid.error, c.error) << laid.reason;
    EXPECT_TRUE(laid.refused());
    // The reason must name the exact place that was refused, not just its parent folder.
    EXPECT_NE(laid.reason.find(place.string()), std::string::npos) << laid.reason;
    auto booted_now = temp_->boot();
    ASSERT_FALSE(booted_now.has_value());
    EXPECT_EQ(booted_now.error().code, foundation::cocoa_error::file_write_no_permission);
    EXPECT_FALSE(booted());
    platform::testing::reset();
    // The link's target and the other user's entry are as they were.
    EXPECT_EQ(mode_of(victim), 0755u);
    // The victim folder must still hold only "kept", with its contents unchanged. Anything made or
    // written through a link would appear here.
    EXPECT_EQ(layout_entries(victim), std::vector<std::string>{"kept"});
    EXPECT_EQ(platform::testing::read_file(victim / "kept"), "root's own\n");
    // Only another user's folder stays in place. It must keep its 0777 mode and still be empty.
    if (!c.link && c.folder) {
      EXPECT_EQ(mode_of(place), 0777u);
      EXPECT_TRUE(fs::is_empty(place));
    }
    // The planted link or entry is removed before the saved original is moved back.
    fs::remove_all(place);
    if (fs::exists(saved)) fs::rename(saved, place);
  }
  // With every place as it should be, the device boots again.
  boot_device();
  // The keychain contents written before the loop survive every refused boot and are read back
  // after a normal boot.
  EXPECT_EQ(platform::testing::read_file(keychain_file()), "keychain");
}

TEST_F(SystemTest, ReinstallRemovingTheContainerKeepsTheKeychain) {
  boot_device();
  write_text(keychain_file(), "keychain");
  write_text(container() / "Documents" / "doc", "doc");
  // Only the app's data container is removed. Keychain sits directly under device_ and is left in
  // place.
  fs::remove_all(device_ / "Containers" / "Data" / kBundleId);
  platform::testing::reset();

  boot_device();
  EXPECT_EQ(platform::testing::read_file(keychain_file()), "keychain");
  // The document is gone, but boot has laid out Documents again, empty.
  EXPECT_FALSE(fs::exists(container() / "Documents" / "doc"));
  EXPECT_TRUE(fs::is_directory(container() / "Documents"));
}

TEST_F(SystemTest, BootReadsTheProfileFileOrTakesTheDefaults) {
  boot_device();
  // No device.json exists yet, so the default profile gives "13.5".
  EXPECT_EQ(profile().system_version, "13.5");
  platform::testing::reset();

  write_text(device_ / "device.json", R"({"system_version": "9.3", "machine": "iPhone8,1"})");
  boot_device();
  EXPECT_EQ(profile().system_version, "9.3");
  EXPECT_EQ(profile().machine, "iPhone8,1");
  platform::testing::reset();

  DeviceProfile given;
  given.system_version = "11.4";
  // The device.json with "9.3" is still on disk here, so reading "11.4" shows that the given
  // profile is used instead.
  boot_device(BootOptions{given, true});
  EXPECT_EQ(profile().system_version, "11.4");  // the file is not read
}

TEST_F(SystemTest, BootFailuresLeaveTheDeviceUnbooted) {
  // "machine" holds a number rather than text. The boot fails with error code 3840 and the device
  // is left unbooted.
  write_text(device_ / "device.json", R"({"machine": 7})");
  auto bad_profile = boot(device_, bundle_);
  ASSERT_FALSE(bad_profile.has_value());
  EXPECT_EQ(bad_profile.error().code, 3840);
  EXPECT_FALSE(booted());
  // The bad profile is removed so that the next boots fail for their own reasons.
  fs::remove(device_ / "device.json");

  // The Info.plist now has an executable name but no bundle identifier, so the boot fails.
  write_plist(bundle_ / "Info.plist", Dict{{"CFBundleExecutable", "App"}});
  auto no_id = boot(device_, bundle_);
  ASSERT_FALSE(no_id.has_value());
  EXPECT_FALSE(booted());

  // A bundle path that does not exist fails with error code 260.
  auto no_bundle = boot(device_, root_ / "Missing.app");
  ASSERT_FALSE(no_bundle.has_value());
  EXPECT_EQ(no_bundle.error().code, 260);
  EXPECT_FALSE(booted());
  // After a failed boot the container path stays empty rather than pointing at a half-made folder.
  EXPECT_TRUE(container_directory().empty());

  // Another user's device folder is refused before its profile is read (a
  // malformed one would say 3840) and nothing is laid out in it.
  if (::geteuid() != 0) return;  // making a folder of another user needs root (CI runs as root)
  const fs::path theirs = root_ / "theirs";
  fs::create_directories(theirs);
  write_text(theirs / "device.json", R"({"machine": 7})");
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  auto another_user = boot(theirs, temp_->bundle());
  ASSERT_FALSE(another_user.has_value());
  EXPECT_EQ(another_user.error().code, 513) << another_user.error().description();
  EXPECT_FALSE(booted());
  // Not even Containers is made in the refused folder.
  EXPECT_FALSE(fs::exists(theirs / "Containers"));
}

TEST_F(SystemTest, TimeZoneComesFromTheProfile) {
  DeviceProfile p;
  p.time_zone = "Asia/Tokyo";
  boot_device(BootOptions{p, true});
  // Boot sets TZ from the profile. seconds_from_gmt then follows it: Tokyo is 9 hours ahead of
  // GMT, so 9 * 3600 = 32400.
  EXPECT_STREQ(::getenv("TZ"), "Asia/Tokyo");
  EXPECT_EQ(ProcessInfo::shared().seconds_from_gmt(), 9 * 3600);
}

TEST_F(SystemTest, BootBindsTheMainRunLoopToTheCallingThread) {
  bool ran_on_main = false;
  // The boot runs on a new thread, which becomes the main thread.
  std::thread([&] {
    boot_device();
    ran_on_main = dispatch::is_main_thread();
  }).join();
  EXPECT_TRUE(ran_on_main);
  // The test's own thread is not the main thread, since it did not boot.
  EXPECT_FALSE(dispatch::is_main_thread());
}

TEST_F(SystemTest, VendorIdentifierIsStablePerDevice) {
  boot_device();
  std::string first = profile().vendor_identifier;
  // Only the length is checked, not the characters.
  EXPECT_EQ(first.size(), 36u);
  platform::testing::reset();
  boot_device();
  // A second boot of the same device folder gives the same id. A new folder, below, gets a
  // different one.
  EXPECT_EQ(profile().vendor_identifier, first);
  platform::testing::reset();
  fs::create_directories(root_ / "other");
  ASSERT_TRUE(boot(root_ / "other", bundle_).has_value());
  EXPECT_NE(profile().vendor_identifier, first);
}

TEST_F(SystemTest, AppGroupContainersLiveUnderShared) {
  boot_device();
  fs::path group = app_group_container("group.org.example.shared");
  EXPECT_EQ(group, device_ / "Containers" / "Shared" / "AppGroup" / "group.org.example.shared");
  EXPECT_TRUE(fs::is_directory(group / "Library" / "Preferences"));
  // A name with a parent step, or an empty name, gives an empty path rather than a folder outside
  // Shared/AppGroup.
  EXPECT_TRUE(app_group_container("../escape").empty());
  EXPECT_TRUE(app_group_container("").empty());
}

TEST_F(SystemTest, NetworkObserversSeeRealChangesOnly) {
  DeviceProfile p;
  p.network.wwan = true;
  boot_device(BootOptions{p, true});
  EXPECT_TRUE(network_state().wwan);

  std::vector<NetworkState> seen;
  auto id = add_network_observer([&](const NetworkState& s) { seen.push_back(s); });
  // All five fields are false, so reachable changes from the booted state.
  NetworkState off{false, false, false, false, false};
  set_network_state(off);
  set_network_state(off);  // no change, no call
  // The observer is removed before the state is restored, so the restore is not seen.
  remove_network_observer(id);
  set_network_state(NetworkState{});
  // Only the first set counts: the repeated set changed nothing, and the restore came after
  // removal.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].reachable);
  // The default NetworkState{} is reachable, and the restore applies even with no observer.
  EXPECT_TRUE(network_state().reachable);
}

TEST_F(SystemTest, LowPowerChangePostsTheNotification) {
  DeviceProfile p;
  p.low_power_mode = true;
  boot_device(BootOptions{p, true});
  EXPECT_TRUE(ProcessInfo::shared().low_power_mode_enabled());

  int posts = 0;
  const void* sender = nullptr;
  auto token = foundation::NotificationCenter::default_center().add_observer(
      nullptr, kPowerStateDidChangeNotification, nullptr, nullptr, [&](const foundation::Notification& n) {
        ++posts;
        sender = n.sender();
      });
  // The profile already turned low-power mode on, so setting it on again posts nothing.
  set_low_power_mode(true);  // unchanged
  EXPECT_EQ(posts, 0);
  set_low_power_mode(false);
  EXPECT_EQ(posts, 1);
  // The notification is sent by the shared ProcessInfo instance.
  EXPECT_EQ(sender, &ProcessInfo::shared());
  EXPECT_FALSE(ProcessInfo::shared().low_power_mode_enabled());
  token.remove();
}

TEST_F(SystemTest, DeviceFactsComeFromTheProfileNeverTheHost) {
  DeviceProfile p;
  p.machine = "iPhone10,3";
  p.hw_model = "D22AP";
  p.os_build = "16G77";
  p.system_version = "12.4";
  p.device_name = "Test iPhone";
  boot_device(BootOptions{p, true});

  Uname u = uname();
  EXPECT_EQ(u.machine, "iPhone10,3");
  // The profile sets neither sysname nor release, yet both have fixed values here. hw.ncpu and
  // unknown names get nullopt rather than a host value.
  EXPECT_EQ(u.sysname, "Darwin");
  EXPECT_EQ(u.release, "18.4.0");
  EXPECT_EQ(u.nodename, "Test iPhone");
  EXPECT_EQ(sysctl_string("hw.machine"), "iPhone10,3");
  EXPECT_EQ(sysctl_string("hw.model"), "D22AP");
  EXPECT_EQ(sysctl_string("kern.osversion"), "16G77");
  EXPECT_EQ(sysctl_string("hw.ncpu"), std::nullopt);
  // The page size and boot time are the only values read from the running host.
  EXPECT_EQ(sysctl_int("hw.pagesize"), ::sysconf(_SC_PAGESIZE));
  EXPECT_GT(*sysctl_int("kern.boottime"), 0);
  EXPECT_EQ(sysctl_int("kern.nope"), std::nullopt);

  // crash_facts holds C strings, which are compared with EXPECT_STREQ.
  const CrashFacts& f = crash_facts();
  EXPECT_STREQ(f.machine, "iPhone10,3");
  EXPECT_STREQ(f.model, "D22AP");
  EXPECT_STREQ(f.os_version, "12.4");
  EXPECT_STREQ(f.os_build, "16G77");
  EXPECT_STREQ(f.bundle_identifier, kBundleId);
  EXPECT_STREQ(f.process_name, "App");
  EXPECT_EQ(f.pid, ::getpid());
  EXPECT_EQ(f.page_size, ::sysconf(_SC_PAGESIZE));

  platform::testing::reset();
  // After reset, the machine string is empty but not null, so it can still be read.
  EXPECT_STREQ(crash_facts().machine, "");
}

TEST_F(SystemTest, DebuggerOverrideFromTheProfile) {
  DeviceProfile p;
  p.debugger_attached = true;
  boot_device(BootOptions{p, true});
  // The debugger flag comes from the profile and is also copied into the crash facts.
  EXPECT_TRUE(debugger_attached());
  EXPECT_TRUE(crash_facts().debugger_attached);
}

}  // namespace
}  // namespace platform::os::test
