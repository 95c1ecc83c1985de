#pragma once

#include <QString>

#include <optional>

#include "core/ordered_json.h"
#include "core/result.h"
#include "models/enumerations.h"

namespace app {

// One connection profile: everything the engine binding configures a client
// from. The five secrets (password, certPem, keyPem, proxyUsername,
// proxyPassword) never enter the JSON form; the profile repository keeps them
// in the secure store.
struct VpnProfile {
  QString name;
  QString address;   // an IP literal; the engine accepts nothing else
  QString hostname;  // the server's host name, resolved into `address`
  int port = 443;
  QString hub;
  VpnAuthType authType = VpnAuthType::password;
  QString username;
  QString password;
  std::optional<QString> certPem;
  std::optional<QString> keyPem;
  bool useEncryption = true;
  bool useCompression = false;
  bool defaultRoute = true;
  int mtu = 1400;
  ConnectionMode connectionMode = ConnectionMode::full;
  bool qos = false;
  bool autoReconnect = true;
  int maxReconnectAttempts = 10;
  bool verifyCertificate = true;
  bool udpAcceleration = false;
  int connectTimeoutMs = 30000;
  int readTimeoutMs = 60000;
  int keepaliveIntervalMs = 10000;
  IpVersion ipVersion = IpVersion::any;
  ProxyType proxyType = ProxyType::none;
  QString proxyServer;
  int proxyPort = 8080;
  QString proxyUsername;
  QString proxyPassword;
  bool acceptPushedRoutes = true;
  bool enableCustomRoutes = false;
  QString ipv4IncludedRoutes;
  QString ipv4ExcludedRoutes;
  QString ipv6IncludedRoutes;
  QString ipv6ExcludedRoutes;
  QString staticIpv4;
  QString staticIpv4Netmask;
  QString staticIpv4Gateway;
  QString staticIpv6;
  int staticIpv6Prefix = 0;
  QString staticIpv6Gateway;
  QString dnsServers;
  QString clientStr;
  int clientVer = 0;
  int clientBuild = 0;
  QString osName;
  QString osVersion;
  QString osTitle;

  // The fields copyWith may change; every other field is always copied.
  // Use with designated initializers: profile.copyWith({.mtu = 1300}).
  struct Changes {
    std::optional<QString> address{};
    std::optional<QString> hostname{};
    std::optional<QString> password{};
    std::optional<QString> certPem{};
    std::optional<QString> keyPem{};
    std::optional<bool> useEncryption{};
    std::optional<bool> useCompression{};
    std::optional<bool> defaultRoute{};
    std::optional<int> mtu{};
    std::optional<ConnectionMode> connectionMode{};
    std::optional<bool> qos{};
    std::optional<bool> verifyCertificate{};
    std::optional<bool> udpAcceleration{};
    std::optional<int> connectTimeoutMs{};
    std::optional<int> readTimeoutMs{};
    std::optional<QString> proxyUsername{};
    std::optional<QString> proxyPassword{};
    std::optional<bool> acceptPushedRoutes{};
    std::optional<bool> enableCustomRoutes{};
    std::optional<QString> ipv4IncludedRoutes{};
    std::optional<QString> ipv4ExcludedRoutes{};
    std::optional<QString> ipv6IncludedRoutes{};
    std::optional<QString> ipv6ExcludedRoutes{};
  };

  VpnProfile copyWith(const Changes& changes) const;

  // TCP connections the profile asks of the engine: 2 for half, 1 for full.
  int maxConnections() const { return connectionMode == ConnectionMode::half ? 2 : 1; }

  // The stored form, keys in field order, without the secrets.
  json::Object toJson() const;
  // Fails with a format error when "name" or "hub" is missing or not a
  // string, or a present value has the wrong JSON type. Secrets are not read.
  static Result<VpnProfile> fromJson(const json::Object& object);

  bool operator==(const VpnProfile&) const = default;
};

}  // namespace app
