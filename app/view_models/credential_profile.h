#pragma once

// What the login and sign-up screens do with an account once the backend
// has accepted its credentials.

#include <QList>
#include <QString>

#include <optional>

#include "models/connection_info.h"
#include "models/vpn_profile.h"

namespace app {

// The profile of an account's connection settings. Besides the server and
// the credentials it carries every setting the later settings merge compares
// with the server's values (routes, timeouts, QoS, UDP acceleration, default
// route, pushed routes, host name), so that the first merge sees the profile
// at the server's values and lets later server changes through.
VpnProfile credentialProfile(const ConnectionInfo& info);

// Where the account's profile goes: the profile list with it first, since
// the program connects with the first profile only. When a profile of the
// same address and hub exists, no profile is added: that one moves to the
// front and keeps every setting of its own but the credentials and the
// port, which it takes from the account where the account gives them (a
// re-login with a changed password must not leave the stale one in use, nor
// a manual form typed again with another port the old one, since no screen
// edits the port; an answer without a password leaves the stored one).
// Otherwise the account's profile stands in front of the others.
struct ProfilePlacement {
  QList<VpnProfile> profiles;
  // The index the profile had before, or none when it was added.
  std::optional<qsizetype> replaced;
};
ProfilePlacement placeCredentialProfile(const QList<VpnProfile>& profiles,
                                        const ConnectionInfo& info);
// Where the profile of a manual configuration goes when the manual form
// opened with `edited` (the first profile, whose server, port and
// credentials it showed): while the server typed is still that profile's
// (its address, or its host name, resolved now or not), that profile moves
// first with the typed credentials and port (and the address its host name
// resolved to) and keeps every other setting of its own, its hub among
// them: the form has no hub, and the configuration names "VPN". Otherwise
// (another server typed, the profile gone) as placeCredentialProfile.
ProfilePlacement placeEditedProfile(const QList<VpnProfile>& profiles, const ConnectionInfo& info,
                                    const VpnProfile& edited);

// The JSON text {"username": ..., "password": ...} of typed credentials,
// blanks around each removed; none when either is then empty.
std::optional<QString> typedCredentialsJson(const QString& username, const QString& password);

// A scanned code without a leading "xxkelvra://" (lower case only).
QString scannedPayload(const QString& code);

}  // namespace app
