// APMSqliteStore's tables: made from column descriptions, validated and
// migrated (added columns, changed types through a copy in a transaction),
// dropped, renamed and described.
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "analytics/store/sqlite_store.h"
#include "analytics/store/sqlite_store_internal.h"

namespace analytics {

namespace fd = platform::foundation;
using fd::Array;
using fd::Value;
using sqlite_store_internal::replaceLastTwo;

namespace {

// "INTEGER NOT NULL" gives "INTEGER"; a type with no space comes back whole, and an empty one
// stays empty.
std::string firstWord(const std::string& text) { return text.substr(0, text.find(' ')); }

}  // namespace

// Builds a CREATE statement and one ALTER per add-on column, then hands both over. With elementary
// {{"id", "INTEGER NOT NULL"}, {"PRIMARY KEY", "(id)"}} and table t, create is "CREATE TABLE IF
// NOT EXISTS t ( id INTEGER NOT NULL, PRIMARY KEY (id));".
bool APMSqliteStore::ensureTableWithName(std::string_view table, const APMColumnInfo& elementary,
                                         const APMColumnInfo& addOn, APMErrorOut error) {
  if (!APMCheckSuccess(!table.empty(), error, 1, "Received empty table name for ensure table")) return false;
  if (!APMCheckSuccess(!elementary.empty(), error, 1, "Received empty elementary column info for ensure table"))
    return false;
  std::string create = "CREATE TABLE IF NOT EXISTS " + std::string(table) + " ( ";
  std::vector<std::string> required;
  for (const auto& [name, type] : elementary) {
    create += name + " " + type + ", ";
    // A PRIMARY KEY entry is a table constraint, not a column, so it is kept out of the required
    // names.
    if (name != "PRIMARY KEY") required.push_back(name);
  }
  create = replaceLastTwo(std::move(create), ");");
  std::vector<std::pair<std::string, std::string>> alters;
  for (const auto& [name, type] : addOn) {
    // Each ALTER is paired with its column name, so validation runs it only when that column is
    // missing.
    alters.emplace_back(name, "ALTER TABLE " + std::string(table) + " ADD COLUMN " + name + " " + type);
  }
  return ensureTableWithName(table, create, required, alters, error);
}

bool APMSqliteStore::ensureTableWithName(std::string_view table, std::string_view createSQL,
                                         const std::vector<std::string>& requiredColumnNames,
                                         const std::vector<std::pair<std::string, std::string>>& addOnColumns,
                                         APMErrorOut error) {
  if (!APMCheckSuccess(!table.empty(), error, 1, "Received empty table name for ensure table")) return false;
  if (!APMCheckSuccess(!requiredColumnNames.empty(), error, 1, "Received no table columns for ensure table"))
    return false;
  if (!APMCheckSuccess(!createSQL.empty(), error, 1, "Received empty create statement for ensure table")) return false;
  if (!APMCheckSuccess(isOpen(), error, 2, "Ensure table failed. Database not open.")) return false;
  auto exists = tableExists(table, error);
  if (!exists) return false;
  // An existing table is not recreated; only validation below can change it, by adding columns.
  if (!*exists && !executeSQL(createSQL, error)) return false;
  auto valid = validateTableWithName(table, requiredColumnNames, addOnColumns, error);
  // A validation error (nullopt) counts as failure.
  return valid.value_or(false);
}

// Returns true when the table has every required column and no unknown NOT NULL column, adding
// missing add-on columns on the way. For columns a, b, c with required {a} and add-ons {b, d}, d
// is added and c is left as an extra. If c is NOT NULL, the result is false.
std::optional<bool> APMSqliteStore::validateTableWithName(
    std::string_view table, const std::vector<std::string>& requiredColumnNames,
    const std::vector<std::pair<std::string, std::string>>& addOnColumns, APMErrorOut error) {
  if (!APMCheckSuccess(!table.empty(), error, 1, "Received empty table name for validate table")) return std::nullopt;
  if (!APMCheckSuccess(!requiredColumnNames.empty(), error, 1, "Received no table columns for validate table"))
    return std::nullopt;
  if (!APMCheckSuccess(isOpen(), error, 2, "Validate table failed. Database not open.")) return std::nullopt;
  auto columns = columnsForTableWithName(table, error);
  if (!columns || columns->empty()) return std::nullopt;
  std::set<std::string> extra(columns->begin(), columns->end());
  for (const auto& name : requiredColumnNames) {
    // Checked before any add-on column is added, so a table missing a required column is left
    // unchanged.
    if (!APMCheckSuccess(extra.contains(name), error, 2, "Table is missing required columns")) return false;
  }
  for (const auto& name : requiredColumnNames) extra.erase(name);
  for (const auto& [name, alter] : addOnColumns) {
    // An add-on already present is only removed from the extras; its declared type is not compared
    // here.
    if (extra.erase(name) > 0) continue;
    if (!executeSQL(alter, error)) return false;
  }
  if (extra.empty()) return true;
  auto info = tableInfo(table, error);
  if (!info) return false;
  // Unknown columns are accepted unless declared NOT NULL.
  const bool unknownNotNull = std::any_of(info->begin(), info->end(), [&extra](const TableColumn& column) {
    return column.notNull && extra.contains(column.name);
  });
  return APMCheckSuccess(!unknownNotNull, error, 2, "Table contains unknown non-optional columns");
}

bool APMSqliteStore::ensureSchemaOfTableWithName(std::string_view table, const APMColumnInfo& elementary,
                                                 const APMColumnInfo& addOn, APMErrorOut error) {
  if (!APMCheckSuccess(!table.empty(), error, 1, "Received empty table name for ensure table schema")) return false;
  if (!APMCheckSuccess(!elementary.empty(), error, 1, "Received empty column info for ensure table schema"))
    return false;
  auto existing = columnInfoForTableWithName(table, error);
  if (!existing) return false;
  // An empty map means the table is missing or none of its columns has a declared type.
  if (!APMCheckSuccess(!existing->empty(), error, 2, "Table does not exist for ensure table schema")) return false;
  std::map<std::string, std::string> expected;
  for (const auto& [name, type] : elementary) {
    if (name == "PRIMARY KEY" || name.empty() || firstWord(type).empty()) continue;
    expected[name] = firstWord(type);
  }
  for (const auto& [name, type] : addOn) {
    if (!name.empty() && !type.empty()) expected[name] = type;
  }
  // Any difference, including an extra column in the table or a column missing from it, leads to
  // the rebuild below.
  if (expected == *existing) return true;

  const std::string old = std::string(table) + "_old";
  std::optional<fd::Error> stepError;
  // Rename, create, copy and drop all run inside one transaction, so a failed step rolls the whole
  // set back and the original table stays under its name. The steps write into stepError, since
  // performTransaction returns only a bool.
  const bool migrated = performTransaction([&] {
    return renameTable(table, old, &stepError) && ensureTableWithName(table, elementary, addOn, &stepError) &&
           copyContentsFromTable(old, table, &stepError) && dropTableWithName(old, &stepError);
  });
  // stepError is copied out only on failure and only if a step set it.
  if (!migrated && error && stepError) *error = stepError;
  return migrated;
}

// Ensures the table, then applies modify as type overrides and runs the schema migration. For
// modify {{"count", "REAL"}}, a column count declared "INTEGER" is expected as REAL, and the table
// is rebuilt if its declared type differs.
bool APMSqliteStore::ensureTableWithName(std::string_view table, const APMColumnInfo& elementary,
                                         const APMColumnInfo& addOn, const APMModifyColumnInfo& modify,
                                         APMErrorOut error) {
  if (!ensureTableWithName(table, elementary, addOn, error)) return false;
  if (modify.empty()) return true;
  auto rewrite = [&](const APMColumnInfo& info) {
    APMColumnInfo result;
    for (const auto& column : info) {
      const auto& name = column.first;
      // The PRIMARY KEY entry is not carried into the rewritten lists.
      if (name == "PRIMARY KEY") continue;
      auto it = std::find_if(modify.begin(), modify.end(), [&](const auto& entry) { return entry.first == name; });
      // Modify entries that name no listed column have no effect.
      result.emplace_back(name, it != modify.end() ? it->second : column.second);
    }
    return result;
  };
  return ensureSchemaOfTableWithName(table, rewrite(elementary), rewrite(addOn), error);
}

bool APMSqliteStore::dropTableWithName(std::string_view table, APMErrorOut error) {
  if (!APMCheckSuccess(!table.empty(), error, 1, "Received empty table name for drop table")) return false;
  return executeSQL("DROP TABLE " + std::string(table), error);
}

bool APMSqliteStore::renameTable(std::string_view oldName, std::string_view newName, APMErrorOut error) {
  if (!APMCheckSuccess(!oldName.empty(), error, 1, "Received empty old name for rename table")) return false;
  if (!APMCheckSuccess(!newName.empty(), error, 1, "Received empty new name for rename table")) return false;
  // The same name is rejected before SQLite sees it.
  if (!APMCheckSuccess(oldName != newName, error, 1, "Received duplicate name for rename table")) return false;
  return executeSQL("ALTER TABLE " + std::string(oldName) + " RENAME TO " + std::string(newName), error);
}

bool APMSqliteStore::copyContentsFromTable(std::string_view source, std::string_view destination, APMErrorOut error) {
  if (!APMCheckSuccess(!source.empty(), error, 1, "Received empty source name for copy table")) return false;
  if (!APMCheckSuccess(!destination.empty(), error, 1, "Received empty destination name for copy table")) return false;
  if (!APMCheckSuccess(source != destination, error, 1, "Received duplicate name for copy table")) return false;
  auto from = columnsForTableWithName(source, error);
  auto to = columnsForTableWithName(destination, error);
  if (!from || !to) return false;
  // By name, not by position: the two tables may order their columns differently.
  std::string names;
  // Takes, in the destination's order, the destination columns that also exist in the source.
  // Source a, b, c and destination c, a, d give "c, a", and d gets its default.
  for (const auto& column : *to) {
    if (std::find(from->begin(), from->end(), column) != from->end()) names += column + ", ";
  }
  if (!APMCheckSuccess(!names.empty(), error, 2, "Tables have no common columns for copy table")) return false;
  // Removes the trailing ", "; names is non-empty here.
  names.resize(names.size() - 2);
  return executeSQL("INSERT INTO " + std::string(destination) + " (" + names + ") SELECT " + names + " FROM " +
                        std::string(source),
                    error);
}

std::optional<bool> APMSqliteStore::tableExists(std::string_view table, APMErrorOut error) {
  if (!APMCheckSuccess(!table.empty(), error, 1, "Received empty table name for table exists")) return std::nullopt;
  if (!APMCheckSuccess(isOpen(), error, 2, "Table exists failed. Database not open.")) return std::nullopt;
  // The table name is bound, not written into the text, so this one statement text is cached and
  // reused for every table.
  constexpr std::string_view kQuery = "SELECT name FROM sqlite_master WHERE type='table' AND name=?";
  sqlite3_stmt* statement = statementForQuery(kQuery, Array{Value(table)}, error);
  if (!statement) return std::nullopt;
  // A failed step reads as "does not exist", without an error.
  const bool exists = sqlite3_step(statement) == SQLITE_ROW;
  cleanUpStatement(statement, kQuery);
  return exists;
}

std::optional<std::int64_t> APMSqliteStore::rowCountForTableWithName(std::string_view table, APMErrorOut error) {
  return rowCountForTableWithName(table, {}, nullptr, error);
}

std::optional<std::int64_t> APMSqliteStore::rowCountForTableWithName(std::string_view table, std::string_view column,
                                                                     const Value* value, APMErrorOut error) {
  if (!APMCheckSuccess(!table.empty(), error, 1, "Received empty table name for row count")) return std::nullopt;
  if (!APMCheckSuccess(isOpen(), error, 2, "Row count failed. Database not open.")) return std::nullopt;
  std::string query = "SELECT count(1) FROM " + std::string(table);
  Array parameters;
  // The WHERE is added only when both a column and a value are given; otherwise every row is
  // counted.
  if (!column.empty() && value) {
    query += " WHERE " + std::string(column) + "=?";
    parameters.push_back(*value);
  }
  auto count = numberForQuery(query, parameters, error);
  if (!count) return std::nullopt;
  return count->as_int();
}

std::optional<std::vector<std::string>> APMSqliteStore::columnsForTableWithName(std::string_view table,
                                                                                APMErrorOut error) {
  if (!APMCheckSuccess(!table.empty(), error, 1, "Received empty table name for get columns")) return std::nullopt;
  if (!APMCheckSuccess(isOpen(), error, 2, "Get table columns failed. Database not open.")) return std::nullopt;
  auto info = tableInfo(table, error);
  if (!info) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& column : *info) names.push_back(column.name);
  return names;
}

std::optional<std::map<std::string, std::string>> APMSqliteStore::columnInfoForTableWithName(std::string_view table,
                                                                                             APMErrorOut error) {
  if (!APMCheckSuccess(!table.empty(), error, 1, "Received empty table name for column info")) return std::nullopt;
  if (!APMCheckSuccess(isOpen(), error, 2, "Get table column info failed. Database not open.")) return std::nullopt;
  auto columns = tableInfo(table, error);
  if (!columns) return std::nullopt;
  std::map<std::string, std::string> info;
  for (const auto& column : *columns) {
    // Columns with an empty declared type are left out of the map. A missing table gives an empty
    // map, not nullopt.
    if (!column.type.empty()) info[column.name] = column.type;
  }
  return info;
}

std::optional<std::vector<APMSqliteStore::TableColumn>> APMSqliteStore::tableInfo(std::string_view table,
                                                                                  APMErrorOut error) {
  const std::string query = "PRAGMA table_info(" + std::string(table) + ")";
  sqlite3_stmt* statement = statementForQuery(query, error);
  if (!statement) return std::nullopt;
  std::vector<TableColumn> columns;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
    const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(statement, 2));
    // Rows with no name are skipped; a null type becomes "".
    if (!name || !*name) continue;
    columns.push_back({name, type ? type : "", sqlite3_column_int(statement, 3) != 0});
  }
  cleanUpStatement(statement, query);
  return columns;
}

}  // namespace analytics
