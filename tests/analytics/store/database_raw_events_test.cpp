// APMDatabase raw events against a real file: shared metadata rows by
// fingerprint, the stored event form and its reading back, the absolute and
// age limits, and the next fingerprint to bundle.
#include "analytics/support/digest.h"
#include "tests/analytics/store/store_support.h"
#include "wire/measurement/measurement.h"

namespace analytics_test {
namespace {

namespace fd = platform::foundation;
using analytics::APMEvent;
using fd::Value;

// Field number under which metadata() writes the app ID string into a bundle and under which the
// first test reads it back from the stored row. Two bundles that differ only in this string
// serialize differently and so get different fingerprints.
constexpr std::int32_t kBundleAppIDField = 14;

// Builds a bundle that carries only the given app ID. Equal app IDs therefore give byte-equal
// serialized bundles and equal fingerprints.
std::shared_ptr<wire::RIDUZMeasurementBundle> metadata(const std::string& appID) {
  auto bundle = wire::RIDUZMeasurementBundle::make();
  wire::NANOSetString(bundle.get(), kBundleAppIDField, appID);
  return bundle;
}

class AnalyticsDatabaseRawEventsTest : public DatabaseTablesTest {
 protected:
  // Every event from this helper has the same three parameters: one string, one integer and one
  // double. Its previous timestamp is 1.5 before its own, so timestamp 1000.5 reads back with a
  // previous timestamp of 999.0.
  analytics::APMEventRef event(const std::string& name, double timestamp) {
    return APMEvent::initWithOrigin("app", false, name, timestamp, timestamp - 1.5,
                                    fd::Dict{{"s", Value("text")}, {"i", Value(42)}, {"d", Value(0.25)}});
  }
  // Stores one non-realtime event under the given fingerprint. The ASSERTs here end only this
  // helper, but gtest still marks the calling test as failed.
  void insert(const std::string& name, double timestamp, std::int64_t fingerprint) {
    auto e = event(name, timestamp);
    ASSERT_TRUE(e);
    ASSERT_TRUE(database_->insertRawEvent(e.get(), fingerprint, false, nullptr));
  }
};

// The same app ID inserted twice leaves one row, and a second app ID adds another, so the table
// ends with 2 rows.
TEST_F(AnalyticsDatabaseRawEventsTest, IdenticalMetadataSharesOneRowUnderItsFingerprint) {
  auto first = metadata("1:app");
  ASSERT_TRUE(database_->insertIfNotExistsRawEventMetadata(*first, nullptr));
  ASSERT_TRUE(database_->insertIfNotExistsRawEventMetadata(*metadata("1:app"), nullptr));
  ASSERT_TRUE(database_->insertIfNotExistsRawEventMetadata(*metadata("2:app"), nullptr));
  RawSqlite raw(file());
  EXPECT_EQ(raw.one("SELECT count(*) FROM raw_events_metadata"), "2");

  // The fingerprint is recomputed from the MD5 of the serialized bundle: bytes 8 to 15 are folded
  // big-endian into 64 bits. If those bytes were 00 00 00 00 00 00 00 01, the value would be 1.
  // The signed cast keeps the bits, so a digest whose byte 8 is 0x80 or more gives a negative key.
  const auto bytes = *first->protoBuffer();
  const auto digest = analytics::apm_MD5Data(bytes);
  std::uint64_t expected = 0;
  for (int i = 8; i < 16; ++i) expected = (expected << 8) | digest[i];
  const auto fingerprint = static_cast<std::int64_t>(expected);
  EXPECT_EQ(raw.one("SELECT count(*) FROM raw_events_metadata WHERE metadata_fingerprint = " +
                    std::to_string(fingerprint)),
            "1");
  // Reading by fingerprint parses the stored blob back into a bundle. An unknown fingerprint gives
  // nullptr.
  auto back = database_->queryRawEventsMetadataWithFingerprint(fingerprint, nullptr);
  ASSERT_TRUE(back);
  EXPECT_EQ(wire::NANOGetString(back.get(), kBundleAppIDField), "1:app");
  EXPECT_EQ(database_->queryRawEventsMetadataWithFingerprint(fingerprint + 1, nullptr), nullptr);

  // Deleting by fingerprint removes only the "1:app" row and leaves the "2:app" bundle.
  ASSERT_TRUE(database_->deleteRawEventMetadataWithMetadataFingerprint(fingerprint, nullptr));
  EXPECT_EQ(raw.one("SELECT count(*) FROM raw_events_metadata"), "1");
}

TEST_F(AnalyticsDatabaseRawEventsTest, EventsAreStoredWithoutTheirNameAndReadBackWithTheirOrigin) {
  // A fresh table reports empty and has no latest time. A null event is refused with a fixed
  // message in error.
  EXPECT_EQ(database_->isRawEventsTableEmpty(nullptr), true);
  EXPECT_EQ(database_->queryLatestRawEventTime(nullptr), std::nullopt);
  std::optional<fd::Error> error;
  EXPECT_FALSE(database_->insertRawEvent(nullptr, 1, false, &error));
  EXPECT_EQ(text(error), "Received empty event for inserting in the database");

  auto e = event("purchase", 1000.5);
  // Fingerprints may be negative. The value -7 and the realtime flag are stored exactly as given,
  // as the raw query below shows.
  ASSERT_TRUE(database_->insertRawEvent(e.get(), -7, true, nullptr));
  EXPECT_EQ(database_->isRawEventsTableEmpty(nullptr), false);
  EXPECT_EQ(database_->queryLatestRawEventTime(nullptr), 1000.5);
  EXPECT_EQ(database_->containsRealtimeRawEventsWithError(nullptr), true);
  EXPECT_EQ(database_->containsRawEventWithMetadataFingerprint(-7, nullptr), true);
  EXPECT_EQ(database_->containsRawEventWithMetadataFingerprint(8, nullptr), false);

  RawSqlite raw(file());
  // The name and the timestamp get their own columns. The timestamp is stored as REAL and realtime
  // is stored as 1.
  EXPECT_EQ(raw.rows("SELECT name, typeof(timestamp), metadata_fingerprint, is_realtime FROM raw_events"),
            (std::vector<std::vector<std::string>>{{"purchase", "real", "-7", "1"}}));
  const auto stored = raw.one("SELECT hex(data) FROM raw_events");
  EXPECT_EQ(stored.find("7075726368617365"), std::string::npos);  // "purchase" is not in the blob

  // Reading back rebuilds the event from the blob together with the row's columns, so the name,
  // which the blob lacks, comes back. The first row in a fresh table has rowid 1.
  auto all = database_->rawEventsWithMetadataFingerprint(-7, nullptr, nullptr);
  ASSERT_TRUE(all && all->size() == 1);
  const auto& back = all->front();
  EXPECT_EQ(back->rowID(), 1);
  EXPECT_EQ(back->metadataFingerprint(), -7);
  const auto& readEvent = back->rawEvent();
  EXPECT_EQ(readEvent->name(), "purchase");
  EXPECT_EQ(readEvent->origin(), "app");
  EXPECT_EQ(readEvent->timestamp(), 1000.5);
  EXPECT_EQ(readEvent->previousTimestamp(), 999.0);
  const auto& parameters = readEvent->parameters();
  // Each parameter keeps its type through the blob.
  EXPECT_TRUE(analytics::APMValueFrom(parameters.get("s"))->isString());
  EXPECT_TRUE(analytics::APMValueFrom(parameters.get("i"))->isInt64());
  EXPECT_TRUE(analytics::APMValueFrom(parameters.get("d"))->isDouble());
  // "_o" is the event's own entry, rewritten from the origin; none other came back.
  EXPECT_EQ(parameters.size(), e->parameters().size());
  EXPECT_EQ(analytics::APMValueFrom(parameters.get("_o"))->stringValue(), "app");
}

// An event whose copy is unchanged is stored from itself; any other through
// its copy. Both give the row the copy's message gives, through one cached
// statement, and fail alike.
TEST_F(AnalyticsDatabaseRawEventsTest, EventsStoredFromThemselvesGiveTheRowsOfTheirCopies) {
  // Holds a UTF-8 string, a negative integer, a fractional double and an empty string. This
  // event's copy is unchanged, so it is stored from itself.
  const auto plain = APMEvent::initWithOrigin(
      "app", false, "select_item", 1600000000.25, 1599999999.5,
      fd::Dict{{"item", Value("sku-\xc3\xa9")}, {"count", Value(-3)}, {"price", Value(0.25)}, {"empty", Value("")}});
  // Its previous timestamp, 20, is later than its timestamp, 10. The test expects this event to
  // differ from its copy.
  const auto laterPrevious = APMEvent::initWithOrigin("app", false, "ev", 10, 20, fd::Dict{{"n", Value(1)}});
  // Marked as a conversion below. Like laterPrevious and trimmed, it is expected to differ from
  // its copy.
  auto valued = APMEvent::initWithOrigin("web+gtm", false, "buy", 7.5, 0,
                                         fd::Dict{{"value", Value(9.5)}, {"currency", Value("EUR")}});
  valued->setConversion(true);
  // Carries a 300-character "_ev" value. This event too is expected to differ from its copy.
  const auto trimmed = APMEvent::initWithOrigin("app", false, "_err", 1, 0,
                                                fd::Dict{{"_ev", Value(std::string(300, 'x'))}, {"_err", Value(4)}});
  // plain comes first and last, so one event object is stored twice as two separate rows.
  const std::vector<std::pair<analytics::APMEventRef, bool>> events = {
      {plain, true}, {laterPrevious, false}, {valued, false}, {trimmed, false}, {plain, true}};
  std::vector<std::vector<std::string>> expected;
  std::size_t statements = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& [event, fromItself] = events[i];
    SCOPED_TRACE(i);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->copiesUnchanged(), fromItself);
    // Even indices are realtime: rows 0, 2 and 4 get is_realtime 1, and rows 1 and 3 get 0.
    // Fingerprints run from -5 for i = 0 up to -1 for i = 4.
    const bool realtime = i % 2 == 0;
    ASSERT_TRUE(database_->insertRawEvent(event.get(), -5 + static_cast<std::int64_t>(i), realtime, nullptr));
    // The cache size after the first insert is the baseline. No later insert, whichever path it
    // takes, may add a statement.
    if (i == 0) statements = database_->sqliteStore()->cachedStatementCount();
    EXPECT_EQ(database_->sqliteStore()->cachedStatementCount(), statements);
    const auto copy = event->copy();
    ASSERT_TRUE(copy);
    // The expected blob is the copy's message serialized with field 1 set to nullopt, because the
    // stored blob must match it byte for byte.
    const auto message = copy->protoEvent();
    wire::NANOSetString(message.get(), 1, std::nullopt);
    const auto bytes = message->protoBuffer();
    ASSERT_TRUE(bytes);
    // Builds uppercase hex, two digits per byte with the high nibble first, to compare with
    // SQLite's hex(). For example, byte 0xA5 gives "A5".
    std::string hex;
    for (const auto byte : *bytes) {
      static constexpr char kDigits[] = "0123456789ABCDEF";
      hex += kDigits[byte >> 4];
      hex += kDigits[byte & 15];
    }
    // The expected row is built from the copy rather than from the event. Any change the copy
    // makes to the name or timestamp must therefore appear in the stored row.
    expected.push_back({copy->name(), "real", fd::format_real(copy->timestamp()), std::to_string(-5 + static_cast<int>(i)),
                        "blob", hex, "integer", realtime ? "1" : "0"});
  }
  RawSqlite raw(file());
  auto rows = raw.rows(
      "SELECT name, typeof(timestamp), timestamp, metadata_fingerprint, typeof(data), hex(data), typeof(is_realtime), "
      "is_realtime FROM raw_events ORDER BY rowid");
  // Both sides format the timestamp through format_real, so SQLite's text form of a REAL does not
  // decide the comparison.
  for (auto& row : rows) row[2] = fd::format_real(std::stod(row[2]));
  EXPECT_EQ(rows, expected);

  // A refused insert fails both ways with the same error, and stores nothing.
  const auto failures = [&] {
    std::vector<std::optional<fd::Error>> errors(2);
    EXPECT_FALSE(database_->insertRawEvent(plain.get(), 1, false, &errors[0]));
    EXPECT_FALSE(database_->insertRawEvent(laterPrevious.get(), 1, false, &errors[1]));
    EXPECT_TRUE(errors[0]);
    EXPECT_EQ(errors[0], errors[1]);
    EXPECT_EQ(raw.one("SELECT count(*) FROM raw_events"), std::to_string(events.size()));
    return errors[0] ? text(errors[0]) : std::string();
  };
  // A BEFORE INSERT trigger makes every insert into raw_events abort with the message 'refused'.
  raw.exec("CREATE TRIGGER refuse_raw_event BEFORE INSERT ON raw_events BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_NE(failures().find("refused"), std::string::npos);
  raw.exec("DROP TRIGGER refuse_raw_event");
  // An authorizer that denies inserts into raw_events makes the failure come from SQLite's
  // authorization check. Its error text contains "not authorized".
  sqlite3_set_authorizer(
      database_->sqliteStore()->sqliteHandle(),
      [](void*, int action, const char* table, const char*, const char*, const char*) {
        return action == SQLITE_INSERT && table != nullptr && std::string_view(table) == "raw_events" ? SQLITE_DENY
                                                                                                      : SQLITE_OK;
      },
      nullptr);
  EXPECT_NE(failures().find("not authorized"), std::string::npos);
  sqlite3_set_authorizer(database_->sqliteStore()->sqliteHandle(), nullptr, nullptr);
  // With the authorizer removed, the same event inserts again, and the count rises to six.
  ASSERT_TRUE(database_->insertRawEvent(plain.get(), 1, false, nullptr));
  EXPECT_EQ(raw.one("SELECT count(*) FROM raw_events"), std::to_string(events.size() + 1));
}

TEST_F(AnalyticsDatabaseRawEventsTest, RowsThatDoNotConvertAreSkippedAndTheFilterEndsTheRead) {
  // Events e0 to e3 take rowids 1 to 4, all under fingerprint 3.
  for (int i = 0; i < 4; ++i) insert("e" + std::to_string(i), 100 + i, 3);
  RawSqlite raw(file());
  // Row 2 gets bytes that do not parse as an event.
  raw.exec("UPDATE raw_events SET data = x'ffff' WHERE rowid = 2");
  std::optional<fd::Error> error;
  // A row that fails to parse is skipped rather than ending the read. Three events come back, the
  // second one being rowid 3, and the parse failure is still reported through error.
  auto some = database_->rawEventsWithMetadataFingerprint(3, &error, nullptr);
  ASSERT_TRUE(some);
  ASSERT_EQ(some->size(), 3u);
  EXPECT_EQ((*some)[1]->rowID(), 3);
  EXPECT_EQ(text(error), "Failed to parse event from data");

  // The filter receives the number accepted so far and ends the read when it returns false. Rows 1
  // and 2 are accepted, and the read stops before row 3. Row 2 then fails to convert, leaving one
  // event.
  auto firstTwo = database_->rawEventsWithMetadataFingerprint(
      3, nullptr, [](std::size_t accepted, const analytics::APMRecord&) { return accepted < 2; });
  ASSERT_TRUE(firstTwo);
  EXPECT_EQ(firstTwo->size(), 1u);  // rows 1 and 2 accepted, row 2 does not convert

  // When every row fails to convert, the result is nullopt. A fingerprint with no rows instead
  // gives an empty list.
  raw.exec("UPDATE raw_events SET data = x'ffff'");
  EXPECT_EQ(database_->rawEventsWithMetadataFingerprint(3, nullptr, nullptr), std::nullopt);
  EXPECT_EQ(database_->rawEventsWithMetadataFingerprint(4, nullptr, nullptr)->size(), 0u);

  // Each check of the row conversion in turn.
  struct Case {
    analytics::APMRecord row;
    std::string text;
  };
  // A serialized empty event message carries no origin parameter. It therefore passes the column
  // checks and fails only at the origin check.
  const fd::Bytes noOrigin = *wire::RIDUZEvent::make()->protoBuffer();
  // Each case adds what the one before it lacked, so the messages trace the conversion's checks in
  // order: empty row, rowid, data, fingerprint, then origin.
  const std::vector<Case> cases = {
      {{}, "Received empty dictionary for getting raw event data"},
      {{{"data", Value(fd::Bytes{1})}}, "Unable to find row ID in the database dictionary"},
      {{{"rowid", Value(1)}}, "Unable to find event data in the database dictionary"},
      {{{"rowid", Value(1)}, {"data", Value(fd::Bytes{1})}}, "Unable to find event metadata in the database dictionary"},
      {{{"rowid", Value(1)}, {"data", Value(noOrigin)}, {"metadata_fingerprint", Value(2)}},
       "Cannot create an event from database. Missing origin parameter"},
  };
  for (const auto& c : cases) {
    // Cleared so that each case is checked against its own message.
    error.reset();
    EXPECT_EQ(database_->rawEventDataFromDictionary(c.row, &error), nullptr) << c.text;
    EXPECT_EQ(text(error), c.text);
  }
}

TEST_F(AnalyticsDatabaseRawEventsTest, AbsoluteLimitKeepsTheNewestMaxMinusOne) {
  // Fifty rows are far under the limit, so the call reports 0 rows deleted.
  for (int i = 0; i < 50; ++i) insert("e", 100 + i, 1);
  EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 0);
  RawSqlite raw(file());
  // A recursive CTE writes rowids 51 to 100000 directly, giving 100000 rows in all.
  raw.exec("WITH RECURSIVE n(i) AS (SELECT 51 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
           "INSERT INTO raw_events (rowid, name, timestamp, metadata_fingerprint, data) SELECT i, 'e', i, 1, x'00' "
           "FROM n");
  // At 100000 rows, one row is removed, the oldest (rowid 1), leaving 99999 rows that start at
  // rowid 2.
  EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 1);
  EXPECT_EQ(raw.one("SELECT min(rowid) || ',' || count(*) FROM raw_events"), "2,99999");

  // The delete includes rowid 99990, so rowids 99991 to 100000 remain: ten rows.
  ASSERT_TRUE(database_->deleteRawEventsWithMaxRowID(99990, nullptr));
  EXPECT_EQ(raw.one("SELECT count(*) FROM raw_events"), "10");
}

TEST_F(AnalyticsDatabaseRawEventsTest, StaleDeletionUsesTheAbsoluteAgeAndDropsUnusedMetadata) {
  // Two metadata rows with different app IDs. Their fingerprints are then read back in insertion
  // order.
  ASSERT_TRUE(database_->insertIfNotExistsRawEventMetadata(*metadata("a"), nullptr));
  ASSERT_TRUE(database_->insertIfNotExistsRawEventMetadata(*metadata("b"), nullptr));
  RawSqlite raw(file());
  const auto fingerprints = raw.rows("SELECT metadata_fingerprint FROM raw_events_metadata ORDER BY rowid");
  const auto future = std::stoll(fingerprints[0][0]);
  const auto present = std::stoll(fingerprints[1][0]);
  // One event is two days ahead and one is a minute old. With a maximum age of one day, only the
  // future event is deleted, so its distance from now counts regardless of direction.
  insert("ahead", now() + 2 * 86400, future);
  insert("today", now() - 60, present);

  std::optional<fd::Error> error;
  // A negative period is refused with an error.
  EXPECT_FALSE(database_->deleteStaleRawEventsDataOlderThanMaxAge(-1, &error));
  EXPECT_EQ(text(error), "Cannot delete stale raw events given negative time period");
  ASSERT_TRUE(database_->deleteStaleRawEventsDataOlderThanMaxAge(86400, nullptr));
  EXPECT_EQ(raw.rows("SELECT name FROM raw_events"), (std::vector<std::vector<std::string>>{{"today"}}));
  // The metadata row that no remaining event uses is dropped, and the one still referenced stays.
  EXPECT_EQ(raw.rows("SELECT metadata_fingerprint FROM raw_events_metadata"),
            (std::vector<std::vector<std::string>>{{std::to_string(present)}}));
}

TEST_F(AnalyticsDatabaseRawEventsTest, NextFingerprintIsThatOfTheOldestEvent) {
  // With no events, there is no fingerprint to offer.
  EXPECT_EQ(database_->nextMetadataFingerprintToProcess(nullptr), std::nullopt);
  RawSqlite raw(file());
  // Rows go in out of rowid order with one shared timestamp. The lowest rowid, 5, holds
  // fingerprint 11, which is the expected answer.
  raw.exec("INSERT INTO raw_events (rowid, name, timestamp, metadata_fingerprint, data) VALUES "
           "(9, 'e', 1, 11, x'00'), (7, 'e', 1, 22, x'00'), (5, 'e', 1, 11, x'00')");
  EXPECT_EQ(database_->nextMetadataFingerprintToProcess(nullptr), 11);
}

}  // namespace
}  // namespace analytics_test
