#pragma once

// The client of the service's backend: one API host that answers small
// HTTPS requests under "/api/". It fetches an account's connection settings
// for a credential payload, the links of the sign-up, administration and
// extension pages, sends the start-up report, probes whether a host is the
// genuine API, and probes whether a VPN server of the cluster is reachable
// and genuine.
//
// No operation raises: each answers a Result whose failure text says which
// request failed and why (the report answers a boolean). The backend's
// tokens come from the provisioning settings and are never logged; the
// texts of failures never hold a URL, a query or a body.

#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "core/ordered_json.h"
#include "core/result.h"
#include "core/task.h"
#include "platform/http_client.h"
#include "services/provisioning_settings.h"

namespace app {

struct ApiProbeResult {
  bool reachable = false;
  bool timestampValid = false;
  std::optional<QString> error;

  bool passes() const { return reachable && timestampValid; }
  bool operator==(const ApiProbeResult&) const = default;
};

struct ClusterProbeResult {
  bool reachable = false;
  bool operator==(const ClusterProbeResult&) const = default;
};

// Fixed values shared with the backend and with the VPN servers; the
// engine's own cluster probe checks the same status and length.
struct BackendProtocol {
  // First field of the API probe's decrypted answer.
  static constexpr QStringView kProbeMarker = u"kelvraapi";
  // Largest distance, in seconds, between our clock and the backend's.
  static constexpr qint64 kProbeDriftLimitSeconds = 300;
  // The status and Content-Length of a VPN server's probe endpoint: the
  // engine's own defaults (cluster_probe_status and
  // cluster_probe_content_length of its client settings).
  static constexpr int kClusterProbeStatus = 200;
  static constexpr QStringView kClusterProbeContentLength = u"15";
};

// True for a DNS host name (labels of letters, digits and inner hyphens, at
// most 63 characters each and 253 in all, an optional final dot) or an IPv4
// or IPv6 literal: what may stand as the host of a URL built from a DNS
// record, a cache entry or the backend's answer.
bool isValidHost(const QString& host);

// The HTTP settings of an ApiClient: the API client waits 15 s to connect
// and to receive; the cluster client 2 s, and it accepts any certificate.
struct ApiClientOptions {
  using Clock = std::function<QDateTime()>;

  static HttpClient::Options apiDefaults();
  static HttpClient::Options clusterDefaults();

  HttpClient::Options api = apiDefaults();
  HttpClient::Options cluster = clusterDefaults();
  // Send and receive timeouts of the report and of the API probe.
  std::chrono::milliseconds feedbackTimeout{10000};
  std::chrono::milliseconds probeTimeout{2000};
  // The current UTC time; the system clock by default.
  Clock now;
};

class ApiClient {
 public:
  using Clock = ApiClientOptions::Clock;
  using Options = ApiClientOptions;

  static constexpr QStringView kPlatform = u"windows";
  static constexpr QStringView kJsFunction = u"window.KelvraVPNBridge.postMessage()";
  static constexpr QStringView kClusterUserAgent = u"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)";

  // Over the process-wide provisioning settings when none are given.
  explicit ApiClient(QString apiDomain, Options options = {},
                     std::shared_ptr<const ProvisioningSettings> settings = nullptr);

  const QString& apiDomain() const { return _apiDomain; }
  const Options& options() const { return _options; }

  // "https://" + host + "/api" and that + "/" + file.
  QString baseUrl() const;
  QString url(const QString& file) const;

  Task<Result<json::Object>> getInfo(QString creds);
  Task<Result<QString>> getStartLink();
  Task<Result<QString>> getAdminLink(QString creds);
  Task<Result<QString>> getExtendLink(QString creds);
  Task<bool> sendFeedback(std::optional<QString> api, QString appver, std::optional<QString> cluster,
                          bool clusterFail);
  Task<Result<ApiProbeResult>> probeApi();
  Task<Result<ClusterProbeResult>> probeCluster(QString host, int port = 443);

  // The user's text for an error of a request; none stands for an error
  // that is not the HTTP client's.
  static QString friendlyError(const std::optional<HttpError>& error);

  // Closes both HTTP clients: requests under way finish, new ones fail.
  void dispose();

 private:
  Task<Result<QString>> linkRequest(QString name, QString file, std::optional<QString> creds);

  QString _apiDomain;
  Options _options;
  std::shared_ptr<const ProvisioningSettings> _settings;
  std::unique_ptr<HttpClient> _api;
  std::unique_ptr<HttpClient> _cluster;
};

}  // namespace app
