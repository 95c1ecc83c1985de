#pragma once

// The account tab: the signed-in account with its subscription badge, the
// backend's web pages, refresh, logout and support.

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

#include "view_models/screen_ports.h"

namespace app {

class AccountViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool hasAccount READ hasAccount NOTIFY changed)
  Q_PROPERTY(QString username READ username NOTIFY changed)
  Q_PROPERTY(bool showExpiry READ showExpiry NOTIFY changed)
  Q_PROPERTY(QString expiry READ expiry NOTIFY changed)
  // "EXPIRED", "EXPIRING SOON", "Active", or empty for no badge.
  Q_PROPERTY(QString badgeText READ badgeText NOTIFY changed)
  // "expired", "soon", "active" or empty: the badge's colours.
  Q_PROPERTY(QString badgeKind READ badgeKind NOTIFY changed)
  // Empty when the deployment configures none; the row is then left out.
  Q_PROPERTY(QString supportEmail READ supportEmail CONSTANT)
  // Whether a help page is configured ("FAQ & Troubleshooting").
  Q_PROPERTY(bool hasHelpPage READ hasHelpPage CONSTANT)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)

 public:
  using Clock = std::function<QDateTime()>;

  explicit AccountViewModel(QObject* parent = nullptr);
  AccountViewModel(VpnPort* vpn, AccountPort* account, QObject* parent);

  bool hasAccount() const;
  QString username() const;
  bool showExpiry() const;
  QString expiry() const;
  QString badgeText() const;
  QString badgeKind() const;
  QString supportEmail() const;
  bool hasHelpPage() const;
  bool busy() const { return _busy; }

  void setClock(Clock now) { _now = std::move(now); }

  Q_INVOKABLE void openExtendPage();
  Q_INVOKABLE void openAdminPage();
  Q_INVOKABLE void openHelpPage();
  // A page pushed with `refreshAfter` was closed.
  Q_INVOKABLE void pageClosed(bool refreshAfter);
  Q_INVOKABLE void refresh();
  // After the user confirmed: disconnects, clears profiles and credentials
  // and goes back to start-up. A step that fails stops the logout and says
  // which step it was.
  Q_INVOKABLE void logout();
  Q_INVOKABLE void showSupport();
  Q_INVOKABLE void copySupportEmail();

  static QString refreshText(RefreshOutcome outcome);

 signals:
  void changed();
  // milliseconds 0: stays until dismissed, with the action "Copy".
  void message(const QString& text, int milliseconds);
  void openPage(const QString& url, const QString& title, bool refreshAfter);
  void navigate(const QString& route);

 private:
  void openBackendPage(bool admin);
  void setBusy(bool busy);

  QPointer<VpnPort> _vpn;
  QPointer<AccountPort> _account;
  Clock _now;
  bool _busy = false;
};

}  // namespace app
