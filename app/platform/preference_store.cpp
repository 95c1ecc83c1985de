#include "platform/preference_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/app_folders.h"
#include "platform/atomic_file.h"

namespace app {

// The one thread that writes the file for setValues, and the hand-over
// between it and the writes made at once. At most one write is under way at
// a time, and queued content is always newer than what is being written, so
// the file never goes back to older content.
struct PreferenceStore::Writer {
  QString path;
  FileWriter write;

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<QByteArray> queued;  // the latest content not yet being written
  bool busy = false;                 // a write is under way
  bool stopping = false;
  bool finished = false;  // the thread has ended
  std::optional<QString> unreported;  // why the last background write failed
  std::thread thread;

  static void run(const std::shared_ptr<Writer>& self) {
    std::unique_lock lock(self->mutex);
    while (true) {
      self->changed.wait(lock, [&] { return self->stopping || (self->queued && !self->busy); });
      if (self->queued && !self->busy) {
        const QByteArray content = std::move(*self->queued);
        self->queued.reset();
        self->busy = true;
        lock.unlock();
        const StoreStatus status = self->write(self->path, content);
        lock.lock();
        self->finishWrite(status);
        continue;
      }
      break;  // stopping, with nothing left to write
    }
    self->finished = true;
    self->changed.notify_all();
  }

  // Under the lock.
  void finishWrite(const StoreStatus& status) {
    busy = false;
    // A later write that went through leaves the file current: an earlier
    // failure no longer matters.
    if (status.ok()) {
      unreported.reset();
    } else {
      unreported = status.error();
    }
    changed.notify_all();
  }

  StoreStatus writeNow(const QByteArray& content) {
    std::unique_lock lock(mutex);
    // What is queued is older than this content, which holds all of it.
    queued.reset();
    changed.wait(lock, [&] { return !busy; });
    busy = true;
    lock.unlock();
    const StoreStatus status = write(path, content);
    lock.lock();
    busy = false;
    if (status.ok()) unreported.reset();
    changed.notify_all();
    return status;
  }

  StoreStatus enqueue(QByteArray content, const std::shared_ptr<Writer>& self) {
    std::lock_guard lock(mutex);
    queued = std::move(content);
    if (!thread.joinable()) thread = std::thread([self] { run(self); });
    changed.notify_all();
    return takeUnreported();
  }

  // Under the lock.
  StoreStatus takeUnreported() {
    if (!unreported) return Done{};
    StoreError error{std::move(*unreported)};
    unreported.reset();
    return error;
  }
};

namespace {

// Far beyond anything the program stores (a 100-entry history is a few
// tens of kilobytes); a bigger file is not read into memory.
constexpr qsizetype kMaxFileBytes = 64 * 1024 * 1024;

QString storedKey(QStringView key) { return PreferenceStore::kKeyPrefix.toString() + key.toString(); }

}  // namespace

PreferenceStore::PreferenceStore(QString filePath, FileWriter writer)
    : _filePath(std::move(filePath)), _writer(std::make_shared<Writer>()) {
  _writer->path = _filePath;
  _writer->write = writer ? std::move(writer) : [](const QString& path, QByteArrayView content) {
    return writeFileAtomically(path, content, 0600);
  };
}

PreferenceStore::~PreferenceStore() {
  (void)flush();
  std::unique_lock lock(_writer->mutex);
  _writer->stopping = true;
  _writer->changed.notify_all();
  if (!_writer->thread.joinable()) return;
  // A write that hangs on the disk keeps the thread, which holds its own
  // reference to the writer; the store goes regardless.
  const bool ended = _writer->changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return _writer->finished; });
  std::thread thread = std::move(_writer->thread);
  lock.unlock();
  if (ended) {
    thread.join();
  } else {
    thread.detach();
  }
}

namespace {

void flushSharedStore() { (void)PreferenceStore::shared().flush(); }

}  // namespace

PreferenceStore& PreferenceStore::shared() {
  static PreferenceStore store([] {
    // The file is current when the application ends, before the program's
    // other statics go.
    qAddPostRoutine(flushSharedStore);
    const QString folder = appDataFolder();
    return folder.isEmpty() ? QString() : folder + u'/' + kFileName.toString();
  }());
  return store;
}

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the JSON text of a file's content starts and ends: only white space
// may stand around it, and byte-order marks before it, as the file's first
// bytes or after white space or another mark; what stands before it is kept
// as read, every mark with it.
std::pair<qsizetype, qsizetype> jsonSpan(const QByteArray& bytes) {
  constexpr QByteArrayView kByteOrderMark = "\xef\xbb\xbf";
  qsizetype from = 0;
  while (from < bytes.size()) {
    if (isJsonSpace(bytes[from])) {
      ++from;
    } else if (QByteArrayView(bytes).sliced(from).startsWith(kByteOrderMark)) {
      from += kByteOrderMark.size();
    } else {
      break;
    }
  }
  qsizetype to = bytes.size();
  while (to > from && isJsonSpace(bytes[to - 1])) --to;
  return {from, to};
}

QString quotedKeys(const QStringList& keys) {
  QStringList quoted;
  for (const QString& key : keys) quoted << u'"' + key + u'"';
  return quoted.join(QStringLiteral(", "));
}

}  // namespace

void PreferenceStore::ensureLoaded() {
  if (_loaded) return;
  _loaded = true;
  _root = json::Object();
  if (_filePath.isEmpty()) return;
  StoreResult<std::optional<QByteArray>> content = readWholeFile(_filePath, kMaxFileBytes, FileOwner::thisUser);
  if (content.unavailable()) {
    // Nothing is known about what the file holds, so it is neither set aside
    // nor replaced: the run keeps its settings in memory, and the next start
    // reads the file again.
    _unavailable = content.error();
    qWarning("preferences: %s; the file is left as it is and this run's settings are not stored",
             qPrintable(content.error()));
    return;
  }
  std::optional<json::Value> parsed;
  if (content.ok()) {
    if (!content.value() || content.value()->trimmed().isEmpty()) return;
    const QByteArray& bytes = *content.value();
    // What stands around the object is kept as it was, like the object's
    // own text.
    const auto [from, to] = jsonSpan(bytes);
    json::ParseDetails details;
    details.keepSourceText = true;
    parsed = json::parseUtf8(QByteArrayView(bytes).sliced(from, to - from), nullptr, &details);
    if (parsed && parsed->isObject()) {
      _root = parsed->toObject();
      _leading = bytes.first(from);
      _trailing = bytes.sliced(to);
      if (!details.repeatedKeys.isEmpty()) {
        _uncopied = bytes;
        _repeatedKeys = details.repeatedKeys;
        _passedOver = details.passedOverMembers;
        qWarning("preferences: %s holds %s more than once; the last is read and writes keep every copy, and "
                 "the file is copied beside itself before it is first written",
                 qPrintable(_filePath), qPrintable(quotedKeys(_repeatedKeys)));
      }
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

std::optional<QString> PreferenceStore::copyHoldingPassedOverMembers() const {
  const QFileInfo file(_filePath);
  const QDir folder = file.absoluteDir();
  // The newest first: that is the one most likely to match.
  const QStringList names = folder.entryList({file.fileName() + QStringLiteral(".duplicate-keys-*")},
                                             QDir::Files | QDir::Hidden | QDir::System, QDir::Name | QDir::Reversed);
  for (const QString& name : names) {
    const QString path = folder.filePath(name);
    StoreResult<std::optional<QByteArray>> copy = readWholeFile(path, kMaxFileBytes, FileOwner::thisUser);
    if (!copy.ok() || !copy.value()) continue;
    const QByteArray& bytes = *copy.value();
    const auto [from, to] = jsonSpan(bytes);
    json::ParseDetails details;
    const std::optional<json::Value> parsed =
        json::parseUtf8(QByteArrayView(bytes).sliced(from, to - from), nullptr, &details);
    if (parsed && parsed->isObject() && details.passedOverMembers == _passedOver) return path;
  }
  return std::nullopt;
}

StoreStatus PreferenceStore::keepRepeatedKeysCopy() {
  if (!_uncopied) return Done{};
  const QString keys = quotedKeys(_repeatedKeys);
  // The copies a reader passes over stay as they are through every write;
  // a copy of an earlier run that holds the same ones needs no successor,
  // so one file with repeated keys does not leave a copy per run.
  if (const std::optional<QString> earlier = copyHoldingPassedOverMembers()) {
    qWarning("preferences: %s holds %s more than once; the copies that are not read are kept in %s already",
             qPrintable(_filePath), qPrintable(keys), qPrintable(*earlier));
  } else {
    StoreResult<QString> copy = keepCopy(_filePath, u"duplicate-keys", *_uncopied);
    if (!copy.ok()) {
      qWarning("preferences: %s holds %s more than once and cannot be copied before it is written: %s",
               qPrintable(_filePath), qPrintable(keys), qPrintable(copy.error()));
      return StoreError{copy.error()};
    }
    qWarning("preferences: %s holds %s more than once; kept as %s before it is written",
             qPrintable(_filePath), qPrintable(keys), qPrintable(copy.value()));
  }
  _uncopied.reset();
  _repeatedKeys.clear();
  _passedOver.clear();
  return Done{};
}

QByteArray PreferenceStore::content() const { return _leading + json::encodeUtf8(_root) + _trailing; }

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

std::optional<json::Value> PreferenceStore::getValue(QStringView key) {
  const json::Value* value = lookup(key);
  if (!value) return std::nullopt;
  return *value;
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

StoreStatus PreferenceStore::setValue(QStringView key, json::Value value) { return set(key, std::move(value)); }

StoreStatus PreferenceStore::setValues(const QList<QPair<QString, json::Value>>& entries) {
  if (entries.isEmpty()) return {};
  ensureLoaded();
  for (const auto& [key, value] : entries) put(storedKey(key), value);
  if (StoreStatus writable = checkWritable(); !writable) return writable;
  return _writer->enqueue(content(), _writer);
}

StoreStatus PreferenceStore::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(_writer->mutex);
  if (!_writer->changed.wait_for(lock, timeout, [&] { return !_writer->queued && !_writer->busy; })) {
    return StoreError{QStringLiteral("the preference file %1 is still being written").arg(_filePath)};
  }
  return _writer->takeUnreported();
}

StoreStatus PreferenceStore::remove(QStringView key) {
  ensureLoaded();
  _root.remove(storedKey(key));
  return save();
}

StoreStatus PreferenceStore::set(QStringView key, json::Value value) {
  ensureLoaded();
  put(storedKey(key), std::move(value));
  return save();
}

void PreferenceStore::put(const QString& storedKey, json::Value value) {
  // A list written in the place of one the file gave keeps its white space.
  if (const json::Value* earlier = _root.find(storedKey)) value.keepLayoutOf(*earlier);
  _root.insert(storedKey, std::move(value));
}

StoreStatus PreferenceStore::checkWritable() {
  if (_filePath.isEmpty()) return StoreError{QStringLiteral("no application-data folder for the preferences")};
  if (_unavailable) {
    return StoreError{QStringLiteral("the preference file could not be read at start and is not replaced: ") +
                          *_unavailable,
                      true};
  }
  return keepRepeatedKeysCopy();
}

StoreStatus PreferenceStore::save() {
  if (StoreStatus writable = checkWritable(); !writable) return writable;
  return _writer->writeNow(content());
}

}  // namespace app
