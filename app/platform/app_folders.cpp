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
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/app_info.h"
#include "platform/atomic_file.h"
#include "platform/file_descriptor.h"

namespace app {

namespace {

// "user NAME (uid N)", or "uid N" for an id without an account.
QString describeUser(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name) {
    return QStringLiteral("user %1 (uid %2)").arg(QString::fromLocal8Bit(found->pw_name)).arg(uid);
  }
  return QStringLiteral("uid %1").arg(uid);
}

// The base data folder and the program's levels below it.
struct DataFolderPlace {
  QString base;
  QStringList levels;
  QString path() const { return QDir::cleanPath(base + u'/' + levels.join(u'/')); }
};

DataFolderPlace dataFolderPlace() {
  DataFolderPlace place;
  place.base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  if (place.base.isEmpty()) return place;
  const QString company = cleanFolderName(QCoreApplication::organizationName());
  if (!company.isEmpty()) place.levels << company;
  QString product = cleanFolderName(QCoreApplication::applicationName());
  if (product.isEmpty()) {
    product = cleanFolderName(QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName());
  }
  if (!product.isEmpty()) place.levels << product;
  return place;
}

// See dataFolderRefusal. Looks only; a place that cannot be looked at for
// other reasons is left to the repair, which fails on its own there.
QString refusalFor(const DataFolderPlace& place) {
  if (place.base.isEmpty()) return {};
  const uid_t self = ::geteuid();
  const QString folder = place.path();
  auto refuse = [&](const QString& reason) {
    return QStringLiteral("%1 does not start as %2 on the data folder %3: %4")
        .arg(applicationName(), describeUser(self), folder, reason);
  };
  auto named = [&](const QString& entry) { return entry == folder ? QStringLiteral("it") : entry; };
  auto belongs = [&](const QString& entry, uid_t owner) {
    return refuse(QStringLiteral("%1 belongs to %2").arg(named(entry), describeUser(owner)));
  };
  // The folder the levels are (or would be) made in: the base, or the
  // nearest folder above it that exists (or that this user may look at);
  // then the levels that exist.
  struct Seen {
    QString path;
    uid_t owner;
    bool level;
  };
  std::vector<Seen> seen;
  struct stat info {};
  const QString base = QDir::cleanPath(place.base);
  QString above = base;
  while (::stat(QFile::encodeName(above).constData(), &info) != 0) {
    if (errno != ENOENT && errno != EACCES) return {};
    const QString up = QFileInfo(above).path();
    if (up == above) return {};
    above = up;
  }
  seen.push_back({above, info.st_uid, false});
  bool toBeMade = above != base;
  if (!toBeMade) {
    QString path = above;
    for (const QString& level : place.levels) {
      path += u'/' + level;
      if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        if (errno != ENOENT) return {};
        toBeMade = true;
        break;
      }
      // A link of this user's own at a level is the user's choice of where
      // the folder is: what it leads to counts, and it is never set aside.
      if (S_ISLNK(info.st_mode) && info.st_uid == self) {
        struct stat target {};
        if (::stat(QFile::encodeName(path).constData(), &target) != 0) {
          return refuse(QStringLiteral("%1 is a link that leads nowhere (%2)")
                            .arg(named(path), QString::fromLocal8Bit(std::strerror(errno))));
        }
        if (!S_ISDIR(target.st_mode)) {
          return refuse(QStringLiteral("%1 is a link to something that is not a folder").arg(named(path)));
        }
        if (target.st_uid != self) return belongs(path, target.st_uid);
      }
      seen.push_back({path, info.st_uid, true});
      // Another user's entry in this user's place was planted there: the
      // repair sets it aside and makes the level anew.
      if (self != 0 && info.st_uid != self && info.st_uid != 0) break;
    }
  }
  // The deepest entry that is not this run's to use is named.
  for (auto entry = seen.rbegin(); entry != seen.rend(); ++entry) {
    const bool refused = self == 0        ? entry->owner != 0
                         : entry->level ? entry->owner == 0
                                        : !isTrustedOwner(entry->owner);
    if (refused) return belongs(entry->path, entry->owner);
  }
  // Root's folder that this user may not make the rest in (one that root
  // left behind, closed) is root's to mend.
  const Seen& deepest = seen.back();
  if (toBeMade && self != 0 && deepest.owner != self &&
      ::faccessat(AT_FDCWD, QFile::encodeName(deepest.path).constData(), W_OK | X_OK, AT_EACCESS) != 0) {
    return belongs(deepest.path, deepest.owner);
  }
  return {};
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
      if (ownLink) {
        // The user's own link says where the user wants the folder; what it
        // leads to stays as it is (dataFolderRefusal names it).
        changes << QStringLiteral("%1 is a link that leads to no folder of this user; left as it is").arg(path);
        return FileDescriptor();
      }
    }
    // Only what another user put in the place of this user's level is set
    // aside; nothing of root's is moved by a user, and root moves nothing
    // of anybody's (dataFolderRefusal stops such a start first).
    if (entry.st_uid != self && (entry.st_uid == 0 || self == 0)) {
      changes << QStringLiteral("%1 belongs to %2; left as it is").arg(path, describeUser(entry.st_uid));
      return FileDescriptor();
    }
    if (!setEntryAside(parentFd, parentPath, name, entry.st_uid == self ? "unusable" : "foreign", changes)) {
      return FileDescriptor();
    }
  }
  return FileDescriptor();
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
      if (!name.contains(QLatin1String(".foreign-"))) setEntryAside(dirFd, folder, name, "foreign", changes);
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
  // Folders made here are 0700; those that exist keep their modes, which
  // are the user's choice.
  if (!makePrivateFolders(base)) return {};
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

bool setEntryAside(int dirFd, const QString& folder, const QString& name, const char* tag, QStringList& changes) {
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

QString dataFolderRefusal() { return refusalFor(dataFolderPlace()); }

QString appDataFolder() {
  const DataFolderPlace place = dataFolderPlace();
  if (place.base.isEmpty()) return {};
  const QString path = place.path();

  // Once a run, unless the folder has gone since.
  static std::mutex mutex;
  static QHash<QString, bool> prepared;
  std::lock_guard lock(mutex);
  if (prepared.value(path) && QFileInfo(path).isDir()) return path;
  if (const QString refusal = refusalFor(place); !refusal.isEmpty()) {
    if (!prepared.contains(path)) logChanges({refusal});
    prepared.insert(path, false);
    return {};
  }
  QStringList changes;
  const QString folder = prepareDataFolder(place.base, place.levels, changes);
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
