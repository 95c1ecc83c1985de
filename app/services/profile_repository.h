#pragma once

// The connection profiles and the connection history: in memory for the
// running program, written through to the preference store (the profiles'
// JSON forms and the history) and the secure store (the profiles' secrets).
//
// Preference keys: "vpn_profiles" and "connection_history", each a list of
// compact JSON texts (one profile or record per text, newest record first).
// Secure keys: profileSecretKey() of each profile's name, so profiles with
// equal names share their secrets (platform/secure_store.h).
//
// A start and a save leave every stored byte that nothing changed as it was.
// Loading the profiles writes nothing but what moves out of the legacy
// fields; a save writes each profile's entry as it was stored until the
// profile changes, and then rewrites only its changed fields
// (VpnProfile::toJsonText), so values this version cannot use, fields it
// does not know and other programs' entries survive; a key that a changed
// profile's text repeats is then written once, and the preference file is
// copied beside itself first. A stored entry that
// cannot be read at all (a text that is no profile or record, or a value that
// is no text; a list key holding one value counts as a list of it) is written
// back as it was, in its place, and logged. Recorded sessions never change,
// so recording one writes every earlier history entry as it was stored. A
// legacy secret field (an earlier
// version's "password_b64" and the like) leaves its text only once the secure
// store holds the secret; one whose value cannot be used stays. An empty
// secret never deletes a stored one, and the secure entries of a name that
// leaves the list are deleted with it.
//
// All operations run on the user-interface thread. The secure store is
// synchronous; the preference store writes in the background, and a save
// that deletes the secrets of a profile that left the list first waits
// until the file no longer lists it.

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/ordered_json.h"
#include "core/result.h"
#include "models/connection_record.h"
#include "models/enumerations.h"
#include "models/vpn_profile.h"
#include "platform/preference_keys.h"

namespace app {

class PreferenceStore;
class SecureStore;

class ProfileRepository {
 public:
  // Receives the repository's warnings; secrets never appear in them.
  using Logger = std::function<void(LogLevel level, const QString& message)>;

  static constexpr int kHistoryLimit = 100;
  static constexpr QStringView kProfilesKey = preferences::vpnProfiles.key;
  static constexpr QStringView kHistoryKey = preferences::connectionHistory.key;

  // Over the process-wide stores.
  explicit ProfileRepository(Logger logger = {});
  ProfileRepository(Logger logger, PreferenceStore& preferences, SecureStore& secrets);

  QList<VpnProfile> profiles() const { return _profiles; }
  QList<ConnectionRecord> history() const { return _history; }
  // True when the secure store refused a secret during the last profile save.
  bool keychainUnavailable() const { return _keychainUnavailable; }

  // The engine's version text, or "unknown" when the engine gives none.
  QString libraryVersion() const;
  void setLibraryVersionSource(std::function<std::optional<QString>()> source);

  // Replaces the list with the stored profiles and their secrets, then saves
  // them, which writes their secrets to the secure store and drops the
  // legacy secret fields it then holds from the stored texts.
  VoidResult loadProfiles();
  VoidResult addProfile(const VpnProfile& profile);
  // Replaces the first profile; a range error when there is none.
  VoidResult updateProfile(const VpnProfile& profile);
  // Gives the profiles of `hub` whose address is empty or a host name the
  // resolved `address` and `hostname`; saves only when one changed.
  VoidResult propagateResolvedAddress(const QString& address, const QString& hostname,
                                      const QString& hub);
  // Replaces the whole list, in its order, and stores it.
  VoidResult replaceProfiles(const QList<VpnProfile>& profiles);
  // Deletes every profile and its secrets, the stored texts that could not
  // be read included.
  VoidResult clearAll();

  void loadHistory();
  // Adds the record at the head, keeps the newest kHistoryLimit and stores.
  void recordSession(const ConnectionRecord& record);
  // Empties the history, the stored texts that could not be read included.
  VoidResult clearHistory();

  // One legacy secret field: the Base64 text of the secret's UTF-8 bytes, in
  // either alphabet (the URL-safe one has "-" and "_"), with or without its
  // padding, and broken into lines or not. None when missing, empty, not a
  // text, or not Base64 or UTF-8 even so.
  static std::optional<QString> _decodeBase64(const json::Object& object, QStringView key);

 private:
  VoidResult _saveProfiles();
  void warn(const QString& message) const;
  // The secure keys of the list's profiles.
  static QSet<QString> secretKeysOf(const QList<VpnProfile>& profiles);
  // Deletes the secure entries of the profiles that left the list since the
  // last stored save (once the file holds the list, when it was `written`);
  // those that fail are tried again at the next.
  void removeSecretsOfRemovedProfiles(bool written);
  // The list entry to store for the profile: as it was stored while nothing
  // changed, else its text (legacy secrets the secure store holds dropped).
  json::Value storedEntryOf(const VpnProfile& profile);
  // Deletes the entries of _occurrenceSecrets whose value the shared key
  // holds now.
  void takeOverOccurrenceSecrets();

  Logger _logger;
  PreferenceStore& _preferences;
  SecureStore& _secrets;
  std::function<std::optional<QString>()> _libraryVersion;
  QList<VpnProfile> _profiles;
  QList<ConnectionRecord> _history;
  bool _keychainUnavailable = false;
  // The secure keys known to hold a value, with the value: read at load, or
  // written since. A legacy copy of the same value is no longer needed.
  QHash<QString, QString> _heldSecrets;
  // Secrets read under the key an earlier version gave a later profile of a
  // name (occurrenceSecretKey), which the name's shared key did not hold.
  // Such an entry goes once the shared key holds its value; one whose value
  // another profile of the name replaced there stays, and is logged.
  struct OccurrenceSecret {
    QString key;
    QString sharedKey;
    QString value;
    QString name;
    int occurrence = 0;
  };
  std::vector<OccurrenceSecret> _occurrenceSecrets;
  // The legacy copies kept because the secure store holds another value
  // under their key (by key and stored text), each logged once a run.
  QHash<QString, bool> _keptLegacy;
  // The secure keys of the profiles as last loaded or saved; a key that no
  // longer belongs to a profile of the list is deleted.
  QSet<QString> _profileSecretKeys;
  // One entry of a stored list as stored: written back as it was while
  // nothing changed it. `read` marks the entries that stand for an item of
  // the list in memory (the k-th such entry for the k-th profile or record);
  // the others could not be read and stay as they were, where they stand.
  struct StoredEntry {
    json::Value stored;
    bool read = false;
  };
  // A stored list: the value as read (its white space kept while it is
  // edited in place) and its entries.
  struct StoredList {
    json::Value value;
    std::vector<StoredEntry> entries;
  };
  StoredList _storedProfiles;
  StoredList _storedHistory;
  static StoredList readList(PreferenceStore& preferences, QStringView key);
  // Replaces the list's entries with `entries` and stores it when they
  // differ from the entries as stored; false when nothing was to be written.
  bool storeList(QStringView key, StoredList& list, std::vector<StoredEntry> entries, VoidResult* saved);
};

}  // namespace app
