// Bundles: the main bundle's info, resources and localizations, localized
// strings, framework bundles, an extension's app, the receipt URL and image
// paths.
#include "platform/os/bundle.h"

#include "fixture.h"
#include "platform/runtime/runtime.h"

namespace platform::os::test {
namespace {

using BundleTest = OsTest;

TEST_F(BundleTest, MainBundleInfoFromXmlOrBinaryPlist) {
  // Before boot the main bundle has an empty path and no info.
  EXPECT_TRUE(Bundle::main().path().empty());  // before boot
  EXPECT_TRUE(Bundle::main().info_dictionary().empty());

  // The same keys are written in each format. Each iteration writes, boots, and resets, so the
  // second boot reads the binary file.
  for (auto format : {foundation::plist::Format::xml, foundation::plist::Format::binary}) {
    write_plist(bundle_ / "Info.plist",
                Dict{{"CFBundleIdentifier", kBundleId}, {"CFBundleExecutable", "App"}, {"UIMainStoryboardFile", "Main"}},
                format);
    boot_device();
    const Bundle& main = Bundle::main();
    EXPECT_EQ(main.path(), bundle_);
    EXPECT_EQ(main.identifier(), kBundleId);
    // The executable path is the CFBundleExecutable name joined to the bundle path.
    EXPECT_EQ(main.executable_path(), bundle_ / "App");
    EXPECT_EQ(main.object_for_info_key("UIMainStoryboardFile"), Value("Main"));
    // An absent key yields a null value, not an error.
    EXPECT_TRUE(main.object_for_info_key("Absent").is_null());
    // Looking up the main bundle's identifier returns the same object as Bundle::main().
    EXPECT_EQ(Bundle::with_identifier(kBundleId), &main);
    platform::testing::reset();
  }
}

TEST_F(BundleTest, ResourcesAtTheTopAndInLocalizations) {
  write_text(bundle_ / "Config.json", "{}");
  write_text(bundle_ / "b.json", "{}");
  write_text(bundle_ / "Base.lproj" / "Main.json", "{}");
  write_text(bundle_ / "de.lproj" / "Only.txt", "de");
  write_text(bundle_ / "en.lproj" / "Only.txt", "en");
  write_text(bundle_ / "en.lproj" / "c.json", "{}");
  write_text(bundle_ / "Sub" / "Deep.json", "{}");
  DeviceProfile p;
  p.preferred_languages = {"de-DE", "en-US"};
  boot_device(BootOptions{p, true});
  const Bundle& main = Bundle::main();

  EXPECT_EQ(main.path_for_resource("Config", "json"), bundle_ / "Config.json");
  // A full file name with an empty type finds the same file as name plus type.
  EXPECT_EQ(main.path_for_resource("Config.json", ""), bundle_ / "Config.json");
  // With no top-level file of that name, the Base.lproj copy is found.
  EXPECT_EQ(main.path_for_resource("Main", "json"), bundle_ / "Base.lproj" / "Main.json");
  // de-DE comes first among the preferred languages, so de.lproj wins over en.lproj.
  EXPECT_EQ(main.path_for_resource("Only", "txt"), bundle_ / "de.lproj" / "Only.txt");  // first preferred language
  EXPECT_EQ(main.path_for_resource("Deep", "json", "Sub"), bundle_ / "Sub" / "Deep.json");
  EXPECT_EQ(main.path_for_resource("embedded", "mobileprovision"), std::nullopt);

  // Top-level files come first, with Config before b as byte order puts upper case first. Then
  // come Base.lproj and the en localization. Files under Sub appear only when Sub is asked for.
  EXPECT_EQ(main.paths_for_resources("json"),
            (std::vector<fs::path>{bundle_ / "Config.json", bundle_ / "b.json", bundle_ / "Base.lproj" / "Main.json",
                                   bundle_ / "en.lproj" / "c.json"}));
  EXPECT_EQ(main.paths_for_resources("json", "Sub"), std::vector<fs::path>{bundle_ / "Sub" / "Deep.json"});
}

// Resources are files of the bundle: names that climb out of it or are
// absolute find nothing, nor does a link that leads out; links inside stay.
TEST_F(BundleTest, ResourcesOutsideTheBundleAreNotFound) {
  write_text(bundle_ / "Config.json", "{}");
  write_text(bundle_ / "Sub" / "Deep.json", "{}");
  write_text(bundle_ / "en.lproj" / "Local.txt", "en");
  const fs::path secret = container() / "Library" / "Preferences" / "prefs.plist";
  write_text(secret, "<plist/>");
  // Three links: a file link out of the bundle, a file link inside it, and a folder link from a
  // localization to outside.
  fs::create_symlink(secret, bundle_ / "Linked.plist");
  fs::create_symlink(bundle_ / "Config.json", bundle_ / "Alias.json");
  fs::create_symlink(secret.parent_path(), bundle_ / "en.lproj" / "Out");
  boot_device();
  const Bundle& main = Bundle::main();
  // The relative path from the bundle to the secret's folder starts with "..", which the climbing
  // cases need.
  const fs::path up = fs::relative(secret.parent_path(), bundle_);
  ASSERT_EQ(up.begin()->string(), "..");

  struct Case {
    const char* name;
    std::string resource, type, subdir;
    std::optional<fs::path> found;
  };
  // Climbing and absolute names or folders find nothing. A ".." is refused even when the path
  // would end back inside the bundle. Links are judged by where they lead.
  const std::vector<Case> cases = {
      {"climbing name", (up / "prefs").string(), "plist", "", std::nullopt},
      {"absolute name", (secret.parent_path() / "prefs").string(), "plist", "", std::nullopt},
      {"absolute name with its type", secret.string(), "", "", std::nullopt},
      {"climbing folder", "prefs", "plist", up.string(), std::nullopt},
      {"absolute folder", "prefs", "plist", secret.parent_path().string(), std::nullopt},
      {"up and back in", "Sub/../Config", "json", "", std::nullopt},
      {"climbing from a localization", "../Config", "json", "", std::nullopt},
      {"link out of the bundle", "Linked", "plist", "", std::nullopt},
      {"linked folder out of a localization", "Out/prefs", "plist", "", std::nullopt},
      {"link inside the bundle", "Alias", "json", "", bundle_ / "Alias.json"},
      {"name with a folder", "Sub/Deep", "json", "", bundle_ / "Sub" / "Deep.json"},
      {"localized", "Local", "txt", "", bundle_ / "en.lproj" / "Local.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(main.path_for_resource(c.resource, c.type, c.subdir), c.found);
  }
  // The same rule holds for listings: a climbing or absolute folder lists nothing.
  EXPECT_TRUE(main.paths_for_resources("plist", up.string()).empty());
  EXPECT_TRUE(main.paths_for_resources("plist", secret.parent_path().string()).empty());
}

TEST_F(BundleTest, LocalizedStringsFromPropertyListTables) {
  write_plist(bundle_ / "en.lproj" / "Localizable.strings", Dict{{"greeting", "Hello"}});
  write_plist(bundle_ / "de.lproj" / "Localizable.strings", Dict{{"greeting", "Hallo"}});
  // A binary property list works as a strings table.
  write_plist(bundle_ / "en.lproj" / "Alerts.strings", Dict{{"ok", "OK"}}, foundation::plist::Format::binary);
  // This old-style text is not a property list, so the table is unreadable and the key comes back
  // unchanged.
  write_text(bundle_ / "en.lproj" / "Broken.strings", "\"ok\" = \"old style\";");
  boot_device();  // preferred languages: en-US
  const Bundle& main = Bundle::main();
  EXPECT_EQ(main.localized_string("greeting", "", "Localizable"), "Hello");
  EXPECT_EQ(main.localized_string("ok", "", "Alerts"), "OK");
  // A missing key returns the given value, and with an empty value, the key itself.
  EXPECT_EQ(main.localized_string("missing", "fallback"), "fallback");
  EXPECT_EQ(main.localized_string("missing", ""), "missing");
  EXPECT_EQ(main.localized_string("ok", "", "Broken"), "ok");  // unreadable table: as if absent
  EXPECT_EQ(main.localized_string("x", "", "NoSuchTable"), "x");
}

TEST_F(BundleTest, FrameworkBundleForAClassAndByIdentifier) {
  write_plist(bundle_ / "Frameworks" / "Duvarel.framework" / "Info.plist",
              Dict{{"CFBundleIdentifier", "org.example.duvarel"}, {"CFBundleShortVersionString", "4.9.1"}});
  boot_device();
  rt::Runtime::Scope scope;
  // Each class is defined with the name of the image it comes from, which decides its bundle.
  auto define = [](const char* name, std::string_view image) -> rt::Class& {
    rt::ClassDefinition d;
    d.name = name;
    d.superclass = "NSObject";
    d.image = std::string(image);
    return rt::Runtime::shared().define(std::move(d));
  };
  rt::Class& app_class = define("AppThing", rt::main_image);
  rt::Class& lib_class = define("SessionManagerThing", "Duvarel");
  rt::Class& sys_class = define("SystemThing", "UIKitCore");

  // A class from the main image belongs to the main bundle; the framework's class is matched to
  // Frameworks/Duvarel.framework by image name.
  EXPECT_EQ(Bundle::for_class(app_class), &Bundle::main());
  Bundle* lib = Bundle::for_class(lib_class);
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(lib->path(), bundle_ / "Frameworks" / "Duvarel.framework");
  EXPECT_EQ(lib->object_for_info_key("CFBundleShortVersionString"), Value("4.9.1"));
  // Asking twice returns the same object.
  EXPECT_EQ(Bundle::for_class(lib_class), lib);  // one object per bundle
  // A system image has no bundle here.
  EXPECT_EQ(Bundle::for_class(sys_class), nullptr);

  platform::testing::reset();
  boot_device();
  // After a fresh boot, lookup by identifier searches the frameworks without any for_class call
  // first.
  EXPECT_NE(Bundle::with_identifier("org.example.duvarel"), nullptr);  // found among the frameworks
  EXPECT_EQ(Bundle::with_identifier("org.example.none"), nullptr);
}

TEST_F(BundleTest, ExtensionOpensTheAppThatHoldsIt) {
  fs::path appex = bundle_ / "PlugIns" / "Service.appex";
  write_plist(appex / "Info.plist", Dict{{"CFBundleIdentifier", "org.example.intranet.service"}});
  // The extension folder is booted as the bundle, so it becomes the main bundle.
  auto booted_ok = boot(device_, appex);
  ASSERT_TRUE(booted_ok.has_value());
  EXPECT_EQ(Bundle::main().identifier(), "org.example.intranet.service");
  // Two levels up, past PlugIns, is the app that holds the extension.
  Bundle* app = Bundle::at_path(Bundle::main().path().parent_path().parent_path());
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->identifier(), kBundleId);
  // A trailing separator still yields the same app object.
  EXPECT_EQ(Bundle::at_path(bundle_ / ""), app);
  EXPECT_EQ(Bundle::at_path(root_ / "Nothing.app"), nullptr);
}

TEST_F(BundleTest, ReceiptUrlFollowsTheDistribution) {
  boot_device();
  auto sandbox = Bundle::main().app_store_receipt_url();
  ASSERT_TRUE(sandbox.has_value());
  // The default distribution points at StoreKit/sandboxReceipt inside the bundle.
  EXPECT_EQ(sandbox->file_path(), bundle_ / "StoreKit" / "sandboxReceipt");
  platform::testing::reset();

  DeviceProfile p;
  p.distribution = "app_store";
  boot_device(BootOptions{p, true});
  // The app_store distribution changes the receipt's file name to "receipt".
  EXPECT_EQ(Bundle::main().app_store_receipt_url()->last_path_component(), "receipt");
}

TEST_F(BundleTest, ImagePathsOfRuntimeImageNames) {
  write_plist(bundle_ / "Info.plist", Dict{{"CFBundleIdentifier", kBundleId}, {"CFBundleExecutable", "App"}});
  boot_device();
  struct Case {
    std::string_view image;
    std::filesystem::path path;
  };
  // System names map to /System/Library/Frameworks/<name>.framework/<name>, and the main image
  // maps to the executable named in Info.plist. Any other name maps into the app's Frameworks
  // folder with no file needed, and an absolute path is returned as given.
  for (const Case& c : {Case{"Foundation", "/System/Library/Frameworks/Foundation.framework/Foundation"},
                        Case{"UIKitCore", "/System/Library/Frameworks/UIKitCore.framework/UIKitCore"},
                        Case{"CFNetwork", "/System/Library/Frameworks/CFNetwork.framework/CFNetwork"},
                        Case{"WebKit", "/System/Library/Frameworks/WebKit.framework/WebKit"},
                        Case{rt::main_image, bundle_ / "App"},
                        Case{"Duvarel", bundle_ / "Frameworks" / "Duvarel.framework" / "Duvarel"},
                        Case{"/usr/lib/libextra.dylib", "/usr/lib/libextra.dylib"}}) {
    EXPECT_EQ(image_path(c.image), c.path) << c.image;
  }
}

}  // namespace
}  // namespace platform::os::test
