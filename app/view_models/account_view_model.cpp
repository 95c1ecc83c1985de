/*
 * Backs the account tab. It reads the account and VPN ports, derives the username, expiry and
 * badge from the account's connection info, and runs backend page, refresh and logout tasks. Their
 * results come back as message, openPage and navigate signals. Both ports' changed signals are
 * forwarded as changed, so every property is read again. refresh and logout do not start while
 * busy, and setClock lets badges be computed against a fixed time.
 */
#include "view_models/account_view_model.h"

#include "services/provisioning_settings.h"
#include "view_models/account_format.h"
#include "view_models/clipboard.h"
#include "view_models/link_policy.h"

namespace app {

namespace {
// The display time handed with most messages; showSupport passes 0 instead.
constexpr int kMessageMs = 4000;
}

AccountViewModel::AccountViewModel(QObject* parent)
    : AccountViewModel(ScreenServices::current().vpn, ScreenServices::current().account, parent) {}

AccountViewModel::AccountViewModel(VpnPort* vpn, AccountPort* account, QObject* parent)
    : QObject(parent), _vpn(vpn), _account(account), _now([] {
        // Default clock in UTC; setClock replaces it.
        return QDateTime::currentDateTimeUtc();
      }) {
  // Either port may be null: without an account port hasAccount is false and every action returns
  // early.
  if (_vpn) connect(_vpn, &VpnPort::changed, this, &AccountViewModel::changed);
  if (_account) connect(_account, &AccountPort::changed, this, &AccountViewModel::changed);
}

// True only when the port exists and its connectionInfo is set; username and expiry are empty
// otherwise.
bool AccountViewModel::hasAccount() const { return _account && _account->connectionInfo(); }

QString AccountViewModel::username() const {
  return hasAccount() ? _account->connectionInfo()->username : QString();
}

QString AccountViewModel::expiry() const {
  return hasAccount() ? _account->connectionInfo()->expiryText() : QString();
}

bool AccountViewModel::showExpiry() const { return !expiry().isEmpty(); }

QString AccountViewModel::badgeText() const {
  // Each call reads the clock again. An expiry text that is not eight digits shows the expiry row
  // with an empty badge.
  return showExpiry() ? expiryBadgeText(expiryBadge(expiry(), _now())) : QString();
}

QString AccountViewModel::badgeKind() const {
  if (!showExpiry()) return {};
  switch (expiryBadge(expiry(), _now())) {
    case ExpiryBadge::expired: return QStringLiteral("expired");
    case ExpiryBadge::expiringSoon: return QStringLiteral("soon");
    case ExpiryBadge::active: return QStringLiteral("active");
    case ExpiryBadge::none: break;
  }
  return {};
}

QString AccountViewModel::supportEmail() const {
  const auto settings = ProvisioningSettings::current();
  // Trimmed, and empty when no settings exist; showSupport and copySupportEmail act on this value.
  return settings ? settings->supportEmail.trimmed() : QString();
}

bool AccountViewModel::hasHelpPage() const {
  const auto settings = ProvisioningSettings::current();
  return settings && !settings->helpPageLink.trimmed().isEmpty();
}

void AccountViewModel::setBusy(bool busy) {
  if (_busy == busy) return;
  _busy = busy;
  emit changed();
}

void AccountViewModel::openExtendPage() { openBackendPage(false); }
void AccountViewModel::openAdminPage() { openBackendPage(true); }

void AccountViewModel::openBackendPage(bool admin) {
  if (!_account) return;
  // The task may finish after this object is gone; the guard makes the callback do nothing then.
  QPointer<AccountViewModel> self(this);
  auto link = admin ? _account->adminLink() : _account->extendLink();
  startTask(std::move(link), [self, admin](std::optional<QString> url) {
    if (!self) return;
    // A missing URL or one of only whitespace counts as a failure.
    if (!url || url->trimmed().isEmpty()) {
      emit self->message(admin ? QStringLiteral("Failed to open administration page")
                               : QStringLiteral("Failed to open subscription page"),
                         kMessageMs);
      return;
    }
    // The backend's URL goes through normalizeLink, and refreshAfter is true so that closing the
    // page starts a quiet refresh.
    emit self->openPage(normalizeLink(*url).url,
                        admin ? QStringLiteral("Administration")
                              : QStringLiteral("Extend Subscription"),
                        true);
  });
}

void AccountViewModel::openHelpPage() {
  const auto settings = ProvisioningSettings::current();
  if (!hasHelpPage()) return;
  // The help link is passed as configured, not normalized, and closing it starts no refresh.
  emit openPage(settings->helpPageLink, QStringLiteral("FAQ & Troubleshooting"), false);
}

void AccountViewModel::pageClosed(bool refreshAfter) {
  if (!refreshAfter || !_account) return;
  // After a page of the backend the account may have changed; this refresh
  // is quiet, its outcome shows in the rows.
  startTask(_account->refresh(), [](RefreshOutcome) {});
}

QString AccountViewModel::refreshText(RefreshOutcome outcome) {
  switch (outcome) {
    case RefreshOutcome::refreshed: return QStringLiteral("Connection info refreshed");
    case RefreshOutcome::noAccount: return QStringLiteral("No account to refresh");
    case RefreshOutcome::unreachable:
      return QStringLiteral("Could not refresh connection info: the KelvraVPN servers did not answer");
    case RefreshOutcome::rejected:
      return QStringLiteral("Could not refresh connection info: the saved credentials were not accepted");
    case RefreshOutcome::storeFailed:
      return QStringLiteral("Connection info refreshed, but it could not be saved on this device");
    case RefreshOutcome::notConfigured:
      return QStringLiteral("Connection info cannot be refreshed without a usable service configuration");
  }
  return {};
}

void AccountViewModel::refresh() {
  // A refresh asked for while one or a logout runs is dropped.
  if (!_account || _busy) return;
  setBusy(true);
  QPointer<AccountViewModel> self(this);
  startTask(_account->refresh(), [self](RefreshOutcome outcome) {
    if (!self) return;
    self->setBusy(false);
    emit self->message(refreshText(outcome), kMessageMs);
  });
}

void AccountViewModel::logout() {
  if (!_account || _busy) return;
  setBusy(true);
  QPointer<AccountViewModel> self(this);
  // finish keeps its own guards on the ports, so clearing goes on even when the view model is
  // gone; only its messages and navigation need self.
  QPointer<VpnPort> vpn = _vpn;
  QPointer<AccountPort> account = _account;
  // Steps in order: profiles, then credentials, then reset, then back to /startup. A failed step
  // stops all later ones and clears busy.
  auto finish = [self, vpn, account] {
    if (vpn) {
      if (VoidResult cleared = vpn->clearProfiles(); const Failure* failure = cleared.asFailure()) {
        if (!self) return;
        self->setBusy(false);
        emit self->message(QStringLiteral("Logout failed: the profiles could not be removed: ") +
                               failure->error.message(),
                           kMessageMs);
        return;
      }
    }
    if (account) {
      if (VoidResult cleared = account->clearCredentials();
          const Failure* failure = cleared.asFailure()) {
        if (!self) return;
        self->setBusy(false);
        emit self->message(QStringLiteral("Logout failed: the credentials could not be removed: ") +
                               failure->error.message(),
                           kMessageMs);
        return;
      }
      account->reset();
    }
    if (!self) return;
    self->setBusy(false);
    emit self->navigate(QStringLiteral("/startup"));
  };
  // With no VPN port or no active session, finish runs at once; otherwise the session is
  // disconnected first.
  if (!vpn || !isActive(vpn->state())) {
    finish();
    return;
  }
  startTask(vpn->disconnect(), [self, finish](VoidResult disconnected) {
    if (const Failure* failure = disconnected.asFailure()) {
      // The session may still be up: keep the account so the user can try
      // again, and say why.
      if (!self) return;
      self->setBusy(false);
      emit self->message(QStringLiteral("Logout stopped: the VPN session could not be disconnected: ") +
                             failure->error.message(),
                         kMessageMs);
      return;
    }
    finish();
  });
}

void AccountViewModel::showSupport() {
  if (supportEmail().isEmpty()) return;
  // Duration 0: the message stays until dismissed.
  emit message(QStringLiteral("Support: ") + supportEmail(), 0);
}

void AccountViewModel::copySupportEmail() { setClipboardText(supportEmail()); }

}  // namespace app
