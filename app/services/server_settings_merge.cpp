// The merge of the account's server settings into the first profile.

#include "services/vpn_service.h"

namespace app {

// The server's side of the merge, as ordered key/value pairs. verifyCertificate is the negation of
// skipTlsVerify, and the mode is stored by its value name.
VpnService::Projection VpnService::_projection(const ConnectionInfo& info) {
  return {
      {QStringLiteral("useEncryption"), info.useEncrypt},
      {QStringLiteral("useCompression"), info.useCompress},
      {QStringLiteral("verifyCertificate"), !info.skipTlsVerify},
      {QStringLiteral("mtu"), info.mtu},
      {QStringLiteral("connectionMode"), valueName(info.connectionMode)},
      {QStringLiteral("qos"), info.qos},
      {QStringLiteral("udpAcceleration"), info.udpAccel},
      {QStringLiteral("defaultRoute"), info.rDefaultRoute},
      {QStringLiteral("acceptPushedRoutes"), info.rAcceptPushedRoutes},
      {QStringLiteral("ipv4IncludedRoutes"), info.rIpv4Include},
      {QStringLiteral("ipv4ExcludedRoutes"), info.rIpv4Exclude},
      {QStringLiteral("timeoutSeconds"), info.timeoutSeconds},
  };
}

// The profile's side uses the same keys in the same order, because _mergeServerSettings pairs the
// two lists by index. The timeout is turned from milliseconds to whole seconds, so 2500 ms
// compares as 2.
VpnService::Projection VpnService::_profileProjection(const VpnProfile& p) {
  return {
      {QStringLiteral("useEncryption"), p.useEncryption},
      {QStringLiteral("useCompression"), p.useCompression},
      {QStringLiteral("verifyCertificate"), p.verifyCertificate},
      {QStringLiteral("mtu"), p.mtu},
      {QStringLiteral("connectionMode"), valueName(p.connectionMode)},
      {QStringLiteral("qos"), p.qos},
      {QStringLiteral("udpAcceleration"), p.udpAcceleration},
      {QStringLiteral("defaultRoute"), p.defaultRoute},
      {QStringLiteral("acceptPushedRoutes"), p.acceptPushedRoutes},
      {QStringLiteral("ipv4IncludedRoutes"), p.ipv4IncludedRoutes},
      {QStringLiteral("ipv4ExcludedRoutes"), p.ipv4ExcludedRoutes},
      {QStringLiteral("timeoutSeconds"), p.connectTimeoutMs / 1000},
  };
}

// Only projected fields count. A profile whose name or readTimeoutMs differs, or whose connect
// timeout differs by less than a second, is treated as the same.
bool VpnService::_sameConnectionConfig(const VpnProfile& a, const VpnProfile& b) {
  return _profileProjection(a) == _profileProjection(b);
}

VpnProfile VpnService::_mergeServerSettings(const VpnProfile& p, const ConnectionInfo& info,
                                            const std::optional<ConnectionInfo>& previous) {
  const Projection n = _projection(info);
  const Projection v = _profileProjection(p);
  const std::optional<Projection> o = previous ? std::optional(_projection(*previous)) : std::nullopt;
  QVariantMap merged;
  for (qsizetype i = 0; i < n.size(); ++i) {
    const QString& key = n[i].first;
    // Three-way choice for each key. With no previous server info, the new server value wins. When
    // the profile still equals what the previous server sent, the user never changed it, so the
    // new value wins. Otherwise the user's value is kept. For example, with a previous mtu of 1400
    // and a new one of 1300, a profile at 1400 becomes 1300, while a profile at 1500 stays 1500.
    merged[key] = !o || v[i].second == (*o)[i].second ? n[i].second : v[i].second;
  }
  // One seconds value feeds both timeouts. A profile at 2500 ms whose seconds value is kept comes
  // back as 2000 ms for both connect and read.
  const int timeoutSeconds = merged[QStringLiteral("timeoutSeconds")].toInt();
  VpnProfile result = p;
  result.useEncryption = merged[QStringLiteral("useEncryption")].toBool();
  result.useCompression = merged[QStringLiteral("useCompression")].toBool();
  result.defaultRoute = merged[QStringLiteral("defaultRoute")].toBool();
  result.mtu = merged[QStringLiteral("mtu")].toInt();
  result.connectionMode =
      fromValueName<ConnectionMode>(merged[QStringLiteral("connectionMode")].toString()).value_or(p.connectionMode);
  result.qos = merged[QStringLiteral("qos")].toBool();
  result.verifyCertificate = merged[QStringLiteral("verifyCertificate")].toBool();
  result.udpAcceleration = merged[QStringLiteral("udpAcceleration")].toBool();
  result.acceptPushedRoutes = merged[QStringLiteral("acceptPushedRoutes")].toBool();
  result.ipv4IncludedRoutes = merged[QStringLiteral("ipv4IncludedRoutes")].toString();
  result.ipv4ExcludedRoutes = merged[QStringLiteral("ipv4ExcludedRoutes")].toString();
  result.connectTimeoutMs = timeoutSeconds * 1000;
  result.readTimeoutMs = timeoutSeconds * 1000;
  return result;
}

Task<VoidResult> VpnService::syncFromConnectionInfo(ConnectionInfo info, std::optional<ConnectionInfo> previous) {
  const QList<VpnProfile> all = _repository.profiles();
  // Only the first stored profile takes the server settings. With no profiles there is nothing to
  // merge, and the call succeeds.
  if (all.isEmpty()) co_return succeeded();
  const VpnProfile& p = all.first();
  const VpnProfile merged = _mergeServerSettings(p, info, previous);
  // An unchanged merge writes nothing, logs nothing and sends no notification.
  if (_sameConnectionConfig(p, merged)) co_return succeeded();
  _addLog(QStringLiteral("Server connection config synced into profile \"%1\"").arg(p.name));
  if (p.verifyCertificate && !merged.verifyCertificate) {
    _addLog(QStringLiteral("Server settings turned certificate verification off for profile \"%1\"").arg(p.name),
            LogLevel::warning);
  }
  VoidResult stored = _repository.updateProfile(merged);
  // A storage failure is returned before notify(), so listeners are only told about profiles that
  // were actually stored.
  if (stored.isFailure()) co_return stored;
  notify();
  co_return succeeded();
}

}  // namespace app
