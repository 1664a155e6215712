// The binary image list: node table, image events and their record lines.
#include "crash/capture/binary_images.h"

#include <cstring>

#include "crash/capture/utilities.h"

namespace crash {

void CLSBinaryImageInit(const char* path) {
  CLSWritableContext* writable = _clsContext.writable;
  CLSReadOnlyContext* readonly = _clsContext.readonly;
  if (!writable || !readonly) {
    CLSSDKLogWarn("Error: Writable context is NULL\n");
    return;
  }
  readonly->binaryimage.path = path;
  writable->binaryImageFile = CLSFile{};
  std::memset(static_cast<void*>(writable->binaryImageNodes), 0, sizeof writable->binaryImageNodes);
  auto queue = CLSContextBinaryImageQueue();
  if (!queue) return;
  queue->async([writable, path] {
    if (!CLSFileRemove(path)) CLSSDKLogWarn("Unable to reset the binary image log file %s\n", path);
    if (!CLSFileInitWithPathMode(&writable->binaryImageFile, path, true, false)) {
      CLSSDKLogWarn("Error: Unable to open the binary image log file during init\n");
    }
  });
  queue->async([writable] {
    if (CLSFileIsOpen(&writable->binaryImageFile)) CLSFileClose(&writable->binaryImageFile);
  });
}

bool CLSBinaryImageSafeFindImageForAddress(std::uintptr_t pc, CLSBinaryImageRuntimeNode* image) {
  if (!CLSIsValidPointer(image) || pc == 0 || !CLSContextIsInitialized()) return false;
  CLSWritableContext* writable = _clsContext.writable;
  if (!writable) return false;
  for (const CLSBinaryImageRuntimeNode& node : writable->binaryImageNodes) {
    const std::uintptr_t base = node.baseAddress.load(std::memory_order_acquire);
    if (base == 0 || node.size == 0) continue;
    if (base <= pc && pc - base < node.size) {
      image->baseAddress.store(base, std::memory_order_relaxed);
      image->size = node.size;
      image->ehFrame = node.ehFrame;
      image->unwindInfo = node.unwindInfo;
      image->crashInfo = node.crashInfo;
      image->ehFrameHdr = node.ehFrameHdr;
      return true;
    }
  }
  return false;
}

bool CLSBinaryImageFindImageForUUID(const char* uuid, CLSBinaryImageDetails* details) {
  if (!uuid || !details) {
    CLSSDKLogWarn("null input\n");
    return false;
  }
  return false;
}

bool CLSBinaryImageRecordDetails(CLSFile* file, const CLSBinaryImageDetails* details) {
  bool ok = CLSRecordPutString(file, "uuid", details->hasUUID ? details->uuidString : nullptr);
  ok = CLSRecordPutUnsigned(file, "base", details->node.baseAddress.load(std::memory_order_relaxed)) && ok;
  return CLSRecordPutUnsigned(file, "size", details->node.size) && ok;
}

bool CLSBinaryImageRecordMainExecutable(CLSFile* file) {
  bool ok = CLSRecordBeginSection(file, "executable");
  ok = CLSRecordBeginObject(file) && ok;
  ok = CLSRecordPutString(file, "architecture", "x86_64") && ok;
  ok = CLSRecordEndObject(file) && ok;
  return CLSRecordEndSection(file) && ok;
}

void CLSBinaryImageResetForTesting() {}

}  // namespace crash
