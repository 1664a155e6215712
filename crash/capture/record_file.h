#pragma once
// Crash record files: one JSON object per line, written through `CLSFile`.
//
// The unbuffered writer is async-signal-safe: it uses only open, write, close
// and fstat, never allocates and takes no lock. A handle belongs to one thread
// at a time. The reader (`CLSFileReadSections`, `CLSHexStringToString`) runs on
// later launches, on any thread.
//
// Plain strings are written between quotes with `"`, `\` and bytes below 0x20
// escaped as JSON does and invalid UTF-8 written as U+FFFD, so a thread name
// or a path can never break its line.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "crash/capture/context.h"
#include "platform/foundation/value.h"

namespace crash {

bool CLSFileInitWithPathMode(CLSFile* file, const char* path, bool append, bool buffered);
bool CLSFileInit(CLSFile* file, const char* path, bool buffered);
bool CLSFileCloseWithOffset(CLSFile* file, std::uint64_t* final_offset);
bool CLSFileClose(CLSFile* file);
bool CLSFileIsOpen(const CLSFile* file);
bool CLSFileFlush(CLSFile* file);
bool CLSFileWriteRaw(CLSFile* file, const void* bytes, std::size_t length);

bool CLSRecordBeginSection(CLSFile* file, const char* name);
bool CLSRecordEndSection(CLSFile* file);
bool CLSRecordBeginObject(CLSFile* file);
bool CLSRecordEndObject(CLSFile* file);
bool CLSRecordBeginArray(CLSFile* file);
bool CLSRecordEndArray(CLSFile* file);
bool CLSRecordWriteKey(CLSFile* file, const char* name);

bool CLSRecordPutUnsigned(CLSFile* file, const char* key, std::uint64_t value);
bool CLSRecordPutSigned(CLSFile* file, const char* key, std::int64_t value);
// A plain string; nullptr writes null.
bool CLSRecordPutString(CLSFile* file, const char* key, const char* text);
// The member only when `text` is present and not empty (NSString rule).
bool CLSRecordPutObjectString(CLSFile* file, const char* key, const std::optional<std::string>& text);
// A hex string of the bytes up to the first zero; nullptr writes null.
bool CLSRecordPutHexString(CLSFile* file, const char* key, const char* text);
// A hex string of exactly `length` bytes.
bool CLSRecordPutHexBytes(CLSFile* file, const char* key, const void* bytes, std::size_t length);
bool CLSRecordPutBool(CLSFile* file, const char* key, bool value);

bool CLSRecordAppendUnsigned(CLSFile* file, std::uint64_t value);
bool CLSRecordAppendString(CLSFile* file, const char* text);
bool CLSRecordAppendHexString(CLSFile* file, const char* text);

// Numbers straight to a bare descriptor, with the retry rule.
bool CLSFileWriteUnsignedToDescriptor(int fd, std::uint64_t value, bool hex);
bool CLSFileWriteSignedToDescriptor(int fd, std::int64_t value);

// ---- syncing (the write road itself is in context.h) ----------------------
// Every fsync(2) of the writers that replace a file goes through this pointer;
// tests replace it (nullptr puts ::fsync back).
using CLSFileSyncFunction = int (*)(int fd);
void CLSFileSetSyncFunction(CLSFileSyncFunction function);
// Flushes the handle's buffer and syncs its file to the disk.
bool CLSFileSync(CLSFile* file);
// Syncs the folder at `path` (a rename in it), through the same pointer.
bool CLSFileSyncFolder(const char* path);

// ---- reading ---------------------------------------------------------------
// The transform's nullopt drops the line.
using CLSFileSectionTransform = std::function<std::optional<platform::foundation::Value>(const platform::foundation::Value&)>;
// Each line decoded alone: a broken line (bad JSON, bad UTF-8, cut short)
// costs only itself. nullopt when the file cannot be read (deleted first when
// asked) or the path is invalid.
std::optional<platform::foundation::Array> CLSFileReadSections(const char* path, bool delete_when_unreadable,
                                                               const CLSFileSectionTransform& transform = {});
// Pairs decoded up to the first non-hex pair, the bytes up to the first zero
// read as UTF-8; nullopt for a null input or bytes that are not UTF-8.
std::optional<std::string> CLSHexStringToString(const char* hex);
std::optional<std::string> CLSHexStringToString(std::string_view hex);

}  // namespace crash
