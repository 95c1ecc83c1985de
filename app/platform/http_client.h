#pragma once

// The HTTPS client of the backend requests, over Qt Network.
//
// What it adds to the network access manager:
// - timeouts by phase: connect (until the TLS session is up), send (until
//   the request is written) and receive (longest silence while the answer
//   arrives), per client with per-request overrides for send and receive;
// - form-encoded bodies and queries (HTML form encoding);
// - the statuses that count as an answer (200-299, or every status);
// - redirects followed by the client itself, at most five, so that none
//   carries a request's body or headers to another host (see send());
// - answers decoded as UTF-8 text, or as JSON when their content type is
//   JSON;
// - errors as values of a few kinds (HttpError), whose texts never hold a
//   URL, a query or a body (the requests carry access tokens).
//
// Certificates are verified against the system's authorities and those of
// the NetworkEnvironment, unless the client is made to accept any
// certificate. Every callback runs on the thread that owns the client.

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "core/ordered_json.h"
#include "core/task.h"

namespace app {

using FormFields = QList<QPair<QString, QString>>;

// Names and values percent-encoded as HTML forms are (space as "+", only
// letters, digits and "*-._" kept), each field as name=value, joined by "&".
QByteArray formEncode(const FormFields& fields);

struct HttpError {
  enum class Kind {
    connectionTimeout,
    sendTimeout,
    receiveTimeout,
    badCertificate,
    badResponse,  // a status that is not an answer, or a refused redirect
    cancel,
    connectionError,  // the connection could not be made
    unknown,          // anything else; see cause
  };
  // What lies under an `unknown` error.
  enum class Cause { none, socket, tlsHandshake };

  Kind kind = Kind::unknown;
  Cause cause = Cause::none;
  // For badResponse with a status.
  std::optional<int> status;
  // A short text of our own; never a URL, query or body.
  QString message;

  // "<kind>: <message>", e.g. "connection error: Connection refused".
  QString toString() const;
};

struct HttpResponse {
  int status = 0;
  // Each header as received, names in the case the server used.
  QList<QPair<QByteArray, QByteArray>> headers;
  QByteArray body;
  // Set when the content type is JSON ("application/json", "text/json",
  // "*/*+json", or one of `Options::extraJsonTypes`) and the body parses;
  // a JSON body that does not parse gives an error instead.
  std::optional<json::Value> json;
  // The body as UTF-8 with malformed sequences replaced, when not JSON.
  QString text;

  // The values of a header (names compared without case); a value holding
  // commas counts as several, as HTTP joins repeated headers that way.
  QList<QByteArray> headerValues(QByteArrayView name) const;
};

using HttpOutcome = std::variant<HttpResponse, HttpError>;

struct HttpRequest {
  enum class Method { get, post };
  Method method = Method::get;
  // Without a query; the query is `query`, form-encoded.
  QUrl url;
  FormFields query;
  // POST only: sent form-encoded as "application/x-www-form-urlencoded".
  FormFields form;
  QList<QPair<QByteArray, QByteArray>> headers;
  std::optional<std::chrono::milliseconds> sendTimeout;
  std::optional<std::chrono::milliseconds> receiveTimeout;
  // Every status is an answer, not only 200-299.
  bool acceptAnyStatus = false;
};

class HttpClient {
 public:
  struct Options {
    std::chrono::milliseconds connectTimeout{15000};
    std::chrono::milliseconds receiveTimeout{15000};
    // None: the write of a request is not timed.
    std::optional<std::chrono::milliseconds> sendTimeout;
    // Takes any server certificate (the cluster's servers present their own).
    bool acceptAnyCertificate = false;
    int maxRedirects = 5;
    // Content types read as JSON beside the standard ones.
    QList<QByteArray> extraJsonTypes;
  };

  explicit HttpClient(Options options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const Options& options() const { return _options; }

  // One request with its redirects. A redirect is followed only to https.
  // 301, 302 and 303 continue as a GET without body, to any host; 307 and
  // 308 keep the method and body, and are refused (badResponse) when they
  // lead to another host or port, since the body carries the credentials.
  // The request's own headers are dropped on a move to another host.
  Task<HttpOutcome> send(HttpRequest request);

  // Requests under way finish; later ones fail at once.
  void close();
  bool isClosed() const { return _closed; }

 private:
  struct Pending;
  void start(std::shared_ptr<Pending> pending);
  void finish(const std::shared_ptr<Pending>& pending);

  Options _options;
  std::unique_ptr<QNetworkAccessManager> _manager;
  bool _closed = false;
};

}  // namespace app
