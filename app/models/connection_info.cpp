/*
 * Converts connection settings between JSON and ConnectionInfo in both directions. fromApiResponse
 * reads the backend's answer and fromJson reads the stored object; both run readConnectionKeys
 * with a JsonFieldReader. That reader records the first text or object member of the wrong kind as
 * a format failure, while numbers and booleans go through the lenient _intFrom and _boolFrom and
 * fall back to defaults instead of failing. The kStoredFields table fixes which keys are written,
 * in what order and when they are left out, and the same table drives both toJson and operator==.
 * A value read from stored text carries that record, so toJsonText can hand the text back
 * unchanged while nothing differs.
 */
#include "models/connection_info.h"

#include <cmath>
#include <limits>

#include "models/json_fields.h"

namespace app {

namespace {

// Both forms name their record in a failed conversion and call a string a text.
JsonFieldReader settingsReader(const json::Object& object, const char* subject) {
  return JsonFieldReader(object, {QString::fromLatin1(subject), QLatin1String("a text")});
}

// Formats the reader's recorded error into a Failure. It dereferences that error, so callers reach
// it only after reader.error() is set.
Failure failureOf(const JsonFieldReader& reader) { return Failure{Exception::format(*reader.error())}; }

// A value outside [lowest, highest] takes the default: a port, MTU or
// timeout the engine cannot use must not reach the profile.
int intField(const json::Object& object, QStringView key, int fallback, int lowest, int highest) {
  // Missing or unreadable values already come back as the fallback here. For example,
  // "port":"https" gives 443, while "port":65536 is read as 65536 and then rejected below.
  const long long value = ConnectionInfo::_intFrom(object.find(key), fallback);
  if (value < lowest || value > highest) return fallback;
  // The range check above keeps value within int bounds, so the narrowing cast cannot change it;
  // 4294967296 is rejected before reaching here.
  return static_cast<int>(value);
}

bool boolField(const json::Object& object, QStringView key, bool fallback) {
  // Booleans have no range; any unusable value keeps the fallback, and a boolean never records a
  // reader error.
  return ConnectionInfo::_boolFrom(object.find(key), fallback);
}

// The keys both forms read alike; `connection` is the stored object itself
// or the backend's "connection" member.
void readConnectionKeys(const json::Object& connection, JsonFieldReader& reader, ConnectionInfo& info) {
  // "server" is the address when "address" is missing or null.
  if (!reader.text(u"address", info.address)) reader.text(u"server", info.address);
  // Unlike the numbers and booleans below, these texts go through the reader: a value of another
  // kind records a format error, so "hub":5 fails the whole read.
  reader.text(u"hostname", info.hostname);
  reader.text(u"hub", info.hub);
  // Numbers read the raw object rather than the reader, so they never fail; a value outside its
  // range, such as mtu 575 or timeout 301, takes the default.
  info.port = intField(connection, u"port", 443, ConnectionInfo::kMinPort, ConnectionInfo::kMaxPort);
  info.mtu = intField(connection, u"mtu", 1400, ConnectionInfo::kMinMtu, ConnectionInfo::kMaxMtu);
  info.timeoutSeconds =
      intField(connection, u"timeout_seconds", 30, ConnectionInfo::kMinTimeoutSeconds, ConnectionInfo::kMaxTimeoutSeconds);
  // Encryption and the two route flags default on and the rest off; these fallbacks must match the
  // struct's initial values for an empty object to read as a default ConnectionInfo.
  info.useEncrypt = boolField(connection, u"use_encrypt", true);
  info.rDefaultRoute = boolField(connection, u"r_default_route", true);
  info.rAcceptPushedRoutes = boolField(connection, u"r_accept_pushed_routes", true);
  info.skipTlsVerify = boolField(connection, u"skip_tls_verify", false);
  info.useCompress = boolField(connection, u"use_compress", false);
  info.natTraversal = boolField(connection, u"nat_traversal", false);
  info.udpAccel = boolField(connection, u"udp_accel", false);
  info.qos = boolField(connection, u"qos", false);
  // "full" exactly picks full; any other text, missing or null gives half.
  QString mode;
  // && binds tighter than ?:, so full needs a successful text read equal to "full" exactly. "FULL"
  // gives half, while a number still records a failure in the reader.
  info.connectionMode = reader.text(u"connectionMode", mode) && mode == u"full" ? ConnectionMode::full : ConnectionMode::half;
  // A null routing leaves it empty; an array or any other non-object records a format error.
  reader.object(u"routing", info.routing);
  // Never fails: a number such as 5 becomes the text "5".
  info.rIpv4Include = ConnectionInfo::_stringFrom(connection.find(u"r_ipv4_include"));
  info.rIpv4Exclude = ConnectionInfo::_stringFrom(connection.find(u"r_ipv4_exclude"));
}

// Reads a text without the reader: anything but a string, even a number, gives an empty text and
// no error. This is why a numeric password comes out empty rather than failing.
QString lenientText(const json::Object& object, QStringView key) {
  const json::Value* value = object.find(key);
  return value && value->isString() ? value->toString() : QString();
}

// Returns nullopt, not a fallback, on any bad character, on empty digits or on overflow. The
// caller trims the text first, so only inner blanks such as "14 00" reach here and fail.
std::optional<long long> parseIntText(QStringView text) {
  bool negative = false;
  // At most one sign, before any 0x prefix: "-0x10" gives -16, while "+-5" fails at the second
  // sign.
  if (!text.isEmpty() && (text.front() == u'+' || text.front() == u'-')) {
    negative = text.front() == u'-';
    text = text.sliced(1);
  }
  int base = 10;
  // The prefix needs at least one digit after it: "0x" has size 2, so it stays base 10 and fails
  // on 'x'.
  if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
    base = 16;
    text = text.sliced(2);
  }
  if (text.isEmpty()) return std::nullopt;
  // Accumulated as a negative number so that the smallest value fits.
  long long value = 0;
  const long long limit = std::numeric_limits<long long>::min();
  for (QChar ch : text) {
    // Only ASCII characters are looked up, and they are lower-cased, so "0xFF" reads as 255. A
    // letter past the base, such as 'a' in a decimal text, fails below.
    const int digit = ch.unicode() < 128 ? QStringView(u"0123456789abcdef").indexOf(ch.toLower()) : -1;
    if (digit < 0 || digit >= base) return std::nullopt;
    // Rejects the digit if value * base - digit would pass the lowest long long. Integer division
    // truncates toward zero, which for these negative values rounds the bound up. E.g. base 10
    // with value -922337203685477580: digit 8 reaches exactly the lowest value, and digit 9 is
    // rejected.
    if (value < (limit + digit) / base) return std::nullopt;
    // E.g. "0x3c": '3' gives -3, then 'c' gives -3 * 16 - 12 = -60, which is negated below to 60.
    value = value * base - digit;
  }
  if (!negative) {
    // The lowest value has no positive counterpart, so "9223372036854775808" fails here while the
    // same digits with '-' are kept.
    if (value == limit) return std::nullopt;
    value = -value;
  }
  return value;
}

}  // namespace

bool ConnectionInfo::_boolFrom(const json::Value* value, bool fallback) {
  if (!value) return fallback;
  switch (value->kind()) {
    case json::Value::Kind::Bool: return value->toBool();
    case json::Value::Kind::Integer:
    // Any nonzero number is true, including -0.5; 0 and 0.0 are false.
    case json::Value::Kind::Double: return value->toDouble() != 0.0;
    case json::Value::Kind::String: {
      // The text is trimmed before comparing, so " YES " is true, and a blank text trims to empty
      // and reads as false.
      const QString text = value->toString().trimmed().toLower();
      if (text == u"1" || text == u"true" || text == u"yes") return true;
      if (text.isEmpty() || text == u"0" || text == u"false" || text == u"no") return false;
      // An unrecognised text such as "maybe" keeps the fallback rather than becoming false.
      return fallback;
    }
    // Null, arrays and objects land here and keep the fallback.
    default: return fallback;
  }
}

long long ConnectionInfo::_intFrom(const json::Value* value, long long fallback) {
  if (!value) return fallback;
  switch (value->kind()) {
    case json::Value::Kind::Integer: return value->toInteger();
    case json::Value::Kind::Double: {
      // Truncates before the range check, so 1400.9 gives 1400 and -2.7 gives -2.
      const double number = std::trunc(value->toDouble());
      // 2^63 is the first double past the 64-bit range.
      if (!std::isfinite(number) || number >= 9223372036854775808.0 || number < -9223372036854775808.0) {
        return fallback;
      }
      return static_cast<long long>(number);
    }
    // A fractional text such as "1400.5" fails to parse and gives the fallback, unlike the number
    // 1400.5, which truncates.
    case json::Value::Kind::String: return parseIntText(value->toString().trimmed()).value_or(fallback);
    default: return fallback;
  }
}

QString ConnectionInfo::_stringFrom(const json::Value* value) {
  if (!value || value->isNull()) return {};
  if (value->isString()) return value->toString();
  // Numbers, booleans, arrays and objects become their compact JSON text, e.g. 42 gives "42" and
  // true gives "true".
  return json::encode(*value);
}

Result<ConnectionInfo> ConnectionInfo::fromJson(const json::Object& stored) {
  // All reads share one reader and are checked once at the end, so the reported member is the
  // first wrong one in reading order. hub is read before username, so {"username":5,"hub":5} names
  // "hub".
  JsonFieldReader reader = settingsReader(stored, "stored connection settings");
  ConnectionInfo info;
  readConnectionKeys(stored, reader, info);
  reader.text(u"username", info.username);
  // Read leniently: a numeric password gives an empty text instead of failing, unlike username.
  info.password = lenientText(stored, u"password");
  // A missing expiry stays unset; a value of another kind fails the read.
  reader.optionalText(u"expiry", info.expiry);
  if (reader.error()) return failureOf(reader);
  // Reached only on success, so a failed read carries no stored record.
  keepAsStored(info, stored);
  return Success<ConnectionInfo>{std::move(info)};
}

Result<ConnectionInfo> ConnectionInfo::fromApiResponse(const json::Object& response) {
  static constexpr const char* kSubject = "account information";
  json::Object connection;
  json::Object account;
  JsonFieldReader sections = settingsReader(response, kSubject);
  // Missing or null sections stay empty objects and so give defaults; a section of another kind
  // records a format error.
  sections.object(u"connection", connection);
  sections.object(u"account", account);
  // Checked before the connection is read, so {"account":1,"connection":{"hub":7}} reports
  // "account", not "hub".
  if (sections.error()) return failureOf(sections);

  ConnectionInfo info;
  JsonFieldReader reader = settingsReader(connection, kSubject);
  // Only the connection section is read; top-level keys such as "hub" are ignored.
  readConnectionKeys(connection, reader, info);
  if (reader.error()) return failureOf(reader);
  // Account values never fail: a non-text username or password gives an empty text, and a non-text
  // expiry leaves it unset.
  info.username = lenientText(account, u"username");
  info.password = lenientText(account, u"password");
  if (const json::Value* expiry = account.find(u"expiry"); expiry && expiry->isString()) {
    info.expiry = expiry->toString();
  }
  // No stored record is kept, so toJsonText encodes this value from toJson.
  return Success<ConnectionInfo>{std::move(info)};
}

namespace {

// The members of the stored form, in their fixed order.
using Form = std::optional<json::Value> (*)(const ConnectionInfo&);
// Each entry pairs a written key with a function that gives its value, or nullopt to leave the key
// out.
struct Field {
  QStringView key;
  Form form;
};

// Used for members that are written only when non-empty; the other texts are written even when
// empty.
std::optional<json::Value> textIfSet(const QString& text) {
  if (text.isEmpty()) return std::nullopt;
  return json::Value(text);
}

// The order here is the written key order, and the same table defines equality. A member added to
// the struct must also get an entry here to be stored or compared.
const Field kStoredFields[] = {
    {u"address", [](const ConnectionInfo& i) -> std::optional<json::Value> { return i.address; }},
    {u"hostname", [](const ConnectionInfo& i) { return textIfSet(i.hostname); }},
    {u"port", [](const ConnectionInfo& i) -> std::optional<json::Value> { return i.port; }},
    {u"hub", [](const ConnectionInfo& i) -> std::optional<json::Value> { return i.hub; }},
    {u"username", [](const ConnectionInfo& i) -> std::optional<json::Value> { return i.username; }},
    {u"password", [](const ConnectionInfo& i) -> std::optional<json::Value> { return i.password; }},
    {u"expiry",
     [](const ConnectionInfo& i) -> std::optional<json::Value> {
       // An unset expiry is left out, but a set empty text is written.
       if (!i.expiry) return std::nullopt;
       return *i.expiry;
     }},
    {u"skip_tls_verify", [](const ConnectionInfo& i) -> std::optional<json::Value> { return i.skipTlsVerify; }},
    {u"use_encrypt", [](const ConnectionInfo& i) -> std::optional<json::Value> { return i.useEncrypt; }},
    {u"use_compress", [](const ConnectionInfo& i) -> std::optional<json::Value> { return i.useCompress; }},
    {u"mtu", [](const ConnectionInfo& i) -> std::optional<json::Value> { return i.mtu; }},
    {u"connectionMode",
     [](const ConnectionInfo& i) -> std::optional<json::Value> { return valueName(i.connectionMode); }},
    {u"routing", [](const ConnectionInfo& i) -> std::optional<json::Value> { return i.routing; }},
    {u"nat_traversal", [](const ConnectionInfo& i) -> std::optional<json::Value> { return i.natTraversal; }},
    {u"udp_accel", [](const ConnectionInfo& i) -> std::optional<json::Value> { return i.udpAccel; }},
    {u"qos", [](const ConnectionInfo& i) -> std::optional<json::Value> { return i.qos; }},
    {u"timeout_seconds", [](const ConnectionInfo& i) -> std::optional<json::Value> { return i.timeoutSeconds; }},
    {u"r_default_route", [](const ConnectionInfo& i) -> std::optional<json::Value> { return i.rDefaultRoute; }},
    {u"r_accept_pushed_routes",
     [](const ConnectionInfo& i) -> std::optional<json::Value> { return i.rAcceptPushedRoutes; }},
    {u"r_ipv4_include", [](const ConnectionInfo& i) { return textIfSet(i.rIpv4Include); }},
    {u"r_ipv4_exclude", [](const ConnectionInfo& i) { return textIfSet(i.rIpv4Exclude); }},
};

// Adapter handed to storedForm so it can evaluate one table entry.
std::optional<json::Value> formOf(const Field& field, const ConnectionInfo& info) { return field.form(info); }

}  // namespace

bool ConnectionInfo::operator==(const ConnectionInfo& other) const {
  // Every member is in the stored form, and an empty text that is not
  // written is the only value of its kind that is not.
  for (const Field& field : kStoredFields) {
    // The stored record is not in the table, so a value read from text equals the same value built
    // in code. An empty hostname equals a missing one because both leave out the key.
    if (field.form(*this) != field.form(other)) return false;
  }
  return true;
}

// Keys, order and omissions come from kStoredFields alone; storedForm also receives the whole
// value, including its stored record.
json::Object ConnectionInfo::toJson() const { return storedForm(*this, kStoredFields, formOf); }

QString ConnectionInfo::toJsonText() const {
  // The stored text is returned verbatim only when it is a string and the value still equals what
  // was read, so its spacing and escapes survive. Any change re-encodes from toJson in compact
  // form.
  if (stored && stored->stored.isString() && *this == stored->read) return stored->stored.toString();
  return json::encode(json::Value(toJson()));
}

Result<ConnectionInfo> ConnectionInfo::fromJsonText(const QString& text) {
  // A text that does not hold a JSON object fails with the message "not a JSON object".
  return readStoredText<ConnectionInfo>(text, {}, [](const json::Object& object) { return fromJson(object); });
}

ConnectionInfo ConnectionInfo::copyWith(std::optional<QString> newAddress, std::optional<QString> newHostname,
                                        std::optional<QString> newPassword, std::optional<int> newPort) const {
  // The copy keeps the stored record, so toJsonText can still keep the unchanged members of the
  // text that was read.
  ConnectionInfo copy = *this;
  // nullopt keeps a member as it is; an empty QString is a real value and clears it, as
  // copyWith(std::nullopt, QString()) does for hostname.
  if (newAddress) copy.address = std::move(*newAddress);
  if (newHostname) copy.hostname = std::move(*newHostname);
  if (newPassword) copy.password = std::move(*newPassword);
  if (newPort) copy.port = *newPort;
  return copy;
}

}  // namespace app
