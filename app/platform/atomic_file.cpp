#include "platform/atomic_file.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/data_protector.h"
#include "platform/file_descriptor.h"
#include "platform/link_chain.h"
#include "platform/preference_store.h"
#include "platform/secure_store.h"

namespace app {

namespace {

StoreError systemError(const QString& what, const QString& path, int error) {
  return StoreError{QStringLiteral("%1 %2: %3 (errno %4)")
                        .arg(what, path, QString::fromLocal8Bit(std::strerror(error)))
                        .arg(error)};
}

// A file that is there but cannot be opened or read now (a mode, too many
// open files, an I/O error) may be read later; nothing is known about it.
StoreError unavailableError(const QString& what, const QString& path, int error) {
  StoreError failure = systemError(what, path, error);
  failure.unavailable = true;
  return failure;
}


}  // namespace

bool isTrustedOwner(uid_t owner) { return owner == ::geteuid() || owner == 0; }

namespace {

// Whether `path` is a symbolic link that this user (or root) made, which
// says where the user keeps the file.
bool isOwnLink(const QByteArray& nativePath) {
  struct stat link {};
  return ::lstat(nativePath.constData(), &link) == 0 && S_ISLNK(link.st_mode) && isTrustedOwner(link.st_uid);
}

}  // namespace

StoreResult<std::optional<QByteArray>> readWholeFile(const QString& path, qsizetype maxBytes, FileOwner owner) {
  const QByteArray nativePath = QFile::encodeName(path);
  const int noFollow = owner == FileOwner::thisUser ? O_NOFOLLOW : 0;
  // Without O_NONBLOCK a FIFO in the file's place would hold the open until
  // some writer came; a regular file reads the same either way.
  FileDescriptor fd(::open(nativePath.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | noFollow));
  if (fd.get() < 0 && errno == ELOOP && noFollow) {
    // A link of the user's own is followed (what it leads to must be a
    // file of this user like any other); anybody else's is refused.
    if (!isOwnLink(nativePath)) return StoreError{QStringLiteral("a symbolic link, not a file: %1").arg(path)};
    LinkChainEnd end = followLinkChain(path);
    switch (end.kind) {
      case LinkChainEnd::Kind::refused:
        // As another user's link: nothing is read through it.
        return StoreError{QStringLiteral("a symbolic link that is not followed: %1 (%2)").arg(path, end.problem)};
      case LinkChainEnd::Kind::nowhere:
        // One that leads nowhere now (a disk not mounted) is not a missing
        // file: nothing may be written in its place.
        return StoreError{QStringLiteral("cannot follow the link %1: %2").arg(path, end.problem), true};
      case LinkChainEnd::Kind::missing:
        // No file yet in a folder that is there.
        return std::optional<QByteArray>();
      case LinkChainEnd::Kind::found: break;
    }
    fd = FileDescriptor(::openat(end.folder.get(), end.name.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (fd.get() < 0 && errno == ENOENT) return std::optional<QByteArray>();
    if (fd.get() < 0) return unavailableError(QStringLiteral("cannot follow the link"), path, errno);
  }
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<QByteArray>();
    return unavailableError(QStringLiteral("cannot open"), path, errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return unavailableError(QStringLiteral("cannot inspect"), path, errno);
  if (!S_ISREG(info.st_mode)) return StoreError{QStringLiteral("not a regular file: %1").arg(path)};
  if (owner == FileOwner::thisUser) {
    if (!isTrustedOwner(info.st_uid)) return StoreError{QStringLiteral("not a file of this user: %1").arg(path)};
    if (info.st_uid == ::geteuid() && (info.st_mode & 077) != 0) ::fchmod(fd.get(), info.st_mode & 0700);
  }
  if (info.st_size > maxBytes) {
    return StoreError{QStringLiteral("file too large: %1 (%2 bytes)").arg(path).arg(info.st_size)};
  }
  QByteArray data;
  char buffer[16384];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return unavailableError(QStringLiteral("cannot read"), path, errno);
    }
    if (got == 0) break;
    if (data.size() + got > maxBytes) {
      return StoreError{QStringLiteral("file too large: %1").arg(path)};
    }
    data.append(buffer, got);
  }
  return std::optional<QByteArray>(std::move(data));
}

StoreStatus writeFileAtomically(const QString& path, QByteArrayView data, mode_t mode) {
  // The folder the file goes in, held open, and its name there. Through a
  // link of the user's own the file it leads to is written, and the link
  // stays; one that leads nowhere now is not replaced, and one another user
  // could turn is not written through.
  FileDescriptor folder;
  QByteArray name;
  QString written = path;
  if (isOwnLink(QFile::encodeName(path))) {
    LinkChainEnd end = followLinkChain(path);
    if (end.kind == LinkChainEnd::Kind::refused) {
      return StoreError{QStringLiteral("cannot write %1: a symbolic link that is not followed (%2)").arg(path, end.problem)};
    }
    if (end.kind == LinkChainEnd::Kind::nowhere) {
      return StoreError{QStringLiteral("cannot write %1: the link leads nowhere (%2)").arg(path, end.problem), true};
    }
    folder = std::move(end.folder);
    name = std::move(end.name);
    written = end.path;
  } else {
    const QFileInfo target(path);
    const QString folderPath = target.absolutePath();
    if (!makePrivateFolders(folderPath)) {
      return StoreError{QStringLiteral("cannot create folder %1").arg(folderPath)};
    }
    folder = FileDescriptor(::open(QFile::encodeName(folderPath).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return systemError(QStringLiteral("cannot open the folder of"), path, errno);
    name = QFile::encodeName(target.fileName());
  }
  // A fresh name each time, created exclusively so that no other file is
  // ever opened by mistake.
  QByteArray tempName;
  FileDescriptor fd(-1);
  for (int attempt = 0; attempt < 16 && fd.get() < 0; ++attempt) {
    tempName = name + ".tmp-" + QByteArray::number(::getpid()) + '-' +
               QByteArray::number(QRandomGenerator::system()->generate64(), 36);
    fd = FileDescriptor(::openat(folder.get(), tempName.constData(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0700));
    if (fd.get() < 0 && errno != EEXIST) break;
  }
  if (fd.get() < 0) return systemError(QStringLiteral("cannot create a file beside"), path, errno);
  const QString tempPath = QFileInfo(written).absolutePath() + u'/' + QFile::decodeName(tempName);
  auto fail = [&](const QString& what, int error) {
    fd.close();
    ::unlinkat(folder.get(), tempName.constData(), 0);
    return StoreStatus(systemError(what, tempPath, error));
  };
  // The umask may have taken bits away; the file gets exactly its mode.
  if (::fchmod(fd.get(), mode) != 0) return fail(QStringLiteral("cannot set the mode of"), errno);
  if (const int error = fd.writeAll(data); error != 0) return fail(QStringLiteral("cannot write"), error);
  if (::fsync(fd.get()) != 0) return fail(QStringLiteral("cannot flush"), errno);
  if (fd.close() != 0) {
    const int error = errno;
    ::unlinkat(folder.get(), tempName.constData(), 0);
    return systemError(QStringLiteral("cannot close"), tempPath, error);
  }
  if (::renameat(folder.get(), tempName.constData(), folder.get(), name.constData()) != 0) {
    const int error = errno;
    ::unlinkat(folder.get(), tempName.constData(), 0);
    return systemError(QStringLiteral("cannot replace"), path, error);
  }
  // The new name lasts once the folder's entries are on disk.
  FileDescriptor entries(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (entries.get() >= 0) ::fsync(entries.get());
  return Done{};
}

bool makePrivateFolders(const QString& folder) {
  const QString absolute = QDir::cleanPath(QDir(folder).absolutePath());
  if (QFileInfo(absolute).isDir()) return true;
  const QString parent = QFileInfo(absolute).path();
  if (parent != absolute && !makePrivateFolders(parent)) return false;
  if (::mkdir(QFile::encodeName(absolute).constData(), 0700) != 0 && errno != EEXIST) return false;
  return QFileInfo(absolute).isDir();
}

void syncFolder(const QString& folder) {
  FileDescriptor dir(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

StoreResult<QString> keepAside(const QString& path) {
  const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
  QString aside = path + QStringLiteral(".unreadable-") + stamp;
  for (int n = 2; QFileInfo::exists(aside); ++n) {
    aside = path + QStringLiteral(".unreadable-") + stamp + u'-' + QString::number(n);
  }
  if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(aside).constData()) != 0) {
    return systemError(QStringLiteral("cannot keep aside"), path, errno);
  }
  return aside;
}

StoreResult<QString> keepCopy(const QString& path, QStringView label, QByteArrayView data) {
  const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
  const QString base = path + u'.' + label.toString() + u'-' + stamp;
  QString copy = base;
  FileDescriptor fd(-1);
  for (int n = 2; n < 1000; ++n) {
    fd = FileDescriptor(
        ::open(QFile::encodeName(copy).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() >= 0 || errno != EEXIST) break;
    copy = base + u'-' + QString::number(n);
  }
  if (fd.get() < 0) return systemError(QStringLiteral("cannot create a copy of"), path, errno);
  const QByteArray nativeCopy = QFile::encodeName(copy);
  ::fchmod(fd.get(), 0600);  // whatever the umask
  int error = fd.writeAll(data);
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
  if (error == 0 && fd.close() != 0) error = errno;
  if (error != 0) {
    // A partial copy holds nothing worth keeping; the original is untouched.
    ::unlink(nativeCopy.constData());
    return systemError(QStringLiteral("cannot write the copy"), copy, error);
  }
  syncFolder(QFileInfo(path).absolutePath());
  return copy;
}

namespace {

// Whether `digits` is a process id in decimal, and that process has ended.
bool endedWriter(QStringView digits) {
  if (digits.isEmpty() || digits.size() > 10 || digits.front() == u'0') return false;
  for (QChar ch : digits) {
    if (ch < u'0' || ch > u'9') return false;
  }
  bool ok = false;
  const long pid = digits.toLong(&ok);
  if (!ok || pid <= 0 || pid > std::numeric_limits<pid_t>::max() || pid == ::getpid()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Whether `text` is what writeFileAtomically puts after the process id: a
// random number in base 36.
bool isWriterSuffix(QStringView text) {
  if (text.isEmpty() || text.size() > 13) return false;
  for (QChar ch : text) {
    if (!((ch >= u'0' && ch <= u'9') || (ch >= u'a' && ch <= u'z'))) return false;
  }
  return true;
}

}  // namespace

bool isStaleTemporaryName(QStringView name) {
  // The files the program writes in its data folder, each with the form of
  // the temporary name its writer gives it. Anything else under a similar
  // name may be the user's.
  static constexpr QStringView kAtomicWrites[] = {PreferenceStore::kFileName, FileSecureStore::kFileName};
  for (QStringView file : kAtomicWrites) {
    if (!name.startsWith(file) || !name.sliced(file.size()).startsWith(u".tmp-")) continue;
    const QStringView marker = name.sliced(file.size() + 5);
    const qsizetype dash = marker.indexOf(u'-');
    return dash > 0 && isWriterSuffix(marker.sliced(dash + 1)) && endedWriter(marker.first(dash));
  }
  const QStringView key = UserKeyProtector::kKeyFileName;
  if (name.startsWith(key) && name.sliced(key.size()).startsWith(u".new-")) {
    return endedWriter(name.sliced(key.size() + 5));
  }
  return false;
}

void removeStaleTemporaryFiles(const QString& folder) {
  const QDir dir(folder);
  const uid_t self = ::geteuid();
  for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
    if (!isStaleTemporaryName(name)) continue;
    const QByteArray path = QFile::encodeName(dir.filePath(name));
    struct stat info {};
    if (::lstat(path.constData(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == self) {
      ::unlink(path.constData());
    }
  }
}

std::unique_ptr<QFile> openPrivateAppendFile(const QString& path) {
  const QByteArray nativePath = QFile::encodeName(path);
  // Without O_NONBLOCK a pipe put in the file's place would hold the open
  // (and the program's start) until something reads it.
  FileDescriptor fd(
      ::open(nativePath.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) return nullptr;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return nullptr;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return nullptr;
  if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), info.st_mode & 0700) != 0) return nullptr;
  auto file = std::make_unique<QFile>(path);
  if (!file->open(fd.get(), QIODevice::WriteOnly | QIODevice::Append, QFileDevice::AutoCloseHandle)) return nullptr;
  fd.release();
  return file;
}

}  // namespace app
