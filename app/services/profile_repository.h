#pragma once

// The connection profiles and the connection history: in memory for the
// running program, written through to the preference store (the profiles'
// JSON forms and the history) and the secure store (the profiles' secrets).
//
// Preference keys: "vpn_profiles" and "connection_history", each a list of
// compact JSON texts (one profile or record per text, newest record first).
// Secure keys: profileSecretKey() of each profile's name and place among the
// profiles of that name (platform/secure_store.h).
//
// Nothing stored is lost by a save: a stored entry that cannot be read at all
// (a text that is no profile or record, or a value that is no text; a list
// key holding one value counts as a list of it) is written back as it was,
// after the readable ones, and logged; a legacy secret field stays in its
// text until the secure store holds the secret; and the secure entries of a
// profile that leaves the list are deleted with it.
//
// All operations run on the user-interface thread; the stores are
// synchronous, so every operation has finished when it returns.

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

#include "core/ordered_json.h"
#include "core/result.h"
#include "models/connection_record.h"
#include "models/enumerations.h"
#include "models/vpn_profile.h"

namespace app {

class PreferenceStore;
class SecureStore;

class ProfileRepository {
 public:
  // Receives the repository's warnings; secrets never appear in them.
  using Logger = std::function<void(LogLevel level, const QString& message)>;

  static constexpr int kHistoryLimit = 100;
  static constexpr QStringView kProfilesKey = u"vpn_profiles";
  static constexpr QStringView kHistoryKey = u"connection_history";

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
  // them, which drops legacy secret fields from the stored texts and moves
  // their values into the secure store.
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
  VoidResult saveHistory();
  // Empties the history, the stored texts that could not be read included.
  VoidResult clearHistory();

  // One legacy secret field: the Base64 text of the secret's UTF-8 bytes.
  // None when missing, empty, not a text, or not valid Base64 or UTF-8.
  static std::optional<QString> _decodeBase64(const json::Object& object, QStringView key);

 private:
  VoidResult _saveProfiles();
  void warn(const QString& message) const;
  // The secure keys of the list's profiles.
  static QSet<QString> secretKeysOf(const QList<VpnProfile>& profiles);
  // Deletes the secure entries of the profiles that left the list since the
  // last stored save; those that fail are tried again at the next.
  void removeSecretsOfRemovedProfiles();

  Logger _logger;
  PreferenceStore& _preferences;
  SecureStore& _secrets;
  std::function<std::optional<QString>()> _libraryVersion;
  QList<VpnProfile> _profiles;
  QList<ConnectionRecord> _history;
  bool _keychainUnavailable = false;
  // Secure keys whose stored value the repository does not know because a
  // read or write failed; an empty secret in memory then is a blank the
  // repository made, not the user's wish, and must not delete the entry.
  QSet<QString> _unknownSecrets;
  // A legacy secret field of a stored text whose value is not in the secure
  // store yet, by the secure key it moves to.
  struct LegacySecret {
    QString field;  // "password_b64" and the like
    QString text;   // the stored Base64 text, kept as it was
  };
  QHash<QString, LegacySecret> _legacySecrets;
  // The secure keys of the profiles as last loaded or saved; a key that no
  // longer belongs to a profile of the list is deleted.
  QSet<QString> _profileSecretKeys;
  // Stored entries that could not be read (texts or, from elsewhere, values
  // of another kind), written back as they were after the others.
  json::Array _unreadableProfiles;
  json::Array _unreadableHistory;
};

}  // namespace app
