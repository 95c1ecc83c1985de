#include "view_models/routing_view_model.h"

#include <gtest/gtest.h>

#include "core/gtest_qt_printers.h"
#include "view_models/fake_ports.h"
#include "view_models/route_list.h"

namespace app {
namespace {

using testing::FakeVpn;

VpnProfile routed() {
  VpnProfile p;
  p.name = QStringLiteral("p");
  p.hub = QStringLiteral("HUB");
  p.enableCustomRoutes = true;
  p.ipv4IncludedRoutes = QStringLiteral("10.0.0.0/8, 192.168.0.0/16");
  return p;
}

TEST(RoutingViewModel, OpensWithTheListsOneRoutePerLine) {
  FakeVpn vpn;
  vpn.profileList = {routed()};
  RoutingViewModel model(&vpn, nullptr);
  EXPECT_TRUE(model.enableCustomRoutes());
  EXPECT_EQ(model.texts().value(QStringLiteral("ipv4Included")).toString(),
            QStringLiteral("10.0.0.0/8\n192.168.0.0/16"));
}

// A stored list that holds pieces which are no routes (from another
// version, the account's settings or a hand-edited file) names them as soon
// as the screen opens, not only once the list is edited.
TEST(RoutingViewModel, OpensNamingTheStoredPiecesThatAreNoRoutes) {
  FakeVpn vpn;
  VpnProfile p = routed();
  p.ipv4ExcludedRoutes = QStringLiteral("172.16.0.0/12,not-a-route");
  p.ipv6IncludedRoutes = QStringLiteral("fd00::/8 10.0.0.0/8");
  vpn.profileList = {p};
  RoutingViewModel model(&vpn, nullptr);
  EXPECT_EQ(model.errors().value(QStringLiteral("ipv4Excluded")).toString(),
            QStringLiteral("Not an IPv4 route: not-a-route"));
  EXPECT_EQ(model.errors().value(QStringLiteral("ipv6Included")).toString(),
            QStringLiteral("Not an IPv6 route: fd00::/8 10.0.0.0/8"));
  EXPECT_FALSE(model.errors().contains(QStringLiteral("ipv4Included")));
  EXPECT_FALSE(model.errors().contains(QStringLiteral("ipv6Excluded")));
  EXPECT_EQ(vpn.updates, 0);
}

// What was typed is stored as a route list, also the pieces that are not
// routes, which are named.
TEST(RoutingViewModel, StoresWhatWasTypedAndNamesThePiecesThatAreNoRoutes) {
  struct Case {
    const char* name;
    const char* list;
    const char* text;
    QString VpnProfile::*member;
    const char* stored;
    bool error;
  };
  const Case cases[] = {
      {"comma and space", "ipv4Included", "10.0.0.0/8, 172.16.0.0/12", &VpnProfile::ipv4IncludedRoutes,
       "10.0.0.0/8\n172.16.0.0/12", false},
      {"a single space does not split", "ipv4Excluded", "10.0.0.0/8 172.16.0.0/12", &VpnProfile::ipv4ExcludedRoutes,
       "10.0.0.0/8 172.16.0.0/12", true},
      {"two spaces", "ipv4Excluded", "10.0.0.0/8  172.16.0.0/12", &VpnProfile::ipv4ExcludedRoutes,
       "10.0.0.0/8\n172.16.0.0/12", false},
      {"tab and space", "ipv4Included", "10.0.0.0/8\t 172.16.0.0/12", &VpnProfile::ipv4IncludedRoutes,
       "10.0.0.0/8\n172.16.0.0/12", false},
      {"only separators", "ipv6Included", " ;;, \n\n ", &VpnProfile::ipv6IncludedRoutes, "", false},
      {"a bad piece is kept", "ipv6Excluded", "fe80::/10\nfe80::1/10", &VpnProfile::ipv6ExcludedRoutes,
       "fe80::/10\nfe80::1/10", true},
      {"wrong family", "ipv4Included", "fd00::/8", &VpnProfile::ipv4IncludedRoutes, "fd00::/8", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVpn vpn;
    vpn.profileList = {routed()};
    RoutingViewModel model(&vpn, nullptr);
    model.setText(QLatin1String(c.list), QLatin1String(c.text));
    EXPECT_EQ(vpn.profileList.first().*c.member, QLatin1String(c.stored));
    EXPECT_EQ(model.errors().contains(QLatin1String(c.list)), c.error);
    // The field keeps what was typed.
    EXPECT_EQ(model.texts().value(QLatin1String(c.list)).toString(), QLatin1String(c.text));
  }
}

// Lines of /24 networks, at least `length` characters.
QString manyRoutes(qsizetype length) {
  QStringList lines;
  qsizetype size = 0;
  for (int i = 0; size < length; ++i) {
    lines << QStringLiteral("10.%1.%2.0/24").arg((i >> 8) & 255).arg(i & 255);
    size += lines.last().size() + 1;
  }
  return lines.join(QLatin1Char('\n'));
}

// A list takes at most kRouteListMaxLength characters, typed or stored,
// and says so under the field; the field's text once cut keeps saying so.
TEST(RoutingViewModel, AListTakesAtMostItsBoundAndSaysSo) {
  const QString cutText = QStringLiteral("Only the first 16384 characters are kept");
  const QString name = QStringLiteral("ipv4Excluded");
  const QString huge = manyRoutes(3 * kRouteListMaxLength);
  const QString taken = huge.left(kRouteListMaxLength);
  {
    FakeVpn vpn;
    vpn.profileList = {routed()};
    RoutingViewModel model(&vpn, nullptr);
    EXPECT_EQ(model.setText(name, huge), kRouteListMaxLength);
    EXPECT_EQ(vpn.profileList.first().ipv4ExcludedRoutes, normaliseRoutes(taken));
    EXPECT_EQ(model.texts().value(name).toString(), taken);
    EXPECT_TRUE(model.errors().value(name).toString().endsWith(cutText)) << model.errors().value(name).toString().toStdString();
    // The field cuts the rest off, which it reports as its new text.
    EXPECT_EQ(model.setText(name, taken), kRouteListMaxLength);
    EXPECT_TRUE(model.errors().value(name).toString().endsWith(cutText));
    // A text within the bound takes all and says nothing of it.
    EXPECT_EQ(model.setText(name, QStringLiteral("172.16.0.0/12")), 13);
    EXPECT_FALSE(model.errors().contains(name));
    EXPECT_EQ(model.setText(name, QString()), 0);
    EXPECT_FALSE(model.errors().contains(name));
  }
  {
    // A surrogate pair at the bound is not split.
    FakeVpn vpn;
    vpn.profileList = {routed()};
    RoutingViewModel model(&vpn, nullptr);
    const QString pair = QString::fromUtf8("\xf0\x9f\x8c\x90");
    const QString text = QString(kRouteListMaxLength - 1, QLatin1Char('x')) + pair;
    EXPECT_EQ(model.setText(name, text), kRouteListMaxLength - 1);
  }
  {
    // A stored list beyond the bound is shown up to it and stays stored as
    // it is until it is edited.
    FakeVpn vpn;
    VpnProfile stored = routed();
    stored.ipv4ExcludedRoutes = huge;
    vpn.profileList = {stored};
    RoutingViewModel model(&vpn, nullptr);
    EXPECT_EQ(model.texts().value(name).toString(), taken);
    EXPECT_EQ(model.errors().value(name).toString(), cutText);
    EXPECT_EQ(vpn.updates, 0);
    EXPECT_EQ(vpn.profileList.first().ipv4ExcludedRoutes, huge);
  }
}

TEST(RoutingViewModel, SwitchesAreStoredAndHiddenListsStay) {
  FakeVpn vpn;
  vpn.profileList = {routed()};
  RoutingViewModel model(&vpn, nullptr);
  model.setEnableCustomRoutes(false);
  model.setAcceptPushedRoutes(false);
  EXPECT_FALSE(vpn.profileList.first().enableCustomRoutes);
  EXPECT_FALSE(vpn.profileList.first().acceptPushedRoutes);
  EXPECT_EQ(vpn.profileList.first().ipv4IncludedRoutes, routed().ipv4IncludedRoutes);
}

TEST(RoutingViewModel, WorksWithoutAProfile) {
  FakeVpn vpn;
  RoutingViewModel model(&vpn, nullptr);
  EXPECT_FALSE(model.hasProfile());
  model.setEnableCustomRoutes(true);
  model.setText(QStringLiteral("ipv4Included"), QStringLiteral("10.0.0.0/8"));
  EXPECT_EQ(vpn.updates, 0);
  EXPECT_TRUE(model.enableCustomRoutes());
  RoutingViewModel unbound(nullptr, nullptr);
  EXPECT_FALSE(unbound.hasProfile());
  unbound.setText(QStringLiteral("ipv6Included"), QStringLiteral("x"));
}

}  // namespace
}  // namespace app
