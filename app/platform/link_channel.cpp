#include "platform/link_channel.h"

#include <QLocalServer>
#include <QLocalSocket>

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include "services/qr_uri_parser.h"

namespace app {

QString LinkChannel::defaultName() { return QStringLiteral("kelvravpn-links-%1").arg(::getuid()); }

LinkChannel::LinkChannel(QString name, QObject* parent) : QObject(parent), _name(std::move(name)) {}

LinkChannel::~LinkChannel() = default;

bool peerIsSameUser(qintptr socketDescriptor) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  if (::getsockopt(static_cast<int>(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return false;
  }
  return length == sizeof credentials && credentials.uid == ::getuid();
}

bool LinkChannel::listen() {
  if (_server) return true;
  // A second instance must not take the channel from the first one.
  {
    QLocalSocket probe;
    probe.connectToServer(_name);
    if (probe.waitForConnected(500)) return false;
  }
  auto server = std::make_unique<QLocalServer>();
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(_name)) {
    // The socket of an instance that ended without closing it.
    QLocalServer::removeServer(_name);
    if (!server->listen(_name)) return false;
  }
  connect(server.get(), &QLocalServer::newConnection, this, &LinkChannel::accept);
  _server = std::move(server);
  return true;
}

void LinkChannel::accept() {
  while (QLocalSocket* socket = _server->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!peerIsSameUser(socket->socketDescriptor())) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
    readFrom(socket);
  }
}

void LinkChannel::readFrom(QLocalSocket* socket) {
  if (!socket->canReadLine()) {
    // Without a newline within the limit the sender is not speaking this
    // channel's form.
    if (socket->bytesAvailable() > kMaxLinkBytes) socket->abort();
    return;
  }
  const QByteArray line = socket->readLine(kMaxLinkBytes + 2);
  socket->disconnectFromServer();
  if (!line.endsWith('\n') || line.size() > kMaxLinkBytes + 1) return;
  const QString text = QString::fromUtf8(line.chopped(1)).trimmed();
  if (!QrUriParser::matches(text)) return;
  emit linkReceived(text);
}

bool LinkChannel::send(const QString& link, const QString& name, int timeoutMs) {
  const QByteArray bytes = link.toUtf8() + '\n';
  if (bytes.size() > kMaxLinkBytes + 1 || bytes.contains('\n') && bytes.indexOf('\n') != bytes.size() - 1) {
    return false;
  }
  QLocalSocket socket;
  socket.connectToServer(name);
  if (!socket.waitForConnected(timeoutMs)) return false;
  if (socket.write(bytes) != bytes.size()) return false;
  if (!socket.waitForBytesWritten(timeoutMs) && socket.bytesToWrite() > 0) return false;
  // The receiver closes once it has read the line.
  if (socket.state() == QLocalSocket::ConnectedState) socket.waitForDisconnected(timeoutMs);
  return true;
}

}  // namespace app
