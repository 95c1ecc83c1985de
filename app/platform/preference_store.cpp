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

// The one thread that writes the file, and the hand-over to it. Queued
// content is always newer than what is being written, so the file never
// goes back to older content; a copy asked for before a write is made
// before that write, and until it is made no write goes ahead.
struct PreferenceStore::Writer {
  QString path;
  FileWriter write;

  struct Copy {
    QByteArray content;  // the file as it stood
    QString what;        // for the log: what it holds
  };

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<QByteArray> queued;  // the latest content not yet being written
  std::optional<Copy> copy;          // to make before the next write
  bool busy = false;                 // a write is under way
  bool stopping = false;
  bool finished = false;  // the thread has ended
  std::optional<QString> unreported;  // why the last write failed
  std::thread thread;

  static void run(const std::shared_ptr<Writer>& self) {
    std::unique_lock lock(self->mutex);
    while (true) {
      self->changed.wait(lock, [&] { return self->stopping || self->queued; });
      if (!self->queued) break;  // stopping, with nothing left to write
      const QByteArray content = std::move(*self->queued);
      self->queued.reset();
      const std::optional<Copy> copy = self->copy;
      self->busy = true;
      lock.unlock();
      StoreStatus status = copy ? self->keepCopy(*copy) : StoreStatus();
      const bool copied = copy && status.ok();
      if (status.ok()) status = self->write(self->path, content);
      lock.lock();
      // A copy asked for while this one was made is of newer content: the
      // one made stands for it.
      if (copied) self->copy.reset();
      self->busy = false;
      // A later write that went through leaves the file current: an earlier
      // failure no longer matters.
      if (status.ok()) {
        self->unreported.reset();
      } else {
        qWarning("preferences: %s could not be written: %s", qPrintable(self->path), qPrintable(status.error()));
        self->unreported = status.error();
      }
      self->changed.notify_all();
    }
    self->finished = true;
    self->changed.notify_all();
  }

  StoreStatus keepCopy(const Copy& copy) const {
    StoreResult<QString> kept = app::keepCopy(path, u"duplicate-keys", copy.content);
    if (!kept.ok()) {
      qWarning("preferences: %s holds %s and cannot be copied before it is written: %s", qPrintable(path),
               qPrintable(copy.what), qPrintable(kept.error()));
      return StoreError{kept.error()};
    }
    qWarning("preferences: %s holds %s; kept as %s before it is written", qPrintable(path), qPrintable(copy.what),
             qPrintable(kept.value()));
    return Done{};
  }

  StoreStatus enqueue(QByteArray content, std::optional<Copy> copyFirst, const std::shared_ptr<Writer>& self) {
    std::lock_guard lock(mutex);
    queued = std::move(content);
    // The first copy asked for is of the oldest content, which holds most.
    if (copyFirst && !copy) copy = std::move(copyFirst);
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
      _content = bytes;
      if (!details.repeatedKeys.isEmpty()) {
        const QString keys = quotedKeys(details.repeatedKeys) + QStringLiteral(" more than once");
        qWarning("preferences: %s holds %s; the last is read, a write gives it once, and the file is copied "
                 "beside itself before it is first written",
                 qPrintable(_filePath), qPrintable(keys));
        _copyFirst = keys;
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

void PreferenceStore::keepCopyBeforeNextWrite(const QString& what) {
  ensureLoaded();
  if (!_copyFirst) _copyFirst = what;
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
  ensureLoaded();
  bool changed = false;
  for (const auto& [key, value] : entries) changed = put(storedKey(key), value) || changed;
  return save(changed);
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
  return save(_root.remove(storedKey(key)));
}

StoreStatus PreferenceStore::set(QStringView key, json::Value value) {
  ensureLoaded();
  return save(put(storedKey(key), std::move(value)));
}

bool PreferenceStore::put(const QString& storedKey, json::Value value) {
  if (const json::Value* held = _root.find(storedKey); held && json::encode(*held) == json::encode(value)) {
    return false;
  }
  _root.insert(storedKey, std::move(value));
  return true;
}

StoreStatus PreferenceStore::save(bool changed) {
  if (_filePath.isEmpty()) return StoreError{QStringLiteral("no application-data folder for the preferences")};
  if (_unavailable) {
    return StoreError{QStringLiteral("the preference file could not be read at start and is not replaced: ") +
                          *_unavailable,
                      true};
  }
  if (!changed) {
    std::lock_guard lock(_writer->mutex);
    return _writer->takeUnreported();
  }
  // The writer gets bytes of its own: the threads share no buffer, not
  // even its reference count.
  const auto own = [](const QByteArray& bytes) { return QByteArray(bytes.constData(), bytes.size()); };
  std::optional<Writer::Copy> copy;
  if (_copyFirst) copy = Writer::Copy{own(_content), *std::exchange(_copyFirst, std::nullopt)};
  _content = _leading + json::encodeUtf8(_root) + _trailing;
  return _writer->enqueue(own(_content), std::move(copy), _writer);
}

}  // namespace app
