/*
 * Table-driven tests pin the exact stored JSON text of ConnectionRecord and check that reading it
 * back gives an equal record with the same time spec. Further tables cover lenient and legacy
 * reads, records that must be rejected, duration text and the ISO 8601 forms parseIso8601 accepts.
 * Each table loops over rows under SCOPED_TRACE, so a failure names its row.
 */
#include "models/connection_record.h"

#include <gtest/gtest.h>

#include "core/gtest_qt_printers.h"
#include "models/iso_date_time.h"

namespace app {
namespace {

// Builds a local-time moment on one fixed day, so expected texts need no offset.
QDateTime local(int h, int m, int s, int ms = 0) {
  return QDateTime(QDate(2024, 5, 1), QTime(h, m, s, ms), Qt::LocalTime);
}

// Parses the text first, so non-JSON or non-object input fails here and never reaches fromJson.
Result<ConnectionRecord> read(const QString& text) {
  const auto value = json::parse(text);
  if (!value || !value->isObject()) return Failure{Exception("not an object")};
  return ConnectionRecord::fromJson(value->toObject());
}

TEST(ConnectionRecordTest, StoredTextAndRoundTrip) {
  struct Row {
    const char* name;
    ConnectionRecord record;
    const char* stored;
  };
  // The rows cover several storage rules. Milliseconds are always written as three digits (5
  // becomes .005). An error that is absent omits the key, while an empty error keeps it. UTC times
  // end in Z and local ones carry no suffix. 5000000000 is larger than 32 bits, so the count must
  // survive as a 64-bit integer.
  const Row rows[] = {
      {"ended without error",
       {"P", "192.0.2.7", "VPN", local(9, 0, 0, 5), local(10, 2, 3, 120), 1536, 2048,
        std::nullopt},
       R"({"profileName":"P","address":"192.0.2.7","hub":"VPN",)"
       R"("connectedAt":"2024-05-01T09:00:00.005","disconnectedAt":"2024-05-01T10:02:03.120",)"
       R"("bytesSent":1536,"bytesReceived":2048})"},
      {"failed connect",
       {"P", "", "VPN", local(9, 0, 0), local(9, 0, 0), 0, 0, QStringLiteral("Connection failed")},
       R"({"profileName":"P","address":"","hub":"VPN",)"
       R"("connectedAt":"2024-05-01T09:00:00.000","disconnectedAt":"2024-05-01T09:00:00.000",)"
       R"("bytesSent":0,"bytesReceived":0,"error":"Connection failed"})"},
      {"empty error is still written",
       {"P", "a", "H", local(1, 2, 3), local(1, 2, 4), 1, 2, QString()},
       R"({"profileName":"P","address":"a","hub":"H",)"
       R"("connectedAt":"2024-05-01T01:02:03.000","disconnectedAt":"2024-05-01T01:02:04.000",)"
       R"("bytesSent":1,"bytesReceived":2,"error":""})"},
      {"UTC times carry Z",
       {"P", "a", "H", QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5, 6), Qt::UTC),
        QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5, 7), Qt::UTC), 5000000000, 0, std::nullopt},
       R"({"profileName":"P","address":"a","hub":"H",)"
       R"("connectedAt":"2024-01-02T03:04:05.006Z","disconnectedAt":"2024-01-02T03:04:05.007Z",)"
       R"("bytesSent":5000000000,"bytesReceived":0})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QString stored = json::encode(row.record.toJson());
    EXPECT_EQ(stored, QString::fromUtf8(row.stored));
    const auto back = read(stored);
    ASSERT_TRUE(back.isSuccess());
    EXPECT_EQ(*back.valueOrNull(), row.record);
    // QDateTime equality compares instants only, so the time spec is checked on its own to catch a
    // local time read back as UTC.
    EXPECT_EQ(back.valueOrNull()->connectedAt.timeSpec(), row.record.connectedAt.timeSpec());
  }
}

TEST(ConnectionRecordTest, LenientAndLegacyReads) {
  struct Row {
    const char* name;
    const char* stored;
    const char* address;
    std::int64_t sent;
    std::optional<QString> error;
  };
  // The rows show several lenient reads. Missing byte counts become 0 and a missing address
  // becomes empty. A legacy "server" key is used only when "address" is absent. A null error
  // counts as no error, and times without a fraction are accepted.
  const Row rows[] = {
      {"no byte counts",
       R"({"profileName":"P","address":"a","hub":"H","connectedAt":"2024-05-01T09:00:00.000",)"
       R"("disconnectedAt":"2024-05-01T09:00:01.000"})",
       "a", 0, std::nullopt},
      {"legacy server",
       R"({"profileName":"P","server":"old.example","hub":"H",)"
       R"("connectedAt":"2024-05-01T09:00:00","disconnectedAt":"2024-05-01T09:00:01"})",
       "old.example", 0, std::nullopt},
      {"address wins over server",
       R"({"profileName":"P","address":"a","server":"s","hub":"H",)"
       R"("connectedAt":"2024-05-01T09:00:00","disconnectedAt":"2024-05-01T09:00:01"})",
       "a", 0, std::nullopt},
      {"no address at all",
       R"({"profileName":"P","hub":"H","bytesSent":9,"error":null,)"
       R"("connectedAt":"2024-05-01T09:00:00","disconnectedAt":"2024-05-01T09:00:01"})",
       "", 9, std::nullopt},
      {"error kept",
       R"({"profileName":"P","hub":"H","error":"x",)"
       R"("connectedAt":"2024-05-01T09:00:00","disconnectedAt":"2024-05-01T09:00:01"})",
       "", 0, QStringLiteral("x")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = read(QString::fromUtf8(row.stored));
    ASSERT_TRUE(result.isSuccess()) << result.errorOrNull()->toString().toStdString();
    EXPECT_EQ(result.valueOrNull()->address, QString::fromUtf8(row.address));
    EXPECT_EQ(result.valueOrNull()->bytesSent, row.sent);
    EXPECT_EQ(result.valueOrNull()->error, row.error);
  }
  // A record read from the legacy key is written back under "address".
  const auto legacy = read(
      R"({"profileName":"P","server":"s","hub":"H","connectedAt":"2024-05-01T09:00:00",)"
      R"("disconnectedAt":"2024-05-01T09:00:01"})");
  // Writing the record back replaces the legacy key, so a legacy record is stored as current data
  // after one read and write.
  const json::Object written = legacy.valueOrNull()->toJson();
  EXPECT_EQ(written.value(u"address").toString(), "s");
  EXPECT_FALSE(written.contains(u"server"));
}

TEST(ConnectionRecordTest, RejectedRecords) {
  struct Row {
    const char* name;
    const char* stored;
  };
  // Each row breaks one rule. A required name or hub is missing, or a time is missing, unparsable,
  // an impossible date, or a number instead of text. A byte count is given as text, or the error
  // is a number.
  const Row rows[] = {
      {"no profile name",
       R"({"hub":"H","connectedAt":"2024-05-01T09:00:00","disconnectedAt":"2024-05-01T09:00:01"})"},
      {"no hub",
       R"({"profileName":"P","connectedAt":"2024-05-01T09:00:00","disconnectedAt":"2024-05-01T09:00:01"})"},
      {"no start", R"({"profileName":"P","hub":"H","disconnectedAt":"2024-05-01T09:00:01"})"},
      {"start not a time",
       R"({"profileName":"P","hub":"H","connectedAt":"yesterday","disconnectedAt":"2024-05-01T09:00:01"})"},
      {"impossible date",
       R"({"profileName":"P","hub":"H","connectedAt":"2024-02-30T09:00:00","disconnectedAt":"2024-05-01T09:00:01"})"},
      {"time as number",
       R"({"profileName":"P","hub":"H","connectedAt":1714550400000,"disconnectedAt":"2024-05-01T09:00:01"})"},
      {"byte count as text",
       R"({"profileName":"P","hub":"H","bytesSent":"1","connectedAt":"2024-05-01T09:00:00","disconnectedAt":"2024-05-01T09:00:01"})"},
      {"error as number",
       R"({"profileName":"P","hub":"H","error":1,"connectedAt":"2024-05-01T09:00:00","disconnectedAt":"2024-05-01T09:00:01"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(read(QString::fromUtf8(row.stored)).isFailure());
  }
}

TEST(ConnectionRecordTest, DurationText) {
  struct Row {
    const char* name;
    QDateTime start;
    QDateTime end;
    const char* expected;
  };
  // Units are cut off, not rounded: 5m 7.9s shows as "5m 7s", and 2h 3m 59s shows as "2h 3m". A
  // negative length falls back to whole seconds, so -7,200,000 ms becomes "-7200s".
  const Row rows[] = {
      {"same time", local(9, 0, 0), local(9, 0, 0), "0s"},
      {"minutes", local(9, 0, 0), local(9, 5, 7, 900), "5m 7s"},
      {"hours", local(9, 0, 0), local(11, 3, 59), "2h 3m"},
      {"end before start", local(11, 0, 0), local(9, 0, 0), "-7200s"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ConnectionRecord record{"P", "a", "H", row.start, row.end, 0, 0, std::nullopt};
    EXPECT_EQ(record.formattedDuration(), QString::fromLatin1(row.expected));
  }
}

TEST(IsoDateTimeTest, ReadForms) {
  const QDateTime utc(QDate(2024, 5, 1), QTime(9, 5, 3, 42), Qt::UTC);
  struct Row {
    const char* name;
    const char* text;
    std::optional<QDateTime> expected;
  };
  // Extra fraction digits are cut off, so .042999 gives 42 ms, and one digit means tenths, so .5
  // gives 500 ms. A date alone means local midnight. Both Z and numeric offsets, with or without a
  // colon, give the same UTC moment with a UTC spec. Any trailing text, including a line feed, is
  // refused, and so are out-of-range fields such as hour 24 or month 13.
  const Row rows[] = {
      {"local with milliseconds", "2024-05-01T09:05:03.042", local(9, 5, 3, 42)},
      {"local with microseconds", "2024-05-01T09:05:03.042999", local(9, 5, 3, 42)},
      {"local without fraction", "2024-05-01T09:05:03", local(9, 5, 3)},
      {"space separator", "2024-05-01 09:05:03.042", local(9, 5, 3, 42)},
      {"one fraction digit", "2024-05-01T09:05:03.5", local(9, 5, 3, 500)},
      {"date only", "2024-05-01", local(0, 0, 0)},
      {"UTC", "2024-05-01T09:05:03.042Z", utc},
      {"offset", "2024-05-01T11:05:03.042+02:00", utc},
      {"negative offset without colon", "2024-05-01T08:05:03.042-0100", utc},
      {"empty", "", std::nullopt},
      {"garbage after", "2024-05-01T09:05:03Zjunk", std::nullopt},
      {"trailing line feed", "2024-05-01T09:05:03\n", std::nullopt},
      {"hour 24", "2024-05-01T24:00:00", std::nullopt},
      {"month 13", "2024-13-01T00:00:00", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto parsed = parseIso8601(QString::fromLatin1(row.text));
    ASSERT_EQ(parsed.has_value(), row.expected.has_value());
    if (parsed) {
      EXPECT_EQ(*parsed, *row.expected);
      EXPECT_EQ(parsed->timeSpec(), row.expected->timeSpec());
    }
  }
}

}  // namespace
}  // namespace app
