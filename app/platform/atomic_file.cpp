#include "platform/atomic_file.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace app {

namespace {

StoreError systemError(const QString& what, const QString& path, int error) {
  return StoreError{QStringLiteral("%1 %2: %3 (errno %4)")
                        .arg(what, path, QString::fromLocal8Bit(std::strerror(error)))
                        .arg(error)};
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : _fd(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      close();
      _fd = other._fd;
      other._fd = -1;
    }
    return *this;
  }
  ~FileDescriptor() { close(); }
  int get() const { return _fd; }
  // The close result matters after writing: it can report a failed flush.
  int close() {
    int result = 0;
    if (_fd >= 0) result = ::close(_fd);
    _fd = -1;
    return result;
  }

 private:
  int _fd;
};

}  // namespace

StoreResult<std::optional<QByteArray>> readWholeFile(const QString& path, qsizetype maxBytes) {
  const QByteArray nativePath = QFile::encodeName(path);
  FileDescriptor fd(::open(nativePath.constData(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<QByteArray>();
    return systemError(QStringLiteral("cannot open"), path, errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return systemError(QStringLiteral("cannot inspect"), path, errno);
  if (!S_ISREG(info.st_mode)) return StoreError{QStringLiteral("not a regular file: %1").arg(path)};
  if (info.st_size > maxBytes) {
    return StoreError{QStringLiteral("file too large: %1 (%2 bytes)").arg(path).arg(info.st_size)};
  }
  QByteArray data;
  char buffer[16384];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return systemError(QStringLiteral("cannot read"), path, errno);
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
  const QFileInfo target(path);
  const QString folder = target.absolutePath();
  if (!QDir().mkpath(folder)) {
    return StoreError{QStringLiteral("cannot create folder %1").arg(folder)};
  }
  // A fresh name each time, created exclusively so that no other file is
  // ever opened by mistake; the mode goes through the umask as usual.
  QByteArray tempPath;
  FileDescriptor fd(-1);
  for (int attempt = 0; attempt < 16 && fd.get() < 0; ++attempt) {
    tempPath = QFile::encodeName(target.absoluteFilePath()) + ".tmp-" +
               QByteArray::number(QRandomGenerator::system()->generate64(), 36);
    fd = FileDescriptor(::open(tempPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() < 0 && errno != EEXIST) break;
  }
  if (fd.get() < 0) return systemError(QStringLiteral("cannot create a file beside"), path, errno);
  const QString tempName = QFile::decodeName(tempPath);
  auto fail = [&](const QString& what) {
    const int error = errno;
    fd.close();
    ::unlink(tempPath.constData());
    return StoreStatus(systemError(what, tempName, error));
  };
  const char* cursor = data.data();
  qsizetype left = data.size();
  while (left > 0) {
    const ssize_t written = ::write(fd.get(), cursor, static_cast<size_t>(left));
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(QStringLiteral("cannot write"));
    }
    cursor += written;
    left -= written;
  }
  if (::fsync(fd.get()) != 0) return fail(QStringLiteral("cannot flush"));
  if (fd.close() != 0) {
    const int error = errno;
    ::unlink(tempPath.constData());
    return systemError(QStringLiteral("cannot close"), tempName, error);
  }
  if (::rename(tempPath.constData(), QFile::encodeName(target.absoluteFilePath()).constData()) != 0) {
    const int error = errno;
    ::unlink(tempPath.constData());
    return systemError(QStringLiteral("cannot replace"), path, error);
  }
  // The rename itself lasts only once the folder's entry is on disk.
  FileDescriptor dir(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return Done{};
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

}  // namespace app
