#include "services/profile_repository.h"

#include <QByteArray>
#include <QHash>
#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>
#include <array>
#include <utility>

#include "platform/preference_store.h"
#include "platform/secure_store.h"

namespace app {
namespace {

// The five secrets of a profile: where the secure store keeps each, where
// earlier versions kept it inside the profile's JSON text, and the member it
// belongs to. One row per secret, so the three never fall out of step.
struct SecretField {
  ProfileSecret secret;
  QStringView legacyField;
  QString (*value)(const VpnProfile&);
  // Puts a value found in a store into the profile.
  void (*apply)(VpnProfile&, const QString&);
};

constexpr std::array<SecretField, 5> kSecretFields = {{
    {ProfileSecret::Password, u"password_b64", [](const VpnProfile& p) { return p.password; },
     [](VpnProfile& p, const QString& v) { p.password = v; }},
    {ProfileSecret::KeyPem, u"keyPem_b64", [](const VpnProfile& p) { return p.keyPem.value_or(QString()); },
     [](VpnProfile& p, const QString& v) { p.keyPem = v; }},
    {ProfileSecret::CertPem, u"certPem_b64", [](const VpnProfile& p) { return p.certPem.value_or(QString()); },
     [](VpnProfile& p, const QString& v) { p.certPem = v; }},
    // An empty proxy secret leaves the profile's own (empty) value.
    {ProfileSecret::ProxyUsername, u"proxyUsername_b64", [](const VpnProfile& p) { return p.proxyUsername; },
     [](VpnProfile& p, const QString& v) {
       if (!v.isEmpty()) p.proxyUsername = v;
     }},
    {ProfileSecret::ProxyPassword, u"proxyPassword_b64", [](const VpnProfile& p) { return p.proxyPassword; },
     [](VpnProfile& p, const QString& v) {
       if (!v.isEmpty()) p.proxyPassword = v;
     }},
}};

QString quoted(const QString& name) { return QLatin1Char('"') + name + QLatin1Char('"'); }

// Four dot-separated groups of one to three digits, or anything with a colon
// (an IPv6 literal); everything else is a host name still to be resolved.
bool isIpLiteral(const QString& address) {
  // ASCII digits only, and \z: "$" would also accept a final line feed.
  static const QRegularExpression ipv4(
      QStringLiteral(R"(^[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\z)"));
  return address.contains(QLatin1Char(':')) || ipv4.match(address).hasMatch();
}

VoidResult fromStatus(const StoreStatus& status) {
  if (status.ok()) return succeeded();
  return Failure{Exception(status.error())};
}

}  // namespace

// A stored list as read, with its entries not read yet. A value of another
// kind counts as a list of that one entry, so that it is read when it can
// be and kept when not.
ProfileRepository::StoredList ProfileRepository::readList(PreferenceStore& preferences, QStringView key) {
  StoredList list;
  std::optional<json::Value> value = preferences.getValue(key);
  if (!value) return list;
  if (!value->isArray()) {
    list.entries.push_back({std::move(*value), false});
    return list;
  }
  for (const json::Value& entry : value->toArray()) list.entries.push_back({entry, false});
  list.value = std::move(*value);
  return list;
}

ProfileRepository::ProfileRepository(Logger logger)
    : ProfileRepository(std::move(logger), PreferenceStore::shared(), FileSecureStore::shared()) {}

ProfileRepository::ProfileRepository(Logger logger, PreferenceStore& preferences,
                                     SecureStore& secrets)
    : _logger(std::move(logger)), _preferences(preferences), _secrets(secrets) {}

QString ProfileRepository::libraryVersion() const {
  if (_libraryVersion) {
    if (std::optional<QString> version = _libraryVersion()) return *version;
  }
  return QStringLiteral("unknown");
}

void ProfileRepository::setLibraryVersionSource(std::function<std::optional<QString>()> source) {
  _libraryVersion = std::move(source);
}

void ProfileRepository::warn(const QString& message) const {
  if (_logger) _logger(LogLevel::warning, message);
}

std::optional<QString> ProfileRepository::_decodeBase64(const json::Object& object,
                                                        QStringView key) {
  const json::Value* value = object.find(key);
  if (value == nullptr || !value->isString() || value->toString().isEmpty()) return std::nullopt;
  // Earlier versions, and the tools people copied these values with, wrote
  // Base64 in lines, in the URL-safe alphabet and without padding; all of it
  // is the same secret.
  QByteArray text;
  text.reserve(value->toString().size());
  for (const QChar c : value->toString()) {
    if (c == u'\n' || c == u'\r' || c == u' ' || c == u'\t') continue;
    // Characters outside Latin-1 become '?', which the decoder rejects.
    const char latin = c.toLatin1();
    text.append(latin == '-' ? '+' : latin == '_' ? '/' : latin);
  }
  qsizetype padding = 0;
  while (text.endsWith('=') && padding < 2) {
    text.chop(1);
    ++padding;
  }
  if (text.isEmpty() || text.size() % 4 == 1) return std::nullopt;
  text.append(QByteArray((4 - text.size() % 4) % 4, '='));
  const QByteArray::FromBase64Result bytes =
      QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
  if (!bytes) return std::nullopt;
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString decoded = utf8.decode(*bytes);
  if (utf8.hasError()) return std::nullopt;
  return decoded;
}

VoidResult ProfileRepository::loadProfiles() {
  QList<VpnProfile> loaded;
  _heldSecrets.clear();
  _occurrenceSecrets.clear();
  // Of each profile read: its stored object (for the legacy fields) and
  // which profile of its name it is.
  std::vector<std::pair<json::Object, int>> readFrom;
  QHash<QString, int> occurrences;
  _storedProfiles = readList(_preferences, kProfilesKey);
  for (std::size_t index = 0; index < _storedProfiles.entries.size(); ++index) {
    StoredEntry& entry = _storedProfiles.entries[index];
    QStringList defaulted;
    Result<VpnProfile> read =
        entry.stored.isString() ? VpnProfile::fromJsonText(entry.stored.toString(), &defaulted, entry.stored)
                                : Result<VpnProfile>(Failure{Exception::format(QStringLiteral("not a text"))});
    if (const Failure* failure = read.asFailure()) {
      // Kept as it is: a later version, or the user, may still make sense of
      // it, and it may carry legacy secrets.
      warn(QStringLiteral("Stored profile %1 cannot be read (%2); it is kept as stored")
               .arg(index + 1)
               .arg(failure->error.message()));
      continue;
    }
    entry.read = true;
    VpnProfile profile = std::move(read.asSuccess()->value);
    if (!defaulted.isEmpty()) {
      warn(QStringLiteral("Stored profile ") + quoted(profile.name) + QStringLiteral(" read with defaults: ") +
           defaulted.join(QStringLiteral(", ")));
    }
    readFrom.emplace_back(profile.toJson(), ++occurrences[profile.name]);
    loaded.append(std::move(profile));
  }

  // Every profile's secrets in one reading of the secure store: first the
  // keys of their names, then, for a later profile of a name whose key holds
  // nothing, the key an earlier version gave that profile's secret.
  QStringList sharedKeys;
  for (const VpnProfile& profile : std::as_const(loaded)) {
    for (const SecretField& field : kSecretFields) sharedKeys << profileSecretKey(profile.name, field.secret);
  }
  const SecureStore::Reads shared = _secrets.readInOrder(sharedKeys);
  QStringList earlierKeys;
  std::vector<std::size_t> earlierOf(static_cast<std::size_t>(sharedKeys.size()), 0);
  for (qsizetype i = 0; i < loaded.size(); ++i) {
    if (readFrom[static_cast<std::size_t>(i)].second == 1) continue;
    for (std::size_t f = 0; f < kSecretFields.size(); ++f) {
      const std::size_t at = static_cast<std::size_t>(i) * kSecretFields.size() + f;
      if (at >= shared.values.size() || shared.values[at]) continue;
      earlierOf[at] = static_cast<std::size_t>(earlierKeys.size()) + 1;
      earlierKeys << occurrenceSecretKey(loaded[i].name, readFrom[static_cast<std::size_t>(i)].second,
                                         kSecretFields[f].secret);
    }
  }
  const SecureStore::Reads earlier = _secrets.readInOrder(earlierKeys);

  for (qsizetype i = 0; i < loaded.size(); ++i) {
    VpnProfile& profile = loaded[i];
    const auto& [object, occurrence] = readFrom[static_cast<std::size_t>(i)];
    // A failed read leaves this secret and the ones after it absent.
    std::optional<StoreError> readFailure;
    const auto readAt = [&](const SecureStore::Reads& reads, std::size_t at) -> std::optional<QString> {
      if (readFailure) return std::nullopt;
      if (at < reads.values.size()) return reads.values[at];
      readFailure = reads.failure;
      warn(QStringLiteral("Could not read credentials for ") + quoted(profile.name) +
           QStringLiteral(" from keychain: ") + (readFailure ? readFailure->message : QString()));
      return std::nullopt;
    };
    for (std::size_t f = 0; f < kSecretFields.size(); ++f) {
      const SecretField& field = kSecretFields[f];
      const std::size_t at = static_cast<std::size_t>(i) * kSecretFields.size() + f;
      const QString& key = sharedKeys[static_cast<qsizetype>(at)];
      std::optional<QString> found = readAt(shared, at);
      if (found) {
        _heldSecrets.insert(key, *found);
      } else if (earlierOf[at] > 0) {
        const std::size_t e = earlierOf[at] - 1;
        found = readAt(earlier, e);
        if (found) {
          _occurrenceSecrets.push_back({earlierKeys[static_cast<qsizetype>(e)], key, *found, profile.name, occurrence});
        }
      }
      if (!found) found = _decodeBase64(object, field.legacyField);
      if (found) field.apply(profile, *found);
    }
  }
  _profiles = std::move(loaded);
  _profileSecretKeys = secretKeysOf(_profiles);
  return _saveProfiles();
}

VoidResult ProfileRepository::_saveProfiles() {
  _keychainUnavailable = false;
  // Every profile's secrets in one rewrite of the secure store. An empty
  // secret writes nothing and deletes nothing: what the secure store holds
  // under the key stays.
  SecureStore::Entries secrets;
  std::vector<qsizetype> secretOf;
  for (qsizetype i = 0; i < _profiles.size(); ++i) {
    for (const SecretField& field : kSecretFields) {
      QString value = field.value(_profiles[i]);
      if (value.isEmpty()) continue;
      secrets.emplace_back(profileSecretKey(_profiles[i].name, field.secret), std::move(value));
      secretOf.push_back(i);
    }
  }
  const SecureStore::Writes written = _secrets.writeInOrder(secrets);
  for (std::size_t n = 0; n < written.done; ++n) _heldSecrets.insert(secrets[n].first, *secrets[n].second);
  qsizetype warned = -1;
  for (std::size_t n = written.done; n < secrets.size(); ++n) {
    if (secretOf[n] == warned) continue;
    // The secrets stay in memory so this run can still connect; the flag
    // tells the screens they will not survive a restart.
    warned = secretOf[n];
    warn(QStringLiteral("Secure storage write failed for ") + quoted(_profiles[warned].name) + QStringLiteral(": ") +
         (written.failure ? written.failure->message : QString()));
    _keychainUnavailable = true;
  }

  // The k-th entry that held a profile takes the k-th profile; entries that
  // could not be read stay where they stand.
  std::vector<StoredEntry> entries;
  entries.reserve(_storedProfiles.entries.size() + static_cast<std::size_t>(_profiles.size()));
  qsizetype next = 0;
  for (const StoredEntry& entry : _storedProfiles.entries) {
    if (!entry.read) {
      entries.push_back(entry);
    } else if (next < _profiles.size()) {
      entries.push_back({storedEntryOf(_profiles[next++]), true});
    }
  }
  for (; next < _profiles.size(); ++next) entries.push_back({storedEntryOf(_profiles[next]), true});
  VoidResult saved = succeeded();
  const bool listed = storeList(kProfilesKey, _storedProfiles, std::move(entries), &saved);
  // While the file still lists a removed profile, its secrets stay too.
  if (saved.isFailure()) return saved;
  removeSecretsOfRemovedProfiles(listed);
  takeOverOccurrenceSecrets();
  return succeeded();
}

json::Value ProfileRepository::storedEntryOf(const VpnProfile& profile) {
  const json::Object stored = profile.toJson();
  QStringList dropped;
  for (const SecretField& field : kSecretFields) {
    // A legacy copy goes once the secure store holds that same secret
    // under the name; one that holds nothing goes too. One that cannot be
    // used stays, and so does one the store holds another value for (that
    // of another profile of the name, or one stored since), which would
    // otherwise be lost.
    const json::Value* legacy = stored.find(field.legacyField);
    if (!legacy) continue;
    if (legacy->isString() && legacy->toString().isEmpty()) {
      dropped << field.legacyField.toString();
      continue;
    }
    const QString key = profileSecretKey(profile.name, field.secret);
    const auto held = _heldSecrets.constFind(key);
    if (held == _heldSecrets.cend()) continue;
    const std::optional<QString> value = _decodeBase64(stored, field.legacyField);
    if (!value) continue;
    if (*value == *held) {
      dropped << field.legacyField.toString();
    } else if (!std::exchange(_keptLegacy[key + u'\n' + legacy->toString()], true)) {
      warn(QStringLiteral("Stored profile %1 keeps an earlier version's %2, which is not the one in the keychain")
               .arg(quoted(profile.name), field.legacyField.toString()));
    }
  }
  const QString text = profile.toJsonText(dropped);
  if (!profile.stored) return json::Value(text);
  // Unchanged: the entry as it was stored, its escapes included.
  if (profile.stored->stored.isString() && text == profile.stored->stored.toString()) return profile.stored->stored;
  if (!profile.stored->repeatedKeys.isEmpty()) {
    _preferences.keepCopyBeforeNextWrite(QStringLiteral("a profile %1 whose text gives %2 more than once")
                                             .arg(quoted(profile.name), profile.stored->repeatedKeys.join(u", ")));
  }
  return json::Value(text);
}

bool ProfileRepository::storeList(QStringView key, StoredList& list, std::vector<StoredEntry> entries,
                                  VoidResult* saved) {
  bool same = entries.size() == list.entries.size();
  for (std::size_t i = 0; same && i < entries.size(); ++i) {
    same = json::encode(entries[i].stored) == json::encode(list.entries[i].stored);
  }
  if (same) return false;
  list.entries = std::move(entries);
  // Edited in place, the list keeps its white space.
  json::Array& items = list.value.asArray();
  items.clear();
  for (const StoredEntry& entry : list.entries) items.push_back(entry.stored);
  *saved = fromStatus(_preferences.setValue(key, list.value));
  return true;
}

void ProfileRepository::takeOverOccurrenceSecrets() {
  SecureStore::Entries taken;
  std::vector<OccurrenceSecret> kept;
  for (OccurrenceSecret& secret : _occurrenceSecrets) {
    const auto held = _heldSecrets.constFind(secret.sharedKey);
    if (held == _heldSecrets.cend()) {
      // Not stored under the name yet (the write failed): tried again at the
      // next save.
      kept.push_back(std::move(secret));
    } else if (*held != secret.value) {
      // Another profile of the name gave its secret; this one is not lost.
      warn(QStringLiteral("Credentials an earlier version kept for profile %1 named %2 are not the ones "
                          "profiles of that name now share; they stay in the keychain")
               .arg(secret.occurrence)
               .arg(quoted(secret.name)));
    } else {
      taken.emplace_back(secret.key, std::nullopt);
    }
  }
  _occurrenceSecrets = std::move(kept);
  // One that cannot be deleted now is left; the value is under the name.
  (void)_secrets.writeInOrder(taken);
}

QSet<QString> ProfileRepository::secretKeysOf(const QList<VpnProfile>& profiles) {
  QSet<QString> keys;
  for (const VpnProfile& profile : profiles) {
    for (const SecretField& field : kSecretFields) keys.insert(profileSecretKey(profile.name, field.secret));
  }
  return keys;
}

void ProfileRepository::removeSecretsOfRemovedProfiles(bool written) {
  const QSet<QString> current = secretKeysOf(_profiles);
  SecureStore::Entries removals;
  for (const QString& key : std::as_const(_profileSecretKeys)) {
    if (!current.contains(key)) removals.emplace_back(key, std::nullopt);
  }
  QSet<QString> kept = current;
  // The secrets go only once the file no longer lists their profile.
  if (!removals.empty() && written) {
    if (const StoreStatus flushed = _preferences.flush(); !flushed.ok()) {
      kept.unite(_profileSecretKeys);
      _profileSecretKeys = std::move(kept);
      return;
    }
  }
  const SecureStore::Writes removed = _secrets.writeInOrder(removals);
  for (std::size_t n = 0; n < removals.size(); ++n) {
    if (n < removed.done) {
      _heldSecrets.remove(removals[n].first);
    } else {
      // Tried again at the next save.
      kept.insert(removals[n].first);
    }
  }
  if (removed.failure) {
    warn(QStringLiteral("Could not delete the credentials of a removed profile from keychain: ") +
         removed.failure->message);
  }
  _profileSecretKeys = std::move(kept);
}

VoidResult ProfileRepository::addProfile(const VpnProfile& profile) {
  _profiles.append(profile);
  return _saveProfiles();
}

VoidResult ProfileRepository::updateProfile(const VpnProfile& profile) {
  if (_profiles.isEmpty()) {
    return Failure{Exception::range(QStringLiteral("no profile to update"))};
  }
  _profiles[0] = profile;
  return _saveProfiles();
}

VoidResult ProfileRepository::replaceProfiles(const QList<VpnProfile>& profiles) {
  _profiles = profiles;
  return _saveProfiles();
}

VoidResult ProfileRepository::propagateResolvedAddress(const QString& address,
                                                       const QString& hostname,
                                                       const QString& hub) {
  if (address.isEmpty()) return succeeded();
  bool changed = false;
  for (VpnProfile& profile : _profiles) {
    if (profile.hub != hub) continue;
    if (!profile.address.isEmpty() && isIpLiteral(profile.address)) continue;
    profile.address = address;
    profile.hostname = hostname;
    changed = true;
  }
  return changed ? _saveProfiles() : succeeded();
}

VoidResult ProfileRepository::clearAll() {
  // The save deletes the secure entries of every profile that left the list.
  _profiles.clear();
  // Entries that could not be read go too: each stands for no profile now.
  for (StoredEntry& entry : _storedProfiles.entries) entry.read = true;
  return _saveProfiles();
}

void ProfileRepository::loadHistory() {
  QList<ConnectionRecord> loaded;
  _storedHistory = readList(_preferences, kHistoryKey);
  for (std::size_t index = 0; index < _storedHistory.entries.size(); ++index) {
    StoredEntry& entry = _storedHistory.entries[index];
    const std::optional<json::Value> value =
        entry.stored.isString() ? json::parse(entry.stored.toString()) : std::nullopt;
    if (value && value->isObject()) {
      Result<ConnectionRecord> read = ConnectionRecord::fromJson(value->toObject());
      if (read.isSuccess()) {
        loaded.append(std::move(read.asSuccess()->value));
        entry.read = true;
        continue;
      }
    }
    warn(QStringLiteral("Stored history entry %1 cannot be read; it is kept as stored").arg(index + 1));
  }
  _history = std::move(loaded);
}

void ProfileRepository::recordSession(const ConnectionRecord& record) {
  _history.prepend(record);
  // Recorded sessions never change: every earlier entry stays as stored.
  std::vector<StoredEntry> entries;
  entries.reserve(_storedHistory.entries.size() + 1);
  entries.push_back({json::Value(json::encode(record.toJson())), true});
  qsizetype records = 1;
  for (const StoredEntry& entry : _storedHistory.entries) {
    // The oldest records go; entries that could not be read stay.
    if (entry.read && ++records > kHistoryLimit) continue;
    entries.push_back(entry);
  }
  if (_history.size() > kHistoryLimit) _history.resize(kHistoryLimit);
  // Nobody waits for the history write; a failure only costs the record on disk.
  VoidResult saved = succeeded();
  (void)storeList(kHistoryKey, _storedHistory, std::move(entries), &saved);
}

VoidResult ProfileRepository::clearHistory() {
  _history.clear();
  // Entries that could not be read go too: each stands for no record now.
  for (StoredEntry& entry : _storedHistory.entries) entry.read = true;
  VoidResult saved = succeeded();
  (void)storeList(kHistoryKey, _storedHistory, {}, &saved);
  return saved;
}

}  // namespace app
