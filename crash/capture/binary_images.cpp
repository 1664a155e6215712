// The binary image list: node table, image events and their record lines.
#include "crash/capture/binary_images.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "crash/capture/utilities.h"
#include "kits/host/macho_readers.h"
#include "platform/kernel/macho.h"
#include "platform/os/bundle.h"

namespace crash {

namespace {

namespace kernel = platform::kernel;

// What the record block writes: the details and the image's path, and the
// set-up the event was made in. A second set-up replaces the context and the
// queue while blocks of the first may still wait on the old queue; each
// block keeps to its own set-up's log file and open-file state, so the two
// queues never share one descriptor (one closing what the other uses).
struct BinaryImageEvent {
  CLSBinaryImageDetails details;
  std::optional<std::string> path;
  bool load;
  CLSWritableContext* writable = nullptr;
  const char* logPath = nullptr;
};

std::uint64_t binary_image_section(const void* header, std::intptr_t slide, const char* segment, const char* section) {
  kernel::SectionInfo info{};
  if (!kernel::find_section(header, segment, section, &info) || info.address == 0) return 0;
  return info.address + static_cast<std::uint64_t>(slide);
}

bool binary_image_open_if_needed(CLSFile* file, const char* path, bool* opened) {
  *opened = false;
  if (CLSFileIsOpen(file)) return true;
  if (!path || !CLSFileInitWithPathMode(file, path, true, false)) {
    CLSSDKLogWarn("Error: unable to open binary image log file\n");
    return false;
  }
  *opened = true;
  return true;
}

// Room for one line of the queue: a line is gathered whole and written in
// one call, so a thread stopped by a crash never leaves half of one (the
// crash pass writes its own lines meanwhile). A longer line goes in pieces.
constexpr std::size_t kBinaryImageLineRoom = 64 * 1024;

// One "load" or "unload" line (on the binary-images queue).
void binary_image_record_slice(const BinaryImageEvent& event) {
  CLSWritableContext* writable = event.writable;
  if (!writable) return;
  CLSFile* file = &writable->binaryImageFile;
  bool opened = false;
  if (!binary_image_open_if_needed(file, event.logPath, &opened)) return;
  const std::unique_ptr<char[]> line(new (std::nothrow) char[kBinaryImageLineRoom]);
  if (line) {
    file->buffer = line.get();
    file->capacity = kBinaryImageLineRoom;
    file->fill = 0;
    file->buffered = true;
  }
  CLSRecordBeginSection(file, event.load ? "load" : "unload");
  CLSRecordBeginObject(file);
  CLSRecordPutString(file, "path", event.path ? event.path->c_str() : nullptr);
  if (event.load && event.path && event.path->rfind("/System", 0) != 0 &&
      event.path->find(".framework") != std::string::npos) {
    if (platform::os::Bundle* bundle = platform::os::Bundle::at_path(std::filesystem::path(*event.path).parent_path())) {
      const auto text = [&](std::string_view key) -> std::optional<std::string> {
        const auto* s = bundle->object_for_info_key(key).string();
        return s ? std::optional<std::string>(*s) : std::nullopt;
      };
      CLSRecordPutObjectString(file, "bundle_id", bundle->identifier());
      CLSRecordPutObjectString(file, "build_version", text("CFBundleVersion"));
      CLSRecordPutObjectString(file, "display_version", text("CFBundleShortVersionString"));
    }
  }
  CLSBinaryImageRecordDetails(file, &event.details);
  CLSRecordEndObject(file);
  CLSRecordEndSection(file);
  if (line) {
    CLSFileFlush(file);
    file->buffered = false;
    file->buffer = nullptr;
    file->capacity = 0;
  }
  if (opened) CLSFileClose(file);
}

bool binary_image_store_node(CLSWritableContext* writable, const CLSBinaryImageDetails& details, bool load) {
  const std::uintptr_t base = details.node.baseAddress;
  for (CLSBinaryImageRuntimeNode& node : writable->binaryImageNodes) {
    if (load) {
      std::uintptr_t expected = 0;
      if (__atomic_load_n(&node.baseAddress, __ATOMIC_ACQUIRE) != 0) continue;
      if (!__atomic_compare_exchange_n(&node.baseAddress, &expected, base, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST)) {
        continue;
      }
      node.size = details.node.size;
      node.ehFrame = details.node.ehFrame;
      node.unwindInfo = details.node.unwindInfo;
      node.crashInfo = details.node.crashInfo;
      node.ehFrameHdr = details.node.ehFrameHdr;
      __atomic_thread_fence(__ATOMIC_SEQ_CST);
      return true;
    }
    if (__atomic_load_n(&node.baseAddress, __ATOMIC_ACQUIRE) != base || node.size == 0) continue;
    std::uintptr_t expected = base;
    if (!__atomic_compare_exchange_n(&node.baseAddress, &expected, base, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
      CLSSDKLogWarn("Error: Failed to swap during image unload\n");
      return false;
    }
    node.size = 0;
    node.ehFrame = 0;
    node.unwindInfo = 0;
    node.crashInfo = 0;
    node.ehFrameHdr = 0;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return true;
  }
  return false;
}

// Images whose node is stored and whose "load" line still waits on the
// queue: a crash before the queue writes it writes the line itself.
constexpr std::size_t kBinaryImagePendingSlots = 64;
std::uintptr_t g_binary_image_pending[kBinaryImagePendingSlots];

void binary_image_pending_add(std::uintptr_t base) {
  for (std::uintptr_t& slot : g_binary_image_pending) {
    std::uintptr_t expected = 0;
    if (__atomic_compare_exchange_n(&slot, &expected, base, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return;
  }
}

// Async-signal-safe; true when the base was pending (it no longer is).
bool binary_image_pending_take(std::uintptr_t base) {
  for (std::uintptr_t& slot : g_binary_image_pending) {
    std::uintptr_t expected = base;
    if (__atomic_compare_exchange_n(&slot, &expected, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return true;
  }
  return false;
}

void binary_image_event(const kernel::Image& image, bool load) {
  auto event = std::make_shared<BinaryImageEvent>();
  event->load = load;
  CLSBinaryImageFillInImageDetails(image.macho_header, image.slide, &event->details);
  if (image.path) event->path = std::string(image.path);
  CLSWritableContext* writable = _clsContext.writable;
  CLSReadOnlyContext* readonly = _clsContext.readonly;
  event->writable = writable;
  event->logPath = readonly ? readonly->binaryimage.path : nullptr;
  if (!writable) {
    CLSSDKLogWarn("Error: Writable context is NULL\n");
  } else if (!binary_image_store_node(writable, event->details, load)) {
    CLSSDKLogWarn("Error: Unable to track a %s node %p\n", load ? "loaded" : "unloaded",
                  reinterpret_cast<void*>(event->details.node.baseAddress));
  }
  const std::uintptr_t base = event->details.node.baseAddress;
  if (load && base != 0) binary_image_pending_add(base);
  if (auto queue = CLSContextBinaryImageQueue()) {
    queue->async([event, base] {
      binary_image_record_slice(*event);
      if (event->load && base != 0) binary_image_pending_take(base);
    });
  }
}

void binary_image_put_version(CLSFile* file, const char* key, bool present, const std::uint32_t (&version)[3]) {
  if (!present) {
    CLSRecordPutString(file, key, nullptr);
    return;
  }
  char text[40];
  std::snprintf(text, sizeof text, "%d.%d.%d", static_cast<int>(version[0]), static_cast<int>(version[1]),
                static_cast<int>(version[2]));
  CLSRecordPutString(file, key, text);
}

}  // namespace

bool CLSBinaryImageFillInImageDetails(const void* header, std::intptr_t slide, CLSBinaryImageDetails* details) {
  if (!details) return false;
  std::memset(static_cast<void*>(details), 0, sizeof *details);
  details->header = header;
  details->slide = slide;
  if (!CLSIsValidPointer(header)) return false;
  kits::CLSMachOSlice slice = kits::FABMachOSliceFromHeader(header);
  kits::FABMachOSliceEnumerateLoadCommands(&slice, [&](std::uint32_t cmd, std::uint32_t, const void* command,
                                                       std::uint32_t) {
    switch (cmd) {
      case kits::kFABMachOUUID:
        if (const std::uint8_t* bytes = kits::FABMachOUUIDCommandBytes(command)) {
          CLSSafeHexFromBytes(bytes, 16, details->uuidString);
          details->hasUUID = true;
        }
        break;
      case kits::kFABMachOVersionMinMacOSX:
      case kits::kFABMachOVersionMinIPhoneOS:
      case kits::kFABMachOVersionMinTVOS:
      case kits::kFABMachOVersionMinWatchOS: {
        const kits::FABMachOVersion minimum = kits::FABMachOVersionMinOSVersion(command);
        const kits::FABMachOVersion sdk = kits::FABMachOVersionMinSDKVersion(command);
        details->minimumVersion[0] = minimum.major;
        details->minimumVersion[1] = minimum.minor;
        details->minimumVersion[2] = minimum.bugfix;
        details->builtSDKVersion[0] = sdk.major;
        details->builtSDKVersion[1] = sdk.minor;
        details->builtSDKVersion[2] = sdk.bugfix;
        details->hasVersions = true;
        break;
      }
      default:
        break;
    }
  });
  kernel::SectionInfo text{};
  if (kernel::find_segment(header, "__TEXT", &text)) {
    details->node.baseAddress = static_cast<std::uintptr_t>(text.address + static_cast<std::uint64_t>(slide));
    details->node.size = text.size;
  }
  details->node.unwindInfo = binary_image_section(header, slide, "__TEXT", "__unwind_info");
  details->node.ehFrame = binary_image_section(header, slide, "__TEXT", "__eh_frame");
  details->node.crashInfo = binary_image_section(header, slide, "__DATA", "__crash_info");
  details->node.ehFrameHdr = binary_image_section(header, slide, "__TEXT", "__eh_frame_hdr");
  return true;
}

void CLSBinaryImageAddedCallback(const kernel::Image& image) { binary_image_event(image, true); }
void CLSBinaryImageRemovedCallback(const kernel::Image& image) { binary_image_event(image, false); }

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
  kernel::add_image_callbacks(&CLSBinaryImageAddedCallback, &CLSBinaryImageRemovedCallback);
  queue->async([writable] {
    if (CLSFileIsOpen(&writable->binaryImageFile)) CLSFileClose(&writable->binaryImageFile);
  });
}

bool CLSBinaryImageSafeFindImageForAddress(std::uintptr_t pc, CLSBinaryImageRuntimeNode* image) {
  if (!CLSIsValidPointer(image) || pc == 0 || !CLSContextIsInitialized()) return false;
  CLSWritableContext* writable = _clsContext.writable;
  if (!writable) return false;
  for (const CLSBinaryImageRuntimeNode& node : writable->binaryImageNodes) {
    const std::uintptr_t base = __atomic_load_n(&node.baseAddress, __ATOMIC_ACQUIRE);
    if (base == 0 || base > pc || pc - base >= node.size) continue;
    *image = node;
    image->baseAddress = base;
    return true;
  }
  return false;
}

namespace {

// The crash-time pass over the dynamic linker's list: the open image file
// (opened on the first image the table lacks) and its line buffer, room for
// a line with the longest name the walk copies, escaped.
constexpr std::size_t kBinaryImageCrashLineRoom = 8192;
struct BinaryImageCrashPass {
  CLSWritableContext* writable;
  const char* path;
  CLSFile file;
  bool opened = false;
  bool failed = false;
  std::size_t added = 0;
  char buffer[kBinaryImageCrashLineRoom];
};

bool binary_image_table_has(const CLSWritableContext* writable, std::uintptr_t base) {
  for (const CLSBinaryImageRuntimeNode& node : writable->binaryImageNodes) {
    if (__atomic_load_n(&node.baseAddress, __ATOMIC_ACQUIRE) == base && node.size != 0) return true;
  }
  return false;
}

// Opens the image file for appending; a line cut short by a thread stopped
// in the middle of it gets its end first, so the new lines stand alone.
bool binary_image_crash_open(BinaryImageCrashPass* pass) {
  if (pass->opened) return true;
  if (pass->failed || !pass->path || !CLSFileInitWithPathMode(&pass->file, pass->path, true, false)) {
    pass->failed = true;
    return false;
  }
  pass->opened = true;
  if (pass->file.offset > 0) {
    // The record's descriptor is write-only: the last byte is read through a
    // descriptor of its own. When none opens, the line end is written all
    // the same (an empty line costs nothing to the reader; a glued one
    // loses two).
    char last = 0;
    const int reader = ::open(pass->path, O_RDONLY | O_CLOEXEC);
    if (reader >= 0) {
      if (::pread(reader, &last, 1, static_cast<off_t>(pass->file.offset - 1)) != 1) last = 0;
      ::close(reader);
    }
    if (last != '\n') CLSFileWriteRaw(&pass->file, "\n", 1);
  }
  // Each line is gathered here and written in one call.
  pass->file.buffer = pass->buffer;
  pass->file.capacity = sizeof pass->buffer;
  pass->file.buffered = true;
  pass->file.fill = 0;
  return true;
}

void binary_image_crash_visit(const kernel::LoadedObject& object, void* raw) {
  auto* pass = static_cast<BinaryImageCrashPass*>(raw);
  // In the table with its line written, or its line still queued (written
  // here then: the queue's thread is stopped).
  const bool known = binary_image_table_has(pass->writable, object.text_base);
  if (known && !binary_image_pending_take(object.text_base)) return;
  CLSBinaryImageDetails details;
  std::memset(static_cast<void*>(&details), 0, sizeof details);
  details.slide = object.slide;
  details.node.baseAddress = object.text_base;
  details.node.size = object.text_size;
  details.node.ehFrameHdr = object.eh_frame_hdr;
  if (object.has_uuid) {
    CLSSafeHexFromBytes(object.uuid, sizeof object.uuid, details.uuidString);
    details.hasUUID = true;
  }
  if (!known && !binary_image_store_node(pass->writable, details, true)) {
    CLSSDKLogWarn("Error: Unable to track a loaded node %p\n", reinterpret_cast<void*>(object.text_base));
  }
  ++pass->added;
  if (!binary_image_crash_open(pass)) return;
  CLSFile* file = &pass->file;
  file->depth = 0;
  file->needs_comma = false;
  CLSRecordBeginSection(file, "load");
  CLSRecordBeginObject(file);
  CLSRecordPutString(file, "path", object.path);
  CLSBinaryImageRecordDetails(file, &details);
  CLSRecordEndObject(file);
  CLSRecordEndSection(file);
  CLSFileFlush(file);
}

}  // namespace

std::size_t CLSBinaryImageSafeRecordLoaderImages() {
  CLSWritableContext* writable = _clsContext.writable;
  CLSReadOnlyContext* readonly = _clsContext.readonly;
  if (!writable || !readonly) return 0;
  // Off the (alternate) stack: the buffer and the file of the one crash.
  static BinaryImageCrashPass pass;
  pass.writable = writable;
  pass.path = readonly->binaryimage.path;
  pass.opened = false;
  pass.failed = false;
  pass.added = 0;
  kernel::safe_enumerate_loaded_objects(&binary_image_crash_visit, &pass);
  if (pass.opened) {
    pass.file.buffered = false;
    pass.file.buffer = nullptr;
    pass.file.capacity = 0;
    CLSFileClose(&pass.file);
  }
  if (pass.added) CLSSDKLogWarn("Recorded %d images the table lacked\n", static_cast<int>(pass.added));
  return pass.added;
}

bool CLSBinaryImageFindImageForUUID(const char* uuid, CLSBinaryImageDetails* details) {
  if (!uuid || !details) {
    CLSSDKLogWarn("null input\n");
    return false;
  }
  for (std::size_t i = 0; const kernel::Image* image = kernel::image_at(i); ++i) {
    if (image->unloaded) continue;
    CLSBinaryImageFillInImageDetails(image->macho_header, image->slide, details);
    if (details->hasUUID && std::strncmp(details->uuidString, uuid, 33) == 0) return true;
  }
  return false;
}

bool CLSBinaryImageRecordDetails(CLSFile* file, const CLSBinaryImageDetails* details) {
  bool ok = CLSRecordPutString(file, "uuid", details->hasUUID ? details->uuidString : nullptr);
  ok = CLSRecordPutUnsigned(file, "base", details->node.baseAddress) && ok;
  return CLSRecordPutUnsigned(file, "size", details->node.size) && ok;
}

bool CLSBinaryImageRecordMainExecutable(CLSFile* file) {
  const kernel::Image* main = kernel::image_at(0);
  if (!main) return false;
  CLSBinaryImageDetails details;
  CLSBinaryImageFillInImageDetails(main->macho_header, main->slide, &details);
  kits::CLSMachOSlice slice = kits::FABMachORunningImageHeader();
  bool ok = CLSRecordBeginSection(file, "executable");
  ok = CLSRecordBeginObject(file) && ok;
  ok = CLSRecordPutString(file, "architecture", kits::FABMachOSliceArchitectureName(&slice)) && ok;
  ok = CLSBinaryImageRecordDetails(file, &details) && ok;
  binary_image_put_version(file, "minimum_sdk_version", details.hasVersions, details.minimumVersion);
  binary_image_put_version(file, "built_sdk_version", details.hasVersions, details.builtSDKVersion);
  ok = CLSRecordEndObject(file) && ok;
  return CLSRecordEndSection(file) && ok;
}

}  // namespace crash
