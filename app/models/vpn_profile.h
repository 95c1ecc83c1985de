#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include "core/ordered_json.h"
#include "core/result.h"
#include "core/stored_record.h"
#include "models/enumerations.h"

namespace app {

// One connection profile: everything the engine binding configures a client
// from. The fields of the stored form are one table in vpn_profile.cpp,
// which reads, writes and compares them. The five secrets (password, certPem, keyPem, proxyUsername,
// proxyPassword) never enter the JSON form; the profile repository keeps them
// in the secure store.
struct VpnProfile {
  // The PEM texts are optional and therefore not properties.
  Q_GADGET
  Q_PROPERTY(QString name MEMBER name)
  Q_PROPERTY(QString address MEMBER address)
  Q_PROPERTY(QString hostname MEMBER hostname)
  Q_PROPERTY(int port MEMBER port)
  Q_PROPERTY(QString hub MEMBER hub)
  Q_PROPERTY(app::enums::VpnAuthType authType MEMBER authType)
  Q_PROPERTY(QString username MEMBER username)
  Q_PROPERTY(QString password MEMBER password)
  Q_PROPERTY(bool useEncryption MEMBER useEncryption)
  Q_PROPERTY(bool useCompression MEMBER useCompression)
  Q_PROPERTY(bool defaultRoute MEMBER defaultRoute)
  Q_PROPERTY(int mtu MEMBER mtu)
  Q_PROPERTY(app::enums::ConnectionMode connectionMode MEMBER connectionMode)
  Q_PROPERTY(bool qos MEMBER qos)
  Q_PROPERTY(bool autoReconnect MEMBER autoReconnect)
  Q_PROPERTY(int maxReconnectAttempts MEMBER maxReconnectAttempts)
  Q_PROPERTY(bool verifyCertificate MEMBER verifyCertificate)
  Q_PROPERTY(bool udpAcceleration MEMBER udpAcceleration)
  Q_PROPERTY(int connectTimeoutMs MEMBER connectTimeoutMs)
  Q_PROPERTY(int readTimeoutMs MEMBER readTimeoutMs)
  Q_PROPERTY(int keepaliveIntervalMs MEMBER keepaliveIntervalMs)
  Q_PROPERTY(app::enums::IpVersion ipVersion MEMBER ipVersion)
  Q_PROPERTY(app::enums::ProxyType proxyType MEMBER proxyType)
  Q_PROPERTY(QString proxyServer MEMBER proxyServer)
  Q_PROPERTY(int proxyPort MEMBER proxyPort)
  Q_PROPERTY(QString proxyUsername MEMBER proxyUsername)
  Q_PROPERTY(QString proxyPassword MEMBER proxyPassword)
  Q_PROPERTY(bool acceptPushedRoutes MEMBER acceptPushedRoutes)
  Q_PROPERTY(bool enableCustomRoutes MEMBER enableCustomRoutes)
  Q_PROPERTY(QString ipv4IncludedRoutes MEMBER ipv4IncludedRoutes)
  Q_PROPERTY(QString ipv4ExcludedRoutes MEMBER ipv4ExcludedRoutes)
  Q_PROPERTY(QString ipv6IncludedRoutes MEMBER ipv6IncludedRoutes)
  Q_PROPERTY(QString ipv6ExcludedRoutes MEMBER ipv6ExcludedRoutes)
  Q_PROPERTY(QString staticIpv4 MEMBER staticIpv4)
  Q_PROPERTY(QString staticIpv4Netmask MEMBER staticIpv4Netmask)
  Q_PROPERTY(QString staticIpv4Gateway MEMBER staticIpv4Gateway)
  Q_PROPERTY(QString staticIpv6 MEMBER staticIpv6)
  Q_PROPERTY(int staticIpv6Prefix MEMBER staticIpv6Prefix)
  Q_PROPERTY(QString staticIpv6Gateway MEMBER staticIpv6Gateway)
  Q_PROPERTY(QString dnsServers MEMBER dnsServers)
  Q_PROPERTY(QString clientStr MEMBER clientStr)
  Q_PROPERTY(int clientVer MEMBER clientVer)
  Q_PROPERTY(int clientBuild MEMBER clientBuild)
  Q_PROPERTY(QString osName MEMBER osName)
  Q_PROPERTY(QString osVersion MEMBER osVersion)
  Q_PROPERTY(QString osTitle MEMBER osTitle)
  Q_PROPERTY(int maxConnections READ maxConnections)

 public:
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

  // TCP connections the profile asks of the engine: 2 for half, 1 for full.
  int maxConnections() const { return connectionMode == ConnectionMode::half ? 2 : 1; }

  // The stored text this profile was read from (fromJson, fromJsonText),
  // carried through copies so that a save writes only what changed since.
  // Not part of the profile's value: operator== leaves it out.
  std::shared_ptr<const StoredRecord<VpnProfile>> stored;

  // The stored form, without the secrets. A profile made in code gives the
  // fields in field order, each as the stored form writes it. A profile read
  // gives the object it was read from with only the fields whose value
  // changed since then rewritten (in place, or added at the end): a member
  // this version does not know, a value it could not use and took the
  // default for, a legacy field (the "server" host name until the host name
  // changes, the legacy connection-mode fields, the legacy Base64 secrets,
  // which only the profile repository drops) and the text of every
  // unchanged value stay as they were.
  json::Object toJson() const;
  // The compact text of toJson() without the members named in `dropped`;
  // for a profile read by fromJsonText whose form that leaves as it was read,
  // the stored text itself, byte for byte.
  QString toJsonText(const QStringList& dropped = {}) const;
  // Fails with a format error when "name" or "hub" is missing or not a
  // string. Any other value that cannot be the field's (another JSON type;
  // an integer field also takes no fraction and no whole number beyond 32
  // bits) leaves that field at its default and is described in `defaulted`,
  // so one odd value never costs the user the whole profile. Secrets are not
  // read. Read with json::ParseDetails::keepSourceText, the object's unchanged
  // parts are later written back as they were read.
  static Result<VpnProfile> fromJson(const json::Object& object, QStringList* defaulted = nullptr);
  // fromJson of a stored text, which must hold a JSON object (a format error
  // says why not); the text, and `entry`, the stored value that held it,
  // are kept in `stored`.
  static Result<VpnProfile> fromJsonText(const QString& text, QStringList* defaulted = nullptr,
                                         json::Value entry = {});

  // Every field compared, the secrets too; `stored` is not.
  bool operator==(const VpnProfile& other) const;
};

}  // namespace app
