#include "view_models/api_setup_view_model.h"

#include <QTimer>

#include "view_models/screen_ports.h"

namespace app {

QString startupStageLabel(StartupStage stage) {
  switch (stage) {
    case StartupStage::initializing: return QStringLiteral("Initializing...");
    case StartupStage::resolvingDns: return QStringLiteral("Resolving servers...");
    case StartupStage::probingApi: return QStringLiteral("Verifying API...");
    case StartupStage::discoveringCluster: return QStringLiteral("Finding best server...");
    case StartupStage::requestingSignupLink: return QStringLiteral("Preparing signup...");
    case StartupStage::loadingAccount: return QStringLiteral("Loading account...");
    case StartupStage::ready: return QStringLiteral("Ready");
    case StartupStage::error: return QStringLiteral("Error");
  }
  return {};
}

QString startupRoute(bool isExistingUser, bool hasConnectionInfo) {
  if (!isExistingUser) return QStringLiteral("/signup");
  return hasConnectionInfo ? QStringLiteral("/home/connection") : QStringLiteral("/login");
}

QVariantMap validateManualConfig(const QString& address, const QString& port,
                                 const QString& username, const QString& password) {
  const QString required = QStringLiteral("Required");
  QVariantMap errors;
  if (address.trimmed().isEmpty()) errors.insert(QStringLiteral("address"), required);
  const QString portText = port.trimmed();
  if (portText.isEmpty()) {
    errors.insert(QStringLiteral("port"), required);
  } else {
    bool ok = false;
    const int value = portText.toInt(&ok);
    if (!ok || value < 1 || value > 65535) {
      errors.insert(QStringLiteral("port"), QStringLiteral("Invalid port (1-65535)"));
    }
  }
  if (username.trimmed().isEmpty()) errors.insert(QStringLiteral("username"), required);
  if (password.trimmed().isEmpty()) errors.insert(QStringLiteral("password"), required);
  return errors;
}

QString ApiSetupViewModel::exampleServerHost() { return QString::fromUtf8(VARNEL_EXAMPLE_SERVER_HOST); }

ApiSetupViewModel::ApiSetupViewModel(QObject* parent)
    : ApiSetupViewModel(ScreenServices::current().startup, parent) {}

ApiSetupViewModel::ApiSetupViewModel(StartupPort* port, QObject* parent)
    : QObject(parent), _port(port) {
  if (_port) connect(_port, &StartupPort::changed, this, &ApiSetupViewModel::onPortChanged);
}

QString ApiSetupViewModel::view() const {
  if (!_port) return QStringLiteral("progress");
  const StartupStage stage = _port->stage();
  // A visit shows the report of the run that reached no backend, also once
  // a manual configuration saved after it moved the stage on, until the
  // user asks for a new outcome.
  if (stage == StartupStage::error || (_diagnosticsVisit && !_visitAsked && _port->lastRunFailed())) {
    // About to leave for the connection tab with the stored profile.
    if (_navigated) return QStringLiteral("pending");
    return _showManualEntry ? QStringLiteral("manual") : QStringLiteral("offline");
  }
  if (stage == StartupStage::ready && !_navigated) return QStringLiteral("pending");
  return QStringLiteral("progress");
}

QString ApiSetupViewModel::stageLabel() const {
  return startupStageLabel(_port ? _port->stage() : StartupStage::initializing);
}

QString ApiSetupViewModel::errorText() const {
  const std::optional<QString> message = _port ? _port->errorMessage() : std::nullopt;
  return message && !message->isEmpty() ? *message : QStringLiteral("Unknown error");
}

QStringList ApiSetupViewModel::diagnostics() const { return _port ? _port->diagnostics() : QStringList(); }

QString ApiSetupViewModel::diagnosticsTitle() const {
  return QStringLiteral("Diagnostic Log (%1 entries)").arg(diagnostics().size());
}

QString ApiSetupViewModel::supportEmail() const { return _port ? _port->supportEmail() : QString(); }

void ApiSetupViewModel::setDiagnosticsVisit(bool on) {
  if (_diagnosticsVisit == on) return;
  _diagnosticsVisit = on;
  emit changed();
}

QString ApiSetupViewModel::reportIcon() const {
  return !_port || _port->serviceConfigured() ? QStringLiteral("wifi_off") : QStringLiteral("cloud_off");
}

QString ApiSetupViewModel::reportTitle() const {
  return !_port || _port->serviceConfigured() ? QStringLiteral("APP IS OFFLINE") : QStringLiteral("NOT CONFIGURED");
}

QString ApiSetupViewModel::reportLine() const {
  if (!_port || _port->serviceConfigured()) return QStringLiteral("Unable to connect to KelvraVPN servers");
  return _port->serviceConfigurationUnusable() ? QStringLiteral("The service configuration cannot be used")
                                               : QStringLiteral("No service configuration is present");
}

QVariantMap ApiSetupViewModel::storedServer() const {
  const std::optional<VpnProfile> profile = _port ? _port->storedProfile() : std::nullopt;
  if (!profile) return {};
  return {{QStringLiteral("address"), profile->hostname.isEmpty() ? profile->address : profile->hostname},
          {QStringLiteral("port"), QString::number(profile->port)},
          {QStringLiteral("username"), profile->username},
          {QStringLiteral("password"), profile->password}};
}

void ApiSetupViewModel::open() {
  if (!_port || _opened) return;
  _opened = true;
  _port->forwardConnectionInfoToVpn();
  // The report of the run that has been: the user asks for a new one with
  // "Try Again".
  if (_diagnosticsVisit) {
    emit changed();
    return;
  }
  if (_port->vpnConnected()) {
    // A session is up already: there is nothing to provision before the
    // connection tab, and the run would only disturb it. The account tab
    // shows the account as stored.
    if (_port->stage() != StartupStage::ready) {
      _navigated = true;
      _port->takeStoredAccount();
      emit changed();
      scheduleNavigation(QStringLiteral("/home/connection"));
      return;
    }
  } else {
    _port->run();
  }
  onPortChanged();
}

void ApiSetupViewModel::onPortChanged() {
  if (_port && !_navigated) {
    const StartupStage stage = _port->stage();
    // A visit opened after a manual save finds the stage ready: it leaves
    // only for the outcome the user asks for in it.
    if (stage == StartupStage::ready && (!_diagnosticsVisit || _visitAsked)) {
      actOnReady();
    } else if (stage == StartupStage::error && !_diagnosticsVisit && !_showManualEntry && _port->storedProfile()) {
      leaveWithStoredProfile();
    }
  }
  emit changed();
}

void ApiSetupViewModel::leaveWithStoredProfile() {
  // Without a backend the stored profile still connects: the user goes on
  // to the connection tab, which leads back to this report.
  _navigated = true;
  _port->takeStoredAccount();
  scheduleNavigation(QStringLiteral("/home/connection"));
}

void ApiSetupViewModel::actOnReady() {
  _navigated = true;
  const std::optional<ConnectionInfo> info = _port->connectionInfo();
  if (info && !info->address.isEmpty()) {
    _port->propagateResolvedAddress(info->address, info->hostname, info->hub);
  }
  scheduleNavigation(startupRoute(_port->isExistingUser(), info.has_value()));
}

void ApiSetupViewModel::scheduleNavigation(const QString& route) {
  // After the frame in which the ready stage was seen; nothing when the
  // screen (and with it this view model) is gone by then.
  QTimer::singleShot(0, this, [this, route] { emit navigate(route); });
}

void ApiSetupViewModel::tryAgain() {
  _navigated = false;
  _showManualEntry = false;
  _visitAsked = true;
  emit changed();
  if (_port) _port->run();
}

void ApiSetupViewModel::showManualEntry() {
  _showManualEntry = true;
  emit changed();
}

void ApiSetupViewModel::backToDiagnostics() {
  _showManualEntry = false;
  emit changed();
}

void ApiSetupViewModel::connectManual(const QString& address, const QString& port,
                                      const QString& username, const QString& password) {
  if (_saving) return;
  _fieldErrors = validateManualConfig(address, port, username, password);
  if (!_fieldErrors.isEmpty() || !_port) {
    emit changed();
    return;
  }
  _saving = true;
  emit changed();
  bool parsed = false;
  int portNumber = port.trimmed().toInt(&parsed);
  if (!parsed) portNumber = 443;
  QPointer<ApiSetupViewModel> self(this);
  QPointer<StartupPort> target(_port);
  // The form opened with this profile's values (storedServer).
  std::optional<VpnProfile> edited = _port->storedProfile();
  startTask(_port->applyManualConfig(address.trimmed(), portNumber, username.trimmed(), password.trimmed()),
            [self, target, edited = std::move(edited)](bool saved) {
              // The configuration is stored; the user can connect only with
              // a profile, so the account's profile goes first (the one the
              // form opened with, while the server typed is still its own).
              if (saved && target) {
                if (std::optional<ConnectionInfo> info = target->connectionInfo()) {
                  (void)target->placeAccountProfile(*info, edited);
                }
              }
              if (!self) return;
              self->_saving = false;
              if (saved && self->_diagnosticsVisit && !self->_visitAsked) {
                // The visit's own save: on to the route of the ready stage.
                self->_visitAsked = true;
                self->onPortChanged();
                return;
              }
              emit self->changed();
            });
}

}  // namespace app
