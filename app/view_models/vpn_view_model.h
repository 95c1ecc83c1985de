#pragma once

// What the screens observe of the VPN session: bound to the one VpnService
// of the run, it turns the service's fields into the values the screens
// show and forwards their commands. It holds nothing of its own besides the
// bound service; every value is computed when it is read, and every change
// notification of the service reaches its listeners as `changed`.
//
// It is also the VpnPort the screens' view models are made over.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include "services/vpn_service.h"
#include "view_models/screen_ports.h"

namespace app {


class VpnViewModel : public VpnPort {
  Q_OBJECT
  Q_PROPERTY(app::enums::VpnState state READ state NOTIFY changed)
  Q_PROPERTY(app::ConnectionStats stats READ stats NOTIFY changed)
  Q_PROPERTY(bool isConnected READ isConnected NOTIFY changed)
  Q_PROPERTY(bool isConnecting READ isConnecting NOTIFY changed)
  Q_PROPERTY(bool isDisconnecting READ isDisconnecting NOTIFY changed)
  Q_PROPERTY(QString stateLabel READ stateLabel NOTIFY changed)
  Q_PROPERTY(int reconnectAttempt READ reconnectAttempt NOTIFY changed)
  Q_PROPERTY(int maxReconnectAttempts READ maxReconnectAttempts NOTIFY changed)
  // Empty when there is none.
  Q_PROPERTY(QString reconnectStatus READ reconnectStatusText NOTIFY changed)
  Q_PROPERTY(int lastRttMs READ lastRttMs NOTIFY changed)
  Q_PROPERTY(app::enums::ConnectionQuality connectionQuality READ connectionQuality NOTIFY changed)
  // Empty when there is none.
  Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY changed)
  Q_PROPERTY(bool keychainUnavailable READ keychainUnavailable NOTIFY changed)
  Q_PROPERTY(QString assignedIp READ assignedIp NOTIFY changed)
  Q_PROPERTY(QString gatewayIp READ gatewayIp NOTIFY changed)
  // A VpnProfile, or null.
  Q_PROPERTY(QVariant activeProfile READ activeProfileValue NOTIFY changed)
  Q_PROPERTY(QVariantList profiles READ profileValues NOTIFY changed)
  Q_PROPERTY(QVariantList history READ historyValues NOTIFY changed)
  Q_PROPERTY(QVariantList log READ logValues NOTIFY changed)
  Q_PROPERTY(bool verboseLogging READ verboseLogging NOTIFY changed)
  Q_PROPERTY(QString appVersion READ appVersion NOTIFY changed)
  Q_PROPERTY(QString libraryVersion READ libraryVersion NOTIFY changed)

 public:
  explicit VpnViewModel(QObject* parent = nullptr);
  ~VpnViewModel() override;

  // Binds the service; binding the one already bound changes nothing.
  void setVpn(VpnService* service);
  VpnService* vpn() const { return _vpn; }
  // Detaches from the service; nobody is notified afterwards.
  void dispose();

  VpnState state() const override;
  DisconnectReason disconnectReason() const override;
  ConnectionStats stats() const override;
  bool isConnected() const;
  bool isConnecting() const;
  bool isDisconnecting() const;
  QString stateLabel() const;
  int reconnectAttempt() const override;
  int maxReconnectAttempts() const override;
  bool reconnectPending() const override;
  std::optional<QString> reconnectStatus() const;
  QString reconnectStatusText() const { return reconnectStatus().value_or(QString()); }
  int lastRttMs() const override;
  ConnectionQuality connectionQuality() const;
  std::optional<QString> errorMessage() const override;
  QString errorMessageText() const { return errorMessage().value_or(QString()); }
  bool keychainUnavailable() const override;
  QString assignedIp() const override;
  QString gatewayIp() const override;
  std::optional<VpnProfile> activeProfile() const override;
  QList<VpnProfile> profiles() const override;
  QList<ConnectionRecord> history() const override;
  QList<LogEntry> log() const override;
  bool verboseLogging() const override;
  QString appVersion() const override;
  QString libraryVersion() const override;

  // The derivations, on their inputs.
  static ConnectionQuality qualityFor(VpnState state, int lastRttMs);
  static std::optional<QString> reconnectStatusFor(VpnState state, int attempt, int maxAttempts);

  QVariant activeProfileValue() const;
  QVariantList profileValues() const;
  QVariantList historyValues() const;
  QVariantList logValues() const;

  // Connects the first profile (nothing without one); a failure carries the
  // service's error as its text.
  Task<VoidResult> connect() override;
  Task<VoidResult> disconnect() override;
  VoidResult addProfile(const VpnProfile& profile);
  VoidResult updateProfile(const VpnProfile& profile) override;
  VoidResult clearProfiles() override;
  VoidResult clearHistory() override;
  void whenStored(QObject* context, std::function<void(const VoidResult&)> done) override;
  void clearLog() override;
  void setVerboseLogging(bool on) override;

  // The commands for QML: they start the work and report a failure through
  // `connectFailed`.
  Q_INVOKABLE void requestConnect();
  Q_INVOKABLE void requestDisconnect();
  Q_INVOKABLE void requestClearHistory() { clearHistory(); }
  Q_INVOKABLE void requestClearLog() { clearLog(); }
  Q_INVOKABLE void requestVerboseLogging(bool on) { setVerboseLogging(on); }

 signals:
  void connectFailed(const QString& message);

 private:
  void _onVpnChange();

  QPointer<VpnService> _vpn;
  QMetaObject::Connection _listener;
  bool _disposed = false;
};

}  // namespace app
