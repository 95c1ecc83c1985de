#pragma once

// The connector runs one VPN session at a time for VpnService, without the
// service knowing how the engine is driven. The desktop connector makes a
// fresh NativeVpnClient for each connect, waits for the session to come up,
// reports every engine state and, while connected, the statistics every
// 500 ms, remembers the tunnel's addresses, and stops the session.
//
// Everything runs on the user-interface thread; waits are timers. States and
// statistics are delivered to the signals' receivers synchronously, after
// the step that emitted them and in order. A state goes out once when the
// session enters it: the engine's state change and the event that comes
// with it (connected, disconnected) are one state, and so is the
// disconnect's own closing state when the engine already reported it.

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/result.h"
#include "core/task.h"
#include "ffi/native_vpn_client.h"
#include "ffi/vpn_error.h"
#include "models/connection_stats.h"
#include "models/enumerations.h"
#include "models/vpn_profile.h"

namespace app {

// A failed connect: the error, and what the engine said of it: its result
// code when its run ended with one, and its error-level log lines, oldest
// first (they decide the error the user sees; the last is the engine's
// reason).
struct ConnectFailure {
  VpnError error;
  std::optional<VarnelError> engineCode{};
  QStringList engineLines{};
};
using ConnectOutcome = std::optional<ConnectFailure>;

class VpnConnector : public QObject {
  Q_OBJECT

 public:
  using Logger = std::function<void(LogLevel level, const QString& message)>;
  using ClientFactory = std::function<Result<std::shared_ptr<NativeVpnClient>>()>;

  struct Timings {
    std::chrono::milliseconds firstOutcome{30000};  // connected or error after a connect starts
    std::chrono::milliseconds runEnd{5000};         // the run's end after a stop
    std::chrono::milliseconds statsInterval{500};
  };

  // The desktop connector over the engine library (NativeVpnClient::open).
  static std::unique_ptr<VpnConnector> create(Logger logger);
  // The same with a chosen way to make clients and chosen waits (tests).
  static std::unique_ptr<VpnConnector> create(Logger logger, ClientFactory factory, Timings timings);

  // Completes when the engine reports the session connected; fails
  // otherwise. A failure after the client was made leaves it running; the
  // caller stops it with disconnect().
  virtual Task<ConnectOutcome> connect(VpnProfile profile) = 0;
  // Stops the session (waiting at most twice Timings::runEnd) and emits
  // disconnected at the end, also when no engine handle was ever made.
  // From then on no state of that client reaches the receivers, and a
  // connect still waiting for its first outcome fails ("No element").
  virtual Task<VpnStatus> disconnect() = 0;
  // Always the unsupported-operation error "reattach() is not supported on
  // desktop platforms".
  virtual Task<VpnStatus> reattach() = 0;
  // Ends the connector for good; a running session is asked to stop and its
  // handle released off the user-interface thread.
  virtual void dispose() = 0;

  // The last error-level line the engine logged in the current session: its
  // reason for a connect that failed or a session that ended by itself ("" when
  // it gave none).
  virtual QString engineReason() const = 0;
  // Every error-level line of the current session, oldest first.
  virtual QStringList engineErrors() const = 0;

  const QString& assignedIp() const { return _assignedIp; }
  const QString& gatewayIp() const { return _gatewayIp; }
  const QString& effectiveServerIp() const { return _effectiveServerIp; }

 signals:
  void stateChanged(app::VpnState state);
  void statsChanged(app::ConnectionStats stats);

 protected:
  using QObject::QObject;
  QString _assignedIp;
  QString _gatewayIp;
  QString _effectiveServerIp;
};

}  // namespace app
