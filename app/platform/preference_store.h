#pragma once

// The preference store: plain settings kept in memory and written through to
// preferences.json in the application-data folder.
//
// File form: one compact JSON object in UTF-8. Each key is "pref." followed
// by the preference's key; values are strings, true/false, integers and
// arrays of strings (a double read from the file is kept as one). Keys stay
// in the order they were first stored; a key removed and stored again moves
// to the end. Keys without the prefix belong to someone else: they are
// invisible here but written back unchanged.
//
// Reading happens once, on first use. A missing or empty file gives an empty
// store. A symbolic link the user made is read and written through (see
// readWholeFile). A file that is not one the store reads (another user's
// link, or one whose chain another user could turn, something else than a
// regular file, a file of another user, see
// FileOwner), is not UTF-8 JSON or whose JSON value is not an object gives
// an empty store too,
// and is first kept aside as "preferences.json.unreadable-<UTC time>" so
// that the next write does not destroy it. A file that cannot be opened or
// read now (a mode, too many open files, an I/O error) gives an empty store
// and stays as it is: the run's writes fail (marked
// StoreError::unavailable) rather than replace it, and the next start reads
// it. The file is the user's alone: written with mode 0600, and made so when
// read.
//
// A write changes only what was set or removed: every other entry is written
// back as the text it was read from (numbers that no double holds, escapes,
// white space, byte-order marks before the object; see ordered_json.h), so
// a value this program cannot use, or another program's, is never
// rewritten; a set or remove that changes nothing writes nothing. A file
// whose object holds a key more than once reads the last value (the log
// says so), and a write gives the key once. Other readers may take another
// copy, so before the first write of a run the file as read is copied beside
// itself as "preferences.json.duplicate-keys-<UTC time>" (the log names the
// copy), and the write fails rather than go ahead without that copy; a
// reader of a stored entry that rewrites what a text of it repeats asks for
// the same copy (keepCopyBeforeNextWrite).
//
// Every set or remove changes the in-memory copy at once and hands the
// file's new content to the store's one writer thread, so a slow disk never
// stalls the caller: the thread rewrites the whole file atomically
// (temporary file, fsync, rename, fsync of the folder), so a crash leaves
// either the old or the new file, and contents handed over while a write is
// under way fold into one write of the latest. A failed write leaves the
// file as it was and the in-memory value changed; it is logged, and the
// next call, or flush(), reports it. flush() waits until the file holds the
// latest content; the destructor flushes, as does the end of the
// application for the shared store.
//
// Not thread-safe: the program uses it from the user-interface thread only.

#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/ordered_json.h"
#include "platform/preference_keys.h"
#include "platform/store_result.h"

namespace app {

class PreferenceStore {
 public:
  static constexpr QStringView kKeyPrefix = u"pref.";
  static constexpr QStringView kFileName = u"preferences.json";

  // Writes the file's whole content; writeFileAtomically with mode 0600
  // unless a test puts something else in its place. Called on the writer
  // thread.
  using FileWriter = std::function<StoreStatus(const QString& path, QByteArrayView content)>;

  // A store over the given file; nothing is read until first use. With an
  // empty path (no application-data folder) the store starts empty and every
  // write fails.
  explicit PreferenceStore(QString filePath, FileWriter writer = {});
  ~PreferenceStore();
  PreferenceStore(const PreferenceStore&) = delete;
  PreferenceStore& operator=(const PreferenceStore&) = delete;

  // The process-wide store over preferences.json in appDataFolder().
  static PreferenceStore& shared();

  const QString& filePath() const noexcept { return _filePath; }

  // nullopt when the key is absent or holds a value of another kind.
  std::optional<QString> getString(QStringView key);
  std::optional<bool> getBool(QStringView key);
  std::optional<long long> getInt(QStringView key);
  std::optional<double> getDouble(QStringView key);
  std::optional<QStringList> getStringList(QStringView key);
  // A preference of preference_keys.h: its stored value, or its default
  // while none is stored or the stored one is of another kind.
  bool value(const Preference<bool>& preference) { return getBool(preference.key).value_or(preference.fallback); }
  QString value(const Preference<QStringView>& preference) {
    return getString(preference.key).value_or(preference.fallback.toString());
  }
  long long value(const Preference<long long>& preference) {
    return getInt(preference.key).value_or(preference.fallback);
  }
  // The stored value whatever its kind, for a reader that must keep what it
  // cannot read: nullopt only when the key is absent.
  std::optional<json::Value> getValue(QStringView key);
  bool contains(QStringView key);
  // The visible keys (prefix removed), in stored order.
  QStringList keys();

  StoreStatus setString(QStringView key, const QString& value);
  StoreStatus setBool(QStringView key, bool value);
  StoreStatus setInt(QStringView key, long long value);
  StoreStatus setStringList(QStringView key, const QStringList& value);
  // Any value, written back as it is (a list read by getValue and edited in
  // place keeps its white space and the entries it kept as they were read).
  StoreStatus setValue(QStringView key, json::Value value);
  StoreStatus remove(QStringView key);
  // Several values, stored in the given order, in one rewrite of the file.
  StoreStatus setValues(const QList<QPair<QString, json::Value>>& entries);
  // Each set and remove returns at once: an error when no write can go ahead
  // (no folder, a file that could not be read at start), else the failure of
  // an earlier write that no call has reported yet, if any.

  // Before the next write, the file as it stands is copied beside itself
  // (see above) and the log says so with `what` ("... holds <what>"): for a
  // write that gives once a key that a stored text repeats.
  void keepCopyBeforeNextWrite(const QString& what);

  // Waits until the file holds the latest content, at most `timeout`; the
  // failure of a write not reported yet, or a time-out error.
  StoreStatus flush(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct Writer;

  void ensureLoaded();
  const json::Value* lookup(QStringView key);
  StoreStatus set(QStringView key, json::Value value);
  // Puts the value in the object, without writing; false when it holds that
  // value (that text) already.
  bool put(const QString& storedKey, json::Value value);
  // Hands the new content to the writer; `changed` false: nothing to write.
  StoreStatus save(bool changed);

  QString _filePath;
  bool _loaded = false;
  json::Object _root;
  // What the file held around its object (byte-order marks, white space),
  // written back with it.
  QByteArray _leading;
  QByteArray _trailing;
  // Why the file could not be read at start, when it could not be then.
  std::optional<QString> _unavailable;
  // The file's content as read or as last handed to the writer.
  QByteArray _content;
  // Why the next write must first copy the file (see keepCopyBeforeNextWrite).
  std::optional<QString> _copyFirst;
  // Shared with the writer thread, which may outlive a store whose last
  // write did not end in time.
  std::shared_ptr<Writer> _writer;
};

}  // namespace app
