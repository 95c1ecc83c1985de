#pragma once

// The local channel that hands deep links to the running program: a second
// start with a link sends it here and ends. The channel is a local socket
// that only the same user can reach (the socket is the user's alone, and the
// peer's user id is checked on every connection). A sender writes one link
// text of at most kMaxLinkBytes bytes, ended by a newline; only texts of the
// xxkelvra scheme are accepted, anything else is dropped unread.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QLocalServer;
class QLocalSocket;

namespace app {

class LinkChannel : public QObject {
  Q_OBJECT

 public:
  static constexpr qsizetype kMaxLinkBytes = 16 * 1024;

  // The channel's name for this user.
  static QString defaultName();

  explicit LinkChannel(QString name = defaultName(), QObject* parent = nullptr);
  ~LinkChannel() override;

  // Starts listening; false when another instance already listens (or the
  // socket cannot be made). A socket left behind by a crashed instance is
  // replaced.
  bool listen();

  // Hands `link` to the instance listening on `name`; false when none
  // listens or it did not take the whole text within `timeoutMs`.
  static bool send(const QString& link, const QString& name = defaultName(), int timeoutMs = 2000);

 signals:
  void linkReceived(const QString& link);

 private:
  void accept();
  void readFrom(QLocalSocket* socket);

  QString _name;
  std::unique_ptr<QLocalServer> _server;
};

// Whether the connected peer of a local socket runs as this process's user.
bool peerIsSameUser(qintptr socketDescriptor);

}  // namespace app
