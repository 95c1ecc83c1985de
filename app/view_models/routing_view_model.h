#pragma once

// The routing screen: pushed routes, custom routes and the four route lists
// of the first profile, saved at once.

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include "view_models/screen_ports.h"

namespace app {

class RoutingViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool hasProfile READ hasProfile NOTIFY changed)
  // While a session runs with other settings than these: that changes take
  // effect only when the user connects again (nextConnectNotice); empty
  // otherwise.
  Q_PROPERTY(QString nextConnectNotice READ nextConnectNotice NOTIFY changed)
  Q_PROPERTY(bool acceptPushedRoutes READ acceptPushedRoutes NOTIFY changed)
  Q_PROPERTY(bool enableCustomRoutes READ enableCustomRoutes NOTIFY changed)
  // The four lists by name (ipv4Included, ipv4Excluded, ipv6Included,
  // ipv6Excluded), one route per line, as the screen opened them.
  Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
  // Per list: the pieces that are not routes of the list's family, and
  // whether the list was cut to kRouteListMaxLength characters.
  Q_PROPERTY(QVariantMap errors READ errors NOTIFY errorsChanged)

 public:
  explicit RoutingViewModel(QObject* parent = nullptr);
  RoutingViewModel(VpnPort* vpn, QObject* parent);

  bool hasProfile() const;
  QString nextConnectNotice() const;
  bool acceptPushedRoutes() const { return _acceptPushed; }
  bool enableCustomRoutes() const { return _customRoutes; }
  QVariantMap texts() const { return _texts; }
  QVariantMap errors() const { return _errors; }

  Q_INVOKABLE void setAcceptPushedRoutes(bool on);
  Q_INVOKABLE void setEnableCustomRoutes(bool on);
  // Stores the typed text as a route list; the pieces that are not routes
  // of the list's family are named in `errors`. Of a text longer than
  // kRouteListMaxLength only that many characters are taken (and `errors`
  // says so); the result is the number taken, where the field cuts the rest.
  Q_INVOKABLE int setText(const QString& list, const QString& text);

 signals:
  void changed();
  void errorsChanged();
  void message(const QString& text, int milliseconds);

 private:
  void store(VpnProfile profile);

  QPointer<VpnPort> _vpn;
  bool _acceptPushed = true;
  bool _customRoutes = false;
  QVariantMap _texts;
  QVariantMap _errors;
  // Per list cut to its bound: the text it was cut to.
  QHash<QString, QString> _cut;
};

}  // namespace app
