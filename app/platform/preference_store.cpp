#include "platform/preference_store.h"

#include <QDir>

#include "platform/app_folders.h"
#include "platform/atomic_file.h"

namespace app {

namespace {

// Far beyond anything the program stores (a 100-entry history is a few
// tens of kilobytes); a bigger file is not read into memory.
constexpr qsizetype kMaxFileBytes = 64 * 1024 * 1024;

QString storedKey(QStringView key) { return PreferenceStore::kKeyPrefix.toString() + key.toString(); }

}  // namespace

PreferenceStore::PreferenceStore(QString filePath) : _filePath(std::move(filePath)) {}

PreferenceStore& PreferenceStore::shared() {
  static PreferenceStore store([] {
    const QString folder = appDataFolder();
    return folder.isEmpty() ? QString() : folder + u'/' + kFileName.toString();
  }());
  return store;
}

void PreferenceStore::ensureLoaded() {
  if (_loaded) return;
  _loaded = true;
  _root = json::Object();
  if (_filePath.isEmpty()) return;
  StoreResult<std::optional<QByteArray>> content = readWholeFile(_filePath, kMaxFileBytes, FileOwner::thisUser);
  std::optional<json::Value> parsed;
  if (content.ok()) {
    if (!content.value() || content.value()->trimmed().isEmpty()) return;
    parsed = json::parseUtf8(*content.value());
    if (parsed && parsed->isObject()) {
      _root = parsed->toObject();
      return;
    }
  }
  // Not readable, not JSON or not an object: the program starts with
  // defaults, and the file is kept aside first, since the next write would
  // replace it.
  const QString reason = !content.ok() ? content.error()
                         : parsed      ? QStringLiteral("not a JSON object")
                                       : QStringLiteral("not JSON");
  StoreResult<QString> aside = keepAside(_filePath);
  qWarning("preferences: %s: %s; %s", qPrintable(_filePath), qPrintable(reason),
           aside.ok() ? qPrintable(QStringLiteral("kept as ") + aside.value()) : qPrintable(aside.error()));
}

const json::Value* PreferenceStore::lookup(QStringView key) {
  ensureLoaded();
  return _root.find(storedKey(key));
}

std::optional<QString> PreferenceStore::getString(QStringView key) {
  const json::Value* value = lookup(key);
  if (!value || !value->isString()) return std::nullopt;
  return value->toString();
}

std::optional<bool> PreferenceStore::getBool(QStringView key) {
  const json::Value* value = lookup(key);
  if (!value || !value->isBool()) return std::nullopt;
  return value->toBool();
}

std::optional<long long> PreferenceStore::getInt(QStringView key) {
  const json::Value* value = lookup(key);
  if (!value || !value->isInteger()) return std::nullopt;
  return value->toInteger();
}

std::optional<double> PreferenceStore::getDouble(QStringView key) {
  const json::Value* value = lookup(key);
  if (!value || !value->isNumber()) return std::nullopt;
  return value->toDouble();
}

std::optional<QStringList> PreferenceStore::getStringList(QStringView key) {
  const json::Value* value = lookup(key);
  if (!value) return std::nullopt;
  return value->toStringList();
}

bool PreferenceStore::contains(QStringView key) { return lookup(key) != nullptr; }

QStringList PreferenceStore::keys() {
  ensureLoaded();
  QStringList visible;
  for (const auto& [key, value] : _root) {
    if (key.startsWith(kKeyPrefix)) visible.append(key.mid(kKeyPrefix.size()));
  }
  return visible;
}

StoreStatus PreferenceStore::setString(QStringView key, const QString& value) {
  return set(key, json::Value(value));
}

StoreStatus PreferenceStore::setBool(QStringView key, bool value) { return set(key, json::Value(value)); }

StoreStatus PreferenceStore::setInt(QStringView key, long long value) {
  return set(key, json::Value(value));
}

StoreStatus PreferenceStore::setStringList(QStringView key, const QStringList& value) {
  return set(key, json::Value::fromStringList(value));
}

StoreStatus PreferenceStore::setValues(const QList<QPair<QString, json::Value>>& entries) {
  if (entries.isEmpty()) return {};
  ensureLoaded();
  for (const auto& [key, value] : entries) _root.insert(storedKey(key), value);
  return save();
}

StoreStatus PreferenceStore::remove(QStringView key) {
  ensureLoaded();
  _root.remove(storedKey(key));
  return save();
}

StoreStatus PreferenceStore::set(QStringView key, json::Value value) {
  ensureLoaded();
  _root.insert(storedKey(key), std::move(value));
  return save();
}

StoreStatus PreferenceStore::save() {
  if (_filePath.isEmpty()) return StoreError{QStringLiteral("no application-data folder for the preferences")};
  return writeFileAtomically(_filePath, json::encodeUtf8(json::Value(_root)), 0600);
}

}  // namespace app
