/*
 * Asks DNS questions of a DNS-over-HTTPS endpoint that answers in JSON, sending a GET to /resolve
 * on the configured resolver host with the name and record type as query items. One process-wide
 * HttpClient, created on first use and replaceable through useOptions, carries every request. The
 * answer readers turn the JSON into results, and the public lookups map any failure to an empty
 * success.
 */
#include "services/dns_resolver.h"

#include <memory>

#include "services/provisioning_settings.h"

namespace app {

namespace {

// Returned by reference so client() can fill it lazily and useOptions can replace it.
std::shared_ptr<HttpClient>& sharedClient() {
  static std::shared_ptr<HttpClient> client;
  return client;
}

std::shared_ptr<HttpClient> client() {
  auto& shared = sharedClient();
  // Later calls share this client, so consecutive lookups can reuse one connection.
  if (!shared) shared = std::make_shared<HttpClient>(DnsResolver::defaultOptions());
  return shared;
}

// The records of "Answer" whose "type" is `type`; empty when the answer is
// not an object with a list, or an element is not an object.
std::optional<QStringList> recordData(const json::Value& answer, int type) {
  // A matching record whose data is not a string voids the whole list, while a record of another
  // type or with a non-numeric type is skipped; for example, one TXT record followed by null gives
  // none.
  if (!answer.isObject()) return std::nullopt;
  const json::Value* list = answer.toObject().find(u"Answer");
  if (!list || !list->isArray()) return std::nullopt;
  QStringList data;
  for (const json::Value& element : list->toArray()) {
    if (!element.isObject()) return std::nullopt;
    const json::Object& record = element.toObject();
    const json::Value* recordType = record.find(u"type");
    if (!recordType || !recordType->isNumber() || recordType->toDouble() != type) continue;
    const json::Value* text = record.find(u"data");
    if (!text || !text->isString()) return std::nullopt;
    data.append(text->toString());
  }
  return data;
}

}  // namespace

HttpClient::Options DnsResolver::defaultOptions() {
  HttpClient::Options options;
  options.connectTimeout = std::chrono::milliseconds(5000);
  options.receiveTimeout = std::chrono::milliseconds(5000);
  // Added alongside plain JSON, so a resolver that labels its answers this way still yields a
  // parsed body.
  options.extraJsonTypes = {QByteArrayLiteral("application/dns-json")};
  return options;
}

void DnsResolver::useOptions(HttpClient::Options options) {
  sharedClient() = std::make_shared<HttpClient>(std::move(options));
}

Task<std::optional<json::Value>> DnsResolver::query(QString name, QString type) {
  const auto settings = ProvisioningSettings::current();
  // Without settings there is no resolver host, and the lookup ends with no answer.
  if (!settings) co_return std::nullopt;
  HttpRequest request;
  request.url = QUrl(QStringLiteral("https://") + settings->dohHost + QStringLiteral("/resolve"));
  request.query = {{QStringLiteral("name"), name}, {QStringLiteral("type"), type}};
  // The client stays alive while this lookup runs, even if it is replaced.
  const std::shared_ptr<HttpClient> http = client();
  HttpOutcome outcome = co_await http->send(std::move(request));
  const auto* response = std::get_if<HttpResponse>(&outcome);
  // Only status 200 with a body read as JSON counts; a 201, a 500 or a text/plain body all give no
  // answer.
  if (!response || response->status != 200 || !response->json) co_return std::nullopt;
  co_return response->json;
}

DnsCnameResult DnsResolver::cnameFromAnswer(const json::Value& answer) {
  DnsCnameResult result;
  // The first CNAME record decides; records after it are not looked at.
  if (!answer.isObject()) return result;
  const json::Value* list = answer.toObject().find(u"Answer");
  if (!list || !list->isArray()) return result;
  for (const json::Value& element : list->toArray()) {
    // Unlike recordData, a non-object element before the first CNAME ends the search with no
    // target, even when a valid CNAME follows.
    if (!element.isObject()) return result;
    const json::Object& record = element.toObject();
    const json::Value* type = record.find(u"type");
    if (!type || !type->isNumber() || type->toDouble() != kTypeCname) continue;
    const json::Value* data = record.find(u"data");
    if (!data || !data->isString()) return result;
    QString target = data->toString();
    // Only one trailing dot goes, so "a.." gives "a."; empty data gives an empty target, which
    // isResolved treats as unresolved.
    if (target.endsWith(u'.')) target.chop(1);
    result.target = target;
    return result;
  }
  return result;
}

DnsTxtResult DnsResolver::txtFromAnswer(const json::Value& answer) {
  DnsTxtResult result;
  const std::optional<QStringList> data = recordData(answer, kTypeTxt);
  if (!data) return result;
  for (QString text : *data) {
    // One pair of surrounding quotes is dropped only when both ends carry one: a lone quote stays,
    // and several quoted strings in one record stay joined, so "a" "b" gives a" "b.
    if (text.size() >= 2 && text.startsWith(u'"') && text.endsWith(u'"')) text = text.mid(1, text.size() - 2);
    result.records.append(text);
  }
  return result;
}

Task<Result<DnsCnameResult>> DnsResolver::resolveCnameFromNs(QString name, QString nameServer) {
  (void)nameServer;
  const std::optional<json::Value> answer = co_await query(std::move(name), QStringLiteral("CNAME"));
  co_return Success<DnsCnameResult>{answer ? cnameFromAnswer(*answer) : DnsCnameResult{}};
}

Task<Result<DnsTxtResult>> DnsResolver::resolveTxtFromNs(QString name) {
  const std::optional<json::Value> answer = co_await query(std::move(name), QStringLiteral("TXT"));
  co_return Success<DnsTxtResult>{answer ? txtFromAnswer(*answer) : DnsTxtResult{}};
}

}  // namespace app
