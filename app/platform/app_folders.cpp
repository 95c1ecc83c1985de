#include "platform/app_folders.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/atomic_file.h"
#include "platform/file_descriptor.h"

namespace app {

namespace {

// Renames the entry `name` of the folder `dirFd` to "<name>.<tag>-<UTC time>"
// (and a counter when that is taken), never replacing anything.
bool setAside(int dirFd, const QString& folder, const QString& name, const char* tag, QStringList& changes) {
  const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
  const QByteArray from = QFile::encodeName(name);
  for (int n = 1; n < 100; ++n) {
    QString aside = name + u'.' + QLatin1String(tag) + u'-' + stamp;
    if (n > 1) aside += u'-' + QString::number(n);
    if (::renameat2(dirFd, from.constData(), dirFd, QFile::encodeName(aside).constData(), RENAME_NOREPLACE) == 0) {
      changes << QStringLiteral("set %1 aside as %2").arg(QDir(folder).filePath(name), aside);
      return true;
    }
    if (errno != EEXIST) break;
  }
  changes << QStringLiteral("cannot set %1 aside").arg(QDir(folder).filePath(name));
  return false;
}

void makeOwnerOnly(int fd, const struct stat& info, const QString& path, QStringList& changes) {
  if ((info.st_mode & 0777) == 0700) return;
  if (::fchmod(fd, 0700) == 0) {
    changes << QStringLiteral("made %1 owner-only (mode was %2)").arg(path).arg(info.st_mode & 0777, 0, 8);
  }
}

// The folder `name` in `parentFd`, made when missing; see appDataFolder for
// what counts as the user's. An invalid descriptor when none can be had.
FileDescriptor openOwnFolder(int parentFd, const QString& parentPath, const QString& name, QStringList& changes) {
  const QByteArray native = QFile::encodeName(name);
  const QString path = parentPath + u'/' + name;
  const uid_t self = ::geteuid();
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat entry {};
    if (::fstatat(parentFd, native.constData(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return FileDescriptor();
      if (::mkdirat(parentFd, native.constData(), 0700) != 0 && errno != EEXIST) return FileDescriptor();
      continue;
    }
    const bool ownLink = S_ISLNK(entry.st_mode) && entry.st_uid == self;
    if (S_ISDIR(entry.st_mode) || ownLink) {
      FileDescriptor fd(
          ::openat(parentFd, native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (ownLink ? 0 : O_NOFOLLOW)));
      struct stat info {};
      if (fd.get() >= 0 && ::fstat(fd.get(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == self) {
        makeOwnerOnly(fd.get(), info, path, changes);
        return fd;
      }
    }
    if (!setAside(parentFd, parentPath, name, entry.st_uid == self ? "unusable" : "foreign", changes)) {
      return FileDescriptor();
    }
  }
  return FileDescriptor();
}

// Takes the write permission of others from the base's own folders inside
// the home folder, from `base` up.
void closeBaseToOthers(const QString& base, QStringList& changes) {
  const QString home = QDir::cleanPath(QDir::homePath());
  if (home.isEmpty() || home == u"/") return;
  const uid_t self = ::geteuid();
  for (QString folder = QDir::cleanPath(base); folder.startsWith(home + u'/'); folder = QFileInfo(folder).path()) {
    struct stat info {};
    const QByteArray native = QFile::encodeName(folder);
    if (::lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != self) continue;
    if ((info.st_mode & 022) == 0 || (info.st_mode & S_ISVTX) != 0) continue;
    if (::chmod(native.constData(), info.st_mode & 07755) == 0) {
      changes << QStringLiteral("made %1 unwritable for others (mode was %2)").arg(folder).arg(info.st_mode & 0777, 0, 8);
    }
  }
}

void mendEntries(int dirFd, const QString& folder, QStringList& changes) {
  QStringList names;
  if (DIR* dir = ::fdopendir(::dup(dirFd))) {
    while (const dirent* entry = ::readdir(dir)) {
      const QString name = QFile::decodeName(entry->d_name);
      if (name != u"." && name != u"..") names << name;
    }
    ::closedir(dir);
  }
  const uid_t self = ::geteuid();
  for (const QString& name : std::as_const(names)) {
    const QByteArray native = QFile::encodeName(name);
    struct stat info {};
    if (::fstatat(dirFd, native.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!isTrustedOwner(info.st_uid)) {
      if (!name.contains(QLatin1String(".foreign-"))) setAside(dirFd, folder, name, "foreign", changes);
      continue;
    }
    // No one else can change the folder by now, so the entry is still the
    // regular file just looked at.
    if (info.st_uid == self && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0 &&
        ::fchmodat(dirFd, native.constData(), info.st_mode & 0700, 0) == 0) {
      changes << QStringLiteral("made %1 owner-only (mode was %2)")
                     .arg(QDir(folder).filePath(name))
                     .arg(info.st_mode & 0777, 0, 8);
    }
  }
  removeStaleTemporaryFiles(folder);
}

QString prepareDataFolder(const QString& base, const QStringList& levels, QStringList& changes) {
  if (!makePrivateFolders(base)) return {};
  closeBaseToOthers(base, changes);
  FileDescriptor parent(::open(QFile::encodeName(base).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return {};
  QString path = QDir::cleanPath(base);
  for (const QString& level : levels) {
    FileDescriptor folder = openOwnFolder(parent.get(), path, level, changes);
    if (folder.get() < 0) return {};
    parent = std::move(folder);
    path += u'/' + level;
  }
  mendEntries(parent.get(), path, changes);
  return path;
}

void logChanges(const QStringList& changes) {
  for (const QString& change : changes) qWarning("data folder: %s", qPrintable(change));
}

}  // namespace

QString cleanFolderName(const QString& name) {
  QString cleaned = name;
  for (QChar& ch : cleaned) {
    if (QStringView(u"<>:\"/\\|?*").contains(ch)) ch = u'_';
  }
  while (!cleaned.isEmpty() && (cleaned.back().isSpace() || cleaned.back() == u'.')) cleaned.chop(1);
  return cleaned.left(255);
}

QString appDataFolder() {
  const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  if (base.isEmpty()) return {};
  QStringList levels;
  const QString company = cleanFolderName(QCoreApplication::organizationName());
  if (!company.isEmpty()) levels << company;
  QString product = cleanFolderName(QCoreApplication::applicationName());
  if (product.isEmpty()) {
    product = cleanFolderName(QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName());
  }
  if (!product.isEmpty()) levels << product;
  const QString path = QDir::cleanPath(base + u'/' + levels.join(u'/'));

  // Once a run, unless the folder has gone since.
  static std::mutex mutex;
  static QHash<QString, bool> prepared;
  std::lock_guard lock(mutex);
  if (prepared.value(path) && QFileInfo(path).isDir()) return path;
  QStringList changes;
  const QString folder = prepareDataFolder(base, levels, changes);
  logChanges(changes);
  prepared.insert(path, !folder.isEmpty());
  return folder;
}

QStringList mendDataFolder(const QString& folder) {
  QStringList changes;
  FileDescriptor fd(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || info.st_uid != ::geteuid()) {
    changes << QStringLiteral("%1 is not a folder of this user").arg(folder);
    return changes;
  }
  makeOwnerOnly(fd.get(), info, folder, changes);
  mendEntries(fd.get(), folder, changes);
  return changes;
}

QString documentsFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

}  // namespace app
