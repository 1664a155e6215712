#pragma once
// What the app tells the crash reporter during the run, kept for the next
// report: the user log, recorded errors, custom exceptions (A/B files used in
// turn) and the user and internal key-value stores (an incremental file folded
// into a compacted one every 64 changes).
//
// Every write, swap and compaction runs on the serial logging queue of the
// context. Callers wait for their own write (synchronous dispatch), not for the
// swap check or the compaction queued behind it; a caller already on the
// logging queue writes in place. CLSUserLoggingWriteInternalKeyValue writes on
// the calling thread. None of this runs at crash time.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "crash/capture/context.h"
#include "crash/capture/record_file.h"
#include "platform/foundation/value.h"

namespace crash {

inline constexpr std::int32_t kCLSUserLoggingCompactionThreshold = 64;
inline constexpr std::int32_t kCLSUserLoggingInternalMaxKeys = 32;

// Set-up block of CLSContextInitialize: the paths in the report folder, the
// limits from the configuration, the current paths on the A files, the
// counters at 0.
void CLSUserLoggingStorageInitialize(const CLSContextInitConfig* config);

// ---- user log --------------------------------------------------------------
// printf-style; the text then goes through CLSLogMessage.
void CLSLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// nullptr does nothing. Before the context is initialised the message is not
// recorded and the system log gets a warning (unless silenced). A message over
// the log size is cut at the last UTF-8 character boundary at or below it.
void CLSLogMessage(const char* message);
// Silences the before-initialisation warning for the rest of the process.
void CLSUserLoggingDisableUninitializedWarning();

// ---- A/B files ---------------------------------------------------------------
using CLSUserLoggingLineWriter = std::function<void(CLSFile* file)>;
// Appends through `writer` to *activePath on the logging queue, then queues the
// swap check. Nothing happens without storage, path or writer, or when the
// limit in force is 0.
void CLSUserLoggingWriteAndCheckABFiles(const CLSUserLoggingABStorage* storage, const char** activePath,
                                        const CLSUserLoggingLineWriter& writer);

// ---- errors ------------------------------------------------------------------
// Records an error (a Value holding a foundation::Error) with the additional
// user information; anything else is ignored. The stack trace is the calling
// thread's return addresses.
void CLSUserLoggingRecordError(const platform::foundation::Value* error,
                               const platform::foundation::Dict* additionalUserInfo);

// ---- key-value stores ------------------------------------------------------------
// Record a change of one key; a null value (nullptr) removes the key. The key
// and the value are stored as their descriptions.
void CLSUserLoggingRecordUserKeyValue(const platform::foundation::Value* key, const platform::foundation::Value* value);
void CLSUserLoggingRecordInternalKeyValue(const platform::foundation::Value* key,
                                          const platform::foundation::Value* value);
// The checks of a key and a value, then the write on the logging queue.
void CLSUserLoggingRecordKeyValue(const platform::foundation::Value* key, const platform::foundation::Value* value,
                                  const CLSUserLoggingKVStorage* storage, std::int32_t* counter);
// Writes an internal key-value change on the calling thread, without checks.
void CLSUserLoggingWriteInternalKeyValue(const platform::foundation::Value* key,
                                         const platform::foundation::Value* value);
// Appends the "kv" line (key and value in hex, null value: a deletion) and
// counts it; the count reaching the storage's threshold queues a compaction.
void CLSUserLoggingWriteKeyValue(const std::string& key, const std::optional<std::string>& value,
                                 const CLSUserLoggingKVStorage* storage, std::int32_t* counter);
// The merged store: the compacted file's pairs, then the incremental file's
// changes in order. With decode, keys and values are hex-decoded (a pair that
// does not decode is dropped; null stays null). nullopt for an invalid storage.
std::optional<platform::foundation::Dict> CLSUserLoggingGetCompactedKVEntries(const CLSUserLoggingKVStorage* storage,
                                                                              bool decode);
// Folds the incremental file into the compacted one, keeping at most the
// maximum entries. The new compacted file is written aside and renamed over
// the old one, so an interrupted or failed compaction leaves both files as
// they were. Runs on the logging queue.
void CLSUserLoggingCompactKVEntries(const CLSUserLoggingKVStorage* storage);

// ---- tests -----------------------------------------------------------------------
// Lets the before-initialisation warning speak again.
void CLSUserLoggingResetForTesting();

}  // namespace crash
