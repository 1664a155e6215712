#pragma once
// The application's identity for onboarding and the settings download: the
// install identifier, the bundle identifier, the UUID of each architecture
// slice of the running executable's file, the SDK versions, and the
// instance identifier derived from the UUIDs. Also the application icon
// search over the Info.plist icon fields and the bundle's PNG files.
//
// A model is made once and read-only afterwards (any thread); icon searches
// run on the caller's thread.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kits/host/macho_readers.h"
#include "platform/foundation/value.h"

namespace kits {

// Pixel size.
struct FABIconSize {
  double width = 0, height = 0;
};

class FABIcon {
 public:
  // The largest icon area onboarding accepts: 152 x 152 pixels.
  static constexpr double kMaxSurfaceArea = 23104;

  FABIcon(std::optional<platform::foundation::Bytes> data, std::optional<std::string> dataHash, FABIconSize size,
          bool prerendered);
  // The hash is the SHA-1 (hex) of the data.
  FABIcon(platform::foundation::Bytes data, FABIconSize size, bool prerendered = true);
  // The file's bytes hashed as stored; nullptr when the file cannot be read
  // or holds no PNG image.
  static std::shared_ptr<FABIcon> initWithPNGImageAtPath(const std::filesystem::path& path, FABIconSize size,
                                                         bool prerendered);
  // Whether an image of that pixel size fits kMaxSurfaceArea.
  static bool isWithinMaxSurfaceAreaWithImage(FABIconSize pixels);

  const std::optional<platform::foundation::Bytes>& data() const { return data_; }
  const std::optional<std::string>& dataHash() const { return dataHash_; }
  FABIconSize size() const { return size_; }
  bool prerendered() const { return prerendered_; }
  double surfaceArea() const { return size_.width * size_.height; }
  bool isWithinMaxSurfaceArea() const { return surfaceArea() <= kMaxSurfaceArea; }
  bool largerThanSize(FABIconSize size) const { return surfaceArea() > size.width * size.height; }

 private:
  std::optional<platform::foundation::Bytes> data_;
  std::optional<std::string> dataHash_;
  FABIconSize size_;
  bool prerendered_;
};

class FABAppIconUtility {
 public:
  FABAppIconUtility();

  // Searched on first use, then kept.
  std::shared_ptr<FABIcon> applicationIcon();
  // The search: "CFBundleIcons~ipad", "CFBundleIcons", "CFBundleIconFiles",
  // "CFBundleIconFile", then the default names; the first icon found wins.
  std::shared_ptr<FABIcon> fetchApplicationIcon();
  std::shared_ptr<FABIcon> iconFromIOS7StyleCFBundleIconsInFieldWithKey(const std::string& key);
  std::shared_ptr<FABIcon> iconFromCFBundleIconFiles();
  std::shared_ptr<FABIcon> iconFromCFBundleIconFile();
  std::shared_ptr<FABIcon> iconByFallingBackOnDefaultIconNamingConvention();
  // The largest candidate whose pixel area fits the limit; on equal areas
  // the first candidate met.
  std::shared_ptr<FABIcon> largestIconInIconNames(const std::vector<std::string>& names, bool prerendered);
  std::filesystem::path iconRootPath() const;
  // root + "/" + name, or nullopt when the name would lead outside the bundle.
  std::optional<std::filesystem::path> iconPathInBundle(const std::string& name) const;
  const platform::foundation::Dict& appInfoDictionary() const { return appInfoDictionary_; }

  // The pixel size of PNG bytes (the image's scale is 1); nullopt when they are no PNG.
  static std::optional<FABIconSize> sizeForImage(const platform::foundation::Bytes& png);
  static bool isIconImageFileNameExtensionPresentInName(const std::string& name);
  // Appends name + modifier unless already present (the list keeps its order).
  static void addIconNameWithModifier(const std::string& modifier, const std::string& name,
                                      std::vector<std::string>* names);
  // Each name followed by its "@2x", "~ipad" and "@2x~ipad" forms when it has
  // no "png" extension; no name twice.
  static std::vector<std::string> iconNameSetWithAlternateNamesAddedToIconNameSet(const std::vector<std::string>& names);

 private:
  std::shared_ptr<FABIcon> applicationIcon_;
  platform::foundation::Dict appInfoDictionary_;
};

class FABApplicationIdentiferModel {
 public:
  // nullptr when the running executable's file cannot be read.
  static std::shared_ptr<FABApplicationIdentiferModel> initWithInstallID(std::optional<std::string> installID);

  bool computeExecutableInfo();
  bool computeInstanceIdentifier();

  const std::optional<std::string>& installID() const { return installID_; }
  const std::optional<std::string>& bundleIdentifier() const { return bundleIdentifier_; }
  // Architecture name -> 32 lower-case hex digits, in name order.
  const std::map<std::string, std::string>& architectureUUIDMap() const { return architectureUUIDMap_; }
  const std::string& instanceIdentifier() const { return instanceIdentifier_; }
  FABMachOVersion builtSDK() const { return builtSDK_; }
  FABMachOVersion minimumSDK() const { return minimumSDK_; }
  std::string builtSDKString() const;
  std::string minimumSDKString() const;
  // Searched anew on each call.
  std::shared_ptr<FABIcon> icon() const;

 private:
  FABApplicationIdentiferModel() = default;
  std::optional<std::string> installID_, bundleIdentifier_;
  std::map<std::string, std::string> architectureUUIDMap_;
  std::string instanceIdentifier_;
  FABMachOVersion builtSDK_, minimumSDK_;
};

}  // namespace kits
