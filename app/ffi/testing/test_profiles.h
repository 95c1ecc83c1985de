#pragma once

// Profiles for the tests of the engine binding and of the services above it.
// The fake engine's journal and the services' log lines name these values.

#include <QString>

#include "models/vpn_profile.h"

namespace app::test {

// Alice's password login to 192.0.2.10:443, hub "HUB".
inline VpnProfile workProfile(const QString& password = QStringLiteral("pw")) {
  VpnProfile p;
  p.name = QStringLiteral("Work");
  p.address = QStringLiteral("192.0.2.10");
  p.port = 443;
  p.hub = QStringLiteral("HUB");
  p.username = QStringLiteral("alice");
  p.password = password;
  return p;
}

// Custom routes of both families and a static address, mask and gateway of
// each, so every route and address setter has a value to pass on.
inline void setEveryRouteAndStaticAddress(VpnProfile& p) {
  p.enableCustomRoutes = true;
  p.ipv4IncludedRoutes = QStringLiteral("10.0.0.0/8");
  p.ipv4ExcludedRoutes = QStringLiteral("10.1.0.0/16");
  p.ipv6IncludedRoutes = QStringLiteral("fd00::/8");
  p.ipv6ExcludedRoutes = QStringLiteral("fd01::/16");
  p.staticIpv4 = QStringLiteral("10.9.0.2");
  p.staticIpv4Netmask = QStringLiteral("255.255.255.0");
  p.staticIpv4Gateway = QStringLiteral("10.9.0.1");
  p.staticIpv6 = QStringLiteral("fd00::2");
  p.staticIpv6Prefix = 64;
  p.staticIpv6Gateway = QStringLiteral("fd00::1");
}

}  // namespace app::test
