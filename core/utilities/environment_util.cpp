// Environment facts and the walk over a Mach-O header's load commands.
#include "core/utilities/environment_util.h"

#include <cstring>
#include <filesystem>
#include <string_view>

#include "platform/base/guarded_slot.h"
#include "platform/foundation/url.h"
#include "platform/kernel/loader.h"
#include "platform/kernel/macho.h"
#include "platform/os/bundle.h"
#include "platform/os/facts.h"
#include "platform/os/process_info.h"
#include "platform/ui/application.h"

namespace core {

namespace {

namespace macho = platform::kernel::macho;

// Copies the bytes rather than casting, so an unaligned offset is fine; the result is in host byte
// order. The caller must make sure that offset plus 4 lies inside the span.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  std::uint32_t v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

// An empty optional means the fact has not been worked out yet. The doubled optional on
// device_model tells "not read" apart from "read, and uname gave no machine".
struct OnceFacts {
  std::optional<bool> encrypted;
  std::optional<std::optional<std::string>> device_model;
};

// A test reset forgets the facts. Never destroyed: pool threads ask for them,
// also while the exit handlers run.
platform::GuardedSlot<OnceFacts>& once_facts() {
  static platform::GuardedSlot<OnceFacts> slot;
  return slot;
}

// The first image whose header says "executable"; its header and commands
// as the loader laid them out.
bool executable_encrypted() {
  // Images are checked in loader index order, and the first executable header found decides the
  // answer.
  for (std::size_t i = 0, n = platform::kernel::image_count(); i < n; ++i) {
    const platform::kernel::Image* image = platform::kernel::image_at(i);
    if (!image || !image->macho_header) continue;
    const auto* base = static_cast<const std::uint8_t*>(image->macho_header);
    // The span covers only the 32-bit header, because magic, filetype and sizeofcmds sit at the
    // same offsets in both layouts.
    std::span<const std::uint8_t> head(base, sizeof(macho::Header32));
    const std::uint32_t magic = read_u32(head, 0);
    if (magic != macho::kMagic64 && magic != macho::kMagic32) continue;
    if (read_u32(head, offsetof(macho::Header32, filetype)) != macho::kFileTypeExecute) continue;
    const std::size_t header_size = magic == macho::kMagic64 ? sizeof(macho::Header64) : sizeof(macho::Header32);
    const std::size_t commands = read_u32(head, offsetof(macho::Header32, sizeofcmds));
    // The span is the header size plus sizeofcmds, e.g. the header plus 1200 bytes when sizeofcmds
    // is 1200.
    return GULIsMachOHeaderEncrypted({base, header_size + commands});
  }
  // No image with an executable header was found.
  return false;
}

}  // namespace

bool GULIsMachOHeaderEncrypted(std::span<const std::uint8_t> header) {
  // A span must be at least this long before magic and ncmds can be read.
  if (header.size() < sizeof(macho::Header32)) return false;
  const std::uint32_t magic = read_u32(header, 0);
  std::size_t offset;
  if (magic == macho::kMagic64) offset = sizeof(macho::Header64);
  else if (magic == macho::kMagic32) offset = sizeof(macho::Header32);
  else return false;
  if (header.size() < offset) return false;

  // ncmds sits at the same offset in the 32-bit and 64-bit layouts.
  const std::uint32_t ncmds = read_u32(header, offsetof(macho::Header32, ncmds));
  for (std::uint32_t i = 0; i < ncmds; ++i) {
    if (header.size() - offset < sizeof(macho::LoadCommand)) return false;
    const std::uint32_t cmd = read_u32(header, offset);
    const std::uint32_t cmdsize = read_u32(header, offset + 4);
    // A cmdsize of zero would never advance the walk. For example, with a 100-byte span, offset 32
    // and cmdsize 80, the check 80 > 68 stops the walk.
    if (cmdsize < sizeof(macho::LoadCommand) || cmdsize > header.size() - offset) return false;
    if (cmd == macho::kLcEncryptionInfo || cmd == macho::kLcEncryptionInfo64) {
      // Both encryption commands are read through the 64-bit layout, where cryptid comes before
      // pad, so the command must reach pad.
      if (cmdsize < offsetof(macho::EncryptionInfo64, pad)) return false;
      return read_u32(header, offset + offsetof(macho::EncryptionInfo64, cryptid)) != 0;
    }
    offset += cmdsize;
  }
  return false;
}

// The checks run in order: a simulator or sandbox receipt means no; an SC_Info entry in the bundle
// means yes; otherwise the answer is an encrypted executable with no embedded.mobileprovision.
bool GULAppEnvironmentUtil::isFromAppStore() {
  if (isSimulator() || isAppStoreReceiptSandbox()) return false;
  const platform::os::Bundle& bundle = platform::os::Bundle::main();
  // The error_code overload does not throw, and an error counts as absent.
  std::error_code ec;
  if (!bundle.path().empty() && std::filesystem::exists(bundle.path() / "SC_Info", ec)) return true;
  // The loader walk runs only on the first call (or after a reset); later calls reuse the stored
  // answer.
  const bool encrypted = once_facts().update([](OnceFacts& f) {
    if (!f.encrypted) f.encrypted = executable_encrypted();
    return *f.encrypted;
  });
  if (!encrypted) return false;
  return !bundle.path_for_resource("embedded", "mobileprovision").has_value();
}

bool GULAppEnvironmentUtil::isAppStoreReceiptSandbox() {
  const platform::os::Bundle& bundle = platform::os::Bundle::main();
  const platform::foundation::Value& check = bundle.object_for_info_key("DavidizeAppStoreReceiptURLCheckEnabled");
  // Only a number that reads as false turns the check off; a missing or non-number entry leaves it
  // on.
  if (check.is_number() && !check.as_bool().value_or(true)) return false;
  if (!platform::os::ProcessInfo::shared().at_least({7, 0, 0})) return false;
  std::optional<platform::foundation::Url> receipt = bundle.app_store_receipt_url();
  // The receipt URL's last component must match exactly.
  return receipt && receipt->last_path_component() == "sandboxReceipt";
}

bool GULAppEnvironmentUtil::isSimulator() {
  std::optional<std::string> model = deviceModel();
  return model && (*model == "x86_64" || *model == "i386");
}

// An empty machine string is stored as nullopt, so uname is not asked again until a reset.
std::optional<std::string> GULAppEnvironmentUtil::deviceModel() {
  return once_facts().update([](OnceFacts& f) {
    if (!f.device_model) {
      std::string machine = platform::os::uname().machine;
      f.device_model = machine.empty() ? std::nullopt : std::optional<std::string>(std::move(machine));
    }
    return *f.device_model;
  });
}

// Asked fresh on every call; nothing is cached.
std::string GULAppEnvironmentUtil::systemVersion() { return platform::ui::Device::current().system_version(); }

// A plain suffix test on the path string; for example, "/x/Share.appex" gives true.
bool GULAppEnvironmentUtil::isAppExtension() {
  return platform::os::Bundle::main().path().string().ends_with(".appex");
}

// Replacing the slot with an empty value clears both facts, so the next calls work them out again.
void GULAppEnvironmentUtil::resetForTesting() { once_facts().set({}); }

}  // namespace core
