/*
 * Builds and sends the requests of the backend client declared in api_client.h and turns each
 * answer into a Result, a boolean or a probe result. Every request first checks that the
 * provisioning settings are loaded and that the host can stand in a URL, so a bad host never
 * reaches the network. Requests then go through the API HttpClient, except the cluster probe,
 * which uses the second client with its short timeouts and any certificate. Text answers are
 * trimmed, and an "ERR:" prefix or an empty body becomes a failure. The account and API-probe
 * answers are decrypted with CipherService, keyed from the settings. The injected clock feeds the
 * probe's drift check and the cluster probe's path.
 */
#include "services/api_client.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QTimeZone>

#include "core/console.h"
#include "services/cipher_service.h"

namespace app {

namespace {

// Wraps a message as the Failure that every Result-returning method here answers on error.
Failure fail(QString message) { return Failure{Exception(std::move(message))}; }

// The HTTP client's own rendering of an error, such as "bad response: status 500", used as the
// tail of failure texts.
QString errorText(const HttpError& error) { return error.toString(); }

// The backend's answers are texts; a JSON answer is none of its forms.
HttpError jsonAnswerError() {
  // Built as an error of unknown kind so it goes through the same errorText path as real HTTP
  // errors; its toString puts a prefix ahead of this message, as in "request error: the answer is
  // JSON, not text".
  HttpError error;
  error.kind = HttpError::Kind::unknown;
  error.message = QStringLiteral("the answer is JSON, not text");
  return error;
}

// "yyyyMMddHHmmss" in UTC, out-of-range fields carried over as a calendar
// does (month 13 is January of the next year).
std::optional<QDateTime> parseStamp(const QString& field) {
  // Only exactly fourteen ASCII digits pass; thirteen digits, a sign or a letter give nullopt, so
  // toInt below never meets a bad field.
  if (field.size() != 14) return std::nullopt;
  for (QChar c : field) {
    if (c < u'0' || c > u'9') return std::nullopt;
  }
  auto number = [&field](int from, int length) { return field.mid(from, length).toInt(); };
  // Starts at January 1 of the year and adds the other fields as offsets instead of building the
  // date directly, so values past their range roll over: "20260230000000" is February 1 plus 29
  // days, which is March 2, 2026, and month "00" steps back to December of the year before.
  QDateTime stamp(QDate(number(0, 4), 1, 1), QTime(0, 0), QTimeZone::utc());
  // QDate has no year 0, so a year field of "0000" makes the start date invalid and the stamp is
  // refused here.
  if (!stamp.isValid()) return std::nullopt;
  stamp = stamp.addMonths(number(4, 2) - 1).addDays(number(6, 2) - 1);
  // Hours, minutes and seconds are folded into one count of seconds, so a minute field of "99"
  // simply adds 5940 seconds.
  return stamp.addSecs(number(8, 2) * 3600LL + number(10, 2) * 60LL + number(12, 2));
}

bool isDnsName(const QString& host) {
  QString name = host;
  if (name.endsWith(u'.')) name.chop(1);
  // An empty name, whether "" or a lone ".", fails here, as does one longer than 253 characters.
  if (name.isEmpty() || name.size() > 253) return false;
  for (const QString& label : name.split(u'.')) {
    // Empty labels come from a leading dot or consecutive dots, as in "a..b".
    if (label.isEmpty() || label.size() > 63) return false;
    // A leading or trailing hyphen in any label fails, as in "-bad.example.invalid".
    if (label.front() == u'-' || label.back() == u'-') return false;
    for (QChar c : label) {
      // Only these ASCII characters pass, so a space, "/", "?" or "@" ends the check and keeps
      // path, query and user pieces out of the URL host.
      const bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' ||
                      c == u'_';
      if (!ok) return false;
    }
  }
  return true;
}

}  // namespace

bool isValidHost(const QString& host) {
  // Any colon sends the host down the IPv6 path. A "host:port" form such as
  // "api.example.invalid:443" fails there because it does not parse as an IPv6 address.
  if (host.contains(u':')) {
    QHostAddress address;
    return address.setAddress(host) && address.protocol() == QAbstractSocket::IPv6Protocol;
  }
  return isDnsName(host);
}

// Only the connect and receive timeouts are set. The rest keeps the HttpClient::Options defaults,
// which the tests show as no send timeout, five redirects and certificate checking on.
HttpClient::Options ApiClientOptions::apiDefaults() {
  HttpClient::Options options;
  options.connectTimeout = std::chrono::milliseconds(15000);
  options.receiveTimeout = std::chrono::milliseconds(15000);
  return options;
}

HttpClient::Options ApiClientOptions::clusterDefaults() {
  HttpClient::Options options;
  options.connectTimeout = std::chrono::milliseconds(2000);
  options.receiveTimeout = std::chrono::milliseconds(2000);
  // Lets a VPN server whose certificate is not trusted still answer the cluster probe, which
  // judges the server by status and Content-Length instead.
  options.acceptAnyCertificate = true;
  return options;
}

// Members are built in declaration order, so _options is moved in before _api and _cluster are
// built from its HttpClient options. A null settings pointer falls back to
// ProvisioningSettings::current(), and the request methods still test the result for null.
ApiClient::ApiClient(QString apiDomain, Options options, std::shared_ptr<const ProvisioningSettings> settings)
    : _apiDomain(std::move(apiDomain)),
      _options(std::move(options)),
      _settings(settings ? std::move(settings) : ProvisioningSettings::current()),
      _api(std::make_unique<HttpClient>(_options.api)),
      _cluster(std::make_unique<HttpClient>(_options.cluster)) {
  // The clock is filled in after the clients are built; only probeApi and probeCluster call it.
  if (!_options.now) _options.now = [] { return QDateTime::currentDateTimeUtc(); };
}

QString ApiClient::baseUrl() const { return QStringLiteral("https://") + _apiDomain + QStringLiteral("/api"); }

QString ApiClient::url(const QString& file) const { return baseUrl() + QLatin1Char('/') + file; }

// The tests show that a disposed client fails each later request without any request reaching a
// server.
void ApiClient::dispose() {
  _api->close();
  _cluster->close();
}

// Posts the credential payload with the info token, decrypts the text answer and parses it as
// JSON, answering the top-level object. Failures from the transport, the decrypt or the parse
// carry the prefix "getInfo exception: ", while status, "ERR:" and empty-body failures carry only
// "getInfo: ".
Task<Result<json::Object>> ApiClient::getInfo(QString creds) {
  if (!_settings) co_return fail(QStringLiteral("getInfo exception: provisioning settings are not loaded"));
  if (!isValidHost(_apiDomain)) co_return fail(QStringLiteral("getInfo exception: invalid API host name"));
  HttpRequest request;
  request.method = HttpRequest::Method::post;
  request.url = QUrl(url(QStringLiteral("getinfo.php")));
  // Fields go into the form in this order; the tests expect "creds=...&token=...&app=windows" with
  // creds percent-encoded.
  request.form = {{QStringLiteral("creds"), creds},
                  {QStringLiteral("token"), _settings->infoToken},
                  {QStringLiteral("app"), kPlatform.toString()}};
  // The API client reports some statuses, such as 500, as an HttpError rather than a response, so
  // they end here. A 204 arrives as a response and fails at the status check below.
  HttpOutcome outcome = co_await _api->send(std::move(request));
  if (const auto* error = std::get_if<HttpError>(&outcome)) {
    co_return fail(QStringLiteral("getInfo exception: ") + errorText(*error));
  }
  const auto& response = std::get<HttpResponse>(outcome);
  // response.json is set for a JSON-typed answer; the backend answers text, so such an answer is
  // refused before the body is read.
  if (response.json) co_return fail(QStringLiteral("getInfo exception: ") + errorText(jsonAnswerError()));
  if (response.status != 200) co_return fail(QStringLiteral("getInfo: HTTP %1").arg(response.status));
  const QString body = response.text.trimmed();
  // The prefix is tested after trimming, so "  ERR: no such account \n" fails with the text "ERR:
  // no such account".
  if (body.startsWith(u"ERR:")) co_return fail(QStringLiteral("getInfo: ") + body);
  if (body.isEmpty()) co_return fail(QStringLiteral("getInfo: empty response"));
  // Key and IV come from the settings; a body that is not ciphertext, such as a plain link, fails
  // in decryptText.
  const CipherService cipher(_settings->cipherKeyPhrase, _settings->cipherIvPhrase);
  Result<QString> plain = cipher.decryptText(body);
  if (const Failure* failure = plain.asFailure()) {
    co_return fail(QStringLiteral("getInfo exception: ") + failure->error.toString());
  }
  json::ParseError parseError;
  const std::optional<json::Value> value = json::parse(plain.asSuccess()->value, &parseError);
  if (!value) co_return fail(QStringLiteral("getInfo exception: FormatException: ") + parseError.message);
  // A valid JSON array or scalar is refused; only an object is an account answer.
  if (!value->isObject()) co_return fail(QStringLiteral("getInfo exception: the account answer is not a JSON object"));
  co_return Success<json::Object>{value->toObject()};
}

// Shared by the three link requests: name prefixes every failure text and file picks the endpoint.
// Unlike getInfo, it uses the link token, sends jsfunction as a fourth field, skips decryption and
// answers the trimmed body itself.
Task<Result<QString>> ApiClient::linkRequest(QString name, QString file, std::optional<QString> creds) {
  if (!_settings) co_return fail(name + QStringLiteral(": provisioning settings are not loaded"));
  if (!isValidHost(_apiDomain)) co_return fail(name + QStringLiteral(": invalid API host name"));
  HttpRequest request;
  request.method = HttpRequest::Method::post;
  request.url = QUrl(url(file));
  // creds leads the form when given; getStartLink sends none, so its body begins with the token.
  if (creds) request.form.append({QStringLiteral("creds"), *creds});
  request.form.append({QStringLiteral("token"), _settings->linkToken});
  request.form.append({QStringLiteral("app"), kPlatform.toString()});
  request.form.append({QStringLiteral("jsfunction"), kJsFunction.toString()});
  HttpOutcome outcome = co_await _api->send(std::move(request));
  if (const auto* error = std::get_if<HttpError>(&outcome)) co_return fail(name + QStringLiteral(": ") + errorText(*error));
  const auto& response = std::get<HttpResponse>(outcome);
  if (response.json) co_return fail(name + QStringLiteral(": ") + errorText(jsonAnswerError()));
  // Only exactly 200 passes; a status the client hands back as a response, such as 204, fails here
  // as "name: HTTP 204".
  if (response.status != 200) co_return fail(name + QStringLiteral(": HTTP %1").arg(response.status));
  const QString body = response.text.trimmed();
  if (body.startsWith(u"ERR:")) co_return fail(name + QStringLiteral(": ") + body);
  // An empty link opens nothing; callers would take it for a page.
  if (body.isEmpty()) co_return fail(name + QStringLiteral(": empty response"));
  co_return Success<QString>{body};
}

// No credentials are sent; failures read "getStartLink: ...".
Task<Result<QString>> ApiClient::getStartLink() {
  co_return co_await linkRequest(QStringLiteral("getStartLink"), QStringLiteral("getstartlink.php"), std::nullopt);
}

Task<Result<QString>> ApiClient::getAdminLink(QString creds) {
  co_return co_await linkRequest(QStringLiteral("getAdminLink"), QStringLiteral("getadminlink.php"), std::move(creds));
}

Task<Result<QString>> ApiClient::getExtendLink(QString creds) {
  co_return co_await linkRequest(QStringLiteral("getExtendLink"), QStringLiteral("getextendlink.php"),
                                 std::move(creds));
}

// Sends the start-up report as a GET with every field in the query string and answers only whether
// the backend acknowledged it. Any failure, including a bad host or missing settings, is a plain
// false.
Task<bool> ApiClient::sendFeedback(std::optional<QString> api, QString appver, std::optional<QString> cluster,
                                   bool clusterFail) {
  if (!_settings || !isValidHost(_apiDomain)) co_return false;
  HttpRequest request;
  request.url = QUrl(url(QStringLiteral("feedback.php")));
  // Query order is token, api, clusterfail, cluster, appver. api and cluster are left out when
  // absent, while clusterfail is always sent, as "1" or "0".
  request.query.append({QStringLiteral("token"), _settings->feedbackToken});
  if (api) request.query.append({QStringLiteral("api"), *api});
  request.query.append({QStringLiteral("clusterfail"), clusterFail ? QStringLiteral("1") : QStringLiteral("0")});
  if (cluster) request.query.append({QStringLiteral("cluster"), *cluster});
  request.query.append({QStringLiteral("appver"), appver});
  // The report uses its own send and receive timeouts in place of the client's.
  request.sendTimeout = _options.feedbackTimeout;
  request.receiveTimeout = _options.feedbackTimeout;
  HttpOutcome outcome = co_await _api->send(std::move(request));
  const auto* response = std::get_if<HttpResponse>(&outcome);
  // True only for a 200 text answer whose trimmed body starts with "OK:". The test is
  // case-sensitive, so "ok: stored" is false, as are a 201 and a JSON answer.
  co_return response && !response->json && response->status == 200 && response->text.trimmed().startsWith(u"OK:");
}

// Fetches the probe endpoint and checks that the decrypted answer is the marker followed by a
// stamp close to the clock. Transport errors, missing settings, a bad host and a JSON answer are
// failures carrying friendlyError's text. Every other outcome is a Success whose fields say how
// far the answer got.
Task<Result<ApiProbeResult>> ApiClient::probeApi() {
  // Logs the technical text to the console and answers the user's text. A null error gives the
  // generic "Unexpected error" sentence, so a JSON answer reads that way to the user while the
  // console gets the detail.
  auto requestFailed = [](const std::optional<HttpError>& error, const QString& text) -> Result<ApiProbeResult> {
    consoleLine(QStringLiteral("probeApi: ") + text);
    return fail(friendlyError(error));
  };
  if (!_settings) co_return requestFailed(std::nullopt, QStringLiteral("provisioning settings are not loaded"));
  if (!isValidHost(_apiDomain)) co_return requestFailed(std::nullopt, QStringLiteral("invalid API host name"));
  HttpRequest request;
  request.url = QUrl(url(QStringLiteral("test.php")));
  request.sendTimeout = _options.probeTimeout;
  request.receiveTimeout = _options.probeTimeout;
  HttpOutcome outcome = co_await _api->send(std::move(request));
  if (const auto* error = std::get_if<HttpError>(&outcome)) co_return requestFailed(*error, errorText(*error));
  const auto& response = std::get<HttpResponse>(outcome);
  if (response.json) co_return requestFailed(std::nullopt, errorText(jsonAnswerError()));
  ApiProbeResult result;
  // A status that reaches here as a response, such as 204, leaves reachable false.
  if (response.status != 200) {
    result.error = QStringLiteral("HTTP %1").arg(response.status);
    co_return Success<ApiProbeResult>{result};
  }
  // The host answered 200, so from here on reachable stays true and only timestampValid and error
  // vary.
  result.reachable = true;
  const QString body = response.text.trimmed();
  if (body.isEmpty()) {
    result.error = QStringLiteral("empty response");
    co_return Success<ApiProbeResult>{result};
  }
  const CipherService cipher(_settings->cipherKeyPhrase, _settings->cipherIvPhrase);
  Result<QString> plain = cipher.decryptText(body);
  if (const Failure* failure = plain.asFailure()) {
    result.error = QStringLiteral("decrypt failed: ") + failure->error.toString();
    co_return Success<ApiProbeResult>{result};
  }
  // A text with no "|" gives one field and is refused below; fields past the second are ignored.
  const QStringList fields = plain.asSuccess()->value.split(u'|');
  if (fields.size() < 2 || fields[0] != BackendProtocol::kProbeMarker) {
    result.error = QStringLiteral("unexpected format");
    co_return Success<ApiProbeResult>{result};
  }
  const std::optional<QDateTime> stamp = parseStamp(fields[1]);
  if (!stamp) {
    result.error = QStringLiteral("invalid timestamp format: ") + fields[1];
    co_return Success<ApiProbeResult>{result};
  }
  // The drift is the absolute difference in milliseconds, truncated to whole seconds. For example,
  // 300.9 s ahead or behind counts as 300 and passes, while 301 s fails with "timestamp drift:
  // 301s".
  const qint64 driftSeconds = std::abs(_options.now().toMSecsSinceEpoch() - stamp->toMSecsSinceEpoch()) / 1000;
  result.timestampValid = driftSeconds <= BackendProtocol::kProbeDriftLimitSeconds;
  if (!result.timestampValid) result.error = QStringLiteral("timestamp drift: %1s").arg(driftSeconds);
  co_return Success<ApiProbeResult>{result};
}

// Requests the probe path from a VPN server through the cluster client and says whether the status
// and Content-Length match the protocol's values. A bad host or port, a transport error or a
// doubled Content-Length is a failure; a mismatch is a Success with reachable false.
Task<Result<ClusterProbeResult>> ApiClient::probeCluster(QString host, int port) {
  if (!isValidHost(host)) co_return fail(QStringLiteral("Cluster unreachable: invalid host name"));
  if (port < 1 || port > 65535) co_return fail(QStringLiteral("Cluster unreachable: port out of range"));
  HttpRequest request;
  QUrl target;
  target.setScheme(QStringLiteral("https"));
  target.setHost(host);
  target.setPort(port);
  // The path ends in the clock's seconds since the epoch, so it changes every second.
  target.setPath(QStringLiteral("/api/VPN/dt%1").arg(_options.now().toSecsSinceEpoch()));
  request.url = target;
  request.headers.append({QByteArrayLiteral("User-Agent"), kClusterUserAgent.toUtf8()});
  // Any status comes back as a response instead of an HttpError, so a 404 or 500 gives reachable
  // false rather than a failure.
  request.acceptAnyStatus = true;
  HttpOutcome outcome = co_await _cluster->send(std::move(request));
  if (const auto* error = std::get_if<HttpError>(&outcome)) {
    co_return fail(QStringLiteral("Cluster unreachable: ") + errorText(*error));
  }
  const auto& response = std::get<HttpResponse>(outcome);
  // More than one value is refused outright rather than choosing one.
  const QList<QByteArray> lengths = response.headerValues("content-length");
  if (lengths.size() > 1) {
    co_return fail(QStringLiteral("Cluster unreachable: the answer has more than one Content-Length"));
  }
  ClusterProbeResult result;
  // The length is compared as text against "15". A missing header yields no values and gives
  // false, and the body itself is not read.
  result.reachable = response.status == BackendProtocol::kClusterProbeStatus && lengths.size() == 1 &&
                     QString::fromLatin1(lengths.front()) == BackendProtocol::kClusterProbeContentLength;
  co_return Success<ClusterProbeResult>{result};
}

// Only badResponse with a status, and unknown with a socket cause, put details from the error into
// the sentence.
QString ApiClient::friendlyError(const std::optional<HttpError>& error) {
  if (!error) return QStringLiteral("Unexpected error. Please try again.");
  using K = HttpError::Kind;
  switch (error->kind) {
    case K::connectionTimeout:
    case K::sendTimeout:
    case K::receiveTimeout: return QStringLiteral("Server took too long to respond. Check your network and try again.");
    case K::badCertificate: return QStringLiteral("Server certificate is invalid.");
    case K::badResponse:
      if (error->status) return QStringLiteral("Server returned an error (HTTP %1).").arg(*error->status);
      return QStringLiteral("Server returned an unexpected response.");
    case K::cancel: return QStringLiteral("Request was cancelled.");
    case K::connectionError: return QStringLiteral("Could not reach the server. Check your network or VPN server address.");
    case K::unknown:
      if (error->cause == HttpError::Cause::socket) return QStringLiteral("Network unreachable: ") + error->message;
      if (error->cause == HttpError::Cause::tlsHandshake) return QStringLiteral("TLS handshake failed.");
      return QStringLiteral("Network error. Please try again.");
  }
  // Reached only for a kind value outside the listed enumerators.
  return QStringLiteral("Network error. Please try again.");
}

}  // namespace app
