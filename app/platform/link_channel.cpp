#include "platform/link_channel.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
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

// One attempt at handing a line over. `retry` tells that it did not reach
// the listener and nothing of it was taken (nothing listens yet, or the
// listener closed before it read the line), so a later attempt may succeed.
struct Delivery {
  VoidResult result;
  bool retry = false;
};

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

Delivery deliver(const QString& link, const QString& socketPath, const QDeadlineTimer& deadline,
                 std::chrono::milliseconds waited) {
  const QByteArray text = link.toUtf8();
  if (text.contains('\n')) return notTaken(QStringLiteral("the link holds a line break"));
  if (text.size() > LinkChannel::kMaxLinkBytes) {
    return notTaken(QStringLiteral("the link is %1 bytes long; the channel takes at most %2")
                        .arg(text.size())
                        .arg(LinkChannel::kMaxLinkBytes));
  }
  return deliverLine(text, QStringLiteral("link"), socketPath, deadline, waited);
}

Delivery deliverShowRequest(const QString& socketPath, const QDeadlineTimer& deadline,
                            std::chrono::milliseconds waited) {
  return deliverLine(LinkChannel::kShowRequest.toUtf8(), QStringLiteral("request"), socketPath, deadline, waited);
}

}  // namespace

VoidResult LinkChannel::send(const QString& link, const QString& socketPath, std::chrono::milliseconds timeout) {
  return deliver(link, socketPath, QDeadlineTimer(timeout), timeout).result;
}

VoidResult LinkChannel::requestShow(const QString& socketPath, std::chrono::milliseconds timeout) {
  return deliverShowRequest(socketPath, QDeadlineTimer(timeout), timeout).result;
}

// ---- which start runs ----

namespace {

// The lock file holds the holder's socket path and a newline; a newline
// alone when it listens nowhere, and kEnding once it ends. Longer contents
// are not the holder's.
constexpr qsizetype kMaxLockContent = 4096;
constexpr QByteArrayView kEnding = "ending\n";
// How often a later start looks again while it waits for the holder, and
// how long an empty lock file counts as a holder that is about to name its
// channel (which it does right after it took the lock) rather than one that
// cannot write it (a full disk).
constexpr qint64 kHandOverPollMs = 25;
constexpr std::chrono::milliseconds kNamingWait{1000};

// Replaces the lock file's content. Written over the old one before it is
// cut to length, so that on a full disk the blocks it had are enough; cut
// to nothing when that fails.
bool writeLockContent(int lockFd, QByteArrayView content) {
  for (qsizetype written = 0; written < content.size();) {
    const ssize_t n = ::pwrite(lockFd, content.data() + written, static_cast<std::size_t>(content.size() - written),
                               static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int cause = n < 0 ? errno : EIO;
      (void)::ftruncate(lockFd, 0);
      errno = cause;
      return false;
    }
    written += n;
  }
  return ::ftruncate(lockFd, static_cast<off_t>(content.size())) == 0;
}

// Writes where the holder of the lock `lockFd` listens; empty when nowhere.
bool publishChannel(int lockFd, const QString& socketPath) {
  return writeLockContent(lockFd, QFile::encodeName(socketPath) + '\n');
}

// What the holder of the lock wrote into the lock file of `dataFolder`.
struct Published {
  enum class Kind {
    naming,   // nothing yet: the holder is about to name its channel
    channel,  // it listens at `path`
    ending,   // it has closed its channel and frees the lock soon
    none,     // no link reaches it: `problem` says why
  };
  Kind kind;
  QString path;
  QString problem;
};
Published readPublished(const QString& dataFolder) {
  const QString lockPath = dataFolder + QLatin1Char('/') + ProgramInstance::kLockName;
  FileDescriptor lock(::open(QFile::encodeName(lockPath).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (lock.get() < 0) {
    if (errno == ENOENT) return {Published::Kind::naming, {}, {}};
    return {Published::Kind::none, {}, QStringLiteral("its lock file cannot be read (%1)").arg(errnoText(errno))};
  }
  QByteArray content(kMaxLockContent + 1, '\0');
  ssize_t got = 0;
  while ((got = ::pread(lock.get(), content.data(), static_cast<std::size_t>(content.size()), 0)) < 0 &&
         errno == EINTR) {
  }
  if (got < 0) {
    return {Published::Kind::none, {}, QStringLiteral("its lock file cannot be read (%1)").arg(errnoText(errno))};
  }
  content.truncate(got);
  if (content.isEmpty()) return {Published::Kind::naming, {}, {}};
  if (content == kEnding) return {Published::Kind::ending, {}, {}};
  const qsizetype end = content.indexOf('\n');
  if (end == 0) return {Published::Kind::none, {}, QStringLiteral("it runs without a link channel")};
  const QString path = end > 0 && !content.left(end).contains('\0') ? QFile::decodeName(content.left(end)) : QString();
  if (!QDir::isAbsolutePath(path)) {
    return {Published::Kind::none, {}, QStringLiteral("its lock file names no link channel")};
  }
  return {Published::Kind::channel, path, {}};
}

enum class Locked { held, busy, unavailable };

Locked lockExclusively(int fd) {
  int result = 0;
  while ((result = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (result == 0) return Locked::held;
  return errno == EWOULDBLOCK ? Locked::busy : Locked::unavailable;
}

// The lock file in the data folder `folderFd`, opened for reading and, when
// it can be, for writing. Only a regular file of this user with no other
// name is written: whatever else has the name (a link, a folder, a FIFO, a
// socket, a file also named elsewhere) is set aside and a new file made, so
// no start writes into anything but its own lock. Root's file stays as it
// is and is only read.
struct LockFile {
  FileDescriptor fd;
  bool writable = false;
};
LockFile openLockFile(int folderFd, const QString& folder, QStringList& notes) {
  const QByteArray name = QFile::encodeName(ProgramInstance::kLockName);
  const QString path = folder + QLatin1Char('/') + ProgramInstance::kLockName;
  const uid_t self = ::geteuid();
  LockFile lock;
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat entry {};
    if (::fstatat(folderFd, name.constData(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) break;
      lock.fd = FileDescriptor(
          ::openat(folderFd, name.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (lock.fd.get() >= 0 || errno != EEXIST) break;
      continue;
    }
    const int readOnly = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if (S_ISREG(entry.st_mode) && entry.st_uid == self && entry.st_nlink == 1) {
      // The program's own file: one left without write permission (mode
      // 0400) is made 0600 again.
      if ((entry.st_mode & 0600) != 0600) ::fchmodat(folderFd, name.constData(), 0600, 0);
      lock.fd = FileDescriptor(::openat(folderFd, name.constData(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (lock.fd.get() < 0 && errno == EROFS) {
        // Still good for the lock itself, which needs no writing.
        notes << path + QStringLiteral(": ") + errnoText(errno);
        lock.fd = FileDescriptor(::openat(folderFd, name.constData(), readOnly));
        return lock;
      }
      if (lock.fd.get() >= 0 && (entry.st_mode & 077) != 0) ::fchmod(lock.fd.get(), 0600);
      break;
    }
    if (S_ISREG(entry.st_mode) && entry.st_uid == 0 && self != 0) {
      notes << path + QStringLiteral(" belongs to user root; it is only read");
      lock.fd = FileDescriptor(::openat(folderFd, name.constData(), readOnly));
      return lock;
    }
    if (entry.st_uid == 0 && self != 0) {
      notes << path + QStringLiteral(" belongs to user root and is not a file; left as it is");
      return lock;
    }
    if (!setEntryAside(folderFd, folder, ProgramInstance::kLockName, entry.st_uid == self ? "unusable" : "foreign",
                       notes)) {
      return lock;
    }
  }
  if (lock.fd.get() < 0) {
    notes << path + QStringLiteral(": ") + errnoText(errno);
    return lock;
  }
  lock.writable = true;
  return lock;
}

// The instance lock of a data folder as one start found it.
struct InstanceLock {
  Locked state = Locked::unavailable;  // busy: another instance holds it
  FileDescriptor folder;
  LockFile file;
  QString problem;  // why there is none, when unavailable
};

// The lock is the data folder's own descriptor and the lock file in it
// (which also names the channel), each where the file system takes a lock
// on it: a lock file that cannot be made (a full disk, a read-only folder)
// still leaves the folder to lock, and the folder's lock is only missing
// where the file's is not (some network file systems). Either one held
// elsewhere means another instance runs.
InstanceLock takeInstanceLock(const QString& dataFolder, QStringList& notes) {
  InstanceLock lock;
  lock.folder = FileDescriptor(::open(QFile::encodeName(dataFolder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (lock.folder.get() < 0) {
    lock.problem = dataFolder + QStringLiteral(": ") + errnoText(errno);
    return lock;
  }
  const Locked onFolder = lockExclusively(lock.folder.get());
  const int folderError = errno;
  if (onFolder == Locked::busy) {
    lock.state = Locked::busy;
    return lock;
  }
  // Only the holder of the folder's lock mends the lock file.
  lock.file = openLockFile(lock.folder.get(), dataFolder, notes);
  const Locked onFile = lock.file.fd.get() >= 0 ? lockExclusively(lock.file.fd.get()) : Locked::unavailable;
  if (onFile == Locked::busy) {
    lock.state = Locked::busy;
    lock.file.fd.close();
    lock.folder.close();
    return lock;
  }
  if (onFolder == Locked::unavailable && onFile == Locked::unavailable) {
    lock.problem = dataFolder + QLatin1Char('/') + ProgramInstance::kLockName + QStringLiteral(": ") +
                   errnoText(folderError);
    return lock;
  }
  if (onFile != Locked::held) lock.file.writable = false;
  lock.state = Locked::held;
  return lock;
}

// The socket's name tells the data folders apart, so instances on two of
// them (each may run) never take each other's socket, even in one runtime
// folder; the next holder of the same folder replaces what a killed one
// left.
QString channelSocketName(int folderFd) {
  struct stat folder {};
  if (::fstat(folderFd, &folder) != 0) return LinkChannel::kSocketName;
  return LinkChannel::kSocketName + QStringLiteral("-%1-%2")
                                        .arg(static_cast<qulonglong>(folder.st_dev), 0, 16)
                                        .arg(static_cast<qulonglong>(folder.st_ino), 0, 16);
}

}  // namespace

QString ProgramInstance::socketNameFor(const QString& dataFolder) {
  const FileDescriptor folder(::open(QFile::encodeName(dataFolder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return folder.get() >= 0 ? channelSocketName(folder.get()) : QString();
}

ProgramInstance::ProgramInstance(QString dataFolder, QString channelFolder, LinkChannel::Limits limits)
    : _dataFolder(std::move(dataFolder)), _channelFolder(std::move(channelFolder)), _limits(limits) {}

ProgramInstance::~ProgramInstance() { end(); }

// The channel goes first: its socket is removed while the lock still says
// that this instance owns it; then the lock file says that it ends, which
// tells later starts to wait for the lock.
void ProgramInstance::end() {
  _channel.reset();
  if (_lock.get() >= 0 && _lockWritable) (void)writeLockContent(_lock.get(), kEnding);
}

StartDecision ProgramInstance::start(const QString& launchLink) {
  StartDecision decision{StartDecision::Kind::run, {}, {}};
  if (_dataFolder.isEmpty()) _dataFolder = appDataFolder();
  if (_dataFolder.isEmpty()) {
    decision.notes << QStringLiteral("no data folder for the instance lock; starting without it and without the "
                                     "link channel");
    return decision;
  }
  auto ends = [&](StartDecision::Kind kind, const QString& why) {
    decision.kind = kind;
    decision.message = kind == StartDecision::Kind::alreadyRunning
                           ? QStringLiteral("%1 is already running for this user").arg(applicationName())
                           : QStringLiteral("The link was not handed to the running %1: %2").arg(applicationName(), why);
    return decision;
  };
  // An instance that is starting has not named its channel yet, or does
  // not listen yet; one that is ending has closed it and soon frees the
  // lock. This start waits for either, for a while.
  const QDeadlineTimer deadline(_limits.handOverWait);
  QElapsedTimer waited;
  waited.start();
  QString lastFailure = QStringLiteral("it named no link channel within %1 ms").arg(_limits.handOverWait.count());
  for (;;) {
    InstanceLock lock = takeInstanceLock(_dataFolder, decision.notes);
    if (lock.state == Locked::unavailable) {
      decision.notes << lock.problem + QStringLiteral("; starting without the link channel");
      return decision;
    }
    if (lock.state == Locked::held) {
      becomeTheInstance(std::move(lock.folder), std::move(lock.file.fd), lock.file.writable, decision);
      return decision;
    }
    // The running instance may have found its channel folder in another
    // environment than this start's, so its own word says where it is.
    Published published = readPublished(_dataFolder);
    // A holder that names no channel soon after it took the lock cannot
    // write its lock file (a read-only folder, a full disk).
    if (published.kind == Published::Kind::naming && waited.elapsed() > kNamingWait.count()) {
      published = {Published::Kind::none, {}, QStringLiteral("it runs without a link channel")};
    }
    if (published.kind == Published::Kind::ending) {
      lastFailure = QStringLiteral("it was still ending after %1 ms").arg(_limits.handOverWait.count());
    }
    // Started without a link to be seen: the running instance brings its
    // window up, and this start ends as already running whatever came of it.
    auto notShown = [&](const QString& why) {
      decision.notes << QStringLiteral("the running instance was not asked to show its window: ") + why;
      return ends(StartDecision::Kind::alreadyRunning, {});
    };
    if (published.kind == Published::Kind::none) {
      if (launchLink.isEmpty()) return notShown(published.problem);
      return ends(StartDecision::Kind::refused, published.problem);
    }
    if (published.kind == Published::Kind::channel) {
      Delivery sent = launchLink.isEmpty() ? deliverShowRequest(published.path, deadline, _limits.handOverWait)
                                           : deliver(launchLink, published.path, deadline, _limits.handOverWait);
      if (sent.result.isSuccess()) {
        if (launchLink.isEmpty()) return ends(StartDecision::Kind::alreadyRunning, {});
        decision.kind = StartDecision::Kind::handedOver;
        return decision;
      }
      lastFailure = sent.result.asFailure()->error.message();
      if (!sent.retry) {
        if (launchLink.isEmpty()) return notShown(lastFailure);
        return ends(StartDecision::Kind::refused, lastFailure);
      }
    }
    if (deadline.hasExpired()) {
      if (launchLink.isEmpty()) return notShown(lastFailure);
      return ends(StartDecision::Kind::refused, lastFailure);
    }
    ::poll(nullptr, 0, static_cast<int>(std::min<qint64>(kHandOverPollMs, deadline.remainingTime())));
  }
}

namespace {

// The socket's path in `folder`: its own name, unless a folder took that
// name (listening replaces a file or a socket there, not a folder and what
// it holds); then a name beside it.
QString socketPathBesideFolders(const QString& folder, const QString& socketName) {
  constexpr int kOtherNames = 8;
  for (int n = 1; n <= kOtherNames; ++n) {
    const QString path = folder + QLatin1Char('/') + socketName + (n == 1 ? QString() : QStringLiteral("-%1").arg(n));
    struct stat entry {};
    if (::lstat(QFile::encodeName(path).constData(), &entry) != 0 || !S_ISDIR(entry.st_mode)) return path;
  }
  return folder + QLatin1Char('/') + socketName;
}

}  // namespace

void ProgramInstance::becomeTheInstance(FileDescriptor folderLock, FileDescriptor lock, bool writable,
                                        StartDecision& decision) {
  _folderLock = std::move(folderLock);
  _lock = std::move(lock);
  _lockWritable = writable;
  const QString lockPath = _dataFolder + QLatin1Char('/') + kLockName;
  if (!_lockWritable) {
    decision.notes << QStringLiteral("the lock file cannot name the link channel; starting without it");
    return;
  }
  const QString socketName = channelSocketName(_folderLock.get());
  if (_channelFolder.isEmpty()) {
    _places = RuntimePlaces::ofThisProcess();
    _places->data = _dataFolder;
    const RuntimeFolder found = privateRuntimeFolder(socketName, *_places);
    if (!found.problem.isEmpty()) decision.notes << found.problem;
    _channelFolder = found.path;
  }
  const QString socketPath = _channelFolder.isEmpty() ? QString() : socketPathBesideFolders(_channelFolder, socketName);
  if (socketPath.contains(QLatin1Char('\n'))) {
    decision.notes << QStringLiteral("the link channel's folder %1 holds a line break; starting without it")
                          .arg(_channelFolder);
    publishChannel(_lock.get(), QString());
    return;
  }
  if (!publishChannel(_lock.get(), socketPath)) {
    decision.notes << lockPath + QStringLiteral(": cannot name the link channel (%1); later starts cannot hand "
                                                "links over").arg(errnoText(errno));
  }
  _published = socketPath;
  if (socketPath.isEmpty()) {
    decision.notes << QStringLiteral("no private folder for the link channel; starting without it");
    return;
  }
  _channel = std::make_unique<LinkChannel>(socketPath, _limits);
  _channel->setRelocation([this, socketName] { return placeChannelAgain(socketName); });
  QString error;
  if (!_channel->listen(&error)) {
    decision.notes << QStringLiteral("the link channel does not listen yet (%1); it tries again").arg(error);
  }
}

// A lost socket's new place: in the folder this start was given, or the
// private folder found again where this start looked (its own folder in the
// temporary folder made anew, or the next one when another user took that
// name meanwhile). The lock file names it for later starts.
QString ProgramInstance::placeChannelAgain(const QString& socketName) {
  QString socketPath = socketPathBesideFolders(_channelFolder, socketName);
  if (_places) {
    const RuntimeFolder found = privateRuntimeFolder(socketName, *_places);
    socketPath = found.path.isEmpty() ? QString() : socketPathBesideFolders(found.path, socketName);
    if (socketPath != _published && !found.problem.isEmpty()) {
      qWarning("link channel: %s", qPrintable(found.problem));
    }
  }
  if (socketPath != _published) {
    if (!publishChannel(_lock.get(), socketPath)) {
      qWarning("link channel: %s: cannot name the link channel (%s)",
               qPrintable(_dataFolder + QLatin1Char('/') + kLockName), qPrintable(errnoText(errno)));
    }
    _published = socketPath;
  }
  return socketPath;
}

}  // namespace app
