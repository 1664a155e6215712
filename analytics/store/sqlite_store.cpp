// APMSqliteStore: opening and validating the database file, closing and
// deleting it with its journal files, and the errors of its operations. The
// tables, records and queries, and the statement cache with transactions live
// in the sqlite_store_*.cpp files beside this one.
#include "analytics/store/sqlite_store.h"

#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <optional>

#include "analytics/store/sqlite_store_internal.h"
#include "analytics/support/files.h"
#include "platform/os/file_manager.h"

namespace analytics {

namespace fd = platform::foundation;
namespace os = platform::os;
using fd::Array;
using fd::Value;
using sqlite_store_internal::storeMonitor;

namespace {

// The companion files SQLite keeps beside a database.
constexpr std::array<std::string_view, 3> kJournalSuffixes{"-journal", "-wal", "-shm"};

// Clears the immutable mark; false when it cannot be read or cleared.
fd::Expected<void> clearImmutable(const std::filesystem::path& path) {
  auto& fm = os::FileManager::shared();
  auto attributes = fm.attributes(path);
  if (!attributes) return attributes.error();
  if (!attributes->immutable) return {};
  attributes->immutable = false;
  return fm.set_attributes(path, *attributes);
}

}  // namespace

APMSqliteStore::APMSqliteStore(std::string_view path) : databasePath_(path) {}

std::unique_ptr<APMSqliteStore> APMSqliteStore::initWithDatabasePath(std::string_view path) {
  if (path.empty()) {
    storeMonitor().logWithLevel(kAPMLogWarningMonitored, 34000, "Received empty database path on init");
    return nullptr;
  }
  std::unique_ptr<APMSqliteStore> store(new APMSqliteStore(path));
  std::optional<fd::Error> openError;
  if (store->openAndValidateDatabase(&openError)) return store;
  if (!store->closeAndDeleteDatabase()) {
    storeMonitor().logWithLevel(kAPMLogErrorMonitored, 34001, "Failed to delete existing database file. Error",
                           openError ? APMErrorContext(*openError) : Value());
    return nullptr;
  }
  std::optional<fd::Error> secondError;
  if (!store->openAndValidateDatabase(&secondError)) {
    storeMonitor().logWithLevel(kAPMLogErrorMonitored, 34002, "Failed to recreate database file. Error",
                           secondError ? APMErrorContext(*secondError) : Value());
    return nullptr;
  }
  return store;
}

APMSqliteStore::~APMSqliteStore() { closeDatabase(); }

bool APMSqliteStore::openAndValidateDatabase(APMErrorOut error) {
  auto& fm = os::FileManager::shared();
  const std::filesystem::path path(databasePath_);
  if (fm.exists(path)) {
    auto cleared = clearImmutable(path);
    if (!cleared) {
      if (error) *error = cleared.error();
      return false;
    }
  } else {
    auto created = fm.create_directory(path.parent_path(), true);
    if (!created) {
      if (error) *error = created.error();
      return false;
    }
  }
  if (sqlite3_open_v2(databasePath_.c_str(), &handle_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != 0) {
    setDatabaseError(error, "initialize sqlite handle");
    sqlite3_close(handle_);
    handle_ = nullptr;
    return false;
  }
  std::optional<fd::Error> backupError;
  if (!APMExcludeFileFromBackup(databasePath_, &backupError)) {
    storeMonitor().logWithLevel(kAPMLogWarningMonitored, 34017, "Failed to exclude database file from backup",
                           backupError ? APMErrorContext(*backupError) : Value());
  }
  if (!validateDatabaseWithError(error)) {
    closeDatabase();
    return false;
  }
  // Write-ahead log with syncs at checkpoints only: a commit is one append
  // instead of a rollback journal fsynced around every transaction, and a
  // killed process still keeps every committed transaction. Where the log
  // cannot be used the file keeps its rollback journal.
  (void)sqlite3_exec(handle_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  // The log and its index hold the latest data and live as long as the
  // connection: one read makes them, and they share the file's exclusion.
  (void)sqlite3_exec(handle_, "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  for (std::string_view suffix : {"-wal", "-shm"}) {
    const std::string journal = databasePath_ + std::string(suffix);
    if (!fm.exists(journal)) continue;
    backupError.reset();
    if (!APMExcludeFileFromBackup(journal, &backupError)) {
      storeMonitor().logWithLevel(kAPMLogWarningMonitored, 34017, "Failed to exclude database file from backup",
                                  backupError ? APMErrorContext(*backupError) : Value());
    }
  }
  return true;
}

bool APMSqliteStore::validateDatabaseWithError(APMErrorOut error) {
  if (!APMCheckSuccess(isOpen(), error, 2, "Validate database failed. Database not open.")) return false;
  sqlite3_stmt* statement = nullptr;
  bool valid = false;
  if (sqlite3_prepare_v2(handle_, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_count(statement) == 1) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    valid = text != nullptr && std::string_view(text) == "ok";
  }
  if (!valid) setDatabaseError(error, "validate database");
  sqlite3_finalize(statement);
  return valid;
}

void APMSqliteStore::finalizeAndClearStatements() {
  for (auto& [sql, statement] : statementCache_) sqlite3_finalize(statement);
  statementCache_.clear();
}

void APMSqliteStore::closeDatabase() {
  if (!handle_) return;
  finalizeAndClearStatements();
  const int rc = sqlite3_close(handle_);
  if (rc != 0) storeMonitor().logWithLevel(kAPMLogWarningMonitored, 34018, "Failed to close database. Got error code", Value(rc));
  handle_ = nullptr;
}

bool APMSqliteStore::closeAndDeleteDatabase() {
  closeDatabase();
  auto& fm = os::FileManager::shared();
  bool deleted = true;
  // The journal files go too: a left-over journal would be rolled back into
  // the next database made at this path.
  std::vector<std::string> paths{databasePath_};
  for (auto suffix : kJournalSuffixes) paths.push_back(databasePath_ + std::string(suffix));
  for (const auto& path : paths) {
    if (!fm.exists(path)) continue;
    (void)clearImmutable(path);
    std::optional<fd::Error> removeError;
    if (!APMRemoveFile(path, &removeError)) {
      storeMonitor().logWithLevel(kAPMLogWarningMonitored, 34019, "Failed to delete database",
                             removeError ? APMErrorContext(*removeError) : Value());
      deleted = false;
    }
  }
  return deleted;
}

// MARK: Errors

std::optional<std::string> APMSqliteStore::lastErrorMessage() {
  if (!isOpen()) {
    storeMonitor().logWithLevel(kAPMLogErrorMonitored, 34022, "Failed to get last error message. Database not open");
    return std::nullopt;
  }
  const char* message = sqlite3_errmsg(handle_);
  return message ? std::string(message) : std::string();
}

std::optional<std::string> APMSqliteStore::errorDescriptionForDatabaseOperation(std::string_view operation) {
  if (!isOpen()) return std::nullopt;
  return "Database operation \"" + std::string(operation) + "\" failed with sqlite code " +
         std::to_string(sqlite3_errcode(handle_)) + " and error message \"" + lastErrorMessage().value_or("") + "\"";
}

std::string APMSqliteStore::monitorContextForDatabaseOperation(std::string_view operation) {
  std::string context = operation.empty() ? std::string("Unknown operation") : std::string(operation);
  context += "," + std::to_string(handle_ ? sqlite3_errcode(handle_) : 0);
  context += ::access(databasePath_.c_str(), W_OK) == 0 ? ",A," : ",NA,";
  auto& fm = os::FileManager::shared();
  auto space = fm.file_system_size_and_free(databasePath_);
  if (!space) space = fm.file_system_size_and_free(std::filesystem::path(databasePath_).parent_path());
  if (space) {
    const std::uint64_t mebibytes = space->second >> 20;
    context += mebibytes == 0 ? std::string("-1")
                              : std::to_string(static_cast<int>(std::floor(std::log10(static_cast<double>(mebibytes)))));
  }
  return context;
}

void APMSqliteStore::setDatabaseError(APMErrorOut error, std::string_view operation) {
  if (!error) return;
  APMSetError(error, 3, errorDescriptionForDatabaseOperation(operation).value_or(""),
              monitorContextForDatabaseOperation(operation));
}

}  // namespace analytics
