/*
 * Keeps the provisioning entries in two stores: the credential payload and connection settings go
 * through the SecureStore, while the API host, the cluster and the start-up time go through the
 * PreferenceStore, with an injectable clock for the time. saveConnectionInfo reads the previous
 * entry before writing, so the new entry carries the old one's stored part. clearAll empties the
 * secure store first, then removes the preference keys and flushes.
 */
#include "services/credential_store.h"

#include "core/ordered_json.h"
#include "models/iso_date_time.h"

namespace app {

CredentialStore::CredentialStore(PreferenceStore& preferences, SecureStore& secure, Clock now)
    : _preferences(preferences), _secure(secure), _now(std::move(now)) {
  // Calling an empty std::function would throw std::bad_function_call when saveLastStartup runs,
  // so the system clock in UTC fills in.
  if (!_now) _now = [] { return QDateTime::currentDateTimeUtc(); };
}

CredentialStore& CredentialStore::shared() {
  // Built on the first call and kept until exit; it always uses the shared stores and the system
  // clock.
  static CredentialStore store(PreferenceStore::shared(), FileSecureStore::shared());
  return store;
}

StoreStatus CredentialStore::saveEncryptedCredentials(const QString& payload) {
  return _secure.write(kEncryptedCredsKey.toString(), payload);
}

StoreResult<std::optional<QString>> CredentialStore::loadEncryptedCredentials() {
  return _secure.read(kEncryptedCredsKey.toString());
}

StoreResult<bool> CredentialStore::hasEncryptedCredentials() {
  StoreResult<std::optional<QString>> payload = loadEncryptedCredentials();
  if (!payload.ok()) return StoreError{payload.error()};
  // An empty stored text counts as no payload, so this is false both when nothing is stored and
  // when an empty string is.
  return payload.value().has_value() && !payload.value()->isEmpty();
}

StoreStatus CredentialStore::saveConnectionInfo(const ConnectionInfo& info) {
  ConnectionInfo written = info;
  // New settings (the backend's, a manual configuration) take the place of
  // the stored ones: what they do not change stays as stored.
  if (!written.stored) {
    // A missing or unreadable previous entry gives none here, so nothing is carried over and the
    // write still goes ahead.
    if (std::optional<ConnectionInfo> previous = loadConnectionInfo()) written.stored = previous->stored;
  }
  return _secure.write(kConnectionInfoKey.toString(), written.toJsonText());
}

std::optional<ConnectionInfo> CredentialStore::loadConnectionInfo() {
  StoreResult<std::optional<QString>> text = _secure.read(kConnectionInfoKey.toString());
  if (!text.ok() || !text.value() || text.value()->isEmpty()) return std::nullopt;
  return ConnectionInfo::fromJsonText(*text.value()).valueOrNull();
}

StoreStatus CredentialStore::saveApiDomain(const QString& host) {
  return _preferences.setString(kApiDomainKey, host);
}

std::optional<QString> CredentialStore::loadApiDomain() { return _preferences.getString(kApiDomainKey); }

StoreStatus CredentialStore::saveClusterServer(const QString& server) {
  return _preferences.setString(kClusterServerKey, server);
}

std::optional<QString> CredentialStore::loadClusterServer() { return _preferences.getString(kClusterServerKey); }

StoreStatus CredentialStore::saveLastStartup() {
  // The clock's value is turned to UTC before formatting, so a clock that gives local time still
  // yields a text ending in Z.
  return _preferences.setString(kLastStartupKey, toIso8601(_now().toUTC()));
}

StoreStatus CredentialStore::clearAll() {
  if (StoreStatus cleared = _secure.removeAll(); !cleared) return cleared;
  StoreStatus result;
  for (QStringView key : {kApiDomainKey, kClusterServerKey, kLastStartupKey, kLegacyConnectionInfoPreference,
                          kLegacyStartupCompletedPreference}) {
    // Every key is tried; the first failure is the one reported.
    if (StoreStatus removed = _preferences.remove(key); !removed && result) result = removed;
  }
  // A failed flush is reported only when every removal succeeded; for example, if the second
  // removal fails and then the flush fails, the removal's error is returned.
  if (StoreStatus flushed = _preferences.flush(); !flushed && result) result = flushed;
  return result;
}

}  // namespace app
