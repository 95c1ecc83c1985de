#pragma once

// The settings screen's edits of the first profile. Each edit changes only
// the field it names, so a value the server merged into the profile while
// the screen was open is not overwritten by what the screen loaded earlier.

#include <QString>

#include <QList>

#include <optional>

#include "models/enumerations.h"
#include "models/vpn_profile.h"

namespace app {

enum class SettingsText {
  username,
  password,
  certPem,
  keyPem,
  mtu,
  connectTimeout,
  readTimeout,
  keepalive,
  proxyServer,
  proxyPort,
  proxyUsername,
  proxyPassword,
};

// The field's text as the screen loads it from a profile: timeouts in whole
// seconds (truncated), numbers in decimal, absent PEM texts empty.
QString settingsText(const VpnProfile& profile, SettingsText field);

// The accepted range of a number field; none for text fields.
struct NumberRange {
  int minimum;
  int maximum;
};
std::optional<NumberRange> settingsRange(SettingsText field);

struct SettingsEdit {
  // The profile to store; none when nothing is to be stored.
  std::optional<VpnProfile> profile;
  // Shown under the field when the text is not accepted; empty otherwise.
  QString error;
};

// `current` with the edited field set from `text`: user names and proxy
// servers without surrounding blanks, passwords and PEM texts as typed (an
// empty PEM text removes it), numbers only when they are whole numbers
// within their range (otherwise nothing is stored and `error` says why).
// Proxy texts are not stored while the proxy kind is none.
SettingsEdit applySettingsText(const VpnProfile& current, SettingsText field, const QString& text);

// The texts the proxy fields hold, for a change of the proxy kind.
struct ProxyTexts {
  QString server;
  QString port;
  QString username;
  QString password;
};

// `current` with the proxy kind set. None empties the server and the
// credentials and sets port 8080; another kind takes the fields' texts, a
// port text that is not a valid port keeping the profile's port.
VpnProfile applyProxyKind(const VpnProfile& current, ProxyType kind, const ProxyTexts& texts);

// The first profile's identity as the screen remembers it: name, address,
// port and hub joined by "|". The fields are reloaded only when it changes.
QString profileKey(const VpnProfile& profile);

// What the settings and routing screens say while a session runs (or waits
// for its automatic retry) with other settings than the stored first
// profile's: the engine took its settings at the connect, and a retry
// takes the session's own again, so what was changed applies only when the
// user connects again. Empty otherwise.
QString nextConnectNotice(VpnState state, bool retryPending, const std::optional<VpnProfile>& session,
                          const QList<VpnProfile>& profiles);

}  // namespace app
