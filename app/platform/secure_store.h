#pragma once

// The secure store: secrets (profile passwords and keys, the credential
// payload, the stored connection settings) as text values under text keys.
//
// SecureStore is the interface the services use; FileSecureStore keeps the
// values in secure_store.dat in the application-data folder, and
// MemorySecureStore is a stand-in for tests.
//
// FileSecureStore file form: the DataProtector's protection (see
// data_protector.h) of the UTF-8 bytes of one compact JSON object that maps
// keys to text values, keys in the order they were first written. Values
// that are not texts are ignored on reading and kept on writing.
//
// Each operation reads and unprotects the whole file again and keeps nothing
// in memory afterwards; operations run one at a time (a lock serializes
// callers on different threads), so no write works from a copy taken before
// an earlier write finished.
//
//   - A missing or empty file is an empty store.
//   - A file whose content fails its check with a key that could be read (it
//     does not unprotect, is not UTF-8 JSON or is not a JSON object; so too
//     when the key file is gone) is renamed to
//     "secure_store.dat.unreadable-<UTC time>" (never deleted, so secrets
//     are never lost silently) and the operation that found it fails with
//     the reason; the next operation starts from an empty store.
//   - When the file or the key cannot be read now (a mode, too many open
//     files, an I/O error), the operation fails with an error marked
//     StoreError::unavailable and both stay as they are: no write goes
//     ahead, and a later operation reads them again. The log gets one line
//     for it, not one per operation, and one for every file set aside.
//   - A write that changes the object rewrites the file atomically
//     (temporary file, fsync, rename); when protection or writing fails, the
//     file stays as it was and the write fails. File-system failures are
//     tried again a few times first.
//   - Writing an empty text or nullopt deletes the key, so an emptied secret
//     never lingers; deleting an absent key writes nothing; removeAll
//     deletes the file with every copy the key could still open (those kept
//     aside as unreadable, temporary files of killed writes) and the other
//     stale temporary files of the folder.
//   - The file must be a regular file of this user (see FileOwner); one that
//     is not is reported and left alone.
//
// Keys of the program:
//   - profile secrets, made by profileSecretKey() below;
//   - "kelvravpn_encrypted_creds": the credential payload;
//   - "kelvravpn_connection_info": the stored connection settings.

#include <QString>
#include <QStringList>
#include <QStringView>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/ordered_json.h"
#include "platform/store_result.h"

namespace app {

class DataProtector;

// The five secrets a profile keeps out of its stored JSON form.
enum class ProfileSecret { Password, KeyPem, CertPem, ProxyUsername, ProxyPassword };

// The secure key of one secret of a profile: "profile_" + name + "_" +
// secret ("profile_Home_password"), with the secret names password, keyPem,
// certPem, proxyUsername and proxyPassword. Keyed by name alone, so profiles
// with equal names share their secrets.
QString profileSecretKey(const QString& name, ProfileSecret secret);

// The key under which an earlier version kept the secret of the
// `occurrence`-th profile (2 or more) of a name that several profiles of the
// list carried: "profile#" + occurrence + ":" + the name's UTF-8 bytes
// percent-encoded (all but A-Z a-z 0-9 - . ~) + "_" + secret, as
// "profile#2:Home_password". Only read, to take such secrets over.
QString occurrenceSecretKey(const QString& name, int occurrence, ProfileSecret secret);

class SecureStore {
 public:
  virtual ~SecureStore() = default;

  // nullopt when the key is absent.
  virtual StoreResult<std::optional<QString>> read(const QString& key) = 0;
  // nullopt or an empty text deletes the key.
  virtual StoreStatus write(const QString& key, const std::optional<QString>& value) = 0;
  virtual StoreStatus remove(const QString& key) = 0;
  virtual StoreStatus removeAll() = 0;
  // The stored keys, in stored order.
  virtual StoreResult<QStringList> keys() = 0;

  // For callers that read or write many keys at once (every profile's
  // secrets), since every operation of the file store decrypts the whole
  // file, and every change rewrites it.
  //
  // Reads `keys` in order, in one reading of the store where it can: the
  // value of each key (nullopt when absent) up to the first key that cannot
  // be read, and then why. This one reads key by key.
  struct Reads {
    std::vector<std::optional<QString>> values;
    std::optional<StoreError> failure;
  };
  virtual Reads readInOrder(const QStringList& keys);
  // Writes the entries in order as write() does (nullopt or an empty text
  // deletes), in one rewrite of the store where it can: how many of them are
  // done, and then why the next is not. This one writes key by key.
  using Entries = std::vector<std::pair<QString, std::optional<QString>>>;
  struct Writes {
    std::size_t done = 0;
    std::optional<StoreError> failure;
  };
  virtual Writes writeInOrder(const Entries& entries);
};

class FileSecureStore final : public SecureStore {
 public:
  static constexpr QStringView kFileName = u"secure_store.dat";
  // The largest file read; anything bigger counts as unreadable.
  static constexpr qsizetype kMaxFileBytes = 16 * 1024 * 1024;

  // A store over `folder`/secure_store.dat, protected by `protector`. With an
  // empty folder every operation fails.
  FileSecureStore(QString folder, std::shared_ptr<DataProtector> protector);
  ~FileSecureStore() override;

  // The process-wide store in appDataFolder(), protected by a
  // UserKeyProtector whose key lives beside it.
  static FileSecureStore& shared();

  const QString& filePath() const noexcept { return _filePath; }

  StoreResult<std::optional<QString>> read(const QString& key) override;
  StoreStatus write(const QString& key, const std::optional<QString>& value) override;
  StoreStatus remove(const QString& key) override;
  StoreStatus removeAll() override;
  StoreResult<QStringList> keys() override;
  // One reading of the file for all the reads, and at most one rewrite for
  // all the writes: all of them are done, or none.
  Reads readInOrder(const QStringList& keys) override;
  Writes writeInOrder(const Entries& entries) override;

 private:
  StoreResult<json::Object> load();
  StoreStatus store(const json::Object& object);

  QString _folder;
  QString _filePath;
  std::shared_ptr<DataProtector> _protector;
  std::mutex _mutex;
  // Why the store could not be opened, as last logged: logged once, not at
  // every operation, until the store opens again.
  std::optional<QString> _loggedUnavailable;
};

// Keeps the values in memory; for tests that need a secure store, including
// one that refuses reads or writes.
class MemorySecureStore final : public SecureStore {
 public:
  StoreResult<std::optional<QString>> read(const QString& key) override;
  StoreStatus write(const QString& key, const std::optional<QString>& value) override;
  StoreStatus remove(const QString& key) override;
  StoreStatus removeAll() override;
  StoreResult<QStringList> keys() override;

  // When set, reads (read, keys) or changes (write, remove, removeAll) fail
  // with this text.
  std::optional<QString> failReads;
  std::optional<QString> failWrites;
  // Counts the writes, removals and removeAll calls that changed something.
  int changes = 0;

 private:
  json::Object _values;
};

}  // namespace app
