#pragma once
// The binary image list: a fixed table of nodes in the writable state that
// crash-time code searches without locks or allocation, and one "load" or
// "unload" line per image event in "binary_images.clsrecord".
//
// Image events come from platform::kernel's image callbacks and store their
// node at once on the thread that loaded or unloaded the image; the file is
// written only on the "com.vidudur.divavozovid.ios.binary-images" queue.
// CLSBinaryImageSafeFindImageForAddress is async-signal-safe.
#include <cstdint>

#include "crash/capture/context.h"
#include "crash/capture/record_file.h"
#include "platform/kernel/loader.h"

namespace crash {

struct CLSBinaryImageDetails {
  const void* header;
  std::intptr_t slide;
  char uuidString[33];  // 32 lower-case hex digits and a zero
  bool hasUUID;
  CLSBinaryImageRuntimeNode node;  // base, size, eh_frame, unwind info, crash info, eh_frame_hdr
  bool hasVersions;
  std::uint32_t minimumVersion[3];  // major, minor, patch
  std::uint32_t builtSDKVersion[3];
};

// Computes the details of one image from its header (allocates nothing).
bool CLSBinaryImageFillInImageDetails(const void* header, std::intptr_t slide, CLSBinaryImageDetails* details);

// Set-up block of CLSContextInitialize: clears the table, resets the file and
// registers with the loader (once per process; later calls re-announce every
// loaded image).
void CLSBinaryImageInit(const char* path);
bool CLSBinaryImageSafeFindImageForAddress(std::uintptr_t pc, CLSBinaryImageRuntimeNode* image);
// Crash time (async-signal-safe): every object of the dynamic linker's list
// that the node table lacks (a module loaded by a plain dlopen) gets its node
// and its "load" line, each line written in one call. The count added.
std::size_t CLSBinaryImageSafeRecordLoaderImages();
bool CLSBinaryImageFindImageForUUID(const char* uuid, CLSBinaryImageDetails* details);
bool CLSBinaryImageRecordMainExecutable(CLSFile* file);
bool CLSBinaryImageRecordDetails(CLSFile* file, const CLSBinaryImageDetails* details);

// The loader callbacks, callable directly by tests.
void CLSBinaryImageAddedCallback(const platform::kernel::Image& image);
void CLSBinaryImageRemovedCallback(const platform::kernel::Image& image);

}  // namespace crash
