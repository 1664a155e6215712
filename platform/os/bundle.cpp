// Bundles: the registry of opened bundles under a lock, the main bundle,
// bundles by class image or identifier, resources and localizations,
// localized strings tables cached per bundle, and the receipt URL.
#include "platform/os/bundle.h"

#include <algorithm>
#include <memory>
#include <system_error>

#include "platform/base/thread_safety.h"
#include "platform/foundation/plist.h"
#include "platform/os/detail.h"
#include "platform/runtime/class.h"

namespace platform::os {

namespace fs = std::filesystem;
using foundation::Dict;
using foundation::Value;

namespace {

// Owns every opened bundle, keyed by its normalized absolute path; the unique_ptr keeps each
// Bundle at a fixed address, so the pointers handed out stay valid until reset_bundles clears the
// map. `main` points into the map, or is null before boot.
struct Registry {
  platform::Mutex m;
  std::map<fs::path, std::unique_ptr<Bundle>> bundles GUARDED_BY(m);
  Bundle* main GUARDED_BY(m) = nullptr;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Keys bundles so that differently spelled paths meet. "a/../App.app/" becomes "<cwd>/App.app/",
// whose empty filename makes the parent step drop the trailing separator. If fs::absolute fails it
// yields an empty path, which open_locked refuses.
fs::path normal(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec).lexically_normal();
  if (abs.has_parent_path() && !abs.has_filename()) abs = abs.parent_path();  // trailing separator
  return abs;
}

// The caller holds r.m. The directory check comes before operator[], so a path that is not a
// folder adds no map entry. An existing entry is reused, which is why the same path always gives
// the same object.
Bundle* open_locked(Registry& r, const fs::path& path) REQUIRES(r.m) {
  fs::path key = normal(path);
  std::error_code ec;
  if (key.empty() || !fs::is_directory(key, ec)) return nullptr;
  auto& slot = r.bundles[key];
  if (!slot) slot = std::make_unique<Bundle>(key);
  return slot.get();
}

// An empty type matches every file. Otherwise the extension without its dot must equal `type`:
// "Main.strings" gives ".strings", whose substr(1) is "strings". The caller must already have
// stripped any leading dot from `type`.
bool has_extension(const fs::path& p, std::string_view type) {
  if (type.empty()) return true;
  std::string ext = p.extension().string();
  return !ext.empty() && std::string_view(ext).substr(1) == type;
}

// A place relative to a folder that stays in it: no root and no "..".
bool stays_inside(const fs::path& relative) {
  // A purely lexical test: a root name or root directory, or any ".." element, rejects the path.
  // Escapes through links are caught separately by resolves_inside.
  if (relative.has_root_path()) return false;
  return std::none_of(relative.begin(), relative.end(), [](const fs::path& part) { return part == ".."; });
}

// `file` with its links followed lies in `real_root` (a canonical folder).
bool resolves_inside(const fs::path& file, const fs::path& real_root) {
  // Fails when the file cannot be canonicalized (for example, it is missing) or when
  // canonicalizing the bundle folder failed. The comparison is element by element, so "/x/App" is
  // not a prefix of "/x/App2/f".
  std::error_code ec;
  const fs::path real = fs::canonical(file, ec);
  if (ec || real_root.empty()) return false;
  const auto [root_end, ignored] = std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
  return root_end == real_root.end();
}

// Lists only regular files directly inside `dir`, not recursively. A missing folder or an
// iteration error just ends the list. Sorting makes the result deterministic, because directory
// order is unspecified.
std::vector<fs::path> sorted_files(const fs::path& dir, std::string_view type) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && has_extension(it->path(), type)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

Bundle::Bundle(fs::path path) : path_(std::move(path)) {
  if (path_.empty()) return;
  auto info = foundation::plist::read_file(path_ / "Info.plist");
  if (info && info->dict()) info_ = *info->dict();
}

// Returns the placeholder with an empty path until open_main_bundle succeeds, and again after a
// reset. The returned reference outlives the lock, so it stays valid only until reset_bundles.
Bundle& Bundle::main() {
  static Bundle empty{fs::path{}};
  Registry& r = registry();
  platform::MutexLock lock(r.m);
  return r.main ? *r.main : empty;
}

// An absolute image climbs through its parents to the nearest ".framework" folder:
// "/x/Foo.framework/Foo" gives "/x/Foo.framework". has_relative_path stops the climb at the root.
// A bare name is looked up under the main bundle's Frameworks folder, and only once a main bundle
// exists.
Bundle* Bundle::for_class(const rt::Class& cls) {
  std::string_view image = cls.image();
  if (image.empty() || image == rt::main_image) return &main();
  fs::path image_path(image);
  fs::path framework;
  if (image_path.is_absolute()) {
    for (fs::path p = image_path; p.has_relative_path(); p = p.parent_path()) {
      if (p.extension() == ".framework") {
        framework = p;
        break;
      }
    }
  } else if (!main().path().empty()) {
    framework = main().path() / "Frameworks" / (std::string(image) + ".framework");
  }
  if (framework.empty()) return nullptr;
  return at_path(framework);
}

std::filesystem::path image_path(std::string_view image) {
  // The images the platform modules register their classes under.
  static constexpr std::string_view kPlatformFrameworks[] = {"CFNetwork",  "CoreLocation", "Foundation",
                                                             "StoreKit",   "UIKit",        "UIKitCore",
                                                             "UserNotifications", "WebKit"};
  // Checked before the absolute test, so "main" never falls through to the bare-name cases.
  if (image == rt::main_image) return Bundle::main().executable_path();
  fs::path path(image);
  if (path.is_absolute()) return path;
  const std::string name(image);
  for (std::string_view framework : kPlatformFrameworks) {
    if (framework == image) return fs::path("/System/Library/Frameworks") / (name + ".framework") / name;
  }
  return Bundle::main().path() / "Frameworks" / (name + ".framework") / name;
}

// The lock is held throughout, so the scan calls open_locked rather than at_path, which would lock
// the mutex again. Every folder scanned under Frameworks and PlugIns is registered, even when its
// identifier does not match.
Bundle* Bundle::with_identifier(std::string_view identifier) {
  Registry& r = registry();
  platform::MutexLock lock(r.m);
  auto matches = [&](const Bundle* b) {
    const std::string* id = b ? b->object_for_info_key("CFBundleIdentifier").string() : nullptr;
    return id && *id == identifier;
  };
  if (matches(r.main)) return r.main;
  for (auto& [path, bundle] : r.bundles) {
    if (matches(bundle.get())) return bundle.get();
  }
  if (!r.main) return nullptr;
  for (const char* folder : {"Frameworks", "PlugIns"}) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(r.main->path() / folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      if (Bundle* b = open_locked(r, it->path()); matches(b)) return b;
    }
  }
  return nullptr;
}

Bundle* Bundle::at_path(const fs::path& path) {
  Registry& r = registry();
  platform::MutexLock lock(r.m);
  return open_locked(r, path);
}

std::optional<std::string> Bundle::identifier() const {
  if (const std::string* id = info_.get("CFBundleIdentifier").string()) return *id;
  return std::nullopt;
}

fs::path Bundle::executable_path() const {
  const std::string* exe = info_.get("CFBundleExecutable").string();
  if (!exe || exe->empty() || path_.empty()) return {};
  return path_ / *exe;
}

const Value& Bundle::object_for_info_key(std::string_view key) const { return info_.get(key); }

// Candidate names in order: for each preferred language, the name as given, its underscored form,
// then its base language ("pt-BR", "pt_BR", "pt"); then "Base", then the development region or
// "en". A repeated name keeps its first place. Only existing .lproj folders are returned.
std::vector<fs::path> Bundle::localization_folders() const {
  std::vector<std::string> names;
  auto add = [&](std::string name) {
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  };
  for (const std::string& lang : profile().preferred_languages) {
    add(lang);
    std::string underscored = lang;
    std::replace(underscored.begin(), underscored.end(), '-', '_');
    add(underscored);
    add(lang.substr(0, lang.find_first_of("-_")));
  }
  add("Base");
  const std::string* region = info_.get("CFBundleDevelopmentRegion").string();
  add(region ? *region : "en");

  std::vector<fs::path> folders;
  std::error_code ec;
  for (const std::string& name : names) {
    fs::path dir = path_ / (name + ".lproj");
    if (fs::is_directory(dir, ec)) folders.push_back(dir);
  }
  return folders;
}

std::optional<fs::path> Bundle::path_for_resource(std::string_view name, std::string_view type,
                                                  std::string_view subdir) const {
  if (path_.empty()) return std::nullopt;
  if (name.empty()) {
    auto all = paths_for_resources(type, subdir);
    if (all.empty()) return std::nullopt;
    return all.front();
  }
  std::string file(name);
  // Accepts `type` with or without a leading dot: "strings" and ".strings" both give
  // "Main.strings".
  if (!type.empty()) {
    if (type.front() != '.') file += '.';
    file += type;
  }
  // A resource of this bundle: an absolute name or one that climbs out with
  // ".." names none, nor does a file whose links lead out of the bundle.
  const fs::path relative = fs::path(subdir) / file;
  if (!stays_inside(relative)) return std::nullopt;
  std::error_code ec;
  // Computed once for all roots. If it fails it is left empty, and then resolves_inside rejects
  // every candidate.
  const fs::path real_root = fs::canonical(path_, ec);
  std::vector<fs::path> roots{path_};
  for (const fs::path& l : localization_folders()) roots.push_back(l);
  // The bundle's own folder wins over the localizations, which are tried in preference order. The
  // first existing candidate that resolves inside the bundle is returned.
  for (const fs::path& root : roots) {
    fs::path candidate = root / relative;
    if (fs::exists(candidate, ec) && resolves_inside(candidate, real_root)) return candidate;
  }
  return std::nullopt;
}

std::vector<fs::path> Bundle::paths_for_resources(std::string_view type, std::string_view subdir) const {
  if (path_.empty() || !stays_inside(fs::path(subdir))) return {};
  if (!type.empty() && type.front() == '.') type.remove_prefix(1);
  auto in = [&](const fs::path& root) { return subdir.empty() ? root : root / subdir; };
  // Files from the bundle's own folder come first. Then come every .lproj folder in name order,
  // not only the preferred ones.
  std::vector<fs::path> out = sorted_files(in(path_), type);
  std::vector<fs::path> lprojs;
  std::error_code ec;
  for (auto it = fs::directory_iterator(path_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".lproj" && it->is_directory(ec)) lprojs.push_back(it->path());
  }
  std::sort(lprojs.begin(), lprojs.end());
  for (const fs::path& l : lprojs) {
    auto files = sorted_files(in(l), type);
    out.insert(out.end(), files.begin(), files.end());
  }
  return out;
}

std::string Bundle::localized_string(std::string_view key, std::string_view value, std::string_view table) const {
  if (table.empty()) table = "Localizable";
  platform::MutexLock lock(strings_mutex_);
  auto it = strings_tables_.find(table);
  // A missing or unreadable table is cached as an empty Dict, so each table file is read at most
  // once per bundle. The lock stays held while the file is read.
  if (it == strings_tables_.end()) {
    Dict strings;
    if (auto file = path_for_resource(table, "strings")) {
      auto parsed = foundation::plist::read_file(*file);
      if (parsed && parsed->dict()) strings = *parsed->dict();
    }
    it = strings_tables_.emplace(std::string(table), std::move(strings)).first;
  }
  if (const std::string* s = it->second.get(key).string()) return *s;
  return std::string(value.empty() ? key : value);
}

std::optional<foundation::Url> Bundle::app_store_receipt_url() const {
  if (path_.empty()) return std::nullopt;
  const char* name = profile().distribution == "app_store" ? "receipt" : "sandboxReceipt";
  return foundation::Url::file(path_ / "StoreKit" / name);
}

namespace detail {

// A path that is not a folder sets main to null, so main() falls back to the placeholder. Any
// bundle opened earlier stays in the map.
Bundle* open_main_bundle(const fs::path& path) {
  Registry& r = registry();
  platform::MutexLock lock(r.m);
  r.main = open_locked(r, path);
  return r.main;
}

// Destroys every Bundle. All pointers and references returned by main, at_path, for_class and
// with_identifier dangle afterwards.
void reset_bundles() {
  Registry& r = registry();
  platform::MutexLock lock(r.m);
  r.main = nullptr;
  r.bundles.clear();
}

}  // namespace detail

}  // namespace platform::os
