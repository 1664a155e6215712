// CLSSymbolResolver: the crashed run's image list and the frame lookup.
#include "crash/reports/symbol_resolver.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "crash/reports/internal_report.h"
#include "platform/foundation/console.h"
#include "platform/kernel/loader.h"

namespace crash {

namespace {

using platform::foundation::Value;

std::optional<std::string> symbol_resolver_text(const Value& value) {
  if (const auto* text = value.string()) return *text;
  return std::nullopt;
}

// Reads `count` bytes at `offset` of the file; false when it holds fewer.
bool symbol_resolver_read(int descriptor, std::uint64_t offset, void* into, std::size_t count, std::uint64_t size) {
  if (offset > size || count > size - offset) return false;
  auto* bytes = static_cast<char*>(into);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(descriptor, bytes + done, count - done, static_cast<off_t>(offset + done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A clone's name names its function: "f.cold", "f.part.0", "f.isra.0" -> "f".
// (Symbol names of C and C++ functions hold no "." of their own.)
std::string symbol_resolver_function_name(const char* name) {
  std::string text(name);
  const std::size_t dot = text.find('.');
  if (dot != std::string::npos && dot > 0) text.resize(dot);
  return text;
}

}  // namespace

struct CLSSymbolResolver::SymbolTable {
  struct Entry {
    std::uint64_t start = 0, size = 0;
    std::uint32_t name = 0;
  };
  std::vector<Entry> functions;  // by start
  std::string names;             // the string table

  // The functions of the file's SHT_SYMTAB (a 64-bit ELF file); empty when it has none.
  static std::shared_ptr<const SymbolTable> read(const std::string& path) {
    auto table = std::make_shared<SymbolTable>();
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return table;
    struct stat st {};
    Elf64_Ehdr header{};
    const bool usable = ::fstat(descriptor, &st) == 0 && S_ISREG(st.st_mode) &&
                        symbol_resolver_read(descriptor, 0, &header, sizeof header, static_cast<std::uint64_t>(st.st_size)) &&
                        std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64 &&
                        header.e_shentsize == sizeof(Elf64_Shdr);
    if (usable) table->load(descriptor, header, static_cast<std::uint64_t>(st.st_size));
    ::close(descriptor);
    return table;
  }

  void load(int descriptor, const Elf64_Ehdr& header, std::uint64_t size) {
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (sections.empty() || !symbol_resolver_read(descriptor, header.e_shoff, sections.data(),
                                                  sections.size() * sizeof(Elf64_Shdr), size)) {
      return;
    }
    for (const Elf64_Shdr& section : sections) {
      if (section.sh_type != SHT_SYMTAB || section.sh_entsize != sizeof(Elf64_Sym)) continue;
      if (section.sh_link >= sections.size()) return;
      const Elf64_Shdr& strings = sections[section.sh_link];
      std::vector<Elf64_Sym> symbols(section.sh_size / sizeof(Elf64_Sym));
      names.assign(strings.sh_size, '\0');
      if (!symbol_resolver_read(descriptor, section.sh_offset, symbols.data(), symbols.size() * sizeof(Elf64_Sym),
                                size) ||
          !symbol_resolver_read(descriptor, strings.sh_offset, names.data(), names.size(), size)) {
        names.clear();
        return;
      }
      for (const Elf64_Sym& symbol : symbols) {
        if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_size == 0 || symbol.st_shndx == SHN_UNDEF) continue;
        if (symbol.st_name >= names.size()) continue;
        functions.push_back({symbol.st_value, symbol.st_size, symbol.st_name});
      }
      std::sort(functions.begin(), functions.end(), [](const Entry& a, const Entry& b) { return a.start < b.start; });
      // The last byte of the table ends every name.
      if (!names.empty()) names.back() = '\0';
      return;
    }
  }

  const Entry* find(std::uint64_t address) const {
    auto after = std::upper_bound(functions.begin(), functions.end(), address,
                                  [](std::uint64_t a, const Entry& e) { return a < e.start; });
    while (after != functions.begin()) {
      --after;
      if (address - after->start < after->size) return &*after;
      // An earlier, longer function may still hold the address.
      if (address - after->start > (1u << 24)) break;
    }
    return nullptr;
  }
};

std::optional<CLSSymbolResolver::LocalSymbol> CLSSymbolResolver::localSymbolForAddress(std::uintptr_t address) {
  Dl_info info{};
  link_map* map = nullptr;
  if (::dladdr1(reinterpret_cast<const void*>(address), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
      !map) {
    return std::nullopt;
  }
  // The main program's link map carries no name (dladdr then gives argv[0],
  // which may be relative): the kernel names its file.
  std::string path = map->l_name ? map->l_name : "";
  if (path.empty()) {
    std::error_code ec;
    path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  }
  if (path.empty()) return std::nullopt;
  auto& table = symbolTables_[path];
  if (!table) table = SymbolTable::read(path);
  const std::uint64_t fileAddress = address - map->l_addr;
  const SymbolTable::Entry* entry = table->find(fileAddress);
  if (!entry) return std::nullopt;
  return LocalSymbol{symbol_resolver_function_name(table->names.c_str() + entry->name),
                     static_cast<std::uint64_t>(entry->start + map->l_addr)};
}

bool CLSSymbolResolver::loadBinaryImagesFromFile(const std::string& path) {
  if (path.empty()) return false;
  const auto sections = CLSInternalReport::readCLSFileAtPath(path);
  if (!sections || sections->empty()) {
    platform::foundation::console::log_line("[Divavozovid:Crash:SymbolResolver] failed to read binary image file " +
                                            path);
    return false;
  }
  for (const Value& section : *sections) {
    const Value& load = section["load"];
    if (!load.dict()) continue;
    const auto base = CLSReportUnsignedValue(load["base"]);
    const auto size = CLSReportUnsignedValue(load["size"]);
    if (!base || !size) continue;
    binaryImages_.push_back({*base, *size, symbol_resolver_text(load["uuid"]), symbol_resolver_text(load["path"])});
  }
  std::stable_sort(binaryImages_.begin(), binaryImages_.end(),
                   [](const CLSBinaryImage& a, const CLSBinaryImage& b) { return a.base < b.base; });
  return true;
}

const CLSBinaryImage* CLSSymbolResolver::loadedBinaryImageForPC(std::uint64_t pc) const {
  for (const CLSBinaryImage& image : binaryImages_) {
    if (image.base <= pc && pc - image.base < image.size) return &image;
  }
  return nullptr;
}

bool CLSSymbolResolver::fillInImageDetails(CLSBinaryImageDetails* details,
                                           const std::optional<std::string>& uuid) const {
  if (!details || !uuid) return false;
  return CLSBinaryImageFindImageForUUID(uuid->c_str(), details);
}

CLSStackFrame CLSSymbolResolver::frameForAddress(std::uint64_t address) {
  CLSStackFrame frame = CLSStackFrame::stackFrameWithAddress(address);
  updateStackFrame(frame);
  return frame;
}

bool CLSSymbolResolver::updateStackFrame(CLSStackFrame& frame) {
  if (frame.address == 0) return false;
  const CLSBinaryImage* image = loadedBinaryImageForPC(frame.address);
  if (!image) return false;
  CLSBinaryImageDetails details{};
  if (!fillInImageDetails(&details, image->uuid)) return false;

  std::uint64_t address = frame.address - image->base + details.node.baseAddress;
  const char* symbol = nullptr;
  std::uintptr_t start = 0;
  if (!platform::kernel::address_info(address, nullptr, &symbol, &start)) return false;
  // A return address at the start of the next function belongs to its
  // caller; so does one at the start of an unnamed piece (the optimiser's
  // cold split after a function that ends in a call), which finds no symbol.
  if (!symbol || start == address) {
    const char* before = nullptr;
    std::uintptr_t beforeStart = 0;
    if (platform::kernel::address_info(address - 2, nullptr, &before, &beforeStart) && before) {
      address -= 2;
      symbol = before;
      start = beforeStart;
    } else if (symbol) {
      address -= 2;
      if (!platform::kernel::address_info(address, nullptr, &symbol, &start)) return false;
    }
  }
  if (symbol) {
    frame.symbol = symbol;
    frame.rawSymbol = symbol;
    if (address > start) frame.offset = address - start;
  } else {
    // No exported name: a local function or a function's cold clone, named
    // from the image's full symbol table (the return address may end it).
    std::optional<LocalSymbol> local = localSymbolForAddress(address);
    if (!local) {
      local = localSymbolForAddress(address - 2);
      if (local) address -= 2;
    }
    if (local) {
      frame.symbol = local->name;
      frame.rawSymbol = local->name;
      if (address > local->start) frame.offset = address - local->start;
    }
  }
  if (image->path) frame.library = std::filesystem::path(*image->path).filename().string();
  return true;
}

}  // namespace crash
