#pragma once

#include <QMetaEnum>
#include <QObject>
#include <QString>

#include <optional>

namespace app {
// The application's enumerations live in one namespace with a meta-object so
// the screens can bind to them and so each value's name comes from one place.
namespace enums {
Q_NAMESPACE

// Index = the engine's state code 0 to 9.
enum class VpnState {
  disconnected,
  connectingTcp,
  sslHandshake,
  authenticating,
  establishingSession,
  configuringAdapter,
  connected,
  reconnecting,
  disconnecting,
  errorState,
};
Q_ENUM_NS(VpnState)

// Index = the engine's event type 0 to 4.
enum class VpnEventType { stateChanged, connected, disconnected, statsUpdated, errorOccurred };
Q_ENUM_NS(VpnEventType)

enum class VpnAuthType { password, plainPassword, certificate, anonymous };
Q_ENUM_NS(VpnAuthType)

// `half` asks the engine for two TCP connections in half-duplex mode.
enum class ConnectionMode { full, half };
Q_ENUM_NS(ConnectionMode)

enum class IpVersion { any, v4, v6 };
Q_ENUM_NS(IpVersion)

enum class ProxyType { none, http, socks5 };
Q_ENUM_NS(ProxyType)

// Ordered from least to most severe.
enum class LogLevel { debug, info, warning, error };
Q_ENUM_NS(LogLevel)

enum class ConnectionQuality { good, throttled, degraded };
Q_ENUM_NS(ConnectionQuality)

enum class DisconnectReason { unknown, userRequested, otherDeviceConnected };
Q_ENUM_NS(DisconnectReason)

enum class StartupStage {
  initializing,
  resolvingDns,
  probingApi,
  discoveringCluster,
  requestingSignupLink,
  loadingAccount,
  ready,
  error,
};
Q_ENUM_NS(StartupStage)

// An engine result code as the application names it (engineCode/fromEngineCode).
enum class VarnelError {
  success,
  invalidArgument,
  alreadyConnected,
  notConnected,
  connectionFailed,
  authFailed,
  dnsFailed,
  timeout,
  protocolError,
  adapterFailed,
  sessionFailed,
  outOfMemory,
  operationCancelled,
  internalError,
};
Q_ENUM_NS(VarnelError)

}  // namespace enums

using enums::ConnectionMode;
using enums::ConnectionQuality;
using enums::DisconnectReason;
using enums::IpVersion;
using enums::LogLevel;
using enums::ProxyType;
using enums::StartupStage;
using enums::VarnelError;
using enums::VpnAuthType;
using enums::VpnEventType;
using enums::VpnState;

// The value name, exactly as stored and logged ("errorState").
template <typename E>
QString valueName(E value) {
  return QString::fromLatin1(QMetaEnum::fromType<E>().valueToKey(static_cast<int>(value)));
}

// The enumeration's name, a full stop and the value name ("VpnState.errorState").
template <typename E>
QString textForm(E value) {
  return QString::fromLatin1(QMetaEnum::fromType<E>().enumName()) + QLatin1Char('.') +
         valueName(value);
}

// The value whose name is exactly `name`; none for any other text.
template <typename E>
std::optional<E> fromValueName(const QString& name) {
  const QMetaEnum meta = QMetaEnum::fromType<E>();
  for (int i = 0; i < meta.keyCount(); ++i) {
    if (name == QLatin1String(meta.key(i))) return static_cast<E>(meta.value(i));
  }
  return std::nullopt;
}

// True while a connect is under way, before the session is up.
bool isConnecting(VpnState state);
// True from the first connect step until the session ends or fails.
bool isActive(VpnState state);
// The display text of a state ("TLS Handshake...").
QString label(VpnState state);

QString message(VarnelError error);
// Advice for the user; empty where there is none.
QString userAction(VarnelError error);
// Any code the table does not know, the engine's -99 included, is internalError.
VarnelError fromEngineCode(int code);
int engineCode(VarnelError error);

}  // namespace app
