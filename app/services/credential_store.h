#pragma once

// The provisioning entries of the two stores: the credential payload and the
// stored connection settings in the secure store, the discovered API host and
// VPN cluster and the time of the last completed start-up in the preference
// store.
//
// Each operation passes the stores' errors on, except loadConnectionInfo,
// which gives none on any failure. Saving an empty payload removes the
// stored one, as every empty secret does (see SecureStore).

#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>

#include "models/connection_info.h"
#include "platform/preference_store.h"
#include "platform/secure_store.h"

namespace app {

class CredentialStore {
 public:
  // Secure keys.
  static constexpr QStringView kEncryptedCredsKey = u"kelvravpn_encrypted_creds";
  static constexpr QStringView kConnectionInfoKey = u"kelvravpn_connection_info";
  // Preference keys.
  static constexpr QStringView kApiDomainKey = preferences::apiDomain.key;
  static constexpr QStringView kClusterServerKey = preferences::clusterServer.key;
  static constexpr QStringView kLastStartupKey = preferences::lastStartup.key;
  // Written by earlier versions only; clearAll removes them.
  static constexpr QStringView kLegacyConnectionInfoPreference = preferences::legacyConnectionInfo.key;
  static constexpr QStringView kLegacyStartupCompletedPreference = preferences::legacyStartupCompleted.key;

  using Clock = std::function<QDateTime()>;

  // `now` gives the time saveLastStartup writes; the system clock by default.
  CredentialStore(PreferenceStore& preferences, SecureStore& secure, Clock now = {});

  // The stores of the running program.
  static CredentialStore& shared();

  StoreStatus saveEncryptedCredentials(const QString& payload);
  StoreResult<std::optional<QString>> loadEncryptedCredentials();
  // True when a payload is stored and is not empty.
  StoreResult<bool> hasEncryptedCredentials();

  // Stores the compact JSON text of info.toJson().
  StoreStatus saveConnectionInfo(const ConnectionInfo& info);
  // None when nothing or an empty text is stored, and on any failure (store
  // error, not JSON, not an object, a value of the wrong kind).
  std::optional<ConnectionInfo> loadConnectionInfo();

  StoreStatus saveApiDomain(const QString& host);
  std::optional<QString> loadApiDomain();
  // The cluster as its host, ":" and its port.
  StoreStatus saveClusterServer(const QString& server);
  std::optional<QString> loadClusterServer();
  // The current time in UTC, as ISO-8601 with milliseconds and "Z".
  StoreStatus saveLastStartup();

  // Deletes the whole secure store (payload, connection settings and every
  // profile secret, proxy credentials included), then removes the
  // provisioning preferences, and waits until the preference file holds
  // that (a logout ends with it). A secure-store failure stops it before the
  // preferences are touched.
  StoreStatus clearAll();

 private:
  PreferenceStore& _preferences;
  SecureStore& _secure;
  Clock _now;
};

}  // namespace app
