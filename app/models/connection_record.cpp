/*
 * Converts one connection-history entry to and from a JSON object and derives its length and
 * duration text. toJson writes every field in a fixed key order, and fromJson reads it back into
 * the same record. fromJson reads the text and number fields through JsonFieldReader and checks
 * its error once. Only after that does it parse the two times, so any failure returns a format
 * Failure instead of a partly filled record.
 */
#include "models/connection_record.h"

#include "models/formatting.h"
#include "models/iso_date_time.h"
#include "models/json_fields.h"

namespace app {
namespace {

// Yields nullopt when the key is missing, when its value is not a string, or when parseIso8601
// rejects it. A numeric timestamp is therefore refused rather than converted.
std::optional<QDateTime> readTime(const json::Object& object, QStringView key) {
  const json::Value* value = object.find(key);
  if (value == nullptr || !value->isString()) return std::nullopt;
  return parseIso8601(value->toString());
}

}  // namespace

// msecsTo is signed, so an end before the start gives a negative length: 11:00 to 9:00 is
// -7,200,000 ms.
std::chrono::milliseconds ConnectionRecord::duration() const {
  return std::chrono::milliseconds{connectedAt.msecsTo(disconnectedAt)};
}

QString ConnectionRecord::formattedDuration() const { return formatDuration(duration()); }

// The stored text follows the order of these inserts. "error" is left out only when absent; an
// empty error is still written as "".
json::Object ConnectionRecord::toJson() const {
  json::Object o;
  o.insert(QStringLiteral("profileName"), profileName);
  o.insert(QStringLiteral("address"), address);
  o.insert(QStringLiteral("hub"), hub);
  o.insert(QStringLiteral("connectedAt"), toIso8601(connectedAt));
  o.insert(QStringLiteral("disconnectedAt"), toIso8601(disconnectedAt));
  o.insert(QStringLiteral("bytesSent"), static_cast<long long>(bytesSent));
  o.insert(QStringLiteral("bytesReceived"), static_cast<long long>(bytesReceived));
  if (error) o.insert(QStringLiteral("error"), *error);
  return o;
}

Result<ConnectionRecord> ConnectionRecord::fromJson(const json::Object& object) {
  ConnectionRecord record;
  JsonFieldReader r(object);
  r.requiredText(u"profileName", record.profileName);
  // Earlier versions called the address "server".
  if (!r.text(u"address", record.address)) r.text(u"server", record.address);
  r.requiredText(u"hub", record.hub);
  // These start at 0, so a missing count reads as 0 rather than failing.
  long long sent = 0;
  long long received = 0;
  r.integer(u"bytesSent", sent);
  r.integer(u"bytesReceived", received);
  record.bytesSent = sent;
  record.bytesReceived = received;
  r.optionalText(u"error", record.error);
  if (r.error()) return Failure{Exception::format(*r.error())};

  const auto connectedAt = readTime(object, u"connectedAt");
  const auto disconnectedAt = readTime(object, u"disconnectedAt");
  if (!connectedAt || !disconnectedAt) {
    return Failure{Exception::format(QStringLiteral("invalid connection times"))};
  }
  record.connectedAt = *connectedAt;
  record.disconnectedAt = *disconnectedAt;
  return Success<ConnectionRecord>{std::move(record)};
}

}  // namespace app
