// APMSqliteStore's records and queries: upsert, update, increase and delete
// of rows, and the rows or the number a SELECT gives.
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "analytics/store/sqlite_store.h"
#include "analytics/store/sqlite_store_internal.h"

namespace analytics {

namespace fd = platform::foundation;
using fd::Array;
using fd::Value;
using sqlite_store_internal::storeMonitor;
using sqlite_store_internal::replaceLastTwo;

namespace {

// Only these kinds have a binding in bindValues. Upsert and update check each value with this
// before any SQL is built, so a record holding another kind fails without touching the database.
bool isSupportedKind(const Value& value) {
  return value.is_string() || value.is_number() || value.is_data() || value.is_null();
}

// Compares the first six characters case-insensitively. "SeLeCt * FROM t" passes, while a query
// that opens with whitespace, a comment or WITH is rejected, and so is any text shorter than six
// characters.
bool startsWithSelect(std::string_view query) {
  constexpr std::string_view kSelect = "select";
  if (query.size() < kSelect.size()) return false;
  for (std::size_t i = 0; i < kSelect.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(query[i])) != kSelect[i]) return false;
  }
  return true;
}

// Used only to compare a declared column type: "integer" and "Integer" both become "INTEGER".
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// The checks run in a fixed order, so an empty record reports its error before an empty table
// name, and both before the open state.
bool APMSqliteStore::upsertRecord(const APMRecord& record, std::string_view table, APMErrorOut error) {
  if (!APMCheckSuccess(!record.empty(), error, 1, "Received empty record for upsert")) return false;
  if (!APMCheckSuccess(!table.empty(), error, 1, "Received empty table name for upsert")) return false;
  if (!APMCheckSuccess(isOpen(), error, 2, "Upsert record failed. Database not open.")) return false;
  Array values;
  auto sql = upsertSQLForRecord(record, table, &values);
  // Cached under its exact text (it has placeholders): the same columns in
  // the same table reuse one prepared statement.
  return sql && stepQueryOnce(*sql, values, "execute statement", error);
}

// Names and values are appended in the same record order, so the nth placeholder in the SQL meets
// the nth value. A value of an unsupported kind ends the build with nullopt; values already
// appended stay in *values, and the callers here drop that array on that path.
std::optional<std::string> APMSqliteStore::upsertSQLForRecord(const APMRecord& record, std::string_view table,
                                                              Array* values) {
  std::vector<std::string_view> names;
  names.reserve(record.size());
  for (const auto& [name, value] : record) {
    if (!isSupportedKind(value)) {
      storeMonitor().logWithLevel(kAPMLogWarningMonitored, 34020, "Record has value of unexpected type");
      return std::nullopt;
    }
    names.push_back(name);
    values->push_back(value);
  }
  return upsertSQL(table, names);
}

// Joins each list with ", " and then replaces the last separator. For table "events" and columns
// {"id", "name"} this gives "INSERT OR REPLACE INTO events (id, name) VALUES (?, ?);". The text
// depends only on table and column names, never on values.
std::string APMSqliteStore::upsertSQL(std::string_view table, std::span<const std::string_view> columns) {
  std::string names, placeholders;
  for (const auto name : columns) {
    names += name;
    names += ", ";
    placeholders += "?, ";
  }
  return "INSERT OR REPLACE INTO " + std::string(table) + " (" + replaceLastTwo(names, ") VALUES (") +
         replaceLastTwo(placeholders, ");");
}

// Values arrive as typed APMBoundValue items instead of Values; an empty span is rejected before
// the database is touched.
bool APMSqliteStore::upsertBoundRow(std::string_view sql, std::span<const APMBoundValue> values, APMErrorOut error) {
  // upsertRecord's checks, then stepQueryOnce's statement, step and clean-up.
  if (!APMCheckSuccess(!values.empty(), error, 1, "Received empty record for upsert")) return false;
  if (!APMCheckSuccess(isOpen(), error, 2, "Upsert record failed. Database not open.")) return false;
  // Passing true for placeholders means a statement prepared here enters the cache under sql and
  // is reused by later calls with the same text.
  bool cached = false;
  sqlite3_stmt* statement = cachedOrPreparedStatement(sql, true, cached, error);
  if (!statement) return false;
  // As bindValues binds Values of these kinds, but from the caller's memory:
  // the step below and the clean-up after it (reset and clear) end every use
  // of it before the call returns.
  static const std::uint8_t kEmpty = 0;
  // Clearing first keeps values left from the statement's previous use out of any parameter this
  // call does not set.
  sqlite3_clear_bindings(statement);
  bool bound = true;
  // Items bind in span order to parameters 1, 2 and so on, since SQLite counts parameters from 1.
  int index = 1;
  for (const auto& value : values) {
    // A kind the switch does not handle keeps SQLITE_MISUSE and so counts as a binding failure.
    int rc = SQLITE_MISUSE;
    switch (value.kind) {
      case APMBoundValue::Kind::integer:
        rc = sqlite3_bind_int64(statement, index, value.integerValue);
        break;
      case APMBoundValue::Kind::real:
        rc = sqlite3_bind_double(statement, index, value.realValue);
        break;
      case APMBoundValue::Kind::text:
        // Never a null pointer, which would bind NULL.
        rc = sqlite3_bind_text(statement, index,
                               value.bytes.empty() ? "" : reinterpret_cast<const char*>(value.bytes.data()),
                               static_cast<int>(value.bytes.size()), SQLITE_STATIC);
        break;
      case APMBoundValue::Kind::blob:
        // A zero-length span still gets a non-null pointer, so SQLite stores an empty blob, not
        // NULL.
        rc = sqlite3_bind_blob(statement, index, value.bytes.empty() ? &kEmpty : value.bytes.data(),
                               static_cast<int>(value.bytes.size()), SQLITE_STATIC);
        break;
    }
    // Binding goes on past a failure so every index is tried; the row is rejected as a whole
    // afterwards.
    if (rc != SQLITE_OK) bound = false;
    ++index;
  }
  // A cached statement keeps its place in the cache with its bindings cleared for the next caller;
  // otherwise it is finalized.
  if (!bound) {
    setDatabaseError(error, "bind values");
    if (cached) {
      sqlite3_clear_bindings(statement);
    } else {
      sqlite3_finalize(statement);
    }
    return false;
  }
  const bool done = sqlite3_step(statement) == SQLITE_DONE;
  if (!done) setDatabaseError(error, "execute statement");
  // The statement is found in the cache under the same sql text, so it is reset and cleared rather
  // than finalized.
  cleanUpStatement(statement, sql);
  return done;
}

// Returns a statement prepared and bound for this call alone, never cached, which the caller owns
// and must step and finalize. The open check happens inside prepareSQL.
sqlite3_stmt* APMSqliteStore::upsertStatementForRecord(const APMRecord& record, std::string_view table,
                                                       APMErrorOut error) {
  if (!APMCheckSuccess(!table.empty(), error, 1, "Received empty table name for upsert")) return nullptr;
  if (!APMCheckSuccess(!record.empty(), error, 1, "Received empty record for upsert")) return nullptr;
  Array values;
  auto sql = upsertSQLForRecord(record, table, &values);
  return sql ? preparedStatement(*sql, values, error) : nullptr;
}

// Either a fully bound statement or nullptr: a bind failure finalizes the fresh statement before
// returning, so nothing is left to clean up.
sqlite3_stmt* APMSqliteStore::preparedStatement(std::string_view sql, const Array& values, APMErrorOut error) {
  sqlite3_stmt* statement = prepareSQL(sql, error);
  if (statement && !bindValues(values, statement, error)) {
    sqlite3_finalize(statement);
    return nullptr;
  }
  return statement;
}

// executeSQLStatement steps the one-use statement once and finalizes it whether or not the step
// succeeded.
bool APMSqliteStore::updateRecord(const APMRecord& record, std::string_view table, std::string_view column,
                                  const Value* value, APMErrorOut error) {
  sqlite3_stmt* statement = updateStatementForRecord(record, table, column, value, error);
  return statement && executeSQLStatement(statement, error);
}

sqlite3_stmt* APMSqliteStore::updateStatementForRecord(const APMRecord& record, std::string_view table,
                                                       std::string_view column, const Value* value,
                                                       APMErrorOut error) {
  if (!APMCheckSuccess(!record.empty(), error, 1, "Empty record for update")) return nullptr;
  if (!APMCheckSuccess(!table.empty(), error, 1, "Empty table name for update")) return nullptr;
  if (!APMCheckSuccess(!column.empty(), error, 1, "Empty column name for update")) return nullptr;
  if (!APMCheckNotNil(value, error, 1, "Nil column value for update")) return nullptr;
  if (!APMCheckSuccess(isOpen(), error, 2, "Update record failed. Database not open.")) return nullptr;
  // For record {a: 1, b: "x"}, table t, column id and value 7, this builds "UPDATE t SET a=?,b=?
  // WHERE id=?" with values [1, "x", 7].
  std::string assignments;
  Array values;
  for (const auto& [name, entry] : record) {
    if (!isSupportedKind(entry)) {
      storeMonitor().logWithLevel(kAPMLogWarningMonitored, 34021, "Record has value of unexpected type (update)");
      APMSetErrorWithoutContext(error, 1, "Failed to bind parameter of unexpected type to update statement");
      return nullptr;
    }
    assignments += name + "=?,";
    values.push_back(entry);
  }
  // Drops the trailing comma; the record was checked non-empty, so there is one to drop.
  assignments.pop_back();
  // Appended last because the WHERE placeholder is the last one in the statement.
  values.push_back(*value);
  return preparedStatement("UPDATE " + std::string(table) + " SET " + assignments + " WHERE " + std::string(column) + "=?",
                           values, error);
}

bool APMSqliteStore::increaseColumn(std::string_view column, std::int64_t amount, std::string_view table,
                                    std::string_view condition, const Array& parameterValues, APMErrorOut error) {
  if (!APMCheckSuccess(!table.empty(), error, 1, "Empty table name for increase column")) return false;
  if (!APMCheckSuccess(!column.empty(), error, 1, "Empty column name for increase column")) return false;
  if (!APMCheckSuccess(!condition.empty(), error, 1, "Empty condition for increase column")) return false;
  if (!APMCheckSuccess(isOpen(), error, 2, "Increase column failed. Database not open.")) return false;
  // columnInfoForTableWithName leaves out columns with no declared type, so such a column fails
  // the lookup below just as a missing one does.
  auto info = columnInfoForTableWithName(table, error);
  if (!info) return false;
  auto it = info->find(std::string(column));
  if (!APMCheckSuccess(it != info->end(), error, 1, "Invalid column or table name")) return false;
  if (!APMCheckSuccess(upper(it->second) == "INTEGER", error, 1, "Column type is not integer.")) return false;
  const std::string col(column);
  // The amount is written into the text: column hits, amount 3 and condition "id=?" give "UPDATE t
  // SET hits = hits + 3 WHERE id=?", and -2 gives "hits + -2". parameterValues fill the
  // condition's placeholders.
  const std::string query = "UPDATE " + std::string(table) + " SET " + col + " = " + col + " + " +
                            std::to_string(amount) + " WHERE " + std::string(condition);
  return stepQueryOnce(query, parameterValues, "increase records value", error);
}

bool APMSqliteStore::deleteRecordFromTableWithName(std::string_view table, std::string_view column,
                                                   const Value* value, APMErrorOut error) {
  if (!APMCheckSuccess(!table.empty(), error, 1, "Received empty table name for delete record")) return false;
  if (!APMCheckSuccess(!column.empty(), error, 1, "Received empty column for delete record")) return false;
  if (!APMCheckNotNil(value, error, 1, "Received nil value for delete record")) return false;
  if (!APMCheckSuccess(isOpen(), error, 2, "Delete record failed. Database not open.")) return false;
  // Prepared for this call only.
  sqlite3_stmt* statement =
      preparedStatement("DELETE FROM " + std::string(table) + " WHERE " + std::string(column) + "=?", {*value}, error);
  if (!statement) return false;
  const bool done = sqlite3_step(statement) == SQLITE_DONE;
  if (!done) setDatabaseError(error, "delete record");
  // Finalized here rather than passed to cleanUpStatement, since preparedStatement never puts it
  // in the cache.
  sqlite3_finalize(statement);
  return done;
}

std::optional<std::int64_t> APMSqliteStore::deleteRecordsFromTableWithName(std::string_view table,
                                                                           std::string_view condition,
                                                                           const Array& parameterValues,
                                                                           APMErrorOut error) {
  if (!APMCheckSuccess(!table.empty(), error, 1, "Received empty table name for delete record")) return std::nullopt;
  if (!APMCheckSuccess(!condition.empty(), error, 1, "Received empty condition for delete record")) return std::nullopt;
  if (!APMCheckSuccess(isOpen(), error, 2, "Delete records with condition failed. Database not open."))
    return std::nullopt;
  const std::string query = "DELETE FROM " + std::string(table) + " WHERE " + std::string(condition);
  if (!stepQueryOnce(query, parameterValues, "delete records with condition", error)) return std::nullopt;
  // sqlite3_changes counts the rows changed by the most recent completed INSERT, UPDATE or DELETE
  // on this connection, which is the DELETE just stepped.
  return sqlite3_changes(handle_);
}

bool APMSqliteStore::deleteAllRecordsFromTableWithName(std::string_view table, APMErrorOut error) {
  if (!APMCheckSuccess(!table.empty(), error, 1, "Received empty table name for delete all records")) return false;
  if (!APMCheckSuccess(isOpen(), error, 2, "Delete all records failed. Database not open.")) return false;
  // No WHERE and no placeholders, so this text is cached, one statement per table name.
  return stepQueryOnce("DELETE FROM " + std::string(table), {}, "delete all records", error);
}

// Gets a statement, cached or not, steps it once expecting SQLITE_DONE, and hands it to
// cleanUpStatement with the same query text. That call resets a cached statement and finalizes any
// other. A statement that yields a row counts as failure.
bool APMSqliteStore::stepQueryOnce(std::string_view query, const Array& parameterValues, std::string_view operation,
                                   APMErrorOut error) {
  sqlite3_stmt* statement = statementForQuery(query, parameterValues, error);
  if (!statement) return false;
  const bool done = sqlite3_step(statement) == SQLITE_DONE;
  if (!done) setDatabaseError(error, operation);
  cleanUpStatement(statement, query);
  return done;
}

// MARK: Queries

std::optional<std::vector<APMRecord>> APMSqliteStore::recordsForQuery(std::string_view query,
                                                                      const Array& parameterValues,
                                                                      APMErrorOut error) {
  // A filter that accepts every row, so the whole result is returned.
  return recordsForQuery(query, parameterValues, error, [](std::size_t, const APMRecord&) { return true; });
}

std::optional<std::vector<APMRecord>> APMSqliteStore::recordsForQuery(std::string_view query,
                                                                      const Array& parameterValues,
                                                                      APMErrorOut error,
                                                                      const APMRecordFilter& filter) {
  if (!APMCheckSuccess(!query.empty(), error, 1, "Received empty query for records for query")) return std::nullopt;
  if (!APMCheckNotNil(filter, error, 1, "Received empty filter for selecting records")) return std::nullopt;
  if (!APMCheckSuccess(isOpen(), error, 2, "Query records failed. Database not open.")) return std::nullopt;
  if (!APMCheckSuccess(startsWithSelect(query), error, 1, "Received invalid select query")) return std::nullopt;
  sqlite3_stmt* statement = statementForQuery(query, parameterValues, error);
  if (!statement) return std::nullopt;
  std::vector<APMRecord> rows;
  std::size_t read = 0;
  int rc;
  // The column names, taken once the first row is there.
  std::vector<std::optional<std::string>> names;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    ++read;
    // Names are read once, on the first row, since every row of one statement has the same
    // columns. A result with no rows never reads them.
    if (read == 1) {
      const int count = sqlite3_column_count(statement);
      names.reserve(static_cast<std::size_t>(std::max(count, 0)));
      for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(statement, i);
        names.push_back(name ? std::optional<std::string>(name) : std::nullopt);
      }
    }
    APMRecord row;
    row.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      // A column without a name is skipped in every row, with a log each time.
      if (!names[i]) {
        storeMonitor().logWithLevel(kAPMLogWarningMonitored, 34003, "Failed to get column name");
        continue;
      }
      auto value = valueAtColumn(static_cast<int>(i), statement);
      // valueAtColumn gives nullopt only for an unreadable text or blob or an unknown type; SQL
      // NULL comes back as a null Value and is stored.
      if (!value) {
        storeMonitor().logWithLevel(kAPMLogWarningMonitored, 34004, "Value is nil for column", Value(*names[i]));
        continue;
      }
      row.set(*names[i], std::move(*value));
    }
    // The filter sees the index the row would take and the row itself. Returning false discards
    // that row and stops reading. rc is set to SQLITE_DONE, so the early stop counts as success
    // with the rows kept so far.
    if (!filter(rows.size(), row)) {
      rc = SQLITE_DONE;
      break;
    }
    rows.push_back(std::move(row));
  }
  // A read that ends in a failure (a damaged page, say) is not a short result.
  const bool failed = rc != SQLITE_DONE;
  if (failed) setDatabaseError(error, "execute statement");
  // Fires when at least one row was read and none kept, for example when the filter rejects the
  // very first row.
  if (read > 0 && rows.empty()) storeMonitor().logWithLevel(kAPMLogWarningMonitored, 34005, "Database contains records that were all filtered out");
  cleanUpStatement(statement, query);
  // Cleanup happens first in both cases, so a cached statement is reset even when an error is
  // returned.
  if (failed) return std::nullopt;
  return rows;
}

std::optional<Value> APMSqliteStore::numberForQuery(std::string_view query, const Array& parameterValues,
                                                    APMErrorOut error) {
  if (!APMCheckSuccess(!query.empty(), error, 1, "Received empty query to get numeric result")) return std::nullopt;
  if (!APMCheckSuccess(isOpen(), error, 2, "Query numeric result failed. Database not open.")) return std::nullopt;
  sqlite3_stmt* statement = statementForQuery(query, parameterValues, error);
  if (!statement) return std::nullopt;
  std::optional<Value> result;
  // No row at all, from an empty result or a failed step, sets a database error and yields
  // nullopt.
  if (sqlite3_step(statement) != SQLITE_ROW) {
    setDatabaseError(error, "query numeric result");
  } else if (auto value = valueAtColumn(0, statement); value && (value->is_integer() || value->is_real())) {
    result = std::move(*value);
  } else if (!value || !value->is_null()) {
    // Reached for text, blob or an unreadable value. A NULL first column, as SUM gives over no
    // rows, skips this and yields nullopt with no error set.
    APMSetErrorWithoutContext(error, 1, "Found result that was not numeric");
  }
  cleanUpStatement(statement, query);
  return result;
}

}  // namespace analytics
