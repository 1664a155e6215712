#pragma once
// CLSSymbolResolver: names the frames of a crashed run with the symbol
// tables of the current process. The crashed run's images come from its
// "binary_images.clsrecord"; an image is used only when an image with the
// same UUID is loaded here. Used by one thread at a time (report processing
// on the crash reporter's work queue).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crash/capture/binary_images.h"
#include "crash/capture/stack_frame.h"

namespace crash {

// One "load" line of the crashed run.
struct CLSBinaryImage {
  std::uint64_t base = 0;
  std::uint64_t size = 0;
  std::optional<std::string> uuid;
  std::optional<std::string> path;
};

class CLSSymbolResolver {
 public:
  virtual ~CLSSymbolResolver() = default;

  // Adds every "load" line with a numeric "base" and "size", then sorts the
  // list by base. NO for an empty path, and with the line "[Divavozovid:
  // Crash:SymbolResolver] failed to read binary image file %@" for a file
  // without sections.
  bool loadBinaryImagesFromFile(const std::string& path);
  // The first image with base <= pc < base + size.
  const CLSBinaryImage* loadedBinaryImageForPC(std::uint64_t pc) const;
  // The image of this process with that UUID.
  bool fillInImageDetails(CLSBinaryImageDetails* details, const std::optional<std::string>& uuid) const;
  // A frame for the address, updated.
  CLSStackFrame frameForAddress(std::uint64_t address);
  // Names the frame; NO (frame unchanged) when its image is not loaded here
  // or the symbol tables give no answer.
  virtual bool updateStackFrame(CLSStackFrame& frame);

  const std::vector<CLSBinaryImage>& binaryImages() const { return binaryImages_; }

  // A function of an image's full symbol table (local ones included) that
  // holds an address of this process: the name without a clone suffix (a
  // cold part ".cold", ".part.N" ...) and the function's start. nullopt
  // when the image has no such table or no function there.
  struct LocalSymbol {
    std::string name;
    std::uint64_t start = 0;
  };
  std::optional<LocalSymbol> localSymbolForAddress(std::uintptr_t address);

 private:
  struct SymbolTable;
  std::vector<CLSBinaryImage> binaryImages_;
  // Image file path -> its table (empty when it has none); read once.
  std::map<std::string, std::shared_ptr<const SymbolTable>> symbolTables_;
};

}  // namespace crash
