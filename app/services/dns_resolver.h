#pragma once

// The two DNS questions of discovery (the CNAME target of a name and the TXT
// records of a name), asked over DNS-over-HTTPS of one public resolver that
// answers in JSON (`ProvisioningSettings::dohHost`), never through the
// operating system's resolver. The resolver label given to a CNAME lookup
// only names the question in the diagnostics; every question goes to the
// same endpoint.
//
// Both lookups always succeed: any failure gives the empty result.

#include <QString>
#include <QStringList>

#include <optional>

#include "core/result.h"
#include "core/task.h"
#include "platform/http_client.h"

namespace app {

struct DnsCnameResult {
  // The canonical name without its trailing dot.
  std::optional<QString> target;
  bool isResolved() const { return target && !target->isEmpty(); }
  bool operator==(const DnsCnameResult&) const = default;
};

struct DnsTxtResult {
  QStringList records;
  bool operator==(const DnsTxtResult&) const = default;
};

class DnsResolver {
 public:
  static constexpr int kTypeCname = 5;
  static constexpr int kTypeTxt = 16;

  // Connect and receive timeouts of 5 s; answers served as JSON or as
  // "application/dns-json" are read as JSON.
  static HttpClient::Options defaultOptions();
  // Replaces the process-wide client (tests shorten its timeouts).
  static void useOptions(HttpClient::Options options);

  static Task<Result<DnsCnameResult>> resolveCnameFromNs(QString name, QString nameServer);
  static Task<Result<DnsTxtResult>> resolveTxtFromNs(QString name);

  // The readers of the JSON answer, for the answer's shapes.
  static DnsCnameResult cnameFromAnswer(const json::Value& answer);
  static DnsTxtResult txtFromAnswer(const json::Value& answer);

 private:
  static Task<std::optional<json::Value>> query(QString name, QString type);
};

}  // namespace app
