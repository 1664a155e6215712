// The keychain: status codes, result shapes, matching, update and delete, the
// device file across reinstalls and writers, damaged files, before boot,
// concurrent adds from threads and from two processes, a process stopped
// inside its write, and a missing entitlement. The other process is this
// binary run again on the same device, driven over pipes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/atomic_file.h"
#include "platform/foundation/plist.h"
#include "platform/os/system.h"
#include "platform/security/keychain.h"
#include "platform/testing/piped_child.h"
#include "tests/platform/security/fixture.h"

namespace platform::security::test {
namespace {

using foundation::Array;
using foundation::Bytes;
using foundation::Date;
using foundation::Dict;
using foundation::to_bytes;
using foundation::Value;

std::string s(std::string_view v) { return std::string(v); }

// Builds a generic-password item from class, service, account and data. The data always goes in as
// bytes through to_bytes, because the status table shows that text given as password data is
// refused with -50.
Dict password(std::string service, std::string account, std::string data = "secret") {
  return Dict{{s(kc::class_), s(kc::class_generic_password)},
              {s(kc::service), std::move(service)},
              {s(kc::account), std::move(account)},
              {s(kc::value_data), to_bytes(data)}};
}

// Holds the same identity keys as password() but no data, so it matches by class, service and
// account alone. Return flags, limits and extra attributes are layered on with with().
Dict query(std::string service, std::string account) {
  return Dict{{s(kc::class_), s(kc::class_generic_password)}, {s(kc::service), std::move(service)},
              {s(kc::account), std::move(account)}};
}

// Takes the dictionary by value, so the caller's copy stays unchanged and calls can nest, as in
// with(with(q, a, x), b, y).
Dict with(Dict d, std::string_view key, Value value) {
  d.set(s(key), std::move(value));
  return d;
}

// ---- the other process ---------------------------------------------------------

constexpr const char* kKeychainChildDevice = "KEYCHAIN_TEST_CHILD_DEVICE";
// Holds the bundle path the child boots with. KeychainProcess sets it next to the device path.
constexpr const char* kKeychainChildBundle = "KEYCHAIN_TEST_CHILD_BUNDLE";
// Only "hold" is checked by keychainChild. Any other value, or none, runs the adds loop.
constexpr const char* kKeychainChildMode = "KEYCHAIN_TEST_CHILD_MODE";

// Writes one newline-terminated line straight to descriptor 1 with write(2), skipping stdio
// buffers, so the parent can read it at once. A short or failed write ends the child with 40,
// which the parent sees as a nonzero finish().
void keychainChildSay(std::string_view line) {
  const std::string text = std::string(line) + "\n";
  if (::write(1, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(40);
}

// The child boots the same device, says "ready" and waits for one byte. Mode
// "adds": adds the generic passwords "other"/0..199 and exits with the number
// of adds that failed. Mode "hold": stops itself (SIGSTOP) inside its write,
// after saying "in-write", then adds "held" and exits 0 when that worked.
void keychainChild(const char* device) {
  const char* bundle = std::getenv(kKeychainChildBundle);
  // An unset mode becomes the empty string, which falls through to the adds loop.
  const std::string mode = std::getenv(kKeychainChildMode) ? std::getenv(kKeychainChildMode) : "";
  // A missing bundle or a failed boot exits with 41 before "ready" is said. The parent's first
  // line() then does not read "ready", and its ASSERT stops the test.
  if (!bundle || !os::boot(device, bundle)) ::_exit(41);
  keychainChildSay("ready");
  // The single byte sent by go() is the start signal. End of input or an error exits with 42, so
  // the child never touches the keychain before the parent says so.
  char go = 0;
  if (::read(0, &go, 1) != 1) ::_exit(42);
  if (mode == "hold") {
    // The hook runs inside the atomic write, before the rename. The child therefore stops in the
    // middle of its own change, which is what the stopped-writer test relies on.
    foundation::atomic_file::set_before_rename_hook_for_testing([](const std::filesystem::path&) {
      // The line has to go out before raise(): once the process is stopped it cannot write, and
      // the parent waits for this line before calling wait_stopped().
      keychainChildSay("in-write");
      ::raise(SIGSTOP);
    });
    ::_exit(item_add(password("held", "acct")) == status::ok ? 0 : 43);
  }
  // Counts the adds that did not return ok, and that count becomes the exit status. So 0 means all
  // 200 worked, and the largest possible count, 200, still fits in an exit status.
  int failed = 0;
  for (int i = 0; i < 200; ++i) failed += item_add(password("other", std::to_string(i))) == status::ok ? 0 : 1;
  ::_exit(failed);
}

// Runs before main when this binary is the child.
const bool keychainChildRan = [] {
  // Only the re-run binary has the device variable set. In that process every path through
  // keychainChild ends in _exit, so the child never reaches main or the test runner.
  if (const char* device = std::getenv(kKeychainChildDevice)) keychainChild(device);
  // In the parent the variable is unset, so the flag is false; the two-process test asserts
  // exactly that.
  return false;
}();

// The other process: this binary run again with pipes on its standard input and output.
class KeychainProcess : public platform::testing::PipedChild {
 public:
  // Starts /proc/self/exe, this same binary, with the three variables set. The static initializer
  // above then turns that run into the child.
  KeychainProcess(const fs::path& device, const fs::path& bundle, const std::string& mode)
      : PipedChild({"/proc/self/exe"}, {std::string(kKeychainChildDevice) + "=" + device.string(),
                                        std::string(kKeychainChildBundle) + "=" + bundle.string(),
                                        std::string(kKeychainChildMode) + "=" + mode}) {}

  // The next line the child says; empty when it said nothing within 30 s.
  std::string line() { return next_line().value_or(""); }
  // Sends the one byte that keychainChild reads after saying "ready".
  void go() { send("g"); }
};

// Every test here starts on a freshly booted device. NoEntitlementTest derives from DeviceTest
// directly so that it can boot with its own profile.
class KeychainTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    boot_device();
  }
  // The keychain lives under the device folder rather than the app container, which is why the
  // reinstall test can delete Containers and still find items.
  fs::path keychain_file() const { return device_ / "Keychain" / "keychain.plist"; }
};

TEST_F(KeychainTest, StatusTable) {
  // Each step runs against the keychain the previous steps left.
  struct Step {
    const char* what;
    std::function<Status()> call;
    Status expected;
  };
  // Shared by all look-up steps. Only the returned status is checked, never what lands in out.
  Value out;
  // Identity here is class, service, account and access group. The "group.x" add succeeds beside
  // svc/a, but an add that differs from svc/b only in kc::generic is still a duplicate (-25299).
  const std::vector<Step> steps = {
      {"look-up in an empty keychain", [&] { return item_copy_matching(query("svc", "a"), &out); }, -25300},
      {"add", [&] { return item_add(password("svc", "a")); }, 0},
      {"same service and account again", [&] { return item_add(password("svc", "a", "other")); }, -25299},
      {"same service, other account", [&] { return item_add(password("svc", "b")); }, 0},
      {"same service and account, other access group",
       [&] { return item_add(with(password("svc", "a"), kc::access_group, "group.x")); }, 0},
      {"same service and account, other generic attribute (not part of identity)",
       [&] { return item_add(with(password("svc", "b"), kc::generic, "g")); }, -25299},
      {"look-up", [&] { return item_copy_matching(query("svc", "b"), &out); }, 0},
      {"update of nothing", [&] { return item_update(query("none", "a"), Dict{{s(kc::label), "x"}}); }, -25300},
      {"delete of nothing", [&] { return item_delete(query("none", "a")); }, -25300},
      {"query without class", [&] { return item_copy_matching(Dict{{s(kc::service), "svc"}}, &out); }, -50},
      {"unknown class", [&] { return item_add(Dict{{s(kc::class_), "inet"}, {s(kc::service), "x"}}); }, -50},
      {"text as password data", [&] { return item_add(with(password("t", "t"), kc::value_data, "text")); }, -50},
      {"unknown match limit",
       [&] { return item_copy_matching(with(query("svc", "a"), kc::match_limit, "m_LimitTwo"), &out); }, -50},
      {"return flag that is no number",
       [&] { return item_copy_matching(with(query("svc", "a"), kc::return_data, "yes"), &out); }, -50},
      {"key reference of a password",
       [&] { return item_copy_matching(with(query("svc", "b"), kc::return_ref, true), &out); }, -50},
      {"update that changes the class",
       [&] { return item_update(query("svc", "b"), Dict{{s(kc::class_), s(kc::class_key)}}); }, -50},
      {"update without changes", [&] { return item_update(query("svc", "b"), Dict{}); }, -50},
      {"update data with text", [&] { return item_update(query("svc", "b"), Dict{{s(kc::value_data), "x"}}); }, -50},
      {"delete one", [&] { return item_delete(query("svc", "b")); }, 0},
      {"look-up after delete", [&] { return item_copy_matching(query("svc", "b"), &out); }, -25300},
  };
  // Steps run in order and use EXPECT, not ASSERT. A failing step is reported with its
  // description, and later steps still run against whatever state it left.
  for (const Step& step : steps) EXPECT_EQ(step.call(), step.expected) << step.what;
}

TEST_F(KeychainTest, ResultShapesFollowReturnFlagsAndLimit) {
  ASSERT_EQ(item_add(password("tokens", "a", "one")), 0);
  ASSERT_EQ(item_add(password("other", "a", "zero")), 0);
  ASSERT_EQ(item_add(password("tokens", "b", "two")), 0);
  // Matches the two "tokens" items, a and b, but not "other". Without a limit, a look-up returns
  // the first of these, "a"/"one".
  const Dict by_service{{s(kc::class_), s(kc::class_generic_password)}, {s(kc::service), "tokens"}};

  // Data and attributes of all matches: one attribute dictionary per item, in
  // insertion order, each carrying its data under "v_Data".
  Value all;
  // Asks for data and attributes of every match at once, which gives the array-of-dictionaries
  // shape checked below.
  ASSERT_EQ(item_copy_matching(with(with(with(by_service, kc::return_data, true), kc::return_attributes, true),
                                    kc::match_limit, s(kc::match_limit_all)),
                               &all),
            0);
  ASSERT_TRUE(all.array());
  ASSERT_EQ(all.array()->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const Value& item = all[i];
    ASSERT_TRUE(item.dict());
    EXPECT_EQ(item[kc::class_], Value("genp"));
    EXPECT_EQ(item[kc::service], Value("tokens"));
    // Index 0 is the first item added, "a" with "one", and index 1 is "b" with "two"; the "other"
    // item added between them is skipped.
    EXPECT_EQ(item[kc::account], Value(i == 0 ? "a" : "b"));
    EXPECT_EQ(item[kc::value_data], Value(to_bytes(i == 0 ? "one" : "two")));
    EXPECT_TRUE(item[kc::modification_date].is_date());
  }

  struct Case {
    const char* what;
    Dict flags;
    std::function<void(const Value&)> check;
  };
  // Without the limit set to all, a look-up returns one bare value rather than an array: bytes for
  // data, a dictionary for attributes. With no flag at all it returns null.
  const std::vector<Case> cases = {
      {"data only", {{s(kc::return_data), true}}, [](const Value& v) { EXPECT_EQ(v, Value(to_bytes("one"))); }},
      {"attributes only", {{s(kc::return_attributes), true}},
       [](const Value& v) {
         ASSERT_TRUE(v.dict());
         EXPECT_EQ(v[kc::account], Value("a"));
         EXPECT_FALSE(v.dict()->contains(kc::value_data));
       }},
      {"no flag", {}, [](const Value& v) { EXPECT_TRUE(v.is_null()); }},
      {"data of all", {{s(kc::return_data), true}, {s(kc::match_limit), s(kc::match_limit_all)}},
       [](const Value& v) { EXPECT_EQ(v, Value(Array{to_bytes("one"), to_bytes("two")})); }},
      {"data, explicit limit one", {{s(kc::return_data), true}, {s(kc::match_limit), s(kc::match_limit_one)}},
       [](const Value& v) { EXPECT_EQ(v, Value(to_bytes("one"))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Dict q = by_service;
    for (const auto& [k, v] : c.flags) q.set(k, v);
    // Preset to a non-null value, so that the "no flag" case proves the call writes null into out
    // rather than leaving it alone.
    Value out = "untouched";
    ASSERT_EQ(item_copy_matching(q, &out), 0);
    c.check(out);
  }
  // A null result pointer is accepted, and the status alone reports whether a match exists. Later
  // tests use this form as their existence check.
  EXPECT_EQ(item_copy_matching(by_service, nullptr), 0);   // existence check without a result
}

TEST_F(KeychainTest, MatchingIsExactWithoutWildcards) {
  // An account stored as data (as the analytics wrapper does) is not the same
  // attribute as the same text.
  Dict as_data = password("app", "");
  // Replaces the empty text account set by password() with bytes, so the stored attribute is data
  // rather than a string.
  as_data.set(s(kc::account), to_bytes("_pfo"));
  as_data.set(s(kc::generic), to_bytes("_pfo"));
  ASSERT_EQ(item_add(as_data), 0);
  ASSERT_EQ(item_add(with(password("svc", "acct"), kc::accessible, s(kc::accessible_always_this_device_only))), 0);

  struct Case {
    const char* what;
    Dict q;
    Status expected;
  };
  const Bytes pfo = to_bytes("_pfo");
  // A query matches only if every attribute it gives is present and equal, with the same type.
  // Bytes never match text, and "dku" matches while "ak" does not.
  const std::vector<Case> cases = {
      {"data attribute by data", with(query("app", ""), kc::account, pfo), 0},
      {"data attribute by text", query("app", "_pfo"), -25300},
      {"data attribute by other bytes", with(query("app", ""), kc::account, to_bytes("_pf")), -25300},
      {"\"*\" is no wildcard", query("*", "acct"), -25300},
      {"attribute the item lacks", with(query("svc", "acct"), kc::label, "l"), -25300},
      {"every given attribute", with(query("svc", "acct"), kc::accessible, "dku"), 0},
      {"other accessibility", with(query("svc", "acct"), kc::accessible, "ak"), -25300},
      {"data byte for byte", with(query("svc", "acct"), kc::value_data, to_bytes("secret")), 0},
      {"other data", with(query("svc", "acct"), kc::value_data, to_bytes("secreT")), -25300},
      {"case matters", query("SVC", "acct"), -25300},
      {"class matters", with(query("svc", "acct"), kc::class_, s(kc::class_key)), -25300},
  };
  // A fresh out for each case, so one case's result cannot affect the next.
  for (const Case& c : cases) {
    Value out;
    EXPECT_EQ(item_copy_matching(c.q, &out), c.expected) << c.what;
  }
}

TEST_F(KeychainTest, UpdateChangesEveryMatchAndStampsModificationDate) {
  ASSERT_EQ(item_add(with(password("svc", "a", "old"), kc::accessible, "dku")), 0);
  ASSERT_EQ(item_add(password("other", "a", "keep")), 0);
  Value before;
  // Keeps the attributes from before the update, including their modification date, for the
  // comparison below.
  ASSERT_EQ(item_copy_matching(with(query("svc", "a"), kc::return_attributes, true), &before), 0);
  // The 20 ms pause lets the date stamped by the update be strictly greater than the add's date,
  // even on a clock with coarse steps.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  // The query keeps an attribute that is not changed, the change carries only the data.
  ASSERT_EQ(item_update(with(query("svc", "a"), kc::accessible, "dku"), Dict{{s(kc::value_data), to_bytes("new")}}),
            0);
  Value after;
  ASSERT_EQ(item_copy_matching(with(with(query("svc", "a"), kc::return_attributes, true), kc::return_data, true),
                               &after),
            0);
  EXPECT_EQ(after[kc::value_data], Value(to_bytes("new")));
  EXPECT_EQ(after[kc::accessible], Value("dku"));
  ASSERT_TRUE(before[kc::modification_date].date() && after[kc::modification_date].date());
  // Strictly greater, so an update that did not stamp a new date fails here.
  EXPECT_GT(*after[kc::modification_date].date(), *before[kc::modification_date].date());

  Value untouched;
  ASSERT_EQ(item_copy_matching(with(query("other", "a"), kc::return_data, true), &untouched), 0);
  // The "other" item has the same account but a different service, so it falls outside the query,
  // and its data must still be "keep".
  EXPECT_EQ(untouched, Value(to_bytes("keep")));

  // Renaming onto another item's identity is refused and changes nothing.
  EXPECT_EQ(item_update(query("svc", "a"), Dict{{s(kc::service), "other"}}), -25299);
  // After the refused rename, svc/a is still found under its old service.
  EXPECT_EQ(item_copy_matching(query("svc", "a"), nullptr), 0);
}

TEST_F(KeychainTest, DeleteRemovesAllMatches) {
  // The query gives only class and generic, with no service. It matches the three "e:" items and
  // excludes "checkin", whose generic is "iid".
  const Dict tokens{{s(kc::class_), s(kc::class_generic_password)}, {s(kc::generic), "iid-tokens"}};
  for (const char* service : {"e:s1", "e:s2", "e:s3"}) ASSERT_EQ(item_add(with(password(service, "app"), kc::generic, "iid-tokens")), 0);
  ASSERT_EQ(item_add(with(password("checkin", "app"), kc::generic, "iid")), 0);

  EXPECT_EQ(item_delete(tokens), 0);
  EXPECT_EQ(item_copy_matching(tokens, nullptr), -25300);
  // A second delete finds nothing, so it reports -25300 rather than 0.
  EXPECT_EQ(item_delete(tokens), -25300);
  Value left;
  // Listing every generic password shows that exactly one item survived the delete, and that it is
  // the checkin item.
  ASSERT_EQ(item_copy_matching(Dict{{s(kc::class_), s(kc::class_generic_password)},
                                    {s(kc::return_attributes), true},
                                    {s(kc::match_limit), s(kc::match_limit_all)}},
                               &left),
            0);
  ASSERT_TRUE(left.array());
  ASSERT_EQ(left.array()->size(), 1u);
  EXPECT_EQ(left[0][kc::service], Value("checkin"));
}

TEST_F(KeychainTest, ItemsLiveInTheDeviceFileAndSurviveReinstall) {
  ASSERT_EQ(item_add(password("svc", "a", "kept")), 0);
  ASSERT_TRUE(fs::exists(keychain_file()));
  // Reads the device file directly, with no keychain call in between. The file is a plist array
  // whose items keep their data as bytes.
  auto on_disk = foundation::plist::read_file(keychain_file());
  ASSERT_TRUE(on_disk.has_value());
  ASSERT_TRUE(on_disk->array());
  EXPECT_EQ((*on_disk)[0][kc::value_data], Value(to_bytes("kept")));

  // Reinstall: the app container goes, the device folder stays; then a new boot.
  platform::testing::reset();
  fs::remove_all(device_ / "Containers");
  boot_device();
  Value out;
  ASSERT_EQ(item_copy_matching(with(query("svc", "a"), kc::return_data, true), &out), 0);
  EXPECT_EQ(out, Value(to_bytes("kept")));
}

TEST_F(KeychainTest, FileIsTheOwnersOnlyWhateverTheUmask) {
  // With a umask of 022, files would normally be created as 0644. The RestoreMask destructor puts
  // the old mask back on every way out of the test, including an ASSERT that returns early.
  const mode_t old_mask = ::umask(022);
  struct RestoreMask {
    mode_t mask;
    ~RestoreMask() { ::umask(mask); }
  } restore{old_mask};
  auto mode = [](const fs::path& p) {
    struct stat st {};
    // Keeps only the permission bits. A failed stat returns 010000, a value no permission set can
    // have, so a missing path fails every equality check below.
    return ::stat(p.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 010000u;
  };
  const fs::path folder = keychain_file().parent_path();
  EXPECT_EQ(mode(folder), 0700u);  // as booted

  // Made fresh, and found open to others (as left by an earlier writer).
  struct Case {
    const char* what;
    std::function<void()> prepare;
  };
  const Case cases[] = {
      {"no folder yet", [&] { fs::remove_all(folder); }},
      {"open folder and file", [&] {
         ASSERT_EQ(item_add(password("open", "acct")), status::ok);
         // Opens the folder to 0755 and the file to 0644. The next add must tighten both again
         // rather than keep modes it found.
         fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
         fs::permissions(keychain_file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                              fs::perms::others_read);
         ASSERT_EQ(mode(keychain_file()), 0644u);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    // Gives each case its own service, so the second case's add is not a duplicate of the first.
    const std::string service = "svc" + std::to_string(n++);
    ASSERT_EQ(item_add(password(service, "acct", "private key bytes")), status::ok);
    EXPECT_EQ(mode(folder), 0700u);
    EXPECT_EQ(mode(keychain_file()), 0600u);
    // An update rewrites the file too, so the file mode is checked again after it.
    ASSERT_EQ(item_update(query(service, "acct"), Dict{{s(kc::value_data), to_bytes("rotated")}}), status::ok);
    EXPECT_EQ(mode(keychain_file()), 0600u);  // every rewrite
  }
}

TEST_F(KeychainTest, ChangesByAnotherWriterAreSeen) {
  // The parsed file is reused only while the file is unchanged.
  ASSERT_EQ(item_add(password("svc", "a")), 0);
  ASSERT_EQ(item_copy_matching(query("svc", "a"), nullptr), 0);
  // Replaces the file behind the keychain's back with an empty array. The previous look-up left
  // parsed items in memory, so this checks that a changed file is read again.
  ASSERT_TRUE(foundation::plist::write_file_atomically(Value(Array{}), keychain_file(),
                                                       foundation::plist::Format::binary)
                  .has_value());
  EXPECT_EQ(item_copy_matching(query("svc", "a"), nullptr), -25300);
}

TEST_F(KeychainTest, CorruptFileReadsAsEmptyAndIsReplacedByTheNextAdd) {
  struct Case {
    const char* what;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"garbage", "\x01\x02not a property list"},
      {"empty file", ""},
      {"truncated binary plist", "bplist00\xd1\x01\x02"},
      {"dictionary root", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(keychain_file().parent_path());
    // Truncates and writes the raw bytes. This also replaces the valid file left by the previous
    // case.
    std::ofstream(keychain_file(), std::ios::binary | std::ios::trunc) << c.content;
    Value out;
    // Look-up, update and delete each report -26275 on a damaged file. They do not report "not
    // found", and they leave the file as it is.
    EXPECT_EQ(item_copy_matching(query("svc", "a"), &out), -26275);
    EXPECT_EQ(item_update(query("svc", "a"), Dict{{s(kc::label), "l"}}), -26275);
    EXPECT_EQ(item_delete(query("svc", "a")), -26275);
    // The add writes a fresh file in place of the damaged one; the look-up and delete that follow
    // prove that file is valid.
    EXPECT_EQ(item_add(password("svc", "a")), 0);
    EXPECT_EQ(item_copy_matching(query("svc", "a"), &out), 0);
    EXPECT_EQ(item_delete(query("svc", "a")), 0);
  }
}

TEST_F(KeychainTest, ElementsThatAreNoItemsAreSkipped) {
  fs::create_directories(keychain_file().parent_path());
  // Builds an array in which only the middle element is an item dictionary. A plain string and a
  // number sit on either side of it.
  ASSERT_TRUE(foundation::plist::write_file_atomically(
                  Value(Array{Value("stray"), Value(password("svc", "a", "ok")), Value(42)}), keychain_file())
                  .has_value());
  Value out;
  ASSERT_EQ(item_copy_matching(with(query("svc", "a"), kc::return_data, true), &out), 0);
  EXPECT_EQ(out, Value(to_bytes("ok")));
}

TEST_F(KeychainTest, NothingBeforeBoot) {
  // Resets without booting again. Every call then answers -50 instead of touching any file.
  platform::testing::reset();
  EXPECT_EQ(item_add(password("svc", "a")), -50);
  EXPECT_EQ(item_copy_matching(query("svc", "a"), nullptr), -50);
}

TEST_F(KeychainTest, ConcurrentAddsAreAllKept) {
  // Every change rewrites the whole file; without one lock a writer would drop another's item.
  std::vector<std::thread> threads;
  // Preset to 1 so that a slot no thread ever wrote fails the comparison. Thread t writes only
  // slots t*10 to t*10+9, so no two threads share an element, and the accounts acct0 to acct79 are
  // all distinct.
  std::vector<Status> results(80, 1);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &results] {
      for (int i = 0; i < 10; ++i)
        results[t * 10 + i] = item_add(password("svc", "acct" + std::to_string(t * 10 + i)));
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(results, std::vector<Status>(80, 0));
  Value all;
  ASSERT_EQ(item_copy_matching(Dict{{s(kc::class_), s(kc::class_generic_password)},
                                    {s(kc::match_limit), s(kc::match_limit_all)},
                                    {s(kc::return_data), true}},
                               &all),
            0);
  ASSERT_TRUE(all.array());
  EXPECT_EQ(all.array()->size(), 80u);
  // Drops in-process state, so the second look-up counts the items in the file itself.
  platform::security::reset_for_testing();   // and the file itself holds them all
  ASSERT_EQ(item_copy_matching(Dict{{s(kc::class_), s(kc::class_generic_password)},
                                    {s(kc::match_limit), s(kc::match_limit_all)}, {s(kc::return_data), true}},
                               &all),
            0);
  EXPECT_EQ(all.array()->size(), 80u);
}

TEST_F(KeychainTest, TwoProcessesAddingAtOnceKeepEveryItem) {
  // The parent must not be a child run; otherwise the child would start another copy of itself.
  ASSERT_FALSE(keychainChildRan);
  KeychainProcess other(device_, bundle_, "adds");
  ASSERT_EQ(other.line(), "ready");
  other.go();
  std::vector<Status> results;
  for (int i = 0; i < 200; ++i) results.push_back(item_add(password("here", std::to_string(i))));
  // finish() yields the child's exit status, which is its count of failed adds, so 0 means all 200
  // of its adds were ok.
  EXPECT_EQ(other.finish(), 0);  // every add of the other process answered ok too
  EXPECT_EQ(results, std::vector<Status>(200, status::ok));

  platform::security::reset_for_testing();  // the file itself holds them all
  Value all;
  ASSERT_EQ(item_copy_matching(Dict{{s(kc::class_), s(kc::class_generic_password)},
                                    {s(kc::match_limit), s(kc::match_limit_all)},
                                    {s(kc::return_attributes), true}},
                               &all),
            0);
  ASSERT_TRUE(all.array());
  // 400 means 200 items from this process plus 200 from the child, with no item lost to a rewrite
  // that raced another.
  EXPECT_EQ(all.array()->size(), 400u);
}

TEST_F(KeychainTest, AProcessStoppedInItsWriteDelaysAChangeBoundedlyAndLosesNothing) {
  KeychainProcess other(device_, bundle_, "hold");
  ASSERT_EQ(other.line(), "ready");
  // Added before go(), so "before" is already in the file that the child reads and then rewrites
  // in its held write.
  ASSERT_EQ(item_add(password("before", "acct")), status::ok);
  other.go();
  ASSERT_EQ(other.line(), "in-write");
  ASSERT_TRUE(other.wait_stopped());  // holding the keychain file's lock

  // A change waits a bounded time, then fails and leaves the file alone;
  // look-ups do not wait at all.
  EXPECT_EQ(item_add(password("meanwhile", "acct")), status::allocate);
  EXPECT_EQ(item_copy_matching(query("before", "acct"), nullptr), status::ok);

  // Resuming lets the child finish its rename and exit 0, which the child does only if its "held"
  // add succeeded.
  other.resume();
  EXPECT_EQ(other.finish(), 0);
  // Retried once the lock is free. The loop then checks that the child's write kept "before", and
  // that neither "held" nor "meanwhile" was lost.
  ASSERT_EQ(item_add(password("meanwhile", "acct")), status::ok);
  for (const char* service : {"before", "held", "meanwhile"}) {
    EXPECT_EQ(item_copy_matching(query(service, "acct"), nullptr), status::ok) << service;
  }
}

class NoEntitlementTest : public DeviceTest {};

TEST_F(NoEntitlementTest, EveryCallReportsMissingEntitlement) {
  os::DeviceProfile profile;
  profile.keychain_entitlement = false;
  boot_device(profile);
  Value out;
  // Each of the four calls answers -34018.
  EXPECT_EQ(item_add(password("svc", "a")), -34018);
  EXPECT_EQ(item_copy_matching(query("svc", "a"), &out), -34018);
  EXPECT_EQ(item_update(query("svc", "a"), Dict{{s(kc::label), "l"}}), -34018);
  EXPECT_EQ(item_delete(query("svc", "a")), -34018);
  // No keychain file is written after calls that lack the entitlement.
  EXPECT_FALSE(fs::exists(device_ / "Keychain" / "keychain.plist"));
}

}  // namespace
}  // namespace platform::security::test
