/*
 * Drives the login and sign-up screens: a credential payload comes from a route's extra value
 * (held until confirmLink), from one scanned code per scan, or from typed credentials run through
 * the Encoder, and process hands it to the account port's signIn. The processing and scanning
 * flags change only through setFlags or the sign-up link callback, each followed by one changed
 * signal that every QML property shares. Answers return through startTask callbacks guarded by a
 * QPointer, so a flow deleted meanwhile drops them. An accepted sign-in navigates to the
 * connection tab; every other outcome emits a message lasting kMessageMs.
 */
#include "view_models/credential_flow.h"

#include <utility>

#include "services/cipher_service.h"
#include "view_models/credential_profile.h"

namespace app {

namespace {
// Duration passed with every message signal; the tests expect 4000.
constexpr int kMessageMs = 4000;
}

// Takes the account port of ScreenServices::current(), so QML can create the flow without
// arguments.
CredentialFlow::CredentialFlow(QObject* parent)
    : CredentialFlow(ScreenServices::current().account, parent) {}

// The encoder defaults to CipherService::encrypt until setEncoder replaces it, as the tests do.
CredentialFlow::CredentialFlow(AccountPort* account, QObject* parent)
    : QObject(parent), _account(account), _encode(&CipherService::encrypt) {}

void CredentialFlow::setSignup(bool signup) {
  if (_signup == signup) return;
  _signup = signup;
  emit changed();
}

QString CredentialFlow::primaryText() const {
  return hasSignupLink() ? QStringLiteral("Subscribe Now") : QStringLiteral("Get Started");
}

QString CredentialFlow::rejectedText(bool signup) {
  return signup ? QStringLiteral("Failed to validate credentials")
                : QStringLiteral("Invalid credentials. Please try again.");
}

QString CredentialFlow::unreachableText() {
  return QStringLiteral(
      "Cannot reach the KelvraVPN servers. Check your internet connection and try again.");
}

QString CredentialFlow::notConfiguredText(bool typed) {
  return (typed ? QStringLiteral("Signing in with a user name and password")
                : QStringLiteral("Signing in from a link or code")) +
         QStringLiteral(" needs a usable service configuration. Manual Configuration works without it.");
}

void CredentialFlow::setFlags(bool processing, bool scanning) {
  if (_processing == processing && _scanning == scanning) return;
  _processing = processing;
  _scanning = scanning;
  emit changed();
}

void CredentialFlow::takeRoutePayload(const QVariant& extra) {
  // A non-text or empty value leaves _routePayloadTaken unset, so a later text on the same flow is
  // still taken; once one is taken, every later one is ignored.
  if (_routePayloadTaken || extra.typeId() != QMetaType::QString) return;
  const QString payload = extra.toString();
  if (payload.isEmpty()) return;
  _routePayloadTaken = true;
  _linkPayload = payload;
  emit changed();
}

void CredentialFlow::confirmLink() {
  if (!_linkPayload) return;
  // std::exchange clears the pending payload before process runs, so a second confirmLink, or one
  // after declineLink, finds nothing and sends nothing.
  const QString payload = *std::exchange(_linkPayload, std::nullopt);
  emit changed();
  process(payload);
}

void CredentialFlow::declineLink() {
  if (!_linkPayload) return;
  _linkPayload.reset();
  emit changed();
  emit linkDeclined();
}

void CredentialFlow::startScan() {
  // No new scan while a sign-in is pending; resetting _codeHandled lets this scan accept one code.
  if (_processing) return;
  _codeHandled = false;
  setFlags(false, true);
}

void CredentialFlow::cancelScan() { setFlags(_processing, false); }

void CredentialFlow::codeScanned(const QString& code) {
  // Codes outside a scan, or after this scan's first code, are dropped; the scan ends before the
  // sign-in starts.
  if (_codeHandled || !_scanning) return;
  _codeHandled = true;
  setFlags(_processing, false);
  process(scannedPayload(code));
}

bool CredentialFlow::canSubmit(const QString& username, const QString& password) const {
  return typedCredentialsJson(username, password).has_value();
}

void CredentialFlow::submitTyped(const QString& username, const QString& password) {
  const std::optional<QString> json = typedCredentialsJson(username, password);
  // Blank credentials or a pending sign-in stop here without a message.
  if (!json || _processing) return;
  // Nothing to ask: the credentials are neither encoded nor sent (the
  // cipher is the service configuration's too).
  if (_account && !_account->serviceConfigured()) {
    emit message(notConfiguredText(true), kMessageMs);
    return;
  }
  // With no account port the credentials are still encoded, and process then reports the servers
  // unreachable.
  Result<QString> payload = _encode(*json);
  if (const Failure* failure = payload.asFailure()) {
    // The user sees what any rejected sign-in shows; why it failed (a
    // deployment without a credential cipher) goes to the log. The error
    // names no credential.
    qWarning("typed credentials could not be encoded: %s", qPrintable(failure->error.message()));
    emit message(rejectedText(_signup), kMessageMs);
    return;
  }
  // Sent with typed true, so a later notConfigured answer names the user-name path.
  process(payload.asSuccess()->value, true);
}

void CredentialFlow::process(const QString& payload, bool typed) {
  // The QPointer turns null once the port is destroyed; that case is reported as unreachable
  // servers.
  if (!_account) {
    emit message(unreachableText(), kMessageMs);
    return;
  }
  if (!_account->serviceConfigured()) {
    emit message(notConfiguredText(typed), kMessageMs);
    return;
  }
  setFlags(true, _scanning);
  QPointer<CredentialFlow> self(this);
  startTask(_account->signIn(payload), [self, typed](SignInOutcome outcome) {
    // The screen went away while the backend was asked: nothing more here;
    // what the service stored stays stored.
    if (!self) return;
    // processing turns off before the outcome's signal, so the screen is idle when it reacts;
    // typed was captured by value for the notConfigured text.
    self->setFlags(false, self->_scanning);
    switch (outcome) {
      case SignInOutcome::accepted: emit self->navigate(QStringLiteral("/home/connection")); break;
      case SignInOutcome::rejected: emit self->message(rejectedText(self->_signup), kMessageMs); break;
      case SignInOutcome::unreachable: emit self->message(unreachableText(), kMessageMs); break;
      case SignInOutcome::notConfigured: emit self->message(notConfiguredText(typed), kMessageMs); break;
    }
  });
}

void CredentialFlow::fetchSignupLink() {
  // Without an account port, or while busy, nothing is fetched and changed is not emitted.
  if (!_account || _processing) return;
  setFlags(true, _scanning);
  QPointer<CredentialFlow> self(this);
  startTask(_account->signupLink(), [self](std::optional<QString> link) {
    if (!self) return;
    // An empty link counts as none, so hasSignupLink stays false and the button keeps "Get
    // Started".
    if (link && link->isEmpty()) link.reset();
    self->_signupLink = std::move(link);
    // processing is cleared directly, not through setFlags, so one changed covers both it and the
    // link.
    self->_processing = false;
    emit self->changed();
  });
}

void CredentialFlow::primaryAction() {
  if (_processing) return;
  // Without a link the button retries the fetch instead of opening a page.
  if (!_signupLink) {
    fetchSignupLink();
    return;
  }
  emit openPage(*_signupLink, QStringLiteral("Sign Up"));
}

}  // namespace app
