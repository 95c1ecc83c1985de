#pragma once

// An HTTPS server on 127.0.0.1 in the test's own event loop, standing in for
// the backend, the DNS-over-HTTPS resolver or a VPN server. It records every
// request and answers each with what the test's handler returns. `serve`
// maps a host name and port onto it, so the client under test keeps the
// names it really uses.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSslServer>
#include <QString>
#include <QUrlQuery>

#include <functional>

#include "platform/network_environment.h"
#include "platform/test_pki.h"
#include "platform/test_ports.h"

namespace app::test {

struct CapturedRequest {
  QByteArray method;
  QByteArray target;  // path and query as sent
  QList<QPair<QByteArray, QByteArray>> headers;
  QByteArray body;

  QByteArray path() const;
  QByteArray query() const;
  // Every value of a header; names compared without case.
  QList<QByteArray> headerValues(QByteArrayView name) const;
  QByteArray header(QByteArrayView name) const;
};

struct FakeReply {
  int status = 200;
  QByteArray contentType = "text/plain";
  QByteArray body;
  QList<QPair<QByteArray, QByteArray>> headers;
  // Adds "Content-Length" for the body (else the connection closes after it).
  bool contentLength = true;
  // Sends nothing and keeps the connection open.
  bool hang = false;
  // Closes the connection without an answer.
  bool drop = false;
  // Sent as it stands instead of a built answer.
  QByteArray raw;

  static FakeReply text(QByteArray body, int status = 200);
};

// For a test's life: no host mapped and no extra authority but the test
// authority; everything mapped is cleared again at the end. A fixture holds
// it before its servers, so they map their hosts onto a clean environment.
class TestNetwork {
 public:
  TestNetwork() {
    NetworkEnvironment::current().clear();
    trustTestAuthority();
  }
  ~TestNetwork() { NetworkEnvironment::current().clear(); }
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

  // Connections to host:port are refused.
  static void mapToClosedPort(const QString& host, quint16 port = 443) {
    NetworkEnvironment::current().mapHost(host, port, QStringLiteral("127.0.0.1"), closedLoopbackPort());
  }
};

class TestHttpsServer : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<FakeReply(const CapturedRequest&)>;

  explicit TestHttpsServer(const ServerIdentity& identity = TestPki::instance().trusted);
  ~TestHttpsServer() override;

  quint16 port() const { return _server.serverPort(); }
  // Requests to host:port go to this server.
  void serve(const QString& host, quint16 port = 443);

  Handler handler;
  QList<CapturedRequest> requests;
  int connections = 0;

 private:
  void onConnection();
  void onData(QSslSocket* socket);

  QSslServer _server;
};

}  // namespace app::test
