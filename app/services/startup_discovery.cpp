// Discovery of the API host and the VPN cluster: what worked last time,
// then names published in DNS (asked over DNS-over-HTTPS), and for the API
// host at last the configured default. Strictly one candidate at a time;
// the first one admitted ends the search. Every step leaves its line in the
// diagnostics. Hosts from the cache and from DNS records reach a URL only
// through ApiClient, which refuses anything that is not a host name or an
// IP address.

#include <QUrl>

#include "services/dns_resolver.h"
#include "services/startup_service.h"

namespace app {

// Probes `host` with a client of its own and answers the result that
// admitted it, or none; the lines it appends start with `prefix`.
Task<std::optional<ApiProbeResult>> StartupService::probeCandidate(QString host, QStringView tagText) {
  const QString prefix = tagText.toString();
  const bool fromCache = prefix == u"[cache] ";
  const QString failedLabel = fromCache ? QStringLiteral("Failed: ") : QStringLiteral("Probe failed: ");
  const QString errorLabel = fromCache ? QStringLiteral("Error: ") : QStringLiteral("Probe error: ");
  const std::shared_ptr<ApiClient> client = makeClient(host);
  const Result<ApiProbeResult> probe = co_await client->probeApi();
  client->dispose();
  if (const auto* success = probe.asSuccess()) {
    if (success->value.passes()) {
      append(prefix + QStringLiteral("API reachable: ") + host);
      co_return success->value;
    }
    append(prefix + failedLabel + success->value.error.value_or(QString()));
  } else {
    append(prefix + errorLabel + probe.asFailure()->error.toString());
  }
  co_return std::nullopt;
}

// One CNAME question with its lines: the target, or none when the name
// did not resolve.
Task<std::optional<QString>> StartupService::lookupCname(QString tag, QString name, QString label) {
  append(tag + QStringLiteral("CNAME lookup: ") + name + QStringLiteral(" @ ") + label);
  const Result<DnsCnameResult> cname = co_await DnsResolver::resolveCnameFromNs(name, label);
  const DnsCnameResult found = cname.valueOrNull().value_or(DnsCnameResult{});
  if (!found.isResolved()) {
    append(tag + QStringLiteral("CNAME lookup failed"));
    co_return std::nullopt;
  }
  append(tag + QStringLiteral("Resolved: ") + *found.target);
  co_return found.target;
}

Task<QString> StartupService::discoverApiDomain() {
  append(QStringLiteral("--- API Discovery ---"));

  if (const std::optional<QString> cached = _store->loadApiDomain(); cached && !cached->isEmpty()) {
    append(QStringLiteral("[cache] Trying cached API: ") + *cached);
    const QString host = *cached;
    const std::optional<ApiProbeResult> admitted = co_await probeCandidate(host, u"[cache] ");
    if (admitted) {
      _apiProbe = admitted;
      co_return *cached;
    }
  }

  const QString cnameTags[] = {QStringLiteral("[2A] "), QStringLiteral("[2B] "), QStringLiteral("[2C] ")};
  for (int i = 0; i < 3; ++i) {
    const QString& tag = cnameTags[i];
    const std::optional<QString> found = co_await lookupCname(tag, settings().apiCnameName, resolverLabel(i));
    if (!found) continue;
    const QString target = *found;
    const std::optional<ApiProbeResult> admitted = co_await probeCandidate(target, tag);
    if (admitted) {
      _apiProbe = admitted;
      co_return target;
    }
  }

  const QString txtTag = QStringLiteral("[2D] ");
  append(txtTag + QStringLiteral("TXT lookup: ") + settings().apiTxtName + QStringLiteral(" @ ") + resolverLabel(2));
  const QString txtName = settings().apiTxtName;
  const Result<DnsTxtResult> txt = co_await DnsResolver::resolveTxtFromNs(txtName);
  const QStringList records = txt.valueOrNull().value_or(DnsTxtResult{}).records;
  for (const QString& record : records) {
    for (const QString& rawPiece : record.split(u',')) {
      const QString piece = rawPiece.trimmed();
      if (piece.isEmpty()) continue;
      append(txtTag + QStringLiteral("Trying TXT URL: ") + piece);
      const QUrl url(piece, QUrl::StrictMode);
      if (!url.isValid()) {
        append(txtTag + QStringLiteral("URL parse/request error: ") + Exception::format(url.errorString()).toString());
        continue;
      }
      // A piece without a scheme has no host; its probe fails.
      const QString host = url.host();
      const std::optional<ApiProbeResult> admitted = co_await probeCandidate(host, txtTag);
      if (admitted) {
        _apiProbe = admitted;
        co_return host;
      }
    }
  }
  if (records.isEmpty()) append(txtTag + QStringLiteral("TXT record empty"));

  append(QStringLiteral("All API discovery methods failed, using default"));
  co_return settings().defaultApiHost;
}

Task<bool> StartupService::probeClusterCandidate(ApiClient& client, QString host, int port) {
  const Result<ClusterProbeResult> probe = co_await client.probeCluster(host, port);
  const auto* success = probe.asSuccess();
  if (!success || !success->value.reachable) co_return false;
  _clusterProbe = success->value;
  co_return true;
}

Task<ClusterServer> StartupService::discoverCluster(std::shared_ptr<ApiClient> client) {
  append(QStringLiteral("--- Cluster Discovery ---"));

  if (const std::optional<QString> cached = _store->loadClusterServer(); cached && !cached->isEmpty()) {
    append(QStringLiteral("[cache] Trying cached cluster: ") + *cached);
    const ClusterServer server = ClusterServer::parse(*cached);
    const bool admitted = co_await probeClusterCandidate(*client, server.host, server.port);
    if (admitted) {
      append(QStringLiteral("[cache] Cluster reachable: ") + server.toString());
      co_return server;
    }
    append(QStringLiteral("[cache] Failed"));
  }

  const QString cnameTags[] = {QStringLiteral("[3A] "), QStringLiteral("[3B] ")};
  for (int i = 0; i < 2; ++i) {
    const QString& tag = cnameTags[i];
    const std::optional<QString> found = co_await lookupCname(tag, settings().clusterCnameName, resolverLabel(i));
    if (!found) continue;
    const QString target = *found;
    const bool admitted = co_await probeClusterCandidate(*client, target, 443);
    if (admitted) {
      append(tag + QStringLiteral("Cluster reachable: ") + target);
      co_return ClusterServer{target, 443};
    }
    append(tag + QStringLiteral("Probe failed (status/content-length mismatch)"));
  }

  append(QStringLiteral("[3C] TXT lookup: ") + settings().clusterTxtName + QStringLiteral(" @ ") + resolverLabel(2));
  const QString txtName = settings().clusterTxtName;
  const Result<DnsTxtResult> txt = co_await DnsResolver::resolveTxtFromNs(txtName);
  const QStringList records = txt.valueOrNull().value_or(DnsTxtResult{}).records;
  if (records.isEmpty()) {
    append(QStringLiteral("[3C] TXT record empty"));
  } else {
    // The first record alone names the cluster's address.
    const QString address = records.front().trimmed();
    append(QStringLiteral("[3C] Resolved IP: ") + address);
    const bool on443 = co_await probeClusterCandidate(*client, address, 443);
    if (on443) {
      append(QStringLiteral("[3C] Cluster reachable: ") + ClusterServer{address, 443}.toString());
      co_return ClusterServer{address, 443};
    }
    append(QStringLiteral("[3C] Port 443 failed, trying fallback 992"));
    const bool on992 = co_await probeClusterCandidate(*client, address, 992);
    if (on992) {
      append(QStringLiteral("[3D] Cluster reachable: ") + ClusterServer{address, 992}.toString());
      co_return ClusterServer{address, 992};
    }
    append(QStringLiteral("[3D] Port 992 also failed"));
  }

  append(QStringLiteral("All cluster discovery methods failed"));
  co_return ClusterServer{QString(), 443};
}

}  // namespace app
