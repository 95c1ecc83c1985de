#include "platform/secure_store.h"

#include <QThread>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/app_folders.h"
#include "platform/atomic_file.h"
#include "platform/data_protector.h"
#include "platform/link_chain.h"

namespace app {

namespace {

constexpr int kWriteAttempts = 3;
constexpr int kWritePauseMs = 20;

QStringView secretName(ProfileSecret secret) {
  switch (secret) {
    case ProfileSecret::Password: return u"password";
    case ProfileSecret::KeyPem: return u"keyPem";
    case ProfileSecret::CertPem: return u"certPem";
    case ProfileSecret::ProxyUsername: return u"proxyUsername";
    case ProfileSecret::ProxyPassword: return u"proxyPassword";
  }
  return u"password";
}

bool deletes(const std::optional<QString>& value) { return !value || value->isEmpty(); }

}  // namespace

QString profileSecretKey(const QString& name, ProfileSecret secret) {
  return QStringLiteral("profile_") + name + u'_' + secretName(secret).toString();
}

QString occurrenceSecretKey(const QString& name, int occurrence, ProfileSecret secret) {
  // '_' and ':' are encoded too, so that the parts of the key stay apart.
  const QByteArray encoded = name.toUtf8().toPercentEncoding(QByteArray(), QByteArrayLiteral("_:"));
  return QStringLiteral("profile#") + QString::number(occurrence) + u':' + QString::fromLatin1(encoded) + u'_' +
         secretName(secret).toString();
}

// ---- SecureStore

SecureStore::Reads SecureStore::readInOrder(const QStringList& keys) {
  Reads reads;
  reads.values.reserve(static_cast<std::size_t>(keys.size()));
  for (const QString& key : keys) {
    StoreResult<std::optional<QString>> value = read(key);
    if (!value.ok()) {
      reads.failure = value.failure();
      break;
    }
    reads.values.push_back(value.value());
  }
  return reads;
}

SecureStore::Writes SecureStore::writeInOrder(const Entries& entries) {
  Writes writes;
  for (const auto& [key, value] : entries) {
    const StoreStatus written = write(key, value);
    if (!written.ok()) {
      writes.failure = written.failure();
      break;
    }
    ++writes.done;
  }
  return writes;
}

// ---- FileSecureStore

FileSecureStore::FileSecureStore(QString folder, std::shared_ptr<DataProtector> protector)
    : _folder(std::move(folder)), _filePath(_folder + u'/' + kFileName.toString()), _protector(std::move(protector)) {}

FileSecureStore::~FileSecureStore() = default;

FileSecureStore& FileSecureStore::shared() {
  static FileSecureStore store = [] {
    // Without a folder every operation fails rather than touching "/".
    const QString folder = appDataFolder();
    const QString keyFile = folder.isEmpty() ? QString() : folder + u'/' + UserKeyProtector::kKeyFileName.toString();
    return FileSecureStore(folder, std::make_shared<UserKeyProtector>(keyFile));
  }();
  return store;
}

StoreResult<json::Object> FileSecureStore::load() {
  if (_folder.isEmpty()) return StoreError{QStringLiteral("no application-data folder for the secure store")};
  StoreResult<std::optional<QByteArray>> content = readWholeFile(_filePath, kMaxFileBytes, FileOwner::thisUser);
  // The run goes on without the secrets; the log says why once.
  const auto unavailable = [this](QString message) -> StoreResult<json::Object> {
    if (_loggedUnavailable != message) {
      qWarning("secure store: %s", qPrintable(message));
      _loggedUnavailable = message;
    }
    return StoreError{std::move(message), true};
  };
  QString reason;
  if (!content.ok()) {
    // A file that cannot be read (a permission problem, a folder in its
    // place) is not corrupt: it is reported and left where it is.
    return unavailable(QStringLiteral("secure store %1 cannot be read, and is left as it is: %2")
                           .arg(_filePath, content.error()));
  } else if (!content.value() || content.value()->isEmpty()) {
    // Missing, or vanished while being opened, or an empty file, which holds
    // nothing to lose.
    _loggedUnavailable.reset();
    return json::Object();
  } else if (StoreResult<QByteArray> plain = _protector->unprotect(*content.value()); !plain.ok()) {
    // A key that cannot be read now says nothing about the store: both stay
    // where they are, and a later operation (the next start) opens it.
    if (plain.unavailable()) {
      return unavailable(QStringLiteral("secure store %1 cannot be opened now, and is left as it is: %2")
                             .arg(_filePath, plain.error()));
    }
    reason = QStringLiteral("cannot unprotect: ") + plain.error();
  } else {
    // Each entry keeps its text, so a write changes only what it writes.
    json::ParseDetails details;
    details.keepSourceText = true;
    json::ParseError error;
    std::optional<json::Value> parsed = json::parseUtf8(plain.value(), &error, &details);
    if (!parsed) {
      reason = QStringLiteral("not JSON: ") + error.message;
    } else if (!parsed->isObject()) {
      reason = QStringLiteral("not a JSON object");
    } else {
      _loggedUnavailable.reset();
      return parsed->toObject();
    }
  }
  _loggedUnavailable.reset();
  // Kept aside, not deleted: the secrets may still be recovered (a key file
  // restored from a backup), and the store goes on empty.
  if (!QFile::exists(_filePath)) return json::Object();
  StoreResult<QString> aside = keepAside(_filePath);
  const QString message = QStringLiteral("secure store %1 unreadable (%2); %3")
                              .arg(_filePath, reason,
                                   aside.ok() ? QStringLiteral("kept as ") + aside.value() : aside.error());
  qWarning("secure store: %s", qPrintable(message));
  return StoreError{message};
}

StoreStatus FileSecureStore::store(const json::Object& object) {
  if (_folder.isEmpty()) return StoreError{QStringLiteral("no application-data folder for the secure store")};
  StoreResult<QByteArray> sealed = _protector->protect(json::encodeUtf8(object));
  if (!sealed.ok()) {
    return StoreError{QStringLiteral("cannot protect the secure store: ") + sealed.error(), sealed.unavailable()};
  }
  StoreStatus written;
  for (int attempt = 1; attempt <= kWriteAttempts; ++attempt) {
    written = writeFileAtomically(_filePath, sealed.value(), 0600);
    if (written.ok()) break;
    if (attempt < kWriteAttempts) QThread::msleep(kWritePauseMs);
  }
  return written;
}

StoreResult<std::optional<QString>> FileSecureStore::read(const QString& key) {
  std::lock_guard lock(_mutex);
  StoreResult<json::Object> object = load();
  if (!object.ok()) return object.failure();
  const json::Value* value = object.value().find(key);
  if (!value || !value->isString()) return std::optional<QString>();
  return std::optional<QString>(value->toString());
}

StoreStatus FileSecureStore::write(const QString& key, const std::optional<QString>& value) {
  std::lock_guard lock(_mutex);
  StoreResult<json::Object> loaded = load();
  if (!loaded.ok()) return loaded.failure();
  json::Object object = std::move(loaded).value();
  if (deletes(value)) {
    if (!object.remove(key)) return Done{};
  } else {
    const json::Value* existing = object.find(key);
    if (existing && existing->isString() && existing->toString() == *value) return Done{};
    object.insert(key, json::Value(*value));
  }
  return store(object);
}

StoreStatus FileSecureStore::remove(const QString& key) { return write(key, std::nullopt); }

SecureStore::Reads FileSecureStore::readInOrder(const QStringList& keys) {
  if (keys.isEmpty()) return {};
  std::lock_guard lock(_mutex);
  StoreResult<json::Object> object = load();
  if (!object.ok()) return Reads{{}, object.failure()};
  Reads reads;
  reads.values.reserve(static_cast<std::size_t>(keys.size()));
  for (const QString& key : keys) {
    const json::Value* value = object.value().find(key);
    reads.values.push_back(value && value->isString() ? std::optional<QString>(value->toString()) : std::nullopt);
  }
  return reads;
}

SecureStore::Writes FileSecureStore::writeInOrder(const Entries& entries) {
  if (entries.empty()) return {};
  std::lock_guard lock(_mutex);
  StoreResult<json::Object> loaded = load();
  if (!loaded.ok()) return Writes{0, loaded.failure()};
  json::Object object = std::move(loaded).value();
  bool changed = false;
  for (const auto& [key, value] : entries) {
    if (deletes(value)) {
      changed = object.remove(key) || changed;
      continue;
    }
    const json::Value* existing = object.find(key);
    if (existing && existing->isString() && existing->toString() == *value) continue;
    object.insert(key, json::Value(*value));
    changed = true;
  }
  if (changed) {
    if (const StoreStatus stored = store(object); !stored.ok()) return Writes{0, stored.failure()};
  }
  return Writes{entries.size(), std::nullopt};
}

StoreStatus FileSecureStore::removeAll() {
  std::lock_guard lock(_mutex);
  if (_folder.isEmpty()) return StoreError{QStringLiteral("no application-data folder for the secure store")};
  // Copies kept aside as unreadable may still open with the key (that is
  // why they are kept), and so do temporary files a killed write left
  // behind; they all go with the store. No write of this store is under way
  // while the lock is held.
  const QDir folder(_folder);
  QStringList failed;
  for (const QString& copy :
       folder.entryList({kFileName.toString() + QStringLiteral(".unreadable-*"), kFileName.toString() + QStringLiteral(".tmp-*")},
                        QDir::Files | QDir::Hidden | QDir::System)) {
    if (!QFile::remove(folder.filePath(copy))) failed << folder.filePath(copy);
  }
  removeStaleTemporaryFiles(_folder);
  // Behind a link of the user's own the store is the file it leads to,
  // which goes with the link; through one that another user could turn,
  // nothing is deleted but the link.
  struct stat link {};
  const QByteArray nativePath = QFile::encodeName(_filePath);
  if (::lstat(nativePath.constData(), &link) == 0 && S_ISLNK(link.st_mode) && isTrustedOwner(link.st_uid)) {
    const LinkChainEnd end = followLinkChain(_filePath);
    if (end.kind == LinkChainEnd::Kind::found && ::unlinkat(end.folder.get(), end.name.constData(), 0) != 0 &&
        errno != ENOENT) {
      failed << end.path;
    }
  }
  if (QFileInfo(_filePath).isSymLink() || QFile::exists(_filePath)) {
    if (!QFile::remove(_filePath)) failed.prepend(_filePath);
  }
  if (!failed.isEmpty()) {
    return StoreError{QStringLiteral("cannot delete the secure store %1").arg(failed.join(QStringLiteral(", ")))};
  }
  return Done{};
}

StoreResult<QStringList> FileSecureStore::keys() {
  std::lock_guard lock(_mutex);
  StoreResult<json::Object> object = load();
  if (!object.ok()) return object.failure();
  QStringList keys;
  for (const auto& [key, value] : object.value()) {
    if (value.isString()) keys.append(key);
  }
  return keys;
}

// ---- MemorySecureStore

StoreResult<std::optional<QString>> MemorySecureStore::read(const QString& key) {
  if (failReads) return StoreError{*failReads};
  const json::Value* value = _values.find(key);
  if (!value) return std::optional<QString>();
  return std::optional<QString>(value->toString());
}

StoreStatus MemorySecureStore::write(const QString& key, const std::optional<QString>& value) {
  if (failWrites) return StoreError{*failWrites};
  if (deletes(value)) return remove(key);
  _values.insert(key, json::Value(*value));
  ++changes;
  return Done{};
}

StoreStatus MemorySecureStore::remove(const QString& key) {
  if (failWrites) return StoreError{*failWrites};
  if (_values.remove(key)) ++changes;
  return Done{};
}

StoreStatus MemorySecureStore::removeAll() {
  if (failWrites) return StoreError{*failWrites};
  if (!_values.isEmpty()) ++changes;
  _values = json::Object();
  return Done{};
}

StoreResult<QStringList> MemorySecureStore::keys() {
  if (failReads) return StoreError{*failReads};
  return _values.keys();
}

}  // namespace app
