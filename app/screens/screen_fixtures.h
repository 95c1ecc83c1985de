#pragma once

// The fake services of a connected session with a profile, log lines,
// history and an account, as the picture and look tests show them.

#include <QDateTime>

#include "view_models/fake_ports.h"

namespace app::test {

using app::testing::FakeAccount;
using app::testing::FakeVpn;

inline void fillConnected(FakeVpn& vpn, FakeAccount& account) {
  VpnProfile p;
  p.name = QStringLiteral("203.0.113.7 - HUB");
  p.address = QStringLiteral("203.0.113.7");
  p.hostname = QStringLiteral("vpn.example.invalid");
  p.hub = QStringLiteral("HUB");
  p.username = QStringLiteral("alice");
  p.enableCustomRoutes = true;
  p.ipv4IncludedRoutes = QStringLiteral("10.0.0.0/8\n192.168.0.0/16");
  vpn.profileList = {p};
  vpn.active = p;
  vpn.vpnState = VpnState::connected;
  vpn.assigned = QStringLiteral("10.8.0.2");
  vpn.gateway = QStringLiteral("10.8.0.1");
  vpn.sessionStats = {1536000, 52428800, 0, 0, QDateTime::currentMSecsSinceEpoch() - 3723000, 1};
  vpn.rttMs = 900;
  const QDateTime at(QDate(2026, 12, 14), QTime(16, 5, 3));
  vpn.entries = {{at, LogLevel::info, QStringLiteral("Connecting to 203.0.113.7:443")},
                 {at, LogLevel::debug, QStringLiteral("TLS handshake done")},
                 {at, LogLevel::warning, QStringLiteral("UDP acceleration unavailable")},
                 {at, LogLevel::info, QStringLiteral("Connected")}};
  ConnectionRecord ok{QStringLiteral("203.0.113.7 - HUB"), QStringLiteral("203.0.113.7"), QStringLiteral("HUB"),
                      at, at.addSecs(3723), 1536000, 52428800, std::nullopt};
  ConnectionRecord failed = ok;
  failed.disconnectedAt = failed.connectedAt;
  failed.error = QStringLiteral("Authentication failed: the user name or password is wrong");
  vpn.records = {ok, failed};
  ConnectionInfo info;
  info.username = QStringLiteral("alice");
  info.expiry = QDateTime::currentDateTimeUtc().addDays(3).toString(QStringLiteral("yyyyMMdd"));
  account.info = info;
}

// A connect in progress: the third reconnect attempt.
inline void setReconnecting(FakeVpn& vpn) {
  vpn.vpnState = VpnState::reconnecting;
  vpn.attempt = 3;
}

// A failed connect with both banners: the error and the secure store's
// refusal.
inline void setFailedWithBanners(FakeVpn& vpn) {
  vpn.vpnState = VpnState::disconnected;
  vpn.error = QStringLiteral("Authentication failed: the user name or password is wrong");
  vpn.keychainDown = true;
}

// A session lost without the user's disconnect: the error state with the
// engine's reason, its retry waiting for its turn, and the history's entry
// for it at the top.
inline void setLost(FakeVpn& vpn) {
  vpn.vpnState = VpnState::errorState;
  vpn.error = QStringLiteral("Connection lost: The server closed the connection");
  vpn.retryPending = true;
  vpn.attempt = 0;
  vpn.assigned.clear();
  vpn.gateway.clear();
  ConnectionRecord lost = vpn.records.first();
  lost.connectedAt = lost.connectedAt.addSecs(7200);
  lost.disconnectedAt = lost.connectedAt.addSecs(2520);
  lost.error = vpn.error;
  vpn.records.prepend(lost);
}

}  // namespace app::test
