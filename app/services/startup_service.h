#pragma once

// Provisioning of the application. The start-up run finds a reachable API
// host and VPN cluster (DNS-over-HTTPS discovery, never the system's
// resolver), reports the outcome to the backend and, for a user with stored
// credentials, loads the account's connection settings and hands them on.
// The service also turns a credential payload (sign-up page, deep link,
// scanned code, credential dialogs) into stored credentials and settings,
// stores a manually entered server, refreshes the settings on demand and
// fetches the links of the backend's web pages. Every step of a run is
// written to `diagnostics`, which the start-up screen shows when it fails.
//
// C++ callers await the coroutines (`runAsync`, `fetchSignupLinkAsync`, ...).
// QML calls the invokables of the same names without the suffix; each
// starts the operation, and when it is done calls the optional JavaScript
// function given last with the answer and emits the matching signal.
// `changed` is emitted at each stage change and after a successful refresh;
// `diagnosticsChanged` at every new diagnostics line.
//
// Everything runs on the user-interface thread. The service must outlive
// the operations it started (the root object owns it for the whole run).

#include <QDateTime>
#include <QJSValue>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "core/result.h"
#include "core/task.h"
#include "models/connection_info.h"
#include "models/enumerations.h"
#include "platform/host_lookup.h"
#include "services/api_client.h"
#include "services/credential_store.h"
#include "services/provisioning_settings.h"

namespace app {

// A cluster server as the cache keeps it: host, ":" and port, with an IPv6
// host in brackets ("[2001:db8::1]:992").
struct ClusterServer {
  QString host;
  int port = 443;

  // The text before the first ":" is the host and the number after it the
  // port (443 when there is no ":" or the rest is not a number); a bracketed
  // host, or a whole text that is an IPv6 address, is read as IPv6.
  static ClusterServer parse(const QString& text);
  QString toString() const;
  bool operator==(const ClusterServer&) const = default;
};

class StartupService : public QObject {
  Q_OBJECT
  Q_PROPERTY(app::enums::StartupStage stage READ stage NOTIFY changed)
  // Empty when there is none.
  Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY changed)
  Q_PROPERTY(QString apiDomain READ apiDomainText NOTIFY changed)
  Q_PROPERTY(QString clusterHost READ clusterHostText NOTIFY changed)
  Q_PROPERTY(int clusterPort READ clusterPort NOTIFY changed)
  Q_PROPERTY(bool isExistingUser READ isExistingUser NOTIFY changed)
  Q_PROPERTY(bool hasConnectionInfo READ hasConnectionInfo NOTIFY changed)
  // False when the program runs without the deployment's settings: there
  // is no backend to look for, and only a manual configuration works.
  Q_PROPERTY(bool serviceConfigured READ serviceConfigured CONSTANT)
  // True when those settings are missing because their file is there but
  // cannot be used (not because there is none).
  Q_PROPERTY(bool serviceConfigurationUnusable READ serviceConfigurationUnusable CONSTANT)
  // True in the error stage, and from a start-up run that ended there until
  // the next one that does not: a manual configuration saved after it
  // leaves it so (it reached no backend either).
  Q_PROPERTY(bool lastRunFailed READ lastRunFailed NOTIFY changed)
  // A ConnectionInfo, or null.
  Q_PROPERTY(QVariant connectionInfo READ connectionInfoVariant NOTIFY changed)
  Q_PROPERTY(QStringList diagnostics READ diagnostics NOTIFY diagnosticsChanged)

 public:
  static constexpr QStringView kAppVersion = u"1.3.3";
  static constexpr QStringView kPlatform = u"windows";
  // The error of every run without the deployment's settings, when their
  // file is missing; one whose file cannot be used names why instead
  // (unusableConfigurationMessage).
  static constexpr QStringView kNoServiceConfiguration =
      u"No service configuration is present (provisioning.json). Manual Configuration works without it.";
  // "The service configuration (provisioning.json) cannot be used: " and
  // why (the settings loader's failure, without its "provisioning
  // settings: " prefix), then that Manual Configuration works without it.
  static QString unusableConfigurationMessage(const QString& reason);

  using Clock = std::function<QDateTime()>;
  // The new settings and those stored before them.
  using ConnectionInfoHandler = std::function<void(const ConnectionInfo&, const std::optional<ConnectionInfo>&)>;

  struct Dependencies {
    // The program's stores when none.
    CredentialStore* store = nullptr;
    // ProvisioningSettings::current() when none.
    std::shared_ptr<const ProvisioningSettings> settings;
    // Given to every API client the service makes.
    ApiClientOptions apiOptions;
    // The system resolver when empty.
    HostLookup lookupHost;
    // The current time, for the expiry check; the system clock when empty.
    Clock now;
  };

  explicit StartupService(QObject* parent = nullptr);
  explicit StartupService(Dependencies dependencies, QObject* parent = nullptr);
  ~StartupService() override;

  StartupStage stage() const { return _stage; }
  const std::optional<QString>& errorMessage() const { return _errorMessage; }
  const std::optional<QString>& apiDomain() const { return _apiDomain; }
  const std::optional<QString>& clusterHost() const { return _clusterHost; }
  int clusterPort() const { return _clusterPort; }
  const std::optional<ClusterProbeResult>& clusterProbe() const { return _clusterProbe; }
  const std::optional<ApiProbeResult>& apiProbe() const { return _apiProbe; }
  const std::optional<ConnectionInfo>& connectionInfo() const { return _connectionInfo; }
  bool isExistingUser() const { return _isExistingUser; }
  bool serviceConfigured() const { return _configured; }
  bool serviceConfigurationUnusable() const { return _configurationUnusable; }
  bool lastRunFailed() const { return _stage == StartupStage::error || _lastRunFailed; }

  // Why the last credential save or refresh did not take: a screen tells the
  // user an unreachable backend from refused credentials, and a program
  // without a usable service configuration, which asks nobody.
  enum class BackendOutcome { succeeded, noAccount, unreachable, rejected, notStored, notConfigured };
  BackendOutcome lastCredentialOutcome() const { return _lastCredentialOutcome; }
  BackendOutcome lastRefreshOutcome() const { return _lastRefreshOutcome; }
  // A copy of the run's report.
  QStringList diagnostics() const { return _diagnostics; }
  // The backend client of the last run, or none before the first.
  std::shared_ptr<ApiClient> apiClient() const { return _apiClient; }

  // Called with every new ConnectionInfo of a run or a refresh, without
  // waiting for it (the start-up screen sets VpnService's sync here).
  void setOnConnectionInfo(ConnectionInfoHandler handler) { _onConnectionInfo = std::move(handler); }
  // The same from QML: `handler` gets the new ConnectionInfo and the one
  // stored before it (or null); anything but a function clears it.
  Q_INVOKABLE void setOnConnectionInfo(const QJSValue& handler);

  // The operations.
  Task<std::monostate> runAsync();
  Task<std::optional<QString>> fetchSignupLinkAsync();
  Task<bool> saveCredentialsFromSignupAsync(QString payload);
  Task<bool> saveCredentialsFromQrAsync(QString payload);
  Task<bool> applyManualConfigAsync(QString address, int port, QString username, QString password);
  Task<std::monostate> refreshConnectionInfoAsync();
  Task<std::optional<QString>> getAdminLinkAsync();
  Task<std::optional<QString>> getExtendLinkAsync();

  // The same for QML; `done` (a function, or undefined) gets the answer: a
  // link text or null, true or false, nothing for run and refresh.
  Q_INVOKABLE void run(const QJSValue& done = QJSValue());
  Q_INVOKABLE void fetchSignupLink(const QJSValue& done = QJSValue());
  Q_INVOKABLE void saveCredentialsFromSignup(const QString& payload, const QJSValue& done = QJSValue());
  Q_INVOKABLE void saveCredentialsFromQr(const QString& payload, const QJSValue& done = QJSValue());
  Q_INVOKABLE void applyManualConfig(const QString& address, int port, const QString& username,
                                     const QString& password, const QJSValue& done = QJSValue());
  Q_INVOKABLE void refreshConnectionInfo(const QJSValue& done = QJSValue());
  Q_INVOKABLE void getAdminLink(const QJSValue& done = QJSValue());
  Q_INVOKABLE void getExtendLink(const QJSValue& done = QJSValue());

  // The account as stored, when no run of this start loaded it (a session
  // was up before the run, or the run could not reach the backend): the
  // stored connection settings become `connectionInfo`, with the existing
  // user that a stored payload makes. Nothing is asked of the backend or
  // handed to the VPN service; a run's own settings are kept.
  Q_INVOKABLE void takeStoredAccount();

  // Back to the beginning after a logout: stage, error, settings, existing
  // user and diagnostics; the API host, cluster, probes and client stay.
  Q_INVOKABLE void reset();
  // Disposes the backend client; later changes notify nobody.
  Q_INVOKABLE void dispose();

  // True when the text is an IPv4 address (four dot-separated decimal
  // numbers of at most 255) or an IPv6 address.
  static bool isIpAddress(const QString& text);
  static BackendOutcome outcomeOfFailedAnswer(const Exception& error);
  // False only for an expiry that reads as a date and time at or before
  // `now`; none, an empty text and an unreadable one are valid.
  static bool isExpiryValid(const std::optional<QString>& expiry, const QDateTime& now);

 signals:
  void changed();
  void diagnosticsChanged();
  // Each new ConnectionInfo, as handed to the handler: the new one and the
  // one stored before it (null when there was none).
  void connectionInfoDelivered(const QVariant& info, const QVariant& previous);
  void runFinished();
  void signupLinkFetched(const QVariant& link);
  void credentialsSaved(bool ok);
  void manualConfigApplied(bool ok);
  void connectionInfoRefreshed();
  void adminLinkFetched(const QVariant& link);
  void extendLinkFetched(const QVariant& link);

 private:
  // A run that must stop: the error that ends it.
  using RunStep = std::optional<Exception>;

  QString errorMessageText() const { return _errorMessage.value_or(QString()); }
  QString apiDomainText() const { return _apiDomain.value_or(QString()); }
  QString clusterHostText() const { return _clusterHost.value_or(QString()); }
  bool hasConnectionInfo() const { return _connectionInfo.has_value(); }
  QVariant connectionInfoVariant() const;

  const ProvisioningSettings& settings() const { return *_settings; }
  QString resolverLabel(int index) const;
  std::shared_ptr<ApiClient> makeClient(const QString& host) const;

  void append(const QString& line);
  void notify();
  void setStage(StartupStage stage);
  void deliverConnectionInfo(const ConnectionInfo& info, const std::optional<ConnectionInfo>& previous);
  void endRunWithError(const Exception& error);
  // The run of a program without the deployment's settings: the error
  // stage, saying why and that a manual configuration works.
  void endRunUnconfigured();

  Task<RunStep> runSteps();
  // Discovery (startup_discovery.cpp).
  Task<std::optional<QString>> lookupCname(QString tag, QString name, QString label);
  Task<QString> discoverApiDomain();
  Task<std::optional<ApiProbeResult>> probeCandidate(QString host, QStringView tag);
  Task<ClusterServer> discoverCluster(std::shared_ptr<ApiClient> client);
  Task<bool> probeClusterCandidate(ApiClient& client, QString host, int port);

  Task<Result<std::optional<ConnectionInfo>>> loadConnectionInfo(std::shared_ptr<ApiClient> client, QString payload);
  // The backend's account answer as settings, the password taken from the
  // payload when the answer has none.
  Result<ConnectionInfo> accountFromAnswer(const json::Object& answer, const QString& payload) const;
  ConnectionInfo overrideWithCluster(const ConnectionInfo& record) const;
  std::optional<QString> extractPassword(const QString& payload) const;
  Task<ConnectionInfo> resolveServerAddress(ConnectionInfo record);
  Task<bool> saveCredentials(QString payload);
  Task<std::optional<QString>> linkWithPayload(bool admin);

  CredentialStore* _store;
  std::shared_ptr<const ProvisioningSettings> _settings;
  ApiClientOptions _apiOptions;
  HostLookup _lookupHost;
  Clock _now;
  bool _disposed = false;
  // Whether the deployment's settings were there (or given), and when not,
  // whether their file was there but could not be used.
  bool _configured = true;
  bool _configurationUnusable = false;
  bool _lastRunFailed = false;

  StartupStage _stage = StartupStage::initializing;
  std::optional<QString> _errorMessage;
  std::optional<QString> _apiDomain;
  std::optional<QString> _clusterHost;
  int _clusterPort = 443;
  std::optional<ClusterProbeResult> _clusterProbe;
  std::optional<ApiProbeResult> _apiProbe;
  std::optional<ConnectionInfo> _connectionInfo;
  bool _isExistingUser = false;
  BackendOutcome _lastCredentialOutcome = BackendOutcome::succeeded;
  BackendOutcome _lastRefreshOutcome = BackendOutcome::succeeded;
  std::shared_ptr<ApiClient> _apiClient;
  ConnectionInfoHandler _onConnectionInfo;
  QStringList _diagnostics;
};

}  // namespace app
