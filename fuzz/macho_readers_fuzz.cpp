// The Mach-O readers over any bytes, as a mapped file gives them: slices, the
// header facts, every load command and the slice object's fields. Reads stay
// inside the bytes (an exact-size heap copy) and every walk ends.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kits/host/macho_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto copy = std::make_unique<std::uint8_t[]>(size ? size : 1);
  if (size) std::memcpy(copy.get(), data, size);
  std::size_t slices = 0;
  kits::FABMachOEnumerateSlicesInRange(copy.get(), size, [&](kits::CLSMachOSlice slice) {
    if (++slices > size) std::abort();  // a fat entry takes 20 bytes at least
    std::uint32_t commands = 0;
    kits::FABMachOSliceEnumerateLoadCommands(&slice, [&](std::uint32_t cmd, std::uint32_t, const void* at, std::uint32_t) {
      if (++commands > size / 8) std::abort();  // a command takes 8 bytes at least
      if (cmd == kits::kFABMachOUUID) (void)kits::FABMachOUUIDString(kits::FABMachOUUIDCommandBytes(at));
      if (cmd == kits::kFABMachOLoadDylib) (void)std::strlen(kits::FABMachODylibCommandName(at));
      if (cmd == kits::kFABMachOVersionMinIPhoneOS) (void)kits::FABMachOVersionMinSDKVersion(at);
    });
    kits::CLSMachOSliceObject object(&slice);
    (void)object.architectureName();
  });
  return 0;
}
