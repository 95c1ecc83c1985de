#include "models/vpn_profile.h"

#include "models/json_fields.h"

namespace app {
namespace {

template <typename T>
void take(T& field, const std::optional<T>& change) {
  if (change) field = *change;
}

void take(std::optional<QString>& field, const std::optional<QString>& change) {
  if (change) field = change;
}

// Earlier versions stored the mode as two fields; a profile that asked for
// exactly two half-duplex connections reads as `half`.
ConnectionMode legacyConnectionMode(const json::Object& object) {
  const json::Value* count = object.find(u"maxConnections");
  const json::Value* half = object.find(u"halfConnection");
  const bool two = count != nullptr && count->isNumber() && count->toDouble() == 2.0;
  const bool halfDuplex = half != nullptr && half->isBool() && half->toBool();
  return two && halfDuplex ? ConnectionMode::half : ConnectionMode::full;
}

}  // namespace

VpnProfile VpnProfile::copyWith(const Changes& c) const {
  VpnProfile p = *this;
  take(p.address, c.address);
  take(p.hostname, c.hostname);
  take(p.password, c.password);
  take(p.certPem, c.certPem);
  take(p.keyPem, c.keyPem);
  take(p.useEncryption, c.useEncryption);
  take(p.useCompression, c.useCompression);
  take(p.defaultRoute, c.defaultRoute);
  take(p.mtu, c.mtu);
  take(p.connectionMode, c.connectionMode);
  take(p.qos, c.qos);
  take(p.verifyCertificate, c.verifyCertificate);
  take(p.udpAcceleration, c.udpAcceleration);
  take(p.connectTimeoutMs, c.connectTimeoutMs);
  take(p.readTimeoutMs, c.readTimeoutMs);
  take(p.proxyUsername, c.proxyUsername);
  take(p.proxyPassword, c.proxyPassword);
  take(p.acceptPushedRoutes, c.acceptPushedRoutes);
  take(p.enableCustomRoutes, c.enableCustomRoutes);
  take(p.ipv4IncludedRoutes, c.ipv4IncludedRoutes);
  take(p.ipv4ExcludedRoutes, c.ipv4ExcludedRoutes);
  take(p.ipv6IncludedRoutes, c.ipv6IncludedRoutes);
  take(p.ipv6ExcludedRoutes, c.ipv6ExcludedRoutes);
  return p;
}

struct VpnProfile::StoredForm::Origin {
  json::Object object;  // as read
  json::Object table;   // the table form of the profile as read
  std::optional<QString> text;
};

json::Object VpnProfile::toJson() const {
  bool changed = false;
  return storedObject(&changed);
}

QString VpnProfile::toJsonText(const QStringList& dropped) const {
  bool changed = false;
  json::Object object = storedObject(&changed);
  for (const QString& key : dropped) changed = object.remove(key) || changed;
  const StoredForm::Origin* origin = storedForm._origin.get();
  if (!changed && origin && origin->text) return *origin->text;
  return json::encode(object);
}

json::Object VpnProfile::storedObject(bool* changed) const {
  json::Object table = tableForm();
  const StoredForm::Origin* origin = storedForm._origin.get();
  *changed = origin == nullptr;
  if (!origin) return table;
  // A field is rewritten when its value differs from the value it had when
  // read, judged by the table form of both: a stored value this version
  // could not use and read as the default stays while the field keeps it.
  json::Object object = origin->object;
  const auto rewrite = [&](const QString& key, const json::Value* now) {
    *changed = true;
    if (now) {
      object.insert(key, *now);
    } else {
      object.remove(key);
    }
    // The user's host name replaces the legacy key it was read from.
    if (key == u"hostname") object.remove(u"server");
  };
  for (const auto& [key, value] : table) {
    const json::Value* then = origin->table.find(key);
    if (!then || *then != value) rewrite(key, &value);
  }
  for (const auto& [key, value] : origin->table) {
    if (!table.contains(key)) rewrite(key, nullptr);
  }
  if (!*changed) return object;
  // The patched object must read back as this profile; where a stored
  // oddity would make it read otherwise, the table form is written, with the
  // members this version does not know kept after it.
  const std::optional<VpnProfile> reread = fromJson(object).valueOrNull();
  VpnProfile self = *this;
  self.password.clear();
  self.proxyUsername.clear();
  self.proxyPassword.clear();
  self.certPem.reset();
  self.keyPem.reset();
  if (reread && *reread == self) return object;
  static const QStringList kLegacyKeys = {QStringLiteral("server"), QStringLiteral("maxConnections"),
                                          QStringLiteral("halfConnection")};
  for (const auto& [key, value] : origin->object) {
    if (!origin->table.contains(key) && !table.contains(key) && !kLegacyKeys.contains(key)) table.insert(key, value);
  }
  return table;
}

json::Object VpnProfile::tableForm() const {
  json::Object o;
  const auto textIfSet = [&o](const char* key, const QString& value) {
    if (!value.isEmpty()) o.insert(QString::fromLatin1(key), value);
  };
  const auto numberIfPositive = [&o](const char* key, int value) {
    if (value > 0) o.insert(QString::fromLatin1(key), value);
  };
  o.insert(QStringLiteral("name"), name);
  o.insert(QStringLiteral("address"), address);
  textIfSet("hostname", hostname);
  o.insert(QStringLiteral("port"), port);
  o.insert(QStringLiteral("hub"), hub);
  o.insert(QStringLiteral("authType"), valueName(authType));
  o.insert(QStringLiteral("username"), username);
  o.insert(QStringLiteral("useEncryption"), useEncryption);
  o.insert(QStringLiteral("useCompression"), useCompression);
  o.insert(QStringLiteral("defaultRoute"), defaultRoute);
  o.insert(QStringLiteral("mtu"), mtu);
  o.insert(QStringLiteral("connectionMode"), valueName(connectionMode));
  o.insert(QStringLiteral("qos"), qos);
  o.insert(QStringLiteral("autoReconnect"), autoReconnect);
  o.insert(QStringLiteral("maxReconnectAttempts"), maxReconnectAttempts);
  o.insert(QStringLiteral("verifyCertificate"), verifyCertificate);
  o.insert(QStringLiteral("udpAcceleration"), udpAcceleration);
  o.insert(QStringLiteral("connectTimeoutMs"), connectTimeoutMs);
  o.insert(QStringLiteral("readTimeoutMs"), readTimeoutMs);
  o.insert(QStringLiteral("keepaliveIntervalMs"), keepaliveIntervalMs);
  o.insert(QStringLiteral("ipVersion"), valueName(ipVersion));
  o.insert(QStringLiteral("proxyType"), valueName(proxyType));
  textIfSet("proxyServer", proxyServer);
  o.insert(QStringLiteral("proxyPort"), proxyPort);
  o.insert(QStringLiteral("acceptPushedRoutes"), acceptPushedRoutes);
  o.insert(QStringLiteral("enableCustomRoutes"), enableCustomRoutes);
  textIfSet("ipv4IncludedRoutes", ipv4IncludedRoutes);
  textIfSet("ipv4ExcludedRoutes", ipv4ExcludedRoutes);
  textIfSet("ipv6IncludedRoutes", ipv6IncludedRoutes);
  textIfSet("ipv6ExcludedRoutes", ipv6ExcludedRoutes);
  textIfSet("staticIpv4", staticIpv4);
  textIfSet("staticIpv4Netmask", staticIpv4Netmask);
  textIfSet("staticIpv4Gateway", staticIpv4Gateway);
  textIfSet("staticIpv6", staticIpv6);
  numberIfPositive("staticIpv6Prefix", staticIpv6Prefix);
  textIfSet("staticIpv6Gateway", staticIpv6Gateway);
  textIfSet("dnsServers", dnsServers);
  textIfSet("clientStr", clientStr);
  numberIfPositive("clientVer", clientVer);
  numberIfPositive("clientBuild", clientBuild);
  textIfSet("osName", osName);
  textIfSet("osVersion", osVersion);
  textIfSet("osTitle", osTitle);
  return o;
}

Result<VpnProfile> VpnProfile::fromJson(const json::Object& object, QStringList* defaulted) {
  VpnProfile p;
  JsonFieldReader r(object, JsonFieldReader::WrongType::keepDefault);
  r.requiredText(u"name", p.name);
  r.text(u"address", p.address);
  if (!r.text(u"hostname", p.hostname)) r.text(u"server", p.hostname);
  r.integer(u"port", p.port);
  r.requiredText(u"hub", p.hub);
  r.enumeration(u"authType", p.authType);
  r.text(u"username", p.username);
  r.boolean(u"useEncryption", p.useEncryption);
  r.boolean(u"useCompression", p.useCompression);
  r.boolean(u"defaultRoute", p.defaultRoute);
  r.integer(u"mtu", p.mtu);
  if (!r.enumeration(u"connectionMode", p.connectionMode)) {
    p.connectionMode = legacyConnectionMode(object);
  }
  r.boolean(u"qos", p.qos);
  r.boolean(u"autoReconnect", p.autoReconnect);
  r.integer(u"maxReconnectAttempts", p.maxReconnectAttempts);
  r.boolean(u"verifyCertificate", p.verifyCertificate);
  r.boolean(u"udpAcceleration", p.udpAcceleration);
  r.integer(u"connectTimeoutMs", p.connectTimeoutMs);
  r.integer(u"readTimeoutMs", p.readTimeoutMs);
  r.integer(u"keepaliveIntervalMs", p.keepaliveIntervalMs);
  r.enumeration(u"ipVersion", p.ipVersion);
  r.enumeration(u"proxyType", p.proxyType);
  r.text(u"proxyServer", p.proxyServer);
  r.integer(u"proxyPort", p.proxyPort);
  r.boolean(u"acceptPushedRoutes", p.acceptPushedRoutes);
  r.boolean(u"enableCustomRoutes", p.enableCustomRoutes);
  r.text(u"ipv4IncludedRoutes", p.ipv4IncludedRoutes);
  r.text(u"ipv4ExcludedRoutes", p.ipv4ExcludedRoutes);
  r.text(u"ipv6IncludedRoutes", p.ipv6IncludedRoutes);
  r.text(u"ipv6ExcludedRoutes", p.ipv6ExcludedRoutes);
  r.text(u"staticIpv4", p.staticIpv4);
  r.text(u"staticIpv4Netmask", p.staticIpv4Netmask);
  r.text(u"staticIpv4Gateway", p.staticIpv4Gateway);
  r.text(u"staticIpv6", p.staticIpv6);
  r.integer(u"staticIpv6Prefix", p.staticIpv6Prefix);
  r.text(u"staticIpv6Gateway", p.staticIpv6Gateway);
  r.text(u"dnsServers", p.dnsServers);
  r.text(u"clientStr", p.clientStr);
  r.integer(u"clientVer", p.clientVer);
  r.integer(u"clientBuild", p.clientBuild);
  r.text(u"osName", p.osName);
  r.text(u"osVersion", p.osVersion);
  r.text(u"osTitle", p.osTitle);
  if (r.error()) return Failure{Exception::format(*r.error())};
  if (defaulted) *defaulted = r.defaulted();
  p.storedForm._origin = std::make_shared<const StoredForm::Origin>(StoredForm::Origin{object, p.tableForm(), {}});
  return Success<VpnProfile>{std::move(p)};
}

std::optional<QString> VpnProfile::storedText() const {
  return storedForm._origin ? storedForm._origin->text : std::nullopt;
}

Result<VpnProfile> VpnProfile::fromJsonText(const QString& text, QStringList* defaulted) {
  json::ParseDetails details;
  details.keepSourceText = true;
  json::ParseError error;
  const std::optional<json::Value> value = json::parse(text, &error, &details);
  if (!value) return Failure{Exception::format(error.message)};
  if (!value->isObject()) return Failure{Exception::format(QStringLiteral("not a JSON object"))};
  Result<VpnProfile> read = fromJson(value->toObject(), defaulted);
  if (Success<VpnProfile>* success = read.asSuccess()) {
    const StoredForm::Origin& origin = *success->value.storedForm._origin;
    success->value.storedForm._origin =
        std::make_shared<const StoredForm::Origin>(StoredForm::Origin{origin.object, origin.table, text});
  }
  return read;
}

}  // namespace app
