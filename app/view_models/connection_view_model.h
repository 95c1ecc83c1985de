/*
 * Declares the object the connection tab binds to. All of its properties share the one changed
 * signal, so a change from either port makes QML re-read every one of them. The message signal
 * carries one-off notices together with how long to show them.
 */
#pragma once

// The connection tab: the session's state, its one fitting action and, while
// connected, its traffic, quality, addresses and summary.

#include <QObject>
#include <QPointer>
#include <QString>

#include "view_models/screen_ports.h"
#include "view_models/startup_port.h"

namespace app {

// Owns neither port; it only watches them and reads them.
class ConnectionViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(int state READ state NOTIFY changed)
  Q_PROPERTY(QString stateLabel READ stateLabel NOTIFY changed)
  Q_PROPERTY(bool connected READ connected NOTIFY changed)
  // "connected", "error", "idle" or "progress": the ring's look.
  Q_PROPERTY(QString ringKind READ ringKind NOTIFY changed)
  Q_PROPERTY(bool pulsing READ pulsing NOTIFY changed)
  // "connect", "noProfile", "cancel", "disconnecting" or "disconnect".
  Q_PROPERTY(QString action READ action NOTIFY changed)
  Q_PROPERTY(QString reconnectStatus READ reconnectStatus NOTIFY changed)
  Q_PROPERTY(bool otherDeviceEnded READ otherDeviceEnded NOTIFY changed)
  Q_PROPERTY(QString duration READ duration NOTIFY changed)
  Q_PROPERTY(QString upload READ upload NOTIFY changed)
  Q_PROPERTY(QString download READ download NOTIFY changed)
  Q_PROPERTY(int qualityBars READ qualityBars NOTIFY changed)
  // "good", "throttled" or "degraded".
  Q_PROPERTY(QString quality READ quality NOTIFY changed)
  Q_PROPERTY(QString qualityText READ qualityText NOTIFY changed)
  Q_PROPERTY(QString server READ server NOTIFY changed)
  Q_PROPERTY(QString hub READ hub NOTIFY changed)
  Q_PROPERTY(QString vpnIp READ vpnIp NOTIFY changed)
  Q_PROPERTY(QString gateway READ gateway NOTIFY changed)
  Q_PROPERTY(QString reconnects READ reconnects NOTIFY changed)
  Q_PROPERTY(QString encryption READ encryption NOTIFY changed)
  Q_PROPERTY(QString compression READ compression NOTIFY changed)
  Q_PROPERTY(QString tunnelMode READ tunnelMode NOTIFY changed)
  Q_PROPERTY(bool keychainUnavailable READ keychainUnavailable NOTIFY changed)
  Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
  // Why the start-up run found no backend, while it did not; empty
  // otherwise. "Diagnostics" pushes "/startup" to show the run's report.
  Q_PROPERTY(QString startupNotice READ startupNotice NOTIFY changed)

 public:
  explicit ConnectionViewModel(QObject* parent = nullptr);
  ConnectionViewModel(VpnPort* vpn, QObject* parent);
  ConnectionViewModel(VpnPort* vpn, StartupPort* startup, QObject* parent);

  // Exposes the raw enumerator value, so QML must compare it against VpnState's numbering.
  int state() const { return static_cast<int>(vpnState()); }
  QString stateLabel() const;
  // True only in the connected state, not while reconnecting.
  bool connected() const { return vpnState() == VpnState::connected; }
  QString ringKind() const;
  bool pulsing() const;
  QString action() const;
  QString reconnectStatus() const;
  bool otherDeviceEnded() const;
  QString duration() const;
  QString upload() const;
  QString download() const;
  // This is public but not a property; quality and qualityBars expose it to QML, derived from the
  // last round-trip time.
  ConnectionQuality connectionQuality() const;
  int qualityBars() const;
  QString quality() const;
  QString qualityText() const;
  QString server() const;
  QString hub() const;
  QString vpnIp() const;
  QString gateway() const;
  QString reconnects() const;
  QString encryption() const;
  QString compression() const;
  QString tunnelMode() const;
  bool keychainUnavailable() const;
  bool hasError() const;
  QString errorMessage() const;
  // Empty unless the startup port reports that the last run failed.
  QString startupNotice() const;

  Q_INVOKABLE void connectVpn();
  Q_INVOKABLE void disconnectVpn();
  // Takes the width as an argument because the result depends on the view's size rather than on
  // the session, so it needs no NOTIFY.
  Q_INVOKABLE double contentMargin(double width) const;
  Q_INVOKABLE int gridColumns(double width) const;
  Q_INVOKABLE double gridTileWidth(double width) const;

 signals:
  void changed();
  // The milliseconds argument is how long to show the text; connectVpn passes 4000.
  void message(const QString& text, int milliseconds);

 private:
  // Every getter goes through these two, so the fallback for a missing port lives in one place.
  VpnState vpnState() const;
  ConnectionStats stats() const;

  // QPointer becomes null when the port is deleted, so getters fall back to their defaults instead
  // of reading a dead object.
  QPointer<VpnPort> _vpn;
  QPointer<StartupPort> _startup;
};

}  // namespace app
