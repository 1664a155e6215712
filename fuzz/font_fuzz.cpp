// Font files as they lie in a Fonts folder: the table directory and the name
// table over any bytes. Every table answered lies inside the file, and every
// name decodes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "fuzz/support.h"
#include "platform/os/fonts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size heap copy, so a read past the end is caught.
  auto copy = std::make_unique<std::uint8_t[]>(size ? size : 1);
  if (size) std::memcpy(copy.get(), data, size);
  const std::span<const std::uint8_t> file(copy.get(), size);
  namespace os = platform::os;
  for (std::uint32_t tag : {os::font_tag("CRSH"), os::font_tag("name"), os::font_tag("head")}) {
    const auto table = os::sfnt_table(file, tag);
    if (table) fuzz::check(table->size() <= size);
  }
  for (const auto& name : os::sfnt_font_names(file)) fuzz::check(name.size() <= 3 * size);
  return 0;
}
