#include "view_models/settings_view_model.h"

#include <array>
#include <utility>

#include "platform/preference_store.h"
#include "services/provisioning_settings.h"

namespace app {

namespace {

constexpr int kMessageMs = 4000;

constexpr std::array<std::pair<const char*, SettingsText>, 12> kFields{{
    {"username", SettingsText::username},
    {"password", SettingsText::password},
    {"certPem", SettingsText::certPem},
    {"keyPem", SettingsText::keyPem},
    {"mtu", SettingsText::mtu},
    {"connectTimeout", SettingsText::connectTimeout},
    {"readTimeout", SettingsText::readTimeout},
    {"keepalive", SettingsText::keepalive},
    {"proxyServer", SettingsText::proxyServer},
    {"proxyPort", SettingsText::proxyPort},
    {"proxyUsername", SettingsText::proxyUsername},
    {"proxyPassword", SettingsText::proxyPassword},
}};

std::optional<SettingsText> fieldNamed(const QString& name) {
  for (const auto& [key, field] : kFields) {
    if (name == QLatin1String(key)) return field;
  }
  return std::nullopt;
}

std::optional<QString> pemOf(const QVariant& text) {
  const QString pem = text.toString();
  if (pem.isEmpty()) return std::nullopt;
  return pem;
}

template <typename E>
std::optional<E> enumValue(int value) {
  const QMetaEnum meta = QMetaEnum::fromType<E>();
  if (meta.valueToKey(value) == nullptr) return std::nullopt;
  return static_cast<E>(value);
}

}  // namespace

SettingsViewModel::SettingsViewModel(QObject* parent)
    : SettingsViewModel(ScreenServices::current().vpn, ScreenServices::current().account,
                        ScreenServices::current().preferences, parent) {}

SettingsViewModel::SettingsViewModel(VpnPort* vpn, AccountPort* account,
                                     PreferenceStore* preferences, QObject* parent)
    : QObject(parent), _vpn(vpn), _account(account), _preferences(preferences) {
  if (_vpn) {
    connect(_vpn, &VpnPort::changed, this, [this] {
      reloadIfIdentityChanged();
      emit changed();
    });
  }
  if (_account) connect(_account, &AccountPort::changed, this, &SettingsViewModel::changed);
  reloadIfIdentityChanged();
  loadPreferences();
}

std::optional<VpnProfile> SettingsViewModel::first() const {
  if (!_vpn) return std::nullopt;
  const QList<VpnProfile> profiles = _vpn->profiles();
  if (profiles.isEmpty()) return std::nullopt;
  return profiles.first();
}

bool SettingsViewModel::hasProfile() const { return first().has_value(); }

QString SettingsViewModel::nextConnectNotice() const {
  if (!_vpn) return {};
  return app::nextConnectNotice(_vpn->state(), _vpn->reconnectPending(), _vpn->activeProfile(), _vpn->profiles());
}

bool SettingsViewModel::showAuthentication() const {
  return !_account || !_account->connectionInfo().has_value();
}

void SettingsViewModel::loadPreferences() {
  if (!_preferences) return;
  _autoConnect = _preferences->value(preferences::autoConnectOnLaunch);
  _verbose = _preferences->value(preferences::verboseLogging);
  _loaded = true;
}

void SettingsViewModel::reloadIfIdentityChanged() {
  const std::optional<VpnProfile> profile = first();
  if (!profile) return;
  // Switches and lists always show the stored profile; the text fields
  // reload only for another profile, so they never jump under the cursor.
  _shown = *profile;
  const QString key = profileKey(*profile);
  if (key == _profileKey) return;
  _profileKey = key;
  _texts.clear();
  for (const auto& [name, field] : kFields) {
    _texts.insert(QLatin1String(name), settingsText(*profile, field));
  }
  _errors.clear();
  emit textsChanged();
  emit errorsChanged();
}

QVariantMap SettingsViewModel::options() const {
  return {
      {QStringLiteral("useEncryption"), _shown.useEncryption},
      {QStringLiteral("useCompression"), _shown.useCompression},
      {QStringLiteral("verifyCertificate"), _shown.verifyCertificate},
      {QStringLiteral("udpAcceleration"), _shown.udpAcceleration},
      {QStringLiteral("qos"), _shown.qos},
      {QStringLiteral("defaultRoute"), _shown.defaultRoute},
  };
}

QString SettingsViewModel::historySubtitle() const {
  const qsizetype count = _vpn ? _vpn->history().size() : 0;
  return QString::number(count) + QStringLiteral(" sessions recorded");
}

QString SettingsViewModel::dnsOverrideText() const {
  const auto settings = ProvisioningSettings::current();
  const QString resolver = settings && !settings->fallbackResolverName.isEmpty()
                               ? settings->fallbackResolverName
                               : QStringLiteral("a public resolver");
  return QStringLiteral("If DNS is blocked, the app automatically falls back to ") + resolver +
         QLatin1Char('.');
}

QString SettingsViewModel::supportText() const {
  const auto settings = ProvisioningSettings::current();
  const QString email = settings ? settings->supportEmail.trimmed() : QString();
  // Without an address the text would have a hole: the row is left out.
  if (email.isEmpty()) return {};
  return QStringLiteral("Contact support at ") + email +
         QStringLiteral(" \u2014 include your diagnostic log.");
}

void SettingsViewModel::setAutoConnect(bool on) {
  _autoConnect = on;
  emit changed();
  if (!_preferences) return;
  if (StoreStatus status = _preferences->setBool(preferences::autoConnectOnLaunch.key, on); !status) {
    emit message(QStringLiteral("The setting could not be stored: ") + status.error(), kMessageMs);
  }
}

void SettingsViewModel::setVerboseLogging(bool on) {
  _verbose = on;
  emit changed();
  if (_vpn) _vpn->setVerboseLogging(on);
  if (!_preferences) return;
  if (StoreStatus status = _preferences->setBool(preferences::verboseLogging.key, on); !status) {
    emit message(QStringLiteral("The setting could not be stored: ") + status.error(), kMessageMs);
  }
}

void SettingsViewModel::setError(const QString& field, const QString& error) {
  if (_errors.value(field).toString() == error) return;
  if (error.isEmpty()) {
    _errors.remove(field);
  } else {
    _errors.insert(field, error);
  }
  emit errorsChanged();
}

void SettingsViewModel::setText(const QString& name, const QString& text) {
  const std::optional<SettingsText> field = fieldNamed(name);
  if (!field) return;
  // The fields keep what was typed, also while they are hidden, so a login
  // or proxy kind chosen again brings them back.
  _texts.insert(name, text);
  const std::optional<VpnProfile> current = first();
  if (!current) return;
  const bool pemField = *field == SettingsText::certPem || *field == SettingsText::keyPem;
  if (pemField && current->authType != VpnAuthType::certificate) return;
  const SettingsEdit edit = applySettingsText(*current, *field, text);
  setError(name, edit.error);
  if (edit.profile) store(*edit.profile);
}

void SettingsViewModel::setOption(const QString& name, bool on) {
  std::optional<VpnProfile> profile = first();
  if (!profile) return;
  if (name == QLatin1String("useEncryption")) {
    profile->useEncryption = on;
  } else if (name == QLatin1String("useCompression")) {
    profile->useCompression = on;
  } else if (name == QLatin1String("verifyCertificate")) {
    profile->verifyCertificate = on;
  } else if (name == QLatin1String("udpAcceleration")) {
    profile->udpAcceleration = on;
  } else if (name == QLatin1String("qos")) {
    profile->qos = on;
  } else if (name == QLatin1String("defaultRoute")) {
    profile->defaultRoute = on;
  } else {
    return;
  }
  store(*profile);
}

void SettingsViewModel::setAuthType(int kind) {
  std::optional<VpnProfile> profile = first();
  const std::optional<VpnAuthType> type = enumValue<VpnAuthType>(kind);
  if (!profile || !type) return;
  profile->authType = *type;
  // Leaving the certificate kind keeps the stored certificate and key; coming
  // back stores what the fields hold, which is what the user last saw.
  if (*type == VpnAuthType::certificate) {
    profile->certPem = pemOf(_texts.value(QStringLiteral("certPem")));
    profile->keyPem = pemOf(_texts.value(QStringLiteral("keyPem")));
  }
  store(*profile);
}

void SettingsViewModel::setIpVersion(int version) {
  std::optional<VpnProfile> profile = first();
  const std::optional<IpVersion> value = enumValue<IpVersion>(version);
  if (!profile || !value) return;
  profile->ipVersion = *value;
  store(*profile);
}

void SettingsViewModel::setConnectionMode(int mode) {
  std::optional<VpnProfile> profile = first();
  const std::optional<ConnectionMode> value = enumValue<ConnectionMode>(mode);
  if (!profile || !value) return;
  profile->connectionMode = *value;
  store(*profile);
}

void SettingsViewModel::setProxyType(int kind) {
  const std::optional<VpnProfile> profile = first();
  const std::optional<ProxyType> value = enumValue<ProxyType>(kind);
  if (!profile || !value) return;
  const ProxyTexts texts{_texts.value(QStringLiteral("proxyServer")).toString(),
                         _texts.value(QStringLiteral("proxyPort")).toString(),
                         _texts.value(QStringLiteral("proxyUsername")).toString(),
                         _texts.value(QStringLiteral("proxyPassword")).toString()};
  store(applyProxyKind(*profile, *value, texts));
}

void SettingsViewModel::clearLog() {
  if (_vpn) _vpn->clearLog();
  emit message(QStringLiteral("Log cleared"), kMessageMs);
}

void SettingsViewModel::store(const VpnProfile& profile) {
  if (!_vpn) return;
  VoidResult stored = _vpn->updateProfile(profile);
  if (const Failure* failure = stored.asFailure()) {
    emit message(QStringLiteral("Settings could not be saved: ") + failure->error.message(),
                 kMessageMs);
    return;
  }
  _shown = profile;
  _profileKey = profileKey(profile);
  emit changed();
}

}  // namespace app
