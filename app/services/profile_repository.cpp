#include "services/profile_repository.h"

#include <QByteArray>
#include <QHash>
#include <QRegularExpression>
#include <QStringDecoder>

#include <array>
#include <utility>

#include "platform/preference_store.h"
#include "platform/secure_store.h"

namespace app {
namespace {

constexpr std::array<ProfileSecret, 5> kSecrets = {
    ProfileSecret::Password, ProfileSecret::KeyPem, ProfileSecret::CertPem,
    ProfileSecret::ProxyUsername, ProfileSecret::ProxyPassword};

// Where earlier versions kept each secret inside the profile's JSON text.
constexpr std::array<QStringView, 5> kLegacyFields = {
    u"password_b64", u"keyPem_b64", u"certPem_b64", u"proxyUsername_b64", u"proxyPassword_b64"};

std::array<QString, 5> secretValues(const VpnProfile& p) {
  return {p.password, p.keyPem.value_or(QString()), p.certPem.value_or(QString()),
          p.proxyUsername, p.proxyPassword};
}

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
  const QByteArray::FromBase64Result bytes = QByteArray::fromBase64Encoding(
      value->toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  // toLatin1 maps characters outside Latin-1 to '?', which the decoder rejects.
  if (!bytes) return std::nullopt;
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = utf8.decode(*bytes);
  if (utf8.hasError()) return std::nullopt;
  return text;
}

VoidResult ProfileRepository::loadProfiles() {
  QList<VpnProfile> loaded;
  _unknownSecrets.clear();
  QHash<QString, int> seen;
  const QStringList stored = _preferences.getStringList(kProfilesKey).value_or(QStringList());
  for (const QString& text : stored) {
    const std::optional<json::Value> value = json::parse(text);
    if (!value || !value->isObject()) continue;
    const json::Object& object = value->toObject();
    Result<VpnProfile> read = VpnProfile::fromJson(object);
    if (read.isFailure()) continue;
    VpnProfile profile = std::move(read.asSuccess()->value);
    const int occurrence = ++seen[profile.name];

    std::array<std::optional<QString>, 5> found;
    bool readFailed = false;
    for (std::size_t i = 0; i < kSecrets.size(); ++i) {
      const QString key = profileSecretKey(profile.name, occurrence, kSecrets[i]);
      if (!readFailed) {
        StoreResult<std::optional<QString>> secret = _secrets.read(key);
        if (secret.ok()) {
          found[i] = secret.value();
        } else {
          readFailed = true;
          warn(QStringLiteral("Could not read credentials for ") + quoted(profile.name) +
               QStringLiteral(" from keychain: ") + secret.error());
        }
      }
      if (!found[i]) found[i] = _decodeBase64(object, kLegacyFields[i]);
      if (readFailed && !found[i]) _unknownSecrets.insert(key);
    }
    if (found[0]) profile.password = *found[0];
    if (found[1]) profile.keyPem = found[1];
    if (found[2]) profile.certPem = found[2];
    if (found[3] && !found[3]->isEmpty()) profile.proxyUsername = *found[3];
    if (found[4] && !found[4]->isEmpty()) profile.proxyPassword = *found[4];
    loaded.append(std::move(profile));
  }
  _profiles = std::move(loaded);
  return _saveProfiles();
}

VoidResult ProfileRepository::_saveProfiles() {
  _keychainUnavailable = false;
  QStringList texts;
  QHash<QString, int> seen;
  for (const VpnProfile& profile : std::as_const(_profiles)) {
    const int occurrence = ++seen[profile.name];
    const std::array<QString, 5> values = secretValues(profile);
    for (std::size_t i = 0; i < kSecrets.size(); ++i) {
      const QString key = profileSecretKey(profile.name, occurrence, kSecrets[i]);
      // An empty secret removes the stored one, unless the load could not
      // read it: then the empty value is ours, not the user's.
      if (values[i].isEmpty() && _unknownSecrets.contains(key)) continue;
      const StoreStatus written = _secrets.write(key, values[i]);
      if (!written.ok()) {
        // The secrets stay in memory so this run can still connect; the flag
        // tells the screens they will not survive a restart.
        warn(QStringLiteral("Secure storage write failed for ") + quoted(profile.name) +
             QStringLiteral(": ") + written.error());
        _keychainUnavailable = true;
        break;
      }
      _unknownSecrets.remove(key);
    }
    texts.append(json::encode(profile.toJson()));
  }
  return fromStatus(_preferences.setStringList(kProfilesKey, texts));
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
    profile = profile.copyWith({.address = address, .hostname = hostname});
    changed = true;
  }
  return changed ? _saveProfiles() : succeeded();
}

VoidResult ProfileRepository::clearAll() {
  QHash<QString, int> seen;
  for (const VpnProfile& profile : std::as_const(_profiles)) {
    const int occurrence = ++seen[profile.name];
    for (ProfileSecret secret : kSecrets) {
      if (!_secrets.remove(profileSecretKey(profile.name, occurrence, secret)).ok()) break;
    }
  }
  _profiles.clear();
  _unknownSecrets.clear();
  return _saveProfiles();
}

void ProfileRepository::loadHistory() {
  QList<ConnectionRecord> loaded;
  const QStringList stored = _preferences.getStringList(kHistoryKey).value_or(QStringList());
  for (const QString& text : stored) {
    const std::optional<json::Value> value = json::parse(text);
    if (!value || !value->isObject()) continue;
    Result<ConnectionRecord> read = ConnectionRecord::fromJson(value->toObject());
    if (read.isSuccess()) loaded.append(std::move(read.asSuccess()->value));
  }
  _history = std::move(loaded);
}

void ProfileRepository::recordSession(const ConnectionRecord& record) {
  _history.prepend(record);
  if (_history.size() > kHistoryLimit) _history.resize(kHistoryLimit);
  // Nobody waits for the history write; a failure only costs the record on disk.
  (void)saveHistory();
}

VoidResult ProfileRepository::saveHistory() {
  QStringList texts;
  texts.reserve(_history.size());
  for (const ConnectionRecord& record : std::as_const(_history)) {
    texts.append(json::encode(record.toJson()));
  }
  return fromStatus(_preferences.setStringList(kHistoryKey, texts));
}

VoidResult ProfileRepository::clearHistory() {
  _history.clear();
  return saveHistory();
}

}  // namespace app
