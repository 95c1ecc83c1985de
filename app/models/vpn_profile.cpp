/*
 * Reads, writes and compares a connection profile through one table of stored fields, each a JSON
 * key, a pointer to the member it fills and a rule for when it is written. fromJson walks the
 * table in order with a reader that keeps the default for a value of the wrong kind. It falls back
 * to the legacy host-name key and connection-mode pair where a field was not read, then keeps the
 * source object in the profile's stored record. toJson and toJsonText hand the same table and a
 * per-field writer to storedForm. Equality walks the table too, then compares the five secrets,
 * which have no row and so never reach the stored form.
 */
#include "models/vpn_profile.h"

#include <type_traits>
#include <variant>

#include "models/json_fields.h"

namespace app {
namespace {

// Earlier versions stored the mode as two fields; a profile that asked for
// exactly two half-duplex connections reads as `half`.
ConnectionMode legacyConnectionMode(const json::Object& object) {
  const json::Value* count = object.find(u"maxConnections");
  const json::Value* half = object.find(u"halfConnection");
  // The count must be a JSON number equal to 2. A count stored as the text "2", or any other
  // count, does not match.
  const bool two = count != nullptr && count->isNumber() && count->toDouble() == 2.0;
  const bool halfDuplex = half != nullptr && half->isBool() && half->toBool();
  // Both conditions must hold: two connections alone, or half-duplex alone, read as full.
  return two && halfDuplex ? ConnectionMode::half : ConnectionMode::full;
}

// The fields of the stored form, in the order they are read and written: a
// profile made in code writes each in this order, one read writes only those
// that changed (see toJson).
using Member = std::variant<QString VpnProfile::*, int VpnProfile::*, bool VpnProfile::*, VpnAuthType VpnProfile::*,
                            ConnectionMode VpnProfile::*, IpVersion VpnProfile::*, ProxyType VpnProfile::*>;
// required: read or the profile is refused, and always written; always:
// always written; whenSet: written only when not empty (a text) or above
// zero (a number).
enum class Stored { required, always, whenSet };
// One table row. The member pointer's type picks, at each visit, which reader call and which
// written form apply.
struct Field {
  QStringView key;
  Member member;
  Stored stored;
};

// Fields are read in this order, and a profile made in code writes its keys in this order. A row
// added here is read, written and compared at once. The secrets have no row, so the table never
// reads, writes or compares them.
const Field kFields[] = {
    {u"name", &VpnProfile::name, Stored::required},
    {u"address", &VpnProfile::address, Stored::always},
    {u"hostname", &VpnProfile::hostname, Stored::whenSet},
    {u"port", &VpnProfile::port, Stored::always},
    {u"hub", &VpnProfile::hub, Stored::required},
    {u"authType", &VpnProfile::authType, Stored::always},
    {u"username", &VpnProfile::username, Stored::always},
    {u"useEncryption", &VpnProfile::useEncryption, Stored::always},
    {u"useCompression", &VpnProfile::useCompression, Stored::always},
    {u"defaultRoute", &VpnProfile::defaultRoute, Stored::always},
    {u"mtu", &VpnProfile::mtu, Stored::always},
    {u"connectionMode", &VpnProfile::connectionMode, Stored::always},
    {u"qos", &VpnProfile::qos, Stored::always},
    {u"autoReconnect", &VpnProfile::autoReconnect, Stored::always},
    {u"maxReconnectAttempts", &VpnProfile::maxReconnectAttempts, Stored::always},
    {u"verifyCertificate", &VpnProfile::verifyCertificate, Stored::always},
    {u"udpAcceleration", &VpnProfile::udpAcceleration, Stored::always},
    {u"connectTimeoutMs", &VpnProfile::connectTimeoutMs, Stored::always},
    {u"readTimeoutMs", &VpnProfile::readTimeoutMs, Stored::always},
    {u"keepaliveIntervalMs", &VpnProfile::keepaliveIntervalMs, Stored::always},
    {u"ipVersion", &VpnProfile::ipVersion, Stored::always},
    {u"proxyType", &VpnProfile::proxyType, Stored::always},
    {u"proxyServer", &VpnProfile::proxyServer, Stored::whenSet},
    {u"proxyPort", &VpnProfile::proxyPort, Stored::always},
    {u"acceptPushedRoutes", &VpnProfile::acceptPushedRoutes, Stored::always},
    {u"enableCustomRoutes", &VpnProfile::enableCustomRoutes, Stored::always},
    {u"ipv4IncludedRoutes", &VpnProfile::ipv4IncludedRoutes, Stored::whenSet},
    {u"ipv4ExcludedRoutes", &VpnProfile::ipv4ExcludedRoutes, Stored::whenSet},
    {u"ipv6IncludedRoutes", &VpnProfile::ipv6IncludedRoutes, Stored::whenSet},
    {u"ipv6ExcludedRoutes", &VpnProfile::ipv6ExcludedRoutes, Stored::whenSet},
    {u"staticIpv4", &VpnProfile::staticIpv4, Stored::whenSet},
    {u"staticIpv4Netmask", &VpnProfile::staticIpv4Netmask, Stored::whenSet},
    {u"staticIpv4Gateway", &VpnProfile::staticIpv4Gateway, Stored::whenSet},
    {u"staticIpv6", &VpnProfile::staticIpv6, Stored::whenSet},
    {u"staticIpv6Prefix", &VpnProfile::staticIpv6Prefix, Stored::whenSet},
    {u"staticIpv6Gateway", &VpnProfile::staticIpv6Gateway, Stored::whenSet},
    {u"dnsServers", &VpnProfile::dnsServers, Stored::whenSet},
    {u"clientStr", &VpnProfile::clientStr, Stored::whenSet},
    {u"clientVer", &VpnProfile::clientVer, Stored::whenSet},
    {u"clientBuild", &VpnProfile::clientBuild, Stored::whenSet},
    {u"osName", &VpnProfile::osName, Stored::whenSet},
    {u"osVersion", &VpnProfile::osVersion, Stored::whenSet},
    {u"osTitle", &VpnProfile::osTitle, Stored::whenSet},
};

// Reads one field; false when nothing was read into it (absent, null, or
// not a value of its kind).
bool readField(JsonFieldReader& reader, const Field& field, VpnProfile& profile) {
  // std::visit calls the lambda with the member pointer's concrete type, and if constexpr picks
  // the reader call for that type.
  return std::visit(
      [&](auto member) -> bool {
        auto& value = profile.*member;
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<V, QString>) {
          // Only texts and enumerations report whether anything was read. That result drives the
          // legacy fallbacks in fromJson, which exist for hostname (a text) and connectionMode (an
          // enumeration).
          if (field.stored != Stored::required) return reader.text(field.key, value);
          // A required text (name, hub) that is missing or not a string leaves the reader with an
          // error, which fromJson checks after the loop.
          reader.requiredText(field.key, value);
          return true;
        } else if constexpr (std::is_same_v<V, int>) {
          // Integers and booleans report true whatever happened. A value of the wrong kind, or one
          // beyond 32 bits, leaves the default and is listed by the reader's defaulted().
          reader.integer(field.key, value);
          return true;
        } else if constexpr (std::is_same_v<V, bool>) {
          reader.boolean(field.key, value);
          return true;
        } else {
          // Read by value name. An unknown name such as "triple", null, or a non-string gives
          // false and leaves the default.
          return reader.enumeration(field.key, value);
        }
      },
      field.member);
}

// The field's stored form; nullopt when it is not written.
std::optional<json::Value> formOf(const Field& field, const VpnProfile& profile) {
  // The per-field writer handed to storedForm. A whenSet text is written only when not empty and a
  // whenSet number only when above zero, so staticIpv6Prefix -1 and clientVer 0 are left out,
  // while proxyPort 0, stored always, is written as 0.
  return std::visit(
      [&](auto member) -> std::optional<json::Value> {
        const auto& value = profile.*member;
        using V = std::decay_t<decltype(value)>;
        const bool whenSet = field.stored == Stored::whenSet;
        if constexpr (std::is_same_v<V, QString>) {
          if (whenSet && value.isEmpty()) return std::nullopt;
          return json::Value(value);
        } else if constexpr (std::is_same_v<V, int>) {
          if (whenSet && value <= 0) return std::nullopt;
          return json::Value(value);
        } else if constexpr (std::is_same_v<V, bool>) {
          // Booleans have no unset form and are written whatever their rule.
          return json::Value(value);
        } else {
          // Enumerations are written by value name, the same form enumeration() reads, so a
          // written value reads back as itself.
          return json::Value(valueName(value));
        }
      },
      field.member);
}

}  // namespace

// Compares each table field through its member pointer and stops at the first difference, then
// compares the secrets, which have no row. `stored` is never compared, so profiles read from
// different texts can still be equal.
bool VpnProfile::operator==(const VpnProfile& other) const {
  for (const Field& field : kFields) {
    const bool same = std::visit([&](auto member) { return this->*member == other.*member; }, field.member);
    if (!same) return false;
  }
  return password == other.password && certPem == other.certPem && keyPem == other.keyPem &&
         proxyUsername == other.proxyUsername && proxyPassword == other.proxyPassword;
}

json::Object VpnProfile::toJson() const {
  // storedForm writes every field for a profile made in code, or rewrites only changed fields into
  // the object read. Once the host name differs from the one read, storedForm has written
  // "hostname", and the legacy "server" key is removed. For example, a profile read with server
  // b.example and renamed to c.example gives hostname c.example and no server. Emptied, the host
  // name is whenSet and not written, so neither key remains.
  json::Object object = storedForm(*this, kFields, formOf);
  // The user's host name replaces the legacy key it was read from.
  if (stored && hostname != stored->read.hostname) object.remove(u"server");
  return object;
}

QString VpnProfile::toJsonText(const QStringList& dropped) const {
  // Tracks whether the text read can still be returned as it is. Any field storedForm rewrites,
  // the removal of "server", or a dropped key that was present sets it.
  bool changed = false;
  json::Object object = storedForm(*this, kFields, formOf, &changed);
  if (stored && hostname != stored->read.hostname) changed = object.remove(u"server") || changed;
  // Removing an absent key returns false and changes nothing, so dropping "absent" still gives the
  // stored text back.
  for (const QString& key : dropped) changed = object.remove(key) || changed;
  // When nothing changed and the record's stored value is a text, that text comes back unchanged,
  // white space and line feed included. Otherwise the object is encoded compactly.
  if (stored && !changed && stored->stored.isString()) return stored->stored.toString();
  return json::encode(object);
}

Result<VpnProfile> VpnProfile::fromJson(const json::Object& object, QStringList* defaulted) {
  VpnProfile p;
  // keepDefault makes a value of the wrong kind leave the field's default and be listed, instead
  // of refusing the whole profile.
  JsonFieldReader r(object, JsonFieldReader::WrongType::keepDefault);
  for (const Field& field : kFields) {
    const bool read = readField(r, field, p);
    // Earlier versions' names of two fields.
    if (!read && field.key == u"hostname") r.text(u"server", p.hostname);
    // When connectionMode was not read (absent, null, an unknown name, or not a string), the
    // legacy pair decides. A mode that does read wins over the legacy fields. The hostname
    // fallback above reads "server" the same way.
    if (!read && field.key == u"connectionMode") p.connectionMode = legacyConnectionMode(object);
  }
  // The error is checked only after every field is read. On failure `defaulted` is not assigned,
  // so it keeps what the caller put in it.
  if (r.error()) return Failure{Exception::format(*r.error())};
  // Replaces the caller's list with the reader's descriptions, such as "qos" is not a boolean, in
  // table order; the list is empty for a clean read.
  if (defaulted) *defaulted = r.defaulted();
  // Keeps the source object so a later toJson rewrites only changed fields. When the object was
  // parsed with keepSourceText, the unchanged parts keep their text.
  keepAsStored(p, object);
  return Success<VpnProfile>{std::move(p)};
}

// Parses the text and refuses one that is not an object with a format error. The object goes to
// fromJson with the same `defaulted` list, and the text and `entry` are kept in `stored`.
Result<VpnProfile> VpnProfile::fromJsonText(const QString& text, QStringList* defaulted, json::Value entry) {
  return readStoredText<VpnProfile>(text, std::move(entry),
                                    [&](const json::Object& object) { return fromJson(object, defaulted); });
}

}  // namespace app
