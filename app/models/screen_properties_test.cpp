// The value types the screens bind to expose their fields and derived texts
// as meta-properties under the model's own names.

#include <gtest/gtest.h>

#include <QMetaProperty>
#include <QVariant>

#include "core/gtest_qt_printers.h"
#include "models/connection_record.h"
#include "models/connection_stats.h"
#include "models/log_entry.h"
#include "models/vpn_profile.h"

namespace app {
namespace {

// Reads a named meta-property from a gadget value through its type's static meta-object. An
// unknown name gives an invalid QVariant, which the loop below reports as a missing property
// rather than as a wrong value.
template <typename T>
QVariant property(const T& value, const char* name) {
  const QMetaObject& meta = T::staticMetaObject;
  const int index = meta.indexOfProperty(name);
  if (index < 0) return QVariant();
  return meta.property(index).readOnGadget(&value);
}

TEST(ScreenPropertiesTest, ReadThroughTheMetaObject) {
  ConnectionStats stats;
  stats.bytesSent = 1536;
  VpnProfile profile;
  profile.name = "P";
  profile.connectionMode = ConnectionMode::half;
  profile.proxyType = ProxyType::socks5;
  // The record's last argument is an empty error text, not a null one, and the hasError row below
  // expects true for it.
  const ConnectionRecord record{"P", "a", "H", QDateTime(QDate(2024, 5, 1), QTime(9, 0, 0)),
                                QDateTime(QDate(2024, 5, 1), QTime(9, 1, 1)), 1, 2,
                                QStringLiteral("")};
  const LogEntry entry{QDateTime(QDate(2024, 5, 1), QTime(9, 5, 3)), LogLevel::warning, "x"};

  struct Row {
    const char* name;
    QVariant actual;
    QVariant expected;
  };
  // Each row pairs a property read with its expected value. 1536 bytes must show as "1.5 KB" (1536
  // / 1024). The mtu row expects the default 1400, and half mode must give two connections.
  const Row rows[] = {
      {"stats bytes", property(stats, "bytesSent"), QVariant::fromValue<qint64>(1536)},
      {"stats text", property(stats, "formattedBytesSent"), QStringLiteral("1.5 KB")},
      {"profile name", property(profile, "name"), QStringLiteral("P")},
      {"profile mtu", property(profile, "mtu"), 1400},
      {"profile mode", property(profile, "connectionMode"),
       QVariant::fromValue(ConnectionMode::half)},
      {"profile proxy", property(profile, "proxyType"), QVariant::fromValue(ProxyType::socks5)},
      {"profile connections", property(profile, "maxConnections"), 2},
      {"record error present though empty", property(record, "hasError"), true},
      {"record duration", property(record, "formattedDuration"), QStringLiteral("1m 1s")},
      {"log line", property(entry, "formatted"), QStringLiteral("[09:05:03] [WRN] x")},
      {"log level", property(entry, "level"), QVariant::fromValue(LogLevel::warning)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // ASSERT ends the test at the first property the meta-object lacks, so a renamed property is
    // not hidden behind later mismatches.
    ASSERT_TRUE(row.actual.isValid());
    EXPECT_EQ(row.actual, row.expected);
  }
  // certPem has no meta-property, so the lookup must give -1.
  EXPECT_EQ(VpnProfile::staticMetaObject.indexOfProperty("certPem"), -1);
}

}  // namespace
}  // namespace app
