#pragma once

// The start-up screen ("/startup"): it starts the provisioning run, shows
// its stage, and once the run is ready names the route to go on to; when
// the run fails it shows the offline report with the diagnostics, a retry
// and the manual configuration form.
//
// One view model lives for one visit of the screen: a new visit starts with
// every flag clear.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

#include "models/enumerations.h"
#include "view_models/startup_port.h"

namespace app {

// The label of a stage on the progress view ("Initializing..." and so on).
QString startupStageLabel(StartupStage stage);

// The route once the run is ready: "/signup" for a new user, "/login" for
// an existing user without connection settings, "/home/connection" with
// them.
QString startupRoute(bool isExistingUser, bool hasConnectionInfo);

// The manual form's checks: each failing field (by "address", "port",
// "username", "password") mapped to its text; empty when all pass.
QVariantMap validateManualConfig(const QString& address, const QString& port,
                                 const QString& username, const QString& password);

class ApiSetupViewModel : public QObject {
  Q_OBJECT
  // "progress", "pending" (ready seen, the route about to change),
  // "offline" or "manual".
  Q_PROPERTY(QString view READ view NOTIFY changed)
  Q_PROPERTY(QString stageLabel READ stageLabel NOTIFY changed)
  // The error stage's message, "Unknown error" without one.
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(QStringList diagnostics READ diagnostics NOTIFY changed)
  // "Diagnostic Log (<n> entries)".
  Q_PROPERTY(QString diagnosticsTitle READ diagnosticsTitle NOTIFY changed)
  Q_PROPERTY(QString supportEmail READ supportEmail NOTIFY changed)
  Q_PROPERTY(bool saving READ saving NOTIFY changed)
  Q_PROPERTY(bool navigated READ navigated NOTIFY changed)
  // The manual form's failing fields (see validateManualConfig), set by
  // connectManual.
  Q_PROPERTY(QVariantMap fieldErrors READ fieldErrors NOTIFY changed)
  // The server host name of the address field's hint (a build setting).
  Q_PROPERTY(QString exampleServerHost READ exampleServerHost CONSTANT)
  // A visit from the connection tab to see the last run's report: it does
  // not run again by itself and has a way back. Set before open().
  Q_PROPERTY(bool diagnosticsVisit READ diagnosticsVisit WRITE setDiagnosticsVisit NOTIFY changed)
  // The report's icon, title and line: offline, or without the
  // deployment's settings.
  Q_PROPERTY(QString reportIcon READ reportIcon NOTIFY changed)
  Q_PROPERTY(QString reportTitle READ reportTitle NOTIFY changed)
  Q_PROPERTY(QString reportLine READ reportLine NOTIFY changed)
  // What the manual form opens with: the stored profile's server ("address",
  // its host name when it has one), "port", "username" and "password";
  // empty without a profile.
  Q_PROPERTY(QVariantMap storedServer READ storedServer NOTIFY changed)

 public:
  // Over the program's start-up port (ScreenServices), or a given one.
  explicit ApiSetupViewModel(QObject* parent = nullptr);
  explicit ApiSetupViewModel(StartupPort* port, QObject* parent = nullptr);

  QString view() const;
  QString stageLabel() const;
  QString errorText() const;
  QStringList diagnostics() const;
  QString diagnosticsTitle() const;
  QString supportEmail() const;
  bool saving() const { return _saving; }
  bool navigated() const { return _navigated; }
  QVariantMap fieldErrors() const { return _fieldErrors; }
  static QString exampleServerHost();
  bool diagnosticsVisit() const { return _diagnosticsVisit; }
  void setDiagnosticsVisit(bool on);
  QString reportIcon() const;
  QString reportTitle() const;
  QString reportLine() const;
  QVariantMap storedServer() const;

  // The screen's first frame is up: connection settings go to the VPN
  // service from now on, and the run starts unless a session is connected
  // (then the screen goes straight on to the connection tab, with the
  // account as stored). A run that ends in the error stage while a profile
  // is stored leads to the connection tab too, where the report stays
  // reachable.
  Q_INVOKABLE void open();
  // "Try Again": clears the flags and runs again.
  Q_INVOKABLE void tryAgain();
  // "Manual Configuration" and "Back to Diagnostics".
  Q_INVOKABLE void showManualEntry();
  Q_INVOKABLE void backToDiagnostics();
  // "Connect" of the manual form: checks the fields, then stores the
  // configuration; on success the account's profile goes first in the
  // profile list.
  Q_INVOKABLE void connectManual(const QString& address, const QString& port,
                                 const QString& username, const QString& password);

 signals:
  void changed();
  // The route to replace the start-up route with, after the frame in which
  // the ready stage was seen.
  void navigate(const QString& route);

 private:
  void onPortChanged();
  void actOnReady();
  void leaveWithStoredProfile();
  void scheduleNavigation(const QString& route);

  QPointer<StartupPort> _port;
  bool _opened = false;
  bool _navigated = false;
  bool _showManualEntry = false;
  bool _diagnosticsVisit = false;
  // In a visit: the user asked for a new outcome (Try Again, or a save).
  bool _visitAsked = false;
  bool _saving = false;
  QVariantMap _fieldErrors;
};

}  // namespace app
