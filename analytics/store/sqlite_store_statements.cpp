// APMSqliteStore's statements and transactions: the cache of prepared
// statements keyed by their SQL text, preparing, binding, stepping and reading
// columns, and exclusive transactions.
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "analytics/store/sqlite_store.h"
#include "analytics/store/sqlite_store_internal.h"

namespace analytics {

namespace fd = platform::foundation;
using fd::Array;
using fd::Value;
using sqlite_store_internal::storeMonitor;

namespace {

// Case-insensitive substring search: "WHERE", "where" and "nowhere" inside a column name all count
// as a match.
bool containsCaseInsensitive(std::string_view text, std::string_view word) {
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

}  // namespace

// Each level of afterCommit_ holds the work queued while that level is open. A level is pushed
// after BEGIN or SAVEPOINT succeeds and popped on every exit path.
bool APMSqliteStore::performTransaction(const std::function<bool()>& block) {
  if (!block) {
    storeMonitor().logWithLevel(kAPMLogErrorMonitored, 34006, "Received nil transaction block");
    return false;
  }
  if (!isOpen()) {
    storeMonitor().logWithLevel(kAPMLogErrorMonitored, 34007, "Perform transaction failed. Database not open");
    return false;
  }
  // Outside an outer transaction a nested BEGIN fails, as SQLite refuses it.
  const bool nested = !afterCommit_.empty() && savepoints_;
  const bool begun = nested ? sqlite3_exec(handle_, "SAVEPOINT apm_nested", nullptr, nullptr, nullptr) == SQLITE_OK
                            : beginTransaction();
  if (!begun) {
    storeMonitor().logWithLevel(kAPMLogErrorMonitored, 34008, "Failed to begin transaction");
    return false;
  }
  afterCommit_.emplace_back();
  bool committed = false;
  // An exception from the block rolls back this level, including its queued work, then propagates
  // unchanged.
  try {
    committed = block();
  } catch (...) {
    if (!rollbackLevel(nested))
      storeMonitor().logWithLevel(kAPMLogErrorMonitored, 34009, "Failed to rollback transaction after exception");
    throw;
  }
  if (!committed) {
    storeMonitor().logWithLevel(kAPMLogError, 34010, "Transaction failed");
    if (!rollbackLevel(nested))
      storeMonitor().logWithLevel(kAPMLogErrorMonitored, 34011, "Failed to rollback transaction");
    return false;
  }
  // RELEASE merges the savepoint into the enclosing transaction. Its work moves onto the enclosing
  // level and runs only when the outermost transaction commits.
  if (nested) {
    if (sqlite3_exec(handle_, "RELEASE apm_nested", nullptr, nullptr, nullptr) != SQLITE_OK) {
      storeMonitor().logWithLevel(kAPMLogErrorMonitored, 34012, "Failed to end transaction");
      // Undoes and removes the savepoint, dropping this level's queued work.
      rollbackLevel(true);
      return false;
    }
    auto work = std::move(afterCommit_.back());
    afterCommit_.pop_back();
    for (auto& item : work) afterCommit_.back().push_back(std::move(item));
    return true;
  }
  // Popped before END so that afterCommit calls made from the queued items see no open level and
  // run at once. Queued work runs only after END succeeds; if END fails it is dropped.
  auto work = std::move(afterCommit_.back());
  afterCommit_.pop_back();
  if (!endTransaction()) {
    storeMonitor().logWithLevel(kAPMLogErrorMonitored, 34012, "Failed to end transaction");
    return false;
  }
  for (auto& item : work) item();
  return true;
}

// The guard puts savepoints_ back to its earlier value when this returns or throws, so only calls
// made inside this block nest through savepoints.
bool APMSqliteStore::performOuterTransaction(const std::function<bool()>& block) {
  struct Restore {
    bool& flag;
    bool previous;
    ~Restore() { flag = previous; }
  } restore{savepoints_, savepoints_};
  savepoints_ = true;
  return performTransaction(block);
}

bool APMSqliteStore::rollbackLevel(bool nested) {
  // The level's queued work is discarded in both cases.
  afterCommit_.pop_back();
  if (!nested) return rollbackTransaction();
  // ROLLBACK TO undoes the savepoint's changes but leaves it open, so RELEASE is needed to remove
  // it; both must succeed.
  return sqlite3_exec(handle_, "ROLLBACK TO apm_nested", nullptr, nullptr, nullptr) == SQLITE_OK &&
         sqlite3_exec(handle_, "RELEASE apm_nested", nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Outside any transaction the work runs at once. Inside one it waits on the innermost level and
// runs only if every enclosing level commits.
void APMSqliteStore::afterCommit(std::function<void()> work) {
  if (!work) return;
  if (afterCommit_.empty()) {
    work();
    return;
  }
  afterCommit_.back().push_back(std::move(work));
}

bool APMSqliteStore::beginTransaction() {
  if (!isOpen()) {
    storeMonitor().logWithLevel(kAPMLogErrorMonitored, 34013, "Begin transaction failed. Database not open");
    return false;
  }
  // EXCLUSIVE takes the write lock at BEGIN; 0 is SQLITE_OK.
  return sqlite3_exec(handle_, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr) == 0;
}

bool APMSqliteStore::endTransaction() {
  if (!isOpen()) {
    storeMonitor().logWithLevel(kAPMLogErrorMonitored, 34014, "End transaction failed. Database not open");
    return false;
  }
  return sqlite3_exec(handle_, "END TRANSACTION", nullptr, nullptr, nullptr) == 0;
}

bool APMSqliteStore::rollbackTransaction() {
  if (!isOpen()) {
    storeMonitor().logWithLevel(kAPMLogErrorMonitored, 34015, "Rollback transaction failed. Database not open");
    return false;
  }
  return sqlite3_exec(handle_, "ROLLBACK", nullptr, nullptr, nullptr) == 0;
}

// MARK: Statements

sqlite3_stmt* APMSqliteStore::statementForQuery(std::string_view query, APMErrorOut error) {
  return statementForQuery(query, Array{}, error);
}

sqlite3_stmt* APMSqliteStore::statementForQuery(std::string_view query, const Array& parameterValues,
                                                APMErrorOut error) {
  if (!APMCheckSuccess(isOpen(), error, 2, "Statement for query failed. Database not open.")) return nullptr;
  // Any '?' in the text counts as a placeholder, and then at least one value is required.
  const bool hasPlaceholders = query.find('?') != std::string_view::npos;
  if (!APMCheckSuccess(!(hasPlaceholders && parameterValues.empty()), error, 1, "Received empty parameters"))
    return nullptr;
  bool cached = false;
  sqlite3_stmt* statement = cachedOrPreparedStatement(query, hasPlaceholders, cached, error);
  if (!statement) return nullptr;
  // A failed binding leaves a cached statement in the cache with cleared bindings and finalizes an
  // uncached one; the caller gets nullptr either way.
  if (!parameterValues.empty() && !bindValues(parameterValues, statement, error)) {
    if (cached) {
      sqlite3_clear_bindings(statement);
    } else {
      sqlite3_finalize(statement);
    }
    return nullptr;
  }
  return statement;
}

// Sets cached to tell the caller whether the statement belongs to the cache. Texts with
// placeholders, or without the word WHERE, are stored. "DELETE FROM t" is cached, while "DELETE
// FROM t WHERE id=5" is not, since literal values would give a new text, and so a new entry, for
// each distinct value.
sqlite3_stmt* APMSqliteStore::cachedOrPreparedStatement(std::string_view query, bool hasPlaceholders, bool& cached,
                                                        APMErrorOut error) {
  if (auto it = statementCache_.find(query); it != statementCache_.end()) {
    cached = true;
    return it->second;
  }
  sqlite3_stmt* statement = prepareSQL(query, error);
  if (!statement) return nullptr;
  cached = hasPlaceholders || !containsCaseInsensitive(query, "where");
  if (cached) statementCache_.emplace(std::string(query), statement);
  return statement;
}

// Decides by the text alone: a statement whose text is in the cache is reset and cleared for
// reuse, and any other statement is finalized. The query must be the text the statement was
// fetched with.
void APMSqliteStore::cleanUpStatement(sqlite3_stmt* statement, std::string_view query) {
  if (!statement) return;
  auto it = statementCache_.find(query);
  if (it == statementCache_.end()) {
    sqlite3_finalize(statement);
    return;
  }
  if (it->second != statement) storeMonitor().logWithLevel(kAPMLogWarningMonitored, 34016, "Statement is not the same one in the cache");
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
}

sqlite3_stmt* APMSqliteStore::prepareSQL(std::string_view sql, APMErrorOut error) {
  if (!APMCheckSuccess(!sql.empty(), error, 1, "Received empty SQL string to prepare")) return nullptr;
  if (!APMCheckSuccess(isOpen(), error, 2, "Prepare SQL failed. Database not open.")) return nullptr;
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &statement, &tail) != SQLITE_OK ||
      !statement) {
    setDatabaseError(error, "prepare statement");
    // sqlite3_finalize accepts a null statement, so this cleanup holds whether or not one was
    // made.
    sqlite3_finalize(statement);
    return nullptr;
  }
  // tail points just past the first statement; anything after it other than whitespace and
  // semicolons is a second statement. "SELECT 1; " passes, "SELECT 1; SELECT 2" is rejected.
  if (tail && tail < sql.data() + sql.size()) {
    const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
    if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
      APMSetErrorWithoutContext(error, 1, "Query contained more than one SQL statement.");
      sqlite3_finalize(statement);
      return nullptr;
    }
  }
  return statement;
}

// The statement is never cached: executeSQLStatement finalizes it after one step.
bool APMSqliteStore::executeSQL(std::string_view sql, APMErrorOut error) {
  if (!APMCheckSuccess(!sql.empty(), error, 1, "Received empty SQL string to execute")) return false;
  if (!APMCheckSuccess(isOpen(), error, 2, "Execute SQL failed. Database not open.")) return false;
  sqlite3_stmt* statement = prepareSQL(sql, error);
  return statement && executeSQLStatement(statement, error);
}

// Takes ownership: the statement is finalized on every path past the null check.
bool APMSqliteStore::executeSQLStatement(sqlite3_stmt* statement, APMErrorOut error) {
  if (!APMCheckSuccess(statement, error, 1, "Execute SQL statement failed. Statement is NULL.")) return false;
  if (!isOpen()) {
    APMSetErrorWithoutContext(error, 2, "Execute SQL statement failed. Database not open.");
    sqlite3_finalize(statement);
    return false;
  }
  const bool done = sqlite3_step(statement) == SQLITE_DONE;
  if (!done) setDatabaseError(error, "execute statement");
  sqlite3_finalize(statement);
  return done;
}

// Maps the column's storage class to a Value. Text is copied with its length from
// sqlite3_column_bytes, so embedded NUL bytes are kept. nullopt means no value could be read,
// unlike SQL NULL, which gives an empty Value.
std::optional<Value> APMSqliteStore::valueAtColumn(int column, sqlite3_stmt* statement) {
  if (!statement) return std::nullopt;
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
      return Value(static_cast<long long>(sqlite3_column_int64(statement, column)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(statement, column));
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      if (!text) return std::nullopt;
      return Value(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))));
    }
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, column));
      if (!bytes) return std::nullopt;
      return Value(fd::Bytes(bytes, bytes + sqlite3_column_bytes(statement, column)));
    }
    case SQLITE_NULL:
      return Value();
    default:
      return std::nullopt;
  }
}

bool APMSqliteStore::bindValues(const Array& values, sqlite3_stmt* statement, APMErrorOut error) {
  if (!APMCheckSuccess(statement, error, 1, "Failed to bind to NULL statement")) return false;
  sqlite3_clear_bindings(statement);
  // A non-null pointer for empty data, so a zero-length blob is bound, not NULL.
  static const std::uint8_t kEmpty = 0;
  bool bound = true;
  int index = 1;
  for (const auto& value : values) {
    int rc = SQLITE_MISUSE;
    if (const auto* data = value.data()) {
      // Copied: a cached statement keeps its bindings after the caller's data is gone.
      rc = sqlite3_bind_blob(statement, index, data->empty() ? &kEmpty : data->data(), static_cast<int>(data->size()),
                             SQLITE_TRANSIENT);
    } else if (value.is_real()) {
      // Tested before is_number so a real value binds as a double rather than through as_int.
      rc = sqlite3_bind_double(statement, index, *value.as_double());
    } else if (value.is_number()) {
      rc = sqlite3_bind_int64(statement, index, *value.as_int());
    } else if (const auto* text = value.string()) {
      rc = sqlite3_bind_text(statement, index, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
    } else if (value.is_null()) {
      rc = sqlite3_bind_null(statement, index);
    }
    // A value of any other kind keeps SQLITE_MISUSE; binding continues and the whole call fails
    // afterwards.
    if (rc != SQLITE_OK) bound = false;
    ++index;
  }
  if (!bound) setDatabaseError(error, "bind values");
  return bound;
}

}  // namespace analytics
