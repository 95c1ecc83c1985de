#pragma once

// The login and sign-up screens: a credential payload from a deep link, a
// scanned code or typed credentials goes to the account service, and a
// success leaves for the connection tab.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <functional>
#include <optional>

#include "view_models/screen_ports.h"

namespace app {

class CredentialFlow : public QObject {
  Q_OBJECT
  // The sign-up screen's flow: other failure text, and the sign-up link.
  Q_PROPERTY(bool signup READ signup WRITE setSignup NOTIFY changed)
  Q_PROPERTY(bool processing READ processing NOTIFY changed)
  Q_PROPERTY(bool scanning READ scanning NOTIFY changed)
  // A deep link's payload waits for the user's yes before it is sent and
  // stored: any page can open a link, and a taken link replaces the
  // account the program connects with.
  Q_PROPERTY(bool linkAwaitingConfirmation READ linkAwaitingConfirmation NOTIFY changed)
  Q_PROPERTY(bool hasSignupLink READ hasSignupLink NOTIFY changed)
  // "Get Started" until the sign-up link is known, then "Subscribe Now".
  Q_PROPERTY(QString primaryText READ primaryText NOTIFY changed)

 public:
  // Turns the JSON text of typed credentials into a credential payload;
  // the credential cipher's by default.
  using Encoder = std::function<Result<QString>(const QString&)>;
  void setEncoder(Encoder encode) { _encode = std::move(encode); }

  explicit CredentialFlow(QObject* parent = nullptr);
  CredentialFlow(AccountPort* account, QObject* parent);

  bool signup() const { return _signup; }
  void setSignup(bool signup);
  bool processing() const { return _processing; }
  bool scanning() const { return _scanning; }
  bool linkAwaitingConfirmation() const { return _linkPayload.has_value(); }
  bool hasSignupLink() const { return _signupLink.has_value(); }
  QString primaryText() const;

  // The route's extra value: a non-empty text is taken once per visit and
  // waits for confirmLink (processed) or declineLink (dropped, and
  // linkDeclined tells the screen to go back where the link came in).
  Q_INVOKABLE void takeRoutePayload(const QVariant& extra);
  Q_INVOKABLE void confirmLink();
  Q_INVOKABLE void declineLink();
  // Each scan takes at most one code; a new scan after a failed one takes
  // the next.
  Q_INVOKABLE void startScan();
  Q_INVOKABLE void cancelScan();
  Q_INVOKABLE void codeScanned(const QString& code);
  // Whether the credential dialog may close with these texts.
  Q_INVOKABLE bool canSubmit(const QString& username, const QString& password) const;
  Q_INVOKABLE void submitTyped(const QString& username, const QString& password);
  Q_INVOKABLE void fetchSignupLink();
  // The main button of the sign-up view: opens the page, or fetches the link
  // again while there is none.
  Q_INVOKABLE void primaryAction();

  static QString rejectedText(bool signup);
  static QString unreachableText();
  // Without a usable service configuration: nothing can be asked, and the
  // start-up report's Manual Configuration needs none.
  static QString notConfiguredText(bool typed);

 signals:
  void changed();
  // A transient message for the bar at the bottom of the window.
  void message(const QString& text, int milliseconds);
  void navigate(const QString& route);
  // The user said no to a link's credentials.
  void linkDeclined();
  void openPage(const QString& url, const QString& title);

 private:
  // `typed`: the payload is of credentials the user typed, not of a link
  // or a scanned code.
  void process(const QString& payload, bool typed = false);
  void setFlags(bool processing, bool scanning);

  QPointer<AccountPort> _account;
  Encoder _encode;
  bool _signup = false;
  bool _processing = false;
  bool _scanning = false;
  bool _codeHandled = false;
  bool _routePayloadTaken = false;
  std::optional<QString> _signupLink;
  // Kept in memory only, never logged.
  std::optional<QString> _linkPayload;
};

}  // namespace app
