#pragma once

// Every preference the program keeps in the preference store, in one place:
// its key (stored as "pref." + key), its type and the value it has while
// none is stored or the stored one is of another kind. None of them is a
// secret: secrets go to the secure store.

#include <QStringView>

namespace app {

template <typename T>
struct Preference {
  QStringView key;
  T fallback;
};

namespace preferences {

// The onboarding pages were gone through.
inline constexpr Preference<bool> onboardingCompleted{u"onboarding_completed", false};
// "light", "dark" or "system" (anything else reads as "system").
inline constexpr Preference<QStringView> themeMode{u"theme_mode", u"system"};
inline constexpr Preference<bool> autoConnectOnLaunch{u"auto_connect_on_launch", false};
inline constexpr Preference<bool> verboseLogging{u"verbose_logging", false};
inline constexpr Preference<QStringView> lastConnectedProfile{u"last_connected_profile", u""};

// The profiles and the history: lists of JSON texts (ProfileRepository).
inline constexpr Preference<QStringView> vpnProfiles{u"vpn_profiles", u""};
inline constexpr Preference<QStringView> connectionHistory{u"connection_history", u""};

// Provisioning (CredentialStore): the discovered API host, the VPN cluster
// as host:port, the time of the last completed start-up (ISO-8601, UTC).
inline constexpr Preference<QStringView> apiDomain{u"kelvravpn_api_domain", u""};
inline constexpr Preference<QStringView> clusterServer{u"kelvravpn_cluster_server", u""};
inline constexpr Preference<QStringView> lastStartup{u"kelvravpn_last_startup", u""};
// Written by earlier versions only; a logout removes them.
inline constexpr Preference<QStringView> legacyConnectionInfo{u"kelvravpn_connection_info", u""};
inline constexpr Preference<bool> legacyStartupCompleted{u"startup_completed", false};

// The session snapshot (VpnService), in the order it is written and removed.
inline constexpr Preference<QStringView> lastAssignedIp{u"last_assigned_ip", u""};
inline constexpr Preference<QStringView> lastGatewayIp{u"last_gateway_ip", u""};
inline constexpr Preference<long long> lastBytesSent{u"last_bytes_sent", 0};
inline constexpr Preference<long long> lastBytesReceived{u"last_bytes_recv", 0};
inline constexpr Preference<long long> lastPacketsSent{u"last_packets_sent", 0};
inline constexpr Preference<long long> lastPacketsReceived{u"last_packets_recv", 0};
inline constexpr Preference<long long> lastConnectTimeMs{u"last_connect_time_ms", 0};
inline constexpr Preference<long long> lastReconnectCount{u"last_reconnect_count", 0};

}  // namespace preferences
}  // namespace app
