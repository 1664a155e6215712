// APMSqliteStore against real SQLite files: open and replacement, tables and
// migration, records, queries, the statement cache, transactions and errors.
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/analytics/store/store_support.h"

namespace analytics_test {
namespace {

namespace fd = platform::foundation;
namespace os = platform::os;
using analytics::APMColumnInfo;
using analytics::APMRecord;
using analytics::APMSqliteStore;
using fd::Array;
using fd::Value;

// "<prefix><free-space class>" where the class is -1 or a small whole number.
bool isContext(const std::string& context, const std::string& prefix) {
  // The prefix counts only at position 0, since rfind from 0 cannot match elsewhere. The tail must
  // then be "-1" or one to three digits. For example, "prepare statement,1,A,42" with prefix
  // "prepare statement,1,A," leaves "42" and passes, while the bare prefix leaves an empty tail
  // and fails.
  if (context.rfind(prefix, 0) != 0) return false;
  const std::string tail = context.substr(prefix.size());
  return tail == "-1" || (!tail.empty() && tail.size() <= 3 && tail.find_first_not_of("0123456789") == std::string::npos);
}

class AnalyticsSqliteStoreTest : public StoreDeviceTest {
 protected:
  // Each call builds a new store on a file in the test folder, so calling it again with the same
  // name reopens the same file.
  std::unique_ptr<APMSqliteStore> open(const std::string& name = "db.sql") {
    return APMSqliteStore::initWithDatabasePath(path(name).string());
  }
  // A store with table t(k TEXT key, v BLOB, n INTEGER).
  std::unique_ptr<APMSqliteStore> openWithTable() {
    // EXPECT is used here because ASSERT cannot return a value. A null store is handed back so
    // that the caller's ASSERT_TRUE stops the test.
    auto store = open();
    EXPECT_TRUE(store);
    if (!store) return store;
    std::optional<fd::Error> error;
    // k and v are passed as the required columns and n as the optional one. The error is not
    // returned; a failure shows through the EXPECT alone.
    EXPECT_TRUE(store->ensureTableWithName("t", APMColumnInfo{{"k", "TEXT NOT NULL PRIMARY KEY"}, {"v", "BLOB"}},
                                           APMColumnInfo{{"n", "INTEGER"}}, &error));
    return store;
  }
};

TEST_F(AnalyticsSqliteStoreTest, NewFileGetsParentsBackupFlagAndPassesIntegrity) {
  // The parent folders a/b do not exist yet, so opening has to create them before it creates the
  // file.
  auto store = open("a/b/new.sql");
  ASSERT_TRUE(store);
  EXPECT_NE(store->sqliteHandle(), nullptr);
  EXPECT_TRUE(std::filesystem::exists(path("a/b/new.sql")));
  EXPECT_TRUE(os::FileManager::shared().is_excluded_from_backup(path("a/b/new.sql")).value());
  std::optional<fd::Error> error;
  EXPECT_TRUE(store->validateDatabaseWithError(&error));

  // An empty path yields no store and records monitor code 34000.
  EXPECT_EQ(APMSqliteStore::initWithDatabasePath(""), nullptr);
  EXPECT_TRUE(hasCode(recorder_, 34000));
}

TEST_F(AnalyticsSqliteStoreTest, DamagedFileWithStaleJournalIsReplacedOnceAndImmutableMarkCleared) {
  makeFolder();
  {
    // Bytes of 'x' do not form a valid SQLite file, and the journal beside it is stale. The store
    // has to replace the file without replaying the journal onto the new one.
    std::ofstream(path("db.sql")) << std::string(4096, 'x');
    std::ofstream(path("db.sql-journal")) << std::string(1024, 'j');
  }
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_FALSE(std::filesystem::exists(path("db.sql-journal")));
  std::optional<fd::Error> error;
  // sqlite_master has no rows, so the schema is empty: the damaged content is gone rather than
  // recovered.
  EXPECT_EQ(store->rowCountForTableWithName("sqlite_master", &error), 0);
  // The store is closed before the flag is set, so the next open goes through the whole open path
  // again.
  store.reset();

  auto& fm = os::FileManager::shared();
  auto attributes = fm.attributes(path("db.sql")).value();
  // The attributes are read back first, so only the immutable flag changes.
  attributes.immutable = true;
  ASSERT_TRUE(fm.set_attributes(path("db.sql"), attributes).has_value());
  store = open();
  ASSERT_TRUE(store);
  EXPECT_FALSE(fm.attributes(path("db.sql")).value().immutable);

  // Deletion clears the mark first, and takes the journals along.
  attributes.immutable = true;
  ASSERT_TRUE(fm.set_attributes(path("db.sql"), attributes).has_value());
  { std::ofstream(path("db.sql-wal")) << "w"; }
  EXPECT_TRUE(store->closeAndDeleteDatabase());
  EXPECT_FALSE(std::filesystem::exists(path("db.sql")));
  EXPECT_FALSE(std::filesystem::exists(path("db.sql-wal")));
  // After the deletion the store holds no sqlite handle.
  EXPECT_EQ(store->sqliteHandle(), nullptr);
}

TEST_F(AnalyticsSqliteStoreTest, ValidationOfExistingTables) {
  struct Case {
    const char* create;
    bool valid;
    const char* message;
  };
  // Each case is a schema created before the store opens, with the result ensureTableWithName
  // should give. Extra nullable columns are accepted and extra NOT NULL ones are refused. A
  // missing required column fails, while the optional column n may be absent.
  const Case cases[] = {
      {"CREATE TABLE t (k TEXT NOT NULL PRIMARY KEY, v BLOB)", true, nullptr},
      {"CREATE TABLE t (k TEXT NOT NULL PRIMARY KEY, v BLOB, n INTEGER, extra TEXT)", true, nullptr},
      {"CREATE TABLE t (k TEXT NOT NULL PRIMARY KEY)", false, "Table is missing required columns"},
      {"CREATE TABLE t (k TEXT NOT NULL PRIMARY KEY, v BLOB, extra TEXT NOT NULL)", false,
       "Table contains unknown non-optional columns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.create);
    // Every case starts from an empty folder, so no table from the previous case remains.
    std::filesystem::remove_all(folder_);
    makeFolder();
    {
      // The raw connection closes at the end of the block, before the store opens the file.
      RawSqlite raw(path("db.sql"));
      raw.exec(c.create);
    }
    auto store = open();
    ASSERT_TRUE(store);
    std::optional<fd::Error> error;
    EXPECT_EQ(store->ensureTableWithName("t", APMColumnInfo{{"k", "TEXT NOT NULL PRIMARY KEY"}, {"v", "BLOB"}},
                                         APMColumnInfo{{"n", "INTEGER"}}, &error),
              c.valid);
    if (c.message) {
      ASSERT_TRUE(error);
      // Both validation failures use code 2.
      EXPECT_EQ(error->code, 2);
      EXPECT_EQ(error->localized_description(), c.message);
    } else {
      // In the accepted cases n is present afterwards, whether it already existed or had to be
      // added.
      auto columns = store->columnsForTableWithName("t", &error).value();
      EXPECT_NE(std::find(columns.begin(), columns.end(), "n"), columns.end());
    }
  }
}

TEST_F(AnalyticsSqliteStoreTest, TypeChangeRebuildsByColumnNameOnceAndKeepsValues) {
  makeFolder();
  {
    RawSqlite raw(path("db.sql"));
    // Another column order than the descriptions, and an extra nullable column between.
    raw.exec("CREATE TABLE r (data BLOB NOT NULL, note TEXT, ts INTEGER NOT NULL, name TEXT NOT NULL)");
    raw.exec("INSERT INTO r VALUES (x'0102', 'n', 17, 'a'), (x'03', NULL, 18, 'b')");
  }
  // The descriptions list the columns as name, ts, data, while the file has data, note, ts, name.
  // Copying by position would put values into the wrong columns.
  const APMColumnInfo elementary{{"name", "TEXT NOT NULL"}, {"ts", "INTEGER NOT NULL"}, {"data", "BLOB NOT NULL"}};
  const APMColumnInfo addOn{{"flag", "INTEGER"}};
  auto store = open();
  ASSERT_TRUE(store);
  std::optional<fd::Error> error;
  // The fourth argument asks for ts as REAL NOT NULL, which differs from the existing INTEGER, so
  // the table is rebuilt. The values are carried over by name, and ts 17 reads back as 17.0. The
  // note column appears in neither description and is gone afterwards, while flag is added as
  // NULL.
  ASSERT_TRUE(store->ensureTableWithName("r", elementary, addOn, {{"ts", "REAL NOT NULL"}}, &error))
      << (error ? error->description() : "");
  auto info = store->columnInfoForTableWithName("r", &error).value();
  // The column info maps each name to its bare type, without constraints such as NOT NULL.
  EXPECT_EQ(info, (std::map<std::string, std::string>{{"name", "TEXT"}, {"ts", "REAL"}, {"data", "BLOB"},
                                                      {"flag", "INTEGER"}}));
  auto rows = store->recordsForQuery("SELECT rowid, * FROM r ORDER BY rowid", {}, &error).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].get("name"), Value("a"));
  EXPECT_EQ(rows[0].get("ts"), Value(17.0));
  EXPECT_EQ(rows[0].get("data"), Value(fd::Bytes{1, 2}));
  EXPECT_TRUE(rows[0].get("flag").is_null());
  EXPECT_EQ(rows[1].get("name"), Value("b"));
  // No table named r_old is left behind after the rebuild.
  EXPECT_FALSE(store->tableExists("r_old", &error).value());

  // Types now match: a second ensure rebuilds nothing (the rowids stay).
  store->executeSQL("DELETE FROM r WHERE name = 'a'", &error);
  ASSERT_TRUE(store->ensureTableWithName("r", elementary, addOn, {{"ts", "REAL NOT NULL"}}, &error));
  rows = store->recordsForQuery("SELECT rowid FROM r", {}, &error).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get("rowid"), Value(2));
}

TEST_F(AnalyticsSqliteStoreTest, TableOperationArgumentChecks) {
  auto store = openWithTable();
  ASSERT_TRUE(store);
  struct Case {
    // Each case calls one operation with a bad argument. The call must report failure and fill the
    // error with the given code and message.
    std::function<bool(APMSqliteStore&, analytics::APMErrorOut)> call;
    std::int64_t code;
    const char* message;
  };
  // These checks run before any SQL executes. A select must start with SELECT, so a leading space
  // or a WITH clause is refused. A null key value cannot update. Only an integer column can be
  // increased, and an unknown column is refused. A "?" with no parameters, two statements, or a
  // text result for a number query all fail.
  const Case cases[] = {
      {[](auto& s, auto e) { return s.renameTable("t", "t", e); }, 1, "Received duplicate name for rename table"},
      {[](auto& s, auto e) { return s.copyContentsFromTable("t", "t", e); }, 1,
       "Received duplicate name for copy table"},
      {[](auto& s, auto e) { return s.dropTableWithName("", e); }, 1, "Received empty table name for drop table"},
      {[](auto& s, auto e) { return s.upsertRecord({}, "t", e); }, 1, "Received empty record for upsert"},
      {[](auto& s, auto e) { return s.updateRecord({{"v", Value(1)}}, "t", "k", nullptr, e); }, 1,
       "Nil column value for update"},
      {[](auto& s, auto e) { return s.increaseColumn("k", 1, "t", "k = ?", Array{Value("a")}, e); }, 1,
       "Column type is not integer."},
      {[](auto& s, auto e) { return s.increaseColumn("zz", 1, "t", "k = ?", Array{Value("a")}, e); }, 1,
       "Invalid column or table name"},
      {[](auto& s, auto e) { return s.recordsForQuery(" select * FROM t", {}, e).has_value(); }, 1,
       "Received invalid select query"},
      {[](auto& s, auto e) { return s.recordsForQuery("WITH x AS (SELECT 1) SELECT * FROM x", {}, e).has_value(); },
       1, "Received invalid select query"},
      {[](auto& s, auto e) { return s.recordsForQuery("SELECT * FROM t WHERE k = ?", {}, e).has_value(); }, 1,
       "Received empty parameters"},
      {[](auto& s, auto e) { return s.prepareSQL("SELECT 1; SELECT 2", e) != nullptr; }, 1,
       "Query contained more than one SQL statement."},
      {[](auto& s, auto e) { return s.numberForQuery("SELECT 'x'", {}, e).has_value(); }, 1,
       "Found result that was not numeric"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::optional<fd::Error> error;
    EXPECT_FALSE(c.call(*store, &error));
    ASSERT_TRUE(error);
    // Every argument failure carries the store's own error domain.
    EXPECT_EQ(error->domain, "com.dozada.ruv.measurement.ErrorDomain");
    EXPECT_EQ(error->code, c.code);
    EXPECT_EQ(error->localized_description(), c.message);
  }
  std::optional<fd::Error> error;
  // The mixed-case "Select" is accepted, so the prefix check ignores case.
  EXPECT_TRUE(store->recordsForQuery("Select * FROM t", {}, &error).has_value());
  EXPECT_TRUE(store->recordsForQuery("SELECT * FROM t", {}, &error).has_value());

  // Once the database is closed, operations fail instead of running. The row count returns nothing
  // with code 2, and a transaction returns false and records 34007.
  store->closeDatabase();
  EXPECT_FALSE(store->rowCountForTableWithName("t", &error));
  EXPECT_EQ(error->code, 2);
  EXPECT_EQ(error->localized_description(), "Row count failed. Database not open.");
  EXPECT_FALSE(store->performTransaction([] { return true; }));
  EXPECT_TRUE(hasCode(recorder_, 34007));
}

TEST_F(AnalyticsSqliteStoreTest, RecordsKeepTheirKindsAndChangeAsAsked) {
  auto store = openWithTable();
  ASSERT_TRUE(store);
  std::optional<fd::Error> error;
  // Column v receives an integer, a real, a text and a blob in turn, and each must read back as
  // the same kind.
  ASSERT_TRUE(store->upsertRecord({{"k", Value("i")}, {"v", Value(7)}, {"n", Value(1)}}, "t", &error));
  ASSERT_TRUE(store->upsertRecord({{"k", Value("d")}, {"v", Value(7.5)}}, "t", &error));
  ASSERT_TRUE(store->upsertRecord({{"k", Value("s")}, {"v", Value("text")}}, "t", &error));
  ASSERT_TRUE(store->upsertRecord({{"k", Value("b")}, {"v", Value(fd::Bytes{9})}, {"n", Value()}}, "t", &error));
  // A zero-length blob reads as absent.
  ASSERT_TRUE(store->upsertRecord({{"k", Value("e")}, {"v", Value(fd::Bytes{})}}, "t", &error));
  // A value of another kind builds no statement and sets no error.
  std::optional<fd::Error> none;
  // An array has no SQL binding. The upsert returns false, leaves the error unset and records
  // 34020.
  EXPECT_FALSE(store->upsertRecord({{"k", Value("x")}, {"v", Value(fd::Array{})}}, "t", &none));
  EXPECT_FALSE(none);
  EXPECT_TRUE(hasCode(recorder_, 34020));

  // Ordered by k, the rows are b, d, e, i, s. So index 0 is the blob {9}, index 1 is 7.5, index 2
  // is the empty blob (absent, recorded as 34004), index 3 is the integer 7 and index 4 is "text".
  auto rows = store->recordsForQuery("SELECT k, v FROM t ORDER BY k", {}, &error).value();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].get("v"), Value(fd::Bytes{9}));
  EXPECT_TRUE(rows[1].get("v").is_real());
  EXPECT_FALSE(rows[2].contains("v"));
  EXPECT_TRUE(hasCode(recorder_, 34004));
  EXPECT_TRUE(rows[3].get("v").is_integer());
  EXPECT_EQ(rows[4].get("v"), Value("text"));

  // Update changes only the record's columns; increase adds in place.
  ASSERT_TRUE(store->updateRecord({{"v", Value("new")}}, "t", "k", &rows[3].get("k"), &error));
  ASSERT_TRUE(store->increaseColumn("n", 41, "t", "k = ?", Array{Value("i")}, &error));
  auto i = store->recordsForQuery("SELECT * FROM t WHERE k = ?", Array{Value("i")}, &error).value();
  EXPECT_EQ(i[0].get("v"), Value("new"));
  EXPECT_EQ(i[0].get("n"), Value(42));

  EXPECT_TRUE(store->deleteRecordFromTableWithName("t", "k", &i[0].get("k"), &error));
  // The return value is the number of rows deleted: d and s give 2, leaving b and e.
  EXPECT_EQ(store->deleteRecordsFromTableWithName("t", "k IN (?, ?)", Array{Value("d"), Value("s")}, &error), 2);
  EXPECT_EQ(store->rowCountForTableWithName("t", &error), 2);
  EXPECT_TRUE(store->deleteAllRecordsFromTableWithName("t", &error));
  EXPECT_EQ(store->rowCountForTableWithName("t", &error), 0);
}

TEST_F(AnalyticsSqliteStoreTest, StatementCacheKeepsPlaceholderAndUnconditionedStatements) {
  auto store = openWithTable();
  ASSERT_TRUE(store);
  std::optional<fd::Error> error;
  // The baseline is taken after openWithTable, because opening may already have cached statements.
  const auto before = store->cachedStatementCount();
  // A WHERE clause with a literal value and no placeholder is not cached, so the count stays the
  // same.
  EXPECT_EQ(store->numberForQuery("SELECT count(1) FROM t WHERE n = 1", {}, &error), Value(0));
  EXPECT_EQ(store->cachedStatementCount(), before);
  // This query has no WHERE clause and is cached, giving one more entry.
  EXPECT_FALSE(store->numberForQuery("SELECT MAX(n) FROM t", {}, &error));
  EXPECT_FALSE(error);  // MAX over nothing is NULL: no number, no error
  EXPECT_EQ(store->cachedStatementCount(), before + 1);
  // A statement with a placeholder is cached, giving a second new entry.
  EXPECT_EQ(store->deleteRecordsFromTableWithName("t", "rowid <= ?", Array{Value(5)}, &error), 0);
  EXPECT_EQ(store->cachedStatementCount(), before + 2);
  // Reused: same text, no new entry, fresh bindings each time.
  for (int i = 0; i < 3; ++i) {
    // The upsert text is the same on every pass, so it takes one entry only. Each delete returns
    // 1, the single row just inserted, so earlier bindings do not carry over into the reused
    // statement.
    ASSERT_TRUE(store->upsertRecord({{"k", Value(std::to_string(i))}, {"v", Value(fd::Bytes{1})}}, "t", &error));
    EXPECT_EQ(store->deleteRecordsFromTableWithName("t", "rowid <= ?", Array{Value(100)}, &error), 1);
  }
  // The upsert is cached once under its exact text; a delete by column value is not.
  EXPECT_EQ(store->cachedStatementCount(), before + 3);
  const Value key("0");
  // A delete by column value adds no entry.
  EXPECT_TRUE(store->deleteRecordFromTableWithName("t", "k", &key, &error));
  EXPECT_EQ(store->cachedStatementCount(), before + 3);

  // Handing back a statement that is not the cached one logs 34016.
  auto* foreign = store->prepareSQL("SELECT MAX(n) FROM t", &error);
  store->cleanUpStatement(foreign, "SELECT MAX(n) FROM t");
  EXPECT_TRUE(hasCode(recorder_, 34016));
  sqlite3_finalize(foreign);
}

TEST_F(AnalyticsSqliteStoreTest, FilteredQueries) {
  auto store = openWithTable();
  ASSERT_TRUE(store);
  std::optional<fd::Error> error;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store->upsertRecord({{"k", Value(std::to_string(i))}, {"n", Value(i)}}, "t", &error));
  // The filter receives the count accepted so far and the row. Accepting while the count is below
  // 2 keeps "0" and "1" and drops the rest.
  auto two = store->recordsForQuery("SELECT k FROM t ORDER BY k", {}, &error,
                                    [](std::size_t accepted, const APMRecord&) { return accepted < 2; });
  EXPECT_EQ(two->size(), 2u);
  EXPECT_FALSE(hasCode(recorder_, 34005));
  auto noneAccepted =
      store->recordsForQuery("SELECT k FROM t", {}, &error, [](std::size_t, const APMRecord&) { return false; });
  EXPECT_TRUE(noneAccepted->empty());
  EXPECT_TRUE(hasCode(recorder_, 34005));
  // The recorder is cleared so the next check sees only new codes.
  recorder_.clear();
  // A query that matches no rows also returns empty, but records no 34005.
  auto empty = store->recordsForQuery("SELECT k FROM t WHERE n > ?", Array{Value(10)}, &error);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(hasCode(recorder_, 34005));
}

TEST_F(AnalyticsSqliteStoreTest, TransactionsCommitRollBackAndRethrow) {
  auto store = openWithTable();
  ASSERT_TRUE(store);
  std::optional<fd::Error> error;
  // Each put upserts a key with n = 1 and reports whether it succeeded.
  auto put = [&](const char* key) { return store->upsertRecord({{"k", Value(key)}, {"n", Value(1)}}, "t", &error); };

  // The block returns false after a successful put. The write is rolled back and 34010 is
  // recorded, which the key list checks further down.
  EXPECT_FALSE(store->performTransaction([&] { return put("rolled back") && false; }));
  EXPECT_TRUE(hasCode(recorder_, 34010));

  // nested starts true, so a false value shows that the inner call ran and was refused.
  bool nested = true;
  // The refused inner transaction records 34008 but does not abort the outer one. Its put never
  // runs, since "inner" is missing afterwards.
  EXPECT_TRUE(store->performTransaction([&] {
    nested = store->performTransaction([&] { return put("inner"); });
    return put("outer");
  }));
  EXPECT_FALSE(nested);
  EXPECT_TRUE(hasCode(recorder_, 34008));

  // An exception rolls back the write and propagates out of performTransaction.
  EXPECT_THROW(store->performTransaction([&]() -> bool {
    put("thrown");
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  // Only "outer" remains; the rolled-back, inner and thrown keys are all absent.
  auto keys = store->recordsForQuery("SELECT k FROM t", {}, &error).value();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].get("k"), Value("outer"));
  // The connection is usable again after the throw.
  EXPECT_TRUE(store->performTransaction([&] { return put("after"); }));
  EXPECT_EQ(store->rowCountForTableWithName("t", &error), 2);
}

// An outer transaction holds the transactions its block performs as
// savepoints: one that fails undoes only itself, nothing is committed before
// the outer commit, and work asked to run after the commit runs then, or
// never when its part is undone.
TEST_F(AnalyticsSqliteStoreTest, OuterTransactionsHoldTheirBlocksTransactionsAsSavepoints) {
  auto store = openWithTable();
  ASSERT_TRUE(store);
  std::optional<fd::Error> error;
  auto put = [&](const char* key) { return store->upsertRecord({{"k", Value(key)}, {"n", Value(1)}}, "t", &error); };
  std::vector<std::string> ran;
  // Work registered through afterCommit inside a transaction waits for the commit, and captures
  // ran by reference.
  auto after = [&](const char* name) { store->afterCommit([&ran, name] { ran.push_back(name); }); };
  // A second connection on the same file, which sees only committed data.
  RawSqlite other(path("db.sql"));

  // Both flags start at the opposite of the value expected, so each assignment is visible.
  bool kept = false, undone = true;
  EXPECT_TRUE(store->performOuterTransaction([&] {
    kept = store->performTransaction([&] {
      after("kept");
      // Inside an outer transaction, transactions nest as savepoints, so "deeper" is accepted
      // here.
      return put("kept") && store->performTransaction([&] { return put("deeper"); });
    });
    undone = store->performTransaction([&] {
      after("undone");
      // This savepoint fails, so it undoes "undone" and drops its after-work, but leaves "kept"
      // alone.
      return put("undone") && false;
    });
    // Another connection sees nothing yet, and nothing has run.
    EXPECT_EQ(other.one("SELECT count(*) FROM t"), "0");
    EXPECT_TRUE(ran.empty());
    return put("outer");
  }));
  EXPECT_TRUE(kept);
  EXPECT_FALSE(undone);
  EXPECT_EQ(ran, std::vector<std::string>{"kept"});
  // The single outer commit makes deeper, kept and outer visible together, and only the work of
  // "kept" runs.
  EXPECT_EQ(other.one("SELECT group_concat(k, ',') FROM (SELECT k FROM t ORDER BY k)"), "deeper,kept,outer");

  // The outer one failing undoes its savepoints and drops their work.
  EXPECT_FALSE(store->performOuterTransaction([&] {
    store->performTransaction([&] {
      after("lost");
      return put("lost");
    });
    return false;
  }));
  // A throw from the outer block is rethrown after everything inside is undone.
  EXPECT_THROW(store->performOuterTransaction([&]() -> bool {
    store->performTransaction([&] {
      after("thrown");
      return put("thrown");
    });
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  // Still 3 rows: deeper, kept and outer.
  EXPECT_EQ(store->rowCountForTableWithName("t", &error), 3);
  // A plain transaction refuses a nested one again.
  bool nested = true;
  // Once the outer transaction has ended, a plain one refuses nesting again.
  EXPECT_TRUE(store->performTransaction([&] {
    nested = store->performTransaction([&] { return put("inner"); });
    return true;
  }));
  EXPECT_FALSE(nested);
  // Outside a transaction the work runs at once.
  after("now");
  EXPECT_EQ(ran, (std::vector<std::string>{"kept", "now"}));
}

TEST_F(AnalyticsSqliteStoreTest, SqliteFailuresCarryDescriptionAndMonitorContext) {
  auto store = openWithTable();
  ASSERT_TRUE(store);
  std::optional<fd::Error> error;
  // The unknown table fails while the statement is prepared. The result is code 3, with the SQLite
  // result code 1 and message in the description.
  EXPECT_FALSE(store->executeSQL("INSERT INTO nowhere VALUES (1)", &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 3);
  EXPECT_EQ(error->localized_description(),
            "Database operation \"prepare statement\" failed with sqlite code 1 and error message \"no such table: "
            "nowhere\"");
  // The error's user info holds the monitor context: the operation, the SQLite code and "A",
  // followed by the class isContext checks.
  const auto* context = error->user_info.get("APMMonitorContext").string();
  ASSERT_TRUE(context);
  EXPECT_TRUE(isContext(*context, "prepare statement,1,A,")) << *context;
  // An empty operation name becomes "Unknown operation" and still carries the last SQLite code, 1.
  EXPECT_TRUE(isContext(store->monitorContextForDatabaseOperation(""), "Unknown operation,1,A,"));
  EXPECT_EQ(store->lastErrorMessage(), "no such table: nowhere");
  store->closeDatabase();
  // Once the database is closed there is no last message: 34022 is recorded, and no description
  // can be built.
  EXPECT_EQ(store->lastErrorMessage(), std::nullopt);
  EXPECT_TRUE(hasCode(recorder_, 34022));
  EXPECT_EQ(store->errorDescriptionForDatabaseOperation("x"), std::nullopt);
}

}  // namespace
}  // namespace analytics_test
