// The user log, recorded errors, the A/B file rotation and the key-value
// stores with their compaction.
#include "crash/capture/user_logging.h"

#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "crash/capture/utilities.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue_checker.h"
#include "platform/foundation/console.h"
#include "platform/foundation/error.h"

namespace crash {

namespace {

using platform::foundation::Array;
using platform::foundation::Dict;
using platform::foundation::Value;

// Read before the context is initialised, set by CLSUserLoggingDisableUninitializedWarning and
// cleared only by CLSUserLoggingResetForTesting; the release/acquire pair makes a silence set on
// one thread visible to a later CLSLogMessage on another.
std::atomic<bool> user_logging_warning_silenced{false};

// Sizes the on-stack frame array in CLSUserLoggingRecordError, so a recorded error keeps at most
// this many return addresses of the calling thread.
constexpr std::size_t kUserLoggingMaxStackFrames = 128;

// Adds one '/' only when the folder is non-empty and lacks one: "root" and "root/" both give
// "root/log_a.clsrecord"; a null or empty folder gives the bare name.
std::string user_logging_join(const char* folder, const char* name) {
  std::string path = folder ? folder : "";
  if (!path.empty() && path.back() != '/') path += '/';
  return path + name;
}

// Runs the block on the logging queue and waits for it; in place when the
// caller already runs there. Nothing without a context.
void user_logging_sync(const std::function<void()>& block) {
  // Without a logging queue (no context) the block never runs and the caller returns at once.
  const auto queue = CLSContextLoggingQueue();
  if (!queue) return;
  // A block already on the logging queue runs directly instead of being dispatched synchronously
  // onto that same queue.
  if (platform::dispatch::QueueChecker(*queue).is_current()) {
    block();
    return;
  }
  queue->sync(block);
}

// Fire-and-forget: used for the swap checks and compactions queued behind a write, and dropped
// without a queue.
void user_logging_async(std::function<void()> block) {
  if (const auto queue = CLSContextLoggingQueue()) queue->async(std::move(block));
}

// Wall-clock seconds since 1970 with the sub-second part in the fraction; the log converts it to
// milliseconds, errors to whole seconds.
double user_logging_now() { return platform::dispatch::Clock::current().now_since_1970(); }

// Lower-case hex of the raw bytes, two characters per byte: "Ab" gives "4162".
std::string user_logging_hex(const std::string& text) {
  return platform::foundation::hex_lower(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Hands the raw bytes to the record writer, which encodes them; user_logging_append_hex encodes
// first and appends the result as a plain string array element.
bool user_logging_put_hex(CLSFile* file, const char* key, const std::string& text) {
  return CLSRecordPutHexBytes(file, key, text.data(), text.size());
}

bool user_logging_append_hex(CLSFile* file, const std::string& text) {
  return CLSRecordAppendString(file, user_logging_hex(text).c_str());
}

// [hex key, hex value] pairs of the dictionary's descriptions.
bool user_logging_put_pairs(CLSFile* file, const char* key, const Dict& dict) {
  // Each call comes before "&& ok", so every step still runs after an earlier failure and the
  // brackets stay balanced; the result only reports whether any step failed.
  bool ok = CLSRecordWriteKey(file, key);
  ok = CLSRecordBeginArray(file) && ok;
  // Each entry becomes a two-element inner array of hex key and hex description, e.g. key "a" is
  // written as "61".
  for (const auto& [entryKey, entryValue] : dict) {
    ok = CLSRecordBeginArray(file) && ok;
    ok = user_logging_append_hex(file, entryKey) && ok;
    ok = user_logging_append_hex(file, platform::foundation::describe(entryValue)) && ok;
    ok = CLSRecordEndArray(file) && ok;
  }
  return CLSRecordEndArray(file) && ok;
}

// The swap check queued behind each write.
void user_logging_check_and_swap(const CLSUserLoggingABStorage* storage, const char** activePath,
                                 std::uint64_t fileSize) {
  bool swap = false;
  // Size mode swaps once the file's end offset after the write reaches maxSize, e.g. maxSize 65536
  // and an offset of 65540.
  if (storage->restrictedBySize) {
    swap = fileSize >= static_cast<std::uint64_t>(storage->maxSize);
  } else {
    if (!storage->entryCount) {
      CLSSDKLogError("Error: storage has invalid pointer, but is restricted by entry count\n");
      return;
    }
    // Count mode relies on the counter bumped by the write; reaching maxEntries resets it to 0 so
    // the other file starts counting afresh.
    if (*storage->entryCount < storage->maxEntries) return;
    *storage->entryCount = 0;
    swap = true;
  }
  if (!swap) return;
  // The other file of the pair is removed before it becomes current, so the new file starts empty
  // while the one just filled stays as the older half of the history.
  const char* next = *activePath == storage->aPath ? storage->bPath : storage->aPath;
  if (next && *next) CLSFileRemove(next);
  *activePath = next;
}

// The "kv" line of one change; the compacted file writes the hex texts as
// plain strings.
bool user_logging_write_kv_line(CLSFile* file, const std::string& keyHex, const Value& valueHex) {
  // Same accumulate-and-continue pattern as user_logging_put_pairs, so the section closes even
  // after a failed step.
  bool ok = CLSRecordBeginSection(file, "kv");
  ok = CLSRecordBeginObject(file) && ok;
  ok = CLSRecordPutString(file, "key", keyHex.c_str()) && ok;
  // A null valueHex (a deletion) is not a string and reaches the "value" field as nullptr.
  const std::string* text = valueHex.string();
  ok = CLSRecordPutString(file, "value", text ? text->c_str() : nullptr) && ok;
  ok = CLSRecordEndObject(file) && ok;
  return CLSRecordEndSection(file) && ok;
}

// Applies one file's "kv" objects to the merged dictionary.
void user_logging_apply_kv(Dict& merged, const std::optional<Array>& lines, bool incremental) {
  // A missing or unreadable file leaves the merged dictionary as it was.
  if (!lines) return;
  for (const Value& kv : *lines) {
    const Value* key = kv.dict() ? kv.dict()->find("key") : nullptr;
    const Value* value = kv.dict() ? kv.dict()->find("value") : nullptr;
    // An entry is dropped unless it is a dict with a string key and a value that is a string or
    // null.
    if (!key || !value || !key->string() || !(value->string() || value->is_null())) {
      if (incremental) {
        CLSSDKLogError("incremental key/value contains a nil and must be dropped\n");
      } else {
        CLSSDKLogError("compacted key/value contains a nil and must be dropped\n");
      }
      continue;
    }
    // Only the incremental file treats null as a deletion; a null in the compacted file is stored
    // as a null value. Entries apply in file order, so a later change of a key overwrites an
    // earlier one.
    if (incremental && value->is_null()) {
      merged.erase(*key->string());
    } else {
      merged.set(*key->string(), *value);
    }
  }
}

std::optional<Array> user_logging_read_kv_file(const char* path) {
  if (!CLSIsValidPointer(path)) return std::nullopt;
  // Keeps just the "kv" member of each line, and only when it is a dictionary, so other sections
  // are skipped.
  return CLSFileReadSections(path, CLSContextIsInitialized(), [](const Value& line) -> std::optional<Value> {
    const Value& kv = line["kv"];
    if (!kv.dict()) return std::nullopt;
    return kv;
  });
}

std::optional<std::string> user_logging_description(const Value* value) {
  // No value gives nullopt, which CLSUserLoggingWriteKeyValue writes as a deletion.
  if (!value) return std::nullopt;
  return platform::foundation::describe(*value);
}

}  // namespace

// ---- set-up ------------------------------------------------------------------

void CLSUserLoggingStorageInitialize(const CLSContextInitConfig* config) {
  CLSReadOnlyContext* readonly = _clsContext.readonly;
  CLSWritableContext* writable = _clsContext.writable;
  // Without a config or either half of the context nothing is set, and the storages keep whatever
  // they held.
  if (!config || !readonly || !writable) return;
  auto path = [config](const char* name) { return CLSContextCopyPath(user_logging_join(config->rootPath, name)); };
  auto& logging = readonly->logging;

  // The user log is limited by size with no counter; errors and custom exceptions are limited by
  // entry count through counters in the writable context, and errors get a limit of 0 when
  // disabled, which makes every later write to them a no-op.
  logging.logStorage = {path("log_a.clsrecord"), path("log_b.clsrecord"), config->maxLogSize, 0, true, nullptr};
  logging.errorStorage = {path("errors_a.clsrecord"), path("errors_b.clsrecord"), 0,
                          config->errorsEnabled ? config->maxCustomExceptions : 0, false,
                          &writable->logging.errorsCount};
  logging.customExceptionStorage = {path("custom_exception_a.clsrecord"), path("custom_exception_b.clsrecord"), 0,
                                    config->maxCustomExceptions, false, &writable->logging.customExceptionCount};
  // Both key-value stores compact after kCLSUserLoggingCompactionThreshold changes; the user store
  // keeps the configured key limit, the internal one a fixed 32.
  logging.userKVStorage = {path("user_incremental_kv.clsrecord"), path("user_compacted_kv.clsrecord"),
                           kCLSUserLoggingCompactionThreshold, config->maxKeyValues};
  logging.internalKVStorage = {path("internal_incremental_kv.clsrecord"), path("internal_compacted_kv.clsrecord"),
                               kCLSUserLoggingCompactionThreshold, kCLSUserLoggingInternalMaxKeys};

  // Every A/B pair starts on its A file, and the counters start at 0.
  writable->logging.activeUserLogPath = logging.logStorage.aPath;
  writable->logging.activeErrorLogPath = logging.errorStorage.aPath;
  writable->logging.activeCustomExceptionPath = logging.customExceptionStorage.aPath;
  writable->logging.userKVCount = 0;
  writable->logging.internalKVCount = 0;
  writable->logging.errorsCount = 0;
  // The exceptions' set-up block resets this counter too, concurrently.
  __atomic_store_n(&writable->logging.customExceptionCount, 0, __ATOMIC_RELAXED);
}

// ---- user log ----------------------------------------------------------------

void CLSLog(const char* format, ...) {
  if (!format) return;
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // The length is measured on a copy, since a va_list cannot be reused after vsnprintf has
  // consumed it.
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message;
  if (length > 0) {
    message.resize(static_cast<std::size_t>(length));
    // size() + 1 lets vsnprintf write its terminator into the slot std::string keeps after the
    // last character.
    std::vsnprintf(message.data(), message.size() + 1, format, args);
  }
  va_end(args);
  // A negative length is a formatting failure and drops the message; a zero length still logs an
  // empty message.
  if (length < 0) return;
  CLSLogMessage(message.c_str());
}

void CLSLogMessage(const char* message) {
  if (!message) return;
  if (!CLSContextIsInitialized()) {
    if (!user_logging_warning_silenced.load(std::memory_order_acquire)) {
      platform::foundation::console::log_line(
          std::string("[Divavozovid:Crash] WARNING: CLSLog has been used before (or concurrently with) Divavozovid "
                      "initialization and cannot be recorded. The message was: \n") +
          message);
    }
    return;
  }
  CLSReadOnlyContext* readonly = _clsContext.readonly;
  CLSWritableContext* writable = _clsContext.writable;
  std::string text = message;
  const std::int32_t maxSize = readonly->logging.logStorage.maxSize;
  // A negative maxSize means no cut.
  if (maxSize >= 0 && text.size() > static_cast<std::size_t>(maxSize)) {
    char warning[160];
    std::snprintf(warning, sizeof warning,
                  "WARNING: Attempted to write %zd bytes, but %d is the maximum size of the log. Truncating to %d "
                  "bytes.\n",
                  static_cast<ssize_t>(text.size()), maxSize, maxSize);
    platform::foundation::console::log_line(warning);
    // Never split a character: back up to the first byte of the one cut.
    std::size_t cut = static_cast<std::size_t>(maxSize);
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  const double now = user_logging_now();
  // A clock before 1970 drops the message.
  if (now < 0) return;
  const auto seconds = static_cast<std::uint64_t>(now);
  const auto micros = static_cast<std::uint64_t>((now - static_cast<double>(seconds)) * 1e6);
  // Example: now 1.2345 gives seconds 1, micros about 234500, millis 1234.
  const std::uint64_t millis = seconds * 1000 + micros / 1000;
  CLSUserLoggingWriteAndCheckABFiles(&readonly->logging.logStorage, &writable->logging.activeUserLogPath,
                                     [&text, millis](CLSFile* file) {
                                       // The writer ignores the record calls' results; a failed
                                       // step only shows up in the file.
                                       CLSRecordBeginSection(file, "log");
                                       CLSRecordBeginObject(file);
                                       user_logging_put_hex(file, "msg", text);
                                       CLSRecordPutUnsigned(file, "time", millis);
                                       CLSRecordEndObject(file);
                                       CLSRecordEndSection(file);
                                     });
}

void CLSUserLoggingDisableUninitializedWarning() {
  user_logging_warning_silenced.store(true, std::memory_order_release);
}

// ---- A/B files ---------------------------------------------------------------

void CLSUserLoggingWriteAndCheckABFiles(const CLSUserLoggingABStorage* storage, const char** activePath,
                                        const CLSUserLoggingLineWriter& writer) {
  if (!storage || !activePath || !writer) return;
  // A limit of 0 in the mode in force disables the store entirely.
  if ((storage->restrictedBySize ? storage->maxSize : storage->maxEntries) == 0) return;
  // The writer is captured by reference; this is only valid because user_logging_sync returns
  // after the block has run or been dropped.
  user_logging_sync([storage, activePath, &writer] {
    const char* path = *activePath;
    if (!path) return;
    CLSFile file;
    if (!CLSFileInitWithPathMode(&file, path, true, true)) {
      CLSSDKLogWarn("Unable to open log file\n");
      return;
    }
    writer(&file);
    std::uint64_t size = 0;
    // The end offset after closing is the size the swap check compares against maxSize.
    CLSFileCloseWithOffset(&file, &size);
    // The count rises on the logging queue before the swap check queued next reads it.
    if (!storage->restrictedBySize && storage->entryCount) *storage->entryCount += 1;
    // Storage and activePath are captured as pointers, so they must outlive the queued check; the
    // ones set up in CLSUserLoggingStorageInitialize live in the context.
    user_logging_async([storage, activePath, size] { user_logging_check_and_swap(storage, activePath, size); });
  });
}

// ---- errors ------------------------------------------------------------------

void CLSUserLoggingRecordError(const Value* error, const Dict* additionalUserInfo) {
  if (!error) return;
  const auto nsError = error->object<platform::foundation::Error>();
  // Values not holding an Error, and any call before the context is initialised, record nothing.
  if (!nsError || !CLSContextIsInitialized()) return;
  void* frames[kUserLoggingMaxStackFrames];
  // Captured on the calling thread before the dispatch, so the stack is the caller's and not the
  // logging queue's.
  const int depth = ::backtrace(frames, static_cast<int>(kUserLoggingMaxStackFrames));
  const double now = user_logging_now();
  // A clock before 1970 records time 0.
  const std::uint64_t seconds = now > 0 ? static_cast<std::uint64_t>(now) : 0;
  const Dict extra = additionalUserInfo ? *additionalUserInfo : Dict{};
  CLSWritableContext* writable = _clsContext.writable;
  CLSUserLoggingWriteAndCheckABFiles(
      &_clsContext.readonly->logging.errorStorage, &writable->logging.activeErrorLogPath,
      [&](CLSFile* file) {
        CLSRecordBeginSection(file, "error");
        CLSRecordBeginObject(file);
        user_logging_put_hex(file, "domain", nsError->domain);
        CLSRecordPutSigned(file, "code", nsError->code);
        CLSRecordPutUnsigned(file, "time", seconds);
        CLSRecordWriteKey(file, "stacktrace");
        CLSRecordBeginArray(file);
        for (int i = 0; i < depth; ++i) CLSRecordAppendUnsigned(file, reinterpret_cast<std::uintptr_t>(frames[i]));
        CLSRecordEndArray(file);
        if (!nsError->user_info.empty()) user_logging_put_pairs(file, "info", nsError->user_info);
        if (!extra.empty()) user_logging_put_pairs(file, "extra_info", extra);
        CLSRecordEndObject(file);
        CLSRecordEndSection(file);
      });
}

// ---- key-value stores ------------------------------------------------------------

void CLSUserLoggingRecordUserKeyValue(const Value* key, const Value* value) {
  // Checked first because the storage and counter are read through the context's pointers.
  if (!CLSContextIsInitialized()) return;
  CLSUserLoggingRecordKeyValue(key, value, &_clsContext.readonly->logging.userKVStorage,
                               &_clsContext.writable->logging.userKVCount);
}

void CLSUserLoggingRecordInternalKeyValue(const Value* key, const Value* value) {
  if (!CLSContextIsInitialized()) return;
  CLSUserLoggingRecordKeyValue(key, value, &_clsContext.readonly->logging.internalKVStorage,
                               &_clsContext.writable->logging.internalKVCount);
}

void CLSUserLoggingRecordKeyValue(const Value* key, const Value* value, const CLSUserLoggingKVStorage* storage,
                                  std::int32_t* counter) {
  // A bad key drops the change; a bad value pointer is turned into a deletion instead.
  if (!CLSIsValidPointer(key)) {
    CLSSDKLogWarn("User provided bad key\n");
    return;
  }
  if (value && !CLSIsValidPointer(value)) {
    CLSSDKLogWarn("Bad value pointer being clamped to nil\n");
    value = nullptr;
  }
  if (!CLSContextIsInitialized()) return;
  // Descriptions are taken on the calling thread; the block captures them by reference, which
  // holds because the dispatch waits.
  const std::string keyText = platform::foundation::describe(*key);
  const std::optional<std::string> valueText = user_logging_description(value);
  user_logging_sync([&] { CLSUserLoggingWriteKeyValue(keyText, valueText, storage, counter); });
}

void CLSUserLoggingWriteInternalKeyValue(const Value* key, const Value* value) {
  // A null key is ignored; nothing is dispatched, so the write happens on whichever thread calls.
  if (!key || !CLSContextIsInitialized()) return;
  CLSUserLoggingWriteKeyValue(platform::foundation::describe(*key), user_logging_description(value),
                              &_clsContext.readonly->logging.internalKVStorage,
                              &_clsContext.writable->logging.internalKVCount);
}

void CLSUserLoggingWriteKeyValue(const std::string& key, const std::optional<std::string>& value,
                                 const CLSUserLoggingKVStorage* storage, std::int32_t* counter) {
  // Without an incremental path there is nowhere to append.
  if (!CLSIsValidPointer(storage) || !CLSIsValidPointer(counter) || !storage->incrementalPath) {
    CLSSDKLogError("Bad parameters\n");
    return;
  }
  CLSFile file;
  if (!CLSFileInitWithPathMode(&file, storage->incrementalPath, true, true)) {
    CLSSDKLogError("Unable to open k-v file\n");
    return;
  }
  // Both texts are hex-encoded; nullopt becomes a null Value, i.e. a deletion line.
  user_logging_write_kv_line(&file, user_logging_hex(key), value ? Value(user_logging_hex(*value)) : Value());
  CLSFileClose(&file);
  // The add returns the new count: the 64th change since the last reset reaches the threshold,
  // resets the counter and queues one compaction.
  const std::int32_t count = __atomic_add_fetch(counter, 1, __ATOMIC_ACQ_REL);
  if (count >= storage->compactionThreshold) {
    // The caller's storage and counter may be gone by the time the
    // compaction runs (a report object's live only through its write): the
    // counter starts again here, and the compaction owns copies of the paths.
    __atomic_store_n(counter, 0, __ATOMIC_RELEASE);
    user_logging_async([incremental = std::string(storage->incrementalPath),
                        compacted = std::string(storage->compactedPath ? storage->compactedPath : ""),
                        threshold = storage->compactionThreshold, maxEntries = storage->maxEntries] {
      // Rebuilds a storage over the copied strings; an empty compacted path becomes nullptr, which
      // CLSUserLoggingCompactKVEntries refuses.
      const CLSUserLoggingKVStorage owned{incremental.c_str(), compacted.empty() ? nullptr : compacted.c_str(),
                                          threshold, maxEntries};
      CLSUserLoggingCompactKVEntries(&owned);
    });
  }
}

std::optional<Dict> CLSUserLoggingGetCompactedKVEntries(const CLSUserLoggingKVStorage* storage, bool decode) {
  if (!CLSIsValidPointer(storage)) {
    CLSSDKLogError("storage invalid\n");
    return std::nullopt;
  }
  Dict merged;
  // Compacted pairs first, then incremental changes on top, so the newest change of each key wins.
  user_logging_apply_kv(merged, user_logging_read_kv_file(storage->compactedPath), false);
  user_logging_apply_kv(merged, user_logging_read_kv_file(storage->incrementalPath), true);
  if (!decode) return merged;
  Dict decoded;
  decoded.reserve(merged.size());
  for (const auto& [key, value] : merged) {
    // A key that does not hex-decode drops its pair.
    auto plainKey = CLSHexStringToString(key);
    if (!plainKey) continue;
    if (value.is_null()) {
      decoded.set(std::move(*plainKey), Value());
      continue;
    }
    // A value that does not hex-decode drops the whole pair.
    auto plainValue = CLSHexStringToString(*value.string());
    if (!plainValue) continue;
    decoded.set(std::move(*plainKey), Value(std::move(*plainValue)));
  }
  return decoded;
}

void CLSUserLoggingCompactKVEntries(const CLSUserLoggingKVStorage* storage) {
  if (!CLSIsValidPointer(storage) || !storage->compactedPath || !storage->incrementalPath) {
    CLSSDKLogError("Error: storage invalid\n");
    return;
  }
  // Undecoded, so hex keys and values are written back exactly as read.
  const std::optional<Dict> merged = CLSUserLoggingGetCompactedKVEntries(storage, false);
  if (!merged) return;
  // Written aside and renamed over the compacted file: until the rename the
  // old compacted file and the incremental file stay whole.
  const std::string temporary = std::string(storage->compactedPath) + ".compacting";
  CLSFile file;
  if (!CLSFileInitWithPathMode(&file, temporary.c_str(), false, true)) {
    CLSSDKLogWarn("Error: Unable to open compacted k-v file\n");
    return;
  }
  std::size_t limit = merged->size();
  // A negative maxEntries counts as 0, leaving an empty compacted file.
  if (merged->size() > static_cast<std::size_t>(std::max(storage->maxEntries, 0))) {
    CLSSDKLogInfo("Truncating KV set, which is above max %d\n", storage->maxEntries);
    limit = static_cast<std::size_t>(std::max(storage->maxEntries, 0));
  }
  bool ok = true;
  std::size_t written = 0;
  for (const auto& [key, value] : *merged) {
    // Keeps the first limit entries in the dictionary's iteration order: with limit 2, entries 0
    // and 1 are written and the third pass breaks.
    if (written++ == limit) break;
    ok = user_logging_write_kv_line(&file, key, value) && ok;
  }
  // On the disk before it takes the compacted file's place: a power loss
  // after the rename must not find the new name over unwritten blocks.
  ok = ok && CLSFileSync(&file);
  // The close runs even when an earlier step failed; the sync is skipped once a write has failed.
  ok = CLSFileClose(&file) && ok;
  // On failure only the temporary goes; the compacted and incremental files stay as they were.
  if (!ok) {
    CLSSDKLogWarn("Error: Unable to write compacted KV store %s\n", temporary.c_str());
    ::unlink(temporary.c_str());
    return;
  }
  // rename replaces the old compacted file in one step, so readers see the old file or the new
  // one, never a mix.
  if (::rename(temporary.c_str(), storage->compactedPath) != 0) {
    CLSSDKLogWarn("Error: Unable to replace compacted KV store %s\n", storage->compactedPath);
    ::unlink(temporary.c_str());
    return;
  }
  // The rename on the disk before the incremental file goes; otherwise both
  // stay (reading them merged gives the same set).
  const std::string folder = std::filesystem::path(storage->compactedPath).parent_path().string();
  if (!CLSFileSyncFolder(folder.empty() ? "." : folder.c_str())) {
    CLSSDKLogWarn("Error: Unable to sync the compacted KV store's folder %s\n", folder.c_str());
    return;
  }
  // Only after this does the incremental file go; later changes start a new incremental file on
  // top of the new compacted one.
  if (!CLSFileRemove(storage->incrementalPath)) {
    CLSSDKLogWarn("Error: Unable to remove incremental KV store after compaction %s\n", storage->incrementalPath);
  }
}

// ---- tests -----------------------------------------------------------------------

void CLSUserLoggingResetForTesting() { user_logging_warning_silenced.store(false, std::memory_order_release); }

}  // namespace crash
