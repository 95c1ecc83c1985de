#pragma once

// The settings tab: edits of the first profile, saved at once and one field
// at a time, and the two interface preferences.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include "view_models/screen_ports.h"
#include "view_models/settings_form.h"

namespace app {

class SettingsViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool hasProfile READ hasProfile NOTIFY changed)
  // While a session runs with other settings than these: that changes take
  // effect only when the user connects again (nextConnectNotice); empty
  // otherwise.
  Q_PROPERTY(QString nextConnectNotice READ nextConnectNotice NOTIFY changed)
  // The authentication card shows only while the account's connection
  // settings are not loaded; they bring their own credentials.
  Q_PROPERTY(bool showAuthentication READ showAuthentication NOTIFY changed)
  Q_PROPERTY(bool preferencesLoaded READ preferencesLoaded NOTIFY changed)
  Q_PROPERTY(bool autoConnect READ autoConnect NOTIFY changed)
  Q_PROPERTY(bool verboseLogging READ verboseLogging NOTIFY changed)
  // The profile's values, as ints of the enumerations.
  Q_PROPERTY(int authType READ authType NOTIFY changed)
  Q_PROPERTY(int ipVersion READ ipVersion NOTIFY changed)
  Q_PROPERTY(int connectionMode READ connectionMode NOTIFY changed)
  Q_PROPERTY(int proxyType READ proxyType NOTIFY changed)
  // Switch values by name: useEncryption, useCompression, verifyCertificate,
  // udpAcceleration, qos, defaultRoute.
  Q_PROPERTY(QVariantMap options READ options NOTIFY changed)
  // The twelve field texts by name (username, password, certPem, keyPem,
  // mtu, connectTimeout, readTimeout, keepalive, proxyServer, proxyPort,
  // proxyUsername, proxyPassword). Changes only when the fields reload.
  Q_PROPERTY(QVariantMap texts READ texts NOTIFY textsChanged)
  // The message under each field whose text was not accepted.
  Q_PROPERTY(QVariantMap errors READ errors NOTIFY errorsChanged)
  Q_PROPERTY(QString historySubtitle READ historySubtitle NOTIFY changed)
  Q_PROPERTY(QString dnsOverrideText READ dnsOverrideText CONSTANT)
  Q_PROPERTY(QString supportText READ supportText CONSTANT)

 public:
  explicit SettingsViewModel(QObject* parent = nullptr);
  SettingsViewModel(VpnPort* vpn, AccountPort* account, PreferenceStore* preferences,
                    QObject* parent);


  bool hasProfile() const;
  QString nextConnectNotice() const;
  bool showAuthentication() const;
  bool preferencesLoaded() const { return _loaded; }
  bool autoConnect() const { return _autoConnect; }
  bool verboseLogging() const { return _verbose; }
  int authType() const { return static_cast<int>(_shown.authType); }
  int ipVersion() const { return static_cast<int>(_shown.ipVersion); }
  int connectionMode() const { return static_cast<int>(_shown.connectionMode); }
  int proxyType() const { return static_cast<int>(_shown.proxyType); }
  QVariantMap options() const;
  QVariantMap texts() const { return _texts; }
  QVariantMap errors() const { return _errors; }
  QString historySubtitle() const;
  QString dnsOverrideText() const;
  QString supportText() const;

  Q_INVOKABLE void setAutoConnect(bool on);
  Q_INVOKABLE void setVerboseLogging(bool on);
  Q_INVOKABLE void setText(const QString& field, const QString& text);
  Q_INVOKABLE void setOption(const QString& name, bool on);
  Q_INVOKABLE void setAuthType(int kind);
  Q_INVOKABLE void setIpVersion(int version);
  Q_INVOKABLE void setConnectionMode(int mode);
  Q_INVOKABLE void setProxyType(int kind);
  Q_INVOKABLE void clearLog();

 signals:
  void changed();
  void textsChanged();
  void errorsChanged();
  void message(const QString& text, int milliseconds);

 private:
  void loadPreferences();
  void reloadIfIdentityChanged();
  // Stores `profile` as the first profile; a failure is shown.
  void store(const VpnProfile& profile);
  std::optional<VpnProfile> first() const;
  void setError(const QString& field, const QString& error);

  QPointer<VpnPort> _vpn;
  QPointer<AccountPort> _account;
  PreferenceStore* _preferences = nullptr;
  bool _loaded = false;
  bool _autoConnect = false;
  bool _verbose = false;
  // The values the screen shows: the first profile as last loaded or saved.
  VpnProfile _shown;
  QString _profileKey;
  QVariantMap _texts;
  QVariantMap _errors;
};

}  // namespace app
