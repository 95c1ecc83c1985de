#pragma once

// The account's VPN server and connection settings, as the backend hands
// them out or a manual configuration gives them. The start-up service keeps
// one, stores it in the secure store (its stored form holds the password)
// and hands it to the VPN service, which merges it into the first profile.

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include "core/ordered_json.h"
#include "core/result.h"
#include "core/stored_record.h"
#include "models/enumerations.h"

namespace app {

struct ConnectionInfo {
  Q_GADGET
  Q_PROPERTY(int port MEMBER port)
  Q_PROPERTY(QString hub MEMBER hub)
  Q_PROPERTY(QString username MEMBER username)
  Q_PROPERTY(QString password MEMBER password)
  Q_PROPERTY(bool hasExpiry READ hasExpiry)
  Q_PROPERTY(QString expiryText READ expiryText)
  Q_PROPERTY(bool skipTlsVerify MEMBER skipTlsVerify)
  Q_PROPERTY(bool useEncrypt MEMBER useEncrypt)
  Q_PROPERTY(bool useCompress MEMBER useCompress)
  Q_PROPERTY(int mtu MEMBER mtu)
  Q_PROPERTY(app::enums::ConnectionMode connectionMode MEMBER connectionMode)
  Q_PROPERTY(bool natTraversal MEMBER natTraversal)
  Q_PROPERTY(bool udpAccel MEMBER udpAccel)
  Q_PROPERTY(bool qos MEMBER qos)
  Q_PROPERTY(int timeoutSeconds MEMBER timeoutSeconds)
  Q_PROPERTY(bool rDefaultRoute MEMBER rDefaultRoute)
  Q_PROPERTY(bool rAcceptPushedRoutes MEMBER rAcceptPushedRoutes)
  Q_PROPERTY(QString rIpv4Include MEMBER rIpv4Include)
  Q_PROPERTY(QString rIpv4Exclude MEMBER rIpv4Exclude)
  Q_PROPERTY(QString address MEMBER address)
  Q_PROPERTY(QString hostname MEMBER hostname)

 public:
  // The ranges both readers accept; a value outside takes its default. The
  // MTU range is the engine's, the timeout range that of the settings screen.
  static constexpr int kMinPort = 1;
  static constexpr int kMaxPort = 65535;
  static constexpr int kMinMtu = 576;
  static constexpr int kMaxMtu = 9000;
  static constexpr int kMinTimeoutSeconds = 1;
  static constexpr int kMaxTimeoutSeconds = 300;

  int port = 443;
  QString hub;
  QString username;
  QString password;
  // The end of the subscription as the backend writes it.
  std::optional<QString> expiry;
  bool skipTlsVerify = false;
  bool useEncrypt = true;
  bool useCompress = false;
  int mtu = 1400;
  ConnectionMode connectionMode = ConnectionMode::half;
  // Kept and stored as it came; nothing acts on it.
  json::Object routing;
  // Kept and stored; nothing acts on it.
  bool natTraversal = false;
  bool udpAccel = false;
  bool qos = false;
  int timeoutSeconds = 30;
  bool rDefaultRoute = true;
  bool rAcceptPushedRoutes = true;
  QString rIpv4Include;
  QString rIpv4Exclude;
  // After provisioning an IP literal.
  QString address;
  // For the TLS server name and the engine's cluster probe.
  QString hostname;

  bool hasExpiry() const { return expiry.has_value(); }
  QString expiryText() const { return expiry.value_or(QString()); }

  // The decrypted account-info answer: an object with the objects
  // "connection" and "account", either of which may be missing or null.
  // Lenient: most values of the wrong kind take their defaults; the rest fail
  // with a format error.
  static Result<ConnectionInfo> fromApiResponse(const json::Object& response);
  // The stored form written by toJson.
  static Result<ConnectionInfo> fromJson(const json::Object& stored);
  // fromJson of a stored text, which must hold a JSON object; the text is
  // kept in `stored`.
  static Result<ConnectionInfo> fromJsonText(const QString& text);

  // The stored form. Made in code: the keys in their fixed order,
  // "hostname", "expiry", "r_ipv4_include" and "r_ipv4_exclude" only when
  // they hold something. Read (or given `stored`): the object read, with
  // only the members whose value changed since written anew, so members
  // this version does not know and values it read leniently stay.
  json::Object toJson() const;
  // The compact JSON text of toJson(); the stored text itself while nothing
  // changed since it was read.
  QString toJsonText() const;

  // The stored text these settings were read from (fromJson, fromJsonText),
  // carried through copies; not part of their value (operator== leaves it
  // out).
  std::shared_ptr<const StoredRecord<ConnectionInfo>> stored;

  ConnectionInfo copyWith(std::optional<QString> address = std::nullopt,
                          std::optional<QString> hostname = std::nullopt,
                          std::optional<QString> password = std::nullopt,
                          std::optional<int> port = std::nullopt) const;

  bool operator==(const ConnectionInfo& other) const;

  // The lenient readers; `value` is nullptr for a missing key.
  //
  // Missing or null gives the default; a boolean is itself; a number is true
  // unless zero; a text, trimmed and lower-cased, is true for "1", "true",
  // "yes" and false for "0", "false", "no", ""; anything else the default.
  static bool _boolFrom(const json::Value* value, bool fallback);
  // Missing or null gives the default; an integer is itself; another number
  // is truncated toward zero; a text is trimmed and read as an optionally
  // signed decimal or "0x" hexadecimal integer; anything else, or a number
  // out of range, gives the default.
  static long long _intFrom(const json::Value* value, long long fallback);
  // Missing or null gives ""; a text is itself; a number its digits, a
  // boolean true or false; arrays and objects their compact JSON text.
  static QString _stringFrom(const json::Value* value);
};

}  // namespace app
