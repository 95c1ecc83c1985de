/*
 * View models for three small QML screens. WebPageViewModel passes its URL to LinkOpener and
 * reports a failure both as openError and as a timed message. HistoryViewModel turns the VPN
 * port's connection records into maps of display strings and clears the history, reporting
 * failures of the clear and of the later store. AboutViewModel shows version strings from the port
 * and the maker site from the provisioning settings. The last two forward the port's changed
 * signal and, without a port, fall back to empty lists or a bare "v".
 */
#include "view_models/page_view_models.h"

#include <QUrl>
#include <QVariantMap>

#include "models/formatting.h"
#include "services/provisioning_settings.h"
#include "view_models/account_format.h"
#include "view_models/link_policy.h"

namespace app {

namespace {
// This is how long, in milliseconds, each message signal asks the screen to show its text.
constexpr int kMessageMs = 4000;
}

WebPageViewModel::WebPageViewModel(QObject* parent) : QObject(parent) {}

void WebPageViewModel::setUrl(const QString& url) {
  // changed is emitted only when the value differs, so writing the same value back causes no
  // notification.
  if (_url == url) return;
  _url = url;
  emit changed();
}

void WebPageViewModel::setTitle(const QString& title) {
  if (_title == title) return;
  _title = title;
  emit changed();
}

QString WebPageViewModel::caption() const {
  return _title.isEmpty() ? QStringLiteral("Administration") : _title;
}

// openError is replaced on every attempt, so a success clears an earlier error. changed is emitted
// either way, but the message only on a failure.
void WebPageViewModel::openExternal() {
  _openError = LinkOpener::open(_url);
  emit changed();
  if (!_openError.isEmpty()) emit message(_openError, kMessageMs);
}

HistoryViewModel::HistoryViewModel(QObject* parent)
    : HistoryViewModel(ScreenServices::current().vpn, parent) {}

// _vpn is a QPointer, so it reads null once the port is destroyed, and every method checks it.
// Without a port nothing is connected, and the model stays empty.
HistoryViewModel::HistoryViewModel(VpnPort* vpn, QObject* parent) : QObject(parent), _vpn(vpn) {
  if (_vpn) connect(_vpn, &VpnPort::changed, this, &HistoryViewModel::changed);
}

// There is one map per record, in the order history() returns them.
QVariantList HistoryViewModel::records() const {
  QVariantList list;
  if (!_vpn) return list;
  for (const ConnectionRecord& record : _vpn->history()) {
    list.append(QVariantMap{
        {QStringLiteral("profileName"), record.profileName},
        {QStringLiteral("place"), record.address + QStringLiteral(" / ") + record.hub},
        {QStringLiteral("duration"), record.formattedDuration()},
        {QStringLiteral("connectedAt"), formatHistoryTime(record.connectedAt)},
        {QStringLiteral("sent"), formatBytes(record.bytesSent)},
        {QStringLiteral("received"), formatBytes(record.bytesReceived)},
        {QStringLiteral("hasError"), record.hasError()},
        {QStringLiteral("error"), record.errorText()},
    });
  }
  return list;
}

bool HistoryViewModel::empty() const { return !_vpn || _vpn->history().isEmpty(); }

// shown emits a message only for a failure. It handles both the clear's own result and, through
// whenStored, the later result of writing it, which is awaited only when the clear succeeded.
void HistoryViewModel::clear() {
  if (!_vpn) return;
  const auto shown = [this](const VoidResult& result) {
    if (const Failure* failure = result.asFailure()) {
      emit message(QStringLiteral("The history could not be cleared: ") + failure->error.message(), kMessageMs);
    }
  };
  const VoidResult cleared = _vpn->clearHistory();
  shown(cleared);
  // The file is written after the clear returns: its failure is shown too.
  if (cleared.isSuccess()) _vpn->whenStored(this, shown);
}

AboutViewModel::AboutViewModel(QObject* parent)
    : AboutViewModel(ScreenServices::current().vpn, parent) {}

AboutViewModel::AboutViewModel(VpnPort* vpn, QObject* parent) : QObject(parent), _vpn(vpn) {
  if (_vpn) connect(_vpn, &VpnPort::changed, this, &AboutViewModel::changed);
}

QString AboutViewModel::appVersion() const {
  // The "v" is always added, so without a port the result is just "v".
  return QStringLiteral("v") + (_vpn ? _vpn->appVersion() : QString());
}

QString AboutViewModel::libraryVersion() const {
  return QStringLiteral("v") + (_vpn ? _vpn->libraryVersion() : QString());
}

// The settings are read on each call. The result is empty when there are no settings or the link
// has no host.
QString AboutViewModel::makerHost() const {
  const auto settings = ProvisioningSettings::current();
  return settings ? QUrl(settings->makerSiteLink).host() : QString();
}

void AboutViewModel::openMakerSite() {
  const auto settings = ProvisioningSettings::current();
  // openAsIs's result is not looked at.
  if (settings) LinkOpener::openAsIs(settings->makerSiteLink);
}

}  // namespace app
