/*
 * Parses HTTP/1.1 requests off TLS connections accepted on a loopback port and answers each with
 * the reply the test's handler returns. The constructor listens on a port the system picks, and
 * serve points a host name and port at it through NetworkEnvironment. onConnection adopts each
 * accepted socket and sends its readyRead to onData. onData keeps unparsed bytes on the socket
 * between calls, so a request split over several reads is joined, and several requests arriving in
 * one read are answered in order. Each parsed request is appended to requests before the handler
 * sees it.
 */
#include "platform/test_https_server.h"

#include <QHash>
#include <QSslConfiguration>
#include <QSslSocket>

#include "platform/network_environment.h"

namespace app::test {

QByteArray CapturedRequest::path() const {
  // Target "/a?b=1" gives path "/a" and query "b=1"; without a '?' the path is the whole target
  // and the query is empty.
  const qsizetype mark = target.indexOf('?');
  return mark < 0 ? target : target.left(mark);
}

QByteArray CapturedRequest::query() const {
  const qsizetype mark = target.indexOf('?');
  return mark < 0 ? QByteArray() : target.mid(mark + 1);
}

QList<QByteArray> CapturedRequest::headerValues(QByteArrayView name) const {
  QList<QByteArray> values;
  for (const auto& [key, value] : headers) {
    // Values come in the order the headers arrived, so header() returns the first one sent.
    if (key.compare(name, Qt::CaseInsensitive) == 0) values.append(value);
  }
  return values;
}

QByteArray CapturedRequest::header(QByteArrayView name) const {
  const QList<QByteArray> values = headerValues(name);
  return values.isEmpty() ? QByteArray() : values.front();
}

FakeReply FakeReply::text(QByteArray body, int status) {
  FakeReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

TestHttpsServer::TestHttpsServer(const ServerIdentity& identity) {
  QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
  ssl.setLocalCertificate(identity.certificate);
  ssl.setPrivateKey(identity.key);
  ssl.setPeerVerifyMode(QSslSocket::VerifyNone);
  _server.setSslConfiguration(ssl);
  _server.setHandshakeTimeout(5000);
  connect(&_server, &QSslServer::pendingConnectionAvailable, this, &TestHttpsServer::onConnection);
  // Port 0 lets the system choose a free port, read back by port(); failing to listen ends the
  // test program.
  if (!_server.listen(QHostAddress::LocalHost, 0)) qFatal("test server cannot listen");
}

TestHttpsServer::~TestHttpsServer() = default;

void TestHttpsServer::serve(const QString& host, quint16 hostPort) {
  NetworkEnvironment::current().mapHost(host, hostPort, QStringLiteral("127.0.0.1"), port());
}

void TestHttpsServer::onConnection() {
  while (QTcpSocket* next = _server.nextPendingConnection()) {
    auto* socket = qobject_cast<QSslSocket*>(next);
    if (!socket) {
      next->deleteLater();
      continue;
    }
    ++connections;
    // Parented to the server, sockets still open when it is destroyed go with it; a disconnected
    // socket deletes itself.
    socket->setParent(this);
    connect(socket, &QSslSocket::readyRead, this, [this, socket] { onData(socket); });
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    // Bytes may already be waiting when the connection is handed over, so they are handled now
    // rather than left for a later readyRead.
    if (socket->bytesAvailable() > 0) onData(socket);
  }
}

void TestHttpsServer::onData(QSslSocket* socket) {
  // Bytes left from the previous call are kept as a property of the socket, so each connection has
  // its own partial request.
  QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
  for (;;) {
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0) break;
    CapturedRequest request;
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    const QList<QByteArray> requestLine = lines.front().trimmed().split(' ');
    request.method = requestLine.value(0);
    request.target = requestLine.value(1);
    qsizetype length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const QByteArray line = lines[i].trimmed();
      const qsizetype colon = line.indexOf(':');
      if (colon <= 0) continue;
      request.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
      if (line.left(colon).compare("content-length", Qt::CaseInsensitive) == 0) length = line.mid(colon + 1).trimmed().toLongLong();
    }
    // Head complete but body short: a head ending at offset 100 with Content-Length 10 needs 114
    // bytes. With fewer, the loop stops and the whole unparsed buffer is saved, so the head is
    // parsed again on the next call.
    if (buffer.size() < headEnd + 4 + length) break;
    request.body = buffer.mid(headEnd + 4, length);
    buffer.remove(0, headEnd + 4 + length);
    requests.append(request);

    const FakeReply reply = handler ? handler(request) : FakeReply::text("no handler", 500);
    // The connection stays open with no answer, and the loop goes on to any further request
    // already in the buffer.
    if (reply.hang) continue;
    if (reply.drop) {
      socket->disconnectFromHost();
      return;
    }
    if (!reply.raw.isEmpty()) {
      socket->write(reply.raw);
      socket->disconnectFromHost();
      return;
    }
    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + " Status\r\n";
    if (!reply.contentType.isEmpty()) out += "Content-Type: " + reply.contentType + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    // Without Content-Length the client can only find the end of the body by the close, so the
    // reply says Connection: close and the socket is closed after writing.
    if (reply.contentLength) {
      out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    } else {
      out += "Connection: close\r\n";
    }
    out += "\r\n" + reply.body;
    socket->write(out);
    if (!reply.contentLength) {
      socket->disconnectFromHost();
      return;
    }
  }
  socket->setProperty("buffer", buffer);
}

}  // namespace app::test
