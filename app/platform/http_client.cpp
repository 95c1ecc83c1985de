/*
 * Sends HTTPS requests through a QNetworkAccessManager and turns each reply into an HttpResponse
 * or an HttpError value. send() runs one loop pass per hop. Each pass builds a Pending record, and
 * start() sets up TLS, host mapping and headers for it. start() also arms a single-shot timer
 * whose meaning follows the phase that the reply's signals move it through. finish() classifies
 * the reply once and delivers the outcome on a later event-loop turn, after which send() applies
 * the redirect and status rules. A Pending is shared between the finished handler, which owns it,
 * and the phase handlers, whose connections go away with the reply.
 */
#include "platform/http_client.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslError>
#include <QStringDecoder>
#include <QTimer>

#include "platform/network_environment.h"

namespace app {

namespace {

// An answer larger than this is refused: the backend's answers are a few
// kilobytes, and a hostile server must not fill the memory.
constexpr qint64 kMaxBodyBytes = 4 * 1024 * 1024;

// Only ASCII letters, digits and *-._ pass through. Bytes of 0x80 and up fall outside every range,
// whether char is signed or not, so they are always escaped.
bool keptInForm(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

// Works on the UTF-8 bytes. Kept bytes are copied, a space becomes '+', and everything else
// becomes %XX in uppercase hex. For example, '/' is 0x2F: the high nibble 2 and the low nibble F
// give %2F.
void appendFormEncoded(QByteArray& out, const QString& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text.toUtf8()) {
    if (keptInForm(c)) {
      out.append(c);
    } else if (c == ' ') {
      out.append('+');
    } else {
      // The cast makes the shift and the mask see 0-255, so both nibbles index kHex within its 16
      // digits.
      const auto byte = static_cast<unsigned char>(c);
      out.append('%').append(kHex[byte >> 4]).append(kHex[byte & 0x0f]);
    }
  }
}

// Compares only the media type. Parameters after ';' are cut, spaces trimmed and case folded, so
// "Application/JSON; charset=utf-8" becomes "application/json". Any "+json" suffix counts, and the
// extra types are compared without case too.
bool isJsonContentType(const QByteArray& header, const QList<QByteArray>& extra) {
  QByteArray type = header;
  const qsizetype semicolon = type.indexOf(';');
  if (semicolon >= 0) type.truncate(semicolon);
  type = type.trimmed().toLower();
  if (type == "application/json" || type == "text/json" || type.endsWith("+json")) return true;
  for (const QByteArray& other : extra) {
    if (type == other.toLower()) return true;
  }
  return false;
}

// Only these five statuses are followed. Others, such as 300 or 304, are handled as ordinary
// statuses by send().
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

HttpError makeError(HttpError::Kind kind, QString message, HttpError::Cause cause = HttpError::Cause::none) {
  HttpError error;
  error.kind = kind;
  error.cause = cause;
  error.message = std::move(message);
  return error;
}

}  // namespace

// An empty list gives an empty array. An empty value still yields "name=", as in "k=".
QByteArray formEncode(const FormFields& fields) {
  QByteArray out;
  for (const auto& [name, value] : fields) {
    if (!out.isEmpty()) out.append('&');
    appendFormEncoded(out, name);
    out.append('=');
    appendFormEncoded(out, value);
  }
  return out;
}

// The switch names every Kind, so kindText is always set. With an empty message the result is the
// kind text alone, e.g. "request cancelled".
QString HttpError::toString() const {
  QString kindText;
  switch (kind) {
    case Kind::connectionTimeout: kindText = QStringLiteral("connection timeout"); break;
    case Kind::sendTimeout: kindText = QStringLiteral("send timeout"); break;
    case Kind::receiveTimeout: kindText = QStringLiteral("receive timeout"); break;
    case Kind::badCertificate: kindText = QStringLiteral("bad certificate"); break;
    case Kind::badResponse: kindText = QStringLiteral("bad response"); break;
    case Kind::cancel: kindText = QStringLiteral("request cancelled"); break;
    case Kind::connectionError: kindText = QStringLiteral("connection error"); break;
    case Kind::unknown: kindText = QStringLiteral("request error"); break;
  }
  return message.isEmpty() ? kindText : kindText + QStringLiteral(": ") + message;
}

// Every header whose name matches contributes, and each is split at commas and trimmed. So "a, b"
// plus a second header "c" give three values. A value with a comma of its own is split as well,
// which is why send() rereads Location whole.
QList<QByteArray> HttpResponse::headerValues(QByteArrayView name) const {
  QList<QByteArray> values;
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) != 0) continue;
    for (const QByteArray& piece : value.split(',')) values.append(piece.trimmed());
  }
  return values;
}

// State of one hop, shared by start()'s signal handlers and finish(). phase moves from connecting
// to sending to receiving and decides which kind a timer expiry records. timedOut and refused are
// set before an abort, so finish() can tell them from a plain cancel. delivered makes a second
// finished signal a no-op.
struct HttpClient::Pending {
  enum class Phase { connecting, sending, receiving };

  HttpRequest request;
  CallbackAwaiter<HttpOutcome>::Deliver deliver;
  QPointer<QNetworkReply> reply;
  QTimer* timer = nullptr;
  Phase phase = Phase::connecting;
  std::optional<HttpError::Kind> timedOut;
  std::optional<HttpError> refused;
  bool sslErrorsSeen = false;
  QString sslErrorText;
  bool delivered = false;
};

// Redirects are turned off on the manager as well as on each request, so every 3xx comes back to
// send() to be checked.
HttpClient::HttpClient(Options options)
    : _options(std::move(options)), _manager(std::make_unique<QNetworkAccessManager>()) {
  _manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

HttpClient::~HttpClient() = default;

// Affects only later send() calls. Requests already started run on, including their redirects.
void HttpClient::close() { _closed = true; }

Task<HttpOutcome> HttpClient::send(HttpRequest request) {
  // Checked only on entry; the redirect loop below never looks at _closed again.
  if (_closed) co_return makeError(HttpError::Kind::unknown, QStringLiteral("the client is closed"));
  // The first hop's host and port (443 when none is given) form the origin that every later hop is
  // compared with, not the previous hop's.
  const QString firstHost = request.url.host().toLower();
  const int firstPort = request.url.port(443);
  for (int redirects = 0;; ++redirects) {
    // Each hop gets its own Pending, holding a copy of the request as it stands after earlier
    // redirects rewrote it.
    HttpOutcome outcome = co_await awaitCallback<HttpOutcome>([this, &request](auto deliver) {
      auto pending = std::make_shared<Pending>();
      pending->request = request;
      pending->deliver = std::move(deliver);
      start(std::move(pending));
    });
    auto* response = std::get_if<HttpResponse>(&outcome);
    // An error ends the loop at once; only a response can be a redirect.
    if (!response) co_return outcome;
    const QList<QByteArray> location = response->headerValues("location");
    // A redirect status without a Location is not followed. It falls through to the status check,
    // where it is an error unless acceptAnyStatus is set.
    if (isRedirect(response->status) && !location.isEmpty()) {
      // With the default of five, hops 0 to 5 send six requests, and the sixth redirect in a row
      // is refused.
      if (redirects >= _options.maxRedirects) {
        co_return makeError(HttpError::Kind::unknown, QStringLiteral("more than %1 redirects").arg(_options.maxRedirects));
      }
      // Location is one header; the comma split above is undone.
      QByteArray target;
      for (const auto& [key, value] : response->headers) {
        // If several Location headers arrive, the last one wins.
        if (key.compare("location", Qt::CaseInsensitive) == 0) target = value.trimmed();
      }
      QUrl base = request.url;
      const QUrl next = base.resolved(QUrl::fromEncoded(target));
      if (!next.isValid() || next.scheme().toLower() != u"https" || next.host().isEmpty()) {
        HttpError error = makeError(HttpError::Kind::badResponse, QStringLiteral("redirect to a non-HTTPS address refused"));
        error.status = response->status;
        co_return error;
      }
      // Compared with the first hop, so a chain from a to b and back to a counts as same-origin
      // again at its end.
      const bool sameOrigin = next.host().toLower() == firstHost && next.port(443) == firstPort;
      if (response->status == 307 || response->status == 308) {
        if (!sameOrigin) {
          HttpError error = makeError(HttpError::Kind::badResponse, QStringLiteral("redirect to another host refused"));
          error.status = response->status;
          co_return error;
        }
      } else {
        // 301, 302 and 303 all continue as a GET without a body, whatever the method was before.
        request.method = HttpRequest::Method::get;
        request.form.clear();
      }
      // request is reused across hops, so once headers are dropped, every later hop carries none,
      // even one back to the first host.
      if (!sameOrigin) request.headers.clear();
      request.url = next;
      // start() sets the URL's query from the query fields, replacing any query in the URL.
      // Without clearing them, the old fields would overwrite the target's own query, such as
      // "?y=1".
      request.query.clear();
      continue;
    }
    // Runs only on a non-redirect answer. For example, 404 becomes badResponse with status 404
    // unless the request accepts any status.
    if (!request.acceptAnyStatus && (response->status < 200 || response->status > 299)) {
      HttpError error = makeError(HttpError::Kind::badResponse, QStringLiteral("status %1").arg(response->status));
      error.status = response->status;
      co_return error;
    }
    co_return outcome;
  }
}

// Builds one QNetworkRequest for a hop and wires the signals that drive the timer through its
// phases. Every result, even a refused URL, reaches deliver only through the event loop.
void HttpClient::start(std::shared_ptr<Pending> pending) {
  const HttpRequest& request = pending->request;
  QUrl url = request.url;
  // setQuery replaces any query already in the URL, which is why request.url is expected to hold
  // none.
  if (!request.query.isEmpty()) url.setQuery(QString::fromLatin1(formEncode(request.query)), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty() || url.scheme().toLower() != u"https") {
    // Delivered on a later event-loop turn, as finish() does, and never from inside start()
    // itself.
    QTimer::singleShot(0, [deliver = pending->deliver] {
      deliver(makeError(HttpError::Kind::unknown, QStringLiteral("not an HTTPS address with a host")));
    });
    return;
  }

  const QString host = url.host();
  const quint16 port = static_cast<quint16>(url.port(443));
  QNetworkRequest networkRequest;
  QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
  NetworkEnvironment& environment = NetworkEnvironment::current();
  if (!environment.caCertificates().isEmpty()) ssl.addCaCertificates(environment.caCertificates());
  if (_options.acceptAnyCertificate) ssl.setPeerVerifyMode(QSslSocket::VerifyNone);
  // A mapped host is dialled at the mapped address and port, while the certificate is still
  // checked against the original name and the Host header keeps that name. IPv6 literals get
  // brackets and a port other than 443 is appended, e.g. host ::1 on 8443 gives "[::1]:8443".
  if (const auto endpoint = environment.mapped(host, port)) {
    url.setHost(endpoint->address);
    url.setPort(endpoint->port);
    networkRequest.setPeerVerifyName(host);
    const QString hostText = host.contains(u':') ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    networkRequest.setRawHeader("Host",
                                (port == 443 ? hostText : hostText + QLatin1Char(':') + QString::number(port)).toUtf8());
  }
  networkRequest.setUrl(url);
  networkRequest.setSslConfiguration(ssl);
  networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  networkRequest.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  networkRequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  networkRequest.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  // The caller's headers are set after the mapped Host header, so a caller header named Host
  // replaces it.
  for (const auto& [name, value] : request.headers) networkRequest.setRawHeader(name, value);

  QNetworkReply* reply = nullptr;
  if (request.method == HttpRequest::Method::post) {
    networkRequest.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    reply = _manager->post(networkRequest, formEncode(request.form));
  } else {
    reply = _manager->get(networkRequest);
  }
  if (_options.acceptAnyCertificate) reply->ignoreSslErrors();
  pending->reply = reply;
  // The timer is parented to the reply, so it is destroyed with it.
  pending->timer = new QTimer(reply);
  pending->timer->setSingleShot(true);

  const std::chrono::milliseconds connectTimeout = _options.connectTimeout;
  // The request's send timeout wins over the client's. If both are empty, the send phase is not
  // timed.
  const std::optional<std::chrono::milliseconds> sendTimeout =
      request.sendTimeout ? request.sendTimeout : _options.sendTimeout;
  const std::chrono::milliseconds receiveTimeout = request.receiveTimeout.value_or(_options.receiveTimeout);
  // Raw pointer for the phase handlers. They are connected with the reply as context, so they stop
  // when the reply goes, and the finished handler's shared_ptr keeps Pending alive at least that
  // long.
  Pending* p = pending.get();

  // Leaves connecting at most once. A later upload progress signal therefore cannot move receiving
  // back to sending. With no send timeout, the timer is stopped and the write itself is untimed.
  auto enterSending = [p, sendTimeout] {
    if (p->phase != Pending::Phase::connecting) return;
    p->phase = Pending::Phase::sending;
    if (sendTimeout) {
      p->timer->start(*sendTimeout);
    } else {
      p->timer->stop();
    }
  };
  // Restarted on every call, so the receive limit measures the longest silence: each header change
  // or downloaded chunk opens a fresh window.
  auto enterReceiving = [p, receiveTimeout] {
    p->phase = Pending::Phase::receiving;
    p->timer->start(receiveTimeout);
  };

  // Records which phase ran out before aborting. The abort surfaces as OperationCanceledError, and
  // finish() needs timedOut to tell it from a cancel.
  QObject::connect(pending->timer, &QTimer::timeout, reply, [p] {
    switch (p->phase) {
      case Pending::Phase::connecting: p->timedOut = HttpError::Kind::connectionTimeout; break;
      case Pending::Phase::sending: p->timedOut = HttpError::Kind::sendTimeout; break;
      case Pending::Phase::receiving: p->timedOut = HttpError::Kind::receiveTimeout; break;
    }
    if (p->reply) p->reply->abort();
  });
  QObject::connect(reply, &QNetworkReply::encrypted, reply, enterSending);
  // Progress with zero bytes sent does not end the connecting phase.
  QObject::connect(reply, &QNetworkReply::uploadProgress, reply, [enterSending](qint64 sent, qint64) {
    if (sent > 0) enterSending();
  });
  QObject::connect(reply, &QNetworkReply::requestSent, reply, enterReceiving);
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, enterReceiving);
  // Checks the running count of received bytes, not a declared length, so a body without
  // Content-Length is cut too. For example, a 5 MiB body is aborted once more than 4 MiB have
  // arrived.
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [p, enterReceiving](qint64 received, qint64) {
    if (received > kMaxBodyBytes) {
      p->refused = makeError(HttpError::Kind::unknown, QStringLiteral("answer larger than %1 bytes").arg(kMaxBodyBytes));
      if (p->reply) p->reply->abort();
      return;
    }
    enterReceiving();
  });
  // Only the first error's text is kept; finish() uses it as the badCertificate message when the
  // handshake then fails.
  QObject::connect(reply, &QNetworkReply::sslErrors, reply, [p](const QList<QSslError>& errors) {
    p->sslErrorsSeen = true;
    if (!errors.isEmpty()) p->sslErrorText = errors.front().errorString();
  });
  // This connection holds the shared_ptr, keeping Pending alive until the reply and its
  // connections are gone.
  QObject::connect(reply, &QNetworkReply::finished, reply, [this, pending] { finish(pending); });
  // The connect timer starts last, once every handler is connected.
  pending->timer->start(connectTimeout);
}

void HttpClient::finish(const std::shared_ptr<Pending>& pending) {
  // A second finished signal for the same hop is ignored.
  if (pending->delivered) return;
  pending->delivered = true;
  QNetworkReply* reply = pending->reply;
  pending->timer->stop();
  HttpOutcome outcome = makeError(HttpError::Kind::unknown, QString());
  const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  const QNetworkReply::NetworkError error = reply->error();
  // Statuses of 400 and up come with an error code of their own; the status
  // decides, as long as the whole answer arrived.
  const bool httpStatusError = (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError) ||
                               (error >= QNetworkReply::ProtocolUnknownError && error <= QNetworkReply::ProtocolFailure) ||
                               (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError);
  // Order matters here. An oversize refusal and a timeout both abort the reply, so they are
  // checked before the network error, which would only report a cancel.
  if (pending->refused) {
    outcome = *pending->refused;
  } else if (pending->timedOut) {
    const char* what = *pending->timedOut == HttpError::Kind::connectionTimeout ? "connecting"
                       : *pending->timedOut == HttpError::Kind::sendTimeout     ? "sending the request"
                                                                                 : "waiting for the answer";
    outcome = makeError(*pending->timedOut, QStringLiteral("no progress while %1").arg(QLatin1String(what)));
  } else if (statusAttribute.isValid() && (error == QNetworkReply::NoError || httpStatusError)) {
    HttpResponse response;
    response.status = statusAttribute.toInt();
    // Header pairs are kept in arrival order and in the server's case, duplicates included.
    for (const auto& pair : reply->rawHeaderPairs()) response.headers.append({pair.first, pair.second});
    response.body = reply->readAll();
    const QByteArray contentType = reply->rawHeader("Content-Type");
    // A JSON content type whose body does not parse is an error, not a text response. parseError's
    // details are not copied into the message.
    if (isJsonContentType(contentType, _options.extraJsonTypes)) {
      json::ParseError parseError;
      response.json = json::parseUtf8(response.body, &parseError);
      if (!response.json) {
        outcome = makeError(HttpError::Kind::unknown, QStringLiteral("the JSON answer does not parse"));
      } else {
        outcome = std::move(response);
      }
    } else {
      QStringDecoder decoder(QStringDecoder::Utf8);
      response.text = decoder(response.body);
      outcome = std::move(response);
    }
  } else {
    using E = QNetworkReply::NetworkError;
    // True once the TLS session was up or upload began. A server closing after that point is a
    // socket failure; before it, a connection error.
    const bool connected = pending->phase != Pending::Phase::connecting;
    switch (error) {
      // Aborts by this client's own timer or size limit were already caught above, so this is a
      // cancel from elsewhere.
      case E::OperationCanceledError: outcome = makeError(HttpError::Kind::cancel, QString()); break;
      case E::SslHandshakeFailedError:
        // Tells a certificate rejected by verification, which emitted sslErrors first, from a
        // handshake that failed for other reasons.
        if (pending->sslErrorsSeen) {
          outcome = makeError(HttpError::Kind::badCertificate, pending->sslErrorText);
        } else {
          outcome = makeError(HttpError::Kind::unknown, QStringLiteral("TLS handshake failed"), HttpError::Cause::tlsHandshake);
        }
        break;
      case E::ConnectionRefusedError:
        outcome = makeError(HttpError::Kind::connectionError, QStringLiteral("Connection refused"));
        break;
      case E::HostNotFoundError:
        outcome = makeError(HttpError::Kind::connectionError, QStringLiteral("Host not found"));
        break;
      case E::TimeoutError:
        outcome = makeError(HttpError::Kind::connectionError, QStringLiteral("Connection timed out"));
        break;
      case E::RemoteHostClosedError:
        outcome = connected ? makeError(HttpError::Kind::unknown, QStringLiteral("Connection closed by the server"),
                                        HttpError::Cause::socket)
                            : makeError(HttpError::Kind::connectionError, QStringLiteral("Connection closed by the server"));
        break;
      case E::TemporaryNetworkFailureError:
      case E::NetworkSessionFailedError:
      case E::UnknownNetworkError:
        outcome = makeError(HttpError::Kind::unknown, QStringLiteral("Network failure"), HttpError::Cause::socket);
        break;
      case E::ProxyConnectionRefusedError:
      case E::ProxyConnectionClosedError:
      case E::ProxyNotFoundError:
      case E::ProxyTimeoutError:
      case E::ProxyAuthenticationRequiredError:
        outcome = makeError(HttpError::Kind::connectionError, QStringLiteral("Proxy failure"));
        break;
      default: outcome = makeError(HttpError::Kind::unknown, QStringLiteral("Protocol failure")); break;
    }
  }
  // deleteLater rather than delete, because finish() runs inside the reply's own finished signal.
  reply->deleteLater();
  // Delivered from the event loop, never from inside the reply's signal: the
  // receiver may close or destroy this client.
  QTimer::singleShot(0, [deliver = std::move(pending->deliver), outcome = std::move(outcome)]() mutable {
    deliver(std::move(outcome));
  });
}

}  // namespace app
