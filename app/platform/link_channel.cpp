#include "platform/link_channel.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/app_info.h"
#include "platform/app_folders.h"

namespace app {

namespace {

constexpr int kBacklog = 16;
// Consecutive failed listens stretch the wait before the next one up to
// this many doublings of Limits::retryDelay.
constexpr int kMaxRetryDoublings = 6;

QString errnoText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Empty when `path` is a folder (not a link to one) of this user that no
// other user may enter; else what is wrong with it.
QString privateFolderProblem(const QString& path) {
  struct stat info {};
  if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return path + QStringLiteral(": ") + errnoText(errno);
  if (!S_ISDIR(info.st_mode)) return path + QStringLiteral(": not a folder");
  if (info.st_uid != ::geteuid()) return path + QStringLiteral(": owned by user %1").arg(info.st_uid);
  if ((info.st_mode & 077) != 0) {
    return path + QStringLiteral(": open to other users (mode %1)").arg(info.st_mode & 0777, 4, 8, QLatin1Char('0'));
  }
  return {};
}

bool fillAddress(const QString& path, sockaddr_un& address) {
  const QByteArray native = QFile::encodeName(path);
  address = {};
  address.sun_family = AF_UNIX;
  if (native.isEmpty() || static_cast<std::size_t>(native.size()) >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, native.constData(), static_cast<std::size_t>(native.size()));
  return true;
}

// Waits for `events` on `fd` until `deadline`; false when it passed first.
bool waitFor(int fd, short events, const QDeadlineTimer& deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<qint64>(0, deadline.remainingTime())));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;  // the next call reports the error
  }
}

Failure failure(const QString& message) { return Failure{Exception(message)}; }

// Makes `path` a folder of this user that no other user may enter: created
// with mode 0700, or mended when an earlier umask left this user's own folder
// open. Empty when that worked; else what is wrong with it (one of another
// user stays theirs and is not used).
QString makeOwnPrivateFolder(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) return path + QStringLiteral(": ") + errnoText(errno);
  struct stat info {};
  if (::lstat(native.constData(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
      (info.st_mode & 077) != 0) {
    ::chmod(native.constData(), 0700);
  }
  return privateFolderProblem(path);
}

}  // namespace

RuntimePlaces RuntimePlaces::ofThisProcess() {
  return {qEnvironmentVariable("XDG_RUNTIME_DIR"), QDir::tempPath(), QString()};
}

RuntimeFolder privateRuntimeFolder(const QString& socketName) {
  return privateRuntimeFolder(socketName, RuntimePlaces::ofThisProcess());
}

RuntimeFolder privateRuntimeFolder(const QString& socketName, const RuntimePlaces& places) {
  RuntimeFolder folder;
  auto note = [&folder](const QString& problem) {
    folder.problem += (folder.problem.isEmpty() ? QString() : QStringLiteral("; ")) + problem;
  };
  // A folder whose socket path does not fit a socket address, or cannot be
  // written into the lock file as one line, is no use for the channel.
  auto unfit = [&](const QString& path) {
    sockaddr_un address;
    if (path.contains(QLatin1Char('\n'))) return path + QStringLiteral(": holds a line break");
    if (!fillAddress(path + QLatin1Char('/') + socketName, address)) {
      return path + QStringLiteral(": too long for the socket's path");
    }
    return QString();
  };
  const QString& runtime = places.runtime;
  if (!runtime.isEmpty()) {
    QString problem = QDir::isAbsolutePath(runtime) ? privateFolderProblem(runtime)
                                                    : runtime + QStringLiteral(": not an absolute path");
    if (problem.isEmpty()) problem = unfit(runtime);
    if (problem.isEmpty()) {
      folder.path = runtime;
      return folder;
    }
    note(QStringLiteral("XDG_RUNTIME_DIR passed over (%1)").arg(problem));
  }
  const QString own = places.temporary + QStringLiteral("/kelvravpn-%1").arg(::geteuid());
  QString ownProblem = unfit(own);
  if (ownProblem.isEmpty()) ownProblem = makeOwnPrivateFolder(own);
  if (ownProblem.isEmpty()) {
    folder.path = own;
    return folder;
  }
  note(ownProblem);
  // Anyone may take that name in the shared temporary folder first. The data
  // folder is the user's alone, so a folder in it always does; its path may
  // be too long for a socket, but the lock still decides which start runs.
  const QString data = places.data.isEmpty() ? appDataFolder() : places.data;
  if (data.isEmpty()) {
    note(QStringLiteral("no data folder"));
    return folder;
  }
  const QString inData = data + QStringLiteral("/run");
  QString problem = unfit(inData);
  if (problem.isEmpty()) problem = makeOwnPrivateFolder(inData);
  if (!problem.isEmpty()) {
    note(problem);
    return folder;
  }
  folder.path = inData;
  return folder;
}

bool peerIsSameUser(int socketDescriptor) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socketDescriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return length == sizeof credentials && credentials.uid == ::geteuid();
}

// ---- the listening end ----

LinkChannel::LinkChannel(QString socketPath, Limits limits, QObject* parent)
    : QObject(parent),
      _path(std::move(socketPath)),
      _limits(limits),
      _retry(new QTimer(this)),
      _watch(new QTimer(this)) {
  _watch->setInterval(_limits.socketCheck);
  connect(_watch, &QTimer::timeout, this, &LinkChannel::checkSocket);
  _retry->setSingleShot(true);
  connect(_retry, &QTimer::timeout, this, [this] {
    if (!isListening()) {
      listen();
      return;
    }
    _notifier->setEnabled(true);
    acceptPending();
  });
}

LinkChannel::~LinkChannel() { closeListener(); }

bool LinkChannel::listen(QString* error) {
  if (isListening()) return true;
  auto fail = [&](const QString& why) {
    if (error) *error = why;
    ++_failedListens;
    retryLater();
    return false;
  };
  if (_lostFrom && _relocate) {
    _path = _relocate();
    if (_path.isEmpty()) return fail(QStringLiteral("no private folder for the link channel"));
  }
  sockaddr_un address;
  if (!fillAddress(_path, address)) return fail(QStringLiteral("the socket path %1 is too long").arg(_path));
  FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return fail(errnoText(errno));
  // Only the holder of the instance lock listens, so whatever is at the
  // path was left by an instance that ended, or put there by someone else.
  if (::unlink(address.sun_path) != 0 && errno != ENOENT) return fail(_path + QStringLiteral(": ") + errnoText(errno));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(_path + QStringLiteral(": ") + errnoText(errno));
  }
  struct stat bound {};
  if (::chmod(address.sun_path, 0600) != 0 || ::lstat(address.sun_path, &bound) != 0 ||
      ::listen(listener.get(), kBacklog) != 0) {
    const int cause = errno;
    ::unlink(address.sun_path);
    return fail(_path + QStringLiteral(": ") + errnoText(cause));
  }
  if (_lostFrom && *_lostFrom != _path) qWarning("link channel: listening at %s now", qPrintable(_path));
  _lostFrom.reset();
  _failedListens = 0;
  _bound = BoundSocket{bound.st_dev, bound.st_ino};
  _listener = std::move(listener);
  _notifier = new QSocketNotifier(static_cast<qintptr>(_listener.get()), QSocketNotifier::Read, this);
  connect(_notifier, &QSocketNotifier::activated, this, &LinkChannel::acceptPending);
  _watch->start();
  return true;
}

void LinkChannel::closeListener() {
  if (!isListening()) return;
  _watch->stop();
  delete _notifier;
  _notifier = nullptr;
  _listener.close();
  // Whatever took the socket's name since is left where it is.
  sockaddr_un address;
  if (socketIsOurs() && fillAddress(_path, address)) ::unlink(address.sun_path);
  _bound.reset();
}

bool LinkChannel::socketIsOurs() const {
  struct stat entry {};
  return _bound && ::lstat(QFile::encodeName(_path).constData(), &entry) == 0 && S_ISSOCK(entry.st_mode) &&
         entry.st_dev == _bound->device && entry.st_ino == _bound->inode && entry.st_uid == ::geteuid();
}

// A cleaner of the temporary folder, or the removal of the socket's folder,
// takes the socket from under the listener, which goes on accepting nothing
// while later starts find no one at its path; so does another file or
// another user's socket at its name. It listens again then.
void LinkChannel::checkSocket() {
  if (!isListening() || socketIsOurs()) return;
  struct stat entry {};
  const QByteArray native = QFile::encodeName(_path);
  const QString what = ::lstat(native.constData(), &entry) != 0 ? QStringLiteral("is gone")
                       : !S_ISSOCK(entry.st_mode)               ? QStringLiteral("is taken by something else")
                       : entry.st_uid != ::geteuid()            ? QStringLiteral("is taken by user %1").arg(entry.st_uid)
                                                                : QStringLiteral("is taken by another socket");
  qWarning("link channel: the socket %s %s; listening again", qPrintable(_path), qPrintable(what));
  closeListener();
  _lostFrom = _path;
  listen();
}

void LinkChannel::retryLater() {
  const int doublings = std::min(std::max(_failedListens - 1, 0), kMaxRetryDoublings);
  _retry->start(_limits.retryDelay * (1 << doublings));
}

void LinkChannel::acceptPending() {
  while (isListening()) {
    // Beyond the cap, connections wait in the backlog until one closes.
    if (_openConnections >= _limits.maxOpenConnections) {
      _notifier->setEnabled(false);
      return;
    }
    const int accepted = ::accept4(_listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted < 0) {
      const int cause = errno;
      if (cause == EINTR || cause == ECONNABORTED) continue;
      if (cause == EAGAIN || cause == EWOULDBLOCK) return;
      // Out of descriptors or memory: the pending connections stay queued
      // and are taken once there is room again. Any other failure means the
      // listening socket is unusable, so a new one is made.
      _notifier->setEnabled(false);
      if (cause != EMFILE && cause != ENFILE && cause != ENOBUFS && cause != ENOMEM) closeListener();
      retryLater();
      return;
    }
    if (!peerIsSameUser(accepted)) {
      ::close(accepted);
      continue;
    }
    serve(accepted);
  }
}

void LinkChannel::serve(int descriptor) {
  auto* socket = new QLocalSocket(this);
  if (!socket->setSocketDescriptor(descriptor)) {
    ::close(descriptor);
    delete socket;
    return;
  }
  ++_openConnections;
  socket->setReadBufferSize(kMaxLinkBytes + 2);
  connect(socket, &QObject::destroyed, this, [this] {
    --_openConnections;
    if (_notifier && !_retry->isActive()) _notifier->setEnabled(true);
  });
  connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  QTimer::singleShot(_limits.connectionDeadline, socket, [socket] {
    socket->abort();
    socket->deleteLater();
  });
  connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
  readFrom(socket);
}

void LinkChannel::readFrom(QLocalSocket* socket) {
  if (socket->state() != QLocalSocket::ConnectedState) return;
  if (!socket->canReadLine()) {
    // Without a newline within the limit the sender is not speaking this
    // channel's form.
    if (socket->bytesAvailable() > kMaxLinkBytes) socket->abort();
    return;
  }
  const QByteArray line = socket->readLine(kMaxLinkBytes + 2);
  const QString text = QString::fromUtf8(line.chopped(1)).trimmed();
  const bool showRequest = text == kShowRequest;
  if (!line.endsWith('\n') || line.size() > kMaxLinkBytes + 1 || (!showRequest && !isProgramLink(text))) {
    socket->abort();
    return;
  }
  // The answer tells the sender that the line was taken.
  socket->write("\n");
  socket->disconnectFromServer();
  if (showRequest) {
    emit showRequested();
  } else {
    emit linkReceived(text);
  }
}

// ---- the sending end ----

namespace {

using Delivery = LinkChannel::Delivery;

Delivery notTaken(const QString& message, bool retry = false) { return {failure(message), retry}; }

// Sends one line, `what` naming it in the messages; `waited` is the whole
// time given, for the messages.
Delivery deliverLine(const QByteArray& text, const QString& what, const QString& socketPath,
                     const QDeadlineTimer& deadline, std::chrono::milliseconds waited) {
  sockaddr_un address;
  if (!fillAddress(socketPath, address)) {
    return notTaken(QStringLiteral("the socket path %1 is too long").arg(socketPath));
  }
  FileDescriptor channel(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (channel.get() < 0) return notTaken(errnoText(errno));
  for (;;) {
    if (::connect(channel.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    const int cause = errno;
    if (cause == EINTR) continue;
    if (cause == EAGAIN && !deadline.hasExpired()) {
      // The listener's backlog is full; it drains as connections end.
      ::poll(nullptr, 0, 10);
      continue;
    }
    if (cause == ENOENT || cause == ECONNREFUSED) {
      return notTaken(QStringLiteral("nothing listens at %1").arg(socketPath), true);
    }
    return notTaken(socketPath + QStringLiteral(": ") + errnoText(cause));
  }
  // Whoever listens gets the line (a link carries a credential payload)
  // only when it is this user's own program.
  struct ucred listener {};
  socklen_t length = sizeof listener;
  if (::getsockopt(channel.get(), SOL_SOCKET, SO_PEERCRED, &listener, &length) != 0 || length != sizeof listener) {
    return notTaken(QStringLiteral("the listener at %1 cannot be identified").arg(socketPath));
  }
  // Another user's socket at the path the lock file names took the running
  // instance's place, which that instance notices and listens again.
  if (listener.uid != ::geteuid()) {
    return notTaken(QStringLiteral("the listener at %1 runs as user %2, not as this user; the %3 was not sent")
                        .arg(socketPath)
                        .arg(listener.uid)
                        .arg(what),
                    true);
  }
  const QByteArray line = text + '\n';
  for (qsizetype sent = 0; sent < line.size();) {
    if (!waitFor(channel.get(), POLLOUT, deadline)) {
      return notTaken(
          QStringLiteral("the running instance did not read the %1 within %2 ms").arg(what).arg(waited.count()));
    }
    const ssize_t written = ::send(channel.get(), line.constData() + sent, static_cast<std::size_t>(line.size() - sent),
                                   MSG_NOSIGNAL);
    if (written < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (written < 0) {
      // Closed before it read the whole line: the line was not taken.
      return notTaken(QStringLiteral("the running instance did not take the %1 (%2)").arg(what, errnoText(errno)),
                      errno == EPIPE || errno == ECONNRESET);
    }
    sent += written;
  }
  for (;;) {
    if (!waitFor(channel.get(), POLLIN, deadline)) {
      return notTaken(QStringLiteral("the running instance did not answer within %1 ms").arg(waited.count()));
    }
    char answer = 0;
    const ssize_t got = ::recv(channel.get(), &answer, 1, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got == 1 && answer == '\n') return {succeeded(), false};
    // The listener answers once it has taken the line; closed without an
    // answer, it did not take it: it was ending, or the text is none of its
    // lines (which the program never sends).
    return notTaken(QStringLiteral("the running instance did not take the %1").arg(what),
                    got == 0 || (got < 0 && errno == ECONNRESET));
  }
}

}  // namespace

LinkChannel::Delivery LinkChannel::deliver(const QString& link, const QString& socketPath,
                                           const QDeadlineTimer& deadline, std::chrono::milliseconds waited) {
  const QByteArray text = link.toUtf8();
  if (text.contains('\n')) return notTaken(QStringLiteral("the link holds a line break"));
  if (text.size() > kMaxLinkBytes) {
    return notTaken(QStringLiteral("the link is %1 bytes long; the channel takes at most %2")
                        .arg(text.size())
                        .arg(kMaxLinkBytes));
  }
  return deliverLine(text, QStringLiteral("link"), socketPath, deadline, waited);
}

LinkChannel::Delivery LinkChannel::deliverShowRequest(const QString& socketPath, const QDeadlineTimer& deadline,
                                                      std::chrono::milliseconds waited) {
  return deliverLine(kShowRequest.toUtf8(), QStringLiteral("request"), socketPath, deadline, waited);
}

VoidResult LinkChannel::send(const QString& link, const QString& socketPath, std::chrono::milliseconds timeout) {
  return deliver(link, socketPath, QDeadlineTimer(timeout), timeout).result;
}

VoidResult LinkChannel::requestShow(const QString& socketPath, std::chrono::milliseconds timeout) {
  return deliverShowRequest(socketPath, QDeadlineTimer(timeout), timeout).result;
}

}  // namespace app
