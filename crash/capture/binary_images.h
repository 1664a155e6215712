#pragma once
// The binary image list: a fixed table of nodes in the writable state that
// crash-time code searches without locks or allocation, and one "load" or
// "unload" line per image event in "binary_images.clsrecord".
//
// Image events store their node on the loader caller's thread; file writes
// run on the "com.vidudur.divavozovid.ios.binary-images" queue.
// CLSBinaryImageSafeFindImageForAddress is async-signal-safe.
#include <cstdint>

#include "crash/capture/context.h"
#include "crash/capture/record_file.h"

namespace crash {

struct CLSBinaryImageDetails {
  const void* header;
  std::intptr_t slide;
  const char* path;
  char uuidString[33];  // 32 lower-case hex digits and a zero; empty without a build-id
  bool hasUUID;
  CLSBinaryImageRuntimeNode node;  // base, size, eh_frame, unwind info, crash info, eh_frame_hdr
  std::uint32_t minimumVersion;    // packed major.minor.patch (xxxx.yy.zz); 0 when absent
  std::uint32_t builtSDKVersion;
};

// Set-up block of CLSContextInitialize.
void CLSBinaryImageInit(const char* path);
bool CLSBinaryImageSafeFindImageForAddress(std::uintptr_t pc, CLSBinaryImageRuntimeNode* image);
bool CLSBinaryImageFindImageForUUID(const char* uuid, CLSBinaryImageDetails* details);
bool CLSBinaryImageRecordMainExecutable(CLSFile* file);
bool CLSBinaryImageRecordDetails(CLSFile* file, const CLSBinaryImageDetails* details);

// Forgets the registration with the loader (tests).
void CLSBinaryImageResetForTesting();

}  // namespace crash
