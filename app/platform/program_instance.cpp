#include "platform/program_instance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "core/app_info.h"
#include "platform/app_folders.h"

namespace app {

namespace {

QString errnoText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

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
      LinkChannel::Delivery sent =
          launchLink.isEmpty() ? LinkChannel::deliverShowRequest(published.path, deadline, _limits.handOverWait)
                               : LinkChannel::deliver(launchLink, published.path, deadline, _limits.handOverWait);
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
