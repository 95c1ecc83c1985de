/*
 * Tests the text helpers: byte counts at unit boundaries and exact halves, durations across the
 * seconds, minutes and hours forms, and ConnectionStats duration, text, equality and hash. They
 * also check LogEntry's formatted line. Fixed times passed to the nowMs overloads make the results
 * independent of the clock.
 */
#include "models/formatting.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/gtest_qt_printers.h"
#include "models/connection_stats.h"
#include "models/log_entry.h"

namespace app {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(FormatBytesTest, UnitsAndRounding) {
  struct Row {
    std::int64_t bytes;
    const char* expected;
  };
  // Rows sit on both sides of each unit boundary and each exact half. For 1048575, the KB branch
  // gives whole 1023 and fraction (1023*10+512)/1024 = 10, which carries into the whole part and
  // prints "1024.0 KB". For the int64 maximum, the remainder is at most a GiB times 100, so
  // nothing overflows and the fraction carries to "8589934592.00". Negative counts stay below 1024
  // and print as bytes.
  const Row rows[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.3 KB"},  // exactly 1.25: the half rounds up
      {1536, "1.5 KB"},
      {1075, "1.0 KB"},  // 1.0498: below the half
      {1076, "1.1 KB"},  // 1.0508
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1310719, "1.2 MB"},  // just below 1.25
      {1310720, "1.3 MB"},  // exactly 1.25
      {1073741823, "1024.0 MB"},
      {1073741824, "1.00 GB"},
      {1207959551, "1.12 GB"},  // just below 1.125
      {1207959552, "1.13 GB"},  // exactly 1.125
      {std::int64_t{5} * 1073741824 - 1, "5.00 GB"},
      {std::numeric_limits<std::int64_t>::max(), "8589934592.00 GB"},
      {-5, "-5 B"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    EXPECT_EQ(formatBytes(row.bytes), QString::fromLatin1(row.expected));
  }
}

TEST(FormatDurationTest, SecondsMinutesHours) {
  struct Row {
    const char* name;
    milliseconds duration;
    const char* expected;
  };
  // A negative duration never reaches the minute or hour forms: its minutes and hours are
  // negative, below 1, so -7200 s prints as seconds. -1500 ms truncates to -1 s.
  const Row rows[] = {
      {"zero", milliseconds{0}, "0s"},
      {"under a second", milliseconds{999}, "0s"},
      {"seconds", seconds{42}, "42s"},
      {"last second before a minute", seconds{59}, "59s"},
      {"one minute", seconds{60}, "1m 0s"},
      {"minutes are not zero-filled", seconds{5 * 60 + 7}, "5m 7s"},
      {"last second before an hour", seconds{3599}, "59m 59s"},
      {"one hour", seconds{3600}, "1h 0m"},
      {"seconds dropped after an hour", seconds{3661}, "1h 1m"},
      {"hours", seconds{2 * 3600 + 3 * 60 + 59}, "2h 3m"},
      {"hours not capped", seconds{27 * 3600}, "27h 0m"},
      {"negative short", seconds{-90}, "-90s"},
      {"negative long", seconds{-7200}, "-7200s"},
      {"negative fraction truncates toward zero", milliseconds{-1500}, "-1s"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(formatDuration(row.duration), QString::fromLatin1(row.expected));
  }
}

TEST(ConnectionStatsTest, DurationFromConnectTime) {
  // A fixed "now" passed to the nowMs overloads keeps these rows deterministic.
  constexpr std::int64_t now = 1'700'000'000'000;
  struct Row {
    const char* name;
    std::int64_t connectTimeMs;
    const char* expected;
  };
  // An unknown start (0), a future start and a start equal to now all give zero. 65000 ms before
  // now gives "1m 5s".
  const Row rows[] = {
      {"unknown start", 0, "0s"},
      {"start in the future", now + 5000, "0s"},
      {"start now", now, "0s"},
      {"running", now - 65'000, "1m 5s"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ConnectionStats stats;
    stats.connectTimeMs = row.connectTimeMs;
    EXPECT_EQ(stats.formattedDuration(now), QString::fromLatin1(row.expected));
  }
  ConnectionStats stats;
  // The start is set one minute after QDateTime's current time. The overload without nowMs is then
  // expected to give zero rather than a negative duration.
  stats.connectTimeMs = QDateTime::currentMSecsSinceEpoch() + 60'000;
  EXPECT_EQ(stats.connectDuration(), milliseconds{0});
}

TEST(ConnectionStatsTest, TextFormEqualityAndHash) {
  // Aggregate order: bytesSent 1536, bytesReceived 0, packetsSent 3, packetsReceived 4,
  // connectTimeMs 1000000, reconnectCount 1.
  ConnectionStats stats{1536, 0, 3, 4, 1'000'000, 1};
  // "now" is 42000 ms after connectTimeMs, so the duration part is "42s". The up arrow shows bytes
  // sent and the down arrow bytes received.
  EXPECT_EQ(stats.toString(1'000'000 + 42'000),
            QString::fromUtf8("Stats(\u21911.5 KB \u21930 B, 42s)"));
  EXPECT_EQ(stats.formattedBytesSent(), QStringLiteral("1.5 KB"));
  EXPECT_EQ(stats.formattedBytesReceived(), QStringLiteral("0 B"));

  EXPECT_EQ(ConnectionStats::zero(), ConnectionStats{});
  ConnectionStats other = stats;
  EXPECT_EQ(other, stats);
  EXPECT_EQ(qHash(other), qHash(stats));
  // Only reconnectCount changes, so both the defaulted operator== and qHash must take that field
  // into account.
  other.reconnectCount = 2;
  EXPECT_NE(other, stats);
  EXPECT_NE(qHash(other), qHash(stats));
}

TEST(LogEntryTest, FormattedLine) {
  struct Row {
    LogLevel level;
    const char* expected;
  };
  const Row rows[] = {
      {LogLevel::debug, "[09:05:03] [DBG] x"},
      {LogLevel::info, "[09:05:03] [INF] x"},
      {LogLevel::warning, "[09:05:03] [WRN] x"},
      {LogLevel::error, "[09:05:03] [ERR] x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    // The 999 ms of the time are dropped, not rounded, and each level prints as a three-letter
    // tag.
    const LogEntry entry{QDateTime(QDate(2024, 5, 1), QTime(9, 5, 3, 999)), row.level, "x"};
    EXPECT_EQ(entry.formatted(), QString::fromLatin1(row.expected));
  }
  // The time of day the timestamp holds, not converted to the local zone.
  const LogEntry utc{QDateTime(QDate(2024, 5, 1), QTime(23, 0, 0), Qt::UTC), LogLevel::info, "y"};
  EXPECT_EQ(utc.formatted(), QStringLiteral("[23:00:00] [INF] y"));
}

}  // namespace
}  // namespace app
