// CLSSymbolResolver: the crashed run's image list and the frame lookup.
#include "crash/reports/symbol_resolver.h"

#include <algorithm>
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

}  // namespace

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
  // A return address at the start of the next function belongs to its caller.
  if (symbol && start == address) {
    address -= 2;
    if (!platform::kernel::address_info(address, nullptr, &symbol, &start)) return false;
  }
  if (symbol) {
    frame.symbol = symbol;
    frame.rawSymbol = symbol;
    if (address > start) frame.offset = address - start;
  }
  if (image->path) frame.library = std::filesystem::path(*image->path).filename().string();
  return true;
}

}  // namespace crash
