/*
 * Opens the engine's shared library with dlopen, resolves its symbols by name, and caches the
 * engine's version string. A process-wide mutex guards the override path and the cached version,
 * and setting a new path clears the cache so the next version query loads from that path. Loading
 * tries the override path first, then the file beside the executable, then the bare library name
 * left to the dynamic loader's search.
 */
#include "ffi/library_loader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>

#include <dlfcn.h>

#include <mutex>

namespace app {

namespace {

std::mutex& loaderMutex() {
  static std::mutex mutex;
  return mutex;
}

QString& overridePath() {
  static QString path;
  return path;
}

std::optional<QString>& cachedVersion() {
  static std::optional<QString> version;
  return version;
}

}  // namespace

// The handle's reference is released, but RTLD_NODELETE keeps the code mapped, so pointers already
// bound from it stay callable.
EngineLibrary::~EngineLibrary() {
  if (_handle) dlclose(_handle);
}

Result<std::shared_ptr<EngineLibrary>> EngineLibrary::open(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  // Clears any earlier error so that the dlerror after a failed dlopen reports this call.
  dlerror();
  // The library stays mapped for the rest of the process once opened: the
  // engine keeps process-wide state (its log sink, the DNS cache, OpenSSL
  // method tables) that unloading and loading again would lose or leak.
  void* handle = dlopen(native.constData(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* reason = dlerror();
    return Failure{Exception(QStringLiteral("Failed to load dynamic library '%1': %2")
                                 .arg(path, QString::fromLocal8Bit(reason ? reason : "unknown error")))};
  }
  return Success<std::shared_ptr<EngineLibrary>>{
      std::shared_ptr<EngineLibrary>(new EngineLibrary(handle, path))};
}

void* EngineLibrary::lookup(const char* name) const { return dlsym(_handle, name); }

void setEngineLibraryPath(const QString& path) {
  std::lock_guard lock(loaderMutex());
  overridePath() = path;
  cachedVersion().reset();
}

Result<std::shared_ptr<EngineLibrary>> loadVarnelLibrary() {
  QString chosen;
  {
    // The path is copied under the lock and the lock is dropped before dlopen, so loading never
    // runs while holding it.
    std::lock_guard lock(loaderMutex());
    chosen = overridePath();
  }
  if (!chosen.isEmpty()) return EngineLibrary::open(chosen);
  if (QCoreApplication::instance()) {
    const QString beside =
        QDir(QCoreApplication::applicationDirPath()).filePath(QString::fromLatin1(kEngineLibraryName));
    if (QFileInfo::exists(beside)) return EngineLibrary::open(beside);
  }
  return EngineLibrary::open(QString::fromLatin1(kEngineLibraryName));
}

std::optional<QString> getLibraryVersion() {
  {
    std::lock_guard lock(loaderMutex());
    // Failures are not cached: each early nullopt below returns before the store, so the next call
    // tries again.
    if (cachedVersion()) return cachedVersion();
  }
  auto library = loadVarnelLibrary();
  const auto* opened = library.asSuccess();
  if (!opened) return std::nullopt;
  using VersionFn = const char* (*)();
  auto version = reinterpret_cast<VersionFn>(opened->value->lookup("varnel_version"));
  if (!version) return std::nullopt;
  const char* text = version();
  if (!text) return std::nullopt;
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString decoded = decoder(QByteArrayView(text));
  // Text that is not valid UTF-8 gives nullopt rather than a lossy string.
  if (decoder.hasError()) return std::nullopt;
  std::lock_guard lock(loaderMutex());
  cachedVersion() = decoded;
  return decoded;
}

}  // namespace app
