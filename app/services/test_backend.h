/*
 * Builds the provisioning values the tests run with and the encrypted bodies a backend would send.
 * installTestSettings makes those values current; encrypted seals a plain text with the key and IV
 * phrases taken from those same values, so bodies built here decrypt under the installed settings.
 * probeAnswer builds a probe body from a time stamp, and testApiOptions gives the API client a
 * clock that always returns testNow.
 */
#pragma once

// A fake backend for the tests of the API client and the start-up service:
// provisioning settings with test values, and helpers that build the
// backend's encrypted answers.

#include <QDateTime>
#include <QString>

#include <memory>

#include "services/api_client.h"
#include "services/cipher_service.h"
#include "services/provisioning_settings.h"

namespace app::test {

// Returns a fresh copy on each call. encrypted() rebuilds it rather than reading the current
// settings, so its output always matches what installTestSettings installs, whatever a test has
// made current since.
inline ProvisioningSettings testSettings() {
  ProvisioningSettings s;
  s.defaultApiHost = QStringLiteral("api.example.invalid");
  s.apiCnameName = QStringLiteral("api-host.disc.example.invalid");
  s.apiTxtName = QStringLiteral("api-list.disc.example.invalid");
  s.clusterCnameName = QStringLiteral("cluster-host.disc.example.invalid");
  s.clusterTxtName = QStringLiteral("cluster-ip.disc.example.invalid");
  s.resolverLabels = {QStringLiteral("192.0.2.53"), QStringLiteral("198.51.100.53"), QStringLiteral("203.0.113.53")};
  s.dohHost = QStringLiteral("doh.example.invalid");
  s.supportEmail = QStringLiteral("support@example.invalid");
  s.helpPageLink = QStringLiteral("https://help.example.invalid/faq");
  s.makerSiteLink = QStringLiteral("https://www.example.invalid/");
  s.fallbackResolverName = QStringLiteral("Example DNS (192.0.2.53)");
  s.infoToken = QStringLiteral("testinfotoken0000000000001");
  s.linkToken = QStringLiteral("testlinktoken0000000001");
  s.feedbackToken = QStringLiteral("testfeedbacktoken00000001");
  s.cipherKeyPhrase = QStringLiteral("TESTKEYPHRASE0000000000000000001");
  s.cipherIvPhrase = QStringLiteral("00000000000000AB");
  return s;
}

inline void installTestSettings() { ProvisioningSettings::setCurrent(testSettings()); }

// Encrypts with the test phrases and returns the UTF-8 bytes of the resulting text, as a response
// body would carry them.
inline QByteArray encrypted(const QString& plain) {
  const ProvisioningSettings s = testSettings();
  return CipherService(s.cipherKeyPhrase, s.cipherIvPhrase).encryptText(plain).valueOrNull().value().toUtf8();
}

// The fixed "now" of the tests and the probe answer stamped with a time.
inline QDateTime testNow() { return QDateTime(QDate(2026, 12, 16), QTime(13, 0, 0), Qt::UTC); }

// Joins the probe marker, the stamp and a trailing field with '|' before encrypting. The stamp is
// converted to UTC first, so a local-time stamp and its UTC equivalent give the same 14 digits
// (yyyyMMddHHmmss).
inline QByteArray probeAnswer(const QDateTime& stamp) {
  return encrypted(BackendProtocol::kProbeMarker.toString() + QStringLiteral("|") +
                   stamp.toUTC().toString(QStringLiteral("yyyyMMddHHmmss")) + QStringLiteral("|extra"));
}

// Only the clock is set. Every other option keeps its default, so a client built with these reads
// the fixed test time as now.
inline ApiClientOptions testApiOptions() {
  ApiClientOptions options;
  options.now = [] { return testNow(); };
  return options;
}

}  // namespace app::test
