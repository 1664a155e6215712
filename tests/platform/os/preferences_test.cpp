// User defaults: the delayed and immediate writes, suites and app groups,
// reads after a reboot, refused values, damaged or unreadable files, typed
// getters, failed writes, concurrent writers, two processes sharing a domain
// (killed in their writes, or with their wall clocks moved), what is found at
// the change times file's name and the files' modes.
#include "platform/os/preferences.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <csignal>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "fixture.h"
#include "platform/foundation/atomic_file.h"
#include "platform/foundation/error.h"
#include "platform/os/file_lock.h"
#include "platform/os/file_manager.h"
#include "platform/testing/file_faults.h"
#include "platform/testing/files.h"
#include "platform/testing/manual_clock.h"
#include "platform/testing/piped_child.h"

namespace platform::os::test {
namespace {

using namespace std::chrono_literals;
using foundation::Array;
using foundation::Bytes;
using foundation::Date;
using platform::testing::ManualClock;

// The writer helper as a second process on the booted device, driven one
// line at a time over pipes; each answer is waited for (30 s at most).
class OtherProcess : public platform::testing::PipedChild {
 public:
  OtherProcess(const fs::path& device, const fs::path& bundle, const std::string& domain)
      : PipedChild({PLATFORM_OS_PREFERENCES_WRITER, device.string(), bundle.string(), domain}) {}

  // Sends a command and returns the answer line ("<no answer>" when the
  // process ended or said nothing).
  std::string ask(const std::string& command) { return send(command + "\n") ? answer() : "<no answer>"; }
  // The next line the process writes (30 s at most).
  std::string answer() { return next_line().value_or("<no answer>"); }
};

class PreferencesTest : public OsTest {
 protected:
  void SetUp() override {
    OsTest::SetUp();
    clock_ = ManualClock::install();
    boot_device();
  }
  static Preferences& prefs() { return Preferences::shared(); }
  fs::path app_file() const { return container() / "Library" / "Preferences" / (std::string(kBundleId) + ".plist"); }
  // The dictionary stored in a domain file (null when absent or unreadable).
  static Value on_disk(const fs::path& file) {
    auto v = foundation::plist::read_file(file);
    return v ? *v : Value();
  }
  std::vector<std::string> system_log_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(platform::testing::read_file(system_log_file()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::shared_ptr<ManualClock> clock_;
};

TEST_F(PreferencesTest, UnsynchronisedChangeIsOnDiskFiveSecondsAfterTheLastChange) {
  UserDefaults& d = UserDefaults::standard();
  d.set("a", Value(1));
  clock_->advance(3s);
  d.set("b", Value("two"));  // restarts the delay
  clock_->advance(4.9s);
  EXPECT_FALSE(fs::exists(app_file()));
  clock_->advance(0.1s);
  EXPECT_EQ(on_disk(app_file()), Value(Dict{{"a", 1}, {"b", "two"}}));
}

TEST_F(PreferencesTest, FlushAllAndSynchronizeWriteAtOnce) {
  auto suite = UserDefaults::suite("org.example.suite");
  suite->set("k", Value(true));
  UserDefaults::standard().set("s", Value("v"));
  prefs().flush_all();
  EXPECT_EQ(on_disk(app_file()), Value(Dict{{"s", "v"}}));
  EXPECT_EQ(on_disk(prefs().file_for_domain("org.example.suite")), Value(Dict{{"k", true}}));

  UserDefaults::standard().set("s", Value("w"));
  EXPECT_TRUE(UserDefaults::standard().synchronize());
  EXPECT_EQ(on_disk(app_file()), Value(Dict{{"s", "w"}}));
  EXPECT_TRUE(prefs().app_synchronize("org.example.nothing-changed"));
  EXPECT_FALSE(fs::exists(prefs().file_for_domain("org.example.nothing-changed")));
}

TEST_F(PreferencesTest, SuitePreferencesAndStandardShareOneStore) {
  const std::string domain = "org.example.measurement";
  auto suite = UserDefaults::suite(domain);
  ASSERT_NE(suite, nullptr);
  suite->set("x", Value(5));
  EXPECT_EQ(prefs().copy_app_value("x", domain), Value(5));
  prefs().set_app_value("y", Value("from cf"), domain);
  EXPECT_EQ(suite->object("y"), Value("from cf"));
  EXPECT_EQ(prefs().copy_key_list(domain), (std::vector<std::string>{"x", "y"}));

  // The current-application constant and the bundle id name one domain.
  prefs().set_app_value("z", Value(1), Preferences::current_application);
  EXPECT_EQ(UserDefaults::standard().object("z"), Value(1));
  EXPECT_EQ(prefs().copy_app_value("z", kBundleId), Value(1));
  EXPECT_EQ(UserDefaults::standard().domain(), kBundleId);
  EXPECT_EQ(UserDefaults::suite(kBundleId), nullptr);
}

TEST_F(PreferencesTest, DomainsReadBackAfterReboot) {
  auto suite = UserDefaults::suite("org.example.other");
  UserDefaults::standard().set("n", Value(Dict{{"list", Array{1, "b", Bytes{0xff}, Date{1600000000}}}}));
  suite->set("o", Value(2.5));
  prefs().flush_all();
  platform::testing::reset();

  clock_ = ManualClock::install();
  boot_device();
  EXPECT_EQ(UserDefaults::standard().object("n"), Value(Dict{{"list", Array{1, "b", Bytes{0xff}, Date{1600000000}}}}));
  EXPECT_EQ(UserDefaults::suite("org.example.other")->real("o"), 2.5);
}

TEST_F(PreferencesTest, NonPropertyListValuesAreRefusedWithASystemLogLine) {
  UserDefaults& d = UserDefaults::standard();
  d.set("keep", Value("safe"));
  ASSERT_TRUE(d.synchronize());
  const std::string before = platform::testing::read_file(app_file());

  const Value refused[] = {
      Value(nullptr),
      Value::object(std::make_shared<foundation::Error>("D", 1)),
      Value(Array{1, Value()}),
      Value(Dict{{"inner", Dict{{"deep", Value()}}}}),
  };
  for (const Value& v : refused) {
    SCOPED_TRACE(foundation::describe(v));
    auto lines_before = system_log_lines().size();
    EXPECT_FALSE(prefs().set_app_value("bad", v, Preferences::current_application));
    d.set("keep", v);
    auto lines = system_log_lines();
    ASSERT_EQ(lines.size(), lines_before + 2);
    EXPECT_NE(lines.back().find("not a property list"), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find("\"keep\""), std::string::npos) << lines.back();
  }
  EXPECT_EQ(d.object("keep"), Value("safe"));
  EXPECT_FALSE(d.object("bad").has_value());
  prefs().flush_all();
  clock_->advance(10s);
  EXPECT_EQ(platform::testing::read_file(app_file()), before);
}

TEST_F(PreferencesTest, CorruptDomainFileReadsEmptyWithASystemLogLine) {
  write_text(app_file(), "this is not a property list");
  EXPECT_FALSE(UserDefaults::standard().object("any").has_value());
  EXPECT_TRUE(UserDefaults::standard().dictionary_representation().empty());
  EXPECT_NE(platform::testing::read_file(system_log_file()).find("not a property-list dictionary"), std::string::npos);

  write_plist(prefs().file_for_domain("org.example.array"), Value(Array{1, 2}));  // not a dictionary
  EXPECT_TRUE(prefs().copy_key_list("org.example.array").empty());

  UserDefaults::standard().set("fresh", Value(1));
  ASSERT_TRUE(UserDefaults::standard().synchronize());
  EXPECT_EQ(on_disk(app_file()), Value(Dict{{"fresh", 1}}));
}

TEST_F(PreferencesTest, UnreadableDomainFileIsNotClobbered) {
  write_plist(app_file(), Value(Dict{{"old", "kept"}, {"v", 1}}));
  platform::testing::fail_next(platform::testing::FileOp::read, app_file(), EIO);
  UserDefaults& d = UserDefaults::standard();
  EXPECT_FALSE(d.object("old").has_value());  // the read failed: nothing known yet
  d.set("v", Value(2));
  ASSERT_TRUE(d.synchronize());  // reads the file again before writing
  EXPECT_EQ(on_disk(app_file()), Value(Dict{{"old", "kept"}, {"v", 2}}));
  EXPECT_EQ(d.object("old"), Value("kept"));

  platform::testing::fail_next(platform::testing::FileOp::read, prefs().file_for_domain("org.example.locked"), EIO);
  platform::testing::fail_next(platform::testing::FileOp::read, prefs().file_for_domain("org.example.locked"), EIO);
  write_plist(prefs().file_for_domain("org.example.locked"), Value(Dict{{"a", 1}}));
  auto locked = UserDefaults::suite("org.example.locked");
  locked->set("b", Value(2));
  EXPECT_FALSE(locked->synchronize());  // still unreadable: the file is left alone
  EXPECT_EQ(on_disk(prefs().file_for_domain("org.example.locked")), Value(Dict{{"a", 1}}));
  prefs().flush_all();
  EXPECT_EQ(on_disk(prefs().file_for_domain("org.example.locked")), Value(Dict{{"a", 1}, {"b", 2}}));
}

TEST_F(PreferencesTest, TypedGettersReadNumbersAndTextViews) {
  UserDefaults& d = UserDefaults::standard();
  struct Case {
    const char* key;
    Value value;
    bool boolean;
    std::int64_t integer;
    double real;
    std::optional<std::string> string;
  };
  const Case cases[] = {
      {"int", Value(2), true, 2, 2.0, "2"},
      {"zero", Value(0), false, 0, 0.0, "0"},
      {"real", Value(1.5), true, 1, 1.5, "1.5"},
      {"bool", Value(true), true, 1, 1.0, "1"},
      {"text-2", Value("2"), true, 2, 2.0, "2"},
      {"text-yes", Value("YES"), true, 0, 0.0, "YES"},
      {"text-true", Value("true"), true, 0, 0.0, "true"},
      {"text-abc", Value("abc"), false, 0, 0.0, "abc"},
      {"text-real", Value("2.75"), true, 2, 2.75, "2.75"},
      {"data", Value(Bytes{1}), false, 0, 0.0, std::nullopt},
      {"array", Value(Array{1}), false, 0, 0.0, std::nullopt},
  };
  for (const Case& c : cases) d.set(c.key, c.value);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(d.boolean(c.key), c.boolean);
    EXPECT_EQ(d.integer(c.key), c.integer);
    EXPECT_DOUBLE_EQ(d.real(c.key), c.real);
    EXPECT_EQ(d.string(c.key), c.string);
  }
  EXPECT_FALSE(d.boolean("absent"));
  EXPECT_EQ(d.integer("absent"), 0);
  EXPECT_EQ(d.string("absent"), std::nullopt);
}

TEST_F(PreferencesTest, RemovingKeysAndPersistentDomains) {
  auto suite = UserDefaults::suite("org.example.gone");
  suite->set("a", Value(1));
  suite->set("b", Value(2));
  ASSERT_TRUE(suite->synchronize());
  suite->remove("a");
  EXPECT_EQ(suite->dictionary_representation(), (Dict{{"b", 2}}));
  UserDefaults::standard().remove_persistent_domain("org.example.gone");
  EXPECT_TRUE(suite->dictionary_representation().empty());
  clock_->advance(5s);
  EXPECT_EQ(on_disk(prefs().file_for_domain("org.example.gone")), Value(Dict{}));

  // Removals in a domain that has no file make none.
  UserDefaults::suite("org.example.never")->remove("absent");
  UserDefaults::standard().remove_persistent_domain("org.example.never");
  prefs().flush_all();
  EXPECT_FALSE(fs::exists(prefs().file_for_domain("org.example.never")));
}

TEST_F(PreferencesTest, AppGroupSuitesLiveInTheSharedContainer) {
  auto group = UserDefaults::suite("group.org.example.bridge");
  group->set("event", Value("open"));
  ASSERT_TRUE(group->synchronize());
  fs::path file = device_ / "Containers/Shared/AppGroup/group.org.example.bridge/Library/Preferences" /
                  "group.org.example.bridge.plist";
  EXPECT_EQ(prefs().file_for_domain("group.org.example.bridge"), file);
  EXPECT_EQ(on_disk(file), Value(Dict{{"event", "open"}}));
}

TEST_F(PreferencesTest, FailedWriteStaysPendingAndKeepsTheOldFile) {
  UserDefaults& d = UserDefaults::standard();
  d.set("v", Value(1));
  ASSERT_TRUE(d.synchronize());
  platform::testing::fail_next(platform::testing::FileOp::write, app_file(), EIO);
  d.set("v", Value(2));
  EXPECT_FALSE(d.synchronize());
  EXPECT_EQ(on_disk(app_file()), Value(Dict{{"v", 1}}));
  EXPECT_NE(platform::testing::read_file(system_log_file()).find("cannot write domain"), std::string::npos);
  prefs().flush_all();  // at terminate: the change still goes out
  EXPECT_EQ(on_disk(app_file()), Value(Dict{{"v", 2}}));
}

TEST_F(PreferencesTest, StoringTheSameValueAgainWritesNothingWhileAnyDifferenceIsWritten) {
  UserDefaults& d = UserDefaults::standard();
  d.set("k", Value(Dict{{"list", Array{1, 2.5}}}));
  ASSERT_TRUE(d.synchronize());
  struct stat before {};
  struct stat after {};
  ASSERT_EQ(::stat(app_file().c_str(), &before), 0);
  d.set("k", Value(Dict{{"list", Array{1, 2.5}}}));
  EXPECT_TRUE(d.synchronize());
  clock_->advance(5s);
  ASSERT_EQ(::stat(app_file().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // nothing changed, so the file was not written again

  // Values that compare equal but are stored differently are changes.
  struct Case {
    const char* what;
    Value before, after;
  };
  const Case cases[] = {
      {"true then 1", Value(true), Value(1)},
      {"1 then true", Value(1), Value(true)},
      {"1 then 1.0", Value(1), Value(1.0)},
      {"0.0 then -0.0", Value(0.0), Value(-0.0)},
      {"inside an array", Value(Array{1}), Value(Array{true})},
      {"keys reordered", Value(Dict{{"a", 1}, {"b", 2}}), Value(Dict{{"b", 2}, {"a", 1}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    d.set("k", c.before);
    ASSERT_TRUE(d.synchronize());
    d.set("k", c.after);
    ASSERT_TRUE(d.synchronize());
    auto expected = foundation::plist::serialize(Value(Dict{{"k", c.after}}), foundation::plist::Format::binary);
    ASSERT_TRUE(expected);
    auto stored = FileManager::shared().read(app_file());
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, *expected);
  }
}

TEST_F(PreferencesTest, ConcurrentWritersLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      auto suite = UserDefaults::suite("org.example.concurrent");
      for (int i = 0; i < 50; ++i) {
        suite->set("k" + std::to_string(t) + "-" + std::to_string(i), Value(i));
        if (i % 10 == 0) suite->synchronize();
      }
    });
  }
  for (auto& th : threads) th.join();
  clock_->advance(5s);
  const Value stored = on_disk(prefs().file_for_domain("org.example.concurrent"));
  ASSERT_NE(stored.dict(), nullptr);
  EXPECT_EQ(stored.dict()->size(), 400u);
}

TEST_F(PreferencesTest, TwoProcessesSettingKeysInOneDomainKeepEachOthersKeys) {
  // The app's own domain and an app-group suite (shared with extensions).
  for (const std::string& domain : {std::string(kBundleId), std::string("group.org.example.shared")}) {
    SCOPED_TRACE(domain);
    const fs::path file = prefs().file_for_domain(domain);
    write_plist(file, Value(Dict{{"base", "kept"}, {"gone", "soon"}}));
    OtherProcess other(device_, bundle_, domain);
    ASSERT_TRUE(other.started());
    // Both processes have read the domain before either writes.
    ASSERT_EQ(other.ask("load"), "loaded 2");
    ASSERT_EQ(prefs().copy_key_list(domain).size(), 2u);

    ASSERT_EQ(other.ask("set a from-other"), "set");
    ASSERT_EQ(other.ask("remove gone"), "removed");
    ASSERT_EQ(other.ask("sync"), "ok");
    ASSERT_TRUE(prefs().set_app_value("b", Value("from-here"), domain));
    ASSERT_TRUE(prefs().app_synchronize(domain));
    EXPECT_EQ(on_disk(file), Value(Dict{{"base", "kept"}, {"a", "from-other"}, {"b", "from-here"}}));
    // This process now reads what the other one wrote and removed.
    EXPECT_EQ(prefs().copy_app_value("a", domain), Value("from-other"));
    EXPECT_FALSE(prefs().copy_app_value("gone", domain).has_value());

    // The other way round: the other process writes last, over a removal made here.
    ASSERT_TRUE(prefs().set_app_value("c", Value("here-again"), domain));
    ASSERT_TRUE(prefs().set_app_value("base", std::nullopt, domain));
    ASSERT_TRUE(prefs().app_synchronize(domain));
    ASSERT_EQ(other.ask("set d other-again"), "set");
    ASSERT_EQ(other.ask("sync"), "ok");
    EXPECT_EQ(on_disk(file),
              Value(Dict{{"a", "from-other"}, {"b", "from-here"}, {"c", "here-again"}, {"d", "other-again"}}));
    EXPECT_EQ(other.ask("get c"), "here-again");
    EXPECT_EQ(other.ask("get base"), "-");
    EXPECT_EQ(other.finish(), 0);
  }
}

TEST_F(PreferencesTest, ALaterRemovalOrSameValueSetWinsOverAnotherProcesssChange) {
  const std::string domain = "group.org.example.badge";
  const fs::path file = prefs().file_for_domain(domain);
  OtherProcess extension(device_, bundle_, domain);
  ASSERT_TRUE(extension.started());

  // The app clears the badge, the extension sets it, the app clears it again:
  // its view still says 0, yet its clear is the later change.
  ASSERT_TRUE(prefs().set_app_value("badge", Value("0"), domain));
  ASSERT_TRUE(prefs().app_synchronize(domain));
  ASSERT_EQ(extension.ask("set badge 1"), "set");
  ASSERT_EQ(extension.ask("sync"), "ok");
  ASSERT_TRUE(prefs().set_app_value("badge", Value("0"), domain));
  ASSERT_TRUE(prefs().app_synchronize(domain));
  EXPECT_EQ(on_disk(file), Value(Dict{{"badge", "0"}}));

  // Removals of a key this process saw with another value, and of one it never saw.
  ASSERT_EQ(extension.ask("set badge 2"), "set");
  ASSERT_EQ(extension.ask("set unseen here"), "set");
  ASSERT_EQ(extension.ask("sync"), "ok");
  ASSERT_TRUE(prefs().set_app_value("badge", std::nullopt, domain));
  ASSERT_TRUE(prefs().set_app_value("unseen", std::nullopt, domain));
  ASSERT_TRUE(prefs().app_synchronize(domain));
  EXPECT_EQ(on_disk(file), Value(Dict{}));

  // And the other way round: the extension's same-value set after the app's change.
  ASSERT_EQ(extension.ask("set badge 5"), "set");
  ASSERT_EQ(extension.ask("sync"), "ok");
  ASSERT_TRUE(prefs().set_app_value("badge", Value("6"), domain));
  ASSERT_TRUE(prefs().app_synchronize(domain));
  ASSERT_EQ(extension.ask("set badge 5"), "set");
  ASSERT_EQ(extension.ask("sync"), "ok");
  EXPECT_EQ(on_disk(file), Value(Dict{{"badge", "5"}}));
  EXPECT_EQ(extension.finish(), 0);
}

TEST_F(PreferencesTest, SynchronizeTakesInAnotherProcesssChanges) {
  const std::string domain = "group.org.example.reader";
  write_plist(prefs().file_for_domain(domain), Value(Dict{{"first", "1"}, {"gone", "soon"}}));
  OtherProcess writer(device_, bundle_, domain);
  ASSERT_TRUE(writer.started());
  ASSERT_EQ(prefs().copy_app_value("first", domain), Value("1"));  // this process has read the domain

  ASSERT_EQ(writer.ask("set first 2"), "set");
  ASSERT_EQ(writer.ask("remove gone"), "removed");
  ASSERT_EQ(writer.ask("sync"), "ok");
  EXPECT_EQ(prefs().copy_app_value("first", domain), Value("1"));  // not before synchronize
  ASSERT_TRUE(prefs().app_synchronize(domain));                    // nothing of its own to write: reads
  EXPECT_EQ(prefs().copy_domain(domain), (Dict{{"first", "2"}}));

  // With a change of its own, synchronize writes it and reads the other's.
  ASSERT_TRUE(prefs().set_app_value("mine", Value("m"), domain));
  ASSERT_EQ(writer.ask("set theirs t"), "set");
  ASSERT_EQ(writer.ask("sync"), "ok");
  ASSERT_TRUE(prefs().app_synchronize(domain));
  EXPECT_EQ(prefs().copy_domain(domain), (Dict{{"first", "2"}, {"theirs", "t"}, {"mine", "m"}}));
  ASSERT_EQ(writer.ask("sync"), "ok");
  EXPECT_EQ(writer.ask("get mine"), "m");
  EXPECT_EQ(writer.finish(), 0);
}

TEST_F(PreferencesTest, ADamagedFileIsReplacedByThisProcesssWholeView) {
  UserDefaults& d = UserDefaults::standard();
  d.set("a", Value(1));
  d.set("b", Value("two"));
  ASSERT_TRUE(d.synchronize());
  write_text(app_file(), "damaged by a crash of the disk");
  ASSERT_TRUE(d.synchronize());  // reading it changes nothing here
  EXPECT_EQ(d.dictionary_representation(), (Dict{{"a", 1}, {"b", "two"}}));

  d.set("c", Value(3.5));
  ASSERT_TRUE(d.synchronize());
  EXPECT_EQ(on_disk(app_file()), Value(Dict{{"a", 1}, {"b", "two"}, {"c", 3.5}}));
  EXPECT_EQ(d.dictionary_representation(), (Dict{{"a", 1}, {"b", "two"}, {"c", 3.5}}));
  EXPECT_NE(platform::testing::read_file(system_log_file()).find("written with this process's values"),
            std::string::npos);
}

TEST_F(PreferencesTest, APeerStoppedInItsWriteHoldsUpNoOtherDomainAndLosesNothing) {
  const std::string shared = "group.org.example.stopped";
  const fs::path shared_file = prefs().file_for_domain(shared);
  OtherProcess peer(device_, bundle_, shared);
  ASSERT_TRUE(peer.started());
  ASSERT_EQ(peer.ask("hold-in-write"), "holding");
  ASSERT_EQ(peer.ask("set peer p"), "set");
  ASSERT_EQ(peer.ask("sync"), "in-write");
  ASSERT_TRUE(peer.wait_stopped());  // stopped holding the shared domain's lock

  // Other domains, the app's own and another group's, are written at once (a
  // thread, so that a hang fails the test instead of holding it).
  auto others = std::async(std::launch::async, [] {
    UserDefaults::standard().set("token", Value("t"));
    auto group = UserDefaults::suite("group.org.example.other");
    group->set("event", Value("e"));
    return UserDefaults::standard().synchronize() && group->synchronize();
  });
  const bool others_ended = others.wait_for(30s) == std::future_status::ready;
  if (!others_ended) peer.resume();  // lets a blocked write end before the test does
  ASSERT_TRUE(others_ended);
  EXPECT_TRUE(others.get());
  EXPECT_EQ(on_disk(app_file()), Value(Dict{{"token", "t"}}));

  // The shared domain waits a bounded time, then keeps its change pending.
  ASSERT_TRUE(prefs().set_app_value("mine", Value("m"), shared));
  auto same = std::async(std::launch::async, [&] { return prefs().app_synchronize(shared); });
  const bool same_ended = same.wait_for(30s) == std::future_status::ready;
  if (!same_ended) peer.resume();
  ASSERT_TRUE(same_ended);
  EXPECT_FALSE(same.get());
  EXPECT_FALSE(fs::exists(shared_file));
  EXPECT_EQ(prefs().copy_app_value("mine", shared), Value("m"));
  EXPECT_NE(platform::testing::read_file(system_log_file()).find("another process holds its lock"), std::string::npos);

  // Once the peer goes on, the pending change is written later by itself.
  peer.resume();
  ASSERT_EQ(peer.answer(), "ok");
  clock_->advance(5s);
  EXPECT_EQ(on_disk(shared_file), Value(Dict{{"peer", "p"}, {"mine", "m"}}));
  EXPECT_EQ(prefs().copy_domain(shared), (Dict{{"peer", "p"}, {"mine", "m"}}));
  EXPECT_EQ(peer.finish(), 0);
}

TEST_F(PreferencesTest, APeerKilledInItsWriteFreesTheDomainAndItsTemporaryGoesWithTheNextWrite) {
  const std::string shared = "group.org.example.killed";
  const fs::path shared_file = prefs().file_for_domain(shared);
  write_plist(shared_file, Value(Dict{{"kept", "k"}}));
  OtherProcess peer(device_, bundle_, shared);
  ASSERT_TRUE(peer.started());
  ASSERT_EQ(peer.ask("hold-in-write"), "holding");
  ASSERT_EQ(peer.ask("set lost l"), "set");
  ASSERT_EQ(peer.ask("sync"), "in-write");
  ASSERT_TRUE(peer.wait_stopped());
  ASSERT_TRUE(peer.kill());
  auto folder_entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(shared_file.parent_path())) {
      const std::string name = e.path().filename().string();
      if (name.find(".tmp-") != std::string::npos) names.push_back(name);
    }
    return names;
  };
  EXPECT_EQ(folder_entries().size(), 1u);  // the killed write's temporary

  ASSERT_TRUE(prefs().set_app_value("after", Value("a"), shared));
  ASSERT_TRUE(prefs().app_synchronize(shared));  // the killed holder's lock went with it
  EXPECT_EQ(on_disk(shared_file), Value(Dict{{"kept", "k"}, {"after", "a"}}));
  EXPECT_TRUE(folder_entries().empty());
}

TEST_F(PreferencesTest, DomainFilesAreTheOwnersOnlyWhateverTheUmask) {
  ScopedUmask mask(022);
  const fs::path group_file = prefs().file_for_domain("group.org.example.modes");
  const fs::path suite_file = prefs().file_for_domain("org.example.modes");
  write_plist(suite_file, Value(Dict{{"old", 1}}));  // written open to others before
  ASSERT_EQ(mode_of(suite_file), 0644u);
  fs::permissions(suite_file.parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                fs::perms::others_read | fs::perms::others_exec);
  UserDefaults::standard().set("token", Value("t"));
  UserDefaults::suite("group.org.example.modes")->set("token", Value("g"));
  UserDefaults::suite("org.example.modes")->set("token", Value("s"));
  prefs().flush_all();
  for (const fs::path& file : {app_file(), group_file, suite_file}) {
    SCOPED_TRACE(file.string());
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  }
}

// Stops the first atomic write of `file` before its rename until released;
// every later write goes on. The hook is removed with the object.
class HeldWrite {
 public:
  explicit HeldWrite(const fs::path& file) {
    const std::string prefix = "." + file.filename().string() + ".tmp-";
    foundation::atomic_file::set_before_rename_hook_for_testing([state = state_, prefix](const fs::path& temporary) {
      if (temporary.filename().string().rfind(prefix, 0) != 0 || state->held.exchange(true)) return;
      state->in_write.set_value();
      (void)state->released_future.wait_for(60s);
    });
  }
  ~HeldWrite() {
    release();
    foundation::atomic_file::set_before_rename_hook_for_testing({});
  }
  HeldWrite(const HeldWrite&) = delete;
  HeldWrite& operator=(const HeldWrite&) = delete;

  // True once the write stands before its rename (30 s at most).
  bool wait_held() { return state_->in_write_future.wait_for(30s) == std::future_status::ready; }
  void release() {
    if (!state_->released_set.exchange(true)) state_->released.set_value();
  }

 private:
  struct State {
    std::atomic<bool> held{false};
    std::promise<void> in_write;
    std::shared_future<void> in_write_future = in_write.get_future().share();
    std::atomic<bool> released_set{false};
    std::promise<void> released;
    std::shared_future<void> released_future = released.get_future().share();
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Whether thread `tid` of this process is asleep (blocked), from its stat line.
bool thread_asleep(pid_t tid) {
  const std::string line = platform::testing::read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

TEST_F(PreferencesTest, ASynchronizeDuringAnotherThreadsWriteAnswersByThatWritesOutcome) {
  UserDefaults& d = UserDefaults::standard();
  struct Answer {
    bool ok;
    Value on_disk;
  };
  // Synchronizes on a thread of its own once the delayed write stands before
  // its rename, and releases that write once the synchronize waits.
  auto synchronize_during = [&](HeldWrite& held, const std::function<void()>& meanwhile) {
    std::atomic<pid_t> tid{0};
    auto sync = std::async(std::launch::async, [&] {
      tid = static_cast<pid_t>(::gettid());
      const bool ok = d.synchronize();
      return Answer{ok, on_disk(app_file())};
    });
    for (int i = 0; i < 30000 && sync.wait_for(0s) != std::future_status::ready; ++i) {
      if (tid.load() != 0 && thread_asleep(tid.load())) break;
      std::this_thread::sleep_for(1ms);
    }
    meanwhile();
    held.release();
    return sync.get();
  };

  {
    // The delayed write has this change in hand; synchronize answers once it is on disk.
    HeldWrite held(app_file());
    d.set("k", Value("v"));
    clock_->advance_without_settling(5s);
    ASSERT_TRUE(held.wait_held());
    const Answer answer = synchronize_during(held, [] {});
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.on_disk, Value(Dict{{"k", "v"}}));
  }
  {
    // The write in hand fails (a folder took the file's name): synchronize
    // writes again, fails too and says so.
    HeldWrite held(app_file());
    d.set("k", Value("w"));
    clock_->advance_without_settling(5s);
    ASSERT_TRUE(held.wait_held());
    const fs::path moved = app_file().string() + ".moved";
    const Answer answer = synchronize_during(held, [&] {
      fs::rename(app_file(), moved);
      fs::create_directory(app_file());
    });
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(d.object("k"), Value("w"));
    // Once the folder is gone the change lands by itself.
    fs::remove(app_file());
    fs::rename(moved, app_file());
    clock_->advance(5s);
    EXPECT_EQ(on_disk(app_file()), Value(Dict{{"k", "w"}}));
  }
}

TEST_F(PreferencesTest, AFailedWriteLandsByItselfOnceItsCauseIsGone) {
  const fs::path victim = root_ / "victim";
  write_text(victim, "not a lock");
  ::chmod(victim.c_str(), 0644);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make, undo;
  };
  const Case cases[] = {
      {"a symbolic link at the lock's name",
       [&](const fs::path& file) { fs::create_symlink(victim, FileLock::lock_file_for(file)); },
       [](const fs::path& file) { fs::remove(FileLock::lock_file_for(file)); }},
      {"a hard link at the lock's name",
       [&](const fs::path& file) { fs::create_hard_link(victim, FileLock::lock_file_for(file)); },
       [](const fs::path& file) { fs::remove(FileLock::lock_file_for(file)); }},
      {"a folder at the file's name", [](const fs::path& file) { fs::create_directory(file); },
       [](const fs::path& file) { fs::remove(file); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string domain = "org.example.failing" + std::to_string(n++);
    const fs::path file = prefs().file_for_domain(domain);
    fs::create_directories(file.parent_path());
    c.make(file);
    ASSERT_TRUE(prefs().set_app_value("k", Value("v"), domain));
    EXPECT_FALSE(prefs().app_synchronize(domain));
    clock_->advance(5s);  // tried again, and failed again
    EXPECT_FALSE(fs::is_regular_file(file));
    EXPECT_EQ(platform::testing::read_file(victim), "not a lock");
    EXPECT_EQ(mode_of(victim), 0644u);
    c.undo(file);
    EXPECT_EQ(fs::hard_link_count(victim), 1u);
    clock_->advance(5s);
    EXPECT_EQ(on_disk(file), Value(Dict{{"k", "v"}}));
    EXPECT_EQ(prefs().copy_app_value("k", domain), Value("v"));
  }
  EXPECT_NE(platform::testing::read_file(system_log_file()).find("cannot lock"), std::string::npos);
}

TEST_F(PreferencesTest, AnEarlierChangeLeftToTheDelayedWriteNeverReplacesAPeersLaterOne) {
  const std::string domain = "group.org.example.later";
  const fs::path file = prefs().file_for_domain(domain);
  // A file of a version that kept no change times.
  write_plist(file, Value(Dict{{"set", "old"}, {"removed", "old"}, {"mine", "old"}}));
  OtherProcess peer(device_, bundle_, domain);
  ASSERT_TRUE(peer.started());
  ASSERT_EQ(peer.ask("load"), "loaded 3");

  // Changes made here first, left to the delayed write ...
  ASSERT_TRUE(prefs().set_app_value("set", Value("early-here"), domain));
  ASSERT_TRUE(prefs().set_app_value("removed", Value("early-here"), domain));
  ASSERT_TRUE(prefs().set_app_value("fresh", std::nullopt, domain));
  ASSERT_TRUE(prefs().set_app_value("mine", Value("here"), domain));
  // ... then the peer's later changes of the same keys, written at once.
  ASSERT_EQ(peer.ask("set set late-peer"), "set");
  ASSERT_EQ(peer.ask("remove removed"), "removed");
  ASSERT_EQ(peer.ask("set fresh late-peer"), "set");
  ASSERT_EQ(peer.ask("sync"), "ok");
  clock_->advance(5s);
  const Dict expected{{"set", "late-peer"}, {"mine", "here"}, {"fresh", "late-peer"}};
  EXPECT_EQ(on_disk(file), Value(expected));
  EXPECT_EQ(prefs().copy_domain(domain), expected);
  ASSERT_EQ(peer.ask("sync"), "ok");
  EXPECT_EQ(peer.ask("get mine"), "here");

  // A removal of the whole domain takes only what is older than it.
  prefs().remove_domain(domain);
  ASSERT_EQ(peer.ask("set after-clear p"), "set");
  ASSERT_EQ(peer.ask("sync"), "ok");
  clock_->advance(5s);
  EXPECT_EQ(on_disk(file), Value(Dict{{"after-clear", "p"}}));
  EXPECT_EQ(prefs().copy_domain(domain), (Dict{{"after-clear", "p"}}));

  // And a change made here after the peer's is written over it.
  ASSERT_EQ(peer.ask("set both p"), "set");
  ASSERT_EQ(peer.ask("sync"), "ok");
  ASSERT_TRUE(prefs().set_app_value("both", Value("here"), domain));
  clock_->advance(5s);
  EXPECT_EQ(on_disk(file), Value(Dict{{"after-clear", "p"}, {"both", "here"}}));
  EXPECT_EQ(peer.finish(), 0);

  // The times are kept beside the file, the owner's only; the file stays a plain dictionary.
  EXPECT_EQ(mode_of(Preferences::times_file_for(file)), 0600u);
  // A value a version without times wrote over the file counts as old: a change made here replaces it.
  ASSERT_TRUE(prefs().set_app_value("both", Value("here-again"), domain));
  write_plist(file, Value(Dict{{"after-clear", "p"}, {"both", "older-writer"}}), foundation::plist::Format::binary);
  clock_->advance(5s);
  EXPECT_EQ(on_disk(file), Value(Dict{{"after-clear", "p"}, {"both", "here-again"}}));
}

TEST_F(PreferencesTest, AWriterKilledBetweenItsTwoFilesLetsNoEarlierChangeUndoAConfirmedOne) {
  // A write replaces the domain file, then the times file; the peer is
  // stopped between the two and killed there, its last change unconfirmed.
  struct Case {
    const char* what;
    const char* confirmed;    // the peer's change, synchronised
    const char* unconfirmed;  // its next one, killed in its write
    std::optional<std::string> left;
  };
  const Case cases[] = {
      {"a set over a confirmed set", "set k confirmed", "set k unconfirmed", "unconfirmed"},
      {"a removal over a confirmed set", "set k confirmed", "remove k", std::nullopt},
      {"a set over a confirmed removal", "remove k", "set k unconfirmed", "unconfirmed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string domain = "group.org.example.gap" + std::to_string(n++);
    const fs::path file = prefs().file_for_domain(domain);
    OtherProcess peer(device_, bundle_, domain);
    ASSERT_TRUE(peer.started());
    ASSERT_EQ(peer.ask("load"), "loaded 0");
    // This process's change comes first and is left to the delayed write.
    ASSERT_TRUE(prefs().set_app_value("k", Value("earlier"), domain));

    ASSERT_EQ(peer.ask(c.confirmed).substr(0, 3), std::string(c.confirmed).substr(0, 3));
    ASSERT_EQ(peer.ask("sync"), "ok");
    ASSERT_EQ(peer.ask("hold-in-times"), "holding");
    ASSERT_EQ(peer.ask(c.unconfirmed).substr(0, 3), std::string(c.unconfirmed).substr(0, 3));
    ASSERT_EQ(peer.ask("sync"), "in-times");
    ASSERT_TRUE(peer.wait_stopped());
    ASSERT_TRUE(peer.kill());
    const Dict written = c.left ? Dict{{"k", *c.left}} : Dict{};
    ASSERT_EQ(on_disk(file), Value(written));  // the domain file written, its times not

    EXPECT_TRUE(prefs().app_synchronize(domain));
    EXPECT_EQ(on_disk(file), Value(written));
    EXPECT_EQ(prefs().copy_domain(domain), written);
  }
}

TEST_F(PreferencesTest, TwoProcessesKilledAtRandomNeverLetAnEarlierChangeUndoAConfirmedOne) {
  // Two processes change two keys of one domain and one of them is killed at
  // a random moment of a write, round after round. A change is confirmed once
  // a synchronize of its process answered after it; what the file holds for
  // a key must never be a change made before the key's latest confirmed one
  // (a confirmed set overwritten by an earlier change, or a confirmed removal
  // undone by an earlier set).
  const std::string domain = "group.org.example.kills";
  const fs::path file = prefs().file_for_domain(domain);
  const unsigned seed = ::testing::UnitTest::GetInstance()->random_seed() + static_cast<unsigned>(::getpid());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  const std::string keys[] = {"a", "b"};

  struct Change {
    std::string key;
    std::optional<std::string> value;  // nullopt: a removal
  };
  std::vector<Change> made;              // by order made; the index is the change's place
  std::map<std::string, int> confirmed;  // key -> the latest confirmed change
  std::map<std::string, int> by_value;   // value -> its change
  std::unique_ptr<OtherProcess> process[2];
  std::vector<int> unconfirmed[2];  // each process's changes since its last confirmed write
  auto confirm = [&](int p) {
    for (int i : unconfirmed[p]) {
      auto& latest = confirmed.try_emplace(made[static_cast<std::size_t>(i)].key, -1).first->second;
      latest = std::max(latest, i);
    }
    unconfirmed[p].clear();
  };
  // The file never holds a change made before its key's confirmed one.
  auto check = [&](int round) {
    const Value stored = on_disk(file);
    const Dict* values = stored.dict();
    ASSERT_TRUE(values || !fs::exists(file)) << "round " << round;
    for (const auto& [key, latest] : confirmed) {
      const Value* value = values ? values->find(key) : nullptr;
      if (value) {
        ASSERT_TRUE(value->string() && by_value.count(*value->string())) << key;
        const int change = by_value[*value->string()];
        EXPECT_GE(change, latest) << "round " << round << ": key " << key << " holds change " << change
                                  << ", made before the confirmed change " << latest;
      } else {
        bool removed_since = false;  // by a removal made at or after the confirmed change
        for (std::size_t i = static_cast<std::size_t>(latest); i < made.size(); ++i) {
          removed_since = removed_since || (made[i].key == key && !made[i].value);
        }
        EXPECT_TRUE(removed_since) << "round " << round << ": key " << key << " lost its confirmed change " << latest;
      }
    }
  };

  // A set of a fresh value (three times in four) or a removal, of either key.
  auto change = [&](int p) {
    Change c{keys[pick(2)], std::nullopt};
    const int index = static_cast<int>(made.size());
    if (!chance(25)) {
      c.value = "v" + std::to_string(index);
      by_value[*c.value] = index;
    }
    made.push_back(c);
    unconfirmed[p].push_back(index);
    ASSERT_EQ(process[p]->ask(c.value ? "set " + c.key + " " + *c.value : "remove " + c.key),
              c.value ? "set" : "removed");
  };
  std::chrono::microseconds write_time{2000};  // how long a write takes here, measured as the test goes
  auto synchronize = [&](int p) {
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = process[p]->ask("sync");
    write_time = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_EQ(answer, "ok");
    confirm(p);
  };

  constexpr int rounds = 64;
  for (int round = 0; round < rounds && !HasFailure(); ++round) {
    for (int p = 0; p < 2; ++p) {
      if (process[p]) continue;
      process[p] = std::make_unique<OtherProcess>(device_, bundle_, domain);
      ASSERT_TRUE(process[p]->started());
      ASSERT_EQ(process[p]->ask("load").rfind("loaded ", 0), 0u);
    }
    const int victim = pick(2), other = 1 - victim;
    // The other's changes first, often left pending; then the victim's,
    // confirmed; then more of the victim's, for the write it is killed in.
    for (int n = 1 + pick(2); n > 0; --n) ASSERT_NO_FATAL_FAILURE(change(other));
    if (chance(20)) {
      ASSERT_NO_FATAL_FAILURE(synchronize(other));
    }
    for (int n = 1 + pick(2); n > 0; --n) ASSERT_NO_FATAL_FAILURE(change(victim));
    ASSERT_NO_FATAL_FAILURE(synchronize(victim));
    for (int n = 1 + pick(2); n > 0; --n) ASSERT_NO_FATAL_FAILURE(change(victim));
    // One is killed at a random moment of its write; the other writes at the
    // same time, after it, or leaves its changes for a later round.
    const int when = pick(3);  // the other writes: 0 at once, 1 after the kill, 2 later
    ASSERT_TRUE(process[victim]->send("sync\n"));
    if (when == 0) {
      ASSERT_TRUE(process[other]->send("sync\n"));
    }
    // The moment of the kill, not a wait for anything: anywhere in the write.
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(0, 2 * write_time.count())(random)));
    ASSERT_TRUE(process[victim]->kill());
    if (process[victim]->answer() == "ok") confirm(victim);  // it answered before it was killed
    unconfirmed[victim].clear();
    process[victim].reset();
    if (when == 1) {
      ASSERT_TRUE(process[other]->send("sync\n"));
    }
    if (when < 2) {
      ASSERT_EQ(process[other]->answer(), "ok");
      confirm(other);
    }
    check(round);
  }
  for (auto& p : process) {
    if (p) {
      EXPECT_EQ(p->finish(), 0);
    }
  }
}

TEST_F(PreferencesTest, AChangeMadeWithTheWallClockMovedStillWinsOverTheEarlierOneItFollows) {
  // Each process takes turns to change one key; the other process's clock is
  // moved (only the child's), so its change times run behind or ahead.
  enum class Who { here, child };
  struct Case {
    const char* what;
    int child_clock;        // seconds, before the first change
    int child_clock_after;  // and after it
    Who first;              // who changes the key first; the other goes second, the first third
  };
  const Case cases[] = {
      {"the child's clock an hour back", -3600, -3600, Who::here},
      {"the child's clock two seconds back", -2, -2, Who::here},
      {"the child's clock a day ahead, then put right", 86400, 0, Who::child},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string domain = "group.org.example.clock" + std::to_string(n++);
    const fs::path file = prefs().file_for_domain(domain);
    OtherProcess child(device_, bundle_, domain);
    ASSERT_TRUE(child.started());
    ASSERT_EQ(child.ask("clock " + std::to_string(c.child_clock)), "clock");
    // Both have read the domain before either writes.
    ASSERT_EQ(child.ask("load"), "loaded 0");
    ASSERT_TRUE(prefs().copy_domain(domain).empty());
    auto change = [&](Who who, const std::string& value) {
      if (who == Who::here) {
        ASSERT_TRUE(prefs().set_app_value("k", Value(value), domain));
        ASSERT_TRUE(prefs().app_synchronize(domain));
      } else {
        ASSERT_EQ(child.ask("set k " + value), "set");
        ASSERT_EQ(child.ask("sync"), "ok");
      }
      EXPECT_EQ(on_disk(file), Value(Dict{{"k", value}})) << value;
    };
    const Who second = c.first == Who::here ? Who::child : Who::here;
    change(c.first, "first");
    ASSERT_EQ(child.ask("clock " + std::to_string(c.child_clock_after)), "clock");
    change(second, "second");
    change(c.first, "third");
    ASSERT_TRUE(prefs().app_synchronize(domain));
    EXPECT_EQ(prefs().copy_app_value("k", domain), Value("third"));
    ASSERT_EQ(child.ask("sync"), "ok");
    EXPECT_EQ(child.ask("get k"), "third");
    EXPECT_EQ(child.finish(), 0);
  }
}

TEST_F(PreferencesTest, WhateverIsAtTheTimesFilesNameGivesWayToTheWrite) {
  const fs::path victim = root_ / "victim";
  write_text(victim, "not a times file");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"a folder",
       [](const fs::path& times) {
         fs::create_directories(times / "inner");
         write_text(times / "inner" / "file", "x");
       }},
      {"a FIFO", [](const fs::path& times) { ASSERT_EQ(::mkfifo(times.c_str(), 0600), 0); }},
      {"a symbolic link", [&](const fs::path& times) { fs::create_symlink(victim, times); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string domain = "org.example.times" + std::to_string(n++);
    const fs::path file = prefs().file_for_domain(domain);
    const fs::path times = Preferences::times_file_for(file);
    ASSERT_TRUE(prefs().set_app_value("k", Value("v"), domain));
    ASSERT_TRUE(prefs().app_synchronize(domain));
    fs::remove(times);
    c.make(times);
    ASSERT_TRUE(prefs().set_app_value("k", Value("w"), domain));
    EXPECT_TRUE(prefs().app_synchronize(domain));
    EXPECT_EQ(on_disk(file), Value(Dict{{"k", "w"}}));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(times)));
    EXPECT_EQ(mode_of(times), 0600u);
  }
  EXPECT_EQ(platform::testing::read_file(victim), "not a times file");
  EXPECT_EQ(platform::testing::read_file(system_log_file()).find("cannot write domain"), std::string::npos);

  // A times file that cannot be read (an I/O error) is left alone: the write
  // fails and lands by itself once the file reads again.
  const std::string domain = "org.example.times-unreadable";
  const fs::path file = prefs().file_for_domain(domain);
  ASSERT_TRUE(prefs().set_app_value("k", Value("v"), domain));
  ASSERT_TRUE(prefs().app_synchronize(domain));
  const std::string times_before = platform::testing::read_file(Preferences::times_file_for(file));
  platform::testing::fail_next(platform::testing::FileOp::read, Preferences::times_file_for(file), EIO);
  ASSERT_TRUE(prefs().set_app_value("k", Value("w"), domain));
  EXPECT_FALSE(prefs().app_synchronize(domain));
  EXPECT_EQ(on_disk(file), Value(Dict{{"k", "v"}}));
  EXPECT_EQ(platform::testing::read_file(Preferences::times_file_for(file)), times_before);
  clock_->advance(5s);
  EXPECT_EQ(on_disk(file), Value(Dict{{"k", "w"}}));
}

TEST_F(PreferencesTest, PropertyListCheck) {
  EXPECT_TRUE(is_property_list(Value(Dict{{"a", Array{1, 2.5, "s", Bytes{}, Date{}, true}}})));
  EXPECT_FALSE(is_property_list(Value()));
  EXPECT_FALSE(is_property_list(Value(Array{Dict{{"x", Value()}}})));
}

}  // namespace
}  // namespace platform::os::test
