/*
 * Builds and places the VPN profile for an account whose credentials were accepted.
 * credentialProfile maps a ConnectionInfo field by field onto a new profile with some fixed
 * defaults. placeCredentialProfile and placeEditedProfile look for an existing profile to reuse
 * and, through takeAccountInto, move it to the front with the account's credentials and port; with
 * no match they prepend a fresh profile. typedCredentialsJson and scannedPayload prepare sign-in
 * payloads from typed text and scanned codes.
 */
#include "view_models/credential_profile.h"

#include "core/app_info.h"
#include "core/ordered_json.h"

namespace app {

VpnProfile credentialProfile(const ConnectionInfo& info) {
  VpnProfile p;
  // Example: address A and hub HUB give the name "A - HUB".
  p.name = info.address + QStringLiteral(" - ") + info.hub;
  p.address = info.address;
  p.hostname = info.hostname;
  p.port = info.port;
  p.hub = info.hub;
  p.authType = VpnAuthType::password;
  p.username = info.username;
  p.password = info.password;
  p.useEncryption = info.useEncrypt;
  p.useCompression = info.useCompress;
  p.mtu = info.mtu;
  p.connectionMode = info.connectionMode;
  p.verifyCertificate = !info.skipTlsVerify;
  p.defaultRoute = info.rDefaultRoute;
  p.acceptPushedRoutes = info.rAcceptPushedRoutes;
  p.autoReconnect = true;
  p.maxReconnectAttempts = 10;
  // Seconds to milliseconds for both timeouts: 20 becomes 20000.
  p.connectTimeoutMs = info.timeoutSeconds * 1000;
  p.readTimeoutMs = info.timeoutSeconds * 1000;
  p.keepaliveIntervalMs = 10000;
  p.qos = info.qos;
  p.udpAcceleration = info.udpAccel;
  p.enableCustomRoutes = false;
  p.ipVersion = IpVersion::any;
  p.proxyType = ProxyType::none;
  p.proxyPort = 8080;
  p.ipv4IncludedRoutes = info.rIpv4Include;
  p.ipv4ExcludedRoutes = info.rIpv4Exclude;
  return p;
}

namespace {

// The profile at `i` moves first with the account's credentials and port.
ProfilePlacement takeAccountInto(const QList<VpnProfile>& profiles, qsizetype i, const ConnectionInfo& info) {
  ProfilePlacement placement{profiles, i};
  // Works on a copy, leaving the caller's list untouched; takeAt removes the profile before it is
  // put back in front. Example: [a, b, mine] with i 2 becomes [mine, a, b], replaced 2.
  VpnProfile existing = placement.profiles.takeAt(i);
  // Empty credentials leave the stored ones, so an answer without a password keeps the old
  // password.
  if (!info.username.isEmpty()) existing.username = info.username;
  if (!info.password.isEmpty()) existing.password = info.password;
  // The port too: no screen edits it, so a port typed anew on the manual
  // form (one mistyped before) or moved by the account would never reach
  // the profile otherwise.
  if (info.port > 0) existing.port = info.port;
  placement.profiles.prepend(existing);
  return placement;
}

}  // namespace

ProfilePlacement placeCredentialProfile(const QList<VpnProfile>& profiles,
                                        const ConnectionInfo& info) {
  for (qsizetype i = 0; i < profiles.size(); ++i) {
    // The first profile matching on address and hub wins; name, host name and port play no part.
    if (profiles[i].address == info.address && profiles[i].hub == info.hub) return takeAccountInto(profiles, i, info);
  }
  // No match: replaced stays empty and the new profile is prepended.
  ProfilePlacement placement{profiles, std::nullopt};
  placement.profiles.prepend(credentialProfile(info));
  return placement;
}

ProfilePlacement placeEditedProfile(const QList<VpnProfile>& profiles, const ConnectionInfo& info,
                                    const VpnProfile& edited) {
  for (qsizetype i = 0; i < profiles.size(); ++i) {
    const VpnProfile& p = profiles[i];
    // Only a profile equal in name, address and hub to the one the form showed is a candidate.
    if (p.name != edited.name || p.address != edited.address || p.hub != edited.hub) continue;
    // A host name that did not resolve now stays the address typed.
    const bool byName = !p.hostname.isEmpty() && (info.address == p.hostname || info.hostname == p.hostname);
    // Another server typed: leave the loop and fall back to matching by address and hub.
    if (info.address != p.address && !byName) break;
    ProfilePlacement placement = takeAccountInto(profiles, i, info);
    // A host name resolved now moves the profile to the new address; one that did not resolve
    // arrives as info.address equal to the host name and keeps the old address.
    if (byName && info.address != p.hostname) placement.profiles.first().address = info.address;
    return placement;
  }
  return placeCredentialProfile(profiles, info);
}

std::optional<QString> typedCredentialsJson(const QString& username, const QString& password) {
  const QString user = username.trimmed();
  const QString pass = password.trimmed();
  // Either text blank after trimming gives none.
  if (user.isEmpty() || pass.isEmpty()) return std::nullopt;
  json::Object object;
  object.insert(QStringLiteral("username"), json::Value(user));
  object.insert(QStringLiteral("password"), json::Value(pass));
  return json::encode(json::Value(object));
}

QString scannedPayload(const QString& code) {
  // startsWith compares case-sensitively by default, so an upper-case prefix is returned with the
  // code.
  return code.startsWith(kLinkPrefix) ? code.mid(kLinkPrefix.size()) : code;
}

}  // namespace app
