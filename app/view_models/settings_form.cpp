/*
 * Converts between a VpnProfile and the settings screen's text fields. settingsText renders a
 * field, showing timeouts in whole seconds; applySettingsText parses typed text into a copy of the
 * profile, checking ranged fields against settingsRange and returning an error text instead of a
 * profile when they fail. applyProxyKind switches the proxy type, resetting proxy fields for none.
 * profileKey and nextConnectNotice help the screens tell apart profiles and running sessions.
 */
#include "view_models/settings_form.h"

namespace app {
namespace {

// Accepts only ASCII digits after trimming, so signs, inner spaces and decimals are refused; the
// nine-digit cap keeps toInt within int range. Example: " 1500 " gives 1500 for the MTU range,
// "1e3" gives nothing.
std::optional<int> wholeNumber(const QString& text, NumberRange range) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty() || trimmed.size() > 9) return std::nullopt;
  for (QChar c : trimmed) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
  }
  const int value = trimmed.toInt();
  if (value < range.minimum || value > range.maximum) return std::nullopt;
  return value;
}

QString rangeError(SettingsText field, NumberRange range) {
  // MTU and proxy port are plain numbers; every other ranged field is in seconds, e.g.
  // connectTimeout gives "Enter a whole number from 1 to 300 seconds".
  const QString unit = field == SettingsText::mtu || field == SettingsText::proxyPort
                           ? QString()
                           : QStringLiteral(" seconds");
  return QStringLiteral("Enter a whole number from %1 to %2%3")
      .arg(range.minimum)
      .arg(range.maximum)
      .arg(unit);
}

// An empty text becomes nullopt, so an empty field clears the certificate or key rather than
// storing an empty one.
std::optional<QString> pem(const QString& text) {
  if (text.isEmpty()) return std::nullopt;
  return text;
}

}  // namespace

QString settingsText(const VpnProfile& p, SettingsText field) {
  switch (field) {
    case SettingsText::username: return p.username;
    case SettingsText::password: return p.password;
    case SettingsText::certPem: return p.certPem.value_or(QString());
    case SettingsText::keyPem: return p.keyPem.value_or(QString());
    case SettingsText::mtu: return QString::number(p.mtu);
    // Integer division drops leftover milliseconds: 2500 ms shows as 2.
    case SettingsText::connectTimeout: return QString::number(p.connectTimeoutMs / 1000);
    case SettingsText::readTimeout: return QString::number(p.readTimeoutMs / 1000);
    case SettingsText::keepalive: return QString::number(p.keepaliveIntervalMs / 1000);
    case SettingsText::proxyServer: return p.proxyServer;
    case SettingsText::proxyPort: return QString::number(p.proxyPort);
    case SettingsText::proxyUsername: return p.proxyUsername;
    case SettingsText::proxyPassword: return p.proxyPassword;
  }
  // Reached only for a value outside the enumerators.
  return {};
}

std::optional<NumberRange> settingsRange(SettingsText field) {
  switch (field) {
    case SettingsText::mtu: return NumberRange{576, 9000};  // what the engine accepts
    case SettingsText::connectTimeout: return NumberRange{1, 300};
    case SettingsText::readTimeout: return NumberRange{1, 3600};
    case SettingsText::keepalive: return NumberRange{1, 3600};
    case SettingsText::proxyPort: return NumberRange{1, 65535};
    // Fields without a range take free text in applySettingsText.
    default: return std::nullopt;
  }
}

SettingsEdit applySettingsText(const VpnProfile& current, SettingsText field, const QString& text) {
  VpnProfile p = current;
  // A proxy port typed while no proxy is set is ignored: the empty edit carries neither a profile
  // nor an error.
  if (field == SettingsText::proxyPort && p.proxyType == ProxyType::none) return {};
  if (const auto range = settingsRange(field)) {
    const auto value = wholeNumber(text, *range);
    if (!value) return {std::nullopt, rangeError(field, *range)};
    switch (field) {
      case SettingsText::mtu: p.mtu = *value; break;
      // Seconds are stored as milliseconds; with caps of at most 3600, the product stays far
      // within int.
      case SettingsText::connectTimeout: p.connectTimeoutMs = *value * 1000; break;
      case SettingsText::readTimeout: p.readTimeoutMs = *value * 1000; break;
      case SettingsText::keepalive: p.keepaliveIntervalMs = *value * 1000; break;
      case SettingsText::proxyPort:
        p.proxyPort = *value;
        break;
      default: break;
    }
    return {p, {}};
  }
  const bool proxyField = field == SettingsText::proxyServer ||
                          field == SettingsText::proxyUsername ||
                          field == SettingsText::proxyPassword;
  // Proxy text fields are likewise ignored while no proxy is set.
  if (proxyField && p.proxyType == ProxyType::none) return {};
  switch (field) {
    // Names and the server are trimmed; passwords and PEM texts keep their whitespace as typed.
    case SettingsText::username: p.username = text.trimmed(); break;
    case SettingsText::password: p.password = text; break;
    case SettingsText::certPem: p.certPem = pem(text); break;
    case SettingsText::keyPem: p.keyPem = pem(text); break;
    case SettingsText::proxyServer: p.proxyServer = text.trimmed(); break;
    case SettingsText::proxyUsername: p.proxyUsername = text.trimmed(); break;
    case SettingsText::proxyPassword: p.proxyPassword = text; break;
    default: break;
  }
  return {p, {}};
}

VpnProfile applyProxyKind(const VpnProfile& current, ProxyType kind, const ProxyTexts& texts) {
  VpnProfile p = current;
  p.proxyType = kind;
  if (kind == ProxyType::none) {
    p.proxyServer.clear();
    p.proxyUsername.clear();
    p.proxyPassword.clear();
    // Switching to none also resets the port to 8080, so a later switch back keeps 8080 unless the
    // port text parses.
    p.proxyPort = 8080;
    return p;
  }
  p.proxyServer = texts.server.trimmed();
  p.proxyUsername = texts.username.trimmed();
  p.proxyPassword = texts.password;
  // A port text that is not a whole number from 1 to 65535 leaves the previous port in place, with
  // no error.
  if (const auto port = wholeNumber(texts.port, *settingsRange(SettingsText::proxyPort))) {
    p.proxyPort = *port;
  }
  return p;
}

QString profileKey(const VpnProfile& p) {
  // Joins name, address, port and hub with '|'; e.g. name p, address a, port 443, hub HUB gives
  // "p|a|443|HUB".
  return QStringList{p.name, p.address, QString::number(p.port), p.hub}.join(QLatin1Char('|'));
}

QString nextConnectNotice(VpnState state, bool retryPending, const std::optional<VpnProfile>& session,
                          const QList<VpnProfile>& profiles) {
  // No notice unless a session is active or a retry is pending.
  if (!isActive(state) && !retryPending) return {};
  // Nor when the session's profile is unknown, the list is empty, or the first profile still
  // equals the one the session started with.
  if (!session || profiles.isEmpty() || profiles.first() == *session) return {};
  return QStringLiteral("This session keeps the settings it started with: changes take effect when you connect again.");
}

}  // namespace app
