// The application identity from the running executable's file, and the icon search.
#include "kits/host/app_identifier.h"

#include <algorithm>
#include <cctype>

#include "kits/host/app_info.h"
#include "kits/host/host_log.h"
#include "platform/os/bundle.h"
#include "platform/os/file_manager.h"
#include "platform/os/media.h"

namespace kits {

namespace {

namespace fnd = platform::foundation;

std::string identifier_lower(std::string s) {
  // Each byte goes through `unsigned char` before `std::tolower`, because negative `char` values
  // other than EOF are undefined for it.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The name's extension (after the last "." of its last component), "" for none.
std::string identifier_extension(const std::string& name) {
  // Example: "a/b.c/Icon" has its dot at 3 and its slash at 5, so the result is "". "Dir/Icon.PNG"
  // gives "PNG".
  const std::size_t slash = name.rfind('/');
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  // A dot that starts the last component (".png") or ends the name ("Icon.") gives no extension.
  if (dot == base || dot + 1 == name.size()) return "";
  return name.substr(dot + 1);
}

void identifier_malformed(std::string_view field) {
  // Logged only for a field of the wrong type; an absent field is not logged.
  FABHostLog("[Divivi] Info.plist field " + std::string(field) + " appears malformed");
}

// The string elements of an icon list.
std::vector<std::string> identifier_names(const fnd::Array& values) {
  std::vector<std::string> names;
  for (const fnd::Value& v : values) {
    // Elements that are not strings are skipped without a malformed log.
    if (const std::string* s = v.string()) names.push_back(*s);
  }
  return names;
}

std::optional<fnd::Bytes> identifier_read(const std::filesystem::path& path) {
  // A failed read becomes nullopt, and callers skip that candidate.
  auto bytes = platform::os::FileManager::shared().read(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

// ---- FABIcon -------------------------------------------------------------

FABIcon::FABIcon(std::optional<fnd::Bytes> data, std::optional<std::string> dataHash, FABIconSize size,
                 bool prerendered)
    : data_(std::move(data)), dataHash_(std::move(dataHash)), size_(size), prerendered_(prerendered) {}

// `data_` is declared before `dataHash_`, so moving `data` in the initializer list would run first
// and hash an emptied buffer. The hash is therefore taken in the list and the move happens in the
// body.
FABIcon::FABIcon(fnd::Bytes data, FABIconSize size, bool prerendered)
    : dataHash_(FABSHA1HexOfBytes(data.data(), data.size())), size_(size), prerendered_(prerendered) {
  data_ = std::move(data);
}

std::shared_ptr<FABIcon> FABIcon::initWithPNGImageAtPath(const std::filesystem::path& path, FABIconSize size,
                                                         bool prerendered) {
  std::optional<fnd::Bytes> bytes = identifier_read(path);
  if (!bytes) return nullptr;
  // The hash covers the bytes exactly as read from the file.
  std::string hash = FABSHA1HexOfBytes(bytes->data(), bytes->size());
  // The image's PNG encoding: the PNG bytes themselves.
  if (!FABAppIconUtility::sizeForImage(*bytes)) return nullptr;
  return std::make_shared<FABIcon>(std::move(*bytes), std::move(hash), size, prerendered);
}

bool FABIcon::isWithinMaxSurfaceAreaWithImage(FABIconSize pixels) {
  // The limit is inclusive: 152 x 152 = 23104 passes, 153 x 152 = 23256 fails.
  return pixels.width * pixels.height <= kMaxSurfaceArea;
}

// ---- FABAppIconUtility ---------------------------------------------------

FABAppIconUtility::FABAppIconUtility() : appInfoDictionary_(platform::os::Bundle::main().info_dictionary()) {}

std::shared_ptr<FABIcon> FABAppIconUtility::applicationIcon() {
  // A null result is not cached, so each later call searches again until an icon is found.
  if (!applicationIcon_) applicationIcon_ = fetchApplicationIcon();
  return applicationIcon_;
}

std::shared_ptr<FABIcon> FABAppIconUtility::fetchApplicationIcon() {
  // An absent field and a malformed field both return null here, so either one falls through to
  // the next source.
  if (auto icon = iconFromIOS7StyleCFBundleIconsInFieldWithKey("CFBundleIcons~ipad")) return icon;
  if (auto icon = iconFromIOS7StyleCFBundleIconsInFieldWithKey("CFBundleIcons")) return icon;
  if (auto icon = iconFromCFBundleIconFiles()) return icon;
  if (auto icon = iconFromCFBundleIconFile()) return icon;
  if (auto icon = iconByFallingBackOnDefaultIconNamingConvention()) return icon;
  FABHostLog("[Divivi] Unable to locate application icon");
  return nullptr;
}

// Walks field dict, then "CFBundlePrimaryIcon" dict, then the "CFBundleIconFiles" array. An absent
// level returns null silently; a level of the wrong type logs first.
std::shared_ptr<FABIcon> FABAppIconUtility::iconFromIOS7StyleCFBundleIconsInFieldWithKey(const std::string& key) {
  const fnd::Value* field = appInfoDictionary_.find(key);
  if (!field) return nullptr;
  if (!field->is_dict()) {
    identifier_malformed(key);
    return nullptr;
  }
  const fnd::Value* primary = field->dict()->find("CFBundlePrimaryIcon");
  if (!primary) return nullptr;
  if (!primary->is_dict()) {
    identifier_malformed("CFBundlePrimaryIcon");
    return nullptr;
  }
  const fnd::Value* files = primary->dict()->find("CFBundleIconFiles");
  if (!files) return nullptr;
  if (!files->is_array()) {
    identifier_malformed("CFBundleIconFiles");
    return nullptr;
  }
  // Prerendered only when "UIPrerenderedIcon" is a number whose `as_bool` is true; any other value
  // gives false.
  const fnd::Value& prerendered = primary->dict()->get("UIPrerenderedIcon");
  return largestIconInIconNames(identifier_names(*files->array()),
                                prerendered.is_number() && prerendered.as_bool().value_or(false));
}

std::shared_ptr<FABIcon> FABAppIconUtility::iconFromCFBundleIconFiles() {
  const fnd::Value* files = appInfoDictionary_.find("CFBundleIconFiles");
  if (!files) return nullptr;
  if (!files->is_array()) {
    identifier_malformed("CFBundleIconFiles");
    return nullptr;
  }
  return largestIconInIconNames(identifier_names(*files->array()), false);
}

std::shared_ptr<FABIcon> FABAppIconUtility::iconFromCFBundleIconFile() {
  const fnd::Value* file = appInfoDictionary_.find("CFBundleIconFile");
  if (!file) return nullptr;
  if (!file->is_string()) {
    identifier_malformed("CFBundleIconFile");
    return nullptr;
  }
  return largestIconInIconNames({*file->string()}, false);
}

std::shared_ptr<FABIcon> FABAppIconUtility::iconByFallingBackOnDefaultIconNamingConvention() {
  // Every default name already ends in ".png", so no alternate forms are added for them.
  return largestIconInIconNames({"Icon.png", "Icon@2x.png", "Icon-72.png", "Icon-72@2x.png", "Icon-Small.png",
                                 "Icon-Small@2x.png", "Icon-Small-50.png", "Icon-Small-50@2x.png"},
                                false);
}

std::shared_ptr<FABIcon> FABAppIconUtility::largestIconInIconNames(const std::vector<std::string>& names,
                                                                   bool prerendered) {
  std::optional<std::filesystem::path> best_path;
  FABIconSize best;
  double best_area = 0;
  for (const std::string& name : iconNameSetWithAlternateNamesAddedToIconNameSet(names)) {
    const std::optional<std::filesystem::path> path =
        iconPathInBundle(isIconImageFileNameExtensionPresentInName(name) ? name : name + ".png");
    if (!path) continue;
    std::optional<fnd::Bytes> bytes = identifier_read(*path);
    if (!bytes) continue;
    std::optional<FABIconSize> size = sizeForImage(*bytes);
    if (!size) continue;
    const double area = size->width * size->height;
    // Strict `>` keeps the first of equal areas, and `best_area` starting at 0 means a zero-area
    // image is never chosen. Oversized images are passed over: with 180x180 (32400) and 152x152
    // available, the 152x152 wins.
    if (area > best_area && FABIcon::isWithinMaxSurfaceAreaWithImage(*size)) {
      best_path = *path;
      best = *size;
      best_area = area;
    }
  }
  if (!best_path) return nullptr;
  // The chosen file is read again here, and the size measured in the loop is passed on.
  return FABIcon::initWithPNGImageAtPath(*best_path, best, prerendered);
}

std::filesystem::path FABAppIconUtility::iconRootPath() const { return platform::os::Bundle::main().path(); }

std::optional<std::filesystem::path> FABAppIconUtility::iconPathInBundle(const std::string& name) const {
  // The name is appended as a path component: a leading "/" does not replace
  // the bundle, and ".." may not climb out of it.
  const std::filesystem::path root = iconRootPath().lexically_normal();
  // Joining with "+" rather than `operator/` stops a leading "/" from replacing the root. With
  // root "/App", "/Icon.png" normalizes to "/App/Icon.png", while "../x.png" becomes "/x.png" and
  // is refused below.
  const std::filesystem::path path = std::filesystem::path(root.string() + "/" + name).lexically_normal();
  const std::filesystem::path relative = path.lexically_relative(root);
  // A relative path starting with ".." means the name climbed out of the root.
  if (name.empty() || relative.empty() || *relative.begin() == "..") return std::nullopt;
  return path;
}

std::optional<FABIconSize> FABAppIconUtility::sizeForImage(const fnd::Bytes& png) {
  const auto size = platform::os::png_size(png);
  if (!size) return std::nullopt;
  return FABIconSize{static_cast<double>(size->first), static_cast<double>(size->second)};
}

bool FABAppIconUtility::isIconImageFileNameExtensionPresentInName(const std::string& name) {
  // The comparison is case-insensitive, so "ICON.PNG" counts.
  return identifier_lower(identifier_extension(name)) == "png";
}

void FABAppIconUtility::addIconNameWithModifier(const std::string& modifier, const std::string& name,
                                                std::vector<std::string>* names) {
  if (!names) return;
  std::string candidate = name + modifier;
  // The linear search keeps the first occurrence and the order in which names arrive.
  if (std::find(names->begin(), names->end(), candidate) == names->end()) names->push_back(std::move(candidate));
}

std::vector<std::string> FABAppIconUtility::iconNameSetWithAlternateNamesAddedToIconNameSet(
    const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    addIconNameWithModifier("", name, &out);
    // Example: "AppIcon60x60" yields itself, then "AppIcon60x60@2x", "AppIcon60x60~ipad" and
    // "AppIcon60x60@2x~ipad". "Icon.png" yields only itself.
    if (isIconImageFileNameExtensionPresentInName(name)) continue;
    for (const char* modifier : {"@2x", "~ipad", "@2x~ipad"}) addIconNameWithModifier(modifier, name, &out);
  }
  return out;
}

// ---- FABApplicationIdentiferModel ----------------------------------------

std::shared_ptr<FABApplicationIdentiferModel> FABApplicationIdentiferModel::initWithInstallID(
    std::optional<std::string> installID) {
  // The constructor is private, so `std::make_shared` cannot reach it and plain `new` is used.
  std::shared_ptr<FABApplicationIdentiferModel> model(new FABApplicationIdentiferModel());
  // The instance identifier hashes the UUIDs, so it is computed only after the executable has been
  // read.
  if (!model->computeExecutableInfo()) return nullptr;
  model->computeInstanceIdentifier();
  model->installID_ = std::move(installID);
  model->bundleIdentifier_ = FABAppInfoBundleIdentifier();
  return model;
}

bool FABApplicationIdentiferModel::computeExecutableInfo() {
  CLSMachOFile file;
  if (!FABMachOFileOpenRunningImage(&file)) return false;
  std::map<std::string, std::string> uuids;
  // UUIDs are keyed by architecture name, so a later slice with the same name overwrites an
  // earlier one.
  FABMachOFileEnumerateSlices(&file, [&](CLSMachOSlice slice) {
    const std::string name = FABMachOSliceArchitectureName(&slice);
    FABMachOSliceEnumerateLoadCommands(&slice, [&](std::uint32_t cmd, std::uint32_t, const void* command,
                                                   std::uint32_t) {
      if (cmd == kFABMachOUUID) {
        uuids[name] = FABHexStringFromUUIDBytes(FABMachOUUIDCommandBytes(command));
      } else if (cmd == kFABMachOVersionMinMacOSX || cmd == kFABMachOVersionMinIPhoneOS) {
        minimumSDK_ = FABMachOVersionMinOSVersion(command);
        builtSDK_ = FABMachOVersionMinSDKVersion(command);
      }
    });
  });
  // The UUIDs are stored only after the file is closed; a failed open leaves the model unchanged.
  FABMachOFileClose(&file);
  architectureUUIDMap_ = std::move(uuids);
  return true;
}

bool FABApplicationIdentiferModel::computeInstanceIdentifier() {
  std::string joined;
  // Joining in map (name) order makes the hash independent of slice order in the file. With no
  // UUIDs, it is the SHA-1 of empty data.
  for (const auto& [name, uuid] : architectureUUIDMap_) joined += uuid;  // the map is in name order
  instanceIdentifier_ = FABSHA1HexOfData(fnd::Bytes(joined.begin(), joined.end()));
  return true;
}

std::string FABApplicationIdentiferModel::builtSDKString() const { return *FABMachOVersionString(&builtSDK_); }

std::string FABApplicationIdentiferModel::minimumSDKString() const { return *FABMachOVersionString(&minimumSDK_); }

// A new utility on each call reads the main bundle's info dictionary again, and its cache is
// discarded afterwards.
std::shared_ptr<FABIcon> FABApplicationIdentiferModel::icon() const { return FABAppIconUtility().applicationIcon(); }

}  // namespace kits
