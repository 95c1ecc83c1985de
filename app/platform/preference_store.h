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
// white space, byte-order marks before the object; see ordered_json.h), and a list set in the
// place of a list the file gave keeps its white space, so a value this
// program cannot use, or another program's, is never rewritten. A file whose
// object holds a key more than once reads the last value (the log says so),
// and a write keeps every copy where it stood, the last one with the value
// written (see ordered_json.h); removing such a key takes its copies with
// it. Other readers may take another copy, so before the first write of a
// run the file as read is copied beside itself as
// "preferences.json.duplicate-keys-<UTC time>" (the log names the copy),
// and the write fails rather than go ahead without that copy. A copy beside
// it that already holds the copies the reader passes over (the same texts)
// stands for it, so a file read at every start leaves one copy, not one
// per run.
//
// Every set or remove changes the in-memory copy at once and then rewrites
// the whole file atomically (temporary file, fsync, rename, fsync of the
// folder), so a crash leaves either the old or the new file. A failed write
// leaves the file as it was and the in-memory value changed; the operation
// reports the failure.
//
// setValues, which the session snapshot calls on every statistics tick,
// leaves the rewrite to the store's one writer thread, so a slow disk never
// stalls the caller: writes queued while one is under way fold into a single
// write of the latest content. Every other set or remove writes at once, as
// before, and supersedes what is queued (it writes everything the queued
// content holds); flush() waits until the file holds the latest content, and
// the destructor flushes, as does the end of the application for the shared
// store. What the file holds is the same either way.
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
#include "platform/store_result.h"

namespace app {

class PreferenceStore {
 public:
  static constexpr QStringView kKeyPrefix = u"pref.";
  static constexpr QStringView kFileName = u"preferences.json";

  // Writes the file's whole content; writeFileAtomically with mode 0600
  // unless a test puts something else in its place. Called on the writer
  // thread for background writes.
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
  // Any value, written back as it is (a list with entries kept as they were
  // read, among them).
  StoreStatus setValue(QStringView key, json::Value value);
  StoreStatus remove(QStringView key);
  // Several values, stored in the given order, in one rewrite of the file
  // that the writer thread makes; returns at once. The failure of an earlier
  // background write that no call has reported yet is reported here.
  StoreStatus setValues(const QList<QPair<QString, json::Value>>& entries);

  // Waits until the queued content is in the file, at most `timeout`; the
  // failure of a background write not reported yet, or a time-out error.
  StoreStatus flush(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct Writer;

  void ensureLoaded();
  const json::Value* lookup(QStringView key);
  StoreStatus set(QStringView key, json::Value value);
  // Puts the value in the object, without writing.
  void put(const QString& storedKey, json::Value value);
  StoreStatus save();
  // The file's next content.
  QByteArray content() const;
  // Before the first write over a file with repeated keys: its copy, unless
  // one beside it holds the copies passed over already.
  StoreStatus keepRepeatedKeysCopy();
  // The path of such a copy, if there is one.
  std::optional<QString> copyHoldingPassedOverMembers() const;
  // Whether a write may go ahead (and the copy it needs first is made).
  StoreStatus checkWritable();

  QString _filePath;
  bool _loaded = false;
  json::Object _root;
  // What the file held around its object (byte-order marks, white space),
  // written back with it.
  QByteArray _leading;
  QByteArray _trailing;
  // Why the file could not be read at start, when it could not be then.
  std::optional<QString> _unavailable;
  // The file as read while it still needs its copy, its repeated keys and
  // the texts of their copies that the reader passed over.
  std::optional<QByteArray> _uncopied;
  QStringList _repeatedKeys;
  QStringList _passedOver;
  // Shared with the writer thread, which may outlive a store whose last
  // write did not end in time.
  std::shared_ptr<Writer> _writer;
};

}  // namespace app
